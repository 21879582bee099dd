#include "Src/J2534/DiagPlatformQueue.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "Src/J2534/ProtocolModule.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"

namespace pelloran32 {
namespace {

using SteadyClock = std::chrono::steady_clock;

// While GlobalStop holds, the periodic and repeat threads look at this pace
// whether the stop has been lifted.
constexpr uint32_t kStoppedPassMs = 5;
// Replies and received messages nobody took are dropped at this age.
constexpr uint32_t kPurgeAgeMs = 9000;

// Copies the record and its Length data bytes into a new entry; null when
// the record announces data it does not carry.
template <class Entry>
Entry* NewEntry(const DiagPlatformFrame& record) {
    if (record.Length != 0 && record.Data == nullptr)
        return nullptr;
    auto* entry = new Entry();
    static_cast<DiagPlatformFrame&>(*entry) = record;
    entry->Data = nullptr;
    if (record.Length != 0) {
        entry->Storage.reset(new uint8_t[record.Length]);
        std::memcpy(entry->Storage.get(), record.Data, record.Length);
        entry->Data = entry->Storage.get();
    }
    return entry;
}

PeriodicEntry* Clone(const PeriodicEntry& source) {
    PeriodicEntry* copy = NewEntry<PeriodicEntry>(source);
    if (copy != nullptr) {
        copy->IntervalMs = source.IntervalMs;
        copy->MessageId = source.MessageId;
    }
    return copy;
}

RepeatEntry* Clone(const RepeatEntry& source) {
    RepeatEntry* copy = NewEntry<RepeatEntry>(source);
    if (copy != nullptr) {
        copy->Condition = source.Condition;
        copy->Active = source.Active;
        copy->MessageSeen = source.MessageSeen;
        copy->IntervalMs = source.IntervalMs;
        copy->MessageId = source.MessageId;
        copy->SendCount = source.SendCount;
    }
    return copy;
}

// Ages and intervals are compared on the low 32 bits, so they survive the
// wrap of the counter.
uint32_t AgeMs(int64_t now, int64_t stamp) {
    return static_cast<uint32_t>(now) - static_cast<uint32_t>(stamp);
}

// Copies the entry into `target`: header replaced, data copied into the
// target's own buffer, whose pointer it keeps.
void DeliverInto(DiagPlatformFrame& target, const DiagPlatformFrame& entry) {
    uint8_t* data = target.Data;
    if (entry.Length != 0)
        std::memcpy(data, entry.Data, entry.Length);
    target = entry;
    target.Data = data;
}

// A sent vehicle message: 40 09 [08, ch, phys, flag word b0..b3, length (2),
// message]. Anything shorter than its fixed head is not one.
bool IsVehicleMessage(const DiagPlatformFrame& frame) {
    return frame.Cmd == 0x40 && frame.SubCmd == 0x09 && frame.Length >= 9 && frame.Data != nullptr &&
           frame.Data[0] == 0x08;
}

// The echo has the form of a received-message frame: 80 09 [08, ch, phys,
// status and time stamp zero, the flag word in receive form, length,
// message].
FrameEntry* MakeLoopbackEcho(const DiagPlatformFrame& request) {
    if (request.Length > 0xFFFF - 8)
        return nullptr;
    const uint8_t* in = request.Data;
    const uint16_t length = static_cast<uint16_t>(request.Length + 8);
    auto* echo = new FrameEntry();
    static_cast<DiagPlatformFrame&>(*echo) = request;
    echo->Cmd = 0x80;
    echo->Length = length;
    echo->Storage.reset(new uint8_t[length]());
    uint8_t* out = echo->Storage.get();
    const uint8_t b0 = in[3];
    const uint8_t b1 = in[4];
    const uint8_t b3 = in[6];
    out[0] = 0x08;
    out[1] = in[1];
    out[2] = in[2];
    // out[3..10]: status and box time stamp, zero
    out[11] = static_cast<uint8_t>((b0 & 0x80) | 0x01);
    out[12] = static_cast<uint8_t>((b1 >> 2) & 1);
    out[13] = static_cast<uint8_t>((((b1 >> 3) & 1) << 5) | (((b1 >> 4) & 1) << 6));
    out[14] = b3;
    std::memcpy(out + 15, in + 7, request.Length - 7u);
    echo->Data = out;
    return echo;
}

// The records of the channel map that `owner` serves, ascending, held by the
// caller.
std::vector<ChannelRecordRef> SnapshotChannels(const void* owner) {
    std::vector<ChannelRecordRef> modules;
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    for (const auto& [channel, module] : ChannelMap()) {
        if (module != nullptr && module->OwnerEngine == owner)
            modules.push_back(module);
    }
    return modules;
}

FrameEntry* PopFront(SyncQueue& queue) {
    FrameEntry* popped = nullptr;
    queue.WalkUntilAccepted([&](SyncQueue& q, DiagPlatformFrame* entry) {
        q.EraseVisited();
        popped = static_cast<FrameEntry*>(entry);
        return true;
    });
    return popped;
}

template <class Entry>
void ClearQueue(SyncQueue& queue) {
    queue.WalkIgnoringStop([](SyncQueue& q, DiagPlatformFrame* entry) {
        q.EraseVisited();
        delete static_cast<Entry*>(entry);
        return false;
    });
}

}  // namespace

DiagPlatformQueue::DiagPlatformQueue(const std::array<ProtocolModule*, kModuleCount>& modules,
                                     ProtocolModule* otherModule, IDiagPlatformQueueCallback* callback)
    : m_Callback(callback), m_Modules(modules), m_OtherModule(otherModule) {
    for (ProtocolModule* module : m_Modules) {
        if (module != nullptr)
            SetQueueLimits(*module);
    }
    if (m_OtherModule != nullptr)
        SetQueueLimits(*m_OtherModule);
    m_hOnSendThread = std::thread(&DiagPlatformQueue::OnSend, this);
    m_hOnPeriodThread = std::thread(&DiagPlatformQueue::OnPeriod, this);
    m_hOnRepeatThread = std::thread(&DiagPlatformQueue::OnRepeat, this);
}

void DiagPlatformQueue::Stop() {
    m_Callback.store(nullptr);
    {
        // A caller sending at once finishes its frame before the callback's
        // owner may go.
        std::lock_guard<std::mutex> gate(m_SendGate);
    }
    {
        std::lock_guard<std::mutex> lock(m_SendMutex);
        m_SendCondition.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m_PassMutex);
        m_PassCondition.notify_all();
    }
    LOG_PRINT("Start close thread");
    // Joined without a time limit: a thread left running would use this
    // object after it is freed. Every wait of the threads is a condition the
    // lines above have woken, so they leave at once.
    if (m_hOnSendThread.joinable())
        m_hOnSendThread.join();
    if (m_hOnPeriodThread.joinable())
        m_hOnPeriodThread.join();
    if (m_hOnRepeatThread.joinable())
        m_hOnRepeatThread.join();
}

DiagPlatformQueue::~DiagPlatformQueue() {
    LOG_PRINT("-- ~DiagPlatformQueue() --");
    Stop();
    LOG_PRINT("-- ~DiagPlatformQueue() WaitForSingleObject all m_hOnSendThread  finish--");
    m_Modules.fill(nullptr);
    m_OtherModule = nullptr;
    // Only the records this engine's device made leave the map; a call still
    // holding one keeps it until it returns.
    std::vector<std::shared_ptr<ProtocolModule>> removed;
    {
        std::unique_lock<std::shared_mutex> lifetime(ChannelRecordsLifetimeMutex());
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        std::erase_if(ChannelMap(), [this, &removed](auto& item) {
            if (item.second != nullptr && item.second->OwnerEngine != this)
                return false;
            removed.push_back(std::move(item.second));
            return true;
        });
    }
    // The same log lines and clearing as a reset, on this device's records
    // only: the other devices' channels keep their queues.
    LOG_PRINT("-- ~DiagPlatformQueue() ::Reset(--");
    for (const std::shared_ptr<ProtocolModule>& module : removed) {
        if (module != nullptr)
            ClearRecord(module.get());
    }
    LOG_PRINT("-- ~DiagPlatformQueue() ::Reset End(--");
    removed.clear();
    LOG_PRINT("-- ~DiagPlatformQueue() --finish");
}

void DiagPlatformQueue::SetQueueLimits(ProtocolModule& module) {
    module.LoopbackQueue.SetMaxSize(kDefaultQueueLimit);
    module.SendQueue.SetMaxSize(kDefaultQueueLimit);
    module.ReceiveQueue.SetMaxSize(kDefaultQueueLimit);
    module.ResponseQueue.SetMaxSize(kDefaultQueueLimit);
    module.PeriodicQueue.SetMaxSize(kPeriodicQueueLimit);
    module.RepeatQueue.SetMaxSize(kRepeatQueueLimit);
}

// ---- sending -------------------------------------------------------------

void DiagPlatformQueue::WakeSendThread() {
    std::lock_guard<std::mutex> lock(m_SendMutex);
    m_SendWake = true;
    m_Drained = false;
    m_SendCondition.notify_all();
}

bool DiagPlatformQueue::Serves(const ProtocolModule* module) const {
    if (module == m_OtherModule || module->OwnerEngine == this)
        return true;
    // The 16 built-in modules take frames but are never drained.
    return std::find(m_Modules.begin(), m_Modules.end(), module) != m_Modules.end();
}

bool DiagPlatformQueue::PushToSendQueue(ProtocolModule* module, DiagPlatformFrame* frame, bool front) {
    if (module == nullptr || frame == nullptr)
        return false;
    if (!Serves(module)) {
        // Only the engine of the channel's own device sends its frames.
        LOG_PRINT("[DiagPlatformQueue]channel %d belongs to another device, frame %02x %02x refused",
                  static_cast<int>(module->ChannelNumber), static_cast<unsigned>(frame->Cmd),
                  static_cast<unsigned>(frame->SubCmd));
        return false;
    }
    frame->StampMs = Now();
    auto maker = [](const DiagPlatformFrame& record) -> DiagPlatformFrame* {
        return NewEntry<FrameEntry>(record);
    };
    const bool queued = front ? module->SendQueue.WriteQueue(*frame, true, maker)
                              : module->SendQueue.WriteSendQueue(*frame, maker);
    if (queued)
        WakeSendThread();
    return queued;
}

bool DiagPlatformQueue::PushRequest(ProtocolModule* module, DiagPlatformFrame* request) {
    return PushToSendQueue(module, request, false);
}

bool DiagPlatformQueue::PushMessage(ProtocolModule* module, DiagPlatformFrame* request) {
    if (module != nullptr && request != nullptr && module != m_OtherModule && module->OwnerEngine == this) {
        request->StampMs = Now();
        if (SendAtOnce(module, *request))
            return true;
    }
    return PushToSendQueue(module, request, false);
}

bool DiagPlatformQueue::SendAtOnce(ProtocolModule* module, const DiagPlatformFrame& frame) {
    if (GlobalStop.load())
        return false;
    // Never waits for the gate: a pass under way (or a caller on the
    // receive path) queues instead.
    std::unique_lock<std::mutex> gate(m_SendGate, std::try_to_lock);
    if (!gate.owns_lock())
        return false;
    IDiagPlatformQueueCallback* callback = m_Callback.load();
    if (callback == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_SendMutex);
        if (!m_Drained || m_SendWake)
            return false;
    }
    // A link that still holds back the end of an earlier frame has no room:
    // the frame waits in the queue rather than its caller for the box.
    if (!callback->ReadyToSendAtOnce())
        return false;
    QueueLoopbackEcho(module, frame);
    // The callback gets a record of its own, as it gets a queued copy.
    DiagPlatformFrame record = frame;
    switch (callback->SendFrameAtOnce(&record)) {
        case SentAtOnce::kWritten:
            break;
        case SentAtOnce::kKept: {
            // The send thread writes the rest once the link has room.
            std::lock_guard<std::mutex> lock(m_SendMutex);
            m_FinishKept = true;
            m_SendWake = true;
            m_SendCondition.notify_all();
            break;
        }
        case SentAtOnce::kFailed:
            ReportSendFailure(module, frame);
            break;
    }
    return true;
}

bool DiagPlatformQueue::PushPeriodicFront(ProtocolModule* module, DiagPlatformFrame* frame) {
    return PushToSendQueue(module, frame, true);
}

bool DiagPlatformQueue::PushRepeatFront(ProtocolModule* module, DiagPlatformFrame* frame) {
    return PushToSendQueue(module, frame, true);
}

// ---- replies and received messages ---------------------------------------

bool DiagPlatformQueue::AppendCopy(SyncQueue& queue, DiagPlatformFrame* frame) {
    if (frame == nullptr)
        return false;
    frame->StampMs = Now();
    return queue.WriteQueue(*frame, false, [](const DiagPlatformFrame& record) -> DiagPlatformFrame* {
        return NewEntry<FrameEntry>(record);
    });
}

bool DiagPlatformQueue::PushResponse(ProtocolModule* module, DiagPlatformFrame* frame) {
    return module != nullptr && AppendCopy(module->ResponseQueue, frame);
}

bool DiagPlatformQueue::PushResponseData(ProtocolModule* module, DiagPlatformFrame* frame) {
    return module != nullptr && AppendCopy(module->ResponseQueue, frame);
}

void DiagPlatformQueue::NotifyResponse(ProtocolModule* module) {
    if (module != nullptr)
        module->ResponseQueue.NotifyResponseWaiters();
}

bool DiagPlatformQueue::WaitResponse(ProtocolModule* module, DiagPlatformFrame* request, uint32_t timeoutMs,
                                     std::size_t dataCapacity, bool* notSent) {
    if (notSent != nullptr)
        *notSent = false;
    if (module == nullptr || request == nullptr)
        return false;
    bool rejected = false;
    const bool accepted = module->ResponseQueue.IteratorQueue(
        *request, timeoutMs,
        [&](SyncQueue& queue, DiagPlatformFrame* found) {
            if (!IsReplyTo(*request, *found))
                return false;
            queue.EraseVisited();
            auto* entry = static_cast<FrameEntry*>(found);
            if (entry->Length > dataCapacity || (entry->Length != 0 && request->Data == nullptr)) {
                // Copying it would run past the request's buffer.
                LOG_PRINT(
                    "-- ReceiveRespDiagPlatformFrame() reply of %d bytes does not fit %d bytes, dropped--",
                    static_cast<int>(entry->Length), static_cast<int>(dataCapacity));
                rejected = true;
            } else {
                DeliverInto(*request, *entry);
                LOG_PRINT(
                    "-- ReceiveRespDiagPlatformFrame() Found the DFrame--, SFrame->Length=%d, "
                    "SFrame->SubCmd=%02x",
                    static_cast<int>(request->Length), request->SubCmd);
            }
            delete entry;
            return true;
        },
        notSent);
    return accepted && !rejected;
}

bool DiagPlatformQueue::WithdrawRequest(ProtocolModule* module, const DiagPlatformFrame& request) {
    if (module == nullptr)
        return false;
    return module->SendQueue.WalkIgnoringStop([&request](SyncQueue& queue, DiagPlatformFrame* entry) {
        if (entry->Cmd != request.Cmd || entry->SubCmd != request.SubCmd ||
            entry->Counter != request.Counter || entry->StampMs != request.StampMs)
            return false;
        queue.EraseVisited();
        delete static_cast<FrameEntry*>(entry);
        return true;
    });
}

std::size_t DiagPlatformQueue::ResponseCount(ProtocolModule* module) {
    return module == nullptr ? 0 : module->ResponseQueue.Size();
}

bool DiagPlatformQueue::PushReceiveMessage(ProtocolModule* module, DiagPlatformFrame* frame) {
    if (module == nullptr || frame == nullptr)
        return false;
    frame->StampMs = Now();
    return module->ReceiveQueue.WriteReceiveMessageQueue(
        *frame,
        [](const DiagPlatformFrame& record) -> DiagPlatformFrame* { return NewEntry<FrameEntry>(record); });
}

void DiagPlatformQueue::NotifyReceive(ProtocolModule* module) {
    if (module != nullptr)
        module->ReceiveQueue.NotifyReceiveWaiters();
}

std::unique_ptr<FrameEntry> DiagPlatformQueue::TakeReceiveMessage(ProtocolModule* module,
                                                                  uint32_t timeoutMs) {
    std::unique_ptr<FrameEntry> taken;
    if (module == nullptr)
        return taken;
    module->ReceiveQueue.IteratorReadReceiveQueue(timeoutMs, [&](SyncQueue& queue, DiagPlatformFrame* found) {
        if (found->Length == 0 || found->Data == nullptr)
            return false;  // left in place
        std::unique_ptr<FrameEntry> entry(static_cast<FrameEntry*>(found));
        queue.EraseVisited();
        if (entry->Data[0] != 0x08) {
            LOG_PRINT("ReadReceiveDiagPlatformFrame, No Message 0x07 or 08!!!!!!");
            return false;
        }
        taken = std::move(entry);
        return true;
    });
    return taken;
}

bool DiagPlatformQueue::FlushLoopbackQueue(ProtocolModule* module) {
    if (module == nullptr)
        return false;
    FrameEntry* echo = PopFront(module->LoopbackQueue);
    if (echo == nullptr)
        return false;
    echo->StampMs = Now();
    bool taken = false;
    module->ReceiveQueue.WriteReceiveMessageQueue(*echo, [&](const DiagPlatformFrame&) -> DiagPlatformFrame* {
        taken = true;
        return echo;
    });
    if (!taken)
        delete echo;  // the receive queue is full: the echo is lost
    return true;
}

// ---- clearing ------------------------------------------------------------

void DiagPlatformQueue::ClearLoopbackQueue(ProtocolModule* module) {
    if (module != nullptr)
        ClearQueue<FrameEntry>(module->LoopbackQueue);
}

void DiagPlatformQueue::ClearSendQueue(ProtocolModule* module) {
    if (module != nullptr)
        ClearQueue<FrameEntry>(module->SendQueue);
}

void DiagPlatformQueue::ClearResponseQueue(ProtocolModule* module) {
    if (module != nullptr)
        ClearQueue<FrameEntry>(module->ResponseQueue);
}

bool DiagPlatformQueue::DropRepliesTo(ProtocolModule* module, const DiagPlatformFrame& request) {
    if (module == nullptr)
        return false;
    bool dropped = false;
    module->ResponseQueue.WalkIgnoringStop([&request, &dropped](SyncQueue& queue, DiagPlatformFrame* entry) {
        if (IsReplyTo(request, *entry)) {
            queue.EraseVisited();
            delete static_cast<FrameEntry*>(entry);
            dropped = true;
        }
        return false;
    });
    return dropped;
}

void DiagPlatformQueue::ClearReceiveQueue(ProtocolModule* module) {
    if (module == nullptr)
        return;
    module->ReceiveQueue.IteratorClearMessageQueue([](SyncQueue& q, DiagPlatformFrame* entry) {
        q.EraseVisited();
        delete static_cast<FrameEntry*>(entry);
        return false;
    });
}

void DiagPlatformQueue::ClearPeriodicQueue(ProtocolModule* module) {
    if (module != nullptr)
        ClearQueue<PeriodicEntry>(module->PeriodicQueue);
}

void DiagPlatformQueue::ClearRepeatQueue(ProtocolModule* module) {
    if (module != nullptr)
        ClearQueue<RepeatEntry>(module->RepeatQueue);
}

void DiagPlatformQueue::Purge(SyncQueue& queue, bool receiveQueue) {
    const int64_t now = Now();
    auto visitor = [now](SyncQueue& q, DiagPlatformFrame* entry) {
        if (AgeMs(now, entry->StampMs) >= kPurgeAgeMs) {
            q.EraseVisited();
            delete static_cast<FrameEntry*>(entry);
        }
        return false;
    };
    if (receiveQueue) {
        queue.IteratorClearMessageQueue(visitor);
    } else {
        queue.WalkIgnoringStop(visitor);
    }
}

void DiagPlatformQueue::PurgeResponseQueue(ProtocolModule* module) {
    if (module != nullptr)
        Purge(module->ResponseQueue, false);
}

void DiagPlatformQueue::PurgeReceiveQueue(ProtocolModule* module) {
    if (module != nullptr)
        Purge(module->ReceiveQueue, true);
}

void DiagPlatformQueue::ClearRecord(ProtocolModule* module) {
    ClearLoopbackQueue(module);
    ClearSendQueue(module);
    ClearResponseQueue(module);
    ClearReceiveQueue(module);
    ClearPeriodicQueue(module);
    ClearRepeatQueue(module);
    PurgeResponseQueue(module);
    PurgeReceiveQueue(module);
}

void DiagPlatformQueue::Reset() {
    LOG_PRINT("-- ~DiagPlatformQueue() ::Reset(--");
    {
        std::shared_lock<std::shared_mutex> lifetime(ChannelRecordsLifetimeMutex());
        for (ProtocolModule* module : ServedModules(false))
            ClearRecord(module);
    }
    {
        std::lock_guard<std::mutex> lock(m_IdMutex);
        m_PeriodicId = 0;
        m_RepeatId = 0;
    }
    LOG_PRINT("-- ~DiagPlatformQueue() ::Reset End(--");
}

// ---- periodic and repeat messages ----------------------------------------

namespace {

// Advances `counter` to the next id that no entry of `queue` holds,
// skipping 0, and returns it.
template <class Entry>
uint32_t NextFreeId(uint32_t& counter, SyncQueue& queue) {
    for (;;) {
        const uint32_t id = ++counter;
        if (id == 0)
            continue;
        const bool inUse = queue.WalkIgnoringStop([id](SyncQueue&, DiagPlatformFrame* entry) {
            return static_cast<Entry*>(entry)->MessageId == id;
        });
        if (!inUse)
            return id;
    }
}

// Appends a new entry: a copy of `frame` that `setUp` completes.
template <class Entry, class SetUp>
bool AppendTimed(SyncQueue& queue, const DiagPlatformFrame& frame, SetUp setUp) {
    return queue.WriteQueue(frame, false, [&](const DiagPlatformFrame& record) -> DiagPlatformFrame* {
        Entry* entry = NewEntry<Entry>(record);
        if (entry != nullptr)
            setUp(*entry);
        return entry;
    });
}

// Frees the entry with the id; false when there is none.
template <class Entry>
bool RemoveById(SyncQueue& queue, uint32_t id) {
    return queue.WalkIgnoringStop([id](SyncQueue& q, DiagPlatformFrame* visited) {
        auto* entry = static_cast<Entry*>(visited);
        if (entry->MessageId != id)
            return false;
        q.EraseVisited();
        delete entry;
        return true;
    });
}

}  // namespace

uint32_t DiagPlatformQueue::AddPeriodicMessage(ProtocolModule* module, DiagPlatformFrame* frame,
                                               uint32_t intervalMs) {
    if (module == nullptr || frame == nullptr || !Serves(module))
        return 0;
    std::lock_guard<std::mutex> lock(m_IdMutex);
    const uint32_t id = NextFreeId<PeriodicEntry>(m_PeriodicId, module->PeriodicQueue);
    frame->StampMs = Now();
    const bool queued = AppendTimed<PeriodicEntry>(module->PeriodicQueue, *frame, [&](PeriodicEntry& entry) {
        entry.IntervalMs = intervalMs;
        entry.MessageId = id;
    });
    if (queued)
        WakePassThreads(m_PeriodicWake);
    return queued ? id : 0;
}

bool DiagPlatformQueue::RemovePeriodicMessage(ProtocolModule* module, uint32_t id) {
    return module != nullptr && RemoveById<PeriodicEntry>(module->PeriodicQueue, id);
}

uint32_t DiagPlatformQueue::AddRepeatMessage(ProtocolModule* module, DiagPlatformFrame* frame,
                                             const RepeatCondition& condition, uint32_t intervalMs) {
    if (module == nullptr || frame == nullptr || !Serves(module))
        return 0;
    std::lock_guard<std::mutex> lock(m_IdMutex);
    const uint32_t id = NextFreeId<RepeatEntry>(m_RepeatId, module->RepeatQueue);
    frame->StampMs = Now();
    const bool queued = AppendTimed<RepeatEntry>(module->RepeatQueue, *frame, [&](RepeatEntry& entry) {
        entry.Condition = condition;
        entry.Active = 1;
        entry.MessageSeen = 0;
        entry.SendCount = 0;
        entry.IntervalMs = intervalMs;
        entry.MessageId = id;
    });
    if (queued)
        WakePassThreads(m_RepeatWake);
    return queued ? id : 0;
}

bool DiagPlatformQueue::RemoveRepeatMessage(ProtocolModule* module, uint32_t id) {
    return module != nullptr && RemoveById<RepeatEntry>(module->RepeatQueue, id);
}

bool DiagPlatformQueue::QueryRepeatMessage(ProtocolModule* module, uint32_t id, uint8_t* active) {
    if (module == nullptr)
        return false;
    uint8_t state = 0;
    const bool found = module->RepeatQueue.WalkUntilAccepted([&](SyncQueue&, DiagPlatformFrame* entry) {
        auto* repeat = static_cast<RepeatEntry*>(entry);
        if (repeat->MessageId != id)
            return false;
        state = repeat->Active;
        return true;
    });
    if (found && active != nullptr)
        *active = state;
    return found;
}

void DiagPlatformQueue::MatchRepeatCondition(ProtocolModule* module, const DiagPlatformFrame& frame) {
    if (module == nullptr)
        return;
    module->RepeatQueue.VisitAll([&frame](SyncQueue&, DiagPlatformFrame* entry) {
        auto* repeat = static_cast<RepeatEntry*>(entry);
        repeat->MessageSeen = 1;
        const RepeatCondition& condition = repeat->Condition;
        if (repeat->Active == 0 || frame.Data == nullptr || frame.Length < condition.MaskLength + 17u)
            return false;
        // The masked bytes start at the message bytes (data byte 17) and
        // fit a 12-byte work area.
        uint8_t work[12] = {};
        const std::size_t maskBytes = std::min<std::size_t>(condition.MaskLength, sizeof work);
        for (std::size_t i = 0; i < maskBytes; ++i)
            work[i] = frame.Data[17 + i] & condition.Mask[i];
        const std::size_t patternBytes = std::min<std::size_t>(condition.PatternLength, sizeof work);
        const bool match = std::memcmp(work, condition.Pattern, patternBytes) == 0;
        if (match && condition.Mode == 2)
            repeat->Active = 0;
        if (!match && condition.Mode == 1)
            repeat->Active = 0;
        return false;
    });
}

// ---- threads -------------------------------------------------------------

void DiagPlatformQueue::QueueLoopbackEcho(ProtocolModule* module, const DiagPlatformFrame& frame) {
    if (module->LoopbackFlag.load() == 0 || !IsVehicleMessage(frame))
        return;
    FrameEntry* echo = MakeLoopbackEcho(frame);
    if (echo == nullptr)
        return;
    echo->StampMs = Now();
    bool taken = false;
    module->LoopbackQueue.WriteQueue(*echo, false, [&](const DiagPlatformFrame&) -> DiagPlatformFrame* {
        taken = true;
        return echo;
    });
    if (!taken)
        delete echo;
}

void DiagPlatformQueue::SendThrough(IDiagPlatformQueueCallback* callback, ProtocolModule* module,
                                    const DiagPlatformFrame& frame) {
    // The callback gets a record of its own, as it gets a queued copy.
    DiagPlatformFrame record = frame;
    if (!callback->SendFrame(&record))
        ReportSendFailure(module, frame);
}

std::unique_ptr<FrameEntry> DiagPlatformQueue::TakeToSend(IDiagPlatformQueueCallback* callback,
                                                          ProtocolModule* module) {
    bool request = false;
    module->SendQueue.WalkIgnoringStop([&request](SyncQueue&, DiagPlatformFrame* entry) {
        request = !IsVehicleMessage(*entry);
        return true;  // the front entry only
    });
    // While the link has no room, the request stays queued: a caller that
    // stops waiting for its reply meanwhile takes it back, and the box never
    // carries out what that caller was told had failed. A link that failed
    // is the write's to report.
    if (request)
        callback->WaitForRoom();
    std::shared_lock<std::shared_mutex> lifetime(ChannelRecordsLifetimeMutex());
    std::unique_ptr<FrameEntry> entry(PopFront(module->SendQueue));
    if (entry)
        QueueLoopbackEcho(module, *entry);
    return entry;
}

bool DiagPlatformQueue::SendPass() {
    IDiagPlatformQueueCallback* callback = m_Callback.load();
    if (callback == nullptr)
        return false;
    std::lock_guard<std::mutex> gate(m_SendGate);
    // One frame per module, each taken while its record is pinned and sent
    // after the record is let go, so the send thread never holds the
    // records' lock while it waits for the transport (whose receive thread
    // takes that lock in the other order).
    std::vector<ChannelRecordRef> modules;
    {
        std::shared_lock<std::shared_mutex> lifetime(ChannelRecordsLifetimeMutex());
        for (ChannelRecordRef& module : ServedModules(false)) {
            if (!module->SendQueue.Empty())
                modules.push_back(std::move(module));
        }
    }
    bool sent = false;
    for (ChannelRecordRef& module : modules) {
        if (std::unique_ptr<FrameEntry> entry = TakeToSend(callback, module)) {
            SendThrough(callback, module, *entry);
            sent = true;
        }
    }
    if (m_OtherModule != nullptr && !m_OtherModule->SendQueue.Empty()) {
        LOG_PRINT("[DiagPlatformQueue::OnSend]11m_OtherModule->SendQueue.m_Queue.size=%d\n",
                  static_cast<int>(m_OtherModule->SendQueue.Size()));
        if (std::unique_ptr<FrameEntry> entry = TakeToSend(callback, m_OtherModule)) {
            SendThrough(callback, m_OtherModule, *entry);
            sent = true;
        }
        LOG_PRINT("[DiagPlatformQueue::OnSend]22m_OtherModule->SendQueue.m_Queue.size=%d\n",
                  static_cast<int>(m_OtherModule->SendQueue.Size()));
    }
    return sent;
}

void DiagPlatformQueue::ReportSendFailure(ProtocolModule* module, const DiagPlatformFrame& frame) {
    LOG_PRINT("[DiagPlatformQueue::OnSend]frame %02x %02x not written, its request ends",
              static_cast<unsigned>(frame.Cmd), static_cast<unsigned>(frame.SubCmd));
    module->ResponseQueue.FailRequest(frame);
    if (IsVehicleMessage(frame)) {
        {
            std::lock_guard<std::mutex> lock(module->TxDoneMutex);
            module->TxFailed = 1;
        }
        module->TxDoneSignal.NotifyAll();
    }
}

void DiagPlatformQueue::OnSend() {
    while (m_Callback.load() != nullptr) {
        bool finishKept = false;
        {
            // Every push wakes the engine it went through, and every engine
            // sends the frames of all channels, so nothing waits for a slice.
            std::unique_lock<std::mutex> lock(m_SendMutex);
            m_SendCondition.wait(lock, [this] { return m_SendWake || m_Callback.load() == nullptr; });
            m_SendWake = false;
            finishKept = std::exchange(m_FinishKept, false);
        }
        if (m_Callback.load() == nullptr)
            break;
        if (GlobalStop.load())
            continue;
        if (finishKept) {
            // The end of a frame a caller sent at once: it goes before any
            // other, whatever the wait for room.
            std::lock_guard<std::mutex> gate(m_SendGate);
            if (IDiagPlatformQueueCallback* callback = m_Callback.load())
                callback->FinishKeptBytes();
        }
        bool emptied = false;
        while (m_Callback.load() != nullptr && !GlobalStop.load()) {
            if (!SendPass()) {
                emptied = true;
                break;
            }
        }
        std::lock_guard<std::mutex> lock(m_SendMutex);
        // Only a pass that found nothing, with no push since, leaves the
        // queues known empty.
        m_Drained = emptied && !m_SendWake;
    }
    LOG_PRINT("-- OnSend() -- finish!");
}

void DiagPlatformQueue::WaitUntilDue(std::optional<uint32_t> dueInMs, bool& wake) {
    std::unique_lock<std::mutex> lock(m_PassMutex);
    auto woken = [&] { return wake || m_Callback.load() == nullptr; };
    if (!dueInMs) {
        // Nothing scheduled: sleep until a message is added.
        m_PassCondition.wait(lock, woken);
    } else {
        // At least 1 ms, so that an interval of 0 does not spin.
        const auto wait = std::chrono::milliseconds(std::max<uint32_t>(*dueInMs, 1));
        m_PassCondition.wait_until(lock, SteadyClock::now() + wait, woken);
    }
    wake = false;
}

void DiagPlatformQueue::WakePassThreads(bool& wake) {
    std::lock_guard<std::mutex> lock(m_PassMutex);
    wake = true;
    m_PassCondition.notify_all();
}

std::vector<ChannelRecordRef> DiagPlatformQueue::ServedModules(bool withOther) {
    std::vector<ChannelRecordRef> modules = SnapshotChannels(this);
    if (withOther && m_OtherModule != nullptr)
        modules.push_back(ChannelRecordRef::Unowned(m_OtherModule));
    return modules;
}

namespace {

// One pass over the periodic or repeat queue of each module: `decide` looks
// at an entry under its queue's lock, updates it, and says whether it fires
// now and in how many milliseconds it is due next (nullopt: not scheduled).
// Copies of the firing entries are returned, to be handed to the callback
// outside the queues' locks (it takes the channel map's and the send
// queue's locks).
template <class Entry, class Decide>
std::vector<std::unique_ptr<Entry>> CollectDue(const std::vector<ChannelRecordRef>& modules,
                                               SyncQueue ProtocolModule::*queue, int64_t (*clock)(),
                                               std::optional<uint32_t>& next, Decide decide) {
    std::vector<std::unique_ptr<Entry>> due;
    for (ProtocolModule* module : modules) {
        SyncQueue& timed = module->*queue;
        if (timed.Empty())
            continue;
        const int64_t now = clock();
        timed.VisitAll([&](SyncQueue&, DiagPlatformFrame* visited) {
            auto* entry = static_cast<Entry*>(visited);
            bool fire = false;
            const std::optional<uint32_t> dueIn = decide(*entry, now, fire);
            if (fire)
                due.emplace_back(Clone(*entry));
            if (dueIn)
                next = std::min(next.value_or(*dueIn), *dueIn);
            return false;
        });
    }
    return due;
}

}  // namespace

std::optional<uint32_t> DiagPlatformQueue::PeriodicPass() {
    IDiagPlatformQueueCallback* callback = m_Callback.load();
    if (callback == nullptr)
        return std::nullopt;
    std::optional<uint32_t> next;
    std::shared_lock<std::shared_mutex> lifetime(ChannelRecordsLifetimeMutex());
    auto due = CollectDue<PeriodicEntry>(
        ServedModules(true), &ProtocolModule::PeriodicQueue, m_Clock.load(), next,
        [](PeriodicEntry& periodic, int64_t now, bool& fire) -> std::optional<uint32_t> {
            const uint32_t age = AgeMs(now, periodic.StampMs);
            if (age < periodic.IntervalMs)
                return periodic.IntervalMs - age;
            periodic.StampMs = now;
            fire = true;
            return periodic.IntervalMs;
        });
    for (auto& entry : due) {
        if (entry)
            callback->OnPeriodCallback(entry.get());
    }
    return next;
}

std::optional<uint32_t> DiagPlatformQueue::RepeatPass() {
    IDiagPlatformQueueCallback* callback = m_Callback.load();
    if (callback == nullptr)
        return std::nullopt;
    std::optional<uint32_t> next;
    std::shared_lock<std::shared_mutex> lifetime(ChannelRecordsLifetimeMutex());
    auto due =
        CollectDue<RepeatEntry>(ServedModules(true), &ProtocolModule::RepeatQueue, m_Clock.load(), next,
                                [](RepeatEntry& repeat, int64_t now, bool& fire) -> std::optional<uint32_t> {
                                    if (repeat.Active == 0)
                                        return std::nullopt;
                                    const uint32_t age = AgeMs(now, repeat.StampMs);
                                    if (age < repeat.IntervalMs)
                                        return repeat.IntervalMs - age;
                                    if (repeat.Condition.Mode == 1) {
                                        if (repeat.SendCount == 0) {
                                            repeat.SendCount = 1;
                                        } else if (repeat.MessageSeen == 0) {
                                            // Nothing came back since the last firing.
                                            repeat.Active = 0;
                                            repeat.SendCount = 0;
                                            return std::nullopt;
                                        }
                                    }
                                    repeat.MessageSeen = 0;
                                    repeat.StampMs = now;
                                    fire = true;
                                    return repeat.IntervalMs;
                                });
    for (auto& entry : due) {
        if (entry)
            callback->OnRepeatCallback(entry.get());
    }
    return next;
}

void DiagPlatformQueue::RunTimedThread(std::optional<uint32_t> (DiagPlatformQueue::*pass)(),
                                       SyncQueue ProtocolModule::*queue, bool& wake) {
    std::optional<uint32_t> dueIn;
    while (m_Callback.load() != nullptr) {
        WaitUntilDue(dueIn, wake);
        if (m_Callback.load() == nullptr)
            break;
        if (GlobalStop.load()) {
            // Nothing fires during a stop; look again at the old pace while
            // messages remain, so the schedule resumes once it is cleared.
            std::shared_lock<std::shared_mutex> lifetime(ChannelRecordsLifetimeMutex());
            const std::vector<ChannelRecordRef> modules = ServedModules(true);
            const bool pending =
                std::any_of(modules.begin(), modules.end(),
                            [queue](const ChannelRecordRef& m) { return !((*m).*queue).Empty(); });
            dueIn = pending ? std::optional<uint32_t>(kStoppedPassMs) : std::nullopt;
            continue;
        }
        dueIn = (this->*pass)();
    }
}

void DiagPlatformQueue::OnPeriod() {
    RunTimedThread(&DiagPlatformQueue::PeriodicPass, &ProtocolModule::PeriodicQueue, m_PeriodicWake);
    LOG_PRINT("-- OnPeriod() -- finish!");
}

void DiagPlatformQueue::OnRepeat() {
    RunTimedThread(&DiagPlatformQueue::RepeatPass, &ProtocolModule::RepeatQueue, m_RepeatWake);
    LOG_PRINT("-- OnRepeat() -- finish!");
}

}  // namespace pelloran32
