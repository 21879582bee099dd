// ISO 15765 logical channels on a CAN channel and on the ISO 15765 physical
// channel: the descriptor checks, the cells and address entry sent at
// connect, message flags, SET_CONFIG, reception and disconnect.
#include "passthru0500/channels/ISO15765ProtocolChannel.h"

#include <gtest/gtest.h>

#include "passthru0500/channels/CarrierChannels.h"
#include "tests/Pelloran32_5.0/CanTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using namespace channeltest;

// Puts the same flag word on both sides and copies at most five bytes per address. The descriptor
// starts zeroed, so a four-byte address such as 00 00 07 E0 leaves the fifth byte at 0.
ISO15765_CHANNEL_DESCRIPTOR Pair(unsigned long txFlags, Bytes local, Bytes remote) {
    ISO15765_CHANNEL_DESCRIPTOR d{};
    d.LocalTxFlags = txFlags;
    d.RemoteTxFlags = txFlags;
    for (size_t i = 0; i < 5 && i < local.size(); ++i)
        d.LocalAddress[i] = local[i];
    for (size_t i = 0; i < 5 && i < remote.size(); ++i)
        d.RemoteAddress[i] = remote[i];
    return d;
}

// CAN ids 0x7E0 and 0x7E8, high byte first. Both fit in 11 bits, so the upper two bytes are 0, as
// the descriptor check wants for an 11-bit pair.
const Bytes kTester{0x00, 0x00, 0x07, 0xE0};
const Bytes kEcu{0x00, 0x00, 0x07, 0xE8};

// The default cells of a child with index `child`.
Bytes DefaultCells(uint8_t ch, uint32_t child) {
    // Cell 0x1111 goes first because it names the target of the cells after it: a child index
    // here, 0 for the physical channel in the last test. Order matters, since the tests compare
    // whole requests byte by byte.
    return CellsRequest(ch, 4,
                        {{0x1111, child},
                         {69, 255},
                         {63, 0},
                         {52, 0},
                         {108, 0},
                         {81, 0},
                         {50, 1000000},
                         {48, 1000000},
                         {55, 0},
                         {57, 1000000},
                         {79, 1000000},
                         {54, 0xFFFF},
                         {110, 0xFFFF},
                         {145, 0},
                         {64, 1},
                         {29, 1}});
}

class Iso15765Logical : public ::testing::Test {
protected:
    // A destructor body runs before the members are destroyed, so m_Box still exists here. The CAN
    // channel state is kept under the address of the box and has to be released while that address
    // is valid.
    ~Iso15765Logical() override { ReleaseDeviceCanChannels(&m_Box); }

    // Opens channel 1 and drops the requests this caused, so a test sees just the traffic that
    // follows. Flags of 0 give an 11-bit parent; CAN_ID_BOTH lets a test use either id width.
    CanGeneralParameConfig& Parent(uint32_t flags = 0) {
        CanGeneralParameConfig& parent = m_Can.Open(CAN, 1, 500000, 6, 14, flags);
        m_Box.Forget();
        return parent;
    }
    // The descriptor comes by value, so a test can pass a temporary and the helper can still hand
    // on its address. Without an id pointer the new id goes into a local and is dropped.
    int32_t Connect(CanGeneralParameConfig& parent, ISO15765_CHANNEL_DESCRIPTOR d, uint32_t flags = 0,
                    unsigned long* id = nullptr) {
        unsigned long local = 0;
        return parent.LogicalConnect(ISO15765_LOGICAL, flags, &d, id != nullptr ? id : &local);
    }
    // The low 16 bits of a logical id are the child index, so 0x10001 gives 1. Call this after a
    // successful connect, because the pointer found is dereferenced right away.
    ISO15765ProtocolChannel& Child(CanGeneralParameConfig& parent, unsigned long id) {
        return *static_cast<ISO15765ProtocolChannel*>(parent.GetLogicalChannel(id & 0xFFFF));
    }

    // Declaration order counts: m_Can is built from m_Box, so the box has to be constructed before
    // it and destroyed after it.
    testsupport::TestHome m_Home;
    BoxStandIn m_Box;
    CanChannels m_Can{m_Box};
};

// The cells must go out before the address entry. The entry holds three fields that each start
// with their length: the local address, the mask 1F FF FF FF and the remote address.
TEST_F(Iso15765Logical, ElevenBitPairSendsItsCellsThenItsAddressEntry) {
    CanGeneralParameConfig& parent = Parent();
    unsigned long id = 0;
    ASSERT_EQ(Connect(parent, Pair(0, kTester, kEcu), 0, &id), STATUS_NOERROR);
    // Parent channel 1 sits in the upper half of the id and child index 1 in the lower half.
    EXPECT_EQ(id, 0x10001u);
    EXPECT_EQ(
        m_Box.Requests(),
        (std::vector<Bytes>{DefaultCells(1, 1), Cat({{0x40, 0x09, 0x0B, 0x01, 0x04, 0x01, 0x01, 0x00, 0x04},
                                                     kTester,
                                                     {0x04, 0x1F, 0xFF, 0xFF, 0xFF, 0x04},
                                                     kEcu})}));
    EXPECT_TRUE(Child(parent, id).IsConnected());

    // Both addresses differ from those of the first pair, so the same parent accepts a second
    // child and gives it the next index.
    unsigned long second = 0;
    ASSERT_EQ(Connect(parent, Pair(0, {0x00, 0x00, 0x07, 0xE1}, {0x00, 0x00, 0x07, 0xE9}), 0, &second),
              STATUS_NOERROR);
    EXPECT_EQ(second, 0x10002u);
}

// Compares the address entry for a five-byte pair and for a 29-bit pair with the plain 11-bit one.
// The parent takes both id widths, so the width check cannot be what decides.
TEST_F(Iso15765Logical, AddressingFormsPickLengthMaskAndKind) {
    CanGeneralParameConfig& parent = Parent(CAN_ID_BOTH);
    // Local and remote are equal in all five bytes, which makes the pair ambiguous and gets it
    // refused.
    ASSERT_EQ(Connect(parent, Pair(ISO15765_ADDR_TYPE, {0x00, 0x00, 0x07, 0xE0, 0xF1},
                                   {0x00, 0x00, 0x07, 0xE0, 0xF1})),
              ERR_NOT_UNIQUE);
    m_Box.Forget();
    // Just the fifth byte differs now, F1 against 10, and that is enough to be unique. Address and
    // mask fields grow to length 5, and the entry still carries child index 1, so the refused
    // connect used none up.
    ASSERT_EQ(Connect(parent, Pair(ISO15765_ADDR_TYPE, {0x00, 0x00, 0x07, 0xE0, 0xF1},
                                   {0x00, 0x00, 0x07, 0xE0, 0x10})),
              STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests().back(),
              (Bytes{0x40, 0x09, 0x0B, 0x01, 0x04, 0x01, 0x01, 0x02, 0x05, 0x00, 0x00, 0x07, 0xE0,
                     0xF1, 0x05, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x00, 0x07, 0xE0, 0x10}));
    m_Box.Forget();
    // A 29-bit pair goes back to length 4 and gets child index 2. With connect flag 0x20000 the
    // expected mask starts with 03, not 1F: 0x03FFFFFF covers 26 bits and leaves out the top three
    // of a 29-bit id.
    ASSERT_EQ(
        Connect(parent, Pair(CAN_29BIT_ID, {0x18, 0xDA, 0xF1, 0x10}, {0x18, 0xDA, 0x10, 0xF1}), 0x20000),
        STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests().back(),
              (Bytes{0x40, 0x09, 0x0B, 0x01, 0x04, 0x02, 0x01, 0x01, 0x04, 0x18, 0xDA, 0xF1,
                     0x10, 0x04, 0x03, 0xFF, 0xFF, 0xFF, 0x04, 0x18, 0xDA, 0x10, 0xF1}));
}

// One refused connect. parentFlags open the CAN channel, localFlags and remoteFlags go into the
// descriptor, and flags is the argument of LogicalConnect itself.
struct Refusal {
    const char* name;
    uint32_t parentFlags;
    unsigned long localFlags, remoteFlags;
    Bytes local, remote;
    uint32_t flags;
    int32_t status;
};

class DescriptorRefusals : public Iso15765Logical, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DescriptorRefusals, NothingIsSentAndNoChildStays) {
    const Refusal& r = GetParam();
    CanGeneralParameConfig& parent = Parent(r.parentFlags);
    ISO15765_CHANNEL_DESCRIPTOR d = Pair(r.localFlags, r.local, r.remote);
    // Pair gave both sides the local flags; the remote word is replaced so that a case can make
    // the two differ.
    d.RemoteTxFlags = r.remoteFlags;
    EXPECT_EQ(Connect(parent, d, r.flags), r.status);
    // Parent() cleared the record, so an empty list means the refusal came before the first
    // request to the box.
    EXPECT_TRUE(m_Box.Requests().empty());
    EXPECT_EQ(parent.CountLogicalChildren(), 0u);
}

// A 29-bit descriptor needs a non-zero upper word and an 11-bit one a zero upper word. A first
// byte of 0x20 is already past 0x1FFFFFFF, the largest 29-bit id. Case names become part of the
// test names, so googletest needs them unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorRefusals,
    ::testing::Values(
        Refusal{"TwentyNineBitWithZeroUpperWord", CAN_ID_BOTH, 0x100, 0x100, kTester, kEcu, 0,
                ERR_INVALID_CHANNEL_DESCRIPTOR},
        Refusal{"ElevenBitWithUpperWord",
                0,
                0,
                0,
                {0x18, 0xDA, 0xF1, 0x10},
                {0x18, 0xDA, 0x10, 0xF1},
                0,
                ERR_INVALID_CHANNEL_DESCRIPTOR},
        Refusal{"FlagsDiffer", CAN_ID_BOTH, 0x80, 0, kTester, kEcu, 0, ERR_INVALID_CHANNEL_DESCRIPTOR},
        Refusal{"OtherTxFlags", CAN_ID_BOTH, 0x40, 0x40, kTester, kEcu, 0, ERR_INVALID_CHANNEL_DESCRIPTOR},
        Refusal{"WidthNotTheParents", CAN_29BIT_ID, 0, 0, kTester, kEcu, 0, ERR_INVALID_CHANNEL_DESCRIPTOR},
        Refusal{"UnknownFlags", 0, 0, 0, kTester, kEcu, 0x4, ERR_FLAG_NOT_SUPPORTED},
        Refusal{"SameAddresses", 0, 0, 0, kTester, kTester, 0, ERR_NOT_UNIQUE},
        Refusal{"FirstByteAbove1F",
                CAN_ID_BOTH,
                0x100,
                0x100,
                {0x20, 0x00, 0x07, 0xE0},
                {0x18, 0xDA, 0x10, 0xF1},
                0,
                ERR_INVALID_CHANNEL_DESCRIPTOR}),
    [](const auto& info) { return std::string(info.param.name); });

// Refusals that do not come from the descriptor's contents: no descriptor at all, a box that
// rejects the cells, and a parent in the wrong state.
TEST_F(Iso15765Logical, OtherRefusalsOfTheConnect) {
    CanGeneralParameConfig& parent = Parent();
    unsigned long id = 0;
    EXPECT_EQ(parent.LogicalConnect(ISO15765_LOGICAL, 0, nullptr, &id), ERR_INVALID_CHANNEL_DESCRIPTOR);
    // A status from the box is reported as 0xF000 plus that status, so 2 becomes 0xF002. The child
    // created for the attempt has to be gone afterwards.
    m_Box.Answer(0x06, StatusReply(2));
    EXPECT_EQ(Connect(parent, Pair(0, kTester, kEcu)), 0xF002);
    EXPECT_EQ(parent.CountLogicalChildren(), 0u);
    // Success is put back so that opening channel 3 below does not meet the failing answer.
    m_Box.Answer(0x06, StatusReply(0));

    CanGeneralParameConfig& closed = m_Can.Make(CAN, 2);  // never connected
    EXPECT_EQ(Connect(closed, Pair(0, kTester, kEcu)), 0x10003);
    // This parent is connected, but with flag 0x00800000, and gets a different code from the
    // unconnected one: 0x10004 against 0x10003.
    CanGeneralParameConfig& listening = m_Can.Open(CAN, 3, 500000, 3, 11, 0x00800000);
    EXPECT_EQ(Connect(listening, Pair(0, kTester, kEcu)), 0x10004);
}

// Follows one accepted message into its request, then changes one property at a time to reach the
// refusals.
TEST_F(Iso15765Logical, QueuedMessagesCarryTheChildAndTheFlagWord) {
    CanGeneralParameConfig& parent = Parent();
    unsigned long id = 0;
    ASSERT_EQ(Connect(parent, Pair(0, kTester, kEcu), 0, &id), STATUS_NOERROR);
    ISO15765ProtocolChannel& child = Child(parent, id);
    m_Box.Forget();
    std::vector<uint8_t> data{0x00, 0x00, 0x07, 0xE0, 0x22, 0xF1, 0x90};
    PASSTHRU_MSG msg{};
    msg.ProtocolID = ISO15765_LOGICAL;
    msg.MsgHandle = 9;
    msg.TxFlags = ISO15765_FRAME_PAD;
    msg.DataBuffer = data.data();
    msg.DataLength = msg.DataBufferSize = data.size();
    unsigned long count = 1;
    ASSERT_EQ(child.QueueMsgs(id, &msg, &count), STATUS_NOERROR);
    // After the child index come the message handle 9, the flag word 0x60004000 and the length 7,
    // which counts the four address bytes along with the three data bytes.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{Cat({{0x40, 0x09, 0x08, 0x01, 0x04, 0x01},
                                                         BE32(9),
                                                         BE32((1u << 29) | (1u << 30) | (1u << 14)),
                                                         {0x00, 0x07},
                                                         data})}));

    msg.TxFlags = CAN_29BIT_ID;  // the parent is 11-bit only
    EXPECT_EQ(child.QueueMsgs(id, &msg, &count), ERR_INVALID_MSG);
    msg.TxFlags = 0x2;
    EXPECT_EQ(child.QueueMsgs(id, &msg, &count), ERR_INVALID_MSG);
    // 4101 bytes are four address bytes and 4097 of data, more than the 4095 that the 12-bit
    // length of classic ISO 15765-2 can express.
    std::vector<uint8_t> big(4101, 0);
    msg.TxFlags = 0;
    msg.DataBuffer = big.data();
    msg.DataLength = msg.DataBufferSize = big.size();
    EXPECT_EQ(child.QueueMsgs(id, &msg, &count), ERR_INVALID_MSG);
    // 12 bytes are four address bytes and eight of data, while a classic single frame has room for
    // seven beside its length byte.
    std::vector<uint8_t> periodic(12, 0);
    msg.DataBuffer = periodic.data();
    msg.DataLength = msg.DataBufferSize = periodic.size();
    uint32_t counter = 0;
    EXPECT_EQ(child.StartPeriodicMsg(id, &msg, &counter, 100), ERR_INVALID_MSG);
    PASSTHRU_MSG mask = msg;
    unsigned long filterId = 0;
    EXPECT_EQ(child.StartMsgFilter(id, PASS_FILTER, &mask, &msg, &filterId), ERR_NOT_SUPPORTED);
}

TEST_F(Iso15765Logical, FdParentTakesLongMessagesAndRefusesMaxMessageSize) {
    CanGeneralParameConfig& parent = Parent();
    // Changing the protocol id before the connect is enough for the child to apply the FD rules.
    parent.SetProtocolId(FD_CAN_PS);  // stands for an FD CAN channel
    unsigned long id = 0;
    ASSERT_EQ(Connect(parent, Pair(0, kTester, kEcu), 0, &id), STATUS_NOERROR);
    ISO15765ProtocolChannel& child = Child(parent, id);
    std::vector<uint8_t> big(4101, 0);
    PASSTHRU_MSG msg{};
    msg.DataBuffer = big.data();
    msg.DataLength = msg.DataBufferSize = big.size();
    // The size that an ordinary CAN parent refuses passes here. CheckTxMsg is called directly, so
    // the rule is tested without queuing anything.
    EXPECT_EQ(child.CheckTxMsg(msg, 0), STATUS_NOERROR);
    SCONFIG params[] = {{0x807C, 4096}};
    SCONFIG_LIST list{1, params};
    // This parameter fails the call, whereas an unknown one such as 0x9999 is skipped with success
    // in the SET_CONFIG cases.
    EXPECT_EQ(child.SetConfig(&list, nullptr), ERR_IOCTL_ID_NOT_SUPPORTED);
}

// One SET_CONFIG call. params are in the caller's units and cells in those of the box, so the two
// lists can hold different numbers for the same setting.
struct ConfigCase {
    const char* name;
    std::vector<SCONFIG> params;
    int32_t status;
    std::vector<std::pair<uint16_t, uint32_t>> cells;  // after the target cell; none: nothing sent
};

class Iso15765SetConfig : public Iso15765Logical, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(Iso15765SetConfig, SendsAndStoresAcceptedValues) {
    // A copy, because GetParam returns a const reference and SCONFIG_LIST takes a pointer to
    // parameters that can be written.
    ConfigCase c = GetParam();
    CanGeneralParameConfig& parent = Parent();
    unsigned long id = 0;
    ASSERT_EQ(Connect(parent, Pair(0, kTester, kEcu), 0, &id), STATUS_NOERROR);
    ISO15765ProtocolChannel& child = Child(parent, id);
    m_Box.Forget();
    SCONFIG_LIST list{static_cast<unsigned long>(c.params.size()), c.params.data()};
    EXPECT_EQ(child.SetConfig(&list, nullptr), c.status);
    // Covers refused values and skipped parameters alike: neither may cause a request, not even
    // one with nothing but the target cell.
    if (c.cells.empty()) {
        EXPECT_TRUE(m_Box.Requests().empty());
        return;
    }
    // The last header byte counts the cells including the target, so the case with two settings
    // expects 3.
    Bytes expected{0x40, 0x09, 0x06, 0x01, 0x04, static_cast<uint8_t>(c.cells.size() + 1)};
    const Bytes target = CellBytes({{0x1111, 1}});
    expected.insert(expected.end(), target.begin(), target.end());
    for (const auto& cell : c.cells) {
        const Bytes one = CellBytes({cell});
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{expected}));
    // The stored value is the one the caller gave: 0xF3 reads back as 0xF3, although the box was
    // sent 300.
    for (const SCONFIG& p : c.params)
        EXPECT_EQ(child.GetParamValue(p.Parameter), p.Value);
}

// STmin codes F1 to F9 stand for 100 to 900 microseconds, so 0xF3 becomes 300. N_BS_MAX is in
// milliseconds, so 500 becomes 500000. BS_TX 0x1FF does not fit the one-byte block size, but
// 0xFFFF is accepted as a special value and passed on unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, Iso15765SetConfig,
    ::testing::Values(ConfigCase{"BsTxTooLarge", {{BS_TX, 0x1FF}}, ERR_IOCTL_VALUE_NOT_SUPPORTED, {}},
                      ConfigCase{"BsTxFromTheEcu", {{BS_TX, 0xFFFF}}, 0, {{54, 0xFFFF}}},
                      ConfigCase{"StMinAndTimeout",
                                 {{ISO15765_STMIN, 0xF3}, {N_BS_MAX, 500}},
                                 0,
                                 {{108, 300}, {57, 500000}}},
                      ConfigCase{"VerboseModeRefused", {{0x807A, 1}}, ERR_IOCTL_VALUE_NOT_SUPPORTED, {}},
                      ConfigCase{"UnknownSkipped", {{0x9999, 1}}, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Iso15765Logical, ReceivedMessagesGetTheirStatusBits) {
    CanGeneralParameConfig& parent = Parent();
    unsigned long id = 0;
    ASSERT_EQ(Connect(parent, Pair(0, kTester, kEcu), 0, &id), STATUS_NOERROR);
    ISO15765ProtocolChannel& child = Child(parent, id);
    // The frame is handed straight to the child, so routing by the parent is not part of this
    // test. Its flag word 0x80100000 has to come out as RxStatus 0x90.
    child.PushRecvFrame(Of(Cat({{0x80, 0x09, 0x08, 0x01, 0x04},
                                BE32(0),
                                BE32(20),
                                BE32((1u << 31) | (1u << 20)),
                                {0x00, 0x07},
                                {0x00, 0x00, 0x07, 0xE8, 0x62, 0xF1, 0x90}})),
                        0);
    std::vector<uint8_t> buffer(64);
    PASSTHRU_MSG msg{};
    msg.DataBuffer = buffer.data();
    msg.DataBufferSize = buffer.size();
    unsigned long count = 1;
    // A timeout of 0 is enough because the message is already waiting.
    ASSERT_EQ(child.ReadMsgs(id, &msg, &count, 0), STATUS_NOERROR);
    EXPECT_EQ(msg.RxStatus, 0x90u);
    EXPECT_EQ(msg.DataLength, 7u);
    // The message carries the protocol of the logical channel, not that of the CAN parent.
    EXPECT_EQ(msg.ProtocolID, static_cast<unsigned long>(ISO15765_LOGICAL));
}

TEST_F(Iso15765Logical, DisconnectClearsTheAddressListAndGivesTheIndexBack) {
    CanGeneralParameConfig& parent = Parent();
    unsigned long id = 0;
    ASSERT_EQ(Connect(parent, Pair(0, kTester, kEcu), 0, &id), STATUS_NOERROR);
    m_Box.Forget();
    ASSERT_EQ(parent.LogicalDisconnect(id), STATUS_NOERROR);
    // The request that set the address entry is sent again with an entry count of 0, which empties
    // the list of child 1.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{{0x40, 0x09, 0x0B, 0x01, 0x04, 0x01, 0x00}}));
    ASSERT_FALSE(m_Box.m_Removed.empty());
    EXPECT_EQ(m_Box.m_Removed.back().channelId, id);
    EXPECT_FALSE(m_Box.m_Removed.back().single);
    EXPECT_EQ(parent.GetLogicalChannel(1), nullptr);
    // The id is unknown to the parent after the first disconnect, so repeating it is an error and
    // not a silent success.
    EXPECT_EQ(parent.LogicalDisconnect(id), ERR_INVALID_CHANNEL_ID);
    unsigned long again = 0;
    ASSERT_EQ(Connect(parent, Pair(0, kTester, kEcu), 0, &again), STATUS_NOERROR);
    // The freed index 1 is handed out again, so an id is unique only among the children connected
    // at the time.
    EXPECT_EQ(again, id);
}

// The ISO 15765 physical channel (ProtocolID 0x8005).
TEST_F(Iso15765Logical, PhysicalIsoChannelConnectsAndCarriesFiveChildren) {
    // Both attempts on channel 2 fail before any traffic. The record is not cleared after them, so
    // the exact list expected below proves this too.
    CanGeneralParameConfig& refused = m_Can.Make(ISO15765_PS, 2);
    EXPECT_EQ(CanChannels::Connect(refused, 1000000, 6, 14), ERR_BAUDRATE_NOT_SUPPORTED);
    EXPECT_EQ(refused.Connect(ISO15765_PS, 0, 500000, 1, 2, nullptr), ERR_NULL_PARAMETER);

    CanGeneralParameConfig& iso = m_Can.Make(ISO15765_PS, 1);
    ASSERT_EQ(CanChannels::Connect(iso, 500000, 6, 14), STATUS_NOERROR);
    // The cells must go out between the first request and the setup. Their target is 0, the
    // channel itself, and the setup word 0x060E holds pins 6 and 14.
    EXPECT_EQ(
        m_Box.Requests(),
        (std::vector<Bytes>{
            {0x40, 0x09, 0x09, 0x01, 0x04, 0x00, 0x00},
            CellsRequest(
                1, 4,
                {{0x1111, 0},   {145, 0},      {228, 8}, {64, 1},       {29, 1},       {148, 0}, {129, 80},
                 {143, 15},     {52, 0},       {108, 0}, {54, 0xFFFF},  {110, 0xFFFF}, {69, 0},  {300, 0},
                 {48, 1000000}, {50, 1000000}, {55, 0},  {57, 1000000}, {79, 1000000}, {81, 0},  {63, 0}}),
            SetupRequest(1, 4, 0x060E, 500000)}));
    EXPECT_EQ(CanChannelTableOf(&m_Box)->Entries[1].Owner, &iso);

    // Five distinct pairs, from 7E0/7E8 up to 7E4/7EC, fill the channel.
    for (uint8_t i = 0; i < 5; ++i)
        ASSERT_EQ(Connect(iso, Pair(0, {0x00, 0x00, 0x07, static_cast<uint8_t>(0xE0 + i)},
                                    {0x00, 0x00, 0x07, static_cast<uint8_t>(0xE8 + i)})),
                  STATUS_NOERROR);
    // The sixth pair is new as well, so its refusal comes from the limit and not from the
    // uniqueness check.
    EXPECT_EQ(Connect(iso, Pair(0, {0x00, 0x00, 0x07, 0xD0}, {0x00, 0x00, 0x07, 0xD8})), ERR_EXCEEDED_LIMIT);

    m_Box.Forget();
    // The five children are still connected here, yet no address list is cleared for them one by
    // one: the three channel requests are the whole traffic.
    EXPECT_EQ(iso.Disconnect(iso.ChannelId()), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{{0x40, 0x09, 0x02, 0x01, 0x04},
                                                    {0x40, 0x09, 0x0A, 0x01, 0x04},
                                                    {0x40, 0x09, 0x0A, 0x01, 0x04}}));
    EXPECT_EQ(CanChannelTableOf(&m_Box)->Entries[1].InUse, 0);
}

}  // namespace
