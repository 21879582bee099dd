#pragma once

// The box's answer to 21 05 as the identity read takes it: pure, no I/O.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelloran32 {

// The version texts of a reply's data (bytes after command and sub-command):
// successive entries, each two length bytes that are skipped (not read as a
// length) and the text up to its zero byte. An entry without a zero byte
// behind its two length bytes ends the list and gives no text. This is the
// successive matching of [\s\S]{2}([\s\S]*?)\x00, in linear time.
std::vector<std::string> VersionEntryTexts(const uint8_t* data, std::size_t count);

enum class VersionReplyKind {
    NotVersions,  // none, 2 bytes or fewer, or not 61 05: a failed attempt
    ShortList,    // 61 05 with four texts or fewer: ends the pass
    Versions,     // 61 05 with more than four texts
};

struct VersionReply {
    VersionReplyKind kind = VersionReplyKind::NotVersions;
    std::string dlVersion;     // text 1, for Versions only
    std::string j2534Version;  // text 4, for Versions only
};

// Reads a reply from its command byte on (count bytes). Reads nothing
// beyond count.
VersionReply ParseVersionReply(const uint8_t* reply, std::size_t count);

}  // namespace pelloran32
