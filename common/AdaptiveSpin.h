#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace common {

// A short spin before a blocking wait, for an event that usually comes within
// microseconds of the wait's start: waking a sleeping thread on an idle CPU
// can cost more than the wait itself. It spins only while the event has lately
// come within the spin time (a slow link, such as a box over USB or Wi-Fi,
// never spins after its first wait), and never on a single CPU, where the
// spin would only hold up the thread that brings the event. Each turn of the
// spin yields the CPU. The caller blocks as before when the spin ends without
// the event.
class AdaptiveSpin {
public:
    using Clock = std::chrono::steady_clock;

    explicit AdaptiveSpin(std::chrono::microseconds limit) : m_Limit(limit) {}

    // Spins until `ready()` is true or the spin time is over; true when it
    // became true. Returns false at once when spinning does not pay now.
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

    // The time one wait took from its start to its event (or to its end
    // without one): whether the next wait spins.
    void Learn(Clock::duration waited) {
        m_LastWaitNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count(),
                           std::memory_order_relaxed);
    }

    // Whether the next wait spins.
    bool Worthwhile() const {
        return SeveralCpus() && m_LastWaitNs.load(std::memory_order_relaxed) <=
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(m_Limit).count();
    }

private:
    // True when this process may run on more than one CPU (read once).
    static bool SeveralCpus();
    // Gives the CPU to any other thread ready on it. The thread that the
    // waiter itself just woke (the peer it wrote to) is often put on the
    // waiter's own CPU: a plain busy loop would hold it off until the spin
    // ends, and with it the very event the spin waits for.
    static void Yield();

    const std::chrono::microseconds m_Limit;
    std::atomic<int64_t> m_LastWaitNs{0};
};

// The same for the waiters of a queue: a waiter spins a little while for the
// next push before it sleeps, as long as pushes lately came within the spin
// time after a wait began. The push's own time counts, not the waiter's
// wake-up, so a waiter that slept once because its answer was late starts
// spinning again when answers come soon.
class PushSpin {
public:
    using Clock = std::chrono::steady_clock;

    // Where a wait began: the pushes so far, and when.
    struct Mark {
        uint64_t Pushes;
        Clock::time_point Start;
    };

    explicit PushSpin(std::chrono::microseconds limit) : m_Spin(limit) {}

    // After each push.
    void Pushed();
    Mark Begin() const { return {m_Pushes.load(std::memory_order_relaxed), Clock::now()}; }
    bool PushedSince(const Mark& mark) const {
        return m_Pushes.load(std::memory_order_acquire) != mark.Pushes;
    }
    // Spins until a push after `mark` or `stop()`; true when either came.
    // Call it without the queue's lock.
    template <typename Stop>
    bool Spin(const Mark& mark, Stop&& stop) const {
        return Spin(mark, stop, [] { return true; });
    }
    // The same, but a push counts only once `settled()`: the pusher has
    // finished the delivery the push belongs to. A waiter that took the
    // queue's lock at the first push of a delivery would meet the pusher
    // there again at the next one, and both would pay for it in system calls.
    template <typename Stop, typename Settled>
    bool Spin(const Mark& mark, Stop&& stop, Settled&& settled) const {
        return m_Spin.Spin([&] { return (PushedSince(mark) && settled()) || stop(); });
    }
    // After the wait that began at `mark`, however it ended: learns how soon
    // its push came.
    void Learn(const Mark& mark);

private:
    AdaptiveSpin m_Spin;
    std::atomic<uint64_t> m_Pushes{0};
    std::atomic<int64_t> m_LastPushNs{0};
};

// The same for a receive thread and its socket: after a delivery, the answer
// to what the delivery let a caller send usually comes within microseconds,
// sooner than a receive thread asleep in poll is woken. The thread watches
// the socket a little while after each delivery. It judges by what its
// watches saw, not by how long the bytes took: a thread that slept in poll
// learns of its bytes only once it is woken, late even on a fast link, and a
// rule on that time would stop watching for good after one slow answer. So
// it rests after several watches in a row that saw nothing (a slow link,
// such as a box over Wi-Fi, spins a few times and then seldom), and while it
// rests it still watches after one delivery in kProbeEvery, which turns the
// watch back on when the link has got fast. Used by the receive thread alone.
class ReceiveSpin {
public:
    // Empty watches in a row after which the thread rests.
    static constexpr int kRestAfterMisses = 4;
    // While resting, one delivery in this many is still watched after.
    static constexpr int kProbeEvery = 16;

    explicit ReceiveSpin(std::chrono::microseconds limit) : m_Spin(limit) {}

    // A delivery ended: the next Watch may spin.
    void Delivered() { m_Watch = true; }
    // After a delivery (once), spins until `fd` is readable or the spin time
    // is over, unless resting; otherwise returns at once. True when it saw
    // `fd` readable. The caller then waits as before.
    bool Watch(int fd);

private:
    AdaptiveSpin m_Spin;  // never taught: it spins whenever several CPUs may run the process
    int m_Misses = 0;
    int m_Rested = 0;  // deliveries without a watch since the thread began to rest
    bool m_Watch = false;
};

}  // namespace common
