/*
 * Builds the bodies of the box's channel commands in the caller's buffer. Each encoder checks the
 * pointer, the capacity and its other arguments before the first write, so a refused call returns
 * 0 and leaves the buffer as it was. PutHeader then lays down the four common bytes, and the
 * encoders that carry data put it from offset 4 on. The returned length tells the caller how much
 * to frame.
 */
#include "common/BoxChannelCommands.h"

#include "common/BigEndian.h"

namespace common {
namespace {

constexpr size_t kHeaderBytes = 4;  // 09 op ch protocol

void PutHeader(uint8_t* dst, uint8_t op, uint8_t channel, uint8_t protocol) {
    dst[0] = kChannelCommandFamily;
    dst[1] = op;
    dst[2] = channel;
    dst[3] = protocol;
}

}  // namespace

size_t EncodeChannelSetup(uint8_t* dst, size_t capacity, uint8_t channel, uint8_t protocol, uint8_t line) {
    constexpr size_t kBytes = kHeaderBytes + 2;
    if (dst == nullptr || capacity < kBytes)
        return 0;
    PutHeader(dst, kChannelOpSetup, channel, protocol);
    dst[4] = line;
    dst[5] = 0x00;
    return kBytes;
}

size_t EncodeChannelClose(uint8_t* dst, size_t capacity, uint8_t op, uint8_t channel, uint8_t protocol) {
    if (dst == nullptr || capacity < kHeaderBytes || (op != kChannelOpClose && op != kChannelOpRelease))
        return 0;
    PutHeader(dst, op, channel, protocol);
    return kHeaderBytes;
}

size_t EncodePinsAndRate(uint8_t* dst, size_t capacity, uint8_t channel, uint8_t protocol, uint16_t pins,
                         uint32_t rate) {
    constexpr size_t kBytes = kHeaderBytes + 7;
    if (dst == nullptr || capacity < kBytes)
        return 0;
    PutHeader(dst, kChannelOpPinsAndRate, channel, protocol);
    // The pins fill offsets 4 and 5 and the rate 6 to 9: pins 0x060E and rate 500000 (0x0007A120)
    // give 06 0E 00 07 A1 20, before the closing zero at offset 10.
    PutU16(dst + 4, pins);
    PutU32(dst + 6, rate);
    dst[10] = 0x00;
    return kBytes;
}

size_t EncodeConfigCells(uint8_t* dst, size_t capacity, uint8_t channel, uint8_t protocol,
                         const BoxConfigCell* cells, size_t count) {
    constexpr size_t kCellBytes = 6;
    // The count travels in one byte.
    if (dst == nullptr || count > 0xFF || (count != 0 && cells == nullptr))
        return 0;
    // Computed only once the count is known to be at most 255, so it cannot overflow: two cells
    // need 4 + 1 + 12 = 17 bytes, 255 need 1535. A count of 0 is accepted, even with null cells,
    // and gives a five-byte body.
    const size_t bytes = kHeaderBytes + 1 + kCellBytes * count;
    if (capacity < bytes)
        return 0;
    PutHeader(dst, kChannelOpConfigCells, channel, protocol);
    dst[4] = static_cast<uint8_t>(count);
    uint8_t* out = dst + 5;
    for (size_t i = 0; i < count; ++i) {
        PutU16(out, cells[i].Id);
        PutU32(out + 2, cells[i].Value);
        out += kCellBytes;
    }
    return bytes;
}

size_t EncodeRemoveFilter(uint8_t* dst, size_t capacity, uint8_t channel, uint8_t protocol,
                          uint8_t filterId) {
    constexpr size_t kBytes = kHeaderBytes + 2;
    if (dst == nullptr || capacity < kBytes)
        return 0;
    PutHeader(dst, kChannelOpRemoveFilter, channel, protocol);
    dst[4] = 0x01;  // one filter id follows
    dst[5] = filterId;
    return kBytes;
}

size_t EncodeRemoveAllFilters(uint8_t* dst, size_t capacity, uint8_t channel, uint8_t protocol) {
    if (dst == nullptr || capacity < kHeaderBytes)
        return 0;
    PutHeader(dst, kChannelOpRemoveAllFilters, channel, protocol);
    return kHeaderBytes;
}

}  // namespace common
