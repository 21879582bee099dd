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
// spin would only hold up the thread that brings the event. The caller blocks
// as before when the spin ends without the event.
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
            CpuRelax();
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
    static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        asm volatile("yield");
#endif
    }

    const std::chrono::microseconds m_Limit;
    std::atomic<int64_t> m_LastWaitNs{0};
};

}  // namespace common
