// The wake signal that queue waiters sleep on without holding the queue's lock.
#include "common/WakeSignal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "common/DeliveryWakes.h"

namespace {

using namespace std::chrono_literals;
using Clock = common::WakeSignal::Clock;

// A notification after the mark ends the wait at once, even one given before
// the waiter went to sleep; one given before the mark does not.
TEST(WakeSignal, OnlyANotificationAfterTheMarkEndsTheWait) {
    common::WakeSignal signal;
    const uint32_t before = signal.Mark();
    signal.NotifyAll();
    auto start = Clock::now();
    signal.WaitFor(before, 30s);
    EXPECT_LT(Clock::now() - start, 10s);

    const uint32_t after = signal.Mark();
    EXPECT_NE(after, before);
    start = Clock::now();
    signal.WaitFor(after, 50ms);
    EXPECT_GE(Clock::now() - start, 50ms);
}

// Two threads hand a turn back and forth, each sleeping on the other's
// signal, as a reader and a receive thread do: a wake-up lost between a
// waiter's look and its sleep would leave one of them asleep until its
// deadline.
TEST(WakeSignal, NoWakeUpIsLostBetweenTheLookAndTheSleep) {
    constexpr int kTurns = 10000;
    std::mutex mutex;
    int turn = 0;  // even: the first thread's move, odd: the second's
    common::WakeSignal signals[2];
    const auto play = [&](int side) {
        for (int n = side; n < kTurns; n += 2) {
            // A lost wake-up sleeps out the whole 20 s; a kept one ends the
            // sleep within microseconds of the move.
            const auto start = Clock::now();
            const bool mine = signals[side].WaitUntil(start + 20s, [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return turn == n;
            });
            if (!mine || Clock::now() - start >= 10s)
                return false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++turn;
            }
            signals[1 - side].NotifyAll();
        }
        return true;
    };
    bool secondDone = false;
    std::thread second([&] { secondDone = play(1); });
    const bool firstDone = play(0);
    second.join();
    EXPECT_TRUE(firstDone);
    EXPECT_TRUE(secondDone);
    EXPECT_EQ(turn, kTurns);
}

// Given during a delivery, a signal's wake-up waits for the hold's end.
TEST(WakeSignal, NotifiedInsideADeliveryHoldOnceTheHoldEnds) {
    auto signal = std::make_shared<common::WakeSignal>();
    const uint32_t mark = signal->Mark();
    {
        common::DeliveryWakes hold;
        common::DeliveryWakes::Notify(signal, *signal);
        common::DeliveryWakes::Notify(signal, *signal);
        EXPECT_EQ(signal->Mark(), mark);
    }
    EXPECT_EQ(signal->Mark(), mark + 1);  // once for the two

    common::DeliveryWakes::Notify(signal, *signal);  // no hold: at once
    EXPECT_EQ(signal->Mark(), mark + 2);
}

}  // namespace
