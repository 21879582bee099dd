#include "Src/J2534/RequestSequence.h"

#include "Src/J2534/SyncQueue.h"

namespace pelloran32 {

uint8_t RequestSequence::Next(int64_t nowMs) {
    for (std::size_t tries = 0; tries < m_Held.size(); ++tries) {
        Held& candidate = m_Held[++m_Last];
        if (!candidate.Active)
            return m_Last;
        if (nowMs - candidate.UntilMs >= 0) {
            candidate.Active = false;
            return m_Last;
        }
    }
    return ++m_Last;
}

void RequestSequence::Hold(const DiagPlatformFrame& request, int64_t nowMs) {
    Held& held = m_Held[request.Counter];
    held.Request = DiagPlatformFrame{};
    held.Request.Cmd = request.Cmd;
    held.Request.SubCmd = request.SubCmd;
    held.Request.Counter = request.Counter;
    held.UntilMs = nowMs + kHoldMs;
    held.Active = true;
}

void RequestSequence::ReleaseAnsweredBy(const DiagPlatformFrame& reply) {
    Held& held = m_Held[reply.Counter];
    // A 61 1F with the request's byte counts too: it ended the wait.
    if (held.Active && IsReplyTo(held.Request, reply))
        held.Active = false;
}

void RequestSequence::Release(uint8_t sequence) {
    m_Held[sequence].Active = false;
}

}  // namespace pelloran32
