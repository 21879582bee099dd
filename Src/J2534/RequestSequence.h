#pragma once

#include <array>
#include <cstdint>

#include "Src/DiagPlatform/DiagPlatformFrame.h"

namespace pelloran32 {

// The sequence bytes of the box requests: 1, 2, ..., 255, 0, 1, ...
//
// The box echoes a request's sequence byte in its reply, and that byte alone
// tells the reply to one request from the reply to another of the same kind
// (every channel operation is 40 09). Eight bits come round after 256
// requests (every written message takes one), so a byte is not handed out
// again while its reply may still come:
//   - in use: from the moment a request that waits takes it until its wait
//     has ended;
//   - held: from the moment a request gave up waiting until a reply that
//     answers it arrives, its reply is found stored, or kHoldMs (the age at
//     which the library purges a stored reply) have passed and the box has
//     since answered a request that went out after it. A box that stayed
//     silent all that time may still send the late reply; a box that
//     answers later requests and never this one has dropped it.
//
// Plain state: the caller locks and passes the time (the library's
// millisecond clock).
class RequestSequence {
public:
    static constexpr int64_t kHoldMs = 9000;

    // The next byte that is neither in use nor held. A written message takes
    // it as it is; a request that waits then calls BeginWait.
    //
    // Should every byte be in use or held, the next one all the same: a
    // request is never refused a byte. With more than 256 requests
    // outstanding at once, an 8-bit byte cannot tell their replies apart.
    uint8_t Next(int64_t nowMs);

    // A request that waits takes `sequence` (from Next, or a byte it keeps):
    // in use until EndWait. Gives the request's place in the order in which
    // requests went out.
    uint64_t BeginWait(uint8_t sequence);
    // The request `order` (command, sub-command, sequence byte) gave up
    // waiting: its byte is held from now.
    void Hold(const DiagPlatformFrame& request, uint64_t order, int64_t nowMs);
    // The wait of request `order` on `sequence` ended; `answered` when the
    // box answered it.
    void EndWait(uint8_t sequence, uint64_t order, bool answered);

    // A reply arrived: the byte it carries is handed out again when it
    // answers the request that holds the byte.
    void ReleaseAnsweredBy(const DiagPlatformFrame& reply);
    // The reply to the request that holds `sequence` was found and freed.
    void Release(uint8_t sequence);

private:
    // Indexed by the byte. A held request keeps its command and sub-command,
    // what its reply answers, and its place in the order.
    struct Slot {
        int64_t HeldUntilMs = 0;
        uint64_t HeldOrder = 0;
        uint32_t Waiting = 0;  // requests waiting on the byte
        uint8_t Cmd = 0;
        uint8_t SubCmd = 0;
        bool Held = false;
    };
    // Whether the byte may go out now; ends a hold that is over.
    bool Free(Slot& slot, int64_t nowMs);

    std::array<Slot, 256> m_Slots{};
    uint64_t m_LastOrder = 0;      // of the latest request that began waiting
    uint64_t m_AnsweredOrder = 0;  // of the latest request the box answered
    uint8_t m_Last = 0;
};

}  // namespace pelloran32
