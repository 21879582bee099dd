#pragma once

// The box frame as the box itself sees it. Written independently of the
// libraries' codecs on purpose: a fault in their framing must not be able to
// hide behind the same fault here.
//
// Wire form (multi-byte fields big-endian):
//   55 AA target source L(2) seq cmd sub data... xor
// where L counts seq + cmd + sub + data, and xor covers every byte from the
// target byte to the last data byte.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace boxsim {

inline constexpr uint8_t kSync0 = 0x55;
inline constexpr uint8_t kSync1 = 0xAA;
inline constexpr uint8_t kPcAddress = 0xF8;
inline constexpr uint8_t kMainUnitAddress = 0xF0;
inline constexpr uint8_t kSystemSideAddress = 0xF1;
inline constexpr size_t kHeaderSize = 6;  // sync, sync, target, source, L high, L low
inline constexpr size_t kMaxDataSize = 0xFFFF - 3;

// The defaults of target and source are those of a PC request; frames the box
// originates should say target 0xF8 (the PC) and source 0xF0 (use Reply or
// BoxFrame below). Peers ignore these bytes, so a wrong pair is harmless.
struct Frame {
    uint8_t target = kMainUnitAddress;
    uint8_t source = kPcAddress;
    uint8_t seq = 0;
    uint8_t cmd = 0;
    uint8_t sub = 0;
    std::vector<uint8_t> data;

    bool operator==(const Frame&) const = default;
};

// A frame from the box to the PC.
Frame BoxFrame(uint8_t seq, uint8_t cmd, uint8_t sub, std::vector<uint8_t> data = {});

// The answer to a request: command + 0x40 (modulo 256), the same sub-command
// and sequence byte, addresses swapped (so the system side answers as 0xF1).
Frame Reply(const Frame& request, std::vector<uint8_t> data = {});

// XOR of the bytes (0 for none).
uint8_t Xor(std::span<const uint8_t> bytes);

// The frame's bytes with target and source as the frame holds them. Data
// beyond kMaxDataSize bytes cannot be framed: it is cut to that size.
std::vector<uint8_t> Encode(const Frame& frame);
// The same bytes, appended to out.
void EncodeTo(const Frame& frame, std::vector<uint8_t>& out);
// How many bytes Encode gives for the frame.
size_t EncodedSize(const Frame& frame);

// Incremental decoder for a byte stream. Bytes are fed as they arrive, in
// chunks of any size; complete frames come out in stream order.
//   - Bytes that do not start a frame (anything up to the next 55 AA) are
//     skipped and counted as garbage; so is a header whose L is below 3.
//   - A frame whose XOR byte is wrong is dropped whole and counted.
// Not thread-safe: one decoder per stream.
class Decoder {
public:
    struct Counters {
        uint64_t bytes = 0;         // every byte fed
        uint64_t garbageBytes = 0;  // bytes skipped while looking for 55 AA
        uint64_t badXorFrames = 0;  // complete frames dropped for their XOR
        uint64_t frames = 0;        // good frames produced
    };

    // Returns the frames that these bytes complete (possibly none).
    std::vector<Frame> Feed(std::span<const uint8_t> bytes);
    std::vector<Frame> Feed(const uint8_t* bytes, size_t count) { return Feed(std::span(bytes, count)); }
    // The same into `frames`, for a caller that feeds one stream all along:
    // the first n elements (n returned) are the frames these bytes complete;
    // the elements after them are left as they were, so that the storage of
    // their data is reused by the next call with the same vector.
    size_t FeedInto(std::span<const uint8_t> bytes, std::vector<Frame>& frames);

    const Counters& Stats() const { return m_Stats; }
    // Bytes held back as the start of a frame not yet complete.
    size_t Pending() const { return m_Buffer.size(); }
    // Forgets a partial frame; the counters stay.
    void Reset() { m_Buffer.clear(); }

private:
    std::vector<uint8_t> m_Buffer;
    Counters m_Stats;
};

}  // namespace boxsim
