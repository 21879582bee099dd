// The physical channel base: the connect sequence with the box and its
// refusals, configuration cells and pins, filters in the box, the close
// sequence, the box channel command payloads, and the logical children.
#include "passthru0500/channels/BasePhysicalProtocolChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <typeinfo>
#include <vector>

#include "passthru0500/channels/BaseLogcalProtocolChannel.h"
#include "passthru0500/channels/BoxChannelCommands.h"
#include "passthru0500/channels/ISO15765ProtocolChannel.h"
#include "passthru0500/channels/J1939ProtocolChannel.h"
#include "passthru0500/channels/LogicalChannelFactory.h"
#include "passthru0500/channels/TP20Channels.h"
#include "tests/Pelloran32_5.0/ChannelTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using namespace channeltest;

// A child that accepts any connect and adds one to a counter it does not own when it is destroyed,
// so a test can tell when a parent deletes it. The counter must outlive the child.
class TestLogicalChannel : public BaseLogcalProtocolChannel {
public:
    TestLogicalChannel(INioCallback* device, int* destroyed)
        : BaseLogcalProtocolChannel(device), m_Destroyed(destroyed) {}
    ~TestLogicalChannel() override { ++*m_Destroyed; }
    int32_t Connect(uint32_t, uint32_t, void*) override { return STATUS_NOERROR; }

private:
    int* m_Destroyed;
};

// A protocol class whose hooks a test sets: it accepts or refuses the rate
// and the connect parameters, builds the cells it is given, and opens by
// sending its pins and rate (40 09 01) as the serial-line and CAN classes do.
class TestPhysicalChannel : public BasePhysicalProtocolChannel {
public:
    TestPhysicalChannel(INioCallback* device, uint32_t protocolId, uint32_t boxChannel)
        : BasePhysicalProtocolChannel(device), m_Facts(LibraryFactsFor(protocolId)) {
        SetProtocolId(protocolId);
        SetBoxChannel(boxChannel);
        // The box channel sits from bit 16 up and the low half stays zero, which leaves room for
        // the child index: box channel 2 gives 0x00020000, and its first child 0x00020001.
        SetChannelId(boxChannel << 16);
        GetBoxProtocolCode(protocolId);
        AddParamEntry(ParameterEntry::Range(DATA_RATE, 0, 0, -1, "DATA_RATE"));
        // Stand-in children, for the ProtocolIDs that the library's logical
        // classes serve.
        SetLogicalChannelFactory(
            [this](uint32_t childProtocolId,
                   INioCallback* childDevice) -> std::unique_ptr<BaseLogcalProtocolChannel> {
                // The library's own table decides which ProtocolIDs get a child; just the object
                // made is the test's. An id without a row gives null, which NewLogicalChannel
                // passes on to its caller.
                const auto rows = LogicalChannelRows();
                if (std::none_of(rows.begin(), rows.end(),
                                 [&](const auto& row) { return row.ProtocolId == childProtocolId; }))
                    return nullptr;
                // destroyedCount is read at each creation, so a test that points it elsewhere must
                // do so before it makes children. The lambda holds this and must not be called
                // once the channel is gone.
                return std::make_unique<TestLogicalChannel>(childDevice, destroyedCount);
            });
    }

    // The facts of the library's class for the ProtocolID.
    std::span<const ChannelFacts> ClassFacts() const override { return {&m_Facts, 1}; }

    bool CheckBaudRate(uint32_t*) override { return acceptRate; }
    // The pin word comes from the field, not from the pins handed to Connect, and is set even when
    // the check then refuses. ConnectIt's pins 6 and 14 match the default 0x060E by hand, so a
    // test that changes one has to think of the other.
    int32_t CheckConnectParams(uint32_t, uint32_t, uint32_t, const unsigned long*) override {
        SetPinWord(pinWord);
        return connectCheck;
    }
    // An empty list returns false, which makes Connect leave out the 09 06 request altogether.
    bool BuildBoxConfig(std::vector<ParameterEntry>, ConfigCellList* built) override {
        *built = cells;
        return !cells.empty();
    }
    // Counts before sending, so an open that the box refuses is counted too. Mode 0 takes exactly
    // these two cells, pins then rate; BaudRate() already holds the rate given to Connect by the
    // time this hook runs.
    int32_t OpenChannel() override {
        ++opened;
        return SendConfigCells({ParameterEntry(0, PinWord()), ParameterEntry(1, BaudRate())}, 0);
    }
    // Counts before it returns, so a failing release still shows as called. That separates "ran
    // and failed" from "was never reached" in the disconnect tests.
    int32_t ReleaseChannel(uint32_t) override {
        ++released;
        return releaseStatus;
    }
    // The flags are written whatever the result, so a refusal has to come from the returned status
    // and not from an untouched output.
    int32_t CheckFilterMsg(const PASSTHRU_MSG*, uint8_t* flags) override {
        *flags = filterFlags;
        return filterCheck;
    }
    // With these defaults a connect succeeds and sends no cells; a test changes just the fields
    // its case is about.
    bool acceptRate = true;
    int32_t connectCheck = STATUS_NOERROR;
    uint32_t pinWord = 0x060E;
    ConfigCellList cells;
    int opened = 0;
    int released = 0;
    int32_t releaseStatus = STATUS_NOERROR;
    uint8_t filterFlags = 0;
    int32_t filterCheck = STATUS_NOERROR;
    int childrenDestroyed = 0;
    int* destroyedCount = &childrenDestroyed;  // outside counters see the destructor's deletions

private:
    // ClassFacts() hands out a span over this one element, so the span is valid only while the
    // channel lives.
    const ChannelFacts m_Facts;
};

// Holds the box and one current channel. Tests drive the channel through its public calls and then
// compare the bytes that m_Box recorded.
class PhysicalChannelBase : public ::testing::Test {
protected:
    // A channel attached to the box stand-in.
    TestPhysicalChannel& Channel(uint32_t protocolId, uint32_t boxChannel) {
        // A second call within one test destroys the earlier channel, so references returned
        // before must not be used afterwards. The new channel is built before the old one goes,
        // and m_Box keeps its log across the change until Forget() is called.
        m_Channel = std::make_unique<TestPhysicalChannel>(&m_Box, protocolId, boxChannel);
        m_Box.Attach(m_Channel.get());
        return *m_Channel;
    }
    int32_t ConnectIt(uint32_t protocolId, uint32_t baudRate) {
        unsigned long pins[] = {6, 14};
        return m_Channel->Connect(protocolId, 0, baudRate, J1962_CONNECTOR, 2, pins);
    }

    // Members are destroyed in reverse order: the channel goes first, while the box it points to
    // still exists, and the home goes last.
    testsupport::TestHome m_Home;
    BoxStandIn m_Box;
    std::unique_ptr<TestPhysicalChannel> m_Channel;
};

// ---- Connect ----

TEST_F(PhysicalChannelBase, CanConnectSendsSetupTargetCellFirstThenOpens) {
    // Box code 4: the builder's two cells go out as three, led by (0x1111, 0).
    TestPhysicalChannel& channel = Channel(CAN, 2);
    channel.cells = {ParameterEntry(148, 0), ParameterEntry(145, 1)};
    ASSERT_EQ(ConnectIt(CAN, 500000), STATUS_NOERROR);
    EXPECT_TRUE(channel.IsConnected());
    // After 40 09 and the sub-command, each request names box channel 2 and box code 4. The cell
    // list gives its count, 3, then six bytes a cell: a two-byte id and a four-byte value, so 148
    // travels as 00 94 and 145 as 00 91. The last request splits the pin word 0x060E into 06 and
    // 0E ahead of the rate.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{
                                    {0x40, 0x09, 0x09, 0x02, 0x04, 0x00, 0x00},
                                    Cat({{0x40, 0x09, 0x06, 0x02, 0x04, 0x03},
                                         {0x11, 0x11},
                                         BE32(0),
                                         {0x00, 0x94},
                                         BE32(0),
                                         {0x00, 0x91},
                                         BE32(1)}),
                                    Cat({{0x40, 0x09, 0x01, 0x02, 0x04, 0x06, 0x0E}, BE32(500000), {0x00}}),
                                }));
}

TEST_F(PhysicalChannelBase, SetupCarriesTheLineAndBoxCodesOfTheProtocol) {
    struct Case {
        uint32_t protocolId;
        uint8_t code;
        uint8_t line;
    };
    const Case cases[] = {
        {J1850VPW, 2, 9}, {J1850PWM_PS, 1, 8}, {ISO9141, 5, 3},    {HONDA_DIAGH_PS, 16, 3},
        {ISO14230, 6, 5}, {SW_CAN_PS, 4, 6},   {J1708_PS, 25, 11}, {FT_ISO15765_PS, 4, 2},
        {CAN, 4, 0},      {J2610, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocolId);
        // The box is shared by the whole loop, so its log is emptied for index 0 to be this
        // protocol's set-up request.
        m_Box.Forget();
        Channel(c.protocolId, 1);
        ASSERT_EQ(ConnectIt(c.protocolId, 10400), STATUS_NOERROR);
        ASSERT_FALSE(m_Box.Requests().empty());
        EXPECT_EQ(m_Box.Requests()[0], (Bytes{0x40, 0x09, 0x09, 0x01, c.code, c.line, 0x00}));
    }
}

TEST_F(PhysicalChannelBase, CellsGoWithoutTargetCellOutsideCodeFourAndNotAtAllWhenNoneWereBuilt) {
    TestPhysicalChannel& kline = Channel(ISO9141, 3);
    kline.cells = {ParameterEntry(20, 5000)};
    ASSERT_EQ(ConnectIt(ISO9141, 10400), STATUS_NOERROR);
    ASSERT_EQ(m_Box.Subs(), (std::vector<uint8_t>{0x09, 0x06, 0x01}));
    // One cell is announced as 01 and is the caller's own: id 20 as 00 14, then 5000. Code 5 gets
    // no leading 0x1111 cell.
    EXPECT_EQ(m_Box.Requests()[1], Cat({{0x40, 0x09, 0x06, 0x03, 0x05, 0x01, 0x00, 0x14}, BE32(5000)}));

    m_Box.Forget();
    Channel(CAN, 1);  // builds no cells
    ASSERT_EQ(ConnectIt(CAN, 500000), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Subs(), (std::vector<uint8_t>{0x09, 0x01}));
}

// Connect ends after the set-up for this protocol. The channel counts as connected although no
// pins or rate have gone to the box, so being connected does not prove that OpenChannel ran.
TEST_F(PhysicalChannelBase, Iso14230PassThruConnectsWithoutOpening) {
    TestPhysicalChannel& channel = Channel(ISO14230_PS, 1);
    ASSERT_EQ(ConnectIt(ISO14230_PS, 10400), STATUS_NOERROR);
    EXPECT_EQ(channel.opened, 0);
    EXPECT_TRUE(channel.IsConnected());
    EXPECT_EQ(m_Box.Subs(), (std::vector<uint8_t>{0x09}));
}

TEST_F(PhysicalChannelBase, ConnectRefusalsAndSilentStatuses) {
    struct Case {
        const char* name;
        bool acceptRate;
        int32_t connectCheck;
        uint8_t sub;  // the sub-command the box answers as below
        Responder answer;
        int32_t expected;
        std::vector<uint8_t> sent;
    };
    // The rate is checked first, then the parameters, and neither refusal reaches the box. A
    // set-up status is returned with 0xF000 added, 3 becoming 0xF003, whereas refused cells and
    // pins both become ERR_RESOURCE_CONFLICT whatever their number. A reply without status passes
    // as success at set-up but as a refusal for the cells. The last column shows that nothing more
    // is sent after a failure.
    const Case cases[] = {
        {"rate refused", false, 0, 0, nullptr, ERR_BAUDRATE_NOT_SUPPORTED, {}},
        {"flags refused", true, ERR_FLAG_NOT_SUPPORTED, 0, nullptr, ERR_FLAG_NOT_SUPPORTED, {}},
        {"resources refused", true, ERR_NULL_PARAMETER, 0, nullptr, ERR_NULL_PARAMETER, {}},
        {"set-up refused", true, 0, 0x09, StatusReply(3), 0xF003, {0x09}},
        {"set-up without status", true, 0, 0x09, ReplyWith({}), STATUS_NOERROR, {0x09, 0x06, 0x01}},
        {"cells refused", true, 0, 0x06, StatusReply(2), ERR_RESOURCE_CONFLICT, {0x09, 0x06}},
        {"cells without status", true, 0, 0x06, ReplyWith({}), ERR_RESOURCE_CONFLICT, {0x09, 0x06}},
        {"pins refused at open", true, 0, 0x01, StatusReply(1), ERR_RESOURCE_CONFLICT, {0x09, 0x06, 0x01}},
        {"box silent at set-up", true, 0, 0x09, Silence(), ERR_TIMEOUT, {0x09}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own box and channel, so an answer set for one sub-command cannot leak
        // into the next case.
        BoxStandIn box;
        TestPhysicalChannel channel(&box, ISO9141, 1);
        box.Attach(&channel);
        channel.acceptRate = c.acceptRate;
        channel.connectCheck = c.connectCheck;
        // Without a cell Connect would skip 09 06, and the two cell refusals could not happen.
        channel.cells = {ParameterEntry(20, 5000)};
        if (c.answer)
            box.Answer(c.sub, c.answer);
        unsigned long pins[] = {7};
        EXPECT_EQ(channel.Connect(ISO9141, 0, 10400, J1962_CONNECTOR, 1, pins), c.expected);
        EXPECT_EQ(box.Subs(), c.sent);
        EXPECT_EQ(channel.IsConnected(), c.expected == STATUS_NOERROR);
    }
}

// ---- Pins and rate ----

TEST_F(PhysicalChannelBase, OnePinGoesInBothBytesOfThePinWord) {
    // A pin word with one half empty is filled from the other half: 0x0007 and 0x0700 both go out
    // as 07 07. Two pins go as they are, and no pin at all stays 00 00.
    const std::pair<uint32_t, Bytes> rows[] = {
        {0x0007, {0x07, 0x07}}, {0x0700, {0x07, 0x07}}, {0x060E, {0x06, 0x0E}}, {0x0000, {0x00, 0x00}}};
    for (const auto& [pinWord, wire] : rows) {
        SCOPED_TRACE(pinWord);
        m_Box.Forget();
        TestPhysicalChannel& channel = Channel(ISO9141, 1);
        ASSERT_EQ(channel.SendConfigCells({ParameterEntry(0, pinWord), ParameterEntry(1, 10400)}, 0),
                  STATUS_NOERROR);
        EXPECT_EQ(m_Box.Requests().back(), Cat({{0x40, 0x09, 0x01, 0x01, 0x05}, wire, BE32(10400), {0x00}}));
    }
}

TEST_F(PhysicalChannelBase, CellRequestsThatCannotBeBuiltAreNotSent) {
    TestPhysicalChannel& channel = Channel(CAN, 1);
    // Mode 0 needs both the pin and the rate cell; the pin cell alone is refused.
    EXPECT_EQ(channel.SendConfigCells({ParameterEntry(0, 0x060E)}, 0), ERR_INVALID_MSG);
    // The cell count travels in one byte, so 255 is the most it can express and 256 would wrap to
    // 0.
    EXPECT_EQ(channel.SendConfigCells(ConfigCellList(256, ParameterEntry(1, 1)), 1), ERR_INVALID_MSG);
    EXPECT_EQ(channel.SendConfigCells({}, 3), ERR_INVALID_MSG);
    EXPECT_EQ(channel.SendCloseCmd(channel.ChannelId(), 2), ERR_INVALID_MSG);
    EXPECT_TRUE(m_Box.Requests().empty());
    // Mode 2 is the cell list too, also an empty one.
    EXPECT_EQ(channel.SendConfigCells({}, 2), STATUS_NOERROR);
    // The count is 0 and no 0x1111 cell is added, although this channel has box code 4.
    EXPECT_EQ(m_Box.Requests().back(), (Bytes{0x40, 0x09, 0x06, 0x01, 0x04, 0x00}));
}

TEST_F(PhysicalChannelBase, BaudRateChangeTakesTheRateTheBoxReports) {
    TestPhysicalChannel& channel = Channel(CAN, 2);
    // No Connect runs here, so the pin word is set by hand: a rate change repeats the pins in the
    // same request as the new rate.
    channel.SetPinWord(0x060E);
    channel.SetBaudRate(500000);
    // The reply is a four-byte status followed by the rate the box really uses. ActualRate() takes
    // that 249600, while BaudRate() and DATA_RATE keep the 250000 that was asked for.
    m_Box.Answer(0x01, ReplyWith(Cat({BE32(0), BE32(249600)})));
    ASSERT_EQ(channel.SendBaudRate(250000), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests().back(),
              Cat({{0x40, 0x09, 0x01, 0x02, 0x04, 0x06, 0x0E}, BE32(250000), {0x00}}));
    EXPECT_EQ(channel.ActualRate(), 249600u);
    EXPECT_EQ(channel.BaudRate(), 250000u);
    EXPECT_EQ(channel.GetParamValue(DATA_RATE), 250000u);

    // A refusal changes nothing, also when the box adds a rate to it.
    for (const Responder& refusal : {StatusReply(5), ReplyWith(Cat({BE32(5), BE32(125000)}))}) {
        m_Box.Answer(0x01, refusal);
        // The status is judged before the rate behind it, so the 125000 in the second refusal is
        // not taken over. Status 5 itself is not passed on; the caller gets ERR_TIMEOUT.
        EXPECT_EQ(channel.SendBaudRate(125000), ERR_TIMEOUT);
        EXPECT_EQ(channel.BaudRate(), 250000u);
        EXPECT_EQ(channel.ActualRate(), 249600u);
        EXPECT_EQ(channel.GetParamValue(DATA_RATE), 250000u);
    }
}

// ---- Filters ----

PASSTHRU_MSG FilterMsg(uint8_t* bytes, unsigned long length) {
    // The message points at the caller's bytes and copies nothing, so the array must outlive it.
    // Buffer size and data length start equal, which lets a test raise DataLength alone to reach
    // past the buffer.
    PASSTHRU_MSG msg{};
    msg.DataBuffer = bytes;
    msg.DataLength = length;
    msg.DataBufferSize = length;
    return msg;
}

TEST_F(PhysicalChannelBase, FilterInstallCarriesTheRoutingByteOnlyForTheCanGroup) {
    struct Case {
        uint32_t protocolId;
        uint32_t filterType;
        Bytes afterCode;
    };
    // The first row has one byte more, the leading 00 of the CAN group. The two ISO14230 rows
    // differ just in the filter type, which turns the last byte from 01 into 05.
    const Case cases[] = {
        {CAN, PASS_FILTER, {0x00, 0x01, 0x01}},
        {ISO14230, PASS_FILTER, {0x01, 0x01}},
        {ISO14230, BLOCK_FILTER, {0x01, 0x05}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocolId);
        m_Box.Forget();
        TestPhysicalChannel& channel = Channel(c.protocolId, 1);
        channel.filterFlags = 0x01;
        // In this reply the two-byte filter id comes before the four-byte status, unlike the rate
        // reply, where the status leads.
        m_Box.Answer(0x03, ReplyWith(Cat({{0x00, 0x07}, BE32(0)})));
        uint8_t maskBytes[] = {0xFF, 0xFF, 0xFF, 0xFF};
        uint8_t patternBytes[] = {0x00, 0x00, 0x07, 0xE8};
        PASSTHRU_MSG mask = FilterMsg(maskBytes, 4);
        PASSTHRU_MSG pattern = FilterMsg(patternBytes, 4);
        unsigned long filterId = 0;
        ASSERT_EQ(channel.StartMsgFilter(channel.ChannelId(), c.filterType, &mask, &pattern, &filterId),
                  STATUS_NOERROR);
        EXPECT_EQ(filterId, 7u);
        const uint8_t code = static_cast<uint8_t>(channel.BoxProtocolCode());
        // Mask and pattern follow in that order, each behind its own length byte, here 04.
        EXPECT_EQ(m_Box.Requests().back(),
                  Cat({{0x40, 0x09, 0x03, 0x01, code},
                       c.afterCode,
                       {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x00, 0x00, 0x07, 0xE8}}));
    }
}

TEST_F(PhysicalChannelBase, FilterRefusals) {
    uint8_t bytes[] = {0xFF, 0x00};
    struct Case {
        const char* name;
        int32_t check;
        Responder answer;
        unsigned long maskLength;
        int32_t expected;
        bool sent;
    };
    // The class check and the length check (3 bytes claimed in a buffer of 2) stop the call before
    // anything is sent. A box status is returned as it is, 2 and not 0xF002. An empty reply is no
    // refusal, but it brings no id to hand back, so the call still fails.
    const Case cases[] = {
        {"class check", ERR_FLAG_NOT_SUPPORTED, nullptr, 2, ERR_FLAG_NOT_SUPPORTED, false},
        {"mask beyond its buffer", 0, nullptr, 3, ERR_INVALID_MSG, false},
        {"box status unchanged", 0, ReplyWith(Cat({{0x00, 0x07}, BE32(2)})), 2, 2, true},
        {"success without an id", 0, ReplyWith({}), 2, ERR_FAILED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Box.Forget();
        TestPhysicalChannel& channel = Channel(CAN, 1);
        channel.filterCheck = c.check;
        if (c.answer)
            m_Box.Answer(0x03, c.answer);
        PASSTHRU_MSG mask = FilterMsg(bytes, 2);
        mask.DataLength = c.maskLength;
        PASSTHRU_MSG pattern = FilterMsg(bytes, 2);
        // 99 is a marker: a failed call must leave the caller's filter id as it was.
        unsigned long filterId = 99;
        EXPECT_EQ(channel.StartMsgFilter(0, PASS_FILTER, &mask, &pattern, &filterId), c.expected);
        EXPECT_EQ(filterId, 99u);
        EXPECT_EQ(m_Box.Requests().empty(), !c.sent);
    }
    unsigned long filterId = 0;
    PASSTHRU_MSG msg = FilterMsg(bytes, 2);
    EXPECT_EQ(m_Channel->StartMsgFilter(0, PASS_FILTER, nullptr, &msg, &filterId), ERR_NULL_PARAMETER);
    EXPECT_EQ(m_Channel->StartMsgFilter(0, PASS_FILTER, &msg, &msg, nullptr), ERR_NULL_PARAMETER);
}

TEST_F(PhysicalChannelBase, FilterRemoval) {
    TestPhysicalChannel& channel = Channel(ISO14230, 1);
    // Id 0 is refused on this side, without asking the box.
    EXPECT_EQ(channel.StopMsgFilter(channel.ChannelId(), 0), ERR_INVALID_FILTER_ID);
    EXPECT_TRUE(m_Box.Requests().empty());

    // No filter was started here, yet 0x107 is sent and accepted, so the box decides whether an id
    // exists. The id goes high byte first, as 01 07.
    EXPECT_EQ(channel.StopMsgFilter(channel.ChannelId(), 0x107), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests().back(), (Bytes{0x40, 0x09, 0x04, 0x01, 0x06, 0x01, 0x07}));
    m_Box.Answer(0x04, StatusReply(3));
    EXPECT_EQ(channel.StopMsgFilter(channel.ChannelId(), 7), 0xF003);

    // The channel id passed is 0 and the request still names box channel 1, so the number comes
    // from the channel object here, whereas Disconnect takes it from the id.
    EXPECT_EQ(channel.ClearBoxFilters(0, true), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests().back(), (Bytes{0x40, 0x09, 0x05, 0x01, 0x06}));
    m_Box.Answer(0x05, StatusReply(4));
    EXPECT_EQ(channel.ClearBoxFilters(0, true), 0xF004);
}

// ---- Disconnect ----

TEST_F(PhysicalChannelBase, DisconnectClosesReleasesThenFreesTheClassResources) {
    // The box channel comes from bits 16-19 of the id: 0x00130000 is channel 3.
    TestPhysicalChannel& channel = Channel(CAN, 9);
    // This repeat message shows the freeing of the class resources: after a successful Disconnect,
    // asking for id 1 must fail.
    RepeatMsgItem repeat;
    repeat.MsgId = 1;
    channel.AddRepeatMsg(repeat);
    ASSERT_EQ(channel.Disconnect(0x00130000), STATUS_NOERROR);
    // Both requests carry 03 from the id and not the object's 9. Close (02) goes before release
    // (0A).
    EXPECT_EQ(m_Box.Requests(),
              (std::vector<Bytes>{{0x40, 0x09, 0x02, 0x03, 0x04}, {0x40, 0x09, 0x0A, 0x03, 0x04}}));
    EXPECT_EQ(channel.released, 1);
    uint32_t status = 0;
    EXPECT_EQ(channel.QueryRepeatMsg(1, &status), ERR_INVALID_MSG_ID);
}

TEST_F(PhysicalChannelBase, DisconnectStopsAtTheFirstFailure) {
    struct Case {
        const char* name;
        uint8_t sub;
        Responder answer;
        int32_t releaseStatus;
        int32_t expected;
        std::vector<uint8_t> sent;
        int released;
    };
    // The order is close, release, then the class's own ReleaseChannel, and a failure ends it
    // there. Box statuses 5 and 7 come back unchanged, without the 0xF000 that a refused set-up
    // gets. A reply without status counts as success, so the sequence runs to its end.
    const Case cases[] = {
        {"close refused", 0x02, StatusReply(5), 0, 5, {0x02}, 0},
        {"release refused", 0x0A, StatusReply(7), 0, 7, {0x02, 0x0A}, 0},
        {"class release fails", 0x0A, StatusReply(0), ERR_FAILED, ERR_FAILED, {0x02, 0x0A}, 1},
        {"replies without status", 0x02, ReplyWith({}), 0, STATUS_NOERROR, {0x02, 0x0A}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoxStandIn box;
        TestPhysicalChannel channel(&box, ISO9141, 1);
        box.Attach(&channel);
        box.Answer(c.sub, c.answer);
        channel.releaseStatus = c.releaseStatus;
        EXPECT_EQ(channel.Disconnect(channel.ChannelId()), c.expected);
        EXPECT_EQ(box.Subs(), c.sent);
        EXPECT_EQ(channel.released, c.released);
    }
}

// ---- Payloads ----

TEST(BoxChannelPayloads, TransmitAndLineInitialisationForms) {
    // The payload builders only return bytes, so a bare callback is enough and no box is attached.
    INioCallback device;
    TestPhysicalChannel serial(&device, ISO9141, 3);
    // Serial-line form for 3 data bytes: 14 bytes, no handle.
    EXPECT_EQ(BytesOf(serial.BuildBoxTxFrame(0x40, Of({0xC1, 0x33, 0xF1}), 0xFFFFFFFF)),
              Cat({{0x40, 0x09, 0x08, 0x03, 0x05}, BE32(0x40), {0x00, 0x03, 0xC1, 0x33, 0xF1}}));
    // The CAN form adds a 00 after the code and the handle, 5, ahead of the first argument: 6 + 4
    // + 4 + 2 + 4 = 20 bytes for four bytes of data. The serial form above drops the handle it was
    // given.
    TestPhysicalChannel can(&device, CAN, 1);
    EXPECT_EQ(BytesOf(can.BuildBoxTxFrame(0x00040000, Of({0x00, 0x00, 0x07, 0xDF}), 5)),
              Cat({{0x40, 0x09, 0x08, 0x01, 0x04, 0x00},
                   BE32(5),
                   BE32(0x00040000),
                   {0x00, 0x04, 0x00, 0x00, 0x07, 0xDF}}));

    // The K-line classes put 0x40 in front of these.
    EXPECT_EQ(BytesOf(BuildLineInitPayload(1, 5, 1, Of({0x33}))),
              (Bytes{0x09, 0x0C, 0x01, 0x05, 0x01, 0x00, 0x01, 0x33}));
    EXPECT_EQ(BytesOf(BuildLineInitPayload(1, 6, 2, Of({0x81, 0x10, 0xF1, 0x81, 0x03}))),
              (Bytes{0x09, 0x0C, 0x01, 0x06, 0x02, 0x00, 0x05, 0x81, 0x10, 0xF1, 0x81, 0x03}));
    // With 0 as the third argument the length takes one byte, 01 before 55. With 1 or 2 it takes
    // two, as in 00 05 before the five bytes above.
    EXPECT_EQ(BytesOf(BuildLineInitPayload(1, 6, 0, Of({0x55}))),
              (Bytes{0x09, 0x0C, 0x01, 0x06, 0x00, 0x01, 0x55}));
}

// ---- Logical children ----

TEST_F(PhysicalChannelBase, ChildrenAreNumberedFromOneAndGivenBackIndexesAreReusedInPlace) {
    TestPhysicalChannel& parent = Channel(CAN, 2);
    BaseLogcalProtocolChannel* first = parent.NewLogicalChannel(ISO15765_LOGICAL);
    BaseLogcalProtocolChannel* second = parent.NewLogicalChannel(J1939_LOGICAL);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->ChannelId(), 0x00020001u);
    EXPECT_EQ(second->ChannelId(), 0x00020002u);
    // On the parent, LogicalId() follows the numbering: it is 2 after two children and still 2
    // once the third fills place 1, because no new index was needed.
    EXPECT_EQ(parent.LogicalId(), 2u);
    EXPECT_EQ(parent.GetLogicalChannel(1), first);
    // Indexes start at 1, so 0 and 3 are the nearest values outside the range, and both give null.
    EXPECT_EQ(parent.GetLogicalChannel(0), nullptr);
    EXPECT_EQ(parent.GetLogicalChannel(3), nullptr);

    // Removal deletes the child at once and leaves its place empty, so first must not be used from
    // here on. The same index cannot be removed twice.
    ASSERT_TRUE(parent.RemoveLogicalChild(1));
    EXPECT_EQ(parent.childrenDestroyed, 1);
    EXPECT_EQ(parent.GetLogicalChannel(1), nullptr);
    EXPECT_FALSE(parent.RemoveLogicalChild(1));

    // The free place is taken before a new index is made, also by a child of another protocol. The
    // new child therefore gets the channel id 0x00020001 that the removed one had.
    BaseLogcalProtocolChannel* third = parent.NewLogicalChannel(TP2_0_LOGICAL);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->LogicalId(), 1u);
    EXPECT_EQ(third->ChannelId(), 0x00020001u);
    EXPECT_EQ(parent.GetLogicalChannel(1), third);
    EXPECT_EQ(parent.LogicalId(), 2u);
}

TEST_F(PhysicalChannelBase, FailedChildConnectGivesTheIndexBack) {
    TestPhysicalChannel& parent = Channel(CAN, 1);
    parent.NewLogicalChannel(ISO15765);
    parent.AbandonLogicalChild(parent.NewLogicalChannel(ISO15765));  // new index 2
    // Giving up the newest child steps the numbering back from 2 to 1, so the next child gets 2
    // again and not 3.
    EXPECT_EQ(parent.LogicalId(), 1u);
    EXPECT_EQ(parent.NewLogicalChannel(ISO15765)->LogicalId(), 2u);

    ASSERT_TRUE(parent.RemoveLogicalChild(1));
    // Here index 2 is still in use, so the numbering cannot step back; place 1 just becomes empty
    // again and is the next to be filled.
    parent.AbandonLogicalChild(parent.NewLogicalChannel(ISO15765));  // reused index 1
    EXPECT_EQ(parent.GetLogicalChannel(1), nullptr);
    EXPECT_EQ(parent.NewLogicalChannel(ISO15765)->LogicalId(), 1u);
    // Three are gone: the one given up at index 2, the one removed at index 1 and the one given up
    // at index 1.
    EXPECT_EQ(parent.childrenDestroyed, 3);

    // A child of another channel is not this one's to delete.
    TestPhysicalChannel other(&m_Box, CAN, 2);
    // This child has index 1 in its own parent, and the first parent has a living child at index 1
    // as well. Matching by index alone would delete the wrong one, so the object itself has to be
    // compared.
    BaseLogcalProtocolChannel* foreign = other.NewLogicalChannel(ISO15765);
    parent.AbandonLogicalChild(foreign);
    EXPECT_EQ(parent.childrenDestroyed, 3);
    EXPECT_EQ(other.GetLogicalChannel(1), foreign);
}

TEST_F(PhysicalChannelBase, ProtocolsWithoutLogicalClassMakeNoChild) {
    TestPhysicalChannel& parent = Channel(CAN, 3);
    for (uint32_t protocolId : {UDP_LOGICAL, IP4_LOGICAL, CAN, J1850VPW})
        EXPECT_EQ(parent.NewLogicalChannel(protocolId), nullptr);
    // A refused protocol must not use up an index.
    EXPECT_EQ(parent.LogicalId(), 0u);
    // 0 means that no id can be made. For a protocol with a logical class the index is taken as
    // given, without a child at that place: box channel 3 and index 3 make 0x00030003.
    EXPECT_EQ(parent.MakeChildChannelId(UDP_LOGICAL, 3), 0u);
    EXPECT_EQ(parent.MakeChildChannelId(J1939_LOGICAL, 3), 0x00030003u);
    unsigned long id = 0;
    // This class does not override LogicalConnect, so the answer is the base's own: it refuses
    // even a protocol for which a child can be made.
    EXPECT_EQ(parent.LogicalConnect(ISO15765_LOGICAL, 0, nullptr, &id), ERR_PROTOCOL_ID_NOT_SUPPORTED);
}

TEST(LogicalChannelClasses, ByProtocolId) {
    const std::pair<uint32_t, const std::type_info*> rows[] = {
        {ISO15765, &typeid(ISO15765ProtocolChannel)},
        {ISO15765_LOGICAL, &typeid(ISO15765ProtocolChannel)},
        {ISO15765_PS, &typeid(ISO15765ProtocolChannel)},
        {J1939_LOGICAL, &typeid(J1939ProtocolChannel)},
        {TP2_0_LOGICAL, &typeid(TP20ProtocolChannel)},
        {TP2_0_PS, &typeid(TP20ProtocolChannel)},
        {CAN, nullptr},
        {UDP_LOGICAL, nullptr},
    };
    INioCallback device;
    for (const auto& [protocolId, cls] : rows) {
        const std::unique_ptr<BaseLogcalProtocolChannel> made = MakeLogicalChannelObject(protocolId, &device);
        // typeid on a dereferenced polymorphic pointer names the class actually made, but throws
        // on null, so a missing object is mapped to a null type first.
        const BaseLogcalProtocolChannel* object = made.get();
        EXPECT_EQ(object != nullptr ? &typeid(*object) : nullptr, cls) << protocolId;
    }
}

TEST(PhysicalChannelLifetime, ChildrenGoWithTheirParent) {
    INioCallback device;
    int destroyed = 0;
    {
        TestPhysicalChannel parent(&device, CAN, 1);
        // The counter lives outside the parent so that it can still be read after the parent is
        // gone, and it is set before the first child is made.
        parent.destroyedCount = &destroyed;
        parent.NewLogicalChannel(ISO15765);
        parent.NewLogicalChannel(J1939_LOGICAL);
        parent.DeleteLogicalChildren();
        EXPECT_EQ(destroyed, 2);
        EXPECT_EQ(parent.GetLogicalChannel(1), nullptr);
        // The parent stays usable after DeleteLogicalChildren(). This third child is left in place
        // on purpose, for the destructor to delete.
        parent.NewLogicalChannel(ISO15765);
        EXPECT_EQ(destroyed, 2);
    }
    // The end of the block adds exactly one: the third child is deleted with its parent, and the
    // first two are not deleted again.
    EXPECT_EQ(destroyed, 3);
}

}  // namespace
