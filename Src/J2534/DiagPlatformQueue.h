#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Src/DiagPlatform/DiagPlatformFrame.h"
#include "Src/J2534/SyncQueue.h"

namespace pelloran32 {

struct ProtocolModule;
class ChannelRecordRef;

// A frame record stored by the queue engine: a copy with its own data
// (`Length` bytes, `Data` points into Storage) and the time it was stored in
// StampMs.
struct FrameEntry : DiagPlatformFrame {
    std::unique_ptr<uint8_t[]> Storage;
};

// A periodic message; StampMs is the time of its last firing.
struct PeriodicEntry : FrameEntry {
    uint32_t IntervalMs = 0;
    uint32_t MessageId = 0;
};

// The condition block of a repeat message, as the caller passes it.
struct RepeatCondition {
    uint8_t Mode = 0;  // 1 repeat while received messages match, 2 until one matches
    uint8_t Spare = 0;
    uint16_t MaskLength = 0;
    uint8_t Mask[12] = {};
    uint16_t PatternLength = 0;
    uint8_t Pattern[12] = {};
};
static_assert(sizeof(RepeatCondition) == 30, "the repeat condition block is 30 bytes");

// A repeat message; StampMs is the time of its last firing.
struct RepeatEntry : FrameEntry {
    RepeatCondition Condition;
    uint8_t Active = 0;
    uint8_t MessageSeen = 0;  // a received frame was tested since the last firing
    uint32_t IntervalMs = 0;
    uint32_t MessageId = 0;
    uint32_t SendCount = 0;
};

// The queue engine of one device object. It keeps no data of its own but
// counters: it works on the six queues of the protocol modules (the records of
// the library-wide channel map that its device connected, OwnerEngine, and
// its own OtherModule) and runs three threads from construction to
// destruction: send (woken by every push, it drains the send queues, one
// frame per module per pass, channels ascending, OtherModule last), periodic
// and repeat (each sleeps until its next message is due, and without a
// deadline while none is scheduled; an added message wakes it; it fires due
// messages through the callback).
//
// A message pushed while the engine is idle (no pass under way, nothing
// queued) and the link has room is sent on the pushing thread itself,
// without waiting for the link: the frames leave in the order the send
// thread would give them, without waking it. What the link cannot take at
// once is written by the send thread, before any later frame; only the send
// thread ever waits for room on the link.
//
// While GlobalStop is set the threads send and fire nothing and every wait
// and walk gives up, but the threads keep running: they end only when this
// engine is destroyed, so a device built after a close works.
//
// Every operation taking a module accepts null (and then does nothing or
// fails).
class DiagPlatformQueue {
public:
    static constexpr std::size_t kModuleCount = 16;

    // Sets the six queue limits of the 17 modules, then starts the threads.
    // Nothing passed in is owned; all of it must outlive the engine.
    DiagPlatformQueue(const std::array<ProtocolModule*, kModuleCount>& modules, ProtocolModule* otherModule,
                      IDiagPlatformQueueCallback* callback);
    // Stops and joins the threads (Stop), then removes the records made for
    // this engine's device (OwnerEngine) from the channel map and empties
    // their queues; other devices' records stay as they are.
    ~DiagPlatformQueue();

    // Ends the three threads and joins them; blocks until a pass under way
    // has returned from the callback. Afterwards the callback is never called
    // again, so its owner may take itself apart. Idempotent.
    void Stop();

    DiagPlatformQueue(const DiagPlatformQueue&) = delete;
    DiagPlatformQueue& operator=(const DiagPlatformQueue&) = delete;

    // Loopback, send, receive and response 1024, periodic 64, repeat 20.
    static void SetQueueLimits(ProtocolModule& module);

    // Sending: a copy goes on the module's send queue (requests and messages
    // at the back, periodic and repeat firings at the front) and the send
    // thread is woken. False when the queue refused it, and for a channel
    // record another device's engine serves. The record passed in gets the
    // entry's time stamp.
    bool PushRequest(ProtocolModule* module, DiagPlatformFrame* request);
    // As PushRequest, except that while the engine is idle and the link
    // keeps nothing back, the caller's thread sends the message itself
    // without waiting for room (the rest, if any, is left to the send
    // thread) and the send thread stays asleep; a transport failure is
    // reported as the send thread reports it, before this returns. Never
    // waits for the box.
    bool PushMessage(ProtocolModule* module, DiagPlatformFrame* request);
    bool PushPeriodicFront(ProtocolModule* module, DiagPlatformFrame* frame);
    bool PushRepeatFront(ProtocolModule* module, DiagPlatformFrame* frame);

    // Replies: a copy is appended to the response queue.
    bool PushResponse(ProtocolModule* module, DiagPlatformFrame* frame);
    bool PushResponseData(ProtocolModule* module, DiagPlatformFrame* frame);
    void NotifyResponse(ProtocolModule* module);
    // Blocks up to timeoutMs for the reply to `request` (IsReplyTo: its
    // command + 0x40 and sub-command, or 61 1F, with its sequence byte). On
    // true the reply's header has replaced the
    // request's and its data was copied to request->Data, which holds
    // dataCapacity bytes. A reply longer than that is logged, dropped and
    // gives false: it is never copied. False on time-out and GlobalStop, and
    // at once when the transport did not take the request (`*notSent`, may
    // be null, then says so).
    bool WaitResponse(ProtocolModule* module, DiagPlatformFrame* request, uint32_t timeoutMs,
                      std::size_t dataCapacity, bool* notSent = nullptr);
    // Takes the frame `request` was queued as (command, sub-command,
    // sequence byte and the stamp its push gave it) out of the module's send
    // queue, so that it never leaves. False when it is not there: it has
    // left, or is leaving.
    static bool WithdrawRequest(ProtocolModule* module, const DiagPlatformFrame& request);
    std::size_t ResponseCount(ProtocolModule* module);

    // Received vehicle messages.
    bool PushReceiveMessage(ProtocolModule* module, DiagPlatformFrame* frame);
    void NotifyReceive(ProtocolModule* module);
    // Blocks up to timeoutMs for a received message (first data byte 0x08)
    // and hands the stored entry itself (its Data points into its own
    // Storage) to the caller, who owns it; entries of another kind are
    // dropped. Null on time-out and GlobalStop.
    std::unique_ptr<FrameEntry> TakeReceiveMessage(ProtocolModule* module, uint32_t timeoutMs);
    // Moves the oldest loopback echo into the receive queue; false when there
    // is none (or no module).
    bool FlushLoopbackQueue(ProtocolModule* module);

    // Clearing frees every entry of the queue.
    static void ClearLoopbackQueue(ProtocolModule* module);
    static void ClearSendQueue(ProtocolModule* module);
    static void ClearResponseQueue(ProtocolModule* module);
    // Frees the stored replies to `request` (IsReplyTo): one that came after
    // its request stopped waiting must not stay for a later request. True
    // when there was one.
    static bool DropRepliesTo(ProtocolModule* module, const DiagPlatformFrame& request);
    static void ClearReceiveQueue(ProtocolModule* module);
    static void ClearPeriodicQueue(ProtocolModule* module);
    static void ClearRepeatQueue(ProtocolModule* module);
    // The engine's millisecond clock (CurrentTimeMs unless a test replaced
    // it): entry stamps and ages, and the holds of sequence bytes.
    int64_t Now() const { return m_Clock.load()(); }
    // Frees the entries stored 9000 ms ago or earlier.
    void PurgeResponseQueue(ProtocolModule* module);
    void PurgeReceiveQueue(ProtocolModule* module);
    // Clears and purges the queues of this engine's channel records (not
    // OtherModule's; other devices' channels keep theirs) and restarts the
    // periodic and repeat ids at 1.
    void Reset();

    // Periodic messages: returns the new id, 0 when the queue refused it or
    // another device's engine serves the channel (as for repeat messages).
    uint32_t AddPeriodicMessage(ProtocolModule* module, DiagPlatformFrame* frame, uint32_t intervalMs);
    bool RemovePeriodicMessage(ProtocolModule* module, uint32_t id);
    // Repeat messages: returns the new id, 0 when the queue refused it.
    uint32_t AddRepeatMessage(ProtocolModule* module, DiagPlatformFrame* frame,
                              const RepeatCondition& condition, uint32_t intervalMs);
    bool RemoveRepeatMessage(ProtocolModule* module, uint32_t id);
    // False when no entry has the id; else writes its active flag.
    bool QueryRepeatMessage(ProtocolModule* module, uint32_t id, uint8_t* active);
    // Tests a received frame of the module against every repeat message.
    void MatchRepeatCondition(ProtocolModule* module, const DiagPlatformFrame& frame);

private:
    friend struct DiagPlatformQueueTestPeer;

    void OnSend();
    void OnPeriod();
    void OnRepeat();
    bool SendPass();
    // The module's next frame, taken out of its send queue for the send
    // thread; null when there is none. A frame other than a vehicle message
    // (a request) is taken only once the link has room for its first byte:
    // until then its caller can still withdraw it (WithdrawRequest).
    std::unique_ptr<FrameEntry> TakeToSend(IDiagPlatformQueueCallback* callback, ProtocolModule* module);
    // Sends `frame` on the calling thread when the engine is idle; false
    // (nothing done) otherwise.
    bool SendAtOnce(ProtocolModule* module, const DiagPlatformFrame& frame);
    // Queues the loopback echo of a vehicle message before it leaves, so
    // that its transmit confirmation always finds the echo.
    void QueueLoopbackEcho(ProtocolModule* module, const DiagPlatformFrame& frame);
    // Hands the frame to the callback; a refusal ends its request.
    void SendThrough(IDiagPlatformQueueCallback* callback, ProtocolModule* module,
                     const DiagPlatformFrame& frame);
    // The modules this engine serves: its channel records, ascending, then
    // OtherModule when `withOther`.
    std::vector<ChannelRecordRef> ServedModules(bool withOther);
    bool Serves(const ProtocolModule* module) const;
    // Fire what is due; return the milliseconds until the next message is
    // due, nullopt when none is scheduled.
    std::optional<uint32_t> PeriodicPass();
    std::optional<uint32_t> RepeatPass();
    // The periodic or repeat thread: runs `pass` whenever something is due
    // or `wake` is set, until the engine ends.
    void RunTimedThread(std::optional<uint32_t> (DiagPlatformQueue::*pass)(),
                        SyncQueue ProtocolModule::*queue, bool& wake);
    // Sleeps until dueInMs has passed (forever when nullopt), `wake` is set
    // or the engine ends; clears `wake`.
    void WaitUntilDue(std::optional<uint32_t> dueInMs, bool& wake);
    void WakePassThreads(bool& wake);
    void WakeSendThread();
    // The transport refused the frame: the call waiting for its reply or
    // its transmit confirmation ends at once.
    void ReportSendFailure(ProtocolModule* module, const DiagPlatformFrame& frame);
    // Empties and purges the six queues of one record.
    void ClearRecord(ProtocolModule* module);
    bool PushToSendQueue(ProtocolModule* module, DiagPlatformFrame* frame, bool front);
    bool AppendCopy(SyncQueue& queue, DiagPlatformFrame* frame);
    void Purge(SyncQueue& queue, bool receiveQueue);

    std::thread m_hOnSendThread;
    std::thread m_hOnPeriodThread;
    std::thread m_hOnRepeatThread;
    std::atomic<IDiagPlatformQueueCallback*> m_Callback;  // null: the threads leave
    std::mutex m_IdMutex;                                 // guards the two id counters
    uint32_t m_PeriodicId = 0;
    uint32_t m_RepeatId = 0;
    std::array<ProtocolModule*, kModuleCount> m_Modules;
    ProtocolModule* m_OtherModule;
    std::mutex m_SendMutex;  // guards the wake-up of the send thread and m_Drained
    std::condition_variable m_SendCondition;
    bool m_SendWake = false;
    // A frame sent at once left its end with the transport: the send thread
    // writes it (FinishKeptBytes) before anything else.
    bool m_FinishKept = false;
    // The send thread's last pass found every queue empty, and nothing was
    // queued since: a message may leave on its caller's thread.
    bool m_Drained = true;
    // Held by whoever hands frames to the callback (the send thread for a
    // whole pass, a caller sending at once), so frames leave one at a time
    // and in queue order.
    std::mutex m_SendGate;
    std::mutex m_PassMutex;  // guards the two wake flags below
    std::condition_variable m_PassCondition;
    bool m_PeriodicWake = false;  // a periodic message was added
    bool m_RepeatWake = false;    // a repeat message was added
    // Time source of stamps and ages; a seam for tests.
    std::atomic<int64_t (*)()> m_Clock{&CurrentTimeMs};
};

}  // namespace pelloran32
