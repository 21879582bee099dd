#pragma once

#include <cstdint>
#include <cstring>

namespace pelloran32 {

// Fixed-capacity store of equal-sized elements. The frame codec uses rings of
// one-byte elements: every use starts with a clear and nothing is ever taken
// from the head, so logical element i of such a ring is always Storage[i] and
// a whole frame lies contiguous from Storage[0].
struct RingBufferRing {
    int32_t Head = 0;
    int32_t Tail = 0;
    int32_t Count = 0;
    uint32_t ElementSize = 0;
    uint32_t Capacity = 0;
    uint8_t* Storage = nullptr;  // Capacity x ElementSize bytes
};

struct RingBuffer {
    uint32_t ExpectedLength = 0;  // frame length the ring is filling towards
    RingBufferRing* Ring = nullptr;
};

// New handle with an empty, zeroed ring. Returns null when capacity or
// element size is 0, their product does not fit 32 bits, or memory runs out.
// The caller owns the handle and frees it with RingBufferFree.
RingBuffer* RingBufferCreate(uint32_t capacity, uint32_t elementSize);

// Frees the ring, its storage and the handle; null is ignored.
void RingBufferFree(RingBuffer* handle);

// ExpectedLength, Head, Tail and Count to 0 and the storage zeroed; null is
// ignored.
void RingBufferClear(RingBuffer* handle);

inline void RingBufferSetExpected(RingBuffer* handle, uint32_t n) {
    if (handle != nullptr)
        handle->ExpectedLength = n;
}

// Copies one element (ElementSize bytes) in at Tail. False when the ring is
// full, absent, or `element` is null.
inline bool RingBufferPush(RingBuffer* handle, const void* element) {
    if (handle == nullptr || handle->Ring == nullptr || element == nullptr)
        return false;
    RingBufferRing& ring = *handle->Ring;
    if (ring.Count < 0 || static_cast<uint32_t>(ring.Count) >= ring.Capacity)
        return false;
    if (ring.ElementSize == 1) {
        ring.Storage[ring.Tail] = *static_cast<const uint8_t*>(element);
    } else {
        std::memcpy(ring.Storage + static_cast<std::size_t>(ring.Tail) * ring.ElementSize, element,
                    ring.ElementSize);
    }
    uint32_t tail = static_cast<uint32_t>(ring.Tail) + 1;
    if (tail >= ring.Capacity)
        tail -= ring.Capacity;
    ring.Tail = static_cast<int32_t>(tail);
    ++ring.Count;
    return true;
}

// Copies the n bytes in as n pushes of one-byte elements would, stopping
// where the ring becomes full: returns true only when all n went in.
// Only for rings of one-byte elements (false otherwise).
inline bool RingBufferPushBytes(RingBuffer* handle, const uint8_t* bytes, uint32_t n) {
    if (n == 0)
        return true;
    if (handle == nullptr || handle->Ring == nullptr || bytes == nullptr)
        return false;
    RingBufferRing& ring = *handle->Ring;
    if (ring.ElementSize != 1 || ring.Count < 0 || static_cast<uint32_t>(ring.Count) > ring.Capacity)
        return false;
    const uint32_t room = ring.Capacity - static_cast<uint32_t>(ring.Count);
    uint32_t left = n < room ? n : room;
    while (left > 0) {
        const uint32_t tail = static_cast<uint32_t>(ring.Tail);
        const uint32_t run = left < ring.Capacity - tail ? left : ring.Capacity - tail;
        std::memcpy(ring.Storage + tail, bytes, run);
        bytes += run;
        left -= run;
        ring.Count += static_cast<int32_t>(run);
        ring.Tail = static_cast<int32_t>(tail + run == ring.Capacity ? 0 : tail + run);
    }
    return n <= room;
}

// Number of elements held; 0 for a null handle or absent ring.
inline int32_t RingBufferCount(const RingBuffer* handle) {
    return handle != nullptr && handle->Ring != nullptr ? handle->Ring->Count : 0;
}

// Pointer to logical element i, null when i is outside 0..Count-1.
inline uint8_t* RingBufferAt(RingBuffer* handle, int64_t i) {
    if (handle == nullptr || handle->Ring == nullptr)
        return nullptr;
    const RingBufferRing& ring = *handle->Ring;
    if (i < 0 || i >= ring.Count)
        return nullptr;
    uint64_t index = static_cast<uint64_t>(ring.Head) + static_cast<uint64_t>(i);
    if (index >= ring.Capacity)
        index -= ring.Capacity;
    return ring.Storage + index * ring.ElementSize;
}

// First byte of logical element i, or -1 when i is outside 0..Count-1.
inline int RingBufferByteAt(RingBuffer* handle, int64_t i) {
    const uint8_t* element = RingBufferAt(handle, i);
    return element != nullptr ? *element : -1;
}

}  // namespace pelloran32
