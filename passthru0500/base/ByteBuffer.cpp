#include "passthru0500/base/ByteBuffer.h"

#include <algorithm>
#include <utility>

namespace pelloran50 {
namespace {

constexpr std::size_t kReservedBytes = 1024;

// One per thread: device threads and application threads index buffers at
// the same time, and a stand-in shared between them would be written
// concurrently.
thread_local uint8_t OutOfRangeByte = 0;

}  // namespace

ByteBuffer::ByteBuffer() = default;

ByteBuffer::ByteBuffer(const uint8_t* data, int32_t len) {
    // A negative length would read far past the caller's bytes. A copy of
    // bytes that are there already takes their size only: received frames
    // are copied this way, one per frame.
    if (data != nullptr && len > 0)
        m_Bytes.assign(data, data + len);
}

ByteBuffer::ByteBuffer(const ByteBuffer& other) = default;

// A vector left by a move construction is empty and holds no storage.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept = default;

ByteBuffer::~ByteBuffer() = default;

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
    if (this != &other) {
        Clear();
        m_Bytes = other.m_Bytes;
    }
    return *this;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        m_Bytes = std::move(other.m_Bytes);
        other.Clear();
    }
    return *this;
}

uint8_t& ByteBuffer::operator[](uint32_t index) {
    if (index < m_Bytes.size())
        return m_Bytes[index];
    OutOfRangeByte = 0;
    return OutOfRangeByte;
}

void ByteBuffer::Clear() {
    m_Bytes.clear();
    m_Bytes.shrink_to_fit();
}

void ByteBuffer::ReserveOnFirstWrite() {
    if (m_Bytes.capacity() == 0)
        m_Bytes.reserve(kReservedBytes);
}

void ByteBuffer::AppendByte(uint8_t value) {
    ReserveOnFirstWrite();
    m_Bytes.push_back(value);
}

void ByteBuffer::AppendBuffer(const ByteBuffer& other) {
    if (other.m_Bytes.empty())
        return;
    if (&other == this) {
        // Inserting a vector's own range would read it while it reallocates.
        const std::vector<uint8_t> copy = m_Bytes;
        m_Bytes.insert(m_Bytes.end(), copy.begin(), copy.end());
        return;
    }
    ReserveOnFirstWrite();
    m_Bytes.insert(m_Bytes.end(), other.m_Bytes.begin(), other.m_Bytes.end());
}

void ByteBuffer::AppendUInt32BE(uint32_t value) {
    ReserveOnFirstWrite();
    m_Bytes.push_back(static_cast<uint8_t>(value >> 24));
    m_Bytes.push_back(static_cast<uint8_t>(value >> 16));
    m_Bytes.push_back(static_cast<uint8_t>(value >> 8));
    m_Bytes.push_back(static_cast<uint8_t>(value));
}

uint8_t* ByteBuffer::AppendSpace(uint32_t count) {
    const std::size_t at = m_Bytes.size();
    ReserveOnFirstWrite();
    m_Bytes.resize(at + count);
    return m_Bytes.data() + at;
}

void ByteBuffer::Assign(const uint8_t* data, uint32_t len) {
    if (data == nullptr)
        len = 0;
    if (len != 0 && data >= m_Bytes.data() && data < m_Bytes.data() + m_Bytes.size()) {
        // Its own bytes: assigning a vector's range to itself is undefined.
        const std::vector<uint8_t> copy(data, data + len);
        m_Bytes.assign(copy.begin(), copy.end());
        return;
    }
    if (len != 0)
        ReserveOnFirstWrite();
    m_Bytes.assign(data, data + len);
}

void ByteBuffer::Erase(uint32_t from, uint32_t count) {
    if (from >= m_Bytes.size())
        return;
    const auto first = m_Bytes.begin() + from;
    m_Bytes.erase(first, first + std::min<std::size_t>(count, m_Bytes.size() - from));
}

std::string ByteBuffer::ToString() const {
    if (m_Bytes.empty())
        return {};
    return std::string(reinterpret_cast<const char*>(m_Bytes.data()), m_Bytes.size());
}

ByteBuffer ByteBuffer::Tail(uint32_t from) const {
    ByteBuffer tail;
    if (from < m_Bytes.size()) {
        tail.ReserveOnFirstWrite();
        tail.m_Bytes.assign(m_Bytes.begin() + from, m_Bytes.end());
    }
    return tail;
}

}  // namespace pelloran50
