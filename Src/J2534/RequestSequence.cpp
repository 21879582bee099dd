#include "Src/J2534/RequestSequence.h"

#include "common/FrameCodec.h"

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
    held.Cmd = request.Cmd;
    held.SubCmd = request.SubCmd;
    held.UntilMs = nowMs + kHoldMs;
    held.Active = true;
}

void RequestSequence::ReleaseAnsweredBy(const DiagPlatformFrame& reply) {
    // The byte matches by the index. A 61 1F with the request's byte counts
    // too: it would have ended the wait.
    Held& held = m_Held[reply.Counter];
    if (held.Active && common::AnswersRequest(held.Cmd, held.SubCmd, reply.Cmd, reply.SubCmd))
        held.Active = false;
}

void RequestSequence::Release(uint8_t sequence) {
    m_Held[sequence].Active = false;
}

}  // namespace pelloran32
