#include "passthru0500/base/BoxFrameCodec.h"

#include <cstdlib>

namespace pelloran50 {

ByteBuffer BoxFrameCodec::BuildFrame(const ByteBuffer& payload) {
    if (payload.Size() > kMaxPayload)
        return ByteBuffer();
    uint8_t counter = m_Counter.load();
    while (
        !m_Counter.compare_exchange_weak(counter, counter == 255 ? 0 : static_cast<uint8_t>(counter + 1))) {
    }
    return Frame(kTargetMainUnit, static_cast<uint8_t>(counter % 255), payload);
}

ByteBuffer BoxFrameCodec::BuildFrameRandomSeq(const ByteBuffer& payload) {
    if (payload.Size() > kMaxPayload)
        return ByteBuffer();
    return Frame(kTargetSystemSide, RandomSeq(), payload);
}

uint8_t BoxFrameCodec::Checksum(const uint8_t* bytes, uint32_t n) {
    uint8_t sum = 0;
    if (bytes == nullptr)
        return sum;
    for (uint32_t i = 0; i < n; ++i)
        sum ^= bytes[i];
    return sum;
}

uint8_t BoxFrameCodec::RandomSeq() {
    return static_cast<uint8_t>(std::rand() % 100);
}

ByteBuffer BoxFrameCodec::Frame(uint8_t target, uint8_t sequence, const ByteBuffer& payload) {
    const uint32_t length = payload.Size() + 1;
    ByteBuffer frame;
    frame.AppendByte(0x55);
    frame.AppendByte(0xAA);
    frame.AppendByte(target);
    frame.AppendByte(kSourcePc);
    frame.AppendByte(static_cast<uint8_t>(length >> 8));
    frame.AppendByte(static_cast<uint8_t>(length));
    frame.AppendByte(sequence);
    frame.AppendBuffer(payload);
    frame.AppendByte(Checksum(frame.Data() + 2, frame.Size() - 2));
    return frame;
}

BoxFrameCodec& GetBoxFrameCodec() {
    static BoxFrameCodec codec;
    return codec;
}

}  // namespace pelloran50
