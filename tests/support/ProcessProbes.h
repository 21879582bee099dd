#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

namespace testsupport {

// The threads of this process now (from /proc/self/task).
std::size_t ThreadCount();

// Whether the thread count comes to `count` within `timeout`. A joined
// thread can still be listed for a moment: the kernel lets the joiner go
// before it takes the thread's entry away.
bool ThreadCountComesTo(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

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
