#include "common/WakeSignal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace common {
namespace {

// The futex calls on the count; the kernel compares the count with `expected`
// under its own lock, so a notification between the caller's look and the
// sleep is never lost.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec& relative) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &relative, nullptr,
            0);
}

void FutexWakeAll(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

void WakeSignal::WaitFor(uint32_t mark, Clock::duration timeout) {
    if (timeout <= Clock::duration::zero())
        return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    const timespec relative{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // Counted as asleep before the last look at the count: a NotifyAll that
    // the look misses sees the sleeper and wakes it (both sides order their
    // write before their read).
    m_Sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (m_Notified.load(std::memory_order_seq_cst) == mark)
        FutexWait(m_Notified, mark, relative);
    m_Sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

void WakeSignal::NotifyAll() {
    m_Notified.fetch_add(1, std::memory_order_seq_cst);
    if (m_Sleepers.load(std::memory_order_seq_cst) != 0)
        FutexWakeAll(m_Notified);
}

}  // namespace common
