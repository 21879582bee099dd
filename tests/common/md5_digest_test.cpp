/*
 * Checks the MD5 class against published digests and then against its own result under other ways
 * of feeding it. Data goes in through Update in any number of pieces, Finalize closes the sum, and
 * HexDigest returns the text, which is empty until then. The known digests come first because the
 * piecewise test takes a single-feed digest as its reference. The last test covers the one-call
 * helper, which reports success and fills a string.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/Md5Digest.h"

namespace {

struct Vector {
    const char* input;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

std::string DigestOf(const std::string& text) {
    common::Md5Digest md5;
    md5.Update(text.data(), static_cast<long>(text.size()));
    return md5.Finalize().HexDigest();
}

TEST(Md5Digest, MatchesRfc1321Suite) {
    for (const auto& v : kRfc1321)
        EXPECT_EQ(DigestOf(v.input), v.digest) << '"' << v.input << '"';
}

TEST(Md5Digest, PiecesGiveTheSameDigestAsOneFeed) {
    std::string data;
    // The factor 7 is odd, so the 1000 bytes run through all 256 values. 1000 = 15 x 64 + 40 also
    // leaves a partly filled last block.
    for (int i = 0; i < 1000; ++i)
        data += char(i * 7 + 3);
    const std::string whole = DigestOf(data);
    // MD5 works on blocks of 64 bytes. These sizes stay one below a block, match it, exceed it by
    // one, and fill one block with 63 bytes left over, so carried-over bytes are exercised at each
    // border.
    for (std::size_t piece : {1u, 63u, 64u, 65u, 127u}) {
        common::Md5Digest md5;
        for (std::size_t at = 0; at < data.size(); at += piece) {
            // The last piece is shorter: with 63 bytes per piece, 55 remain.
            std::size_t n = std::min(piece, data.size() - at);
            md5.Update(reinterpret_cast<const uint8_t*>(data.data() + at), n);
        }
        EXPECT_EQ(md5.Finalize().HexDigest(), whole) << "pieces of " << piece;
    }
}

TEST(Md5Digest, HexDigestIsEmptyBeforeFinalizeAndFixedAfter) {
    common::Md5Digest md5;
    md5.Update("abc", 3L);
    EXPECT_EQ(md5.HexDigest(), "");
    md5.Finalize();
    md5.Update("more", 4L);  // ignored once finalized
    md5.Finalize();
    EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5HexOfBuffer, EmptyBufferIsRefusedAndLeavesTheText) {
    std::string out = "unchanged";
    // MD5 of empty input is defined, as the first vector shows, but this helper refuses it and
    // must not touch the output.
    EXPECT_FALSE(common::Md5HexOfBuffer(reinterpret_cast<const uint8_t*>(""), 0, out));
    EXPECT_EQ(out, "unchanged");
    const uint8_t msg[] = {'a', 'b', 'c'};
    EXPECT_TRUE(common::Md5HexOfBuffer(msg, 3, out));
    EXPECT_EQ(out, "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
