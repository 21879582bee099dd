#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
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

// Whether a wait spins follows how long the last one took: a fast link keeps
// spinning, a slow one stops at once and starts again when it gets fast.
TEST(AdaptiveSpin, SpinsOnlyWhileTheLastWaitEndedWithinTheSpinTime) {
    AdaptiveSpin spin(50us);
    EXPECT_EQ(spin.Worthwhile(), SeveralCpus());  // nothing learned yet: try
    spin.Learn(20us);
    EXPECT_EQ(spin.Worthwhile(), SeveralCpus());
    spin.Learn(50us);
    EXPECT_EQ(spin.Worthwhile(), SeveralCpus());
    spin.Learn(51us);
    EXPECT_FALSE(spin.Worthwhile());
    int asked = 0;
    EXPECT_FALSE(spin.Spin([&] { return ++asked > 0; }));
    EXPECT_EQ(asked, 0);  // not even looked at
    spin.Learn(3ms);
    EXPECT_FALSE(spin.Worthwhile());
    spin.Learn(10us);
    EXPECT_EQ(spin.Worthwhile(), SeveralCpus());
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

}  // namespace
