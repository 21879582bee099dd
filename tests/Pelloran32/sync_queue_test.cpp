// The bounded queue: limit + 1, front insertion, walks that remove entries,
// reply waits and GlobalStop.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Src/J2534/SyncQueue.h"
#include "Src/Library/LibraryState.h"

namespace {

using pelloran32::DiagPlatformFrame;
using pelloran32::SyncQueue;
using Clock = std::chrono::steady_clock;

// These tests drive a SyncQueue of heap-allocated frames through adds, walks and timed waits, some
// with a second thread playing the box. A frame built here is passed by Add to WriteQueue, whose
// maker callback creates the stored entry; visitors then receive the queue and that entry. A
// visitor returns true to accept and end the walk, or false to go on, and one that removes its
// entry calls EraseVisited before deleting it. GlobalStop and ConsoleOutput are shared by the
// whole process, so tests that change them must have them put back.
DiagPlatformFrame Frame(uint8_t cmd, uint8_t subCmd, uint8_t counter = 0) {
    DiagPlatformFrame f;
    f.Cmd = cmd;
    f.SubCmd = subCmd;
    f.Counter = counter;
    return f;
}

// Entries are plain copies; the test frees whatever is left.
class SyncQueueTest : public testing::Test {
protected:
    // Clears GlobalStop so that a stop does not reach the next test, then frees what is left.
    // Returning false keeps the walk going to the last entry, and erasing first means the queue
    // never holds a deleted pointer.
    void TearDown() override {
        pelloran32::GlobalStop.store(false);
        m_Queue.WalkIgnoringStop([](SyncQueue& q, DiagPlatformFrame* e) {
            q.EraseVisited();
            delete e;
            return false;
        });
    }
    bool Add(uint8_t cmd, uint8_t subCmd, uint8_t counter = 0, bool front = false) {
        return m_Queue.WriteQueue(Frame(cmd, subCmd, counter), front, Copy);
    }
    // Lists the entries in walk order by their Counter, which the tests use as an identity;
    // nothing is removed.
    std::vector<uint8_t> Counters() {
        std::vector<uint8_t> out;
        m_Queue.VisitAll([&](SyncQueue&, DiagPlatformFrame* e) {
            out.push_back(e->Counter);
            return false;
        });
        return out;
    }
    static DiagPlatformFrame* Copy(const DiagPlatformFrame& r) { return new DiagPlatformFrame(r); }

    SyncQueue m_Queue;
};

TEST_F(SyncQueueTest, AcceptsOneEntryMoreThanItsLimitAndLogsTheRefusal) {
    // With limit 2, adds at sizes 0, 1 and 2 succeed; the fourth finds size 3, above the limit,
    // and is refused.
    m_Queue.SetMaxSize(2);
    EXPECT_TRUE(Add(1, 1));
    EXPECT_TRUE(Add(1, 2));
    EXPECT_TRUE(Add(1, 3));
    pelloran32::ConsoleOutput.store(true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Add(1, 4));
    const std::string log = testing::internal::GetCapturedStderr();
    pelloran32::ConsoleOutput.store(false);
    // The spelling has to match the logged text exactly.
    EXPECT_NE(log.find("WriteQueue is Fullly m_QueueMaxSize=2, size=3"), std::string::npos) << log;
    EXPECT_EQ(m_Queue.Size(), 3u);
}

TEST_F(SyncQueueTest, LimitZeroHoldsOneEntryAndNullMakerRefuses) {
    // No SetMaxSize call comes before this, so the queue still has its initial limit of 0.
    EXPECT_TRUE(Add(1, 1));
    EXPECT_FALSE(Add(1, 2));
    SyncQueue other;
    // Leaves room, so the refusal below can only come from the maker returning null.
    other.SetMaxSize(5);
    EXPECT_FALSE(other.WriteSendQueue(
        Frame(1, 1), [](const DiagPlatformFrame&) -> DiagPlatformFrame* { return nullptr; }));
    EXPECT_TRUE(other.Empty());
}

TEST_F(SyncQueueTest, FrontEntryIsWalkedFirstAndVisitorsMayRemoveTheirEntry) {
    m_Queue.SetMaxSize(10);
    Add(1, 1, 1);
    Add(1, 1, 2);
    Add(1, 1, 3);
    Add(1, 1, 9, true);
    EXPECT_EQ(Counters(), (std::vector<uint8_t>{9, 1, 2, 3}));

    // Remove every other entry during one walk.
    int seen = 0;
    // The walk meets 9, 1, 2, 3 and removes those at positions 0 and 2, leaving 1 and 3. A count
    // of 4 shows that removal neither skips nor repeats a neighbour.
    m_Queue.VisitAll([&](SyncQueue& q, DiagPlatformFrame* e) {
        if (seen++ % 2 == 0) {
            q.EraseVisited();
            delete e;
        }
        return false;
    });
    EXPECT_EQ(seen, 4);
    EXPECT_EQ(Counters(), (std::vector<uint8_t>{1, 3}));
}

TEST_F(SyncQueueTest, ReplyWaitEndsWhenTheReplyIsNotified) {
    m_Queue.SetMaxSize(10);
    const DiagPlatformFrame request = Frame(0x40, 0x09, 7);
    std::thread box([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        Add(0x80, 0x09, 7);
        m_Queue.NotifyResponseWaiters();
    });
    const auto start = Clock::now();
    uint8_t found = 0;
    const bool accepted = m_Queue.IteratorQueue(request, 2000, [&](SyncQueue&, DiagPlatformFrame* e) {
        found = e->Counter;
        return true;
    });
    // Taken before the join, so the box thread's own ending is not counted. Staying below 1500 ms
    // of the 2000 ms allowed shows that the reply ended the wait.
    const auto waited = Clock::now() - start;
    box.join();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(found, 7);
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

// Adds skip the wake-up when nobody waits; a wait that begins just as an
// entry goes in must still end with it, never at its time-out.
TEST_F(SyncQueueTest, EveryWaitRacingAnAddEndsWithTheEntry) {
    m_Queue.SetMaxSize(10);
    // Removes the entry it accepts, so every round starts with an empty queue and cannot be
    // satisfied by a leftover.
    auto take = [](SyncQueue& q, DiagPlatformFrame* e) {
        q.EraseVisited();
        delete e;
        return true;
    };
    for (int round = 0; round < 500; ++round) {
        std::thread box([&] { Add(0x80, 0x09); });
        const auto start = Clock::now();
        // Even rounds race the reply wait and odd rounds the receive wait, 250 of each.
        const bool found = round % 2 == 0 ? m_Queue.IteratorQueue(Frame(0x40, 0x09), 20000, take)
                                          : m_Queue.IteratorReadReceiveQueue(20000, take);
        // Joined before the ASSERTs, because returning from the test with a joinable thread would
        // terminate the process.
        box.join();
        ASSERT_TRUE(found) << round;
        // A missed wake-up could still find the entry when the 20 s run out, so the elapsed time
        // is checked as well as the result.
        ASSERT_LT(Clock::now() - start, std::chrono::milliseconds(10000)) << round;
    }
}

TEST_F(SyncQueueTest, ReplyWaitFindsAnUnnotifiedReplyAtItsNextCheck) {
    m_Queue.SetMaxSize(10);
    std::thread box([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        Add(0x80, 0x09);
    });
    const auto start = Clock::now();
    EXPECT_TRUE(
        m_Queue.IteratorQueue(Frame(0x40, 0x09), 3000, [](SyncQueue&, DiagPlatformFrame*) { return true; }));
    // Below the 3000 ms time-out, so the reply was found during the wait and not by a last look at
    // its end.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    box.join();
}

TEST_F(SyncQueueTest, Reply61_1FEndsTheWaitOfAnyRequest) {
    m_Queue.SetMaxSize(10);
    Add(0x61, 0x1F);
    // The request's SubCmd is 0x09, so this entry does not match it by SubCmd as the replies in
    // the other tests do.
    EXPECT_TRUE(m_Queue.IteratorQueue(Frame(0x40, 0x09), 1000, [](SyncQueue&, DiagPlatformFrame* e) {
        return e->Cmd == 0x61 && e->SubCmd == 0x1F;
    }));
}

TEST_F(SyncQueueTest, TimeOutWithOnlyUnrelatedEntriesStillWalksThemOnce) {
    m_Queue.SetMaxSize(10);
    Add(0x80, 0x05);
    int visits = 0;
    EXPECT_FALSE(m_Queue.IteratorQueue(Frame(0x40, 0x09), 120, [&](SyncQueue&, DiagPlatformFrame*) {
        ++visits;
        return false;
    }));
    // One visit means the unmatched entry was not shown to the visitor at each check, only in a
    // single walk.
    EXPECT_EQ(visits, 1);
}

TEST_F(SyncQueueTest, ZeroTimeOutOnAnEmptyQueueReturnsAtOnce) {
    // Output is switched on so that any line the two calls logged would be captured; none is
    // expected.
    pelloran32::ConsoleOutput.store(true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(
        m_Queue.IteratorQueue(Frame(0x40, 0x09), 0, [](SyncQueue&, DiagPlatformFrame*) { return true; }));
    EXPECT_FALSE(m_Queue.IteratorReadReceiveQueue(0, [](SyncQueue&, DiagPlatformFrame*) { return true; }));
    const std::string log = testing::internal::GetCapturedStderr();
    pelloran32::ConsoleOutput.store(false);
    EXPECT_TRUE(log.empty()) << log;
}

TEST_F(SyncQueueTest, ReceiveWaitTimesOutAfterItsTimeOut) {
    const auto start = Clock::now();
    EXPECT_FALSE(m_Queue.IteratorReadReceiveQueue(100, [](SyncQueue&, DiagPlatformFrame*) { return true; }));
    // Only a lower bound: a loaded machine may wake the thread late, but the wait must not end
    // early.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(SyncQueueTest, GlobalStopEndsWaitsAndWalksButNotTheClearingWalk) {
    m_Queue.SetMaxSize(10);
    Add(0x80, 0x05);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set before the wake-up; in the other order a waiter could wake, see no stop and go back
        // to sleep.
        pelloran32::GlobalStop.store(true);
        SyncQueue::WakeAllWaiters();
    });
    const auto start = Clock::now();
    // The visitor would accept the queued entry, so false shows that the stop also prevents a walk
    // at the end of the wait.
    EXPECT_FALSE(
        m_Queue.IteratorQueue(Frame(0x40, 0x09), 10000, [](SyncQueue&, DiagPlatformFrame*) { return true; }));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5000));
    stopper.join();

    auto accept = [](SyncQueue&, DiagPlatformFrame*) { return true; };
    EXPECT_FALSE(m_Queue.WalkUntilAccepted(accept));
    EXPECT_FALSE(m_Queue.IteratorReadReceiveQueue(10000, accept));
    // SubCmd 0x05 matches the queued entry, so without the stop this would be accepted even with a
    // zero time-out.
    EXPECT_FALSE(m_Queue.IteratorQueue(Frame(0x40, 0x05), 0, accept));
    EXPECT_TRUE(m_Queue.IteratorClearMessageQueue(accept));
}

}  // namespace
