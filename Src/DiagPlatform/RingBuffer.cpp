#include "Src/DiagPlatform/RingBuffer.h"

#include <new>

namespace pelloran32 {

RingBuffer* RingBufferCreate(uint32_t capacity, uint32_t elementSize) {
    if (capacity == 0 || elementSize == 0)
        return nullptr;
    const uint64_t bytes = static_cast<uint64_t>(capacity) * elementSize;
    // Count and the indexes are 32-bit signed.
    if (bytes > UINT32_MAX || capacity > static_cast<uint32_t>(INT32_MAX))
        return nullptr;

    auto* handle = new (std::nothrow) RingBuffer();
    auto* ring = new (std::nothrow) RingBufferRing();
    auto* storage = new (std::nothrow) uint8_t[bytes]();
    if (handle == nullptr || ring == nullptr || storage == nullptr) {
        delete handle;
        delete ring;
        delete[] storage;
        return nullptr;
    }
    ring->ElementSize = elementSize;
    ring->Capacity = capacity;
    ring->Storage = storage;
    handle->Ring = ring;
    return handle;
}

void RingBufferFree(RingBuffer* handle) {
    if (handle == nullptr)
        return;
    if (handle->Ring != nullptr) {
        delete[] handle->Ring->Storage;
        delete handle->Ring;
    }
    delete handle;
}

void RingBufferClear(RingBuffer* handle) {
    if (handle == nullptr)
        return;
    handle->ExpectedLength = 0;
    RingBufferRing* ring = handle->Ring;
    if (ring == nullptr)
        return;
    // Elements are only ever added at the tail after a clear, so with the
    // head at 0 only the first Count elements can be non-zero; the decoder
    // clears after every frame and must not pay for the whole storage.
    const uint64_t total = static_cast<uint64_t>(ring->Capacity) * ring->ElementSize;
    uint64_t used = total;
    if (ring->Head == 0 && ring->Count >= 0 && static_cast<uint32_t>(ring->Count) <= ring->Capacity) {
        used = static_cast<uint64_t>(ring->Count) * ring->ElementSize;
    }
    std::memset(ring->Storage, 0, used);
    ring->Head = 0;
    ring->Tail = 0;
    ring->Count = 0;
}

}  // namespace pelloran32
