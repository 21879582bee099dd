#pragma once

// Plain models of the box frame rules that several fuzz targets check code
// against; written for reading, not speed.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace fuzzmodel {

using Bytes = std::vector<uint8_t>;

// The frames a receiver finds in a byte stream read whole: scan for 55 AA;
// a length field of 0 or one that makes the frame longer than 0xFFFF bytes
// and a wrong XOR (target to last payload byte) skip the 0x55 only; an
// incomplete frame at the end is no frame.
inline std::vector<Bytes> ReassembledFrames(const Bytes& in) {
    std::vector<Bytes> out;
    size_t pos = 0;
    while (pos + 6 <= in.size()) {
        if (in[pos] != 0x55 || in[pos + 1] != 0xAA) {
            ++pos;
            continue;
        }
        const size_t declared = size_t(in[pos + 4]) << 8 | in[pos + 5];
        const size_t total = declared + 7;
        if (declared == 0 || total > 0xFFFF) {
            ++pos;
            continue;
        }
        if (pos + total > in.size())
            break;
        uint8_t x = 0;
        for (size_t k = pos + 2; k < pos + total - 1; ++k)
            x ^= in[k];
        if (x != in[pos + total - 1]) {
            ++pos;
            continue;
        }
        out.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(pos),
                         in.begin() + static_cast<std::ptrdiff_t>(pos + total));
        pos += total;
    }
    return out;
}

// A good frame to the PC: 55 AA F8 F0 L sequence payload XOR.
inline Bytes GoodFrame(uint8_t sequence, const Bytes& payload) {
    const size_t length = payload.size() + 1;
    Bytes frame = {0x55,    0xAA, 0xF8, 0xF0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                   sequence};
    frame.insert(frame.end(), payload.begin(), payload.end());
    uint8_t x = 0;
    for (size_t i = 2; i < frame.size(); ++i)
        x ^= frame[i];
    frame.push_back(x);
    return frame;
}

// The bits of a box flag word as a status word has them: each pair moves
// one bit (its place in the word, its place in the result).
inline uint32_t MovedBits(uint32_t word, std::initializer_list<std::pair<int, int>> moves) {
    uint32_t out = 0;
    for (const auto& [from, to] : moves)
        out |= ((word >> from) & 1u) << to;
    return out;
}

}  // namespace fuzzmodel
