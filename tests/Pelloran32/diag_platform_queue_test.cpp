// The queue engine: send order, periodic and repeat firing, reply matching,
// ages, limits, ids, loopback echoes, and the life of its threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Src/J2534/DiagPlatformQueue.h"
#include "Src/J2534/ProtocolModule.h"
#include "Src/Library/LibraryState.h"
#include "tests/Pelloran32/DiagPlatformQueueTestPeer.h"

namespace {

using namespace pelloran32;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<int64_t> FakeNowMs{0};
int64_t FakeNow() {
    return FakeNowMs.load();
}

// What the engine's threads hand back.
class RecordingCallback : public IDiagPlatformQueueCallback {
public:
    struct Sent {
        uint8_t Cmd, SubCmd, Counter;
        std::vector<uint8_t> Data;
        std::thread::id Thread;
    };

    bool SendFrame(DiagPlatformFrame* frame) override {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Sent.push_back({frame->Cmd, frame->SubCmd, frame->Counter,
                          std::vector<uint8_t>(frame->Data, frame->Data + frame->Length),
                          std::this_thread::get_id()});
        m_Changed.notify_all();
        // A held gate keeps the send thread inside its first frame.
        m_Changed.wait(lock, [this] { return !m_Gate; });
        return !m_RefuseSends;
    }
    // A link that may keep the end of a frame sent at once: the next one is
    // kept, and FinishKeptBytes waits while the link has no room.
    bool ReadyToSendAtOnce() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return !m_Kept;
    }
    SentAtOnce SendFrameAtOnce(DiagPlatformFrame* frame) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Sent.push_back({frame->Cmd, frame->SubCmd, frame->Counter,
                          std::vector<uint8_t>(frame->Data, frame->Data + frame->Length),
                          std::this_thread::get_id()});
        m_Changed.notify_all();
        if (m_RefuseSends)
            return SentAtOnce::kFailed;
        m_Kept = std::exchange(m_KeepNext, false);
        return m_Kept ? SentAtOnce::kKept : SentAtOnce::kWritten;
    }
    bool FinishKeptBytes() override {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (!m_Kept)
            return true;
        m_Finishing = std::this_thread::get_id();
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return m_Room; });
        m_Sent.push_back({0, 0, 0, {}, std::this_thread::get_id()});  // the kept end, written
        m_Kept = false;
        return true;
    }
    // Waits, as a transport does, while the link has no room.
    bool WaitForRoom() override {
        std::unique_lock<std::mutex> lock(m_Mutex);
        ++m_RoomWaits;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return m_Room; });
        return true;
    }
    // The link takes nothing until GiveRoom.
    void TakeRoom() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Room = false;
    }
    bool WaitRoomWaits(int count, milliseconds timeout = milliseconds(5000)) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_RoomWaits >= count; });
    }
    void KeepNextAtOnce() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_KeepNext = true;
        m_Room = false;
    }
    void GiveRoom() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Room = true;
        m_Changed.notify_all();
    }
    // The thread that waits to finish a kept frame.
    std::thread::id WaitFinishing(milliseconds timeout = milliseconds(5000)) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait_for(lock, timeout, [&] { return m_Finishing != std::thread::id(); });
        return m_Finishing;
    }
    // Every later frame is reported as not written.
    void RefuseSends() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_RefuseSends = true;
    }
    void OnPeriodCallback(PeriodicEntry* entry) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Periodic.push_back({Clock::now(), entry->MessageId});
        m_Changed.notify_all();
    }
    void OnRepeatCallback(RepeatEntry* entry) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Repeat.push_back(entry->MessageId);
        m_Changed.notify_all();
    }

    void HoldGate() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Gate = true;
    }
    void ReleaseGate() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Gate = false;
        m_Changed.notify_all();
    }
    bool WaitSent(std::size_t count, milliseconds timeout = milliseconds(5000)) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_Sent.size() >= count; });
    }
    bool WaitPeriodic(std::size_t count, milliseconds timeout = milliseconds(5000)) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_Periodic.size() >= count; });
    }
    bool WaitRepeat(std::size_t count, milliseconds timeout = milliseconds(5000)) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_Repeat.size() >= count; });
    }
    std::vector<Sent> SentFrames() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Sent;
    }
    std::vector<Clock::time_point> PeriodicTimes() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<Clock::time_point> out;
        for (auto& p : m_Periodic)
            out.push_back(p.first);
        return out;
    }
    std::size_t RepeatCount() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Repeat.size();
    }
    std::vector<uint32_t> RepeatIds() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Repeat;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Gate = false;
    bool m_RefuseSends = false;
    bool m_KeepNext = false;
    bool m_Kept = false;
    bool m_Room = true;
    int m_RoomWaits = 0;
    std::thread::id m_Finishing;
    std::vector<Sent> m_Sent;
    std::vector<std::pair<Clock::time_point, uint32_t>> m_Periodic;
    std::vector<uint32_t> m_Repeat;
};

// A frame with its own data buffer.
struct TestFrame {
    std::vector<uint8_t> Bytes;
    DiagPlatformFrame Frame;
    TestFrame(uint8_t cmd, uint8_t subCmd, std::vector<uint8_t> data, uint8_t counter = 0)
        : Bytes(std::move(data)) {
        Frame.Cmd = cmd;
        Frame.SubCmd = subCmd;
        Frame.Counter = counter;
        Frame.Length = static_cast<uint16_t>(Bytes.size());
        Frame.Data = Bytes.empty() ? nullptr : Bytes.data();
    }
};

// The engine of a second device object, with modules of its own.
struct SecondDevice {
    SecondDevice() {
        std::array<ProtocolModule*, DiagPlatformQueue::kModuleCount> pointers{};
        for (std::size_t i = 0; i < pointers.size(); ++i)
            pointers[i] = &Modules[i];
        Engine = std::make_unique<DiagPlatformQueue>(pointers, &Other, &Callback);
    }
    RecordingCallback Callback;
    ProtocolModule Modules[DiagPlatformQueue::kModuleCount];
    ProtocolModule Other;
    std::unique_ptr<DiagPlatformQueue> Engine;
};

class EngineTest : public testing::Test {
protected:
    void SetUp() override { Start(); }
    void TearDown() override {
        m_Engine.reset();  // removes the channel records it owns
        GlobalStop.store(false);
    }
    void Start() {
        std::array<ProtocolModule*, DiagPlatformQueue::kModuleCount> modules{};
        for (std::size_t i = 0; i < modules.size(); ++i)
            modules[i] = &m_Modules[i];
        m_Engine = std::make_unique<DiagPlatformQueue>(modules, &m_Other, &m_Callback);
    }
    // A record in the channel map, owned by `owner` (the test's engine by
    // default), whose destruction removes it.
    ProtocolModule* AddChannel(uint8_t channel, const DiagPlatformQueue* owner = nullptr) {
        auto module = std::make_shared<ProtocolModule>();
        DiagPlatformQueue::SetQueueLimits(*module);
        module->ChannelNumber = channel;
        module->OwnerEngine = owner != nullptr ? owner : m_Engine.get();
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        ChannelMap()[channel] = module;
        return module.get();
    }

    RecordingCallback m_Callback;
    ProtocolModule m_Modules[DiagPlatformQueue::kModuleCount];
    ProtocolModule m_Other;
    std::unique_ptr<DiagPlatformQueue> m_Engine;
};

TEST_F(EngineTest, SendsOneFramePerModulePerPassChannelsAscendingOtherModuleLast) {
    ProtocolModule* b = AddChannel(5);
    ProtocolModule* a = AddChannel(2);
    m_Callback.HoldGate();
    TestFrame first(0x40, 0x01, {0xF0});
    ASSERT_TRUE(m_Engine->PushRequest(&m_Other, &first.Frame));
    ASSERT_TRUE(m_Callback.WaitSent(1));
    // The send thread now waits inside the first frame.
    for (uint8_t i = 1; i <= 3; ++i) {
        TestFrame fa(0x40, 0x09, {0xA0, i}), fb(0x40, 0x09, {0xB0, i});
        ASSERT_TRUE(m_Engine->PushRequest(a, &fa.Frame));
        ASSERT_TRUE(m_Engine->PushRequest(b, &fb.Frame));
    }
    TestFrame other(0x40, 0x01, {0x00, 1});
    ASSERT_TRUE(m_Engine->PushRequest(&m_Other, &other.Frame));
    m_Callback.ReleaseGate();
    ASSERT_TRUE(m_Callback.WaitSent(8));

    std::vector<std::pair<uint8_t, uint8_t>> order;
    for (const auto& s : m_Callback.SentFrames()) {
        if (s.Data.size() == 2)
            order.push_back({s.Data[0], s.Data[1]});
    }
    const std::vector<std::pair<uint8_t, uint8_t>> expected = {{0xA0, 1}, {0xB0, 1}, {0x00, 1}, {0xA0, 2},
                                                               {0xB0, 2}, {0xA0, 3}, {0xB0, 3}};
    EXPECT_EQ(order, expected);
}

// While the engine is idle a message leaves on the pushing thread before the
// push returns; while a pass is under way it waits its turn behind the
// frames queued before it.
TEST_F(EngineTest, MessageLeavesOnTheCallersThreadWhenIdleAndQueuesBehindAPassUnderWay) {
    ProtocolModule* channel = AddChannel(3);
    TestFrame idle(0x40, 0x09, {0x08, 0x03, 0x04, 0, 0, 0, 0, 0x00, 0x01, 0x10});
    ASSERT_TRUE(m_Engine->PushMessage(channel, &idle.Frame));
    ASSERT_EQ(m_Callback.SentFrames().size(), 1u);
    EXPECT_EQ(m_Callback.SentFrames()[0].Thread, std::this_thread::get_id());

    m_Callback.HoldGate();
    TestFrame first(0x40, 0x01, {0xF0});
    ASSERT_TRUE(m_Engine->PushRequest(channel, &first.Frame));
    ASSERT_TRUE(m_Callback.WaitSent(2));  // the send thread waits inside it
    TestFrame second(0x40, 0x02, {0x20}), third(0x40, 0x09, {0x08, 0x03, 0x04, 0, 0, 0, 0, 0x00, 0x01, 0x30});
    ASSERT_TRUE(m_Engine->PushRequest(channel, &second.Frame));
    ASSERT_TRUE(m_Engine->PushMessage(channel, &third.Frame));
    EXPECT_EQ(m_Callback.SentFrames().size(), 2u);
    m_Callback.ReleaseGate();
    ASSERT_TRUE(m_Callback.WaitSent(4));
    const auto sent = m_Callback.SentFrames();
    EXPECT_EQ(sent[2].SubCmd, 0x02);
    EXPECT_EQ(sent[3].Data.back(), 0x30);
    EXPECT_NE(sent[3].Thread, std::this_thread::get_id());
}

// The link takes only part of a message sent at once: its caller does not
// wait; the send thread writes the rest once the link has room, and the
// messages pushed meanwhile wait in the queue behind it, without their
// callers waiting either.
TEST_F(EngineTest, TheEndOfAMessageSentAtOnceGoesFromTheSendThreadBeforeLaterMessages) {
    ProtocolModule* channel = AddChannel(3);
    TestFrame first(0x40, 0x09, {0x08, 0x03, 0x04, 0, 0, 0, 0, 0x00, 0x01, 0x10});
    TestFrame second(0x40, 0x09, {0x08, 0x03, 0x04, 0, 0, 0, 0, 0x00, 0x01, 0x20});
    m_Callback.KeepNextAtOnce();
    ASSERT_TRUE(m_Engine->PushMessage(channel, &first.Frame));
    const std::thread::id sendThread = m_Callback.WaitFinishing();
    EXPECT_NE(sendThread, std::thread::id());
    EXPECT_NE(sendThread, std::this_thread::get_id());
    ASSERT_TRUE(m_Engine->PushMessage(channel, &second.Frame));
    EXPECT_EQ(m_Callback.SentFrames().size(), 1u);  // queued, not sent at once

    m_Callback.GiveRoom();
    ASSERT_TRUE(m_Callback.WaitSent(3));
    const auto sent = m_Callback.SentFrames();
    EXPECT_EQ(sent[0].Data.back(), 0x10);
    EXPECT_EQ(sent[0].Thread, std::this_thread::get_id());
    EXPECT_TRUE(sent[1].Data.empty());  // the kept end of the first
    EXPECT_EQ(sent[1].Thread, sendThread);
    EXPECT_EQ(sent[2].Data.back(), 0x20);
    EXPECT_EQ(sent[2].Thread, sendThread);
}

// While the link has no room a request stays in its queue, so that a caller
// that stops waiting for its reply meanwhile takes it back and it never
// goes; vehicle messages do not wait for room before they leave the queue.
TEST_F(EngineTest, ARequestStaysQueuedUntilTheLinkHasRoomAndIsWithdrawnMeanwhile) {
    ProtocolModule* channel = AddChannel(3);
    m_Callback.TakeRoom();
    TestFrame request(0x40, 0x01, {0x01});
    ASSERT_TRUE(m_Engine->PushRequest(channel, &request.Frame));
    ASSERT_TRUE(m_Callback.WaitRoomWaits(1));
    EXPECT_TRUE(DiagPlatformQueue::WithdrawRequest(channel, request.Frame));
    TestFrame next(0x40, 0x02, {0x02});
    ASSERT_TRUE(m_Engine->PushRequest(channel, &next.Frame));
    m_Callback.GiveRoom();
    ASSERT_TRUE(m_Callback.WaitSent(1));
    TestFrame message(0x40, 0x09, {0x08, 0x03, 0x04, 0, 0, 0, 0, 0x00, 0x01, 0x10});
    ASSERT_TRUE(m_Engine->PushRequest(channel, &message.Frame));
    ASSERT_TRUE(m_Callback.WaitSent(2));
    const auto sent = m_Callback.SentFrames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].SubCmd, 0x02) << "the withdrawn request went";
    EXPECT_EQ(sent[1].Data.back(), 0x10);
    EXPECT_FALSE(DiagPlatformQueue::WithdrawRequest(channel, next.Frame)) << "a request that left";
}

// Two devices: each engine sends, fires and resets only the channels its
// own device connected, and refuses frames for the other's.
TEST_F(EngineTest, EachEngineServesOnlyItsOwnDevicesChannels) {
    SecondDevice device;
    RecordingCallback& otherCallback = device.Callback;
    std::unique_ptr<DiagPlatformQueue>& second = device.Engine;
    ProtocolModule* mine = AddChannel(2);
    ProtocolModule* theirs = AddChannel(5, second.get());

    TestFrame request(0x40, 0x01, {0x02});
    EXPECT_FALSE(second->PushRequest(mine, &request.Frame));
    EXPECT_FALSE(second->PushMessage(mine, &request.Frame));
    EXPECT_EQ(second->AddPeriodicMessage(mine, &request.Frame, 10), 0u);
    EXPECT_EQ(second->AddRepeatMessage(mine, &request.Frame, RepeatCondition{}, 10), 0u);
    EXPECT_TRUE(mine->SendQueue.Empty());

    ASSERT_TRUE(m_Engine->PushRequest(mine, &request.Frame));
    ASSERT_NE(m_Engine->AddPeriodicMessage(mine, &request.Frame, 10), 0u);
    TestFrame kept(0x40, 0x09, {0x08, 0x05, 0x04});
    ASSERT_NE(second->AddPeriodicMessage(theirs, &kept.Frame, 60000), 0u);
    ASSERT_TRUE(m_Callback.WaitSent(1));
    ASSERT_TRUE(m_Callback.WaitPeriodic(2));
    EXPECT_TRUE(otherCallback.SentFrames().empty());
    EXPECT_TRUE(otherCallback.PeriodicTimes().empty());

    m_Engine->Reset();
    EXPECT_TRUE(mine->PeriodicQueue.Empty());
    EXPECT_EQ(theirs->PeriodicQueue.Size(), 1u);
    second.reset();
}

TEST_F(EngineTest, TearingDownOneEngineRemovesOnlyItsOwnChannelRecords) {
    SecondDevice device;
    std::unique_ptr<DiagPlatformQueue>& second = device.Engine;

    ProtocolModule* mine = AddChannel(2);
    AddChannel(5, second.get());
    // A call of the second device still holds its record when it goes.
    std::shared_ptr<ProtocolModule> held;
    {
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        held = ChannelMap().at(5);
    }
    TestFrame pending(0x40, 0x09, {0x08, 0x02, 0x01});
    ASSERT_TRUE(m_Engine->AddPeriodicMessage(mine, &pending.Frame, 1000) != 0u);
    second.reset();

    {
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        ASSERT_EQ(ChannelMap().size(), 1u);
        EXPECT_EQ(ChannelMap().begin()->first, 2);
    }
    EXPECT_FALSE(mine->PeriodicQueue.Empty());  // the survivor's queues are untouched
    EXPECT_TRUE(held->SendQueue.Empty());       // still usable by its holder
    TestFrame request(0x40, 0x09, {0xA0, 1});
    ASSERT_TRUE(m_Engine->PushRequest(mine, &request.Frame));
    ASSERT_TRUE(m_Callback.WaitSent(1));
    EXPECT_EQ(m_Callback.SentFrames().back().Data, (std::vector<uint8_t>{0xA0, 1}));
}

TEST_F(EngineTest, PeriodicMessageFiresOneIntervalAfterAddingThenEveryInterval) {
    TestFrame message(0x40, 0x09, {0x08, 0x01, 0x04});
    const auto added = Clock::now();
    const uint32_t id = m_Engine->AddPeriodicMessage(&m_Other, &message.Frame, 100);
    ASSERT_EQ(id, 1u);
    ASSERT_TRUE(m_Callback.WaitPeriodic(4));
    const auto times = m_Callback.PeriodicTimes();
    // Generous windows: this is about the schedule, not the machine's speed.
    // The engine stamps a message when it takes it (in whole milliseconds)
    // and calls back a moment later; on a busy machine that moment can be
    // longer for one message than for the next, so the gaps seen here may
    // fall a few milliseconds short of the interval the engine kept.
    EXPECT_GE(times[0] - added, milliseconds(95));
    EXPECT_LE(times[0] - added, milliseconds(300));
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_GE(times[i] - times[i - 1], milliseconds(85)) << i;
        EXPECT_LE(times[i] - times[i - 1], milliseconds(300)) << i;
    }
    EXPECT_TRUE(m_Engine->RemovePeriodicMessage(&m_Other, id));
    EXPECT_FALSE(m_Engine->RemovePeriodicMessage(&m_Other, id));
}

// Repeat tests run on an injected clock: a message is due when the test
// moves the clock, so the outcome does not depend on thread timing.
class RepeatTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        FakeNowMs.store(1000);
        DiagPlatformQueueTestPeer::SetClock(*m_Engine, &FakeNow);
        m_Channel = AddChannel(1);
    }
    uint32_t AddRepeat(uint8_t mode) {
        RepeatCondition condition;
        condition.Mode = mode;
        condition.MaskLength = 2;
        condition.Mask[0] = 0xFF;
        condition.Mask[1] = 0xF0;
        condition.PatternLength = 2;
        condition.Pattern[0] = 0x7E;
        condition.Pattern[1] = 0x50;
        TestFrame message(0x40, 0x09, {0x08, 0x01, 0x04});
        return m_Engine->AddRepeatMessage(m_Channel, &message.Frame, condition, 10);
    }
    // A received message frame whose message bytes (data byte 17 on) are
    // `bytes`.
    void Receive(std::vector<uint8_t> bytes) {
        std::vector<uint8_t> data(17, 0);
        data[0] = 0x08;
        data[1] = 0x01;
        data.insert(data.end(), bytes.begin(), bytes.end());
        TestFrame frame(0x80, 0x09, data);
        m_Engine->MatchRepeatCondition(m_Channel, frame.Frame);
    }
    void Fire(std::size_t expectedCount) {
        FakeNowMs.fetch_add(10);
        ASSERT_TRUE(m_Callback.WaitRepeat(expectedCount));
    }
    uint8_t ActiveOf(uint32_t id) {
        uint8_t active = 0xAA;
        EXPECT_TRUE(m_Engine->QueryRepeatMessage(m_Channel, id, &active));
        return active;
    }
    bool BecomesInactive(uint32_t id) {
        const auto end = Clock::now() + milliseconds(3000);
        while (Clock::now() < end) {
            if (ActiveOf(id) == 0)
                return true;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return false;
    }
    ProtocolModule* m_Channel = nullptr;
};

TEST_F(RepeatTest, ModeTwoRepeatsUntilAMaskedMessageMatches) {
    const uint32_t id = AddRepeat(2);
    Fire(1);
    Receive({0x7E, 0x40});  // 0x40 & 0xF0 != 0x50
    EXPECT_EQ(ActiveOf(id), 1);
    Fire(2);
    Receive({0x7E, 0x5A});  // masked: 7E 50
    EXPECT_EQ(ActiveOf(id), 0);
    // A second message's firing proves a pass ran with the old one due.
    FakeNowMs.fetch_add(50);
    const uint32_t witness = AddRepeat(2);
    Fire(3);
    EXPECT_EQ(m_Callback.RepeatIds(), (std::vector<uint32_t>{id, id, witness}));
}

TEST_F(RepeatTest, ModeOneStopsAtTheFirstMessageThatDoesNotMatch) {
    const uint32_t id = AddRepeat(1);
    Fire(1);
    Receive({0x7E, 0x5F});
    Fire(2);
    Receive({0x7E, 0x51});
    Fire(3);
    EXPECT_EQ(ActiveOf(id), 1);
    Receive({0x7F, 0x50});
    EXPECT_EQ(ActiveOf(id), 0);
}

TEST_F(RepeatTest, ModeOneStopsAtItsSecondFiringWhenNothingCameBack) {
    const uint32_t id = AddRepeat(1);
    Fire(1);
    FakeNowMs.fetch_add(10);
    EXPECT_TRUE(BecomesInactive(id));
    EXPECT_EQ(m_Callback.RepeatCount(), 1u);
    uint8_t active = 0xAA;
    EXPECT_FALSE(m_Engine->QueryRepeatMessage(m_Channel, id + 100, &active));
    EXPECT_EQ(active, 0xAA);
}

TEST_F(RepeatTest, FrameShorterThanTheMaskOnlyMarksTheMessageSeen) {
    const uint32_t id = AddRepeat(1);
    Fire(1);
    std::vector<uint8_t> data(18, 0);  // one message byte, the mask needs two
    data[0] = 0x08;
    TestFrame frame(0x80, 0x09, data);
    m_Engine->MatchRepeatCondition(m_Channel, frame.Frame);
    Fire(2);  // seen, so mode 1 fires again
    EXPECT_EQ(ActiveOf(id), 1);
}

// A reply carries its request's sequence byte: one with another sequence
// byte is the late reply to an earlier request of the same kind.
TEST_F(EngineTest, WaitResponseMatchesRepliesByCommandPlus40SubCommandAndSequence) {
    constexpr auto kSame = ConfirmationRule::SameSequence;
    constexpr auto kAny = ConfirmationRule::AnySequence;
    constexpr auto kNone = ConfirmationRule::None;
    // Every reply carries sequence byte 0x42.
    struct Case {
        uint8_t reqCmd, reqSub, reqSeq, repCmd, repSub;
        bool matches;
        ConfirmationRule rule = ConfirmationRule::SameSequence;
    } cases[] = {
        {0x40, 0x09, 0x42, 0x80, 0x09, true},
        {0x40, 0x09, 0x42, 0x61, 0x1F, true},
        {0x25, 0x05, 0x42, 0x65, 0x05, true},
        {0x2B, 0x15, 0x42, 0x6B, 0x15, true},
        {0x40, 0x09, 0x42, 0x80, 0x05, false},
        {0x40, 0x09, 0x42, 0x61, 0x14, false},
        {0x40, 0x09, 0x43, 0x80, 0x09, false},
        {0x21, 0x1F, 0x41, 0x61, 0x1F, false, kSame},
        // Mode commands and the self reset take a 61 1F of any sequence; their
        // own other replies still need theirs.
        {0x21, 0x1F, 0x41, 0x61, 0x1F, true, kAny},
        {0x21, 0x16, 0x41, 0x61, 0x1F, true, kAny},
        {0x25, 0x05, 0x41, 0x61, 0x1F, true, kAny},
        {0x21, 0x16, 0x41, 0x61, 0x16, false, kAny},
        {0x25, 0x05, 0x41, 0x65, 0x05, false, kAny},
        // The boot-status read takes no 61 1F, not even with its sequence.
        {0x21, 0x14, 0x42, 0x61, 0x1F, false, kNone},
        {0x21, 0x14, 0x42, 0x61, 0x14, true, kNone},
    };
    for (const auto& c : cases) {
        TestFrame reply(c.repCmd, c.repSub, {0x11, 0x22, 0x33}, 0x42);
        ASSERT_TRUE(m_Engine->PushResponse(&m_Other, &reply.Frame));
        std::vector<uint8_t> buffer(16, 0xEE);
        DiagPlatformFrame request;
        request.Cmd = c.reqCmd;
        request.SubCmd = c.reqSub;
        request.Counter = c.reqSeq;
        request.Confirmation = c.rule;
        request.Data = buffer.data();
        const bool got = m_Engine->WaitResponse(&m_Other, &request, c.matches ? 1000 : 60, buffer.size());
        EXPECT_EQ(got, c.matches) << std::hex << int(c.reqCmd) << " " << int(c.reqSub) << " " << int(c.reqSeq)
                                  << " " << int(c.repCmd) << " " << int(c.repSub) << " rule "
                                  << static_cast<int>(c.rule);
        if (c.matches) {
            EXPECT_EQ(request.Cmd, c.repCmd);
            EXPECT_EQ(request.SubCmd, c.repSub);
            EXPECT_EQ(request.Counter, 0x42);
            EXPECT_EQ(request.Length, 3);
            EXPECT_EQ(request.Data, buffer.data());
            EXPECT_EQ(buffer[0], 0x11);
            EXPECT_EQ(buffer[2], 0x33);
            EXPECT_EQ(buffer[3], 0xEE);
            EXPECT_EQ(m_Engine->ResponseCount(&m_Other), 0u);
        } else {
            EXPECT_EQ(m_Engine->ResponseCount(&m_Other), 1u);  // stays until purged
            DiagPlatformQueue::ClearResponseQueue(&m_Other);
        }
    }
}

// A request the transport refused ends its wait at once, and a message's
// confirmation wait learns that none will come; a later request is answered.
TEST_F(EngineTest, RequestTheTransportRefusedEndsItsWaitAtOnce) {
    ProtocolModule* channel = AddChannel(3);
    m_Callback.RefuseSends();
    TestFrame request(0x21, 0x14, {0x01});
    const auto start = Clock::now();
    ASSERT_TRUE(m_Engine->PushRequest(&m_Other, &request.Frame));
    EXPECT_FALSE(m_Engine->WaitResponse(&m_Other, &request.Frame, 60000, 16));
    EXPECT_LT(Clock::now() - start, milliseconds(30000));

    TestFrame message(0x40, 0x09, {0x08, 0x03, 0x04, 0, 0, 0, 0, 0x00, 0x01, 0x55});
    ASSERT_TRUE(m_Engine->PushMessage(channel, &message.Frame));
    EXPECT_TRUE(channel->TxDoneSignal.WaitUntil(Clock::now() + milliseconds(30000), [&] {
        std::lock_guard<std::mutex> lock(channel->TxDoneMutex);
        return channel->TxFailed != 0;
    }));
    std::lock_guard<std::mutex> lock(channel->TxDoneMutex);
    EXPECT_EQ(channel->TxDone, 0u);
}

TEST_F(EngineTest, ReplyLargerThanTheRequestBufferIsDroppedNotCopied) {
    TestFrame reply(0x80, 0x09, std::vector<uint8_t>(9, 0x77));
    ASSERT_TRUE(m_Engine->PushResponse(&m_Other, &reply.Frame));
    std::vector<uint8_t> buffer(12, 0xEE);
    DiagPlatformFrame request;
    request.Cmd = 0x40;
    request.SubCmd = 0x09;
    request.Data = buffer.data();
    EXPECT_FALSE(m_Engine->WaitResponse(&m_Other, &request, 1000, 8));
    EXPECT_EQ(request.Cmd, 0x40);
    EXPECT_EQ(buffer, std::vector<uint8_t>(12, 0xEE));
    EXPECT_EQ(m_Engine->ResponseCount(&m_Other), 0u);
}

TEST_F(EngineTest, PurgeRemovesRepliesAndMessagesOf9000MsOrOlder) {
    DiagPlatformQueueTestPeer::SetClock(*m_Engine, &FakeNow);
    struct Case {
        int64_t storedAt, now;
        bool stays;
    } cases[] = {
        {1000, 10000, false},
        {1001, 10000, true},
        // Ages use the low 32 bits: they survive the counter's wrap.
        {0x1FFFFFF00LL, 0x1FFFFFF00LL + 9000, false},
        {0x1FFFFFF00LL, 0x1FFFFFF00LL + 8999, true},
    };
    for (const auto& c : cases) {
        FakeNowMs.store(c.storedAt);
        TestFrame reply(0x80, 0x09, {0x09});
        TestFrame message(0x80, 0x09, {0x08, 0x00, 0x04});
        ASSERT_TRUE(m_Engine->PushResponse(&m_Other, &reply.Frame));
        ASSERT_TRUE(m_Engine->PushReceiveMessage(&m_Other, &message.Frame));
        EXPECT_EQ(reply.Frame.StampMs, c.storedAt);
        FakeNowMs.store(c.now);
        m_Engine->PurgeResponseQueue(&m_Other);
        m_Engine->PurgeReceiveQueue(&m_Other);
        EXPECT_EQ(m_Engine->ResponseCount(&m_Other), c.stays ? 1u : 0u) << c.storedAt;
        EXPECT_EQ(m_Other.ReceiveQueue.Size(), c.stays ? 1u : 0u) << c.storedAt;
        DiagPlatformQueue::ClearResponseQueue(&m_Other);
        DiagPlatformQueue::ClearReceiveQueue(&m_Other);
    }
}

TEST_F(EngineTest, QueuesAcceptOneEntryMoreThanTheirLimit) {
    // A built-in module: the engine sets its limits but never drains it.
    ProtocolModule* module = &m_Modules[0];
    TestFrame frame(0x40, 0x09, {0x08, 0x01, 0x04});
    struct Case {
        const char* name;
        std::function<bool()> push;
        int accepted;
    } cases[] = {
        {"periodic", [&] { return m_Engine->AddPeriodicMessage(module, &frame.Frame, 50) != 0; }, 65},
        {"repeat",
         [&] { return m_Engine->AddRepeatMessage(module, &frame.Frame, RepeatCondition{}, 50) != 0; }, 21},
        {"send", [&] { return m_Engine->PushRequest(module, &frame.Frame); }, 1025},
        {"response", [&] { return m_Engine->PushResponse(module, &frame.Frame); }, 1025},
        {"receive", [&] { return m_Engine->PushReceiveMessage(module, &frame.Frame); }, 1025},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < c.accepted; ++i)
            ASSERT_TRUE(c.push()) << c.name << " " << i;
        EXPECT_FALSE(c.push()) << c.name;
    }
}

TEST_F(EngineTest, IdsSkipThoseInUseAndRestartAtOneAfterReset) {
    ProtocolModule* channel = AddChannel(3);
    TestFrame frame(0x40, 0x09, {0x08, 0x03, 0x04});
    EXPECT_EQ(m_Engine->AddPeriodicMessage(channel, &frame.Frame, 1000), 1u);
    EXPECT_EQ(m_Engine->AddPeriodicMessage(channel, &frame.Frame, 1000), 2u);
    EXPECT_EQ(m_Engine->AddRepeatMessage(channel, &frame.Frame, RepeatCondition{}, 1000), 1u);
    m_Engine->Reset();
    EXPECT_TRUE(channel->PeriodicQueue.Empty());
    EXPECT_TRUE(channel->RepeatQueue.Empty());
    EXPECT_EQ(m_Engine->AddPeriodicMessage(channel, &frame.Frame, 1000), 1u);
    EXPECT_EQ(m_Engine->AddRepeatMessage(channel, &frame.Frame, RepeatCondition{}, 1000), 1u);
    EXPECT_EQ(m_Engine->AddPeriodicMessage(&m_Other, &frame.Frame, 1000), 2u);
    EXPECT_EQ(m_Engine->AddPeriodicMessage(&m_Other, &frame.Frame, 1000), 3u);
    m_Engine->Reset();
    EXPECT_EQ(m_Other.PeriodicQueue.Size(), 2u);  // Reset leaves OtherModule alone
    EXPECT_EQ(m_Engine->AddPeriodicMessage(&m_Other, &frame.Frame, 1000), 1u);
    // 2 and 3 are still held by entries of the same queue.
    EXPECT_EQ(m_Engine->AddPeriodicMessage(&m_Other, &frame.Frame, 1000), 4u);
    DiagPlatformQueue::ClearPeriodicQueue(&m_Other);
}

TEST_F(EngineTest, LoopbackEchoOfASentMessageBecomesReadableOnFlush) {
    ProtocolModule* channel = AddChannel(4);
    channel->LoopbackFlag.store(1);
    // 40 09 [08, ch 04, phys 04, flag word C0 1C 55 7E, length 00 03, AA BB CC]
    TestFrame message(0x40, 0x09, {0x08, 0x04, 0x04, 0xC0, 0x1C, 0x55, 0x7E, 0x00, 0x03, 0xAA, 0xBB, 0xCC});
    TestFrame request(0x40, 0x01, {0x01});  // not a vehicle message: no echo
    ASSERT_TRUE(m_Engine->PushMessage(channel, &message.Frame));
    ASSERT_TRUE(m_Engine->PushRequest(channel, &request.Frame));
    ASSERT_TRUE(m_Callback.WaitSent(2));
    EXPECT_EQ(channel->LoopbackQueue.Size(), 1u);

    ASSERT_TRUE(m_Engine->FlushLoopbackQueue(channel));
    EXPECT_FALSE(m_Engine->FlushLoopbackQueue(channel));
    const std::unique_ptr<FrameEntry> out = m_Engine->TakeReceiveMessage(channel, 100);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Cmd, 0x80);
    EXPECT_EQ(out->SubCmd, 0x09);
    ASSERT_EQ(out->Length, 20);
    const std::vector<uint8_t> expected = {0x08, 0x04, 0x04, 0,    0,    0,    0,    0,    0,    0,
                                           0,    0x81, 0x01, 0x60, 0x7E, 0x00, 0x03, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(std::vector<uint8_t>(out->Data, out->Data + out->Length), expected);
}

TEST_F(EngineTest, NoEchoWithoutTheLoopbackFlag) {
    ProtocolModule* channel = AddChannel(4);
    TestFrame message(0x40, 0x09, {0x08, 0x04, 0x04, 0, 0, 0, 0, 0x00, 0x01, 0xAA});
    ASSERT_TRUE(m_Engine->PushMessage(channel, &message.Frame));
    ASSERT_TRUE(m_Callback.WaitSent(1));
    EXPECT_TRUE(channel->LoopbackQueue.Empty());
    EXPECT_FALSE(m_Engine->FlushLoopbackQueue(channel));
}

TEST_F(EngineTest, ReadSkipsEntriesOfAnotherKindAndTakesMessagesWhole) {
    TestFrame indication(0x80, 0x09, {0x07, 0x00});
    TestFrame large(0x80, 0x09, std::vector<uint8_t>(4000, 0x08));
    TestFrame next(0x80, 0x09, {0x08, 0x00, 0x04, 0x99});
    ASSERT_TRUE(m_Engine->PushReceiveMessage(&m_Other, &indication.Frame));
    ASSERT_TRUE(m_Engine->PushReceiveMessage(&m_Other, &large.Frame));
    ASSERT_TRUE(m_Engine->PushReceiveMessage(&m_Other, &next.Frame));
    const std::unique_ptr<FrameEntry> first = m_Engine->TakeReceiveMessage(&m_Other, 100);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Length, 4000);  // the caller decides what fits
    EXPECT_EQ(first->Data[3999], 0x08);
    const std::unique_ptr<FrameEntry> second = m_Engine->TakeReceiveMessage(&m_Other, 100);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Length, 4);
    EXPECT_EQ(second->Data[3], 0x99);
    EXPECT_TRUE(m_Other.ReceiveQueue.Empty());
}

TEST_F(EngineTest, StoppedEngineSendsNothingAndANewEngineWorksOnceTheStopIsCleared) {
    // Open, close (stop set, engine gone), scan (new engine built while the
    // stop is still set), open (stop cleared).
    GlobalStop.store(true);
    TestFrame held(0x40, 0x01, {0x01});
    ASSERT_TRUE(m_Engine->PushRequest(&m_Other, &held.Frame));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(m_Callback.SentFrames().empty());
    DiagPlatformQueue::ClearSendQueue(&m_Other);
    m_Engine.reset();
    Start();
    std::this_thread::sleep_for(milliseconds(50));
    GlobalStop.store(false);

    ProtocolModule* channel = AddChannel(1);
    TestFrame request(0x40, 0x02, {0x02});
    ASSERT_TRUE(m_Engine->PushRequest(&m_Other, &request.Frame));
    ASSERT_TRUE(m_Callback.WaitSent(1));
    TestFrame periodic(0x40, 0x09, {0x08, 0x01, 0x04});
    ASSERT_NE(m_Engine->AddPeriodicMessage(channel, &periodic.Frame, 10), 0u);
    EXPECT_TRUE(m_Callback.WaitPeriodic(2));
}

TEST(EngineLifetime, HundredEnginesComeAndGoWhilePushing) {
    RecordingCallback callback;
    ProtocolModule modules[DiagPlatformQueue::kModuleCount];
    ProtocolModule otherModule;
    std::array<ProtocolModule*, DiagPlatformQueue::kModuleCount> pointers{};
    for (std::size_t i = 0; i < pointers.size(); ++i)
        pointers[i] = &modules[i];
    // One engine lives throughout and keeps walking the channel map while
    // the others delete its records.
    ProtocolModule keeperOther;
    auto keeper = std::make_unique<DiagPlatformQueue>(pointers, &keeperOther, &callback);

    for (int round = 0; round < 100; ++round) {
        auto engine = std::make_unique<DiagPlatformQueue>(pointers, &otherModule, &callback);
        auto record = std::make_shared<ProtocolModule>();
        ProtocolModule* channel = record.get();
        DiagPlatformQueue::SetQueueLimits(*channel);
        channel->LoopbackFlag.store(1);
        channel->OwnerEngine = engine.get();
        {
            std::lock_guard<std::mutex> lock(ChannelMapMutex());
            ChannelMap()[static_cast<uint8_t>(round % 7)] = std::move(record);
        }
        std::atomic<bool> stop{false};
        std::thread pusher([&] {
            uint8_t n = 0;
            while (!stop.load()) {
                TestFrame message(0x40, 0x09, {0x08, 0x00, 0x04, 0, 0, 0, 0, 0x00, 0x01, n++});
                engine->PushMessage(channel, &message.Frame);
                engine->PushRequest(&otherModule, &message.Frame);
                engine->AddPeriodicMessage(&otherModule, &message.Frame, 5);
                engine->PushResponse(&otherModule, &message.Frame);
                engine->FlushLoopbackQueue(channel);
                std::this_thread::yield();
            }
        });
        std::this_thread::sleep_for(milliseconds(3));
        stop.store(true);
        pusher.join();
        engine.reset();
        for (ProtocolModule* m : {&otherModule}) {
            DiagPlatformQueue::ClearSendQueue(m);
            DiagPlatformQueue::ClearResponseQueue(m);
            DiagPlatformQueue::ClearPeriodicQueue(m);
        }
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        EXPECT_TRUE(ChannelMap().empty());
    }
    keeper.reset();
    EXPECT_FALSE(callback.SentFrames().empty());
}

}  // namespace
