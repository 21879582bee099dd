#pragma once

// The replies that the firmware file update reads from the box's main unit:
// pure, no I/O.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace pelloran32 {

struct FileUpdateReplyCheck {
    bool good = false;
    // End of the reply frame's data (before its XOR byte) within the bytes:
    // 6 + the big-endian L at bytes 4-5, bounded by the count; 0 under 6
    // bytes.
    std::size_t end = 0;
    // On a failure, the frame offset whose byte is not the expected one (or
    // lies at or beyond `end`).
    std::size_t failedAt = 0;
};

// Checks that the reply frame in the first `count` bytes carries `good` from
// frame byte 7 on, within its own data. Reads nothing beyond count.
FileUpdateReplyCheck CheckFileUpdateReply(const uint8_t* reply, std::size_t count,
                                          std::initializer_list<uint8_t> good);

// The texts of a reply's entry list (16-bit big-endian length, bytes) from
// frame byte 9 on, each cut at its first zero byte. At most five entries,
// read only within [9, end); an entry cut by `end` gives the bytes present.
std::vector<std::string> EntryTexts(const uint8_t* frame, std::size_t end);

}  // namespace pelloran32
