// Periodic and repeat messages of a channel: the passes of the device's
// repeat thread with both conditions, the box filter that goes with a stopped
// repeat, QUERY_REPEAT_MESSAGE and STOP_REPEAT_MESSAGE, and the clearing of
// periodic messages.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "passthru0500/channels/BasePhysicalProtocolChannel.h"
#include "passthru0500/base/BoxFrameCodec.h"
#include "tests/Pelloran32_5.0/ChannelTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using namespace channeltest;

// A channel with the facts of the library's class for its ProtocolID.
class RepeatChannel : public BasePhysicalProtocolChannel {
public:
    RepeatChannel(INioCallback* device, uint32_t protocolId)
        : BasePhysicalProtocolChannel(device), m_Facts(LibraryFactsFor(protocolId)) {
        SetProtocolId(protocolId);
        SetBoxChannel(1);
        SetChannelId(0x00010000);
        GetBoxProtocolCode(protocolId);
    }

    std::span<const ChannelFacts> ClassFacts() const override { return {&m_Facts, 1}; }

private:
    const ChannelFacts m_Facts;
};

const Bytes kRepeatPayload = {0x40, 0x09, 0x08, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x0D};

// A received message frame with the given flag word and data.
ByteBuffer Message(uint32_t flagWord, const Bytes& data) {
    Bytes f = Cat({{0x80, 0x09, 0x08, 0x01, 0x05, 0, 0, 0, 0},
                   BE32(1),
                   BE32(flagWord),
                   {0x00, static_cast<uint8_t>(data.size())},
                   data});
    return Of(f);
}

class RepeatMessages : public ::testing::Test {
protected:
    RepeatChannel& Channel(uint32_t protocolId = ISO9141) {
        m_Channel = std::make_unique<RepeatChannel>(&m_Box, protocolId);
        m_Box.Attach(m_Channel.get());
        return *m_Channel;
    }
    // A record as START_REPEAT_MESSAGE leaves it: due at once, filter 9 in the box.
    RepeatMsgItem Record(uint32_t msgId, uint8_t condition, uint32_t intervalMs = 0) {
        RepeatMsgItem r;
        r.Active = 1;
        r.Condition = condition;
        r.Mask = Of({0xFF, 0xFF});
        r.Pattern = Of({0x41, 0x0D});
        r.Frame = GetBoxFrameCodec().BuildFrame(Of(kRepeatPayload));
        r.MsgId = msgId;
        r.IntervalMs = intervalMs;
        r.FilterId = 9;
        return r;
    }
    size_t Transmissions() {
        size_t n = 0;
        for (const Bytes& request : m_Box.Requests())
            n += request == kRepeatPayload ? 1 : 0;
        return n;
    }
    uint32_t Query(uint32_t msgId) {
        uint32_t status = 0xDEAD;
        EXPECT_EQ(m_Channel->QueryRepeatMsg(msgId, &status), STATUS_NOERROR);
        return status;
    }

    testsupport::TestHome m_Home;
    BoxStandIn m_Box;
    std::unique_ptr<RepeatChannel> m_Channel;
};

const Bytes kFilterRemoval = {0x40, 0x09, 0x04, 0x01, 0x05, 0x01, 0x09};

TEST_F(RepeatMessages, UntilMatchRepeatsUntilAMatchingMessageThenRemovesItsFilter) {
    RepeatChannel& channel = Channel();
    channel.AddRepeatMsg(Record(1, 0));
    EXPECT_EQ(channel.SendRepeatMsgs(), 1);
    EXPECT_EQ(channel.SendRepeatMsgs(), 1);
    EXPECT_EQ(Transmissions(), 2u);
    EXPECT_EQ(Query(1), 1u);

    // Flagged messages (here a receive break) match nothing.
    channel.PushRecvFrame(Message(0x04000000, {0x41, 0x0D}), 0);
    channel.SendRepeatMsgs();
    EXPECT_EQ(Transmissions(), 3u);

    channel.PushRecvFrame(Message(0, {0x41, 0x0D, 0x55}), 0);
    channel.SendRepeatMsgs();
    EXPECT_EQ(Transmissions(), 3u);
    EXPECT_EQ(m_Box.Requests().back(), kFilterRemoval);
    EXPECT_EQ(Query(1), 0u);

    // The stopped record is not visited again; stopping it removes nothing more.
    m_Box.Forget();
    channel.SendRepeatMsgs();
    EXPECT_EQ(channel.StopRepeatMsg(1), STATUS_NOERROR);
    EXPECT_TRUE(m_Box.Requests().empty());
    uint32_t status = 0;
    EXPECT_EQ(channel.QueryRepeatMsg(1, &status), ERR_INVALID_MSG_ID);
}

TEST_F(RepeatMessages, WhileMatchStopsAtTheFirstIntervalWithoutAMatch) {
    RepeatChannel& channel = Channel();
    channel.AddRepeatMsg(Record(1, 1));
    channel.SendRepeatMsgs();  // the first transmission comes regardless
    EXPECT_EQ(Transmissions(), 1u);
    EXPECT_EQ(Query(1), 1u);  // the active field alone, whatever the condition

    channel.PushRecvFrame(Message(0, {0x41, 0x0D}), 0);
    channel.SendRepeatMsgs();
    EXPECT_EQ(Transmissions(), 2u);

    channel.SendRepeatMsgs();
    EXPECT_EQ(Transmissions(), 2u);
    EXPECT_EQ(m_Box.Requests().back(), kFilterRemoval);
    EXPECT_EQ(Query(1), 0u);
}

TEST_F(RepeatMessages, NothingIsSentBeforeTheIntervalHasPassed) {
    RepeatChannel& channel = Channel();
    channel.AddRepeatMsg(Record(1, 0, 60000));
    channel.SendRepeatMsgs();
    channel.SendRepeatMsgs();
    EXPECT_EQ(Transmissions(), 1u);
}

// A box that stops reading must not get a burst of stale copies when it
// reads again: while a transmission still waits to leave, the next one that
// falls due is skipped; once it left, the next goes.
TEST_F(RepeatMessages, ATransmissionDueWhileTheLastStillWaitsIsSkipped) {
    // Holds every transmission's ticket as waiting, as a device whose box
    // reads nothing, until the test lets them leave.
    class StalledBox : public BoxStandIn {
    public:
        void QueueSendFrame(SendFrameItem item) override {
            if (item.Ticket != nullptr)
                m_Waiting.push_back(std::move(item.Ticket));
            BoxStandIn::QueueSendFrame(std::move(item));
        }
        void LetThemLeave() {
            for (const std::shared_ptr<SendTicket>& ticket : m_Waiting)
                ticket->Leave();
            m_Waiting.clear();
        }

    private:
        std::vector<std::shared_ptr<SendTicket>> m_Waiting;
    } box;
    RepeatChannel channel(&box, ISO9141);
    box.Attach(&channel);
    channel.AddRepeatMsg(Record(1, 0));  // due at every pass
    channel.SendRepeatMsgs();
    channel.SendRepeatMsgs();
    channel.SendRepeatMsgs();
    EXPECT_EQ(box.Requests(), std::vector<Bytes>{kRepeatPayload}) << "one transmission waits at most";
    box.LetThemLeave();
    channel.SendRepeatMsgs();
    EXPECT_EQ(box.Requests(), (std::vector<Bytes>{kRepeatPayload, kRepeatPayload}));
}

TEST_F(RepeatMessages, TransmissionsWithAHandleAreIndicatedOutsideTheCanGroup) {
    for (uint32_t protocolId : {ISO9141, CAN}) {
        SCOPED_TRACE(protocolId);
        RepeatChannel& channel = Channel(protocolId);
        RepeatMsgItem record = Record(1, 0);
        record.MsgHandle = 5;
        channel.AddRepeatMsg(record);
        channel.SendRepeatMsgs();
        uint32_t handle = 0;
        ByteBuffer indication;
        const bool indicated = channel.ReceiveOne(indication, 0, &handle, true, false) == STATUS_NOERROR;
        EXPECT_EQ(indicated, protocolId == ISO9141);
        if (indicated) {
            EXPECT_EQ(handle, 5u);
            EXPECT_EQ(BaseProtocolChannel::ReadValueBE(indication, 13, 4), 0x08000000u);
        }
    }
}

TEST_F(RepeatMessages, StopRemovesTheFilterFirstAndKeepsTheRecordWhenTheBoxRefuses) {
    RepeatChannel& channel = Channel();
    channel.AddRepeatMsg(Record(1, 0));
    m_Box.Answer(0x04, StatusReply(3));
    EXPECT_EQ(channel.StopRepeatMsg(1), 0xF003);
    EXPECT_EQ(Query(1), 1u);

    m_Box.Answer(0x04, StatusReply(0));
    m_Box.Forget();
    EXPECT_EQ(channel.StopRepeatMsg(1), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{kFilterRemoval}));
    uint32_t status = 0;
    EXPECT_EQ(channel.QueryRepeatMsg(1, &status), ERR_INVALID_MSG_ID);
}

TEST_F(RepeatMessages, FilterKeptByAStoppedRepeatIsRemovedByTheStopRequest) {
    RepeatChannel& channel = Channel();
    channel.AddRepeatMsg(Record(1, 1));
    channel.SendRepeatMsgs();
    m_Box.Answer(0x04, StatusReply(3));
    channel.SendRepeatMsgs();  // stops; the box keeps the filter
    EXPECT_EQ(Query(1), 0u);

    m_Box.Answer(0x04, StatusReply(0));
    m_Box.Forget();
    EXPECT_EQ(channel.StopRepeatMsg(1), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{kFilterRemoval}));
}

TEST_F(RepeatMessages, UnknownIdsAndNullStatus) {
    RepeatChannel& channel = Channel();
    channel.AddRepeatMsg(Record(2, 0));
    uint32_t status = 0;
    EXPECT_EQ(channel.QueryRepeatMsg(1, &status), ERR_INVALID_MSG_ID);
    EXPECT_EQ(channel.StopRepeatMsg(1), ERR_INVALID_MSG_ID);
    EXPECT_EQ(channel.QueryRepeatMsg(2, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(Query(2), 1u);
}

TEST_F(RepeatMessages, ClearPeriodicMessagesDropsAllOfTheChannel) {
    RepeatChannel& channel = Channel();
    EXPECT_EQ(channel.ClearPeriodicMsgs(), STATUS_NOERROR);
    ASSERT_EQ(m_Box.m_Removed.size(), 1u);
    EXPECT_EQ(m_Box.m_Removed[0].channelId, 0x00010000u);
    EXPECT_EQ(m_Box.m_Removed[0].msgId, 0u);
    EXPECT_FALSE(m_Box.m_Removed[0].single);
}

}  // namespace
