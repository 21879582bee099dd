// Every channel family of the 05.00 library through the exports, loaded with
// dlopen, against the box simulator over loopback TCP: the connect requests
// of each family with their line code, pins and rate as the box receives
// them, K-line messages each way with their checksums, SET_CONFIG and
// GET_CONFIG.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Pelloran32_5.0/SessionTestSupport.h"
#include "tools/boxsim/Channel0500Model.h"

namespace {

using namespace devicetest;

// Runs the library against a simulator that has the channel model installed. The tests act through
// A() and Connect, then compare what the box received, as told by ChannelRequests() and the
// model's Messages().
class ChannelFamilies : public LibrarySession {
protected:
    void InstallModels(boxsim::BoxSimulator& simulator) override { m_Channels.Install(simulator); }

    // Kept as a member so that a test can set the model up, as with SetKeyBytes, and read the
    // messages it recorded.
    boxsim::Channel0500Model m_Channels;
};

// The upper fields are what the caller passes to the connect; the lower ones are what the box must
// receive and what GET_CONFIG must then give back.
struct Family {
    const char* name;
    unsigned long protocolId, flags, rate;
    std::vector<unsigned long> pins;
    std::vector<uint8_t> operations;  // the 40 09 operations of the connect
    uint8_t code, lineCode;
    // One byte for each pin, the first pin in the high byte. A single pin fills both: {7} becomes
    // 0x0707, while {6, 14} becomes 0x060E.
    uint16_t pinsOnWire;
    // Can differ from the rate asked for, because the library settles on a rate of its own: 10450
    // goes out as 10400, 33333 as 33300 and 50500 as 50000.
    uint32_t rateOnWire;
    uint32_t rateRead;  // GET_CONFIG DATA_RATE (0: the table has no such entry)
};

// A class of its own for TEST_P, so that the TEST_F cases on ChannelFamilies need no parameter.
class EachFamily : public ChannelFamilies, public ::testing::WithParamInterface<Family> {};

TEST_P(EachFamily, ConnectsWithItsLinePinsAndRate) {
    const Family& f = GetParam();
    unsigned long id = 0;
    ASSERT_EQ(Connect(f.protocolId, f.flags, f.rate, f.pins, &id), 0);
    // Taken before any other call on the channel, so the list holds the requests of the connect
    // alone, in the order the box got them.
    const std::vector<Bytes> requests = ChannelRequests();
    std::vector<uint8_t> operations;
    for (const Bytes& r : requests)
        operations.push_back(r.at(0));
    EXPECT_EQ(operations, f.operations);
    ASSERT_FALSE(requests.empty());
    // The box channel is read from the first request and then expected in the last one too, so
    // both must address the same channel whatever number it has.
    const uint8_t ch = requests[0].at(1);
    EXPECT_EQ(requests[0], (Bytes{0x09, ch, f.code, f.lineCode, 0x00}));
    // The set-up with operation 0x01 closes the connect; the comparison of operations above has
    // shown where it stands.
    const Bytes& setup = requests.back();
    ASSERT_GE(setup.size(), 10u);
    // Nine bytes are compared: operation, channel, protocol code, two pins and the rate with its
    // high byte first. A rate of 10400 is 0x28A0 and so reads 00 00 28 A0. What follows them is
    // left unchecked, as the size check asks for at least ten.
    EXPECT_EQ(
        Bytes(setup.begin(), setup.begin() + 9),
        (Bytes{0x01, ch, f.code, static_cast<uint8_t>(f.pinsOnWire >> 8), static_cast<uint8_t>(f.pinsOnWire),
               static_cast<uint8_t>(f.rateOnWire >> 24), static_cast<uint8_t>(f.rateOnWire >> 16),
               static_cast<uint8_t>(f.rateOnWire >> 8), static_cast<uint8_t>(f.rateOnWire)}));

    // The value starts at 0 because a refused read leaves it alone: for CanPs, whose rateRead is
    // 0, the comparison below then still holds.
    SCONFIG rate{DATA_RATE, 0};
    SCONFIG_LIST list{1, &rate};
    EXPECT_EQ(A().Ioctl(id, GET_CONFIG, &list, nullptr),
              f.rateRead != 0 ? 0 : ERR_IOCTL_PARAM_ID_NOT_SUPPORTED);
    EXPECT_EQ(rate.Value, f.rateRead);
    EXPECT_EQ(A().Disconnect(id), 0);
}

// GmUart, J1850Vpw and J1708 expect 0x09 followed directly by 0x01; the other rows have 0x06
// between them. In CanFd the third entry of the pins, 2000000, is a second rate and must not show
// up in the pins or the rate of the set-up.
INSTANTIATE_TEST_SUITE_P(
    Cases, EachFamily,
    ::testing::Values(
        Family{
            "Iso9141KLineOnly", ISO9141, 0x1000, 10400, {7}, {0x09, 0x06, 0x01}, 5, 3, 0x0707, 10400, 10400},
        Family{"Iso14230", ISO14230, 0, 10450, {7, 15}, {0x09, 0x06, 0x01}, 6, 5, 0x070F, 10400, 10400},
        Family{"GmUart", GM_UART_PS, 0, 8192, {1}, {0x09, 0x01}, 11, 0, 0x0101, 8192, 8192},
        Family{"HondaDiagH", HONDA_DIAGH_PS, 0, 9600, {9}, {0x09, 0x06, 0x01}, 16, 3, 0x0909, 9600, 9600},
        Family{"UartEchoByte",
               UART_ECHO_BYTE_PS,
               0,
               10400,
               {7},
               {0x09, 0x06, 0x01},
               15,
               0,
               0x0707,
               10400,
               10400},
        Family{"J1850Vpw", J1850VPW, 0, 10400, {2}, {0x09, 0x01}, 2, 9, 0x0202, 10400, 10400},
        Family{"J1850Pwm", J1850PWM, 0, 41600, {2, 10}, {0x09, 0x06, 0x01}, 1, 8, 0x020A, 41600, 41600},
        Family{"J1708", J1708_PS, 0, 9600, {12, 13}, {0x09, 0x01}, 25, 11, 0x0C0D, 9600, 9600},
        Family{"J2610", J2610, 0, 62500, {7, 6}, {0x09, 0x06, 0x01}, 7, 0, 0x0706, 62500, 62500},
        Family{"SciBEngine", 9, 0, 7812, {14, 12}, {0x09, 0x06, 0x01}, 9, 0, 0x0E0C, 7812, 7812},
        Family{"SingleWireCan", SW_CAN_PS, 0, 33333, {1}, {0x09, 0x06, 0x01}, 4, 6, 0x0101, 33300, 33300},
        Family{"FaultTolerantCan",
               FT_CAN_PS,
               0,
               125000,
               {1, 9},
               {0x09, 0x06, 0x01},
               4,
               2,
               0x0109,
               125000,
               125000},
        Family{"FaultTolerantCanRounded",
               FT_CAN_PS,
               0,
               50500,
               {1, 9},
               {0x09, 0x06, 0x01},
               4,
               2,
               0x0109,
               50000,
               50000},
        Family{"CanPs", CAN_PS, 0, 83300, {6, 14}, {0x09, 0x06, 0x01}, 4, 0, 0x060E, 83300, 0},
        Family{"CanFd",
               FD_CAN_PS,
               0,
               500000,
               {6, 14, 2000000},
               {0x09, 0x06, 0x01},
               4,
               0,
               0x060E,
               500000,
               500000}),
    [](const auto& info) { return std::string(info.param.name); });

// GET_CONFIG reads only what a channel's class holds: a parameter the class
// does not have is refused with 0x1E and its Value stays the caller's, and
// the walk over the list ends at it.
TEST_F(ChannelFamilies, GetConfigRefusesParametersTheClassDoesNotHold) {
    // An unlikely value to read back, so a Value that was written can be told from one left alone.
    constexpr unsigned long kUntouched = 0xA5A5A5A5;
    // Equal to kUntouched on purpose: a refused read must leave the seed in place, so one
    // comparison of Value serves held and refused parameters alike.
    constexpr unsigned long kRefused = kUntouched;
    // The order is shared with Row::values, which is indexed by the same n; a new parameter needs
    // a new column in each row.
    const unsigned long parameters[] = {DATA_RATE, LOOPBACK, P1_MAX, ISO15765_BS};
    struct Row {
        const char* name;
        unsigned long protocolId, rate;
        std::vector<unsigned long> pins;
        unsigned long values[4];  // per parameter above; kRefused: 0x1E
    };
    // Held with value 0 is not the same as refused: SciBEngine answers LOOPBACK with 0, the other
    // rows refuse it. ISO15765_BS is refused in each row, even for Iso15765, which lets the walk
    // below use it as the entry that fails.
    const Row rows[] = {
        {"Can", CAN, 500000, {6, 14}, {500000, kRefused, kRefused, kRefused}},
        {"Iso15765", ISO15765, 500000, {6, 14}, {500000, kRefused, kRefused, kRefused}},
        {"Iso9141", ISO9141, 10400, {7, 15}, {10400, kRefused, 40, kRefused}},
        {"Iso14230", ISO14230, 10400, {7, 15}, {10400, kRefused, 40, kRefused}},
        {"J1850Vpw", J1850VPW, 10400, {2}, {10400, kRefused, kRefused, kRefused}},
        {"SciBEngine", 9, 7812, {14, 12}, {7812, 0, kRefused, kRefused}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unsigned long id = 0;
        ASSERT_EQ(Connect(row.protocolId, 0, row.rate, row.pins, &id), 0);
        for (size_t n = 0; n < std::size(parameters); ++n) {
            SCOPED_TRACE(parameters[n]);
            SCONFIG config{parameters[n], kUntouched};
            // Each parameter goes in a list of its own, since a refusal ends the walk and would
            // hide the entries after it.
            SCONFIG_LIST list{1, &config};
            const bool held = row.values[n] != kRefused;
            EXPECT_EQ(A().Ioctl(id, GET_CONFIG, &list, nullptr), held ? 0 : ERR_IOCTL_PARAM_ID_NOT_SUPPORTED);
            EXPECT_EQ(config.Value, row.values[n]);
        }
        // The entry that fails sits between two that the class holds. The first DATA_RATE is
        // filled in before the refusal and keeps its value; the second stays at the seed, although
        // it would be answered if asked alone.
        SCONFIG walk[] = {{DATA_RATE, kUntouched}, {ISO15765_BS, kUntouched}, {DATA_RATE, kUntouched}};
        SCONFIG_LIST list{3, walk};
        EXPECT_EQ(A().Ioctl(id, GET_CONFIG, &list, nullptr), ERR_IOCTL_PARAM_ID_NOT_SUPPORTED);
        // Holds because each rate in the table is one that the library takes without rounding.
        EXPECT_EQ(walk[0].Value, row.rate);
        EXPECT_EQ(walk[1].Value, kUntouched);
        EXPECT_EQ(walk[2].Value, kUntouched);
        EXPECT_EQ(A().Disconnect(id), 0);
    }
}

TEST_F(ChannelFamilies, KLineMessagesCarryTheirChecksumsBothWays) {
    // request is what the caller queues and sent is what the box gets, one checksum byte longer.
    // answer is what the caller reads, with no checksum at its end.
    struct Line {
        unsigned long protocolId;
        std::vector<unsigned long> pins;
        Bytes request, sent, answer;
    };
    // The checksum is the sum of the bytes modulo 256. For ISO14230, 82 + 10 + F1 + 3E + 00 is
    // 0x1C1, so C1 is added; for ISO9141, 68 + 6A + F1 + 3E + 00 is 0x201, so 01 is added.
    const Line lines[] = {
        {ISO14230,
         {7, 15},
         {0x82, 0x10, 0xF1, 0x3E, 0x00},
         {0x82, 0x10, 0xF1, 0x3E, 0x00, 0xC1},
         {0x82, 0xF1, 0x10, 0x7E, 0x00}},
        {ISO9141,
         {7, 15},
         {0x68, 0x6A, 0xF1, 0x3E, 0x00},
         {0x68, 0x6A, 0xF1, 0x3E, 0x00, 0x01},
         {0x48, 0x6B, 0x10, 0x7E, 0x00}},
    };
    for (const Line& line : lines) {
        SCOPED_TRACE(line.protocolId);
        unsigned long id = 0;
        ASSERT_EQ(Connect(line.protocolId, 0, 10400, line.pins, &id), 0);
        Bytes request = line.request;
        PASSTHRU_MSG msg = Message(line.protocolId, request);
        unsigned long count = 1;
        ASSERT_EQ(A().QueueMsgs(id, &msg, &count), 0);
        // Reading the answer first also waits for the exchange: by then the box has had the
        // request, and the model can be asked for it.
        EXPECT_EQ(ReadMessage(id).second, line.answer);
        ASSERT_FALSE(m_Channels.Messages().empty());
        EXPECT_EQ(m_Channels.Messages().back().bytes, line.sent);
        ASSERT_EQ(A().Disconnect(id), 0);
    }
}

TEST_F(ChannelFamilies, SingleWireCanTakesControllerOneFromTheSixFourteenChannel) {
    unsigned long hs = 0, sw = 0;
    ASSERT_EQ(Connect(CAN, 0, 500000, {6, 14}, &hs), 0);
    // Noted before the list is cleared, because the second connect also sends requests to this
    // channel and they are checked against it.
    const uint8_t hsBox = ChannelRequests().back().at(1);
    // From here on the list holds what the single-wire connect causes, on both box channels.
    m_Box.Sim().ClearReceived();
    ASSERT_EQ(Connect(SW_CAN_PS, 0, 33333, {1}, &sw), 0);
    std::vector<Bytes> claim;
    for (const Bytes& r : ChannelRequests()) {
        // Keeps the set-ups (0x01) and those 0x06 requests that have 0xF0 at byte 4, and drops the
        // rest of the connect. The size is tested first so that r[4] is not read past the end of a
        // short request.
        if (r.at(0) == 0x01 || (r.at(0) == 0x06 && r.size() > 4 && r[4] == 0xF0))
            claim.push_back(r);
    }
    // Must stop the test on failure, since the lines below index all four entries.
    ASSERT_EQ(claim.size(), 4u);
    const uint8_t swBox = claim[2].at(1);
    // The order is the point: the open channel gets 0xF0 with value 1 and is set up again with its
    // own pins and rate (0x0007A120 is 500000), and after that the new channel gets 0xF0 with
    // value 2 and its set-up on pin 1 at 0x8214, which is 33300.
    EXPECT_EQ(claim[0], (Bytes{0x06, hsBox, 0x04, 0x01, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(claim[1], (Bytes{0x01, hsBox, 0x04, 0x06, 0x0E, 0x00, 0x07, 0xA1, 0x20, 0x00}));
    EXPECT_EQ(claim[2], (Bytes{0x06, swBox, 0x04, 0x01, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x02}));
    EXPECT_EQ(claim[3], (Bytes{0x01, swBox, 0x04, 0x01, 0x01, 0x00, 0x00, 0x82, 0x14, 0x00}));
    // swBox was read from the very requests it is compared with, so this line is what proves that
    // two box channels are involved.
    EXPECT_NE(hsBox, swBox);
}

TEST_F(ChannelFamilies, KLineSetConfigReachesTheBoxInMicroseconds) {
    unsigned long id = 0;
    ASSERT_EQ(Connect(ISO14230, 0, 10400, {7, 15}, &id), 0);
    m_Box.Sim().ClearReceived();
    // Two entries but a count of 1 in the first list: the second entry is kept back for the
    // refusal below, where a list starts at &params[1].
    SCONFIG params[] = {{P1_MAX, 40}, {0x5A, 1}};
    SCONFIG_LIST list{1, params};
    ASSERT_EQ(A().Ioctl(id, SET_CONFIG, &list, nullptr), 0);
    const std::vector<Bytes> requests = ChannelRequests();
    ASSERT_EQ(requests.size(), 1u);
    // The operation and channel bytes are skipped. P1_MAX counts in half milliseconds, so 40 is 20
    // ms, or 20000 microseconds, sent as 00 00 4E 20.
    EXPECT_EQ(Bytes(requests[0].begin() + 2, requests[0].end()),
              (Bytes{0x06, 0x01, 0x00, 0x60, 0x00, 0x00, 0x4E, 0x20}));
    SCONFIG_LIST refused{1, &params[1]};
    EXPECT_EQ(A().Ioctl(id, SET_CONFIG, &refused, nullptr), ERR_IOCTL_VALUE_NOT_SUPPORTED);
    // Reads back 40, the caller's unit and not the 20000 sent to the box, and shows that the
    // refused call before it changed nothing here.
    SCONFIG read{P1_MAX, 0};
    SCONFIG_LIST readList{1, &read};
    ASSERT_EQ(A().Ioctl(id, GET_CONFIG, &readList, nullptr), 0);
    EXPECT_EQ(read.Value, 40u);
}

TEST_F(ChannelFamilies, KLineInitialisationsAnswerWithTheBoxsReply) {
    // Differs from the 08 08 that the model answers by default, so the keys read below must come
    // from the box's reply.
    m_Channels.SetKeyBytes(0x94, 0x94);
    unsigned long id = 0;
    ASSERT_EQ(Connect(ISO9141, 0, 10400, {7, 15}, &id), 0);
    m_Box.Sim().ClearReceived();
    uint8_t address = 0x33;
    uint8_t keys[2] = {0, 0};
    SBYTE_ARRAY in{1, &address};
    SBYTE_ARRAY out{2, keys};
    ASSERT_EQ(A().Ioctl(id, FIVE_BAUD_INIT, &in, &out), 0);
    EXPECT_EQ(Bytes(keys, keys + 2), (Bytes{0x94, 0x94}));
    ASSERT_EQ(ChannelRequests().size(), 1u);
    // After the protocol code come the kind of initialisation (01 for five-baud), a two-byte
    // length and the address 33. The channel byte is taken from the request itself, so it is not
    // checked.
    EXPECT_EQ(ChannelRequests()[0], (Bytes{0x0C, ChannelRequests()[0].at(1), 0x05, 0x01, 0x00, 0x01, 0x33}));
    ASSERT_EQ(A().Disconnect(id), 0);

    ASSERT_EQ(Connect(ISO14230, 0, 10400, {7, 15}, &id), 0);
    m_Box.Sim().ClearReceived();
    uint8_t request[] = {0x81, 0x10, 0xF1, 0x81};
    uint8_t answer[32] = {};
    PASSTHRU_MSG msg{};
    msg.ProtocolID = ISO14230;
    msg.DataBuffer = request;
    msg.DataLength = msg.DataBufferSize = sizeof request;
    PASSTHRU_MSG reply{};
    reply.DataBuffer = answer;
    // The caller states the room in its buffer, and the call sets DataLength to what it wrote; the
    // comparison below relies on that length.
    reply.DataBufferSize = sizeof answer;
    ASSERT_EQ(A().Ioctl(id, FAST_INIT, &msg, &reply), 0);
    // The box's reply ends in a checksum, C3 in the simulator's test below, which is not handed to
    // the caller: six bytes arrive, not seven.
    EXPECT_EQ(Bytes(answer, answer + reply.DataLength), (Bytes{0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F}));
    ASSERT_EQ(ChannelRequests().size(), 1u);
    const Bytes sent = ChannelRequests()[0];
    // Kind 02 with a length of 5 for a message of four bytes, because the checksum is counted: 81
    // + 10 + F1 + 81 is 0x203, so 03 follows.
    EXPECT_EQ(Bytes(sent.begin() + 2, sent.end()),
              (Bytes{0x06, 0x02, 0x00, 0x05, 0x81, 0x10, 0xF1, 0x81, 0x03}));
}

TEST_F(ChannelFamilies, PwmLookupTableReachesTheBox) {
    unsigned long id = 0;
    ASSERT_EQ(Connect(J1850PWM, 0, 41600, {2, 10}, &id), 0);
    m_Box.Sim().ClearReceived();
    uint8_t addresses[] = {0x6A, 0x6B};
    // Both arrays start at the same address byte, so first names 6A alone while both names 6A and
    // 6B.
    SBYTE_ARRAY both{2, addresses};
    SBYTE_ARRAY first{1, addresses};
    ASSERT_EQ(A().Ioctl(id, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &both, nullptr), 0);
    ASSERT_EQ(A().Ioctl(id, DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, &first, nullptr), 0);
    // 6A has just been removed, so deleting it again is refused. The call sends nothing to the
    // box, which is why four calls after the first add to three requests in the list below.
    EXPECT_EQ(A().Ioctl(id, DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, &first, nullptr),
              ERR_IOCTL_VALUE_NOT_SUPPORTED);
    ASSERT_EQ(A().Ioctl(id, CLEAR_FUNCT_MSG_LOOKUP_TABLE, nullptr, nullptr), 0);
    std::vector<Bytes> tables;
    for (const Bytes& r : ChannelRequests())
        tables.push_back(Bytes(r.begin() + 2, r.end()));
    // The box is sent the whole table after each change, not the difference. After the two-byte
    // count come the addresses left: 6A and 6B, then 6B alone once 6A is deleted, then a count of
    // 0 for the clear.
    EXPECT_EQ(tables, (std::vector<Bytes>{{0x01, 0x01, 0x90, 0x01, 0x00, 0x02, 0x6A, 0x6B},
                                          {0x01, 0x01, 0x90, 0x01, 0x00, 0x01, 0x6B},
                                          {0x01, 0x01, 0x90, 0x01, 0x00, 0x00}}));
    for (const Bytes& r : ChannelRequests())
        EXPECT_EQ(r.at(0), 0x30);
}

// The class checks of the channel-class IOCTLs; a ChannelID whose channel
// is gone names nothing and is refused with 2 before any check.
TEST_F(ChannelFamilies, ChannelClassIoctlsRefuseWhatTheirClassDoesNotServe) {
    // The lengths are chosen around the checks: REQUEST_CONNECTION needs 11 bytes, so kOne is too
    // short for it but enough for the other IOCTLs used here.
    enum Input { kNull, kEmpty, kOne, kEleven };
    struct Row {
        const char* what;
        unsigned long protocolId;  // 0: the ChannelID of a channel disconnected before
        unsigned long ioctlId;
        Input input;
        long expected;
    };
    // Read together, the rows give the order of the checks: first the ChannelID, then null, then
    // the length, and the class last. A null request on a channel that is gone gives
    // ERR_INVALID_CHANNEL_ID, and a short one on ISO9141 is refused for its length before its
    // class. Clearing the lookup table skips the null check, so ISO9141 refuses it for its class.
    const Row rows[] = {
        {"five-baud null", ISO9141, FIVE_BAUD_INIT, kNull, ERR_NULL_PARAMETER},
        {"five-baud empty", ISO9141, FIVE_BAUD_INIT, kEmpty, ERR_IOCTL_VALUE_NOT_SUPPORTED},
        {"five-baud other protocol", J1850VPW, FIVE_BAUD_INIT, kOne, 0},
        {"five-baud no channel", 0, FIVE_BAUD_INIT, kOne, ERR_INVALID_CHANNEL_ID},
        {"five-baud null, no channel", 0, FIVE_BAUD_INIT, kNull, ERR_INVALID_CHANNEL_ID},
        {"fast null", ISO14230, FAST_INIT, kNull, ERR_NULL_PARAMETER},
        {"fast empty", ISO14230, FAST_INIT, kEmpty, ERR_IOCTL_VALUE_NOT_SUPPORTED},
        {"fast no channel", 0, FAST_INIT, kOne, ERR_INVALID_CHANNEL_ID},
        {"lookup add on VPW", J1850VPW, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, kOne, ERR_DEVICE_NOT_CONNECTED},
        {"lookup clear on K-line", ISO9141, CLEAR_FUNCT_MSG_LOOKUP_TABLE, kNull, ERR_DEVICE_NOT_CONNECTED},
        {"lookup add null", J1850PWM, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, kNull, ERR_NULL_PARAMETER},
        {"lookup add empty", J1850PWM, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, kEmpty, ERR_IOCTL_VALUE_NOT_SUPPORTED},
        {"lookup delete no channel", 0, DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, kOne, ERR_INVALID_CHANNEL_ID},
        {"address claim on K-line", ISO9141, PROTECT_J1939_ADDR, kOne, ERR_DEVICE_NOT_CONNECTED},
        {"address claim null", ISO9141, PROTECT_J1939_ADDR, kNull, ERR_NULL_PARAMETER},
        {"connection on K-line", ISO9141, REQUEST_CONNECTION, kEleven, ERR_DEVICE_NOT_CONNECTED},
        {"connection short", ISO9141, REQUEST_CONNECTION, kOne, ERR_IOCTL_VALUE_NOT_SUPPORTED},
        {"connection null, no channel", 0, REQUEST_CONNECTION, kNull, ERR_INVALID_CHANNEL_ID},
        {"connection no channel", 0, REQUEST_CONNECTION, kEleven, ERR_INVALID_CHANNEL_ID},
        {"teardown on K-line", ISO9141, TEARDOWN_CONNECTION, kOne, ERR_DEVICE_NOT_CONNECTED},
        {"auto-change on K-line", ISO9141, NS_AUTO_CHANGE_MSG, kOne, ERR_INVALID_CHANNEL_ID},
        {"auto-change no channel", 0, HS_AUTO_CHANGE_MSG, kOne, ERR_INVALID_CHANNEL_ID},
    };
    const std::vector<unsigned long> pins[] = {{7, 15}, {2}, {2, 10}};
    // Falls back to the K-line pins, which also serves the rows with protocol 0, since those
    // connect as ISO9141.
    const auto pinsOf = [&](unsigned long protocolId) {
        return protocolId == J1850VPW ? pins[1] : protocolId == J1850PWM ? pins[2] : pins[0];
    };
    const auto rateOf = [](unsigned long protocolId) { return protocolId == J1850PWM ? 41600ul : 10400ul; };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        unsigned long id = 0;
        ASSERT_EQ(Connect(row.protocolId != 0 ? row.protocolId : ISO9141, 0, rateOf(row.protocolId),
                          pinsOf(row.protocolId), &id),
                  0);
        // The ID was valid a moment ago and is now stale, which tests more than a made-up number
        // would.
        if (row.protocolId == 0) {
            ASSERT_EQ(A().Disconnect(id), 0);
        }
        uint8_t bytes[11] = {0x33};
        uint8_t outBytes[8] = {};
        SBYTE_ARRAY array{row.input == kEleven ? 11ul : row.input == kOne ? 1ul : 0ul, bytes};
        SBYTE_ARRAY outArray{sizeof outBytes, outBytes};
        PASSTHRU_MSG msg{};
        msg.ProtocolID = row.protocolId;
        msg.DataBuffer = bytes;
        msg.DataBufferSize = sizeof bytes;
        // Takes over the array's length, so kEmpty and kOne mean the same for IOCTLs that get a
        // message as for those that get an array.
        msg.DataLength = array.NumOfBytes;
        PASSTHRU_MSG outMsg{};
        outMsg.DataBuffer = outBytes;
        outMsg.DataBufferSize = sizeof outBytes;
        const bool message = row.ioctlId == FAST_INIT || row.ioctlId == NS_AUTO_CHANGE_MSG ||
                             row.ioctlId == HS_AUTO_CHANGE_MSG;
        void* in = row.input == kNull ? nullptr
                   : message          ? static_cast<void*>(&msg)
                                      : static_cast<void*>(&array);
        // Stays non-null even in the kNull rows, so ERR_NULL_PARAMETER there can be put down to
        // the input alone.
        void* out = message ? static_cast<void*>(&outMsg) : static_cast<void*>(&outArray);
        EXPECT_EQ(A().Ioctl(id, row.ioctlId, in, out), row.expected);
        // Frees the pins and the channel for the next row; the rows with protocol 0 have already
        // disconnected.
        if (row.protocolId != 0) {
            ASSERT_EQ(A().Disconnect(id), 0);
        }
    }
}

}  // namespace

namespace {

// The simulator's line initialisations, which the K-line channels ask for
// with FIVE_BAUD_INIT and FAST_INIT.
TEST(SimulatedLineInit, AnswersFiveBaudAndFastInitialisations) {
    // The model is asked directly, with no library or connection between, so a failure here points
    // at the simulator and not at the channels.
    boxsim::Channel0500Model model;
    const auto ask = [&](std::vector<uint8_t> data) {
        boxsim::Frame request;
        request.cmd = 0x40;
        request.sub = 0x09;
        request.data = std::move(data);
        return model.Answer(request);
    };
    // Puts the two command bytes 80 09 in front of the data, so that the offsets below are the
    // ones the channel code counts with; index 13 of the payload is index 11 of frame.data.
    const auto payloadOf = [](const boxsim::Frame& frame) {
        Bytes payload{0x80, 0x09};
        payload.insert(payload.end(), frame.data.begin(), frame.data.end());
        return payload;
    };
    std::vector<boxsim::Frame> reply = ask({0x0C, 0x01, 0x05, 0x01, 0x00, 0x01, 0x33});
    ASSERT_EQ(reply.size(), 1u);
    // As the channel reads it, from the command byte: kind at 13, keys at 20 and 21.
    Bytes payload = payloadOf(reply[0]);
    // Guards the fixed indexes below: the last one used is 21.
    ASSERT_EQ(payload.size(), 22u);
    EXPECT_EQ(payload[13], 1);
    // SetKeyBytes has not been called on this model, so these are its default keys.
    EXPECT_EQ(payload[20], 0x08);
    EXPECT_EQ(payload[21], 0x08);

    reply = ask({0x0C, 0x01, 0x06, 0x02, 0x00, 0x05, 0x81, 0x10, 0xF1, 0x81, 0x03});
    ASSERT_EQ(reply.size(), 1u);
    payload = payloadOf(reply[0]);
    EXPECT_EQ(payload[13], 2);
    // A two-byte length of 7 covers the six bytes of the answer and its checksum: 83 + F1 + 10 +
    // C1 + EF + 8F is 0x3C3, so C3 comes last.
    EXPECT_EQ(Bytes(payload.begin() + 14, payload.end()),
              (Bytes{0x00, 0x07, 0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F, 0xC3}));

    // Silence is an empty list of frames, not a frame with an error in it: the same request that
    // was answered above now gets no reply.
    model.SetLineInitSilent(true);
    EXPECT_TRUE(ask({0x0C, 0x01, 0x05, 0x01, 0x00, 0x01, 0x33}).empty());
}

}  // namespace
