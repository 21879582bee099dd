#include "tools/boxsim/Frame.h"

#include <algorithm>
#include <cstring>

namespace boxsim {

Frame BoxFrame(uint8_t seq, uint8_t cmd, uint8_t sub, std::vector<uint8_t> data) {
    Frame frame;
    frame.target = kPcAddress;
    frame.source = kMainUnitAddress;
    frame.seq = seq;
    frame.cmd = cmd;
    frame.sub = sub;
    frame.data = std::move(data);
    return frame;
}

Frame Reply(const Frame& request, std::vector<uint8_t> data) {
    Frame frame;
    frame.target = request.source;
    frame.source = request.target;
    frame.seq = request.seq;
    frame.cmd = static_cast<uint8_t>(request.cmd + 0x40);
    frame.sub = request.sub;
    frame.data = std::move(data);
    return frame;
}

uint8_t Xor(std::span<const uint8_t> bytes) {
    // Eight bytes at a time: the simulator checks and makes a sum for every
    // frame it handles.
    uint64_t wide = 0;
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        wide ^= word;
    }
    wide ^= wide >> 32;
    wide ^= wide >> 16;
    wide ^= wide >> 8;
    auto x = static_cast<uint8_t>(wide);
    for (; i < bytes.size(); ++i)
        x ^= bytes[i];
    return x;
}

size_t EncodedSize(const Frame& frame) {
    return std::min(frame.data.size(), kMaxDataSize) + 3 + 7;
}

void EncodeTo(const Frame& frame, std::vector<uint8_t>& out) {
    const size_t dataSize = std::min(frame.data.size(), kMaxDataSize);
    const size_t length = dataSize + 3;
    const size_t start = out.size();
    out.resize(start + length + 7);
    uint8_t* p = out.data() + start;
    p[0] = kSync0;
    p[1] = kSync1;
    p[2] = frame.target;
    p[3] = frame.source;
    p[4] = static_cast<uint8_t>(length >> 8);
    p[5] = static_cast<uint8_t>(length & 0xFF);
    p[6] = frame.seq;
    p[7] = frame.cmd;
    p[8] = frame.sub;
    std::copy_n(frame.data.begin(), dataSize, p + 9);
    p[length + 6] = Xor(std::span(p + 2, length + 4));
}

std::vector<uint8_t> Encode(const Frame& frame) {
    std::vector<uint8_t> out;
    out.reserve(EncodedSize(frame));
    EncodeTo(frame, out);
    return out;
}

namespace {

// Scans bytes for frames, handing each good one (all of its bytes) to emit;
// returns how many bytes were used up. What is left is the start of a frame
// not yet complete.
template <typename Emit>
size_t Scan(std::span<const uint8_t> bytes, Decoder::Counters& stats, Emit&& emit) {
    size_t pos = 0;
    const size_t size = bytes.size();
    const uint8_t* const buffer = bytes.data();
    while (pos < size) {
        if (buffer[pos] != kSync0) {
            ++stats.garbageBytes;
            ++pos;
            continue;
        }
        if (size - pos < 2)
            break;
        if (buffer[pos + 1] != kSync1) {
            ++stats.garbageBytes;
            ++pos;
            continue;
        }
        if (size - pos < kHeaderSize)
            break;
        const size_t length = (size_t{buffer[pos + 4]} << 8) | buffer[pos + 5];
        if (length < 3) {
            // Not a frame header after all: skip the sync byte and look again.
            ++stats.garbageBytes;
            ++pos;
            continue;
        }
        const size_t total = length + 7;
        if (size - pos < total)
            break;

        const uint8_t* p = buffer + pos;
        if (Xor(std::span(p + 2, total - 3)) != p[total - 1]) {
            ++stats.badXorFrames;
        } else {
            emit(p, total);
            ++stats.frames;
        }
        pos += total;
    }
    return pos;
}

}  // namespace

std::vector<Frame> Decoder::Feed(std::span<const uint8_t> bytes) {
    std::vector<Frame> frames;
    FeedInto(bytes, frames);
    return frames;
}

size_t Decoder::FeedInto(std::span<const uint8_t> bytes, std::vector<Frame>& frames) {
    m_Stats.bytes += bytes.size();
    size_t count = 0;
    const auto emit = [&](const uint8_t* p, size_t total) {
        if (count == frames.size())
            frames.emplace_back();
        Frame& frame = frames[count++];
        frame.target = p[2];
        frame.source = p[3];
        frame.seq = p[6];
        frame.cmd = p[7];
        frame.sub = p[8];
        frame.data.assign(p + 9, p + total - 1);
    };
    if (m_Buffer.empty()) {
        // Nothing held back: the frames are read straight from the new bytes
        // and only an incomplete rest is kept.
        const size_t used = Scan(bytes, m_Stats, emit);
        m_Buffer.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
    } else {
        m_Buffer.insert(m_Buffer.end(), bytes.begin(), bytes.end());
        const size_t used = Scan(m_Buffer, m_Stats, emit);
        m_Buffer.erase(m_Buffer.begin(), m_Buffer.begin() + static_cast<std::ptrdiff_t>(used));
    }
    return count;
}

}  // namespace boxsim
