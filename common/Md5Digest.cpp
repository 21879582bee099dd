#include "common/Md5Digest.h"

#include <cstdio>
#include <cstring>

namespace common {
namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

inline uint32_t RotateLeft(uint32_t x, uint32_t n) {
    return (x << n) | (x >> (32 - n));
}

}  // namespace

Md5Digest::Md5Digest() : m_State{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void Md5Digest::Transform(const uint8_t block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        m[i] = uint32_t(block[i * 4]) | (uint32_t(block[i * 4 + 1]) << 8) |
               (uint32_t(block[i * 4 + 2]) << 16) | (uint32_t(block[i * 4 + 3]) << 24);
    }
    uint32_t a = m_State[0], b = m_State[1], c = m_State[2], d = m_State[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    m_State[0] += a;
    m_State[1] += b;
    m_State[2] += c;
    m_State[3] += d;
}

void Md5Digest::Update(const uint8_t* bytes, std::size_t length) {
    if (m_Finalized || bytes == nullptr || length == 0)
        return;
    std::size_t index = (m_Count[0] >> 3) & 63;
    uint64_t bits = (uint64_t(m_Count[1]) << 32 | m_Count[0]) + (uint64_t(length) << 3);
    m_Count[0] = uint32_t(bits);
    m_Count[1] = uint32_t(bits >> 32);

    std::size_t room = 64 - index;
    std::size_t i = 0;
    if (length >= room) {
        std::memcpy(&m_Buffer[index], bytes, room);
        Transform(m_Buffer);
        for (i = room; i + 64 <= length; i += 64)
            Transform(bytes + i);
        index = 0;
    }
    std::memcpy(&m_Buffer[index], bytes + i, length - i);
}

void Md5Digest::Update(const void* bytes, long length) {
    if (length <= 0)
        return;
    Update(static_cast<const uint8_t*>(bytes), static_cast<std::size_t>(length));
}

Md5Digest& Md5Digest::Finalize() {
    if (m_Finalized)
        return *this;
    uint8_t bits[8];
    for (int i = 0; i < 4; ++i) {
        bits[i] = uint8_t(m_Count[0] >> (8 * i));
        bits[i + 4] = uint8_t(m_Count[1] >> (8 * i));
    }
    std::size_t index = (m_Count[0] >> 3) & 63;
    std::size_t padLength = index < 56 ? 56 - index : 120 - index;
    static const uint8_t kPadding[64] = {0x80};
    Update(kPadding, padLength);
    Update(bits, 8);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j)
            m_Digest[i * 4 + j] = uint8_t(m_State[i] >> (8 * j));
    }
    std::memset(m_Buffer, 0, sizeof m_Buffer);
    m_Count[0] = m_Count[1] = 0;
    m_Finalized = true;
    return *this;
}

std::string Md5Digest::HexDigest() const {
    if (!m_Finalized)
        return "";
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + i * 2, 3, "%02x", m_Digest[i]);
    return std::string(text, 32);
}

bool Md5HexOfBuffer(const uint8_t* bytes, std::size_t length, std::string& out) {
    if (length == 0)
        return false;
    Md5Digest md5;
    md5.Update(bytes, length);
    out = md5.Finalize().HexDigest();
    return true;
}

}  // namespace common
