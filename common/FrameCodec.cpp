/*
 * Builds and checks frames in the caller's buffers. Both encoders let PutHeader check the sizes
 * and write the leading bytes, then add the body, and compute the XOR last because it covers
 * everything written after the sync bytes. DecodeFrame and IsWholeFrame test the same length and
 * XOR rules from the receiving side.
 */
#include "common/FrameCodec.h"

namespace common {
namespace {

// Writes the seven bytes in front of a body of `bodyLength` bytes and returns
// the whole frame's size, XOR included; 0 when it does not fit.
std::size_t PutHeader(const FrameHead& head, std::size_t bodyLength, uint8_t* out,
                      std::size_t outSize) noexcept {
    // Tested before one is added, so the sum cannot wrap and L fits its two bytes.
    if (out == nullptr || bodyLength > kFrameMaxLength - 1)
        return 0;
    // The added byte is the sequence: a 2-byte body gives L = 3 and a frame of 10 bytes.
    const std::size_t length = bodyLength + 1;
    const std::size_t size = length + kFrameOverheadBytes;
    if (outSize < size)
        return 0;
    out[0] = kFrameSync1;
    out[1] = kFrameSync2;
    out[2] = head.target;
    out[3] = head.source;
    out[kFrameLengthAt] = static_cast<uint8_t>(length >> 8);
    out[kFrameLengthAt + 1] = static_cast<uint8_t>(length);
    out[kFrameSequenceAt] = head.sequence;
    return size;
}

}  // namespace

std::size_t EncodeFrame(const FrameHead& head, const uint8_t* body, std::size_t bodyLength, uint8_t* out,
                        std::size_t outSize) noexcept {
    if (bodyLength != 0 && body == nullptr)
        return 0;
    const std::size_t size = PutHeader(head, bodyLength, out, outSize);
    if (size == 0)
        return 0;
    if (bodyLength != 0)
        std::memcpy(out + kFrameSequenceAt + 1, body, bodyLength);
    // Leaves out the two sync bytes and the XOR byte itself: in a 10-byte frame it covers bytes 2
    // to 8.
    out[size - 1] = FrameXor(out + 2, size - 3);
    return size;
}

std::size_t EncodeRequest(const FrameHead& head, uint8_t command, uint8_t subCommand, const uint8_t* data,
                          std::size_t dataLength, uint8_t* out, std::size_t outSize) noexcept {
    if (dataLength != 0 && data == nullptr)
        return 0;
    // Must come before the + 2 below, which could wrap for a huge length and slip past PutHeader's
    // own check.
    if (dataLength > kFrameMaxLength - kFrameRequestFields)
        return 0;
    const std::size_t size = PutHeader(head, dataLength + 2, out, outSize);
    if (size == 0)
        return 0;
    out[kFrameCommandAt] = command;
    out[kFrameSubCommandAt] = subCommand;
    if (dataLength != 0)
        std::memcpy(out + kFrameDataAt, data, dataLength);
    out[size - 1] = FrameXor(out + 2, size - 3);
    return size;
}

FrameCheck DecodeFrame(const uint8_t* bytes, std::size_t size, FrameFields& out) noexcept {
    // The size test stands before FrameLength, which reads bytes 4 and 5.
    if (bytes == nullptr || size < kFrameOverheadBytes || bytes[0] != kFrameSync1 ||
        bytes[1] != kFrameSync2 || FrameLength(bytes) + kFrameOverheadBytes != size) {
        return FrameCheck::kNotAFrame;
    }
    if (!FrameXorMatches(bytes, size))
        return FrameCheck::kBadXor;
    // Frames of 7 to 9 bytes can have a good XOR but end before a sub-command and its XOR byte.
    if (size < kFrameRequestBytes)
        return FrameCheck::kNoCommand;
    out.target = bytes[2];
    out.source = bytes[3];
    out.sequence = bytes[kFrameSequenceAt];
    out.command = bytes[kFrameCommandAt];
    out.subCommand = bytes[kFrameSubCommandAt];
    // A 12-byte frame carries 2 data bytes, at 9 and 10, with the XOR at 11.
    out.dataLength = size - kFrameRequestBytes;
    out.data = out.dataLength != 0 ? bytes + kFrameDataAt : nullptr;
    out.checksum = bytes[size - 1];
    return FrameCheck::kGood;
}

bool IsWholeFrame(const uint8_t* bytes, std::size_t size) noexcept {
    if (bytes == nullptr || size < kFrameRequestBytes || bytes[0] != kFrameSync1 || bytes[1] != kFrameSync2)
        return false;
    return FrameLength(bytes) + kFrameOverheadBytes == size && FrameXorMatches(bytes, size);
}

}  // namespace common
