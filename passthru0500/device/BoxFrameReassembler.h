#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/FrameCodec.h"
#include "passthru0500/base/ByteBuffer.h"

namespace pelloran50 {

// Cuts the byte stream that a transport delivers into verified box frames
//   55 AA target source L(2, big-endian) sequence payload XOR
// (XOR over every byte from the target to the last payload byte), however
// the stream is chunked. Bytes outside a frame are skipped. A frame that is
// still incomplete at the end of a chunk is kept whole until the next chunk
// completes it, whatever byte that chunk starts with. Only a frame that
// cannot be one (L = 0, or longer than kMaxFrameBytes in all) or whose
// checksum is wrong is given up: the search for the next 55 AA then starts at
// the byte after its 0x55, so a good frame behind a damaged one is still
// found.
//
// Pure: bytes in, frames out; no I/O, no global state. Not thread-safe: one
// receive thread feeds it.
class BoxFrameReassembler {
public:
    // A frame counts header, sequence, payload and checksum; its length field
    // is 16 bits wide and counts sequence and payload.
    static constexpr uint32_t kMaxFrameBytes = 0xFFFF;
    static constexpr uint32_t kHeaderBytes = common::kFrameHeaderBytes;

    // Appends the bytes to what is pending and calls onFrame with each
    // complete, verified frame, in stream order.
    void Feed(const uint8_t* data, uint32_t length, const std::function<void(ByteBuffer)>& onFrame);
    // Bytes kept for a frame not yet complete (at most kMaxFrameBytes - 1).
    uint32_t PendingBytes() const { return static_cast<uint32_t>(m_Pending.size()); }
    void Clear() { m_Pending.clear(); }

private:
    std::vector<uint8_t> m_Pending;
};

}  // namespace pelloran50
