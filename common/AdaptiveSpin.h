#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace common {

// A short spin before a blocking wait, for an event that usually comes within
// microseconds of the wait's start: waking a sleeping thread on an idle CPU
// can cost more than the wait itself. Never on a single CPU, where the spin
// would only hold up the thread that brings the event. Each turn of the spin
// yields the CPU. The caller blocks as before when the spin ends without the
// event. RestingSpin decides when spinning pays.
class AdaptiveSpin {
public:
    using Clock = std::chrono::steady_clock;

    explicit AdaptiveSpin(std::chrono::microseconds limit) : m_Limit(limit) {}

    // Spins until `ready()` is true or the spin time is over; true when it
    // became true. Returns false at once on a single CPU.
    template <typename Ready>
    bool Spin(Ready&& ready) const {
        if (!Worthwhile())
            return false;
        const Clock::time_point end = Clock::now() + m_Limit;
        for (;;) {
            if (ready())
                return true;
            if (Clock::now() >= end)
                return false;
            Yield();
        }
    }

    // Whether a wait spins at all: only when this process may run on more
    // than one CPU (read once).
    static bool Worthwhile();

private:
    // Gives the CPU to any other thread ready on it. The thread that the
    // waiter itself just woke (the peer it wrote to) is often put on the
    // waiter's own CPU: a plain busy loop would hold it off until the spin
    // ends, and with it the very event the spin waits for.
    static void Yield();

    const std::chrono::microseconds m_Limit;
};

// A spin that judges by what its spins saw, not by how long the event took:
// a thread that slept learns of its event only once it is woken, late even
// on a fast link, and a rule on that time would stop spinning for good after
// one slow event. It rests after kRestAfterMisses spins in a row that saw
// nothing (a slow link, such as a box over Wi-Fi, spins a few times and then
// seldom), and while it rests it still spins on one try in kProbeEvery,
// which turns the spin back on when the link has got fast. Never on a single
// CPU. Any thread may use it.
class RestingSpin {
public:
    // Empty spins in a row after which it rests.
    static constexpr int kRestAfterMisses = 4;
    // While resting, one try in this many still spins.
    static constexpr int kProbeEvery = 16;

    explicit RestingSpin(std::chrono::microseconds limit) : m_Spin(limit) {}

    // Spins until `ready()` is true or the spin time is over, unless
    // resting; true when it became true.
    template <typename Ready>
    bool Spin(Ready&& ready) {
        if (!m_Spin.Worthwhile())
            return false;
        const int misses = m_Misses.load(std::memory_order_relaxed);
        if (misses >= kRestAfterMisses && m_Rested.fetch_add(1, std::memory_order_relaxed) + 1 < kProbeEvery)
            return false;
        m_Rested.store(0, std::memory_order_relaxed);
        const bool seen = m_Spin.Spin(ready);
        m_Misses.store(seen ? 0 : std::min(misses + 1, kRestAfterMisses), std::memory_order_relaxed);
        return seen;
    }

private:
    AdaptiveSpin m_Spin;
    std::atomic<int> m_Misses{0};
    std::atomic<int> m_Rested{0};  // tries without a spin since it began to rest
};

// The same for the waiters of a queue: a waiter spins a little while for the
// next push before it sleeps, resting as RestingSpin does when its spins see
// no push.
class PushSpin {
public:
    // Where a wait began: the pushes so far.
    struct Mark {
        uint64_t Pushes;
    };

    explicit PushSpin(std::chrono::microseconds limit) : m_Spin(limit) {}

    // After each push.
    void Pushed() { m_Pushes.fetch_add(1, std::memory_order_release); }
    Mark Begin() const { return {m_Pushes.load(std::memory_order_relaxed)}; }
    bool PushedSince(const Mark& mark) const {
        return m_Pushes.load(std::memory_order_acquire) != mark.Pushes;
    }
    // Spins until a push after `mark` or `stop()`; true when either came.
    // Call it without the queue's lock.
    template <typename Stop>
    bool Spin(const Mark& mark, Stop&& stop) {
        return Spin(mark, stop, [] { return true; });
    }
    // The same, but a push counts only once `settled()`: the pusher has
    // finished the delivery the push belongs to. A waiter that took the
    // queue's lock at the first push of a delivery would meet the pusher
    // there again at the next one, and both would pay for it in system calls.
    template <typename Stop, typename Settled>
    bool Spin(const Mark& mark, Stop&& stop, Settled&& settled) {
        return m_Spin.Spin([&] { return (PushedSince(mark) && settled()) || stop(); });
    }

private:
    RestingSpin m_Spin;
    std::atomic<uint64_t> m_Pushes{0};
};

// Takes the mutex of `lock`, spinning a little while on it first (as `spin`
// judges) rather than sleeping at once: a holder that was preempted just
// after its system call (a write whose peer was woken on the writer's own
// CPU) lets go within microseconds, sooner than a sleeper is woken.
template <typename Lock>
void LockSpinning(Lock& lock, RestingSpin& spin) {
    if (lock.try_lock())
        return;
    if (!spin.Spin([&lock] { return lock.try_lock(); }))
        lock.lock();
}

// The same for a receive thread and its socket: after a delivery, the answer
// to what the delivery let a caller send usually comes within microseconds,
// sooner than a receive thread asleep in poll is woken. The thread watches
// the socket a little while after each delivery, resting as RestingSpin
// does. Used by the receive thread alone.
class ReceiveSpin {
public:
    explicit ReceiveSpin(std::chrono::microseconds limit) : m_Spin(limit) {}

    // A delivery ended: the next Watch may spin.
    void Delivered() { m_Watch = true; }
    // After a delivery (once), spins until `fd` is readable or the spin time
    // is over, unless resting; otherwise returns at once. True when it saw
    // `fd` readable. The caller then waits as before.
    bool Watch(int fd) {
        return Watch(fd, [] { return false; });
    }
    // The same, but the spin also ends when `stop()` is true (false is then
    // returned unless `fd` was seen readable).
    template <typename Stop>
    bool Watch(int fd, Stop&& stop) {
        if (!m_Watch)
            return false;
        m_Watch = false;
        bool readable = false;
        m_Spin.Spin([&] {
            readable = Readable(fd);
            return readable || stop();
        });
        return readable;
    }

private:
    // Whether `fd` has something to read (or a hang-up or error), without
    // waiting.
    static bool Readable(int fd);

    RestingSpin m_Spin;
    bool m_Watch = false;
};

}  // namespace common
