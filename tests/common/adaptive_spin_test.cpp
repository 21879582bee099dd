#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/AdaptiveSpin.h"

namespace {

using namespace std::chrono_literals;
using common::AdaptiveSpin;

bool SeveralCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

TEST(AdaptiveSpin, EndsWithTheEventOrWithItsTime) {
    if (!SeveralCpus())
        GTEST_SKIP() << "one CPU: the spin is never tried";
    AdaptiveSpin spin(1ms);
    EXPECT_TRUE(spin.Spin([] { return true; }));
    EXPECT_FALSE(spin.Spin([] { return false; }));  // returns once its time is over

    // An event set by another thread while the spin is under way ends it.
    AdaptiveSpin patient(std::chrono::duration_cast<std::chrono::microseconds>(10s));
    std::atomic<bool> flag{false};
    std::thread setter([&] { flag.store(true); });
    EXPECT_TRUE(patient.Spin([&] { return flag.load(); }));
    setter.join();
}

// A queue's waiter spins until a push after its mark; spins that see no push
// make it rest as RestingSpin does.
TEST(PushSpin, SpinsForThePushAfterItsMarkAndRestsWhenNoneComes) {
    if (!SeveralCpus())
        GTEST_SKIP() << "one CPU: the spin is never tried";
    const auto never = [] { return false; };
    common::PushSpin patient(std::chrono::duration_cast<std::chrono::microseconds>(10s));
    const common::PushSpin::Mark waiting = patient.Begin();
    EXPECT_FALSE(patient.PushedSince(waiting));
    std::thread pusher([&] { patient.Pushed(); });
    EXPECT_TRUE(patient.Spin(waiting, never));  // a push from another thread ends it
    pusher.join();
    EXPECT_TRUE(patient.PushedSince(waiting));

    common::PushSpin spin(50us);
    for (int i = 0; i < common::RestingSpin::kRestAfterMisses; ++i)
        EXPECT_FALSE(spin.Spin(spin.Begin(), never)) << "spin " << i;
    int asked = 0;
    const common::PushSpin::Mark mark = spin.Begin();
    spin.Pushed();
    EXPECT_FALSE(spin.Spin(mark, [&] { return ++asked < 0; }));  // resting: not even looked at
    EXPECT_EQ(asked, 0);
}

// A push counts only once the pusher has finished its delivery: a waiter
// that went for the lock at the first push would meet the pusher there.
TEST(PushSpin, APushCountsOnceItsDeliveryIsSettled) {
    if (!SeveralCpus())
        GTEST_SKIP() << "one CPU: the spin is never tried";
    const auto never = [] { return false; };
    common::PushSpin spin(1000us);
    common::PushSpin::Mark mark = spin.Begin();
    spin.Pushed();
    EXPECT_FALSE(spin.Spin(mark, never, [] { return false; }));  // still delivering: spun its time
    EXPECT_TRUE(spin.Spin(mark, never, [] { return true; }));

    common::PushSpin patient(std::chrono::duration_cast<std::chrono::microseconds>(10s));
    mark = patient.Begin();
    std::atomic<bool> delivering{true};
    std::thread pusher([&] {
        patient.Pushed();
        patient.Pushed();
        delivering.store(false);
    });
    EXPECT_TRUE(patient.Spin(mark, never, [&] { return !delivering.load(); }));
    EXPECT_FALSE(delivering.load());
    pusher.join();
}

// A receive thread watches its socket once after each delivery, until bytes
// come or the spin time is over.
TEST(ReceiveSpin, WatchesOnceAfterEachDeliveryUntilBytesCome) {
    if (!SeveralCpus())
        GTEST_SKIP() << "one CPU: the spin is never tried";
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    common::ReceiveSpin spin(std::chrono::duration_cast<std::chrono::microseconds>(10s));
    const char byte = 1;
    ASSERT_EQ(::write(fds[1], &byte, 1), 1);
    EXPECT_FALSE(spin.Watch(fds[0]));  // no delivery yet: not looked at

    spin.Delivered();
    EXPECT_TRUE(spin.Watch(fds[0]));
    EXPECT_FALSE(spin.Watch(fds[0]));  // once per delivery

    // Bytes written by another thread while the watch is under way end it.
    char drained = 0;
    ASSERT_EQ(::read(fds[0], &drained, 1), 1);
    spin.Delivered();
    std::thread writer([&] { (void)!::write(fds[1], &byte, 1); });
    EXPECT_TRUE(spin.Watch(fds[0]));
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

// Watches that see nothing several times in a row (a slow link) make the
// thread rest; while it rests, one delivery in kProbeEvery is still watched
// after, and a watch that sees bytes ends the rest. How late the bytes were
// seen does not count: a thread woken from poll always sees them late.
TEST(ReceiveSpin, RestsAfterEmptyWatchesAndProbesItsWayBack) {
    if (!SeveralCpus())
        GTEST_SKIP() << "one CPU: the spin is never tried";
    using common::ReceiveSpin;
    using common::RestingSpin;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ReceiveSpin spin(20ms);
    for (int i = 0; i < RestingSpin::kRestAfterMisses; ++i) {
        spin.Delivered();
        EXPECT_FALSE(spin.Watch(fds[0])) << "watch " << i;  // nothing came
    }

    const char byte = 1;
    ASSERT_EQ(::write(fds[1], &byte, 1), 1);
    for (int i = 1; i < RestingSpin::kProbeEvery; ++i) {
        spin.Delivered();
        EXPECT_FALSE(spin.Watch(fds[0])) << "delivery " << i << " of the rest";  // readable, not looked at
    }
    spin.Delivered();
    EXPECT_TRUE(spin.Watch(fds[0]));  // the probe
    spin.Delivered();
    EXPECT_TRUE(spin.Watch(fds[0]));  // watching after every delivery again

    // One empty watch alone does not make it rest.
    char drained = 0;
    ASSERT_EQ(::read(fds[0], &drained, 1), 1);
    spin.Delivered();
    EXPECT_FALSE(spin.Watch(fds[0]));
    ASSERT_EQ(::write(fds[1], &byte, 1), 1);
    spin.Delivered();
    EXPECT_TRUE(spin.Watch(fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);
}

// The mutex is taken whether its holder lets go at once, within the spin or
// only after the spin gave up, and is taken once: the spin's own try that
// succeeds must not be followed by a blocking lock.
TEST(LockSpinning, TakesTheMutexOnceHoweverLateItsHolderLetsGo) {
    common::RestingSpin spin(20ms);
    for (const auto held : {0ms, 2ms, 60ms}) {
        std::mutex mutex;
        std::atomic<bool> locked{false};
        std::thread holder([&] {
            std::lock_guard<std::mutex> hold(mutex);
            locked.store(true);
            std::this_thread::sleep_for(held);
        });
        while (!locked.load())
            std::this_thread::yield();
        std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
        common::LockSpinning(lock, spin);
        EXPECT_TRUE(lock.owns_lock()) << held.count() << " ms";
        std::thread other([&] { EXPECT_FALSE(mutex.try_lock()) << held.count() << " ms"; });
        other.join();
        lock.unlock();
        holder.join();
    }
}

}  // namespace
