/*
 * Splits the box's version answer into texts at their zero bytes, then picks two of them by
 * position.
 */
#include "Src/update/VersionReply.h"

#include <algorithm>
#include <utility>

namespace pelloran32 {

std::vector<std::string> VersionEntryTexts(const uint8_t* data, std::size_t count) {
    std::vector<std::string> texts;
    if (data == nullptr)
        return texts;
    const uint8_t* const last = data + count;
    const uint8_t* position = data;
    // An entry needs its two skipped bytes and at least one more. 00 03 41 42 00 gives "AB" and
    // leaves position at the end, which stops the loop.
    while (last - position > 2) {
        const uint8_t* first = position + 2;
        const uint8_t* zero = std::find(first, last, uint8_t{0});
        if (zero == last)
            break;
        texts.emplace_back(first, zero);
        position = zero + 1;
    }
    return texts;
}

VersionReply ParseVersionReply(const uint8_t* reply, std::size_t count) {
    VersionReply result;
    if (reply == nullptr || count <= 2 || reply[0] != 0x61 || reply[1] != 0x05)
        return result;
    std::vector<std::string> texts = VersionEntryTexts(reply + 2, count - 2);
    // Index 4 is read below, so at least five texts are needed; empty ones count too.
    if (texts.size() <= 4) {
        result.kind = VersionReplyKind::ShortList;
        return result;
    }
    result.kind = VersionReplyKind::Versions;
    result.dlVersion = std::move(texts[1]);
    result.j2534Version = std::move(texts[4]);
    return result;
}

}  // namespace pelloran32
