#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace common {

// A wake-up for threads that wait, without holding a lock, for what another
// thread publishes under its own lock (a queue's push): the waiter takes a
// mark while it still holds the lock and found nothing, lets go, and sleeps
// from that mark; every NotifyAll after the mark ends the sleep.
//
// It does what a condition variable does for such a waiter, but the waiter
// never sleeps holding the lock: a condition variable takes the lock back on
// the way out of its wait and marks it as wanted by another thread, so the
// waiter's next unlock costs a system call even when no thread wants it. A
// NotifyAll with nobody asleep costs no system call either.
//
// Every member may be called on any thread.
class WakeSignal {
public:
    using Clock = std::chrono::steady_clock;

    // The notifications so far: a wait from this mark ends at the next one.
    uint32_t Mark() const { return m_Notified.load(std::memory_order_seq_cst); }

    // Sleeps until a NotifyAll after `mark` or until `timeout` has passed.
    // It may end early: callers look again at what they wait for.
    void WaitFor(uint32_t mark, Clock::duration timeout);

    // Waits until `ready()` is true or the deadline has passed; returns the
    // last `ready()`. It takes whatever lock the state it looks at needs, and
    // whoever changes that state calls NotifyAll after letting go of it.
    template <typename Ready>
    bool WaitUntil(Clock::time_point deadline, Ready&& ready) {
        for (;;) {
            const uint32_t mark = Mark();
            if (ready())
                return true;
            const Clock::time_point now = Clock::now();
            if (now >= deadline)
                return false;
            WaitFor(mark, deadline - now);
        }
    }

    // Ends every wait from a mark taken before this call.
    void NotifyAll();

private:
    std::atomic<uint32_t> m_Notified{0};
    std::atomic<uint32_t> m_Sleepers{0};
};

}  // namespace common
