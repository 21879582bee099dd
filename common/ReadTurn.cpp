#include "common/ReadTurn.h"

#include <sched.h>

namespace common {

int64_t ReadTurn::NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ReadTurn::StandAside(std::unique_lock<std::mutex>& turn, const std::function<bool()>& end) {
    m_Awake.store(false);
    if (turn.owns_lock())
        turn.unlock();
    for (;;) {
        const uint32_t mark = m_AsideSignal.Mark();
        if (end())
            break;
        if (m_Wanted.load() == 0 && !m_CallerReading.load()) {
            const bool asked = m_ResumeWanted.exchange(false);
            const bool quiet = NowNs() - m_LastCallerRead.load() >= std::chrono::nanoseconds(kGrace).count();
            if ((asked || quiet) && turn.try_lock()) {
                m_Awake.store(true);
                return;
            }
        }
        if (m_CallerReading.load()) {
            // A caller may sleep in its read for long: the thread sleeps
            // until it gives the turn back (then the grace begins), not in
            // steps of the grace.
            m_WakeOnGiveBack.store(true);
            if (m_CallerReading.load())
                m_AsideSignal.WaitFor(mark, kLongestAside);
            continue;
        }
        m_AsideSignal.WaitFor(mark, kGrace);
    }
    // The thread ends: once no caller reads any more.
    turn.lock();
    m_Awake.store(true);
}

void ReadTurn::Reset() {
    m_ResumeWanted.store(false);
    m_CallerEnd.store(0);
}

bool ReadTurn::Take() {
    // A receive thread asked back comes first.
    if (m_ResumeWanted.load())
        return false;
    if (!m_Turn.try_lock()) {
        bool got = false;
        if (m_Awake.load()) {
            m_Wanted.fetch_add(1);
            const auto end = std::chrono::steady_clock::now() + kTakeWait;
            for (;;) {
                if (m_Turn.try_lock()) {
                    got = true;
                    break;
                }
                if (!m_Awake.load() || std::chrono::steady_clock::now() >= end)
                    break;
                ::sched_yield();
            }
            m_Wanted.fetch_sub(1);
        }
        if (!got) {
            // Asleep in poll, the receive thread reads for this caller; but
            // when another caller reads, the thread must take over once that
            // caller is done, as this one now waits without reading.
            if (m_CallerReading.load())
                m_ResumeWanted.store(true);
            return false;
        }
    }
    m_CallerReading.store(true);
    m_Reader.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void ReadTurn::GiveBack() {
    m_LastCallerRead.store(NowNs());
    m_Reader.store(std::thread::id(), std::memory_order_relaxed);
    m_CallerReading.store(false);
    m_Turn.unlock();
    if (m_WakeOnGiveBack.exchange(false) || m_ResumeWanted.load())
        Wake();
}

void ReadTurn::AskBack(int end) {
    if (end != 0)
        m_CallerEnd.store(end);
    m_ResumeWanted.store(true);
}

}  // namespace common
