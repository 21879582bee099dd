#include "common/AdaptiveSpin.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>

namespace common {

bool AdaptiveSpin::SeveralCpus() {
    static const bool several = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0)
            return false;
        return CPU_COUNT(&set) > 1;
    }();
    return several;
}

void AdaptiveSpin::Yield() {
    ::sched_yield();
}

void PushSpin::Pushed() {
    m_LastPushNs.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(),
        std::memory_order_relaxed);
    m_Pushes.fetch_add(1, std::memory_order_release);
}

void PushSpin::Learn(const Mark& mark) {
    Clock::duration waited = Clock::now() - mark.Start;
    if (PushedSince(mark)) {
        const std::chrono::nanoseconds pushedAt(m_LastPushNs.load(std::memory_order_relaxed));
        waited =
            std::max(Clock::duration::zero(), std::min(waited, pushedAt - mark.Start.time_since_epoch()));
    }
    m_Spin.Learn(waited);
}

bool ReceiveSpin::Watch(int fd) {
    if (!m_Watch)
        return false;
    m_Watch = false;
    return m_Spin.Spin([fd] {
        pollfd pfd{fd, POLLIN, 0};
        return ::poll(&pfd, 1, 0) != 0;
    });
}

}  // namespace common
