/*
 * Holds stream bytes between a writing and a reading thread in one linear block, kept packed from
 * offset 0, so that a write always appends at m_Size. A parallel queue of segments records how
 * many bytes came with which time stamp; Write and Read must change both together under m_Lock, or
 * the lengths no longer add up to m_Size. An overflow stays set until Clear, while the bytes
 * already stored can still be read.
 */
#include "passthru0500/channels/StreamDataBuffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "j2534/j2534_v0500.h"

namespace pelloran50 {

StreamDataBuffer::StreamDataBuffer() : m_Data(new uint8_t[kCapacity]()) {}

int32_t StreamDataBuffer::Write(const uint8_t* data, uint32_t length, uint32_t timestamp) {
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Overflowed)
            return ERR_BUFFER_OVERFLOW;
        uint32_t stored = length;
        // m_Size never exceeds kCapacity, so the subtraction can't wrap. With 1999000 bytes held,
        // a write of 1500 stores 1000 and still returns 0; the next write gets the overflow error.
        if (length > kCapacity - m_Size) {
            stored = kCapacity - m_Size;
            m_Overflowed = true;
        }
        if (stored > 0 && data != nullptr)
            std::memcpy(m_Data.get() + m_Size, data, stored);
        else
            stored = 0;
        m_Size += stored;
        m_Segments.push_back({stored, timestamp});
    }
    // Signalled after the lock is released, so a woken reader need not wait for this thread to let
    // go of it.
    m_Signal.notify_all();
    return STATUS_NOERROR;
}

int32_t StreamDataBuffer::Read(uint32_t wanted, ChannelRxEntry* out, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_Lock);
    if (timeoutMs != 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        m_Signal.wait_until(lock, deadline, [&] { return m_Size >= wanted; });
    }
    int32_t status = STATUS_NOERROR;
    uint32_t n = wanted;
    if (m_Size < wanted) {
        n = m_Size;
        status = ERR_TIMEOUT;
    }
    if (out != nullptr) {
        // Has to happen before the move below overwrites the front of the block.
        out->Data = ByteBuffer(m_Data.get(), static_cast<int32_t>(n));
        out->Length = n;
    }
    const uint32_t timestamp = Consume(n);
    if (out != nullptr)
        out->Timestamp = timestamp;
    // The rest moves to the front.
    std::memmove(m_Data.get(), m_Data.get() + n, m_Size - n);
    m_Size -= n;
    if (m_Overflowed || wanted > kCapacity)
        return ERR_BUFFER_OVERFLOW;
    return status;
}

// With segments of 10 bytes (stamp 100) and 5 bytes (stamp 200), n = 12 removes the first, leaves
// 3 bytes in the second and returns 200.
uint32_t StreamDataBuffer::Consume(uint32_t n) {
    while (!m_Segments.empty()) {
        Segment& front = m_Segments.front();
        if (front.Length > n) {
            front.Length -= n;
            return front.Timestamp;
        }
        const uint32_t timestamp = front.Timestamp;
        const uint32_t length = front.Length;
        m_Segments.pop_front();
        if (length == n)
            return timestamp;
        n -= length;
    }
    return 0;
}

uint32_t StreamDataBuffer::GetDataSize() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Size;
}

bool StreamDataBuffer::IsOverflowed() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Overflowed;
}

void StreamDataBuffer::Clear() {
    std::lock_guard<std::mutex> lock(m_Lock);
    // No byte past m_Size is ever read, so the block is not wiped: zeroing
    // its two megabytes under the lock would hold up the receive thread.
    m_Size = 0;
    m_Segments.clear();
    m_Overflowed = false;
}

}  // namespace pelloran50
