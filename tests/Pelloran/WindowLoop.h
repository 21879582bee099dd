#pragma once

// The bounded wait of the window tests: the window loop of the installed
// backend (headless or GTK) runs until a condition holds, for a limited time,
// so that a condition that never comes fails its test, naming what it waited
// for, instead of hanging the test program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "Kestrune/ui/UIBackend.h"
#include "Kestrune/ui/UIMessageQueue.h"

namespace testsupport {

// Runs the window loop until `done` holds or `limit` has passed. Meanwhile a
// thread wakes the loop every 20 ms, through the descriptor the backends
// wait on, so that it sees the time run out, and conditions that another
// thread changes without a window message. Such a wake finds no message; the
// loops, the product's own modal ones among them, take it as they take any
// other. Window thread only.
inline ::testing::AssertionResult RunWindowsUntil(
    const std::function<bool()>& done, std::string_view what,
    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::mutex mutex;
    std::condition_variable stopped;
    bool stop = false;
    std::thread waker([&] {
        const int fd = DuiLib::WindowMessageQueue::Instance().WakeFd();
        std::unique_lock lock(mutex);
        while (!stopped.wait_for(lock, std::chrono::milliseconds(20), [&] { return stop; })) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
        }
    });
    DuiLib::CurrentBackend().RunUntil([&] { return done() || std::chrono::steady_clock::now() >= deadline; });
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    stopped.notify_all();
    waker.join();
    if (done())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what;
}

}  // namespace testsupport
