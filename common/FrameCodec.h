#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace common {

// The box frame, on every medium and in both directions:
//   55 AA target source L(2, big-endian) sequence body XOR
// L counts the sequence byte and the body, so a frame is L + 7 bytes; the XOR
// covers every byte from the target to the last body byte. A request's body
// is its command, its sub-command and its data; the box answers with the
// command plus 0x40, the same sub-command and the request's sequence byte.
//
// Pure: bytes in and out through the caller's buffers; no I/O, no log, no
// state. Sequence numbers and the choice of target belong to the callers.

inline constexpr uint8_t kFrameSync1 = 0x55;
inline constexpr uint8_t kFrameSync2 = 0xAA;
inline constexpr uint8_t kFrameTargetMainUnit = 0xF0;
inline constexpr uint8_t kFrameTargetSystemSide = 0xF1;  // the box's system and Wi-Fi side
inline constexpr uint8_t kFrameSourcePc = 0xF8;          // also the target of the box's own frames

inline constexpr std::size_t kFrameLengthAt = 4;  // L, high byte first
inline constexpr std::size_t kFrameSequenceAt = 6;
inline constexpr std::size_t kFrameCommandAt = 7;
inline constexpr std::size_t kFrameSubCommandAt = 8;
inline constexpr std::size_t kFrameDataAt = 9;

inline constexpr std::size_t kFrameHeaderBytes = 6;    // sync, sync, target, source, L
inline constexpr std::size_t kFrameOverheadBytes = 7;  // header and XOR: a frame is L + 7 bytes
inline constexpr std::size_t kFrameRequestFields = 3;  // sequence, command, sub-command
inline constexpr std::size_t kFrameRequestBytes = 10;  // a request without data
inline constexpr std::size_t kFrameMaxLength = 0xFFFF;
// The box's frame buffer: the longest frame it takes or sends.
inline constexpr std::size_t kBoxFrameBufferBytes = 9216;

// XOR of the n bytes; 0 for none.
constexpr uint8_t FrameXor(const uint8_t* bytes, std::size_t n) noexcept {
    if (bytes == nullptr)
        return 0;
    std::size_t i = 0;
    uint8_t x = 0;
    if (!std::is_constant_evaluated()) {
        // Eight bytes at a time: a frame of kilobytes is checked on every receive.
        uint64_t wide = 0;
        for (; i + sizeof wide <= n; i += sizeof wide) {
            uint64_t word;
            std::memcpy(&word, bytes + i, sizeof word);
            wide ^= word;
        }
        for (int shift = 0; shift < 64; shift += 8)
            x ^= static_cast<uint8_t>(wide >> shift);
    }
    for (; i < n; ++i)
        x ^= bytes[i];
    return x;
}

// L of the frame whose six header bytes start at `header`.
constexpr std::size_t FrameLength(const uint8_t* header) noexcept {
    return static_cast<std::size_t>(header[kFrameLengthAt]) << 8 | header[kFrameLengthAt + 1];
}

// Whether the last of the `size` bytes of a frame (size >= 3) is the XOR of
// those from the target on.
constexpr bool FrameXorMatches(const uint8_t* frame, std::size_t size) noexcept {
    return frame[size - 1] == FrameXor(frame + 2, size - 3);
}

// Who sends a frame to whom, and its sequence byte.
struct FrameHead {
    uint8_t target = kFrameTargetMainUnit;
    uint8_t source = kFrameSourcePc;
    uint8_t sequence = 0;
};

// Writes the frame of `head` and `body` (body length + 8 bytes) to `out`.
// Returns its size; 0, with `out` in no defined state, when L would not fit
// 16 bits, when `out` is null or too small, or when body bytes are counted
// but absent.
std::size_t EncodeFrame(const FrameHead& head, const uint8_t* body, std::size_t bodyLength, uint8_t* out,
                        std::size_t outSize) noexcept;

// As EncodeFrame for a request: the body is command, sub-command and data
// (data length + 10 bytes).
std::size_t EncodeRequest(const FrameHead& head, uint8_t command, uint8_t subCommand, const uint8_t* data,
                          std::size_t dataLength, uint8_t* out, std::size_t outSize) noexcept;

// A request without data from the PC, for frames that never change.
constexpr std::array<uint8_t, kFrameRequestBytes> RequestFrame(uint8_t target, uint8_t sequence,
                                                               uint8_t command, uint8_t subCommand) noexcept {
    std::array<uint8_t, kFrameRequestBytes> frame = {
        kFrameSync1,         kFrameSync2, target,  kFrameSourcePc, 0,
        kFrameRequestFields, sequence,    command, subCommand,     0};
    frame[kFrameRequestBytes - 1] = FrameXor(frame.data() + 2, kFrameRequestBytes - 3);
    return frame;
}

// The serial-information request every probe of a box sends: 21 33,
// sequence 5, to the box's main unit.
inline constexpr auto kSerialInfoRequest = RequestFrame(kFrameTargetMainUnit, 5, 0x21, 0x33);

// The fields of a decoded request-shaped frame; `data` points into the
// decoded bytes (null when there are none).
struct FrameFields {
    uint8_t target = 0;
    uint8_t source = 0;
    uint8_t sequence = 0;
    uint8_t command = 0;
    uint8_t subCommand = 0;
    const uint8_t* data = nullptr;
    std::size_t dataLength = 0;  // L - 3
    uint8_t checksum = 0;
};

// What DecodeFrame found, in the order it looks.
enum class FrameCheck {
    kGood,
    kNotAFrame,  // no 55 AA, or the size is not L + 7
    kBadXor,
    kNoCommand,  // L < 3: no room for command and sub-command
};

// Decodes `size` bytes that should be exactly one request-shaped frame.
// `out` is written only for kGood.
FrameCheck DecodeFrame(const uint8_t* bytes, std::size_t size, FrameFields& out) noexcept;

// DecodeFrame's kGood, without the fields: at least 10 bytes, 55 AA, size
// L + 7 and a matching XOR.
bool IsWholeFrame(const uint8_t* bytes, std::size_t size) noexcept;

}  // namespace common
