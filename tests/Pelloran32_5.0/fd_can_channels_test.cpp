// CAN FD channels: both rates at connect, the FD set-up, frame sizes and
// flags, SET_CONFIG, the cells of the GM and ISO 15765 forms.
#include "passthru0500/channels/FDCanProtocolChannel.h"

#include <gtest/gtest.h>

#include "tests/Pelloran32_5.0/CanTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using namespace channeltest;

// 40 09 01 ch 04 pins nominal 00 data-phase.
Bytes FdSetup(uint8_t ch, uint16_t pins, uint32_t nominal, uint32_t dataPhase) {
    // The pins argument packs two pin numbers with the first in the high byte: 0x060E goes out as
    // 06 0E, pins 6 and 14. Both rates are four bytes, high byte first, so 500000 is 00 07 A1 20.
    return Cat({{0x40, 0x09, 0x01, ch, 0x04, static_cast<uint8_t>(pins >> 8), static_cast<uint8_t>(pins)},
                BE32(nominal),
                {0x00},
                BE32(dataPhase)});
}

class FdCanTest : public ::testing::Test {
protected:
    // Runs while m_Box still exists, since a destructor's body comes before the members are
    // destroyed; the channel table looked up through the box's address must be released before
    // that address goes away.
    ~FdCanTest() override { ReleaseDeviceCanChannels(&m_Box); }

    // All three values are in the array whatever count says. A count of 2 therefore tests that the
    // channel goes by the count and doesn't pick up the data-phase rate lying just behind it.
    // Protocol and flags come from the channel itself, so they match what it was made with.
    static int32_t Connect(CanGeneralParameConfig& channel, uint32_t rate, unsigned long pin1,
                           unsigned long pin2, unsigned long dataPhase, uint32_t count = 3) {
        const unsigned long list[3] = {pin1, pin2, dataPhase};
        return channel.Connect(channel.ProtocolId(), channel.Flags(), rate, 1, count, list);
    }
    // Forget drops the requests of the connect, so a test that starts here finds in Requests()
    // just what its own call sent. The check is an EXPECT because a gtest ASSERT can't be used in
    // a function that returns a value.
    FDCanProtocolChannel& Open(uint32_t protocolId = FD_CAN_PS) {
        auto& channel = static_cast<FDCanProtocolChannel&>(m_Can.Make(protocolId, 1));
        EXPECT_EQ(Connect(channel, 500000, 6, 14, 2000000), STATUS_NOERROR);
        m_Box.Forget();
        return channel;
    }
    // The value starts as 0xDEAD so that a GetConfig that reports success without filling it in
    // shows up as a wrong number, not as a plausible zero.
    static uint32_t Get(BaseProtocolChannel& channel, uint32_t id) {
        SCONFIG config{id, 0xDEAD};
        SCONFIG_LIST list{1, &config};
        EXPECT_EQ(channel.GetConfig(&list, nullptr), STATUS_NOERROR);
        return static_cast<uint32_t>(config.Value);
    }

    // Declaration order matters: m_Can is built on m_Box, so it must come after it, which also
    // destroys it first.
    testsupport::TestHome m_Home;
    BoxStandIn m_Box;
    CanChannels m_Can{m_Box};
};

// The order is part of the check: the cells go out before the FD set-up. Cell 229 stays 0 in this
// form and the data-phase rate travels only in the set-up, whereas the GM form further down puts
// the rate in both.
TEST_F(FdCanTest, ConnectSendsBothRatesWithTheFdSetup) {
    FDCanProtocolChannel& channel = static_cast<FDCanProtocolChannel&>(m_Can.Make(FD_CAN_PS, 1));
    ASSERT_EQ(Connect(channel, 500000, 6, 14, 2000000), STATUS_NOERROR);
    EXPECT_EQ(
        m_Box.Requests(),
        (std::vector<Bytes>{
            {0x40, 0x09, 0x09, 0x01, 0x04, 0x00, 0x00},
            CellsRequest(1, 4, {{0x1111, 0}, {229, 0}, {148, 0}, {145, 0}, {228, 8}, {300, 2}, {29, 0}}),
            FdSetup(1, 0x060E, 500000, 2000000)}));
    // The table index is the channel number the requests carry, here 1.
    EXPECT_EQ(CanChannelTableOf(&m_Box)->Entries[1].Owner, &channel);
    EXPECT_EQ(Get(channel, DATA_RATE), 500000u);
    EXPECT_EQ(Get(channel, FD_CAN_DATA_PHASE_RATE), 2000000u);
}

// One row of connect input and outcome. The last field counts only when the status is
// STATUS_NOERROR; refused rows leave it 0.
struct FdConnect {
    const char* name;
    uint32_t protocolId, flags, rate;
    unsigned long pin1, pin2, dataPhase;
    uint32_t count;
    int32_t status;
    uint32_t keptRate;
};

class FdConnectRules : public FdCanTest, public ::testing::WithParamInterface<FdConnect> {};

// An accepted rate is read back twice, from the channel object and through GetConfig, so a rounded
// rate has to be the one stored and the one reported.
TEST_P(FdConnectRules, StatusAndRate) {
    const FdConnect& c = GetParam();
    CanGeneralParameConfig& channel = m_Can.Make(c.protocolId, 1, c.flags);
    EXPECT_EQ(Connect(channel, c.rate, c.pin1, c.pin2, c.dataPhase, c.count), c.status);
    if (c.status == STATUS_NOERROR) {
        EXPECT_EQ(channel.BaudRate(), c.keptRate);
        EXPECT_EQ(Get(channel, DATA_RATE), c.keptRate);
    }
}

// Near rates are rounded to a listed one: 1010000 is kept as 1000000 and 251000 as 250000, while
// 300000 is refused. 83300 passes only for the GM protocol, and that row also shows that a data
// phase equal to the nominal rate is accepted; 250000 under a nominal 500000 is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, FdConnectRules,
    ::testing::Values(
        FdConnect{"DataPhaseBelowNominal", FD_CAN_PS, 0, 500000, 6, 14, 250000, 3, ERR_RESOURCE_CONFLICT, 0},
        FdConnect{"DataPhaseNotListed", FD_CAN_PS, 0, 500000, 6, 14, 3000000, 3, ERR_RESOURCE_CONFLICT, 0},
        FdConnect{"PinsNotAllowed", FD_CAN_PS, 0, 500000, 6, 7, 2000000, 3, ERR_PIN_NOT_SUPPORTED, 0},
        FdConnect{"NoDataPhaseRate", FD_CAN_PS, 0, 500000, 6, 14, 2000000, 2, ERR_NULL_PARAMETER, 0},
        FdConnect{"NominalRefused", FD_CAN_PS, 0, 300000, 6, 14, 2000000, 3, ERR_BAUDRATE_NOT_SUPPORTED, 0},
        FdConnect{"NominalRounded", FD_CAN_PS, 0, 1010000, 6, 14, 2000000, 3, 0, 1000000},
        FdConnect{"UnknownFlags", FD_CAN_PS, 0x40, 500000, 6, 14, 2000000, 3, ERR_FLAG_NOT_SUPPORTED, 0},
        FdConnect{"GmAt83300", FD_CAN_PS_GM, 0, 83300, 6, 14, 83300, 3, 0, 83300},
        FdConnect{"GmRounded", FD_CAN_PS_GM, 0, 251000, 6, 14, 2000000, 3, 0, 250000},
        FdConnect{"PlainFdRefuses83300", FD_CAN_PS, 0, 83300, 6, 14, 2000000, 3, ERR_BAUDRATE_NOT_SUPPORTED,
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

// The size counts the four identifier bytes in front of the data, so 68 means 64 data bytes and 12
// means 8.
struct FdMsg {
    const char* name;
    unsigned long txFlags;
    size_t size;
    int32_t status;
    uint32_t flagWord;
};

class FdMessages : public FdCanTest, public ::testing::WithParamInterface<FdMsg> {};

// The first four bytes are overwritten with 00 00 07 E0, the identifier 0x7E0, so each row needs a
// size of at least 4. Refused rows check the status only.
TEST_P(FdMessages, SizesAndFlags) {
    const FdMsg& c = GetParam();
    FDCanProtocolChannel& channel = Open();
    std::vector<uint8_t> data(c.size, 0x11);
    data[0] = data[1] = 0;
    data[2] = 0x07;
    data[3] = 0xE0;
    PASSTHRU_MSG msg{};
    msg.ProtocolID = FD_CAN_PS;
    msg.TxFlags = c.txFlags;
    msg.DataBuffer = data.data();
    msg.DataLength = msg.DataBufferSize = data.size();
    unsigned long count = 1;
    ASSERT_EQ(channel.QueueMsgs(channel.ChannelId(), &msg, &count), c.status);
    if (c.status == STATUS_NOERROR) {
        ASSERT_EQ(m_Box.Requests().size(), 1u);
        const Bytes sent = m_Box.Requests()[0];
        // The flag word sits at offsets 10 to 13 of the request. The two flags trade places on the
        // way: 0x100000 in TxFlags, bit 20, leaves as bit 19, the bytes 00 08 00 00, and adding
        // 0x80000, bit 19, adds bit 20.
        EXPECT_EQ(Bytes(sent.begin() + 10, sent.begin() + 14), BE32(c.flagWord));
    }
}

// Size 13 fails twice for different reasons: its 9 data bytes are no CAN FD length, which go from
// 8 to 12, and are more than the 8 of a classic frame. Size 20 carries 16 bytes and passes. The
// bit-rate switch is refused without the FD flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, FdMessages,
    ::testing::Values(FdMsg{"FdFrameOf64Bytes", 0x100000, 68, 0, 1u << 19},
                      FdMsg{"FdWithBitRateSwitch", 0x180000, 20, 0, (1u << 19) | (1u << 20)},
                      FdMsg{"FdFrameOddSize", 0x100000, 13, ERR_INVALID_MSG, 0},
                      FdMsg{"SwitchWithoutFd", 0x80000, 8, ERR_INVALID_MSG, 0},
                      FdMsg{"ClassicTooLong", 0, 13, ERR_INVALID_MSG, 0}, FdMsg{"Classic", 0, 12, 0, 0},
                      FdMsg{"OtherFlag", 0x40, 8, ERR_INVALID_MSG, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct FdConfig {
    const char* name;
    uint32_t protocolId;
    std::vector<SCONFIG> params;
    int32_t status;
    std::vector<Bytes> sent;
};

class FdSetConfig : public FdCanTest, public ::testing::WithParamInterface<FdConfig> {};

// The row is copied because SCONFIG_LIST needs a pointer to entries that may be written, which a
// const row can't give.
TEST_P(FdSetConfig, SendsWhatItAccepts) {
    FdConfig c = GetParam();
    FDCanProtocolChannel& channel = Open(c.protocolId);
    SCONFIG_LIST list{static_cast<unsigned long>(c.params.size()), c.params.data()};
    EXPECT_EQ(channel.SetConfig(&list, nullptr), c.status);
    EXPECT_EQ(m_Box.Requests(), c.sent);
}

// Changing one rate resends the whole set-up with the other as it was at connect: 250000 goes out
// beside 2000000, and 5000000 beside 500000. The data-phase change then writes cell 229 as well.
// Termination 3 becomes 1 in cell 145. Refused values must send nothing, hence the empty lists.
INSTANTIATE_TEST_SUITE_P(
    Cases, FdSetConfig,
    ::testing::Values(
        FdConfig{"TerminationOn",
                 FD_CAN_PS,
                 {{HS_CAN_TERMINATION, 3}},
                 0,
                 {CellsRequest(1, 4, {{0x1111, 0}, {145, 1}})}},
        FdConfig{
            "TerminationOtherValue", FD_CAN_PS, {{HS_CAN_TERMINATION, 1}}, ERR_IOCTL_VALUE_NOT_SUPPORTED, {}},
        FdConfig{"NominalRate", FD_CAN_PS, {{DATA_RATE, 250000}}, 0, {FdSetup(1, 0x060E, 250000, 2000000)}},
        FdConfig{"DataPhaseRate",
                 FD_CAN_PS,
                 {{FD_CAN_DATA_PHASE_RATE, 5000000}},
                 0,
                 {FdSetup(1, 0x060E, 500000, 5000000), CellsRequest(1, 4, {{0x1111, 0}, {229, 5000000}})}},
        FdConfig{"DataPhaseNotListed",
                 FD_CAN_PS,
                 {{FD_CAN_DATA_PHASE_RATE, 3000000}},
                 ERR_IOCTL_VALUE_NOT_SUPPORTED,
                 {}},
        FdConfig{"GmTimingsFixed", FD_CAN_PS_GM, {{LOOPBACK, 1}}, ERR_IOCTL_VALUE_NOT_SUPPORTED, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FdCanTest, CellsOfTheGmAndIsoForms) {
    FDCanProtocolChannel& gm = static_cast<FDCanProtocolChannel&>(m_Can.Make(FD_CAN_PS_GM, 1));
    ASSERT_EQ(Connect(gm, 500000, 6, 14, 2000000), STATUS_NOERROR);
    // Request 0 is skipped here, and at() makes a missing request throw instead of reading past
    // the end.
    EXPECT_EQ(m_Box.Requests().at(1), CellsRequest(1, 4,
                                                   {{0x1111, 0},
                                                    {228, 8},
                                                    {300, 2},
                                                    {29, 0},
                                                    {148, 0},
                                                    {129, 80},
                                                    {143, 15},
                                                    {229, 2000000},
                                                    {145, 0}}));
    EXPECT_EQ(m_Box.Requests().at(2), FdSetup(1, 0x060E, 500000, 2000000));

    // This channel is never connected; its parameter table is turned into cells directly, so the
    // result is compared as a list and not as a request.
    FDISO15765PSProtocolChannel iso(&m_Box);
    std::vector<ParameterEntry> table = iso.CopyParamTable();
    ConfigCellList cells;
    ASSERT_TRUE(iso.BuildBoxConfig(table, &cells));
    const std::vector<std::pair<uint32_t, uint32_t>> expected{
        {64, 1},       {29, 1},      {148, 0},      {129, 80},     {143, 15}, {52, 0},
        {108, 0},      {54, 0xFFFF}, {110, 0xFFFF}, {69, 0},       {300, 0},  {48, 1000000},
        {50, 1000000}, {55, 0},      {57, 1000000}, {79, 1000000}, {81, 0},   {229, 0},
        {228, 15},     {145, 0},     {79, 1000000}, {63, 0},       {63, 0}};
    // A vector of pairs keeps order and repeats, and both are checked: cells 79 and 63 each appear
    // twice in the expected list.
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const ParameterEntry& cell : cells)
        got.emplace_back(cell.Id, cell.Value);
    EXPECT_EQ(got, expected);

    // The expected codes are the CAN FD length codes: 20 bytes is 11, 48 is 14 and 64 is 15. A
    // code of -1 marks a length that must yield no cell of its own.
    for (auto [length, code] :
         std::vector<std::pair<uint32_t, int>>{{20, 11}, {7, -1}, {64, 15}, {48, 14}, {65, -1}}) {
        std::vector<ParameterEntry> one{FixedEntry(FD_ISO15765_TX_DATA_LENGTH, length, "")};
        ConfigCellList lengthCells;
        ASSERT_TRUE(iso.BuildBoxConfig(one, &lengthCells));
        // Two cells come out whatever the length, so a third one is the length code, and its
        // absence shows that 7 or 65 was dropped while the build still succeeded.
        if (code < 0) {
            EXPECT_EQ(lengthCells.size(), 2u) << length;
        } else {
            ASSERT_EQ(lengthCells.size(), 3u) << length;
            EXPECT_EQ(lengthCells[2].Value, static_cast<uint32_t>(code)) << length;
        }
    }
    // An empty table is a failure, unlike a table whose only length was dropped.
    ConfigCellList none;
    EXPECT_FALSE(iso.BuildBoxConfig({}, &none));
}

// The length 00 04 covers just the identifier 18 DA F1 10, so the frame has no data. Four flag
// bits, 13 to 16, go in together and four RxStatus bits must come out, 0x380100 in sum; the test
// doesn't tell which bit causes which.
TEST_F(FdCanTest, ReceivedFdFlagsAreReported) {
    FDCanProtocolChannel& channel = Open();
    channel.PushRecvFrame(Of(Cat({{0x80, 0x09, 0x08, 0x01, 0x04},
                                  BE32(0),
                                  BE32(5),
                                  BE32((1u << 16) | (1u << 14) | (1u << 13) | (1u << 15)),
                                  {0x00, 0x04},
                                  {0x18, 0xDA, 0xF1, 0x10}})),
                          0);
    std::vector<uint8_t> buffer(16);
    PASSTHRU_MSG read{};
    read.DataBuffer = buffer.data();
    read.DataBufferSize = buffer.size();
    unsigned long count = 1;
    // The timeout can be 0 because the frame was queued before the read.
    ASSERT_EQ(channel.ReadMsgs(channel.ChannelId(), &read, &count, 0), STATUS_NOERROR);
    EXPECT_EQ(read.RxStatus, 0x100u | 0x80000u | 0x100000u | 0x200000u);
}

}  // namespace
