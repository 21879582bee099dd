// libFuzzer target of the identity read's version list (ParseVersionReply):
// a reply from its command byte on, against a byte-by-byte model of the
// entry pattern "two bytes, then a text up to a zero byte", matched again
// and again from where the last match ended (an entry whose zero byte is
// missing gives nothing); then the verdict: 61 05 with more than four texts
// gives the second and the fifth, with fewer a short list, anything else no
// versions. The reply lies in a heap block of its exact size.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Src/update/VersionReply.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "version reply invariant broken: %s\n", what);
    std::abort();
}

std::vector<std::string> ModelTexts(const uint8_t* data, size_t size) {
    std::vector<std::string> texts;
    std::string text;
    int skip = 2;
    for (size_t i = 0; i < size; ++i) {
        if (skip > 0) {
            --skip;
        } else if (data[i] == 0) {
            texts.push_back(text);
            text.clear();
            skip = 2;
        } else {
            text.push_back(static_cast<char>(data[i]));
        }
    }
    return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());

    const bool versionReply = size > 2 && data[0] == 0x61 && data[1] == 0x05;
    const std::vector<std::string> texts =
        versionReply ? ModelTexts(data + 2, size - 2) : std::vector<std::string>{};
    if (versionReply && pelloran32::VersionEntryTexts(exact.get() + 2, size - 2) != texts)
        Fail("texts differ from the model");

    const pelloran32::VersionReply reply = pelloran32::ParseVersionReply(exact.get(), size);
    if (!versionReply) {
        if (reply.kind != pelloran32::VersionReplyKind::NotVersions)
            Fail("another reply taken as versions");
    } else if (texts.size() <= 4) {
        if (reply.kind != pelloran32::VersionReplyKind::ShortList)
            Fail("a short list not reported as such");
    } else {
        if (reply.kind != pelloran32::VersionReplyKind::Versions)
            Fail("a full list not taken");
        if (reply.dlVersion != texts[1] || reply.j2534Version != texts[4])
            Fail("not the second and fifth texts");
    }
    if (reply.kind != pelloran32::VersionReplyKind::Versions &&
        (!reply.dlVersion.empty() || !reply.j2534Version.empty()))
        Fail("versions written without a full list");
    if (reply.dlVersion.size() + reply.j2534Version.size() > size)
        Fail("versions longer than the reply");
    return 0;
}
