#include "Src/J2534/RequestSequence.h"

#include <algorithm>

#include "common/FrameCodec.h"

namespace pelloran32 {

bool RequestSequence::Free(Slot& slot, int64_t nowMs) {
    if (slot.Waiting != 0)
        return false;
    if (!slot.Held)
        return true;
    if (nowMs - slot.HeldUntilMs >= 0 && m_AnsweredOrder > slot.HeldOrder) {
        slot.Held = false;
        return true;
    }
    return false;
}

uint8_t RequestSequence::Next(int64_t nowMs) {
    for (std::size_t tries = 0; tries < m_Slots.size(); ++tries) {
        if (Free(m_Slots[++m_Last], nowMs))
            return m_Last;
    }
    // Every byte is in use or held: more requests are outstanding than the
    // byte can tell apart. The next one all the same, rather than refuse
    // the request.
    return ++m_Last;
}

uint64_t RequestSequence::BeginWait(uint8_t sequence) {
    ++m_Slots[sequence].Waiting;
    return ++m_LastOrder;
}

void RequestSequence::Hold(const DiagPlatformFrame& request, uint64_t order, int64_t nowMs) {
    Slot& slot = m_Slots[request.Counter];
    slot.Cmd = request.Cmd;
    slot.SubCmd = request.SubCmd;
    slot.HeldOrder = order;
    slot.HeldUntilMs = nowMs + kHoldMs;
    slot.Held = true;
}

void RequestSequence::EndWait(uint8_t sequence, uint64_t order, bool answered) {
    Slot& slot = m_Slots[sequence];
    if (slot.Waiting != 0)
        --slot.Waiting;
    if (answered)
        m_AnsweredOrder = std::max(m_AnsweredOrder, order);
}

void RequestSequence::ReleaseAnsweredBy(const DiagPlatformFrame& reply) {
    // The byte matches by the index. A 61 1F with the request's byte counts
    // too: it would have ended the wait.
    Slot& slot = m_Slots[reply.Counter];
    if (slot.Held && common::AnswersRequest(slot.Cmd, slot.SubCmd, reply.Cmd, reply.SubCmd))
        slot.Held = false;
}

void RequestSequence::Release(uint8_t sequence) {
    m_Slots[sequence].Held = false;
}

}  // namespace pelloran32
