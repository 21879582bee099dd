#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "passthru0500/device/ByteBuffer.h"

namespace pelloran50 {

// Cuts the byte stream a transport hands over, chunk by chunk, into box
// frames: 55 AA target source L(2) sequence payload XOR, L counting the
// sequence byte and the payload, the XOR covering target to last payload
// byte. A frame may span chunks; a chunk that begins with 0x55 drops what an
// earlier chunk left unfinished. Frames with a wrong XOR are dropped.
// Pure: no I/O, no lock; one instance per stream, used by one thread.
class FrameReassembler {
public:
    FrameReassembler();

    // Takes `length` bytes and hands each frame they complete to `onFrame`,
    // in stream order, before it returns.
    void Feed(const uint8_t* data, int length, const std::function<void(ByteBuffer)>& onFrame);
    // Forgets an unfinished frame.
    void Reset() { m_Pending.Clear(); }

private:
    ByteBuffer m_Pending;
    std::vector<uint8_t> m_Work;
};

}  // namespace pelloran50
