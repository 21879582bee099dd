#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "passthru0500/channels/ChannelRecords.h"

namespace pelloran50 {

// The receive side of a TCP socket channel: the bytes of the box's stream,
// oldest first, in one fixed block, with the box time stamp of each arrival
// (segment) so that a read can tell when its last byte came. Once data had to
// be cut for want of room, every read reports the overflow until Clear.
//
// Threads: Write runs on the device's receive thread, Read on a caller's
// thread and waits for Write; one lock guards every field.
class StreamDataBuffer {
public:
    static constexpr uint32_t kCapacity = 2000000;

    StreamDataBuffer();
    StreamDataBuffer(const StreamDataBuffer&) = delete;
    StreamDataBuffer& operator=(const StreamDataBuffer&) = delete;

    // Appends the bytes as one segment with the time stamp and wakes a
    // reader. Only what fits is stored; storing less than given sets the
    // overflow. 0; 18 with nothing stored once overflowed.
    int32_t Write(const uint8_t* data, uint32_t length, uint32_t timestamp);
    // Takes up to `wanted` bytes into out->Data, oldest first, and the time
    // stamp of the segment holding the last byte taken into out->Timestamp.
    // With timeoutMs not 0 it first waits (monotonic clock) until `wanted`
    // bytes are held or the time passed. 0 with `wanted` bytes; 9 with fewer
    // (possibly none); 18 (also with bytes) once overflowed or when `wanted`
    // exceeds the capacity.
    int32_t Read(uint32_t wanted, ChannelRxEntry* out, uint32_t timeoutMs);
    // Bytes held.
    uint32_t GetDataSize() const;
    bool IsOverflowed() const;
    // Drops every byte and segment and the overflow.
    void Clear();

private:
    struct Segment {
        uint32_t Length;
        uint32_t Timestamp;
    };
    // Takes n bytes' worth of segments from the front: the time stamp of the
    // segment that holds the n-th byte (0 when none). m_Lock held.
    uint32_t Consume(uint32_t n);

    mutable std::mutex m_Lock;  // guards every field below
    std::condition_variable m_Signal;
    std::unique_ptr<uint8_t[]> m_Data;
    uint32_t m_Size = 0;
    std::deque<Segment> m_Segments;
    bool m_Overflowed = false;
};

}  // namespace pelloran50
