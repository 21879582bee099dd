#pragma once

#include <array>
#include <cstdint>

#include "Src/DiagPlatform/DiagPlatformFrame.h"

namespace pelloran32 {

// The sequence bytes of the box requests: 1, 2, ..., 255, 0, 1, ...
//
// The box echoes a request's sequence byte in its reply, and that byte alone
// tells the late reply to a request that gave up waiting from the reply to a
// later request of the same kind. Eight bits come round after 256 requests
// (every written message takes one), so a byte whose request gave up is held
// back: it is not handed out again until a reply that answers the request it
// belonged to has arrived, or until kHoldMs have passed, the age at which the
// library purges a stored reply.
//
// Plain state: the caller locks and passes the time (the library's
// millisecond clock).
class RequestSequence {
public:
    static constexpr int64_t kHoldMs = 9000;

    // The next byte that is not held back. Should every byte be held (256
    // requests given up within kHoldMs without a reply), the next one all
    // the same: a request is never refused a byte.
    uint8_t Next(int64_t nowMs);
    // The request (command, sub-command, sequence byte) gave up waiting.
    void Hold(const DiagPlatformFrame& request, int64_t nowMs);
    // A reply arrived: the byte it carries is handed out again when it
    // answers the request that holds the byte.
    void ReleaseAnsweredBy(const DiagPlatformFrame& reply);
    // The reply to the request that holds `sequence` was found and freed.
    void Release(uint8_t sequence);

private:
    // Indexed by the byte; the request's command and sub-command are what
    // its reply answers.
    struct Held {
        int64_t UntilMs = 0;
        uint8_t Cmd = 0;
        uint8_t SubCmd = 0;
        bool Active = false;
    };
    std::array<Held, 256> m_Held{};
    uint8_t m_Last = 0;
};

}  // namespace pelloran32
