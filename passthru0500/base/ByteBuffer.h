#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelloran50 {

// The growable byte array that every frame, payload, reply and message body
// of this library travels in. Reads never fail: an index beyond the end gives
// 0, so parsers of fixed reply offsets need no length check before each read,
// and no read ever touches memory past the bytes held. Buffers are passed and
// stored by value; a buffer has no lock of its own.
class ByteBuffer {
public:
    // The first write to a buffer reserves 1024 bytes, which keeps the
    // building of frames and payloads free of reallocation; a buffer that
    // stays empty, or only takes another's storage, allocates nothing.
    ByteBuffer();
    // The `len` bytes at `data`, in storage of their size; empty when `data`
    // is null or `len` is not positive.
    ByteBuffer(const uint8_t* data, int32_t len);
    ByteBuffer(const ByteBuffer& other);
    // Takes the other's storage; the other is left empty and usable.
    ByteBuffer(ByteBuffer&& other) noexcept;
    ~ByteBuffer();
    ByteBuffer& operator=(const ByteBuffer& other);
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;

    // The byte at `index`; beyond the end a stand-in byte of the calling
    // thread, reset to 0 at each such access, so a write through it changes no
    // buffer and a later read beyond any end still reads 0.
    uint8_t& operator[](uint32_t index);
    // The byte at `index`; 0 beyond the end. Inline: the parsers of every
    // received frame read their fields one byte at a time.
    uint8_t At(uint32_t index) const { return index < m_Bytes.size() ? m_Bytes[index] : 0; }

    // Removes every byte and gives the storage back.
    void Clear();
    void AppendByte(uint8_t value);
    // Appends all bytes of `other` in order (also of this buffer itself).
    void AppendBuffer(const ByteBuffer& other);
    // Appends 4 bytes, most significant first: 0x12345678 gives 12 34 56 78.
    void AppendUInt32BE(uint32_t value);
    // Appends `count` zero bytes and returns the first of them, for a writer
    // that fills them in place; valid until the next change.
    uint8_t* AppendSpace(uint32_t count);
    // Replaces the bytes with the `len` bytes at `data` (none when `data` is
    // null; `data` may point into this buffer), keeping the storage: the
    // receive path refills buffers it holds instead of allocating new ones.
    void Assign(const uint8_t* data, uint32_t len);
    // Removes `count` bytes from `from` on (fewer at the end, none from
    // beyond it); the storage stays.
    void Erase(uint32_t from, uint32_t count);

    uint32_t Size() const { return static_cast<uint32_t>(m_Bytes.size()); }
    // The first byte, for handing the bytes on; valid until the next change.
    uint8_t* Data() { return m_Bytes.data(); }
    const uint8_t* Data() const { return m_Bytes.data(); }
    // All bytes as a text of the same length, zero bytes included.
    std::string ToString() const;
    // A new buffer with the bytes from `from` to the end (1024 bytes
    // reserved); empty when `from` is not below the size.
    ByteBuffer Tail(uint32_t from) const;

private:
    // 1024 bytes of storage for a buffer that has none yet.
    void ReserveOnFirstWrite();

    std::vector<uint8_t> m_Bytes;
};

}  // namespace pelloran50
