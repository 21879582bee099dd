/*
 * Keeps a bounded list of entry pointers under a per-queue mutex and lets threads wait for a
 * reply, for any entry or for a stop. An adder builds its entry under the lock and then notifies
 * both wake signals; a waiter marks its signal, tests the queue, and then either reads from the
 * box itself or sleeps on that mark. Once a wait ends, a visitor is walked over the entries with
 * the lock held, and m_Visiting remembers the current node so that the visitor can take it out. A
 * process-wide registry of live queues lets a stop reach all the waiters.
 */
#include "Src/J2534/SyncQueue.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "Src/Nio/NioBase.h"
#include "common/LoadLifetime.h"

namespace pelloran32 {
namespace {

using Clock = std::chrono::steady_clock;

// The longest read of a waiter in the receive thread's place before it looks
// at the stop flag again.
constexpr std::chrono::milliseconds kReadStep{50};

// Every live queue, so that a stop can wake all waiters at once.
std::mutex& RegistryMutex() {
    static auto* mutex = common::FreeAtUnload(new std::mutex());
    return *mutex;
}
// The set has no lock of its own: RegistryMutex must be held for as long as the returned reference
// is used.
std::set<SyncQueue*>& Registry() {
    static auto* registry = common::FreeAtUnload(new std::set<SyncQueue*>());
    return *registry;
}

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

int64_t CurrentTimeMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

SyncQueue::SyncQueue() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().insert(this);
}

// Taking the registry lock makes destruction wait for a running WakeAllWaiters, which therefore
// never notifies the signals of a queue that is already gone.
SyncQueue::~SyncQueue() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().erase(this);
}

// Lowering the limit removes nothing. Entries above it stay, and Add refuses new ones until enough
// have been taken out.
void SyncQueue::SetMaxSize(uint32_t maxSize) {
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    m_QueueMaxSize = maxSize;
}

uint32_t SyncQueue::MaxSize() const {
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    return m_QueueMaxSize;
}

// A snapshot: other threads may add or remove entries as soon as the lock is released, so the
// count must not be relied on for a later step.
std::size_t SyncQueue::Size() const {
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    return m_Queue.size();
}

bool SyncQueue::Empty() const {
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    return m_Queue.empty();
}

// Common path of the three write methods. `fullText` is used as a format and must take two ints,
// the limit and then the current size; `nullText` is printed as plain text.
bool SyncQueue::Add(const DiagPlatformFrame& record, bool front, const Maker& maker, const char* fullText,
                    const char* nullText) {
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        // Refused only when it already holds more than the limit: the queue
        // takes limit + 1 entries, as the box-side flow control expects.
        if (m_Queue.size() > m_QueueMaxSize) {
            LOG_PRINT(fullText, static_cast<int>(m_QueueMaxSize), static_cast<int>(m_Queue.size()));
            return false;
        }
        // The maker runs only after the limit check, so a refused record never produces an entry
        // that somebody would have to free. An empty maker counts as one that returned null.
        DiagPlatformFrame* entry = maker ? maker(record) : nullptr;
        if (entry == nullptr) {
            LOG_PRINT("%s", nullText);
            return false;
        }
        if (front) {
            m_Queue.push_front(entry);
        } else {
            m_Queue.push_back(entry);
        }
    }
    // Waiters sleep without a deadline slice, so every entry wakes them.
    m_ResponseSignal.NotifyAll();
    // Both kinds of waiter are notified because Add cannot tell which wait is used on this queue.
    // The queue lock is already released here, so a woken thread can take it at once.
    m_ReceiveSignal.NotifyAll();
    return true;
}

bool SyncQueue::WriteQueue(const DiagPlatformFrame& record, bool front, const Maker& maker) {
    return Add(record, front, maker, "WriteQueue is Fullly m_QueueMaxSize=%d, size=%d",
               "WriteQueue need to send DFrame Pointer is NULL ");
}

bool SyncQueue::WriteSendQueue(const DiagPlatformFrame& record, const Maker& maker) {
    return Add(record, false, maker, "WriteSendQueue is Fullly m_QueueMaxSize=%d, size=%d",
               "WriteSendQueue need to send DFrame Pointer is NULL");
}

bool SyncQueue::WriteReceiveMessageQueue(const DiagPlatformFrame& record, const Maker& maker) {
    return Add(record, false, maker, "WriteReceiveMessageQueue is Fullly m_QueueMaxSize=%d, size=%d",
               "[error]WriteQueue need to send DFrame Pointer is NULL");
}

// The caller holds m_QueueMutex. This only tells that a reply is present; the entry stays in the
// list for the visitor to find.
bool SyncQueue::HasReplyLocked(const DiagPlatformFrame& request) const {
    return std::any_of(m_Queue.begin(), m_Queue.end(), [&](const DiagPlatformFrame* entry) {
        return entry != nullptr && IsReplyTo(request, *entry);
    });
}

// Removes the failure it finds, so one failure ends one wait. The stamp is compared as well
// because sequence bytes are reused: an old failure with the same three bytes must not end the
// wait of a newer request. The caller holds m_QueueMutex.
bool SyncQueue::TakeFailureLocked(const DiagPlatformFrame& request) {
    for (auto it = m_FailedRequests.begin(); it != m_FailedRequests.end(); ++it) {
        if (it->Cmd == request.Cmd && it->SubCmd == request.SubCmd && it->Counter == request.Counter &&
            it->StampMs == request.StampMs) {
            m_FailedRequests.erase(it);
            return true;
        }
    }
    return false;
}

void SyncQueue::FailRequest(const DiagPlatformFrame& request) {
    // Failures nobody waits for any more must not pile up.
    constexpr std::size_t kKeptFailures = 16;
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        // With 16 failures stored, the 17th pushes out the oldest one.
        if (m_FailedRequests.size() >= kKeptFailures)
            m_FailedRequests.pop_front();
        m_FailedRequests.push_back({request.Cmd, request.SubCmd, request.Counter, request.StampMs});
    }
    m_ResponseSignal.NotifyAll();
}

// The caller holds m_QueueMutex for the whole walk. With `honourStop` set, the stop flag is looked
// at before each entry, so a stop also ends a walk that is half done.
bool SyncQueue::Walk(const Visitor& visitor, bool honourStop) {
    for (auto it = m_Queue.begin(); it != m_Queue.end();) {
        if (honourStop && GlobalStop.load())
            return false;
        // The iterator moves on before the visitor runs: erasing a list node invalidates only
        // iterators to that node, so the walk goes on after EraseVisited.
        auto current = it++;
        m_Visiting = current;
        m_VisitingValid = true;
        const bool accepted = visitor(*this, *current);
        m_VisitingValid = false;
        if (accepted)
            return true;
    }
    return false;
}

// Takes no lock, since the walk that called the visitor already holds it. Clearing the flag makes
// a second call within the same visit do nothing, as does a call outside a walk.
void SyncQueue::EraseVisited() {
    if (!m_VisitingValid)
        return;
    m_Queue.erase(m_Visiting);
    m_VisitingValid = false;
}

// The wait looks for a matching reply, but the walk afterwards offers the visitor every entry from
// the front until it accepts one. This also happens after a time-out if unrelated entries are
// queued, so the visitor must do its own matching.
bool SyncQueue::IteratorQueue(const DiagPlatformFrame& request, uint32_t timeoutMs, const Visitor& visitor,
                              bool* notSent) {
    if (notSent != nullptr)
        *notSent = false;
    if (timeoutMs == 0) {
        if (Empty())
            return false;
    } else {
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::milliseconds(timeoutMs);
        ReceviceQueueCondChange.store(false);
        bool failed = false;
        // A stop counts as ready, and the walk then returns false on it. A recorded failure is
        // looked for before a reply, so it wins when both are present.
        auto ready = [&] {
            if (GlobalStop.load())
                return true;
            std::lock_guard<std::mutex> lock(m_QueueMutex);
            failed = TakeFailureLocked(request);
            return failed || HasReplyLocked(request);
        };
        bool logged = false;
        for (;;) {
            // The mark must be taken before the test. An entry added between the two changes the
            // signal, so the sleep below ends instead of missing it.
            const uint32_t mark = m_ResponseSignal.Mark();
            if (ready())
                break;
            // The deadline is checked after the test, so a reply that arrived just before the time
            // ran out still counts.
            const auto now = Clock::now();
            if (now >= deadline)
                break;
            if (!logged) {
                // Once per wait, not at every wake-up.
                LOG_PRINT("[IteratorQueue]current_time=%lld, inter=%lld，TimeOut=%d\n",
                          static_cast<long long>(CurrentTimeMs()), static_cast<long long>(MsSince(start)),
                          static_cast<int>(timeoutMs));
                logged = true;
            }
            // Best, the waiter reads from the box itself; the step bounds
            // how late a stop is noticed.
            const auto step = std::min<Clock::duration>(deadline - now, kReadStep);
            if (!ReadFromBoxWhileWaiting(
                    now + step, [&] { return m_ResponseSignal.Mark() != mark || GlobalStop.load(); })) {
                // Reached when this thread did not do the reading. It may sleep for all the
                // remaining time, so whatever changes the outcome has to notify the signal.
                m_ResponseSignal.WaitFor(mark, deadline - now);
            }
            if (Clock::now() < deadline && ReceviceQueueCondChange.load())
                LOG_PRINT("Recevice notify!, ReceviceQueueCondChange=%d", 1);
        }
        if (failed) {
            LOG_PRINT("[IteratorQueue]request %02x %02x was not sent, no reply will come",
                      static_cast<unsigned>(request.Cmd), static_cast<unsigned>(request.SubCmd));
            if (notSent != nullptr)
                *notSent = true;
            return false;
        }
        if (Empty()) {
            LOG_PRINT("IteratorReadReceiveQueue TimeOut, The timeout is %d, ReceviceQueueCondChange=%d",
                      static_cast<int>(timeoutMs), ReceviceQueueCondChange.load() ? 1 : 0);
            return false;
        }
    }
    // The lock was free between the last test and this line, so another thread may have taken the
    // reply; the walk then simply finds nothing to accept.
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    return Walk(visitor, true);
}

bool SyncQueue::IteratorReadReceiveQueue(uint32_t timeoutMs, const Visitor& visitor) {
    // A reader that finds an entry waiting (the common case: the frame came
    // before the call) takes the queue's lock once and never the wait lock.
    std::unique_lock<std::mutex> lock(m_QueueMutex);
    if (m_Queue.empty() && timeoutMs != 0) {
        // Empty() locks the same non-recursive mutex, so keeping it here would deadlock; it would
        // also shut out the adders this wait depends on.
        lock.unlock();
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const uint32_t mark = m_ReceiveSignal.Mark();
            if (GlobalStop.load() || !Empty())
                break;
            const auto now = Clock::now();
            if (now >= deadline)
                break;
            // Best, the reader reads from the box itself; the step bounds how
            // late a stop is noticed.
            const auto step = std::min<Clock::duration>(deadline - now, kReadStep);
            if (!ReadFromBoxWhileWaiting(
                    now + step, [&] { return m_ReceiveSignal.Mark() != mark || GlobalStop.load(); })) {
                m_ReceiveSignal.WaitFor(mark, deadline - now);
            }
        }
        lock.lock();
        // Checked again under the lock because another reader may have emptied the queue after the
        // wait saw an entry.
        if (m_Queue.empty()) {
            LOG_PRINT("IteratorReadReceiveQueue TimeOut, The timeout is %d", static_cast<int>(timeoutMs));
            return false;
        }
    }
    // Catches the call with time-out 0 on an empty queue, which skipped the wait.
    if (m_Queue.empty())
        return false;
    LOG_PRINT("empty=%d, size=%d", m_Queue.empty() ? 1 : 0, static_cast<int>(m_Queue.size()));
    for (auto it = m_Queue.begin(); it != m_Queue.end();) {
        if (GlobalStop.load())
            return false;
        auto current = it++;
        if (*current == nullptr) {
            LOG_PRINT("IteratorReadReceiveQueue temp == NULL!!!");
            continue;
        }
        m_Visiting = current;
        m_VisitingValid = true;
        const bool accepted = visitor(*this, *current);
        m_VisitingValid = false;
        if (accepted)
            return true;
        LOG_PRINT("[error]Callback return false!!!");
    }
    LOG_PRINT("[error]IteratorReadReceiveQueue FindNot Right Object, empty=%d,size=%d",
              m_Queue.empty() ? 1 : 0, static_cast<int>(m_Queue.size()));
    return false;
}

bool SyncQueue::WalkUntilAccepted(const Visitor& visitor) {
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    return Walk(visitor, true);
}

// The result is false even after a full pass, so it tells the caller nothing. A stop in the middle
// leaves the remaining entries unvisited.
bool SyncQueue::VisitAll(const Visitor& visitor) {
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    for (auto it = m_Queue.begin(); it != m_Queue.end();) {
        if (GlobalStop.load())
            return false;
        auto current = it++;
        m_Visiting = current;
        m_VisitingValid = true;
        visitor(*this, *current);
        m_VisitingValid = false;
    }
    return false;
}

// The first accepted entry ends the walk, so a visitor meant to reach every entry has to return
// false each time.
bool SyncQueue::IteratorClearMessageQueue(const Visitor& visitor) {
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    if (m_Queue.empty())
        return false;
    LOG_PRINT("empty=%d, size=%d", m_Queue.empty() ? 1 : 0, static_cast<int>(m_Queue.size()));
    for (auto it = m_Queue.begin(); it != m_Queue.end();) {
        auto current = it++;
        if (*current == nullptr) {
            LOG_PRINT("IteratorClearMessageQueue temp == NULL!!!");
            continue;
        }
        m_Visiting = current;
        m_VisitingValid = true;
        const bool accepted = visitor(*this, *current);
        m_VisitingValid = false;
        if (accepted)
            return true;
        LOG_PRINT("[IteratorClearMessageQueue]Callback return false!!!");
    }
    return false;
}

bool SyncQueue::WalkIgnoringStop(const Visitor& visitor) {
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    return Walk(visitor, false);
}

// Waking is not enough to end a wait: the waiter tests again and goes back to waiting if its
// reply, a failure or a stop is still absent.
void SyncQueue::NotifyResponseWaiters() {
    // The flag only tells a waiter's log line why it woke; the next wait
    // clears it first.
    ReceviceQueueCondChange.store(true);
    m_ResponseSignal.NotifyAll();
}

void SyncQueue::NotifyReceiveWaiters() {
    m_ReceiveSignal.NotifyAll();
}

// GlobalStop must be set before this call, or a woken waiter finds nothing changed and sleeps
// again. No queue lock is taken, so a long visitor cannot delay the wake-up.
void SyncQueue::WakeAllWaiters() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    for (SyncQueue* queue : Registry()) {
        queue->m_ResponseSignal.NotifyAll();
        queue->m_ReceiveSignal.NotifyAll();
    }
}

}  // namespace pelloran32
