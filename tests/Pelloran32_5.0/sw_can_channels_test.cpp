// Single-wire CAN channels: connect rules, rates and cells, the speed change
// through SET_CONFIG, high-voltage messages and the auto-change messages.
#include "passthru0500/channels/SwCanProtocolChannel.h"

#include <gtest/gtest.h>

#include "tests/Pelloran32_5.0/CanTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using namespace channeltest;

// Every test gets its own home, box and channels. The destructor body runs before the members are
// destroyed, so the box's channel table is released while both m_Can and m_Box still exist. The
// members then go in reverse order, the channels before the box they refer to.
class SwCanTest : public ::testing::Test {
protected:
    ~SwCanTest() override { ReleaseDeviceCanChannels(&m_Box); }

    // The pin is given twice so that a count of 2 still reads inside the array. The TwoPins case
    // therefore tests the count itself, not stray memory.
    static int32_t ConnectOnPin(CanGeneralParameConfig& channel, uint32_t rate, unsigned long pin,
                                uint32_t count = 1, uint32_t connector = 1) {
        const unsigned long pins[2] = {pin, pin};
        return channel.Connect(channel.ProtocolId(), channel.Flags(), rate, connector, count, pins);
    }
    // The cast holds only for protocol ids for which Make builds a SwCanProtocolChannel; the tests
    // pass SW_CAN_PS and SW_ISO15765_PS. Forget drops the requests of the connect, so a later
    // m_Box.Requests() lists just what the test's own calls sent.
    SwCanProtocolChannel& Open(uint32_t protocolId = SW_CAN_PS, uint32_t rate = 33333) {
        auto& channel = static_cast<SwCanProtocolChannel&>(m_Can.Make(protocolId, 1));
        EXPECT_EQ(ConnectOnPin(channel, rate, 1), STATUS_NOERROR);
        m_Box.Forget();
        return channel;
    }

    testsupport::TestHome m_Home;
    BoxStandIn m_Box;
    CanChannels m_Can{m_Box};
};

// One connect attempt and its outcome. keptRate is compared only when status is STATUS_NOERROR, so
// refused rows leave it 0.
struct SwConnect {
    const char* name;
    uint32_t protocolId, flags, rate;
    unsigned long pin;
    uint32_t count, connector;
    int32_t status;
    uint32_t keptRate;
};

class SwConnectRules : public SwCanTest, public ::testing::WithParamInterface<SwConnect> {};

TEST_P(SwConnectRules, StatusAndRate) {
    const SwConnect& c = GetParam();
    CanGeneralParameConfig& channel = m_Can.Make(c.protocolId, 1, c.flags);
    EXPECT_EQ(ConnectOnPin(channel, c.rate, c.pin, c.count, c.connector), c.status);
    if (c.status == STATUS_NOERROR) {
        EXPECT_EQ(channel.BaudRate(), c.keptRate);
        // The expected word can be a constant because each row that connects uses pin 1.
        EXPECT_EQ(channel.PinWord(), 0x0101u);
        // Entry 1 matches the channel number given to Make above; a successful connect must have
        // entered this very object as its owner.
        EXPECT_EQ(CanChannelTableOf(&m_Box)->Entries[1].Owner, &channel);
    }
}

// An accepted rate is kept in a rounded form: 33333 becomes 33300 and 83333 becomes 83300, while
// 50000 is refused. The refused SW_CAN_PS rows each change one value of NormalSpeed, so the status
// can be traced to that value. The flag 0x00800000 connects on SW_CAN_PS but is refused on
// SW_ISO15765_PS.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwConnectRules,
    ::testing::Values(SwConnect{"NormalSpeed", SW_CAN_PS, 0, 33333, 1, 1, 1, 0, 33300},
                      SwConnect{"HighSpeed", SW_CAN_PS, 0, 83333, 1, 1, 1, 0, 83300},
                      SwConnect{"OtherRate", SW_CAN_PS, 0, 50000, 1, 1, 1, ERR_BAUDRATE_NOT_SUPPORTED, 0},
                      SwConnect{"PinNine", SW_CAN_PS, 0, 33333, 9, 1, 1, ERR_PIN_NOT_SUPPORTED, 0},
                      SwConnect{"TwoPins", SW_CAN_PS, 0, 33333, 1, 2, 1, ERR_NULL_PARAMETER, 0},
                      SwConnect{"OtherConnector", SW_CAN_PS, 0, 33333, 1, 1, 0x10003, ERR_NULL_PARAMETER, 0},
                      SwConnect{"UnknownFlags", SW_CAN_PS, 0x200, 33333, 1, 1, 1, ERR_FLAG_NOT_SUPPORTED, 0},
                      SwConnect{"ListenOnly", SW_CAN_PS, 0x00800000, 33333, 1, 1, 1, 0, 33300},
                      SwConnect{"IsoBothIds", SW_ISO15765_PS, 0x900, 83300, 1, 1, 1, 0, 83300},
                      SwConnect{"IsoListenOnlyRefused", SW_ISO15765_PS, 0x00800000, 33333, 1, 1, 1,
                                ERR_FLAG_NOT_SUPPORTED, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The vectors are compared in order, so this fixes the sequence as well as the content: the
// opening request, then the cells, then the setup with the rounded rate. Adding, dropping or
// reordering a cell fails the test.
TEST_F(SwCanTest, ConnectRequestsOfBothClasses) {
    ASSERT_EQ(ConnectOnPin(m_Can.Make(SW_CAN_PS, 2), 33333, 1), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests(),
              (std::vector<Bytes>{
                  {0x40, 0x09, 0x09, 0x02, 0x04, 0x06, 0x00},
                  CellsRequest(2, 4, {{0x1111, 0}, {148, 0}, {145, 0}, {228, 8}, {300, 2}, {29, 0}}),
                  SetupRequest(2, 4, 0x0101, 33300)}));
    // A second box keeps the ISO channel's requests apart from those of channel 2 above.
    BoxStandIn box;
    CanChannels can(box);
    CanGeneralParameConfig& iso = can.Make(SW_ISO15765_PS, 3);
    ASSERT_EQ(ConnectOnPin(iso, 83333, 1), STATUS_NOERROR);
    // The fixture's destructor releases only m_Box, so this local box needs its own release before
    // it and its channels leave scope. The comparison comes afterwards, so the release must add no
    // request to the list.
    ReleaseDeviceCanChannels(&box);
    EXPECT_EQ(
        box.Requests(),
        (std::vector<Bytes>{
            {0x40, 0x09, 0x09, 0x03, 0x04, 0x06, 0x00},
            CellsRequest(
                3, 4,
                {{0x1111, 0},   {145, 0},      {228, 8}, {64, 1},       {29, 1},       {148, 0}, {129, 80},
                 {143, 15},     {52, 0},       {108, 0}, {54, 0xFFFF},  {110, 0xFFFF}, {69, 0},  {300, 0},
                 {48, 1000000}, {50, 1000000}, {55, 0},  {57, 1000000}, {79, 1000000}, {81, 0},  {63, 0}}),
            SetupRequest(3, 4, 0x0101, 83300)}));
}

// One SetConfig call on a freshly opened channel. An empty sent means that nothing may reach the
// box, whether the parameters were refused or accepted as they are.
struct SwConfig {
    const char* name;
    uint32_t protocolId;
    std::vector<SCONFIG> params;
    int32_t status;
    std::vector<Bytes> sent;
    uint32_t dataRate;  // DATA_RATE afterwards (single-wire CAN)
};

class SwSetConfig : public SwCanTest, public ::testing::WithParamInterface<SwConfig> {};

TEST_P(SwSetConfig, SpeedChangeAndFixedRates) {
    // A copy, because GetParam returns a const reference and SCONFIG_LIST needs a pointer to
    // parameters that can be written. The list points into c.params, which must outlive the call.
    SwConfig c = GetParam();
    SwCanProtocolChannel& channel = Open(c.protocolId);
    SCONFIG_LIST list{static_cast<unsigned long>(c.params.size()), c.params.data()};
    EXPECT_EQ(channel.SetConfig(&list, nullptr), c.status);
    EXPECT_EQ(m_Box.Requests(), c.sent);
    // ISO rows skip this check, so their dataRate of 0 is only a filler.
    if (c.protocolId == SW_CAN_PS) {
        SCONFIG get{DATA_RATE, 0};
        SCONFIG_LIST getList{1, &get};
        ASSERT_EQ(channel.GetConfig(&getList, nullptr), STATUS_NOERROR);
        EXPECT_EQ(get.Value, c.dataRate);
    }
}

// Open leaves the channel at 33300. Parameter 0x8071 with 13 sends a setup for 83300; with 0 it
// sends one for 33300 even though that rate is already in use. With 0x32 added, the setup goes
// first and cell 148 follows in a request of its own. Parameter 0x8073 with 33333 is accepted
// without any request, and DATA_RATE still reads 33300.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwSetConfig,
    ::testing::Values(
        SwConfig{"ToHighSpeed", SW_CAN_PS, {{0x8071, 13}}, 0, {SetupRequest(1, 4, 0x0101, 83300)}, 83300},
        SwConfig{"ToNormalSpeed", SW_CAN_PS, {{0x8071, 0}}, 0, {SetupRequest(1, 4, 0x0101, 33300)}, 33300},
        SwConfig{"SpeedChangeWithEcho",
                 SW_CAN_PS,
                 {{0x8071, 13}, {0x32, 1}},
                 0,
                 {SetupRequest(1, 4, 0x0101, 83300), CellsRequest(1, 4, {{0x1111, 0}, {148, 1}})},
                 83300},
        SwConfig{
            "DataRateRefused", SW_CAN_PS, {{DATA_RATE, 83300}}, ERR_IOCTL_PARAM_ID_NOT_SUPPORTED, {}, 33300},
        SwConfig{"HsDataRateFixed", SW_CAN_PS, {{0x8072, 83300}}, ERR_IOCTL_VALUE_NOT_SUPPORTED, {}, 33300},
        SwConfig{"NsDataRateAsIs", SW_CAN_PS, {{0x8073, 33333}}, 0, {}, 33300},
        SwConfig{
            "IsoRefusesItsTimings", SW_ISO15765_PS, {{LOOPBACK, 1}}, ERR_IOCTL_VALUE_NOT_SUPPORTED, {}, 0},
        SwConfig{"IsoHsDataRateAsIs", SW_ISO15765_PS, {{0x8072, 83333}}, 0, {}, 0},
        SwConfig{
            "IsoSkipsDataRate", SW_ISO15765_PS, {{DATA_RATE, 83300}}, ERR_IOCTL_ID_NOT_SUPPORTED, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SwCanTest, HighVoltageMessagesBothWays) {
    SwCanProtocolChannel& channel = Open();
    // Four bytes of CAN id, 0x100, and one data byte. The length sent to the box counts both,
    // hence 0x00, 0x05 in the expected request.
    std::vector<uint8_t> data{0x00, 0x00, 0x01, 0x00, 0x01};
    PASSTHRU_MSG msg{};
    msg.ProtocolID = SW_CAN_PS;
    msg.TxFlags = SW_CAN_HV_TX;
    msg.DataBuffer = data.data();
    msg.DataLength = msg.DataBufferSize = data.size();
    unsigned long count = 1;
    ASSERT_EQ(channel.QueueMsgs(channel.ChannelId(), &msg, &count), STATUS_NOERROR);
    // SW_CAN_HV_TX must reach the box as bit 28 of the second 32-bit word, not at the position it
    // has in TxFlags.
    EXPECT_EQ(m_Box.Requests(),
              (std::vector<Bytes>{
                  Cat({{0x40, 0x09, 0x08, 0x01, 0x04, 0x00}, BE32(0), BE32(1u << 28), {0x00, 0x05}, data})}));
    // The flags are replaced, not added to, while the rest of the message stays as it was accepted
    // before.
    msg.TxFlags = 0x40;
    EXPECT_EQ(channel.QueueMsgs(channel.ChannelId(), &msg, &count), ERR_INVALID_MSG);

    // The frame is handed straight to the channel. Bit 8 of its third 32-bit word is what must
    // turn into SW_CAN_HV_RX; the length of 4 covers the id 0x641 alone, with no data bytes.
    channel.PushRecvFrame(Of(Cat({{0x80, 0x09, 0x08, 0x01, 0x04},
                                  BE32(0),
                                  BE32(5),
                                  BE32(1u << 8),
                                  {0x00, 0x04},
                                  {0x00, 0x00, 0x06, 0x41}})),
                          0);
    std::vector<uint8_t> buffer(16);
    PASSTHRU_MSG read{};
    read.DataBuffer = buffer.data();
    read.DataBufferSize = buffer.size();
    count = 1;
    // With a timeout of 0 the read does not wait, so the pushed frame must already be queued.
    ASSERT_EQ(channel.ReadMsgs(channel.ChannelId(), &read, &count, 0), STATUS_NOERROR);
    EXPECT_EQ(read.RxStatus, static_cast<unsigned long>(SW_CAN_HV_RX));
}

TEST_F(SwCanTest, AutoChangeMessagesAreKeptUntilReplaced) {
    SwCanProtocolChannel& channel = Open();
    std::vector<uint8_t> data{0x00, 0x00, 0x01, 0x00, 0xAA, 0xBB};
    PASSTHRU_MSG msg{};
    msg.DataBuffer = data.data();
    // One less than the buffer holds: the kept message must end at 0xAA and leave 0xBB out.
    msg.DataLength = 5;
    msg.DataBufferSize = data.size();
    ASSERT_EQ(channel.SetNsAutoChangeMsg(&msg), STATUS_NOERROR);
    EXPECT_EQ(BytesOf(channel.AutoChangeMsg(false)), (Bytes{0x00, 0x00, 0x01, 0x00, 0xAA}));
    // AutoChangeMsg(false) reads what SetNsAutoChangeMsg stored and AutoChangeMsg(true) what
    // SetHsAutoChangeMsg stored. Setting one must leave the other empty.
    EXPECT_EQ(channel.AutoChangeMsg(true).Size(), 0u);
    msg.DataLength = 100;  // never read past the buffer
    ASSERT_EQ(channel.SetHsAutoChangeMsg(&msg), STATUS_NOERROR);
    // The stated length of 100 is cut to DataBufferSize, so 6 bytes are kept and the call still
    // succeeds.
    EXPECT_EQ(channel.AutoChangeMsg(true).Size(), data.size());
    // A null message clears the stored one and counts as success, not as a missing parameter.
    ASSERT_EQ(channel.SetNsAutoChangeMsg(nullptr), STATUS_NOERROR);
    EXPECT_EQ(channel.AutoChangeMsg(false).Size(), 0u);
}

}  // namespace
