#pragma once

#include <atomic>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "Src/DiagPlatform/DiagPlatformFrame.h"
#include "common/WakeSignal.h"

namespace pelloran32 {

// Whether `entry` answers `request`: its command + 0x40 and the same
// sub-command, or a 61 1F confirmation, with the request's sequence byte.
// The box echoes the sequence byte in every reply, and only it tells a late
// reply to an earlier request of the same kind (every channel operation is
// 40 09) from the reply to this one. The request's confirmation rule says
// which 61 1F answer it: the box confirms a mode switch or a self reset with
// a sequence byte of its own, so any 61 1F answers those; none answers a
// request whose own reply it is not and whose sequence byte is not unique.
inline bool IsReplyTo(const DiagPlatformFrame& request, const DiagPlatformFrame& entry) {
    return common::IsReplyTo(RequestHeadOf(request), ReplyHeadOf(entry));
}

// The library's millisecond clock. It serves only ages and intervals (entry
// stamps, time-outs), never a time shown to people, so it is the monotonic
// clock: a change of the wall clock cannot age out replies or stall periodic
// messages. Callers compare its low 32 bits as unsigned differences.
int64_t CurrentTimeMs();

// A locked, bounded list of entry pointers. The owner builds the entries
// (through a maker) and frees them (through visitors); the queue never frees
// an entry, not even when it is destroyed, so the owner empties it first.
//
// Entries begin with a DiagPlatformFrame (copies of frame records and the
// queue engine's periodic and repeat entries), so reply matching can read
// their command bytes.
//
// Waits sleep on wake signals until their deadline on the monotonic clock or
// an event: every entry added wakes the waiters of its queue, and
// they give up once GlobalStop is set (at once after WakeAllWaiters).
class SyncQueue {
public:
    // Given the record to store, returns a newly built entry or null.
    using Maker = std::function<DiagPlatformFrame*(const DiagPlatformFrame& record)>;
    // Given this queue and one entry, returns true to stop the walk (the
    // entry is accepted). It runs with the queue's lock held: it may take its
    // own entry out with EraseVisited (and free it) but must not call the
    // other operations of this queue. Whatever the caller wants to hand it
    // travels in the callable's captures.
    using Visitor = std::function<bool(SyncQueue& queue, DiagPlatformFrame* entry)>;

    SyncQueue();
    ~SyncQueue();
    SyncQueue(const SyncQueue&) = delete;
    SyncQueue& operator=(const SyncQueue&) = delete;

    void SetMaxSize(uint32_t maxSize);
    uint32_t MaxSize() const;
    std::size_t Size() const;
    bool Empty() const;

    // Add an entry at the front or the back. A queue that holds more than
    // its limit refuses (so it holds up to limit + 1 entries); a maker that
    // returns null refuses. False when refused, with a log line.
    bool WriteQueue(const DiagPlatformFrame& record, bool front, const Maker& maker);
    bool WriteSendQueue(const DiagPlatformFrame& record, const Maker& maker);
    bool WriteReceiveMessageQueue(const DiagPlatformFrame& record, const Maker& maker);

    // Waits up to timeoutMs until an entry answers `request` (IsReplyTo),
    // then walks the queue from the front with the visitor; true when it
    // accepted an entry. Time-out 0 does not wait: an empty queue gives false
    // at once. False after the time-out with an empty queue and when
    // GlobalStop is set. `*notSent` (may be null) tells whether the wait
    // ended because the request never reached the box (FailRequest).
    bool IteratorQueue(const DiagPlatformFrame& request, uint32_t timeoutMs, const Visitor& visitor,
                       bool* notSent = nullptr);
    // Waits up to timeoutMs while the queue is empty, then walks it; true
    // when the visitor accepted an entry.
    bool IteratorReadReceiveQueue(uint32_t timeoutMs, const Visitor& visitor);
    // Walks from the front until the visitor accepts (true); false at the
    // end and at once when GlobalStop is set.
    bool WalkUntilAccepted(const Visitor& visitor);
    // Calls the visitor on every entry, ignoring its results; returns false.
    bool VisitAll(const Visitor& visitor);
    // As WalkUntilAccepted, with log lines and without looking at
    // GlobalStop.
    bool IteratorClearMessageQueue(const Visitor& visitor);
    // As WalkUntilAccepted, quietly and without looking at GlobalStop: for
    // freeing entries and looking ids up, which must work during a stop.
    bool WalkIgnoringStop(const Visitor& visitor);

    // Inside a visitor only: takes the entry the visitor was given out of
    // the queue (the caller frees it). The walk has already moved past it.
    void EraseVisited();

    // The request (matched by command, sub-command, sequence byte and the
    // stamp its push gave it) never reached the box: its IteratorQueue wait
    // ends at once with false. The last few failures are kept.
    void FailRequest(const DiagPlatformFrame& request);

    // Wake every waiter of IteratorQueue / IteratorReadReceiveQueue.
    void NotifyResponseWaiters();
    void NotifyReceiveWaiters();

    // Wakes the waiters of every queue of the process, so that waits end at
    // once after GlobalStop has been set rather than at their next check.
    static void WakeAllWaiters();

private:
    bool Add(const DiagPlatformFrame& record, bool front, const Maker& maker, const char* fullText,
             const char* nullText);
    bool HasReplyLocked(const DiagPlatformFrame& request) const;
    bool TakeFailureLocked(const DiagPlatformFrame& request);
    bool Walk(const Visitor& visitor, bool honourStop);

    std::list<DiagPlatformFrame*> m_Queue;
    struct FailedRequest {
        uint8_t Cmd, SubCmd, Counter;
        int64_t StampMs;
    };
    std::deque<FailedRequest> m_FailedRequests;  // under m_QueueMutex
    uint32_t m_QueueMaxSize = 0;
    mutable std::mutex m_QueueMutex;

    // The waiters of each kind sleep on their signal without a lock. A
    // waiter marks the signal before it looks at the queue, and an adder
    // notifies after the entry is in, so an entry the look missed ends the
    // sleep.
    common::WakeSignal m_ResponseSignal;
    std::atomic<bool> ReceviceQueueCondChange{false};  // only logged
    common::WakeSignal m_ReceiveSignal;

    // The node a visitor is looking at, while a walk runs.
    std::list<DiagPlatformFrame*>::iterator m_Visiting;
    bool m_VisitingValid = false;
};

}  // namespace pelloran32
