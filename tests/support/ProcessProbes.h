#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

namespace testsupport {

// The threads of this process now that have not begun to exit (from
// /proc/self/task). A joined thread can still be listed for a moment, as
// exiting: the kernel lets the joiner go before it takes the thread's entry
// away. It is not counted, so a count taken right after a join is the same
// every time.
std::size_t ThreadCount();

// Whether the thread count comes to `count` within `timeout`: threads that
// were told to end may take a while to get there on a busy machine.
bool ThreadCountComesTo(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// The processor time this process has used so far, user and system.
std::chrono::microseconds ProcessCpuTime();

// Looks at `pred` every 2 ms until it holds (true) or `timeout` has passed
// (false). For states that give no signal to wait on, such as a thread count.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace testsupport
