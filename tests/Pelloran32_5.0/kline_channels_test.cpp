// K-line and UART channels: connect rules, rates and cells, SET_CONFIG,
// checksums and message rules of each line, and the two line initialisations.
#include "passthru0500/channels/KLineChannels.h"

#include <gtest/gtest.h>

#include <memory>

#include "passthru0500/channels/PhysicalChannelFactory.h"
#include "tests/Pelloran32_5.0/CanTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using namespace channeltest;

// Runs K-line and UART channel objects against a BoxStandIn, which records the requests a channel
// sends and plays back prepared answers, so tests can compare exact bytes. A test takes a bare
// channel from Make and connects it itself, or takes a connected one from Open. It then calls the
// channel and checks the returned status, the recorded requests and the values read back through
// Get. The parameterised suites further down derive from this fixture and use the same helpers.
class KLineTest : public ::testing::Test {
protected:
    // Gives a channel that has its identity but is not connected yet. Protocol and flags must be
    // set here because Connect reads them back from the channel. Box channel 1 is the fourth byte,
    // 0x01, of the requests expected below.
    KwpGeneralParameConfig& Make(uint32_t protocolId, uint32_t flags = 0) {
        auto* made =
            dynamic_cast<KwpGeneralParameConfig*>(MakePhysicalChannelObject(protocolId, &m_Box).release());
        EXPECT_NE(made, nullptr);
        // The raw pointer released from the factory gets its owner here. The returned reference
        // stays valid until the fixture is destroyed, even when a test makes several channels.
        m_Channels.emplace_back(made);
        made->SetProtocolId(protocolId);
        made->SetFlags(flags);
        made->SetChannelId(1u << 16);
        made->SetBoxChannel(1);
        m_Box.AttachAt(1, made);
        return *made;
    }
    // Passes the channel's own protocol and flags, so a test varies those through Make and varies
    // rate and pins here. An empty pin list goes in as a null pointer with count 0.
    static int32_t Connect(KwpGeneralParameConfig& channel, uint32_t rate, std::vector<unsigned long> pins) {
        return channel.Connect(channel.ProtocolId(), channel.Flags(), rate, 1,
                               static_cast<uint32_t>(pins.size()), pins.empty() ? nullptr : pins.data());
    }
    // The defaults describe a two-wire line on pins 7 and 15 at 10400 baud. UART callers have to
    // give their own rate and pins.
    KwpGeneralParameConfig& Open(uint32_t protocolId, uint32_t flags = 0, uint32_t rate = 10400,
                                 std::vector<unsigned long> pins = {7, 15}) {
        KwpGeneralParameConfig& channel = Make(protocolId, flags);
        EXPECT_EQ(Connect(channel, rate, pins), STATUS_NOERROR);
        // Drops the requests recorded while connecting, so that a later comparison of
        // m_Box.Requests() sees just what the test itself caused.
        m_Box.Forget();
        return channel;
    }
    static uint32_t Get(BaseProtocolChannel& channel, uint32_t id) {
        // The preset 0xDEAD exposes a GetConfig that reports success without writing a value.
        // Several cases expect 0, so a zero preset would hide that.
        SCONFIG config{id, 0xDEAD};
        SCONFIG_LIST list{1, &config};
        EXPECT_EQ(channel.GetConfig(&list, nullptr), STATUS_NOERROR);
        return static_cast<uint32_t>(config.Value);
    }
    // The protocol is a separate argument so that a test can send a message whose ProtocolID
    // differs from the channel's. The message points into this function's own copy of the data,
    // which lives until QueueMsgs has returned.
    static int32_t Queue(KwpGeneralParameConfig& channel, uint32_t protocolId, std::vector<uint8_t> data) {
        PASSTHRU_MSG msg{};
        msg.ProtocolID = protocolId;
        msg.DataBuffer = data.data();
        msg.DataLength = msg.DataBufferSize = data.size();
        unsigned long count = 1;
        return channel.QueueMsgs(channel.ChannelId(), &msg, &count);
    }
    // 40 09 08 ch code flag-word length data: the serial-line transmit payload.
    static Bytes Transmit(uint8_t code, const Bytes& data, uint32_t flagWord = 0) {
        // The length is two bytes, high byte first, and counts a checksum if the caller put one in
        // data. With code 6 and the five bytes 81 10 F1 3E C0 the result is 40 09 08 01 06, four
        // zero flag bytes, 00 05, then the data.
        return Cat({{0x40, 0x09, 0x08, 0x01, code},
                    BE32(flagWord),
                    {static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())},
                    data});
    }

    // Members are destroyed in reverse order, so the channels go first, while the box they were
    // given a pointer to still exists, and the home goes last. Keep this order when adding
    // members.
    testsupport::TestHome m_Home;
    BoxStandIn m_Box;
    std::vector<std::unique_ptr<KwpGeneralParameConfig>> m_Channels;
};

// One connect attempt with its expected outcome. The pin word holds the first pin in the high byte
// and the second in the low byte, so {7, 15} gives 0x070F. A single pin fills both halves, so {7}
// gives 0x0707.
struct KConnect {
    const char* name;
    uint32_t protocolId, flags, rate;
    std::vector<unsigned long> pins;
    int32_t status;
    uint32_t keptRate, pinWord;
};

class KLineConnectRules : public KLineTest, public ::testing::WithParamInterface<KConnect> {};

TEST_P(KLineConnectRules, StatusRateAndPins) {
    const KConnect& c = GetParam();
    KwpGeneralParameConfig& channel = Make(c.protocolId, c.flags);
    EXPECT_EQ(Connect(channel, c.rate, c.pins), c.status);
    // Rate and pin word are compared after a successful connect only, which is why the refused
    // rows carry zeros there.
    if (c.status == STATUS_NOERROR) {
        EXPECT_EQ(channel.BaudRate(), c.keptRate);
        EXPECT_EQ(channel.PinWord(), c.pinWord);
    }
}

// A rate close to a listed one is moved to it: 10450 becomes 10400, and 10700 becomes 10870
// because that is 170 away while 10400 is 300 away. 20000 is refused. Flag 0x1000 lets ISO9141
// connect with pin 7 alone, and flag 0x200 is accepted by the GM UART line but refused by DiagH.
INSTANTIATE_TEST_SUITE_P(
    Cases, KLineConnectRules,
    ::testing::Values(
        KConnect{"KAndL", ISO9141, 0, 10400, {7, 15}, 0, 10400, 0x070F},
        KConnect{"KOnly", ISO9141, 0x1000, 10400, {7}, 0, 10400, 0x0707},
        KConnect{"SecondPinNotL", ISO9141, 0, 10400, {7, 14}, ERR_NULL_PARAMETER, 0, 0},
        KConnect{"SnapsTo10400", ISO14230, 0, 10450, {7, 15}, 0, 10400, 0x070F},
        KConnect{"SnapsTo10870", ISO14230, 0, 10700, {7, 15}, 0, 10870, 0x070F},
        KConnect{"RateOffTheList", ISO9141, 0, 20000, {7, 15}, ERR_BAUDRATE_NOT_SUPPORTED, 0, 0},
        KConnect{"UnknownFlags", ISO9141, 0x100, 10400, {7, 15}, ERR_FLAG_NOT_SUPPORTED, 0, 0},
        KConnect{"GmUartNoChecksum", GM_UART_PS, 0x200, 8192, {1}, 0, 8192, 0x0101},
        KConnect{"GmUartTwoPins", GM_UART_PS, 0, 8192, {1, 2}, ERR_NULL_PARAMETER, 0, 0},
        KConnect{"DiagHOnly9600", HONDA_DIAGH_PS, 0, 10400, {9}, ERR_BAUDRATE_NOT_SUPPORTED, 0, 0},
        KConnect{"DiagHNoChecksumFlag", HONDA_DIAGH_PS, 0x200, 9600, {9}, ERR_FLAG_NOT_SUPPORTED, 0, 0},
        KConnect{"UartEcho10400", UART_ECHO_BYTE_PS, 0, 10400, {7}, 0, 10400, 0x0707}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins down which requests a connect sends and in what order, first byte for byte for ISO9141 on
// one wire, then by sub-code for the other lines.
TEST_F(KLineTest, ConnectRequestsOfEachLine) {
    KwpGeneralParameConfig& iso = Make(ISO9141, 0x1000);
    ASSERT_EQ(Connect(iso, 10450, {7}), STATUS_NOERROR);
    // The comparison covers the order and the repeats in the cell list, so cell 232 has to appear
    // twice. The asked rate of 10450 must reach the setup request as 10400, and the single pin 7
    // as 0x0707.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{{0x40, 0x09, 0x09, 0x01, 0x05, 0x03, 0x00},
                                                    CellsRequest(1, 5,
                                                                 {{96, 20000},
                                                                  {8, 50000},
                                                                  {15, 55000},
                                                                  {99, 5000},
                                                                  {232, 300000},
                                                                  {233, 300000},
                                                                  {234, 20000},
                                                                  {235, 20000},
                                                                  {236, 25000},
                                                                  {239, 50000},
                                                                  {232, 300000},
                                                                  {238, 300000},
                                                                  {118, 25000},
                                                                  {119, 50000},
                                                                  {241, 0},
                                                                  {35, 0},
                                                                  {137, 1},
                                                                  {90, 0}}),
                                                    SetupRequest(1, 5, 0x0707, 10400)}));
    // Parameter 0x89 is decimal 137, so the value read back agrees with cell 137 in the request
    // above, and the rate read back is the adjusted one.
    EXPECT_EQ(Get(iso, 0x89), 1u);
    EXPECT_EQ(Get(iso, DATA_RATE), 10400u);

    // Here subs lists the expected sub-codes in sending order, while code and lineCode are the
    // fifth and sixth bytes of the first request.
    struct Line {
        uint32_t protocolId;
        std::vector<unsigned long> pins;
        uint32_t rate;
        std::vector<uint8_t> subs;
        uint8_t code, lineCode;
    };
    const Line lines[] = {{ISO14230_PS, {7, 15}, 10400, {0x09, 0x06}, 0, 0},
                          {ISO9141_PS, {7, 15}, 10400, {0x09, 0x06}, 5, 3},
                          {GM_UART_PS, {1}, 8192, {0x09, 0x01}, 11, 0},
                          {HONDA_DIAGH_PS, {9}, 9600, {0x09, 0x06, 0x01}, 16, 3},
                          {UART_ECHO_BYTE_PS, {7}, 9600, {0x09, 0x06, 0x01}, 15, 0}};
    for (const Line& line : lines) {
        SCOPED_TRACE(line.protocolId);
        // The box is shared by the whole loop, so the previous line's requests must be dropped
        // before the next channel connects.
        m_Box.Forget();
        KwpGeneralParameConfig& channel = Make(line.protocolId);
        ASSERT_EQ(Connect(channel, line.rate, line.pins), STATUS_NOERROR);
        EXPECT_EQ(m_Box.Subs(), line.subs);
        // The request with sub-code 0x09 has to come first on these lines, ahead of those that
        // carry settings. For HONDA_DIAGH_PS it is 40 09 09 01 10 03 00.
        EXPECT_EQ(m_Box.Requests()[0], (Bytes{0x40, 0x09, 0x09, 0x01, line.code, line.lineCode, 0x00}));
    }
}

// One SET_CONFIG call with its expected status, the requests it causes and one value to read back.
// An empty sent list means that nothing may go to the box, and a storedId of 0 skips the
// read-back.
struct KConfig {
    const char* name;
    uint32_t protocolId;
    std::vector<unsigned long> pins;
    uint32_t rate;
    std::vector<SCONFIG> params;
    int32_t status;
    std::vector<Bytes> sent;
    uint32_t storedId, storedValue;
};

class KLineSetConfig : public KLineTest, public ::testing::WithParamInterface<KConfig> {};

TEST_P(KLineSetConfig, SendsAndStores) {
    // Taken by copy because GetParam returns a const reference, while the SCONFIG_LIST needs a
    // pointer to writable parameters.
    KConfig c = GetParam();
    KwpGeneralParameConfig& channel = Open(c.protocolId, 0, c.rate, c.pins);
    SCONFIG_LIST list{static_cast<unsigned long>(c.params.size()), c.params.data()};
    EXPECT_EQ(channel.SetConfig(&list, nullptr), c.status);
    EXPECT_EQ(m_Box.Requests(), c.sent);
    if (c.storedId != 0) {
        // The read-back also runs after a refusal, to show that the old value survives: 10400 is
        // still there after 20000 was turned down.
        EXPECT_EQ(Get(channel, c.storedId), c.storedValue);
    }
}

// Cell values are scaled: P1_MAX 40 becomes 20000, a factor of 500, while W5_MIN 300 becomes
// 300000, a factor of 1000. Unlike Connect, ISO9141 keeps a rate of 10450 as given here, but the
// UART echo line still moves 10300 to 10400. DiagH accepts 10400 here although it refuses that
// rate on connect. PARITY is stored, yet a request with an empty cell list still goes out. The GM
// UART line sends its rate as cells, together with the pin word.
INSTANTIATE_TEST_SUITE_P(
    Cases, KLineSetConfig,
    ::testing::Values(
        KConfig{"P1Max",
                ISO9141,
                {7, 15},
                10400,
                {{P1_MAX, 40}},
                0,
                {CellsRequest(1, 5, {{96, 20000}})},
                P1_MAX,
                40},
        KConfig{"W5Min",
                ISO14230,
                {7, 15},
                10400,
                {{W5_MIN, 300}},
                0,
                {CellsRequest(1, 6, {{232, 300000}})},
                W5_MIN,
                300},
        KConfig{"HeaderFormatRefused",
                ISO9141,
                {7, 15},
                10400,
                {{0x5A, 1}},
                ERR_IOCTL_VALUE_NOT_SUPPORTED,
                {},
                0x5A,
                0},
        KConfig{"RateAsGiven",
                ISO9141,
                {7, 15},
                10400,
                {{DATA_RATE, 10450}},
                0,
                {SetupRequest(1, 5, 0x070F, 10450)},
                DATA_RATE,
                10450},
        KConfig{"RateOffTheList",
                ISO9141,
                {7, 15},
                10400,
                {{DATA_RATE, 20000}},
                ERR_IOCTL_VALUE_NOT_SUPPORTED,
                {},
                DATA_RATE,
                10400},
        KConfig{"ParityHasNoCell",
                ISO9141,
                {7, 15},
                10400,
                {{PARITY, 1}},
                0,
                {CellsRequest(1, 5, {})},
                PARITY,
                1},
        KConfig{"PinSelectableRefusesAll",
                ISO9141_PS,
                {7, 15},
                10400,
                {{P1_MAX, 40}},
                ERR_IOCTL_VALUE_NOT_SUPPORTED,
                {},
                0,
                0},
        KConfig{"PinSelectableSkipsRate", ISO9141_PS, {7, 15}, 10400, {{DATA_RATE, 9600}}, 0, {}, 0, 0},
        KConfig{"GmUartNodeAndPreamble",
                GM_UART_PS,
                {1},
                8192,
                {{NODE_ADDRESS, 0}, {0x807B, 5}},
                0,
                {},
                0x807B,
                5},
        KConfig{"GmUartNodeAddressRefused",
                GM_UART_PS,
                {1},
                8192,
                {{NODE_ADDRESS, 3}},
                ERR_IOCTL_VALUE_NOT_SUPPORTED,
                {},
                NODE_ADDRESS,
                0},
        KConfig{"GmUartRateAsCells",
                GM_UART_PS,
                {1},
                8192,
                {{DATA_RATE, 8192}},
                0,
                {CellsRequest(1, 11, {{0, 0x0101}, {1, 8192}})},
                DATA_RATE,
                8192},
        KConfig{"DiagHTakesKLineRates",
                HONDA_DIAGH_PS,
                {9},
                9600,
                {{DATA_RATE, 10400}},
                0,
                {SetupRequest(1, 16, 0x0909, 10400)},
                DATA_RATE,
                10400},
        KConfig{"UartEchoSnapsTheRate",
                UART_ECHO_BYTE_PS,
                {7},
                9600,
                {{DATA_RATE, 10300}},
                0,
                {SetupRequest(1, 15, 0x0707, 10400)},
                DATA_RATE,
                10400},
        KConfig{"UartEchoTimings",
                UART_ECHO_BYTE_PS,
                {7},
                9600,
                {{UEB_T1_MAX, 500}},
                0,
                {CellsRequest(1, 15, {{UEB_T1_MAX, 500000}})},
                UEB_T1_MAX,
                500}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KLineTest, Iso14230ChecksumAndHeaderLength) {
    KwpGeneralParameConfig& channel = Open(ISO14230);
    // The low bits of 0x82 announce two data bytes, but just 0x3E follows the two address bytes,
    // so the message is refused before anything is sent.
    EXPECT_EQ(Queue(channel, ISO14230, {0x82, 0x10, 0xF1, 0x3E}), ERR_INVALID_MSG);
    EXPECT_TRUE(m_Box.Requests().empty());
    ASSERT_EQ(Queue(channel, ISO14230, {0x81, 0x10, 0xF1, 0x3E}), STATUS_NOERROR);
    // The channel appends the checksum, the low byte of the sum of the message: 81 + 10 + F1 + 3E
    // is 1C0, so C0 goes out as the fifth byte.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{Transmit(6, {0x81, 0x10, 0xF1, 0x3E, 0xC0})}));
    // The same bytes that were just accepted fail when the message names another protocol than the
    // channel's.
    EXPECT_EQ(Queue(channel, ISO9141, {0x81, 0x10, 0xF1, 0x3E}), ERR_MSG_PROTOCOL_ID);

    // Both long frames have zero length bits in the format byte, so the length stands in the
    // fourth byte: 0x41 is 65 data bytes, and with four header bytes and one checksum byte that
    // makes 70.
    Bytes c0(70, 0x11), x80(70, 0x11);
    c0[0] = 0xC0, c0[1] = 0x10, c0[2] = 0xF1, c0[3] = 0x41;
    x80[0] = 0x80, x80[1] = 0x10, x80[2] = 0xF1, x80[3] = 0x41;
    EXPECT_TRUE(KwpGeneralParameConfig::CheckKwpHeaderLength(Of(c0)));
    EXPECT_TRUE(KwpGeneralParameConfig::CheckKwpHeaderLength(Of(x80)));
    // Formats without address bytes. 0x02 announces two data bytes, and the last byte takes the
    // checksum's place. Its value is not examined: the sum would be 0x67, yet 0x65 passes.
    EXPECT_TRUE(KwpGeneralParameConfig::CheckKwpHeaderLength(Of({0x02, 0xAA, 0xBB, 0x65})));
    // Without addresses and with zero length bits, the length is the second byte: 01 covers AA,
    // and AB is the checksum's place.
    EXPECT_TRUE(KwpGeneralParameConfig::CheckKwpHeaderLength(Of({0x00, 0x01, 0xAA, 0xAB})));
    // A lone byte passes, whereas 0x80 with one more byte fails because it ends before the fourth
    // byte, where its length would be.
    EXPECT_TRUE(KwpGeneralParameConfig::CheckKwpHeaderLength(Of({0x47})));
    EXPECT_FALSE(KwpGeneralParameConfig::CheckKwpHeaderLength(Of({0x80, 0x10})));
}

TEST_F(KLineTest, ReceivedChecksumIsVerifiedAndNotCounted) {
    KwpGeneralParameConfig& channel = Open(ISO14230);
    // Builds a received frame of six data bytes whose last byte is the checksum. The five before
    // it add up to 0x202, so 0x02 is right and 0x03 is wrong.
    const auto frame = [](uint8_t last) {
        return Of(Cat({{0x80, 0x09, 0x08, 0x01, 0x06},
                       BE32(0),
                       BE32(7),
                       BE32(0),
                       {0x00, 0x06},
                       {0x83, 0xF1, 0x10, 0x7E, 0x00, last}}));
    };
    channel.PushRecvFrame(frame(0x03), 0);  // a wrong sum: dropped
    channel.PushRecvFrame(frame(0x02), 0);
    std::vector<uint8_t> buffer(16);
    PASSTHRU_MSG msg{};
    msg.DataBuffer = buffer.data();
    msg.DataBufferSize = buffer.size();
    unsigned long count = 1;
    ASSERT_EQ(channel.ReadMsgs(channel.ChannelId(), &msg, &count, 0), STATUS_NOERROR);
    EXPECT_EQ(count, 1u);
    // The checksum is left out of the reported length, 5 of the 6 bytes received, and
    // ExtraDataIndex has the same value.
    EXPECT_EQ(msg.DataLength, 5u);
    EXPECT_EQ(msg.ExtraDataIndex, 5u);
    count = 1;
    // Two frames went in and one came out. The empty queue shows that the bad frame was discarded
    // and not just put behind the good one.
    EXPECT_EQ(channel.ReadMsgs(channel.ChannelId(), &msg, &count, 0), ERR_BUFFER_EMPTY);
}

// One message with the data bytes expected on the line, including any checksum that the channel
// adds.
struct UartMsg {
    const char* name;
    uint32_t protocolId, flags;
    std::vector<uint8_t> data;
    int32_t status;
    Bytes sent;  // empty: nothing
};

class UartMessages : public KLineTest, public ::testing::WithParamInterface<UartMsg> {};

TEST_P(UartMessages, RulesAndChecksums) {
    const UartMsg& c = GetParam();
    // The lines share no single rate in these tests: the GM UART line connects at 8192, and DiagH
    // takes 9600 on connect.
    const uint32_t rate = c.protocolId == GM_UART_PS ? 8192 : 9600;
    KwpGeneralParameConfig& channel = Open(c.protocolId, c.flags, rate, {1});
    EXPECT_EQ(Queue(channel, c.protocolId, c.data), c.status);
    if (c.sent.empty()) {
        EXPECT_TRUE(m_Box.Requests().empty());
    } else {
        // The protocol code comes from the channel, so one expectation serves the three lines.
        EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{Transmit(channel.BoxProtocolCode(), c.sent)}));
    }
}

// The GM UART checksum makes the message add up to zero in one byte: F4 + 56 + 01 is 14B, and 100
// - 4B gives B5. With flag 0x200 the caller must supply it. On the echo line the first byte equals
// the number of bytes after it, so 02 fits before A1 B2 and 03 does not; 01 A1 has a matching
// count but is refused as too short. Echo and DiagH messages go out unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, UartMessages,
    ::testing::Values(
        UartMsg{"GmUartGetsItsSum", GM_UART_PS, 0, {0xF4, 0x56, 0x01}, 0, {0xF4, 0x56, 0x01, 0xB5}},
        UartMsg{"GmUartOwnSumMissing", GM_UART_PS, 0x200, {0xF4, 0x56, 0x01}, ERR_INVALID_MSG, {}},
        UartMsg{"GmUartOwnSum", GM_UART_PS, 0x200, {0xF4, 0x56, 0x01, 0xB5}, 0, {0xF4, 0x56, 0x01, 0xB5}},
        UartMsg{"GmUartShortLengthByte", GM_UART_PS, 0, {0xF4, 0x52, 0x01}, ERR_INVALID_MSG, {}},
        UartMsg{"EchoByteCountsItself", UART_ECHO_BYTE_PS, 0, {0x02, 0xA1, 0xB2}, 0, {0x02, 0xA1, 0xB2}},
        UartMsg{"EchoByteWrongCount", UART_ECHO_BYTE_PS, 0, {0x03, 0xA1, 0xB2}, ERR_INVALID_MSG, {}},
        UartMsg{"EchoByteTooShort", UART_ECHO_BYTE_PS, 0, {0x01, 0xA1}, ERR_INVALID_MSG, {}},
        UartMsg{"DiagHTooShort", HONDA_DIAGH_PS, 0, {0x01, 0x02}, ERR_INVALID_MSG, {}},
        UartMsg{"DiagH", HONDA_DIAGH_PS, 0, {0x01, 0x02, 0x03}, 0, {0x01, 0x02, 0x03}}),
    [](const auto& info) { return std::string(info.param.name); });

// 80 09 0C reply tail after ch code: status, 4 unread bytes, kind, then `rest`.
Responder LineInitReply(uint32_t status, uint8_t kind, Bytes rest) {
    // These parts make nine bytes before rest. The callers pass kind 1 for the five-baud init and
    // kind 2 for the fast init, matching the kind byte in the request.
    return ReplyWith(Cat({BE32(status), {0, 0, 0, 0}, {kind}, rest}));
}

TEST_F(KLineTest, FiveBaudInitGivesTheKeyBytes) {
    KwpGeneralParameConfig& channel = Open(ISO9141);
    m_Box.Answer(0x0C, LineInitReply(0, 1, {0, 0, 0, 0, 0, 0, 0x08, 0x08}));
    uint8_t address = 0x33;
    uint8_t keys[2] = {};
    SBYTE_ARRAY input{1, &address}, output{2, keys};
    ASSERT_EQ(channel.FiveBaudInit(&input, &output), STATUS_NOERROR);
    // After the protocol code 05 come kind 01, the length 00 01 and the address 33. The two key
    // bytes are taken from the end of the reply.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{{0x40, 0x09, 0x0C, 0x01, 0x05, 0x01, 0x00, 0x01, 0x33}}));
    EXPECT_EQ(output.NumOfBytes, 2u);
    EXPECT_EQ(keys[0], 0x08);
    EXPECT_EQ(keys[1], 0x08);

    m_Box.Answer(0x0C, ReplyWith(Bytes(12, 0)));  // 17 bytes
    // The status in this reply is zero, but it ends before the key bytes, so success must not be
    // reported on the status alone.
    EXPECT_EQ(channel.FiveBaudInit(&input, &output), ERR_INIT_FAILED);

    m_Box.Forget();
    // A count of 0 with a valid pointer and a null pointer with a count of 1 are told apart by
    // different statuses. Both are caught before a request is sent.
    SBYTE_ARRAY empty{0, &address}, noBytes{1, nullptr};
    EXPECT_EQ(channel.FiveBaudInit(&empty, &output), ERR_IOCTL_VALUE_NOT_SUPPORTED);
    EXPECT_EQ(channel.FiveBaudInit(&noBytes, &output), ERR_NULL_PARAMETER);
    EXPECT_EQ(channel.FiveBaudInit(&input, &noBytes), ERR_NULL_PARAMETER);
    EXPECT_TRUE(m_Box.Requests().empty());
}

// No reply at all must give a timeout, distinct from the ERR_INIT_FAILED that a reply cut short
// gives.
TEST_F(KLineTest, FiveBaudInitWithoutAnswerTimesOut) {
    KwpGeneralParameConfig& channel = Open(ISO9141);
    m_Box.Answer(0x0C, Silence());
    uint8_t address = 0x33;
    uint8_t keys[2] = {};
    SBYTE_ARRAY input{1, &address}, output{2, keys};
    EXPECT_EQ(channel.FiveBaudInit(&input, &output), ERR_TIMEOUT);
}

TEST_F(KLineTest, FastInitGivesTheEcuResponse) {
    KwpGeneralParameConfig& channel = Open(ISO14230);
    // The rest begins with the length 00 07, followed by seven response bytes. The last, C3, is
    // the low byte of the sum 3C3 of the six before it.
    m_Box.Answer(0x0C, LineInitReply(0, 2, {0x00, 0x07, 0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F, 0xC3}));
    std::vector<uint8_t> request{0x81, 0x10, 0xF1, 0x81};
    PASSTHRU_MSG input{};
    input.ProtocolID = ISO14230;
    input.DataBuffer = request.data();
    input.DataLength = input.DataBufferSize = request.size();
    std::vector<uint8_t> response(16);
    PASSTHRU_MSG output{};
    output.DataBuffer = response.data();
    output.DataBufferSize = response.size();
    ASSERT_EQ(channel.FastInit(&input, &output), STATUS_NOERROR);
    // The start message gets its checksum as in a normal transmit: 81 + 10 + F1 + 81 is 203, so 03
    // is added and the length becomes 5.
    EXPECT_EQ(
        m_Box.Requests(),
        (std::vector<Bytes>{{0x40, 0x09, 0x0C, 0x01, 0x06, 0x02, 0x00, 0x05, 0x81, 0x10, 0xF1, 0x81, 0x03}}));
    EXPECT_EQ(output.DataLength, 6u);
    EXPECT_EQ(output.ProtocolID, static_cast<unsigned long>(ISO14230));
    // The checksum byte is present in the buffer although DataLength stops at 6, so the caller's
    // buffer has to hold one byte more than the reported length.
    EXPECT_EQ(Bytes(response.begin(), response.begin() + 7),
              (Bytes{0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F, 0xC3}));

    // Four bytes cannot hold the response. The size is restored afterwards so that the next cases
    // fail for their own reasons.
    output.DataBufferSize = 4;
    EXPECT_EQ(channel.FastInit(&input, &output), ERR_BUFFER_TOO_SMALL);
    output.DataBufferSize = response.size();

    m_Box.Answer(0x0C, LineInitReply(0x15, 2, {}));
    // A non-zero box status comes back as 0xF000 plus that status, so 0x15 gives 0xF015.
    EXPECT_EQ(channel.FastInit(&input, &output), 0xF015);

    m_Box.Forget();
    // These calls also fix the order of the checks. The message with the bad header reports the
    // empty length once DataLength is 0, and the null output is reported while the length is still
    // 0.
    std::vector<uint8_t> badHeader{0x82, 0x10, 0xF1, 0x81};
    input.DataBuffer = badHeader.data();
    EXPECT_EQ(channel.FastInit(&input, &output), ERR_INVALID_MSG);
    input.DataLength = 0;
    EXPECT_EQ(channel.FastInit(&input, &output), ERR_IOCTL_VALUE_NOT_SUPPORTED);
    EXPECT_EQ(channel.FastInit(&input, nullptr), ERR_NULL_PARAMETER);
    EXPECT_TRUE(m_Box.Requests().empty());
}

}  // namespace
