/*
 * Writes the library's log lines to the console and a rotating file, and folds runs of identical
 * polls (calls with timeout 0) so that an idle application does not fill the log. Each line goes
 * through LogWrite, which formats it in shared buffers under LogMutex and hands it to the outputs
 * that are switched on. The Trace functions work in pairs around a read or select: the Call half
 * decides whether the request repeats the last one, and the Result half relies on that decision.
 * They share PollRepeatCount and the records of the run's first call, so the Call half must come
 * first.
 */
#include "passthru0500/base/LogWrite.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <new>
#include <vector>

#include "common/LogLine.h"

namespace pelloran50 {

// Length of the current poll run, shared by reads and selects: 0 means no run, 1 a first poll that
// is written in full, 2 or more repeats whose lines are held back. Atomic because LogWrite changes
// it without PollRecordMutex, which its caller may already hold.
std::atomic<uint32_t> PollRepeatCount{0};

namespace {

// When the first message of a read has this ProtocolID, TraceReadMsgsResult logs that message
// only.
constexpr unsigned long kTcpClientLogical = 0x8206;

// Everything the unload path touches is trivially destructible or never
// freed: at process exit the unload runs after the static destructors.
std::mutex LogMutex;
// Used only under LogMutex, so a log call allocates no large buffer.
// Constant-initialised, as the records below: the load hook logs.
constinit common::LogLineBuffers LineBuffers{};

// Built in static storage and never destroyed, so that the unload at process
// exit still finds it, and a library unloaded by dlclose leaves nothing on the
// heap (the unload empties it).
common::RotatingLogSlot& RotateLog() {
    alignas(common::RotatingLogSlot) static unsigned char storage[sizeof(common::RotatingLogSlot)];
    // The language runs this initialisation once even when several threads make the first call,
    // and a plain pointer registers no destructor for process exit.
    static auto* slot = new (storage) common::RotatingLogSlot();
    return *slot;
}

// The first call of the current poll run, one record per kind. Any
// application thread may poll; the records are read and written under
// PollRecordMutex.
struct ReadRecord {
    uint32_t timeout = 0;
    uint32_t channelId = 0;
    uint32_t count = 0;
};
struct SelectRecord {
    std::vector<uint32_t> ids;
    uint32_t type = 0;
    uint32_t threshold = 0;
};
// EndPollRunForNewArguments logs while this is held, so the order is PollRecordMutex first, then
// LogMutex. Taking this one inside LogWrite would deadlock.
std::mutex PollRecordMutex;
constinit ReadRecord LastReadRecord;
constinit SelectRecord LastSelectRecord;

// A run is broken by a call with other arguments: its length is written, then
// an empty line.
void EndPollRunForNewArguments() {
    if (PollRepeatCount.load() > 1)
        LOG_WRITE(1, "%s", "");
    PollRepeatCount.store(1);
}

void StoreReadRecord(uint32_t timeout, uint32_t channelId, const unsigned long* pNumMsgs) {
    LastReadRecord.timeout = timeout;
    LastReadRecord.channelId = channelId;
    if (pNumMsgs != nullptr)
        LastReadRecord.count = static_cast<uint32_t>(*pNumMsgs);
}

// Needs PollRecordMutex held. With `store` it records the set and answers true; otherwise it tells
// whether the set fits the record. A null set answers false and leaves the record alone, and a
// null ChannelList counts as no channels.
bool MatchLastSelectLocked(const SCHANNELSET* set, uint32_t type, bool store) {
    if (set == nullptr)
        return false;
    const unsigned long count = set->ChannelList != nullptr ? set->ChannelCount : 0;
    if (store) {
        LastSelectRecord.ids.clear();
        for (unsigned long i = 0; i < count; ++i) {
            LastSelectRecord.ids.push_back(static_cast<uint32_t>(set->ChannelList[i]));
        }
        LastSelectRecord.type = type;
        LastSelectRecord.threshold = static_cast<uint32_t>(set->ChannelThreshold);
        return true;
    }
    if (type != LastSelectRecord.type ||
        static_cast<uint32_t>(set->ChannelThreshold) != LastSelectRecord.threshold) {
        return false;
    }
    // The ids are looked up one by one, so the same channels listed in another order still
    // continue the run.
    const auto& ids = LastSelectRecord.ids;
    for (unsigned long i = 0; i < count; ++i) {
        if (std::find(ids.begin(), ids.end(), static_cast<uint32_t>(set->ChannelList[i])) == ids.end())
            return false;
    }
    return true;
}

// Writes the request lines that TraceReadMsgsCall held back. The count comes by value because by
// then the caller's *pNumMsgs holds the result.
void LogReadRequest(uint32_t channelId, uint32_t timeout, uint32_t count) {
    LOG_WRITE(0, "PassThruReadMsgs()");
    LOG_WRITE(0, "ChannelID :0x%08x,Timeout :%012u ,FrameNum:0x%08x ", channelId, timeout, count);
}

}  // namespace

void SetConsoleLogOn(bool on) {
    logswitch::ConsoleOn.store(on);
}

void SetFileLogOn(bool on) {
    logswitch::FileOn.store(on);
}

bool OpenRotatingLog(const std::string& path) {
    return RotateLog().Open(path);
}

void CloseRotatingLog() {
    // A line being written on another thread keeps its own reference.
    RotateLog().Close();
}

void LogWrite(const char* file, int line, const char* function, int closesRun, const char* format, ...) {
    if (!IsLogOn())
        return;

    // This must come before LogMutex is locked: the nested LOG_WRITE enters this function again
    // and the mutex is not recursive. Passing 0 there ends the recursion after one level, and the
    // exchange lets only one thread report a given run. The first poll was written itself, so a
    // count of 4 is reported as 3 repeats.
    if (closesRun != 0) {
        const uint32_t repeats = PollRepeatCount.exchange(0);
        if (repeats > 1)
            LOG_WRITE(0, "TimeOut is 0, Repeat count :%d", static_cast<int>(repeats - 1));
    }

    // Held from formatting to output, since all threads share LineBuffers.
    std::lock_guard<std::mutex> lock(LogMutex);
    va_list args;
    va_start(args, format);
    const char* body = common::FormatLogBodyV(LineBuffers, file, line, function, format, args);
    va_end(args);
    const auto logger = IsFileLogOn() ? RotateLog().Get() : nullptr;
    common::WriteLogLine(body, IsConsoleLogOn(), logger.get());
}

void LogPassThruMsg(const PASSTHRU_MSG* msg) {
    // With the log off nothing of the message is read.
    if (msg == nullptr || !IsLogOn())
        return;
    LOG_WRITE(0, "PASSTHRU_MSG ProtocollD :0x%08x", static_cast<uint32_t>(msg->ProtocolID));
    LOG_WRITE(0, "PASSTHRU_MSG MsgHandle :0x%08x", static_cast<uint32_t>(msg->MsgHandle));
    LOG_WRITE(0, "PASSTHRU_MSG RxStatus :0x%08x", static_cast<uint32_t>(msg->RxStatus));
    LOG_WRITE(0, "PASSTHRU_MSG TxFlags :0x%08x", static_cast<uint32_t>(msg->TxFlags));
    LOG_WRITE(0, "PASSTHRU_MSG Timestamp :0x%08x", static_cast<uint32_t>(msg->Timestamp));
    LOG_WRITE(0, "PASSTHRU_MSG Datalength :0x%08x", static_cast<uint32_t>(msg->DataLength));
    LOG_WRITE(0, "PASSTHRU_MSG ExtraDatalndex :0x%08x", static_cast<uint32_t>(msg->ExtraDataIndex));
    if (msg->DataBuffer != nullptr) {
        // A line holds at most kLogMessageSize - 1 characters, three per byte:
        // bytes beyond would be cut anyway.
        constexpr unsigned long kMostBytesShown = common::kLogMessageSize / 3;
        // Bounded by the buffer size as well as the length: a DataLength of 20 with a
        // DataBufferSize of 12 reads at most 12 bytes.
        const unsigned long shown = std::min({msg->DataLength, msg->DataBufferSize, kMostBytesShown});
        std::string hex;
        AppendHexText(msg->DataBuffer, static_cast<uint32_t>(shown), hex);
        LOG_WRITE(0, "PASSTHRU_MSG DataBuffer :%s", hex.c_str());
    }
    LOG_WRITE(1, "PASSTHRU_MSG DataBufferSize :0x%08x", static_cast<uint32_t>(msg->DataBufferSize));
}

void TraceReadMsgsCall(uint32_t timeout, uint32_t channelId, const unsigned long* pNumMsgs) {
    {
        std::lock_guard<std::mutex> lock(PollRecordMutex);
        // A call that may wait is no poll. It sets the count to 0, so the check after the lock
        // writes it in full.
        if (timeout != 0) {
            PollRepeatCount.store(0);
        } else if (PollRepeatCount.load() == 0) {
            StoreReadRecord(timeout, channelId, pNumMsgs);
            PollRepeatCount.fetch_add(1);
        } else if (pNumMsgs != nullptr && channelId == LastReadRecord.channelId &&
                   static_cast<uint32_t>(*pNumMsgs) == LastReadRecord.count) {
            PollRepeatCount.fetch_add(1);
        } else {
            EndPollRunForNewArguments();
            StoreReadRecord(timeout, channelId, pNumMsgs);
        }
    }
    if (PollRepeatCount.load() < 2) {
        LOG_WRITE(0, "PassThruReadMsgs()");
        if (pNumMsgs != nullptr) {
            LOG_WRITE(0, "ChannelID :0x%08x,Timeout :%012u ,FrameNum:0x%08x ", channelId, timeout,
                      static_cast<uint32_t>(*pNumMsgs));
        }
    }
}

void TraceReadMsgsResult(uint32_t timeout, uint32_t channelId, const PASSTHRU_MSG* pMsg,
                         const unsigned long* pNumMsgs, uint32_t requested) {
    if (pMsg == nullptr || pNumMsgs == nullptr)
        return;
    const uint32_t got = static_cast<uint32_t>(*pNumMsgs);
    // Taken once, before the count is reset below. From 2 on, the request lines of this call were
    // held back; a first poll has count 1, so its empty result is still written.
    const bool inRun = PollRepeatCount.load() >= 2;
    if (timeout == 0 && got == 0 && inRun)
        return;
    // The call that finally brought messages is written after all.
    if (timeout == 0 && got > 0 && inRun)
        LogReadRequest(channelId, timeout, requested);
    // Messages end the run, so the next poll is written in full again.
    if (got > 0)
        PollRepeatCount.store(0);
    LOG_WRITE(0, "NumMsgs:0x%08x", got);

    // `requested` is the count the caller asked for, which limits how far pMsg is read: got 5 with
    // requested 3 logs 3 messages.
    const uint32_t shown = std::min(got, requested);
    if (shown == 0)
        return;
    if (pMsg[0].ProtocolID == kTcpClientLogical) {
        LogPassThruMsg(&pMsg[0]);
        return;
    }
    for (uint32_t i = 0; i < shown; ++i)
        LogPassThruMsg(&pMsg[i]);
}

// For callers that do not hold PollRecordMutex; TraceSelectCall already does and uses the Locked
// form directly.
bool MatchLastSelect(const SCHANNELSET* set, uint32_t type, bool store) {
    std::lock_guard<std::mutex> lock(PollRecordMutex);
    return MatchLastSelectLocked(set, type, store);
}

void TraceSelectCall(uint32_t timeout, const SCHANNELSET* set, uint32_t type) {
    {
        std::lock_guard<std::mutex> lock(PollRecordMutex);
        if (timeout != 0) {
            PollRepeatCount.store(0);
        } else if (PollRepeatCount.load() == 0) {
            MatchLastSelectLocked(set, type, true);
            PollRepeatCount.fetch_add(1);
        } else if (MatchLastSelectLocked(set, type, false)) {
            PollRepeatCount.fetch_add(1);
        } else {
            EndPollRunForNewArguments();
            MatchLastSelectLocked(set, type, true);
        }
    }
    // Read after the mutex is released; a count of 2 or more means this call repeated the last
    // one.
    if (PollRepeatCount.load() >= 2)
        return;
    LOG_WRITE(0, "PassThruSelect()");
    LOG_WRITE(0, "Timeout :%012u", timeout);
    if (set == nullptr) {
        LOG_WRITE(1, "ChannelSetPtr == NULL");
        return;
    }
    LOG_WRITE(0, "ChannelCount :0x%08x", static_cast<uint32_t>(set->ChannelCount));
    if (set->ChannelList != nullptr) {
        for (unsigned long i = 0; i < set->ChannelCount; ++i) {
            LOG_WRITE(0, "ChannelID : 0x%08x ", static_cast<uint32_t>(set->ChannelList[i]));
        }
    }
    LOG_WRITE(0, "ChannelThreshold :0x%08x", static_cast<uint32_t>(set->ChannelThreshold));
}

void TraceSelectResult(uint32_t timeout, const SCHANNELSET* set) {
    const bool inRun = PollRepeatCount.load() >= 2;
    if (set == nullptr) {
        if (inRun) {
            LOG_WRITE(1, "PassThruSelect()");
            LOG_WRITE(1, "ChannelSetPtr == NULL");
        }
        return;
    }
    const uint32_t count = static_cast<uint32_t>(set->ChannelCount);
    if (timeout == 0 && count == 0 && inRun)
        return;
    if (timeout == 0 && count > 0 && inRun) {
        // `set` now holds the select's result, so the request is written from the record instead.
        // It is copied under the mutex and logged after release, which keeps other polling threads
        // from waiting on the output.
        SelectRecord request;
        {
            std::lock_guard<std::mutex> lock(PollRecordMutex);
            request = LastSelectRecord;
        }
        LOG_WRITE(0, "PassThruSelect()");
        LOG_WRITE(0, "Timeout :%012u", timeout);
        LOG_WRITE(0, "ChannelCount :0x%08x", static_cast<uint32_t>(request.ids.size()));
        for (uint32_t id : request.ids)
            LOG_WRITE(0, "ChannelID : 0x%08x ", id);
        LOG_WRITE(0, "ChannelThreshold :0x%08x", request.threshold);
    }
    if (count > 0)
        PollRepeatCount.store(0);
    LOG_WRITE(0, "ChannelCount Out:0x%08x", count);
    if (set->ChannelList != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            LOG_WRITE(0, "ChannelID Out: 0x%08x ", static_cast<uint32_t>(set->ChannelList[i]));
        }
    }
}

}  // namespace pelloran50
