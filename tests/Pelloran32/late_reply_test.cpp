// A box that stalls for a moment and then goes on answers a request after
// the library stopped waiting for it. That late reply must answer nothing
// else: every later request gets its own reply, through the loaded library
// against the box simulator, which stalls as a box process that was stopped
// and then continued: the answers of the requests that came meanwhile go out
// in order, and those of later requests behind them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "include/j2534/j2534_v0404.h"
#include "tests/Pelloran32/OpenBoxFixture.h"
#include "tools/boxsim/ChannelModel.h"

namespace {

using namespace std::chrono_literals;

// Longer than the library's wait for a reply: 2000 ms for most requests,
// 5000 ms for a voltage read.
constexpr auto kStall = 2600ms;
constexpr auto kLongStall = 5600ms;

// Public: the table's calls use it.
class LateReplyTest : public testsupport::OpenBoxTest {
public:
    void SetUp() override {
        OpenBoxTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(api->Connect(device, CAN, 0, 500000, &channel), STATUS_NOERROR) << api->LastErrorText();
    }

    void Stall(std::chrono::milliseconds duration = kStall) { sim.StallFor(duration); }

    // A pass filter for CAN id 07 xx, by default 07 E8.
    long StartPassFilter(unsigned long* filterId, uint8_t idLowByte = 0xE8) {
        PASSTHRU_MSG mask{}, pattern{};
        mask.ProtocolID = pattern.ProtocolID = CAN;
        mask.DataSize = pattern.DataSize = 4;
        mask.Data[2] = mask.Data[3] = 0xFF;
        pattern.Data[2] = 0x07;
        pattern.Data[3] = idLowByte;
        return api->StartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, filterId);
    }
    // Writes `count` CAN messages with time-out 0 and checks they were all
    // taken.
    void WriteMessages(unsigned long count) {
        PASSTHRU_MSG message{};
        message.ProtocolID = CAN;
        message.DataSize = 12;
        message.Data[2] = 0x07;
        message.Data[3] = 0xDF;
        std::vector<PASSTHRU_MSG> messages(count, message);
        unsigned long written = count;
        ASSERT_EQ(api->WriteMsgs(channel, messages.data(), &written, 0), STATUS_NOERROR)
            << api->LastErrorText();
        ASSERT_EQ(written, count);
    }
    // A write counts as sent once queued: a stopped box confirms none.
    void WritesCountOnceQueued() {
        home.WriteSettings(
            "[Settings]\nTransferType=1\nAddr=16777343\nLogFile=0\nPrintf=0\ncommTxTimeoutComp=0\n");
    }
    // The filter starts (40 09, operation 03) the box received, in order.
    std::vector<boxsim::Frame> FilterStarts() const {
        std::vector<boxsim::Frame> starts;
        for (const boxsim::Frame& frame : sim.Received()) {
            if (frame.cmd == 0x40 && frame.sub == 0x09 && !frame.data.empty() &&
                frame.data[0] == boxsim::FilterModel::kStartFilter)
                starts.push_back(frame);
        }
        return starts;
    }
    // The last byte of the pattern of the box's filter of that id, -1 when
    // it holds none.
    int PatternEnd(unsigned long filterId) const {
        const auto held = filters.Filters(static_cast<uint8_t>(channel >> 28));
        const auto found = held.find(static_cast<uint8_t>(filterId));
        if (found == held.end() || found->second.second.empty())
            return -1;
        return found->second.second.back();
    }
    long SetLoopback(unsigned long on) {
        SCONFIG loopback{LOOPBACK, on};
        SCONFIG_LIST list{1, &loopback};
        return api->Ioctl(channel, SET_CONFIG, &list, nullptr);
    }
    // Whether the box holds a filter of that id on the channel.
    bool BoxHoldsFilter(unsigned long filterId) const {
        return filters.Filters(static_cast<uint8_t>(channel >> 28)).count(static_cast<uint8_t>(filterId)) ==
               1;
    }

    unsigned long channel = 0;
};

// One call on the channel that the box stalls; it times out and the
// application calls it again once the box goes on. The box has carried out
// the stalled call all the same, so the retry gets the box's own answer to
// that: a stop of a filter already gone is refused.
struct StalledCall {
    const char* name;
    std::function<long(LateReplyTest&, unsigned long firstFilter)> call;
    long retried;

    friend void PrintTo(const StalledCall& c, std::ostream* os) { *os << c.name; }
};

class StalledCallTest : public LateReplyTest, public testing::WithParamInterface<StalledCall> {};

TEST_P(StalledCallTest, EveryLaterCallOnTheChannelGetsItsOwnReply) {
    unsigned long first = 0;
    ASSERT_EQ(StartPassFilter(&first), STATUS_NOERROR) << api->LastErrorText();

    Stall();
    EXPECT_EQ(GetParam().call(*this, first), ERR_TIMEOUT);
    // The retry's request reaches the box after the stalled one: the late
    // reply arrives first.
    EXPECT_EQ(GetParam().call(*this, first), GetParam().retried) << api->LastErrorText();

    for (int pair = 0; pair < 6; ++pair) {
        SCOPED_TRACE(testing::Message() << "filter pair " << pair);
        unsigned long id = 0xFFFFFFFF;
        ASSERT_EQ(StartPassFilter(&id), STATUS_NOERROR) << api->LastErrorText();
        EXPECT_TRUE(BoxHoldsFilter(id)) << id;  // the id the box gave this very filter
        EXPECT_EQ(api->StopMsgFilter(channel, id), STATUS_NOERROR) << api->LastErrorText();
        EXPECT_FALSE(BoxHoldsFilter(id)) << id;
    }
    EXPECT_EQ(SetLoopback(1), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_EQ(api->Disconnect(channel), STATUS_NOERROR) << api->LastErrorText();
    ASSERT_EQ(api->Connect(device, CAN, 0, 500000, &channel), STATUS_NOERROR) << api->LastErrorText();
    unsigned long id = 0;
    EXPECT_EQ(StartPassFilter(&id), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(
    BoxStallsOnce, StalledCallTest,
    testing::Values(StalledCall{"StartMsgFilter",
                                [](LateReplyTest& t, unsigned long) {
                                    unsigned long id = 0;
                                    return t.StartPassFilter(&id);
                                },
                                STATUS_NOERROR},
                    StalledCall{"StopMsgFilter",
                                [](LateReplyTest& t, unsigned long first) {
                                    return t.api->StopMsgFilter(t.channel, first);
                                },
                                0xF000 + boxsim::ChannelModel::kBadRequestStatus},
                    StalledCall{"SetConfig", [](LateReplyTest& t, unsigned long) { return t.SetLoopback(1); },
                                STATUS_NOERROR},
                    StalledCall{"ClearMsgFilters",
                                [](LateReplyTest& t, unsigned long) {
                                    return t.api->Ioctl(t.channel, CLEAR_MSG_FILTERS, nullptr, nullptr);
                                },
                                STATUS_NOERROR}),
    [](const testing::TestParamInfo<StalledCall>& info) { return std::string(info.param.name); });

// A reply held back past its request's time-out carries what the box knew
// then; the next request of the same kind reads what the box knows now.
TEST_F(LateReplyTest, TheNextRequestOfTheSameKindReadsItsOwnReply) {
    Stall(kLongStall);
    unsigned long millivolts = 0;
    EXPECT_EQ(api->Ioctl(device, READ_VBATT, nullptr, &millivolts), ERR_TIMEOUT);
    auto settings = ioctl.Get();
    settings.pinMillivolts[16] = 13800;
    ioctl.Set(settings);
    EXPECT_EQ(api->Ioctl(device, READ_VBATT, nullptr, &millivolts), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_EQ(millivolts, 13800u);

    // The same on the channel: a filter start's late reply names the filter
    // the box made for it, and the retry must get the id of its own.
    Stall();
    unsigned long late = 0, own = 0;
    EXPECT_EQ(StartPassFilter(&late), ERR_TIMEOUT);
    ASSERT_EQ(StartPassFilter(&own), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_TRUE(BoxHoldsFilter(own));
    EXPECT_EQ(filters.Filters(static_cast<uint8_t>(channel >> 28)).rbegin()->first, own)
        << "the retry took the id of the filter the stalled start made";
}

// Every written message takes a sequence byte, and the byte has eight bits:
// after a filter start that the stopped box left unanswered, the application
// writes enough messages for the counter to come round to that start's byte,
// and starts the filter again before the box goes on. The late reply still
// answers no request but its own, also when the box stays stopped past the
// time after which the library purges a reply that nobody took.
struct ComingRound {
    unsigned long messages;
    std::chrono::milliseconds silence;  // from the stalled start's time-out to the writes

    friend void PrintTo(const ComingRound& c, std::ostream* os) {
        *os << c.messages << " messages after " << c.silence.count() << " ms";
    }
};

class CounterComesRoundTest : public LateReplyTest, public testing::WithParamInterface<ComingRound> {};

TEST_P(CounterComesRoundTest, TheRetryGetsTheIdOfItsOwnFilter) {
    WritesCountOnceQueued();
    // Long enough for the retry to leave while the box is stopped, short
    // enough for its reply to come before the retry gives up.
    Stall(3000ms + GetParam().silence);
    unsigned long late = 0, own = 0;
    EXPECT_EQ(StartPassFilter(&late), ERR_TIMEOUT);
    std::this_thread::sleep_for(GetParam().silence);

    WriteMessages(GetParam().messages);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_EQ(StartPassFilter(&own), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_TRUE(BoxHoldsFilter(own));
    EXPECT_EQ(filters.Filters(static_cast<uint8_t>(channel >> 28)).rbegin()->first, own)
        << "the retry took the id of the filter the stalled start made";
}

INSTANTIATE_TEST_SUITE_P(MessagesWrittenMeanwhile, CounterComesRoundTest,
                         testing::Values(ComingRound{255, 0ms}, ComingRound{511, 0ms},
                                         // Past the 9000 ms after which a reply nobody took is purged.
                                         ComingRound{255, 9500ms}),
                         [](const testing::TestParamInfo<ComingRound>& info) {
                             return std::to_string(info.param.messages) +
                                    (info.param.silence.count() == 0 ? "" : "_AfterTheBoxStayedSilent");
                         });

// A filter start waits on the stopped box while another thread writes enough
// messages for the counter to come round to its byte and starts a second
// filter: the two starts must not share a byte, or each would take the
// other's reply.
TEST_F(LateReplyTest, TwoFilterStartsWaitingAtOnceEachGetTheIdOfItsOwnFilter) {
    WritesCountOnceQueued();
    // Shorter than the first start's 2000 ms wait.
    Stall(1500ms);
    long firstStatus = -1;
    unsigned long first = 0, second = 0;
    std::thread waiting([&] { firstStatus = StartPassFilter(&first, 0xE8); });
    // The first start has its byte once the box has received it.
    const auto deadline = std::chrono::steady_clock::now() + 1000ms;
    while (FilterStarts().empty() && std::chrono::steady_clock::now() < deadline)
        sim.WaitForFrames(sim.Received().size() + 1, 50ms);
    const bool firstLeft = !FilterStarts().empty();
    if (firstLeft) {
        WriteMessages(255);
        EXPECT_EQ(StartPassFilter(&second, 0xE9), STATUS_NOERROR) << api->LastErrorText();
    }
    waiting.join();
    ASSERT_TRUE(firstLeft);
    ASSERT_EQ(firstStatus, STATUS_NOERROR);

    const std::vector<boxsim::Frame> starts = FilterStarts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[0].seq, starts[1].seq);
    EXPECT_EQ(PatternEnd(first), 0xE8) << "filter id " << first;
    EXPECT_EQ(PatternEnd(second), 0xE9) << "filter id " << second;
}

}  // namespace
