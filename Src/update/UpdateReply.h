#pragma once

// The reply in a chunk that an update socket received: pure, no I/O.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelloran32 {

enum class UpdateReplyCheck {
    Ok,
    ShorterThanHeader,  // fewer than the 7 bytes of 55 AA target source L(2) sequence
    ShorterThanFrame,   // fewer than 7 + L bytes
};

// The reply of the frame at the start of `bytes` (count of them): the L - 1
// bytes after the sequence byte (command, sub-command, data), where L is the
// big-endian length at bytes 4-5 and counts the sequence byte; empty for L 0
// or 1. Whatever follows the frame is ignored; sync bytes and XOR are not
// looked at. `reply` is written only on Ok. Reads nothing beyond count.
UpdateReplyCheck ReplyOfChunk(const uint8_t* bytes, std::size_t count, std::vector<uint8_t>& reply);

}  // namespace pelloran32
