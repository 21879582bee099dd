#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

// Bodies of the box's channel commands, the ones both pass-thru libraries send
// in the same form: from the family byte 0x09 on, as
//   09 op channel protocol data...
// with every multi-byte value big-endian. Each library puts its own request
// command byte (0x40) in front and frames the result itself.
//
// Each encoder writes into `dst`, which holds `capacity` bytes, and returns the
// number of bytes written; 0 when the body does not fit `capacity` or a count
// does not fit its one-byte field (nothing is written then). Pure: no state,
// no allocation.

// One configuration cell as the box reads it: parameter id (2 bytes) and
// value (4 bytes); times are in microseconds.
struct BoxConfigCell {
    uint16_t Id = 0;
    uint32_t Value = 0;
};

inline constexpr uint8_t kChannelCommandFamily = 0x09;
inline constexpr uint8_t kChannelOpPinsAndRate = 0x01;
inline constexpr uint8_t kChannelOpClose = 0x02;
inline constexpr uint8_t kChannelOpInstallFilter = 0x03;
inline constexpr uint8_t kChannelOpRemoveFilter = 0x04;
inline constexpr uint8_t kChannelOpRemoveAllFilters = 0x05;
inline constexpr uint8_t kChannelOpConfigCells = 0x06;
inline constexpr uint8_t kChannelOpTransmit = 0x08;
inline constexpr uint8_t kChannelOpSetup = 0x09;
inline constexpr uint8_t kChannelOpRelease = 0x0A;
inline constexpr uint8_t kChannelOpAddressList = 0x0B;
inline constexpr uint8_t kChannelOpLineInit = 0x0C;

// 09 09 ch protocol line 00: sets the channel up for a line (the box's own
// numbering of its line drivers).
size_t EncodeChannelSetup(uint8_t* dst, size_t capacity, uint8_t channel, uint8_t protocol, uint8_t line);

// 09 op ch protocol with op kChannelOpClose or kChannelOpRelease; 0 for any
// other op.
size_t EncodeChannelClose(uint8_t* dst, size_t capacity, uint8_t op, uint8_t channel, uint8_t protocol);

// 09 01 ch protocol pins(2) rate(4) 00: the connector pins (first pin in the
// high byte) and the bit rate of the channel.
size_t EncodePinsAndRate(uint8_t* dst, size_t capacity, uint8_t channel, uint8_t protocol, uint16_t pins,
                         uint32_t rate);

// 09 06 ch protocol n, then n cells of id(2) and value(4); at most 255 cells.
size_t EncodeConfigCells(uint8_t* dst, size_t capacity, uint8_t channel, uint8_t protocol,
                         const BoxConfigCell* cells, size_t count);

// 09 04 ch protocol 01 id: removes one message filter of the channel.
size_t EncodeRemoveFilter(uint8_t* dst, size_t capacity, uint8_t channel, uint8_t protocol, uint8_t filterId);

// 09 05 ch protocol: removes every message filter of the channel.
size_t EncodeRemoveAllFilters(uint8_t* dst, size_t capacity, uint8_t channel, uint8_t protocol);

}  // namespace common
