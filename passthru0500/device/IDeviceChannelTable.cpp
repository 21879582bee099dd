/*
 * Keeps a mutex-guarded ordered set of channel ids and a condition variable on which the repeat
 * worker sleeps. Add, Clear and WakeAll signal that condition; PauseUntil and WalkWhenFilled
 * recheck their own predicates after a wake.
 */
#include "passthru0500/device/IDeviceChannelTable.h"

namespace pelloran50 {

void RepeatChannelMap::Add(uint32_t channelId) {
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Ids.insert(channelId);
    }
    // Notifying after the lock is released lets the woken worker take it without blocking on this
    // thread.
    m_Changed.notify_all();
}

void RepeatChannelMap::Remove(uint32_t channelId) {
    std::lock_guard<std::mutex> lock(m_Lock);
    // Nothing is signalled, since no wait here ends because an id left.
    m_Ids.erase(channelId);
}

bool RepeatChannelMap::Contains(uint32_t channelId) const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Ids.count(channelId) != 0;
}

void RepeatChannelMap::Clear() {
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Ids.clear();
    }
    m_Changed.notify_all();
}

void RepeatChannelMap::WakeAll() {
    // Taking the lock orders the wake after a waiter's look at its stop
    // condition, so the wake cannot fall between that look and the wait.
    { std::lock_guard<std::mutex> lock(m_Lock); }
    m_Changed.notify_all();
}

void RepeatChannelMap::PauseUntil(std::chrono::steady_clock::time_point deadline,
                                  const std::function<bool()>& stopped) {
    std::unique_lock<std::mutex> lock(m_Lock);
    // An Add during the pause only causes another look at `stopped`; the deadline still holds.
    m_Changed.wait_until(lock, deadline, stopped);
}

bool RepeatChannelMap::WalkWhenFilled(const std::function<bool()>& stopped,
                                      const std::function<void(uint32_t)>& visit) {
    std::unique_lock<std::mutex> lock(m_Lock);
    m_Changed.wait(lock, [&] { return !m_Ids.empty() || stopped(); });
    // A stop wins even when ids are present.
    if (stopped())
        return false;
    for (uint32_t id : m_Ids)
        visit(id);
    return true;
}

}  // namespace pelloran50
