// J1939 logical channels on the J1939 carrier of a CAN channel: connect
// cells, message and filter rules, SET_CONFIG, address claims.
#include "passthru0500/channels/J1939ProtocolChannel.h"

#include <gtest/gtest.h>

#include "passthru0500/channels/CarrierChannels.h"
#include "tests/Pelloran32_5.0/CanTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using namespace channeltest;

// Eight bytes, the length of a J1939 NAME; an address byte in front makes the nine-byte input of a
// claim.
const Bytes kName{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

class J1939Logical : public ::testing::Test {
protected:
    // The carrier is channel 2 and shares the table slot of CAN channel 1, which must be set
    // before it connects. The status is checked with EXPECT because the ASSERT macros return from
    // the function and cannot be used in a constructor.
    J1939Logical() {
        CanGeneralParameConfig& can = m_Can.Open(CAN, 1, 250000, 6, 14, CAN_29BIT_ID);
        m_Carrier = static_cast<J1939VirtualChannel*>(&m_Can.Make(J1939_LOGICAL, 2, CAN_29BIT_ID));
        m_Carrier->SetCanTableSlot(0, can.CanTableSlot(0));
        EXPECT_EQ(CanChannels::Connect(*m_Carrier, 250000, 6, 14), STATUS_NOERROR);
        m_Box.Forget();
    }
    ~J1939Logical() override { ReleaseDeviceCanChannels(&m_Box); }

    // No descriptor is passed, unlike for an ISO 15765 child. EXPECT is used because ASSERT does
    // not compile in a function that returns a value.
    J1939ProtocolChannel& Child(uint32_t flags = CAN_29BIT_ID) {
        unsigned long id = 0;
        EXPECT_EQ(m_Carrier->LogicalConnect(J1939_LOGICAL, flags, nullptr, &id), STATUS_NOERROR);
        return *static_cast<J1939ProtocolChannel*>(m_Carrier->GetLogicalChannel(id & 0xFFFF));
    }
    // The message points into data, so the vector has to outlive it and must not be resized while
    // the message is in use.
    static PASSTHRU_MSG Msg(std::vector<uint8_t>& data, unsigned long txFlags = CAN_29BIT_ID,
                            unsigned long protocolId = J1939_LOGICAL) {
        PASSTHRU_MSG msg{};
        msg.ProtocolID = protocolId;
        msg.TxFlags = txFlags;
        msg.DataBuffer = data.data();
        msg.DataLength = msg.DataBufferSize = data.size();
        return msg;
    }
    // A received message routed to the child: 80 09 08 ch 0E child ...
    static Bytes Received(uint32_t flagWord, const Bytes& data) {
        // The length is written as a zero byte and the size, so data has to stay below 256 bytes.
        return Cat({{0x80, 0x09, 0x08, 0x02, 0x0E, 0x01, 0x00, 0x00, 0x00},
                    BE32(50),
                    BE32(flagWord),
                    {0x00, static_cast<uint8_t>(data.size())},
                    data});
    }
    // Reads up to four waiting messages without blocking. The status is ignored because count
    // comes back as the number read. The buffers belong to the caller, so the data pointers stay
    // valid after the return.
    std::vector<PASSTHRU_MSG> ReadAll(J1939ProtocolChannel& child,
                                      std::vector<std::vector<uint8_t>>& buffers) {
        std::vector<PASSTHRU_MSG> msgs(4);
        buffers.assign(4, std::vector<uint8_t>(64));
        for (size_t i = 0; i < msgs.size(); ++i) {
            msgs[i].DataBuffer = buffers[i].data();
            msgs[i].DataBufferSize = buffers[i].size();
        }
        unsigned long count = msgs.size();
        child.ReadMsgs(child.ChannelId(), msgs.data(), &count, 0);
        msgs.resize(count);
        return msgs;
    }

    testsupport::TestHome m_Home;
    BoxStandIn m_Box;
    CanChannels m_Can{m_Box};
    J1939VirtualChannel* m_Carrier = nullptr;
};

// The cells carry microseconds where the parameters hold milliseconds: the T1 default of 750 is
// sent as 750000 and the T2 default of 1250 as 1250000.
TEST_F(J1939Logical, ConnectSendsTheTimingsInMicroseconds) {
    J1939ProtocolChannel& child = Child(CAN_29BIT_ID | 0x10000);
    // Carrier channel 2 in the upper half and child index 1 in the lower half.
    EXPECT_EQ(child.ChannelId(), 0x20001u);
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{CellsRequest(2, 0x0E,
                                                                 {{0x1111, 1},
                                                                  {145, 0},
                                                                  {64, 1},
                                                                  {29, 1},
                                                                  {55, 750000},
                                                                  {57, 1250000},
                                                                  {69, 1250000},
                                                                  {79, 1050000},
                                                                  {50, 50000},
                                                                  {54, 0},
                                                                  {48, 1},
                                                                  {63, 0xFF}})}));
    EXPECT_TRUE(child.IsConnected());
}

// Follows a successful claim through its four requests: set the address, start a filter for
// refusals, send the claim, stop the filter.
TEST_F(J1939Logical, ClaimWithNoRefusalIsReportedClaimed) {
    J1939ProtocolChannel& child = Child();
    // The box answers the filter request with id 6, the id the last request below has to name.
    m_Box.Answer(0x03, ReplyWith(Cat({{0x00, 0x06}, BE32(0)})));
    m_Box.Forget();
    Bytes array = Cat({{0xF9}, kName});
    SBYTE_ARRAY input{array.size(), array.data()};
    ASSERT_EQ(child.ProtectJ1939Addr(&input), STATUS_NOERROR);
    EXPECT_EQ(child.ProtectedAddress(), 0xF9);
    // The filter ignores the priority byte and matches 00 EE FF FE, an address-claimed message to
    // everyone from the null address 0xFE, which is how a node says it cannot claim. The claim
    // itself has 13 bytes: four of id, one destination and the eight of the name.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{CellsRequest(2, 0x0E, {{0x1111, 1}, {52, 0xF9}}),
                                                    {0x40, 0x09, 0x03, 0x02, 0x0E, 0x01, 0x01, 0x01, 0x04,
                                                     0x00, 0xFF, 0xFF, 0xFF, 0x04, 0x00, 0xEE, 0xFF, 0xFE},
                                                    Cat({{0x40, 0x09, 0x08, 0x02, 0x0E, 0x01},
                                                         BE32(0),
                                                         BE32(1u << 18),
                                                         {0x00, 0x0D},
                                                         {0x0C, 0xEE, 0xFF, 0xF9, 0xFF},
                                                         kName}),
                                                    {0x40, 0x09, 0x04, 0x02, 0x0E, 0x01, 0x01, 0x06}}));
    std::vector<std::vector<uint8_t>> buffers;
    const std::vector<PASSTHRU_MSG> read = ReadAll(child, buffers);
    // The single message is made by the channel to report the outcome; no frame was received.
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].RxStatus, 0x10000u | CAN_29BIT_ID);
    EXPECT_EQ(buffers[0][0], 0xF9);
}

// A message received before the claim must survive the wait for refusals, and the outcome must
// come after it.
TEST_F(J1939Logical, RefusalMeansLostAndTheApplicationsMessagesStayQueued) {
    J1939ProtocolChannel& child = Child();
    // Waits in the queue before the claim starts.
    child.PushRecvFrame(Of(Received(1u << 16, {0x18, 0xFE, 0xF1, 0x00, 0x11})), 0);
    // Another node refuses: "cannot claim" from the null address.
    m_Box.Answer(0x08, [](const Bytes&) -> std::optional<Bytes> {
        return Received(1u << 16, {0x18, 0xEE, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    });
    Bytes array = Cat({{0x80}, kName});
    SBYTE_ARRAY input{array.size(), array.data()};
    // The call succeeds even though the address is lost: its status says the claim was carried
    // out, and the indication tells how it ended.
    ASSERT_EQ(child.ProtectJ1939Addr(&input), STATUS_NOERROR);
    std::vector<std::vector<uint8_t>> buffers;
    const std::vector<PASSTHRU_MSG> read = ReadAll(child, buffers);
    // The refusal frame itself is not handed to the application, so there are two messages and not
    // three.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(buffers[0][1], 0xFE);  // the application's message first, still there
    // The outcome comes with the indication, not with the message read next.
    EXPECT_EQ(read[0].RxStatus & 0x30000, 0u);
    // 0x20000 stands for lost where a successful claim gives 0x10000. The one data byte is the
    // address concerned, 0x80.
    EXPECT_EQ(read[1].RxStatus & 0x30000, 0x20000u);
    EXPECT_EQ(read[1].DataLength, 1u);
    EXPECT_EQ(buffers[1][0], 0x80);
}

// The input is checked as a whole before the first request, so a bad claim leaves the box as it
// was.
TEST_F(J1939Logical, ClaimRefusedBeforeAnythingIsSent) {
    J1939ProtocolChannel& child = Child();
    m_Box.Forget();
    // 254 is the J1939 null address, which no node can claim.
    Bytes tooHigh = Cat({{254}, kName});
    SBYTE_ARRAY high{tooHigh.size(), tooHigh.data()};
    EXPECT_EQ(child.ProtectJ1939Addr(&high), ERR_IOCTL_VALUE_NOT_SUPPORTED);
    // Eight bytes leave one too few for the name. The address is changed to a valid 0x10 so that
    // the length alone causes the refusal.
    SBYTE_ARRAY shortArray{8, tooHigh.data()};
    tooHigh[0] = 0x10;
    EXPECT_EQ(child.ProtectJ1939Addr(&shortArray), ERR_IOCTL_VALUE_NOT_SUPPORTED);
    SBYTE_ARRAY noBytes{9, nullptr};
    EXPECT_EQ(child.ProtectJ1939Addr(&noBytes), ERR_NULL_PARAMETER);
    EXPECT_EQ(child.ProtectJ1939Addr(nullptr), ERR_NULL_PARAMETER);
    EXPECT_TRUE(m_Box.Requests().empty());
}

// One message and the status that queuing it on a freshly connected child returns.
struct MsgCase {
    const char* name;
    std::vector<uint8_t> data;
    unsigned long txFlags;
    unsigned long protocolId;
    int32_t status;
};

class J1939Messages : public J1939Logical, public ::testing::WithParamInterface<MsgCase> {};

TEST_P(J1939Messages, QueueRules) {
    // A copy, since the message needs a pointer to data that can be written; it must live until
    // the queue call is done.
    MsgCase c = GetParam();
    J1939ProtocolChannel& child = Child();
    PASSTHRU_MSG msg = Msg(c.data, c.txFlags, c.protocolId);
    unsigned long count = 1;
    EXPECT_EQ(child.QueueMsgs(child.ChannelId(), &msg, &count), c.status);
}

// 14 bytes are four of id, one destination and nine of data. Nine is more than the eight one CAN
// frame holds, so the message needs the J1939 transport protocol and its stricter source rule.
std::vector<uint8_t> Long(uint8_t source, uint8_t destination) {
    std::vector<uint8_t> data(14, 0x55);
    data[0] = 0x18;
    data[1] = 0xEF;
    data[2] = 0x00;
    data[3] = source;
    data[4] = destination;
    return data;
}

// Five bytes, the id and the destination, are the minimum. A short message may use a source that
// was never claimed, such as 0xF9. A long one to a single node may not: 0x33 is refused and 0x00,
// the protected address of a fresh child, passes. Sent to 0xFF, 0x33 passes too.
INSTANTIATE_TEST_SUITE_P(
    Cases, J1939Messages,
    ::testing::Values(
        MsgCase{"Short", {0x18, 0xEA, 0x00, 0xF9, 0x00}, CAN_29BIT_ID, J1939_LOGICAL, 0},
        MsgCase{"TooShort", {0x18, 0xEA, 0x00, 0xF9}, CAN_29BIT_ID, J1939_LOGICAL, ERR_INVALID_MSG},
        MsgCase{"ElevenBit", {0x18, 0xEA, 0x00, 0xF9, 0x00}, 0, J1939_LOGICAL, ERR_INVALID_MSG},
        MsgCase{
            "ZeroUpperWord", {0x00, 0x00, 0x00, 0xF9, 0x00}, CAN_29BIT_ID, J1939_LOGICAL, ERR_INVALID_MSG},
        MsgCase{"ForeignProtocol", {0x18, 0xEA, 0x00, 0xF9, 0x00}, CAN_29BIT_ID, CAN, ERR_MSG_PROTOCOL_ID},
        MsgCase{"LongFromAnotherAddress", Long(0x33, 0x00), CAN_29BIT_ID, J1939_LOGICAL, ERR_INVALID_MSG},
        MsgCase{"LongFromTheProtectedAddress", Long(0x00, 0x00), CAN_29BIT_ID, J1939_LOGICAL, 0},
        MsgCase{"LongToGlobal", Long(0x33, 0xFF), CAN_29BIT_ID, J1939_LOGICAL, 0},
        MsgCase{"OtherTxFlags",
                {0x18, 0xEA, 0x00, 0xF9, 0x00},
                CAN_29BIT_ID | 0x40,
                J1939_LOGICAL,
                ERR_INVALID_MSG}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(J1939Logical, SetConfigSendsTheConnectsUnitsAndStoresAfterTheBoxAccepted) {
    J1939ProtocolChannel& child = Child();
    m_Box.Forget();
    // T2 is scaled from 2000 milliseconds to 2000000 microseconds, while the block size is a count
    // and goes out as 8.
    SCONFIG ok[] = {{J1939_T2, 2000}, {J1939_CTS_BLOCK_SIZE, 8}};
    SCONFIG_LIST okList{2, ok};
    ASSERT_EQ(child.SetConfig(&okList, nullptr), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests(),
              (std::vector<Bytes>{CellsRequest(2, 0x0E, {{0x1111, 1}, {57, 2000000}, {54, 8}})}));
    EXPECT_EQ(child.GetParamValue(J1939_T2), 2000u);

    m_Box.Forget();
    // T1 is valid here, but the block size 0x100 does not fit in a byte. One bad entry refuses the
    // whole list, so T1 keeps its default of 750.
    SCONFIG bad[] = {{J1939_T1, 100}, {J1939_CTS_BLOCK_SIZE, 0x100}};
    SCONFIG_LIST badList{2, bad};
    EXPECT_EQ(child.SetConfig(&badList, nullptr), ERR_IOCTL_VALUE_NOT_SUPPORTED);
    EXPECT_EQ(child.GetParamValue(J1939_T1), 750u);

    // Now the values are valid and the box refuses. Its status 1 becomes 0xF001, and T3 keeps the
    // default of 1250 because storing waits for the box.
    m_Box.Answer(0x06, StatusReply(1));
    SCONFIG refused[] = {{J1939_T3, 900}};
    SCONFIG_LIST refusedList{1, refused};
    EXPECT_EQ(child.SetConfig(&refusedList, nullptr), 0xF001);
    EXPECT_EQ(child.GetParamValue(J1939_T3), 1250u);
}

TEST_F(J1939Logical, FiltersAreKeptUntilStoppedOrDisconnected) {
    J1939ProtocolChannel& child = Child();
    std::vector<uint8_t> mask{0x00, 0xFF, 0x00, 0x00}, pattern{0x00, 0xEA, 0x00, 0x00};
    // The mask is marked 29-bit and the pattern is not, which is refused before the same pattern
    // is corrected below.
    PASSTHRU_MSG maskMsg = Msg(mask), patternMsg = Msg(pattern, 0);
    unsigned long filterId = 0;
    EXPECT_EQ(child.StartMsgFilter(0, PASS_FILTER, &maskMsg, &patternMsg, &filterId), ERR_FLAG_NOT_SUPPORTED);
    patternMsg.TxFlags = CAN_29BIT_ID;
    std::vector<uint8_t> long13(13, 0);
    PASSTHRU_MSG tooLong = Msg(long13);
    EXPECT_EQ(child.StartMsgFilter(0, PASS_FILTER, &tooLong, &patternMsg, &filterId), ERR_INVALID_MSG);

    // The second reply byte becomes the filter id. This answer stays in place, so the filter of
    // the second child gets 7 as well.
    m_Box.Answer(0x03, ReplyWith(Cat({{0x00, 0x07}, BE32(0)})));
    ASSERT_EQ(child.StartMsgFilter(0, PASS_FILTER, &maskMsg, &patternMsg, &filterId), STATUS_NOERROR);
    EXPECT_EQ(filterId, 7u);
    m_Box.Forget();
    ASSERT_EQ(m_Carrier->LogicalDisconnect(child.ChannelId()), STATUS_NOERROR);
    // The filter still running is stopped first, then cell 52, which a claim sets to the address,
    // is set to 0x80000000.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{{0x40, 0x09, 0x04, 0x02, 0x0E, 0x01, 0x01, 0x07},
                                                    CellsRequest(2, 0x0E, {{0x1111, 1}, {52, 0x80000000}})}));

    J1939ProtocolChannel& second = Child();
    ASSERT_EQ(second.StartMsgFilter(0, PASS_FILTER, &maskMsg, &patternMsg, &filterId), STATUS_NOERROR);
    // Stopping id 0 succeeds although the running filter has id 7, and nothing is left for the
    // disconnect to stop.
    EXPECT_EQ(second.StopMsgFilter(0, 0), STATUS_NOERROR);
    m_Box.Forget();
    // Disconnecting through the child sends the same cells as going through the carrier, now
    // without a filter request before them.
    ASSERT_EQ(second.Disconnect(second.ChannelId()), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{CellsRequest(2, 0x0E, {{0x1111, 1}, {52, 0x80000000}})}));
}

}  // namespace
