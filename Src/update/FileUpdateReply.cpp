/*
 * Checks main-unit replies against their expected first bytes and extracts length-prefixed texts
 * from them. CheckFileUpdateReply derives where the frame's data ends, and a caller passes that
 * end to EntryTexts so that bytes after the frame are not taken for entries.
 */
#include "Src/update/FileUpdateReply.h"

#include <algorithm>

#include "common/FrameCodec.h"

namespace pelloran32 {

namespace {
constexpr std::size_t kFirstReplyByte = common::kFrameCommandAt;
constexpr std::size_t kFirstEntry = common::kFrameDataAt;
constexpr std::size_t kMaxEntries = 5;
}  // namespace

FileUpdateReplyCheck CheckFileUpdateReply(const uint8_t* reply, std::size_t count,
                                          std::initializer_list<uint8_t> good) {
    FileUpdateReplyCheck check;
    if (reply == nullptr)
        count = 0;
    // Only the reply frame's own bytes count: its L says where its data
    // ends (before the XOR byte), the received count bounds that.
    const std::size_t declared =
        count >= common::kFrameHeaderBytes ? common::kFrameHeaderBytes + common::FrameLength(reply) : 0;
    // With L = 12 the data ends at 18, even if 30 bytes arrived; if only 15 arrived, it ends at
    // 15.
    check.end = std::min(declared, count);
    std::size_t offset = kFirstReplyByte;
    for (const uint8_t expected : good) {
        // The bound is tested first, so a short or null reply fails here without being read.
        if (offset >= check.end || reply[offset] != expected) {
            check.failedAt = offset;
            return check;
        }
        ++offset;
    }
    check.good = true;
    return check;
}

std::vector<std::string> EntryTexts(const uint8_t* frame, std::size_t end) {
    std::vector<std::string> texts;
    if (frame == nullptr)
        return texts;
    std::size_t position = kFirstEntry;
    // Both length bytes must lie before the end, or the list stops.
    while (texts.size() < kMaxEntries && position + 2 <= end) {
        const std::size_t length = static_cast<std::size_t>(frame[position]) << 8 | frame[position + 1];
        const uint8_t* first = frame + position + 2;
        const uint8_t* last = frame + std::min(position + 2 + length, end);
        const uint8_t* zero = std::find(first, last, uint8_t{0});
        texts.emplace_back(first, zero);
        // Steps by the declared length, not by the text kept: an entry of length 8 holding "AB"
        // and zeros gives "AB" and moves on 10 bytes.
        position += 2 + length;
    }
    return texts;
}

}  // namespace pelloran32
