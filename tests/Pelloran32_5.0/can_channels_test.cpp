// The classic CAN channels: connect rules and cells, rates, identifier and
// flag checks of messages and filters, SET_CONFIG, and the ISO 15765 cells.
#include "passthru0500/channels/CanProtocolChannel.h"

#include <gtest/gtest.h>

#include "tests/Pelloran32_5.0/CanTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using namespace channeltest;

class CanChannelsTest : public ::testing::Test {
protected:
    // Runs while m_Can and m_Box still exist, so the table is released before the channels it
    // points to are destroyed.
    ~CanChannelsTest() override { ReleaseDeviceCanChannels(&m_Box); }

    testsupport::TestHome m_Home;
    BoxStandIn m_Box;
    CanChannels m_Can{m_Box};
};

// The pins are those passed to the connect; pinWord is what remains after the connector's
// translation. keptRate and pinWord are compared only on success, so the zeros in refused rows
// carry no meaning.
struct ConnectCase {
    const char* name;
    uint32_t protocolId;
    uint32_t flags;
    uint32_t rate;
    uint32_t connector;
    unsigned long pin1, pin2;
    int32_t status;
    uint32_t keptRate;
    uint32_t pinWord;
};

class ConnectRules : public CanChannelsTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectRules, StatusRateAndPins) {
    const ConnectCase& c = GetParam();
    CanGeneralParameConfig& channel = m_Can.Make(c.protocolId, 1, c.flags);
    EXPECT_EQ(CanChannels::Connect(channel, c.rate, c.pin1, c.pin2, c.connector), c.status);
    if (c.status == STATUS_NOERROR) {
        EXPECT_EQ(channel.BaudRate(), c.keptRate);
        EXPECT_EQ(channel.PinWord(), c.pinWord);
    } else {
        // A refused connect must not leave the channel half open.
        EXPECT_FALSE(channel.IsConnected());
    }
}

// Fault-tolerant CAN snaps a rate to a near standard one: 50500 is kept as 50000 and 122500 as
// 125000, while 52000 is too far off and refused. Fault-tolerant ISO 15765 rounds 51000 in the
// same way but keeps 70000 as given. On the auxiliary connectors the pins are mapped first: 8/9 of
// 0x10003 become 3/11 (0x030B), 6/7 become 2/15 (0x020F), and 1/2 of 0x10004 become 12/13
// (0x0C0D).
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectRules,
    ::testing::Values(
        ConnectCase{"CanAtFiveHundredK", CAN, 0, 500000, 1, 6, 14, 0, 500000, 0x060E},
        ConnectCase{"CanRefusesOtherRates", CAN, 0, 83300, 1, 6, 14, ERR_BAUDRATE_NOT_SUPPORTED, 0, 0},
        ConnectCase{"CanPsTakes83300", CAN_PS, 0, 83300, 1, 6, 14, 0, 83300, 0x060E},
        ConnectCase{"CanRefusesUnknownFlags", CAN, 0x200, 500000, 1, 6, 14, ERR_FLAG_NOT_SUPPORTED, 0, 0},
        ConnectCase{"CanTakesBothIdsAndListenOnly", CAN, 0x00800900, 500000, 1, 6, 14, 0, 500000, 0x060E},
        ConnectCase{"CanRefusesAnotherConnector", CAN, 0, 500000, 2, 6, 14, ERR_NULL_PARAMETER, 0, 0},
        ConnectCase{"AuxFourIsTwelveThirteen", CAN, 0, 500000, 0x10004, 1, 2, 0, 500000, 0x0C0D},
        ConnectCase{"AuxThreeEightNine", CAN, 0, 500000, 0x10003, 8, 9, 0, 500000, 0x030B},
        ConnectCase{"AuxThreeSixSeven", CAN, 0, 500000, 0x10003, 6, 7, 0, 500000, 0x020F},
        ConnectCase{"AuxThreeOtherPins", CAN, 0, 500000, 0x10003, 1, 2, ERR_NULL_PARAMETER, 0, 0},
        ConnectCase{"FtRoundsToFiftyK", FT_CAN_PS, 0, 50500, 1, 1, 9, 0, 50000, 0x0109},
        ConnectCase{"FtRoundsTo125K", FT_CAN_PS, 0, 122500, 1, 1, 9, 0, 125000, 0x0109},
        ConnectCase{"FtRefuses52K", FT_CAN_PS, 0, 52000, 1, 1, 9, ERR_BAUDRATE_NOT_SUPPORTED, 0, 0},
        ConnectCase{"FtNeedsJ1962", FT_CAN_PS, 0, 50000, 0x10003, 3, 4, ERR_NULL_PARAMETER, 0, 0},
        ConnectCase{"FtIsoKeepsAnyRate", FT_ISO15765_PS, 0, 70000, 1, 1, 9, 0, 70000, 0x0109},
        ConnectCase{"FtIsoRounds", FT_ISO15765_PS, 0, 51000, 1, 1, 9, 0, 50000, 0x0109}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CanChannelsTest, ConnectCellsOfEachClass) {
    m_Can.Open(CAN_PS, 1, 83300, 6, 14);
    // Request 0 is the connect and request 1 the cells. Here the connect rate travels as cell 1,
    // and the order of the cells is part of the comparison.
    EXPECT_EQ(m_Box.Requests().at(1), CellsRequest(1, 4,
                                                   {{0x1111, 0},
                                                    {145, 0},
                                                    {228, 8},
                                                    {300, 2},
                                                    {29, 0},
                                                    {1, 83300},
                                                    {148, 0},
                                                    {129, 80},
                                                    {143, 15}}));
    m_Box.Forget();
    m_Can.Open(FT_CAN_PS, 2, 125000, 3, 11);
    // The cells are those of plain CAN; the difference is in the connect request, whose byte 5 is
    // 2 where plain CAN sends 0.
    EXPECT_EQ(m_Box.Requests(),
              (std::vector<Bytes>{
                  {0x40, 0x09, 0x09, 0x02, 0x04, 0x02, 0x00},
                  CellsRequest(2, 4, {{0x1111, 0}, {148, 0}, {145, 0}, {228, 8}, {300, 2}, {29, 0}}),
                  SetupRequest(2, 4, 0x030B, 125000)}));
    // A second box: fault-tolerant ISO 15765 takes no controller of 3 or 4.
    BoxStandIn box;
    CanChannels can(box);
    can.Open(FT_ISO15765_PS, 3, 50000, 12, 13);
    // Released by hand, since the fixture knows only m_Box. The checks below pick requests 0 and 1
    // by position, so whatever the claim or this release adds after them does not matter.
    ReleaseDeviceCanChannels(&box);
    EXPECT_EQ(box.Requests().at(0), (Bytes{0x40, 0x09, 0x09, 0x03, 0x04, 0x02, 0x00}));
    // The values are already converted: the 1000000 in cells 57 and 79 is what a parameter value
    // of 1000 becomes in the conversion test below.
    EXPECT_EQ(
        box.Requests().at(1),
        CellsRequest(
            3, 4, {{0x1111, 0},   {145, 0},      {228, 8}, {64, 1},       {29, 1},       {148, 0}, {129, 80},
                   {143, 15},     {52, 0},       {108, 0}, {54, 0xFFFF},  {110, 0xFFFF}, {69, 0},  {300, 0},
                   {48, 1000000}, {50, 1000000}, {55, 0},  {57, 1000000}, {79, 1000000}, {81, 0},  {63, 0}}));
}

// AppendIso15765Cell maps one parameter to one cell. For the separation times, values up to 0x7F
// are milliseconds and are sent as microseconds (0x7F gives 127 * 1000 = 127000), and 0xF1 to 0xF9
// are steps of 100 microseconds (0xF5 gives 500). The values just outside these ranges, 0x80 and
// 0xFA, pass unchanged. The timing parameters are multiplied by 1000; padding byte and wait limit
// go as they are.
TEST(Iso15765Cells, StMinAndTimingConversions) {
    struct Row {
        uint32_t id, value;
        uint16_t cell;
        uint32_t sent;
    };
    const Row rows[] = {{ISO15765_STMIN, 0xF5, 108, 500},    {ISO15765_STMIN, 0x80, 108, 0x80},
                        {ISO15765_STMIN, 0x7F, 108, 127000}, {STMIN_TX, 0xF1, 110, 100},
                        {STMIN_TX, 0xFA, 110, 0xFA},         {N_BS_MAX, 1000, 57, 1000000},
                        {kParamNCrMax, 2, 79, 2000},         {kParamNCsMin, 3, 81, 3000},
                        {CAN_MIXED_FORMAT, 1, 300, 1000},    {ISO15765_PAD_VALUE, 0x55, 63, 0x55},
                        {ISO15765_WAIT_LIMIT, 7, 69, 7}};
    for (const Row& row : rows) {
        ConfigCellList cells;
        AppendIso15765Cell(row.id, row.value, &cells);
        // Has to be an ASSERT: with an empty list the reads of cells[0] below would be out of
        // bounds.
        ASSERT_EQ(cells.size(), 1u) << std::hex << row.id;
        EXPECT_EQ(cells[0].Id, row.cell);
        EXPECT_EQ(cells[0].Value, row.sent) << std::hex << row.id << " " << row.value;
    }
    ConfigCellList none;
    // An id that is not an ISO 15765 parameter leaves the list as it was; the unchanged list is
    // all the test looks at.
    AppendIso15765Cell(DATA_RATE, 1, &none);
    EXPECT_TRUE(none.empty());
}

// The message points into the vector, so the vector must outlive it and must not be resized. The
// non-const reference gives the writable pointer and also keeps temporaries out. Fields not set
// here, MsgHandle among them, are zero.
PASSTHRU_MSG CanMsg(std::vector<uint8_t>& data, unsigned long txFlags) {
    PASSTHRU_MSG msg{};
    msg.ProtocolID = CAN;
    msg.TxFlags = txFlags;
    msg.DataBuffer = data.data();
    msg.DataLength = data.size();
    msg.DataBufferSize = data.size();
    return msg;
}

// The first four data bytes are the identifier, high byte first; what follows is payload. The
// channel flags say which identifier lengths the channel takes, txFlags which one the message
// uses.
struct IdCase {
    const char* name;
    uint32_t channelFlags;
    unsigned long txFlags;
    std::vector<uint8_t> data;
    int32_t status;
};

class IdentifierCheck : public CanChannelsTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(IdentifierCheck, OfQueuedMessages) {
    // Copied because GetParam is const and CanMsg needs a vector it can point into for writing.
    IdCase c = GetParam();
    CanGeneralParameConfig& channel = m_Can.Open(CAN, 1, 500000, 6, 14, c.channelFlags);
    m_Box.Forget();
    PASSTHRU_MSG msg = CanMsg(c.data, c.txFlags);
    unsigned long count = 1;
    EXPECT_EQ(channel.QueueMsgs(channel.ChannelId(), &msg, &count), c.status);
    // The check comes before any traffic: a rejected message must not reach the box at all.
    EXPECT_EQ(m_Box.Requests().size(), c.status == STATUS_NOERROR ? 1u : 0u);
}

// 00 00 07 E0 is 0x7E0 and fits in 11 bits, 0x800 does not. A 29-bit message is refused for 0x7FE,
// a value within the 11-bit range, yet accepted for 0. Three bytes cannot hold an identifier, and
// 13 are one more than the 4 identifier and 8 data bytes of a classic frame; the zeros in that row
// keep the identifier valid, so the length alone decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentifierCheck,
    ::testing::Values(
        IdCase{"ElevenBit", 0, 0, {0x00, 0x00, 0x07, 0xE0, 0x02}, 0},
        IdCase{"ElevenBitTooLarge", 0, 0, {0x00, 0x00, 0x08, 0x00}, ERR_INVALID_MSG},
        IdCase{
            "TwentyNineBitBelow7FF", CAN_29BIT_ID, CAN_29BIT_ID, {0x00, 0x00, 0x07, 0xFE}, ERR_INVALID_MSG},
        IdCase{"TwentyNineBitZero", CAN_29BIT_ID, CAN_29BIT_ID, {0x00, 0x00, 0x00, 0x00}, 0},
        IdCase{"TwentyNineBitOnElevenBitChannel", 0, CAN_29BIT_ID, {0x18, 0xDA, 0xF1, 0x10}, ERR_INVALID_MSG},
        IdCase{"ElevenBitOnTwentyNineBitChannel", CAN_29BIT_ID, 0, {0x00, 0x00, 0x07, 0xE0}, ERR_INVALID_MSG},
        IdCase{"EitherOnBothChannel", CAN_ID_BOTH, CAN_29BIT_ID, {0x18, 0xDA, 0xF1, 0x10}, 0},
        IdCase{"TooShort", 0, 0, {0x00, 0x00, 0x07}, ERR_INVALID_MSG},
        IdCase{"TooLong", 0, 0, std::vector<uint8_t>(13, 0), ERR_INVALID_MSG},
        IdCase{"OtherTxFlags", 0, 0x40, {0x00, 0x00, 0x07, 0xE0}, ERR_INVALID_MSG}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CanChannelsTest, TwentyNineBitMessageGoesWithBit18AndTheHandle) {
    CanGeneralParameConfig& channel = m_Can.Open(CAN, 1, 500000, 6, 14, CAN_29BIT_ID);
    m_Box.Forget();
    std::vector<uint8_t> data{0x18, 0xDA, 0xF1, 0x10, 0x3E};
    PASSTHRU_MSG msg = CanMsg(data, CAN_29BIT_ID);
    msg.MsgHandle = 7;
    unsigned long count = 1;
    ASSERT_EQ(channel.QueueMsgs(channel.ChannelId(), &msg, &count), STATUS_NOERROR);
    // The API's flag is not passed on as it is but becomes bit 18 of the request's flag word. The
    // length 5 counts the four identifier bytes along with the one data byte.
    EXPECT_EQ(m_Box.Requests(),
              (std::vector<Bytes>{
                  Cat({{0x40, 0x09, 0x08, 0x01, 0x04, 0x00}, BE32(7), BE32(1u << 18), {0x00, 0x05}, data})}));
}

TEST_F(CanChannelsTest, FilterChecksAndRouteByte) {
    CanGeneralParameConfig& channel = m_Can.Open(CAN, 1, 500000, 6, 14, CAN_29BIT_ID);
    std::vector<uint8_t> mask{0xFF, 0xFF, 0xFF, 0xFF}, pattern{0x18, 0xDA, 0xF1, 0x10};
    PASSTHRU_MSG maskMsg = CanMsg(mask, CAN_29BIT_ID);
    // 0x40 is no flag a filter accepts, so the first call fails on the pattern although the mask
    // is valid. Correcting this one field makes the same call succeed.
    PASSTHRU_MSG patternMsg = CanMsg(pattern, 0x40);
    unsigned long filterId = 0;
    EXPECT_EQ(channel.StartMsgFilter(channel.ChannelId(), PASS_FILTER, &maskMsg, &patternMsg, &filterId),
              ERR_FLAG_NOT_SUPPORTED);
    patternMsg.TxFlags = CAN_29BIT_ID;
    // The answer has to be in place before the filter is started, because the filter id handed to
    // the caller, 3, is taken from this reply.
    m_Box.Answer(0x03, ReplyWith(Cat({{0x00, 0x03}, BE32(0)})));
    m_Box.Forget();
    ASSERT_EQ(channel.StartMsgFilter(channel.ChannelId(), PASS_FILTER, &maskMsg, &patternMsg, &filterId),
              STATUS_NOERROR);
    EXPECT_EQ(filterId, 3u);
    // Mask and pattern each follow a length byte of 4.
    EXPECT_EQ(m_Box.Requests(),
              (std::vector<Bytes>{
                  Cat({{0x40, 0x09, 0x03, 0x01, 0x04, 0x00, 0x01, 0x10, 0x04}, mask, {0x04}, pattern})}));
}

TEST_F(CanChannelsTest, TwentyNineBitReceptionIsFlagged) {
    CanGeneralParameConfig& channel = m_Can.Open(CAN, 1, 500000, 6, 14, CAN_29BIT_ID);
    // The frame is handed straight to the channel, without the box. On reception bit 16 marks a
    // 29-bit identifier, not bit 18 as in a sent message. The length 5 again includes the
    // identifier.
    channel.PushRecvFrame(Of(Cat({{0x80, 0x09, 0x08, 0x01, 0x04},
                                  BE32(0),
                                  BE32(10),
                                  BE32(1u << 16),
                                  {0x00, 0x05},
                                  {0x18, 0xDA, 0xF1, 0x10, 0x7E}})),
                          0);
    std::vector<uint8_t> buffer(16);
    PASSTHRU_MSG msg{};
    msg.DataBuffer = buffer.data();
    msg.DataBufferSize = buffer.size();
    unsigned long count = 1;
    // A timeout of 0 is enough, as the frame is already queued.
    ASSERT_EQ(channel.ReadMsgs(channel.ChannelId(), &msg, &count, 0), STATUS_NOERROR);
    EXPECT_EQ(msg.RxStatus & CAN_29BIT_ID, static_cast<unsigned long>(CAN_29BIT_ID));
    EXPECT_EQ(msg.DataLength, 5u);
}

struct SetConfigCase {
    const char* name;
    uint32_t protocolId;
    std::vector<SCONFIG> params;
    int32_t status;
    std::vector<Bytes> sent;  // the requests, box channel 1 and code 4
};

class CanSetConfig : public CanChannelsTest, public ::testing::WithParamInterface<SetConfigCase> {};

TEST_P(CanSetConfig, SendsWhatItAccepts) {
    // The list below points into this copy's params, so the copy has to be writable and live until
    // SetConfig returns.
    SetConfigCase c = GetParam();
    CanGeneralParameConfig& channel = m_Can.Open(c.protocolId, 1, 500000, 6, 14);
    m_Box.Forget();
    SCONFIG_LIST list{static_cast<unsigned long>(c.params.size()), c.params.data()};
    EXPECT_EQ(channel.SetConfig(&list, nullptr), c.status);
    // Compared for refusals too, where the list is empty: a call that fails sends nothing.
    EXPECT_EQ(m_Box.Requests(), c.sent);
}

// The rate is sent as a set-up request that repeats the channel's pin word, other parameters as
// cells behind the 0x1111 cell. In the row with two values for 0x32 the first is valid and the
// second is not; nothing is sent, so the whole list must be checked before the first request
// leaves.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanSetConfig,
    ::testing::Values(
        SetConfigCase{"EchoOn", CAN, {{0x32, 1}}, 0, {CellsRequest(1, 4, {{0x1111, 0}, {148, 1}})}},
        SetConfigCase{"EchoOutOfRange", CAN, {{0x32, 2}}, ERR_IOCTL_VALUE_NOT_SUPPORTED, {}},
        SetConfigCase{"RateAlone", CAN, {{DATA_RATE, 250000}}, 0, {SetupRequest(1, 4, 0x060E, 250000)}},
        SetConfigCase{"RateRefused", CAN, {{DATA_RATE, 100000}}, ERR_IOCTL_VALUE_NOT_SUPPORTED, {}},
        SetConfigCase{"NothingKnown", CAN, {{0x8888, 1}}, ERR_IOCTL_ID_NOT_SUPPORTED, {}},
        SetConfigCase{"AcceptedBeforeARefusalIsNotSent",
                      CAN,
                      {{0x32, 1}, {0x32, 5}},
                      ERR_IOCTL_VALUE_NOT_SUPPORTED,
                      {}},
        SetConfigCase{"CanPsHasNoRateEntry", CAN_PS, {{DATA_RATE, 250000}}, ERR_IOCTL_ID_NOT_SUPPORTED, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CanChannelsTest, AcceptedValuesAreStoredForGetConfig) {
    CanGeneralParameConfig& channel = m_Can.Open(CAN, 1, 500000, 6, 14);
    SCONFIG set[] = {{0x32, 1}, {DATA_RATE, 125000}};
    SCONFIG_LIST setList{2, set};
    ASSERT_EQ(channel.SetConfig(&setList, nullptr), STATUS_NOERROR);
    // The values start at 0, so the 1 and the 125000 below can only come from GetConfig.
    SCONFIG get[] = {{0x32, 0}, {DATA_RATE, 0}};
    SCONFIG_LIST getList{2, get};
    ASSERT_EQ(channel.GetConfig(&getList, nullptr), STATUS_NOERROR);
    EXPECT_EQ(get[0].Value, 1u);
    EXPECT_EQ(get[1].Value, 125000u);
    // The new rate must reach the channel's own rate as well as the stored parameter, or the two
    // would disagree after a SET_CONFIG.
    EXPECT_EQ(channel.BaudRate(), 125000u);
}

}  // namespace
