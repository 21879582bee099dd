#include "tools/boxsim/Frame.h"

#include <algorithm>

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
    uint8_t x = 0;
    for (uint8_t b : bytes)
        x ^= b;
    return x;
}

std::vector<uint8_t> Encode(const Frame& frame) {
    const size_t dataSize = std::min(frame.data.size(), kMaxDataSize);
    const size_t length = dataSize + 3;
    std::vector<uint8_t> out;
    out.reserve(length + 7);
    out.push_back(kSync0);
    out.push_back(kSync1);
    out.push_back(frame.target);
    out.push_back(frame.source);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length & 0xFF));
    out.push_back(frame.seq);
    out.push_back(frame.cmd);
    out.push_back(frame.sub);
    out.insert(out.end(), frame.data.begin(), frame.data.begin() + static_cast<std::ptrdiff_t>(dataSize));
    out.push_back(Xor(std::span(out).subspan(2)));
    return out;
}

std::vector<Frame> Decoder::Feed(std::span<const uint8_t> bytes) {
    std::vector<Frame> frames;
    m_Stats.bytes += bytes.size();
    m_Buffer.insert(m_Buffer.end(), bytes.begin(), bytes.end());

    size_t pos = 0;
    const size_t size = m_Buffer.size();
    while (pos < size) {
        if (m_Buffer[pos] != kSync0) {
            ++m_Stats.garbageBytes;
            ++pos;
            continue;
        }
        if (size - pos < 2)
            break;
        if (m_Buffer[pos + 1] != kSync1) {
            ++m_Stats.garbageBytes;
            ++pos;
            continue;
        }
        if (size - pos < kHeaderSize)
            break;
        const size_t length = (size_t{m_Buffer[pos + 4]} << 8) | m_Buffer[pos + 5];
        if (length < 3) {
            // Not a frame header after all: skip the sync byte and look again.
            ++m_Stats.garbageBytes;
            ++pos;
            continue;
        }
        const size_t total = length + 7;
        if (size - pos < total)
            break;

        const uint8_t* p = m_Buffer.data() + pos;
        if (Xor(std::span(p + 2, total - 3)) != p[total - 1]) {
            ++m_Stats.badXorFrames;
        } else {
            Frame frame;
            frame.target = p[2];
            frame.source = p[3];
            frame.seq = p[6];
            frame.cmd = p[7];
            frame.sub = p[8];
            frame.data.assign(p + 9, p + total - 1);
            frames.push_back(std::move(frame));
            ++m_Stats.frames;
        }
        pos += total;
    }
    m_Buffer.erase(m_Buffer.begin(), m_Buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    return frames;
}

}  // namespace boxsim
