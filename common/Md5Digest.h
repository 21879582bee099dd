#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace common {

// MD5 (RFC 1321), fed incrementally. Firmware images and system packages
// travel to the box with this digest, which the box checks.
class Md5Digest {
public:
    Md5Digest();

    // Feeds bytes; complete 64-byte blocks are processed at once. Does
    // nothing once finalized. A negative length counts as 0.
    void Update(const uint8_t* bytes, std::size_t length);
    void Update(const void* bytes, long length);

    // Pads and stores the digest; a second call does nothing. The context
    // cannot be reused afterwards.
    Md5Digest& Finalize();

    // 32 lower-case hexadecimal characters, "" before Finalize.
    std::string HexDigest() const;

private:
    void Transform(const uint8_t block[64]);

    bool m_Finalized = false;
    uint8_t m_Buffer[64] = {};
    uint32_t m_Count[2] = {0, 0};  // bits fed so far, low word first
    uint32_t m_State[4];
    uint8_t m_Digest[16] = {};
};

// Digest text of a buffer. A length of 0 gives false and leaves `out` alone.
bool Md5HexOfBuffer(const uint8_t* bytes, std::size_t length, std::string& out);

}  // namespace common
