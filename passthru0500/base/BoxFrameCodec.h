#pragma once

#include <atomic>
#include <cstdint>

#include "common/FrameCodec.h"
#include "passthru0500/base/ByteBuffer.h"

namespace pelloran50 {

// Builds the box frames of this library (common/FrameCodec.h):
//   55 AA target F8 L(2, big-endian) sequence payload XOR
// where the payload is command, sub-command and data and L = payload length
// + 1. What is this library's own: the two targets and their sequence bytes.
//
// Thread-safe: every thread that talks to the box builds its frames with the
// one instance of GetBoxFrameCodec, whose sequence counter they share.
class BoxFrameCodec {
public:
    // The longest payload whose L still fits the 16-bit length field.
    static constexpr uint32_t kMaxPayload = common::kFrameMaxLength - 1;

    // A frame to the main unit (0xF0) with the next sequence byte: counter
    // mod 255, the counter running 0..255 and back to 0, so the bytes go
    // 0, 1, ..., 254, 0, 0, 1, ... Empty, without using a sequence value,
    // for a payload longer than kMaxPayload.
    ByteBuffer BuildFrame(const ByteBuffer& payload);
    // A frame to the system side (0xF1) with the sequence byte RandomSeq();
    // the counter is not touched. Empty for a payload longer than kMaxPayload.
    ByteBuffer BuildFrameRandomSeq(const ByteBuffer& payload);
    // A request that waits for its reply, with the sequence byte its caller
    // took for it (RequestCall): to the main unit (0xF0), or with
    // `systemSide` to the system side (0xF1). The counter is not touched.
    // Empty for a payload longer than kMaxPayload.
    static ByteBuffer BuildRequestFrame(const ByteBuffer& payload, uint8_t sequence, bool systemSide);
    // XOR of the n bytes; 0 for n = 0 or null.
    static uint8_t Checksum(const uint8_t* bytes, uint32_t n);
    // rand() mod 100.
    static uint8_t RandomSeq();

private:
    static ByteBuffer Frame(uint8_t target, uint8_t sequence, const ByteBuffer& payload);

    std::atomic<uint8_t> m_Counter{0};
};

// The process-wide frame builder, created on first use.
BoxFrameCodec& GetBoxFrameCodec();

}  // namespace pelloran50
