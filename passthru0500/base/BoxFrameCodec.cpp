/*
 * Wraps a payload in a frame from the PC to the main unit or the system side. The three builders
 * differ in target and source of the sequence byte, and share one encoder; an oversized payload or
 * failed encoding yields an empty buffer.
 */
#include "passthru0500/base/BoxFrameCodec.h"

#include <cstdlib>

namespace pelloran50 {

ByteBuffer BoxFrameCodec::BuildFrame(const ByteBuffer& payload) {
    if (payload.Size() > kMaxPayload)
        return ByteBuffer();
    uint8_t counter = m_Counter.load();
    // A failed exchange reloads counter, so the loop needs no body and concurrent callers each
    // take their own step.
    while (
        !m_Counter.compare_exchange_weak(counter, counter == 255 ? 0 : static_cast<uint8_t>(counter + 1))) {
    }
    // Keeps the sequence within 0..254: counter 254 goes out as 254, 255 as 0.
    return Frame(common::kFrameTargetMainUnit, static_cast<uint8_t>(counter % 255), payload);
}

ByteBuffer BoxFrameCodec::BuildFrameRandomSeq(const ByteBuffer& payload) {
    if (payload.Size() > kMaxPayload)
        return ByteBuffer();
    return Frame(common::kFrameTargetSystemSide, RandomSeq(), payload);
}

ByteBuffer BoxFrameCodec::BuildRequestFrame(const ByteBuffer& payload, uint8_t sequence, bool systemSide) {
    if (payload.Size() > kMaxPayload)
        return ByteBuffer();
    return Frame(systemSide ? common::kFrameTargetSystemSide : common::kFrameTargetMainUnit, sequence,
                 payload);
}

uint8_t BoxFrameCodec::Checksum(const uint8_t* bytes, uint32_t n) {
    return common::FrameXor(bytes, n);
}

uint8_t BoxFrameCodec::RandomSeq() {
    // Yields 0..99, so successive frames can repeat a value.
    return static_cast<uint8_t>(std::rand() % 100);
}

ByteBuffer BoxFrameCodec::Frame(uint8_t target, uint8_t sequence, const ByteBuffer& payload) {
    const uint32_t size = payload.Size() + static_cast<uint32_t>(common::kFrameOverheadBytes) + 1;
    ByteBuffer frame;
    const common::FrameHead head{target, common::kFrameSourcePc, sequence};
    // The space is reserved up front, so any other returned length means the frame is unusable.
    if (common::EncodeFrame(head, payload.Data(), payload.Size(), frame.AppendSpace(size), size) != size)
        return ByteBuffer();
    return frame;
}

BoxFrameCodec& GetBoxFrameCodec() {
    // One instance, built on first call, so its users share one sequence counter.
    static BoxFrameCodec codec;
    return codec;
}

}  // namespace pelloran50
