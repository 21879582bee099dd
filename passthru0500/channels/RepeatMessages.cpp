// Periodic-message clearing and the repeat messages of a channel: the passes
// of the device's repeat thread, QUERY_REPEAT_MESSAGE and STOP_REPEAT_MESSAGE.
#include <algorithm>
#include <vector>

#include "passthru0500/channels/BaseProtocolChannel.h"
#include "passthru0500/base/Utilities.h"

namespace pelloran50 {
namespace {

// Gives end() when the id is unknown. The result is valid only while m_RepeatLock is held, since
// another thread may change the vector afterwards.
std::vector<RepeatMsgItem>::iterator FindRecord(std::vector<RepeatMsgItem>& list, uint32_t msgId) {
    return std::find_if(list.begin(), list.end(), [&](const RepeatMsgItem& r) { return r.MsgId == msgId; });
}

}  // namespace

// Reports success even without a device, and does not pass on a result of the removal.
int32_t BaseProtocolChannel::ClearPeriodicMsgs() {
    if (m_Device != nullptr)
        m_Device->RemovePeriodicMsg(m_ChannelId, 0, false);
    return STATUS_NOERROR;
}

// One pass over the records. Decisions and queuing happen under the lock; the indications and
// filter removals are only collected there and carried out after it is released.
int32_t BaseProtocolChannel::SendRepeatMsgs() {
    struct FilterToRemove {
        uint32_t msgId;
        uint32_t filterId;
    };
    std::vector<uint32_t> indications;
    std::vector<FilterToRemove> filters;
    {
        std::lock_guard<std::mutex> lock(m_RepeatLock);
        const int64_t now = SteadyClockMs();
        for (RepeatMsgItem& record : m_RepeatList) {
            if (record.Active == 0)
                continue;
            // A LastSentMs of 0 means never sent, so the first transmission is due at once. With
            // an interval of 100, one sent at 1000 is skipped at 1099 and due at 1100. The stop
            // condition is also judged only when due.
            if (record.LastSentMs != 0 &&
                now - static_cast<int64_t>(record.LastSentMs) < static_cast<int64_t>(record.IntervalMs))
                continue;
            // A nonzero Condition repeats as long as matches arrive and stops after an interval
            // without one; Sent guards the first transmission. A zero Condition repeats until
            // something matches.
            const bool stop = (record.Condition != 0 && record.Sent != 0 && record.Matched == 0) ||
                              (record.Condition == 0 && record.Matched != 0);
            if (stop) {
                record.Active = 0;
                // The pass takes the filter over; a stop request meanwhile
                // finds none to remove and does not remove it twice.
                if (record.FilterId != 0) {
                    filters.push_back({record.MsgId, record.FilterId});
                    record.FilterId = 0;
                }
                continue;
            }
            // A box that stops reading must not make the transmissions pile
            // up: one waits at most, and lateness is not made up.
            if (record.LastFiring != nullptr && record.LastFiring->Waiting())
                continue;
            SendFrameItem item;
            item.Frame = record.Frame;
            item.UseAltTransport = 0;
            item.Firing = true;
            // Record and queue item share the ticket, which lets the next pass see whether this
            // transmission is still waiting.
            item.Ticket = record.LastFiring = std::make_shared<SendTicket>();
            if (m_Device != nullptr)
                m_Device->QueueSendFrame(item);
            if (record.MsgHandle != 0 && !IsCanGroupBoxCode(m_BoxProtocolCode))
                indications.push_back(record.MsgHandle);
            record.LastSentMs = static_cast<uint64_t>(now);
            record.Sent = 1;
            // Each interval needs a match of its own, so the flag starts afresh with every
            // transmission.
            record.Matched = 0;
        }
    }

    for (uint32_t msgHandle : indications)
        PushTxDoneMsg(msgHandle);
    for (const FilterToRemove& f : filters) {
        if (StopMsgFilter(m_ChannelId, f.filterId) == STATUS_NOERROR)
            continue;
        // Still installed: the record keeps it for STOP_REPEAT_MESSAGE.
        std::lock_guard<std::mutex> lock(m_RepeatLock);
        // Looked up again because a stop request may have erased the record while the lock was
        // free.
        const auto record = FindRecord(m_RepeatList, f.msgId);
        if (record != m_RepeatList.end() && record->FilterId == 0)
            record->FilterId = f.filterId;
    }
    return 1;
}

// A record that the pass has stopped still answers, with 0, until StopRepeatMsg erases it.
int32_t BaseProtocolChannel::QueryRepeatMsg(uint32_t msgId, uint32_t* status) {
    if (status == nullptr)
        return ERR_NULL_PARAMETER;
    std::lock_guard<std::mutex> lock(m_RepeatLock);
    const auto record = FindRecord(m_RepeatList, msgId);
    if (record == m_RepeatList.end())
        return ERR_INVALID_MSG_ID;
    *status = record->Active;
    return STATUS_NOERROR;
}

// Takes the filter id out under the lock, removes the filter with the lock released, then locks
// again to finish the record.
int32_t BaseProtocolChannel::StopRepeatMsg(uint32_t msgId) {
    uint32_t filterId = 0;
    {
        std::lock_guard<std::mutex> lock(m_RepeatLock);
        const auto record = FindRecord(m_RepeatList, msgId);
        if (record == m_RepeatList.end())
            return ERR_INVALID_MSG_ID;
        filterId = record->FilterId;
        // Without a filter, or when a pass has already taken it over, the record can go at once.
        if (filterId == 0) {
            m_RepeatList.erase(record);
            return STATUS_NOERROR;
        }
        record->FilterId = 0;
    }

    const int32_t status = StopMsgFilter(m_ChannelId, filterId);
    std::lock_guard<std::mutex> lock(m_RepeatLock);
    const auto record = FindRecord(m_RepeatList, msgId);
    if (status != STATUS_NOERROR) {
        // Puts the filter id back, so that a later stop request can try again.
        if (record != m_RepeatList.end() && record->FilterId == 0)
            record->FilterId = filterId;
        return status;
    }
    if (record != m_RepeatList.end())
        m_RepeatList.erase(record);
    return STATUS_NOERROR;
}

}  // namespace pelloran50
