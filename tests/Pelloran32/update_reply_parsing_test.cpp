// The pure readers of the update path's replies: the firmware file update's
// reply check and entry list, and the identity read's version list.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "Src/update/FileUpdateReply.h"
#include "Src/update/VersionReply.h"

namespace {

using namespace pelloran32;
using Bytes = std::vector<uint8_t>;
using Texts = std::vector<std::string>;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// An entry of the main unit's lists: big-endian length, then its bytes.
Bytes Entry(const Bytes& bytes) {
    return Cat({{static_cast<uint8_t>(bytes.size() >> 8), static_cast<uint8_t>(bytes.size())}, bytes});
}

// A reply frame from the main unit: 55 AA F8 F0, L (sequence + data), the
// sequence byte, the data, the XOR byte (not looked at here, left 5A).
Bytes Frame(const Bytes& data) {
    const std::size_t length = data.size() + 1;
    return Cat({{0x55, 0xAA, 0xF8, 0xF0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x07},
                data,
                {0x5A}});
}

struct CheckCase {
    const char* name;
    Bytes reply;
    std::initializer_list<uint8_t> good;
    bool passes;
    std::size_t end;
    std::size_t failedAt;
};

TEST(FileUpdateReplyTest, ChecksTheReplyWithinItsOwnData) {
    const CheckCase cases[] = {
        {"token reply", Frame({0x65, 0x02, 0x02, 0x11, 0x22, 0x33, 0x44}), {0x65, 0x02, 0x02}, true, 14, 0},
        {"token reply with status 03", Frame({0x65, 0x02, 0x03, 0x11, 0x22, 0x33, 0x44}), {0x65, 0x02, 0x02},
         false, 14, 9},
        {"L 4 with 61 14 00, 11 bytes", {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x04, 0x01, 0x61, 0x14, 0x00, 0x00},
         {0x61, 0x14, 0x00}, true, 10, 0},
        {"wrong sub-command", Frame({0x64, 0x03, 0x00}), {0x64, 0x02, 0x00}, false, 10, 8},
        // The status byte the check wants lies behind the frame's data (it is
        // the XOR byte): the data ends first.
        {"echo reply one byte short", Frame({0x65, 0x03, 0x02}), {0x65, 0x03, 0x02, 0x00}, false, 10, 10},
        {"12 bytes of a frame whose L says 8",
         {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x08, 0x01, 0x61, 0x03, 0x00, 0x41, 0x42}, {0x61, 0x03, 0x00}, true, 12, 0},
        {"cut before the command", {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x04, 0x01}, {0x61, 0x14, 0x00}, false, 7, 7},
        {"fewer than 6 bytes", {0x55, 0xAA, 0xF8, 0xF0, 0x00}, {0x61, 0x14, 0x00}, false, 0, 7},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FileUpdateReplyCheck check = CheckFileUpdateReply(c.reply.data(), c.reply.size(), c.good);
        EXPECT_EQ(check.good, c.passes);
        EXPECT_EQ(check.end, c.end);
        if (!c.passes) {
            EXPECT_EQ(check.failedAt, c.failedAt);
        }
    }
}

struct EntryCase {
    const char* name;
    Bytes reply;
    Texts texts;
};

// The entries begin at the status byte, which is the high byte of the first
// entry's length.
TEST(FileUpdateReplyTest, EntryTextsWalkAtMostFiveEntriesWithinTheReply) {
    const EntryCase cases[] = {
        {"serial as the second entry",
         Frame(Cat({{0x61, 0x03}, Entry(Text("X")), Entry(Cat({Text("123456789012"), {0}})), Entry(Text("tail"))})),
         {"X", "123456789012", "tail"}},
        {"six entries give five",
         Frame(Cat({{0x61, 0x05}, Entry(Cat({Text("boot"), {0}})), Entry(Text("dl")), Entry(Text("b")),
                    Entry(Text("c")), Entry(Cat({Text("V01.02"), {0, 'x'}})), Entry(Text("sixth"))})),
         {"boot", "dl", "b", "c", "V01.02"}},
        {"entry length beyond the frame", Frame(Cat({{0x61, 0x05, 0x00, 0x09}, Text("abc")})), {"abc"}},
        {"length bytes cut by the frame", Frame(Cat({{0x61, 0x05}, Entry(Text("a")), {0x00}})), {"a"}},
        {"no entries", Frame({0x61, 0x05}), {}},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FileUpdateReplyCheck check = CheckFileUpdateReply(c.reply.data(), c.reply.size(), {});
        EXPECT_EQ(EntryTexts(c.reply.data(), check.end), c.texts);
    }
}

struct VersionCase {
    const char* name;
    Bytes reply;
    VersionReplyKind kind;
    std::string dl;
    std::string j2534;
};

// Replies from the command byte on; every entry is two length bytes and a
// text ended by a zero byte.
TEST(VersionReplyTest, TakesTheSecondAndFifthOfAtLeastFiveTexts) {
    auto entry = [](const std::string& text) { return Cat({{0x00, static_cast<uint8_t>(text.size() + 1)}, Text(text), {0}}); };
    const Bytes five = Cat({{0x61, 0x05}, entry("boot"), entry("DL1.0"), entry("x"), entry("y"), entry("V2.3")});
    const VersionCase cases[] = {
        {"five entries", five, VersionReplyKind::Versions, "DL1.0", "V2.3"},
        {"six entries", Cat({five, entry("z")}), VersionReplyKind::Versions, "DL1.0", "V2.3"},
        {"four entries", Cat({{0x61, 0x05}, entry("a"), entry("b"), entry("c"), entry("d")}),
         VersionReplyKind::ShortList, "", ""},
        // The last entry has no zero byte: it is no text.
        {"fifth text unended", Cat({{0x61, 0x05}, entry("a"), entry("b"), entry("c"), entry("d"), {0x00, 0x05}, Text("V2.3")}),
         VersionReplyKind::ShortList, "", ""},
        // Length bytes are skipped whatever they hold, zero bytes included;
        // texts may hold line ends and bytes above 7F.
        {"zero length bytes and line ends",
         Cat({{0x61, 0x05}, {0, 0, 0}, {0, 0}, Text("d\nl\r"), {0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0xE9, 0}}),
         VersionReplyKind::Versions, "d\nl\r", "\xE9"},
        {"only 61 05", {0x61, 0x05}, VersionReplyKind::NotVersions, "", ""},
        {"another reply", Cat({{0x61, 0x03}, entry("a"), entry("b"), entry("c"), entry("d"), entry("e")}),
         VersionReplyKind::NotVersions, "", ""},
        {"no reply", {}, VersionReplyKind::NotVersions, "", ""},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const VersionReply reply = ParseVersionReply(c.reply.data(), c.reply.size());
        EXPECT_EQ(reply.kind, c.kind);
        EXPECT_EQ(reply.dlVersion, c.dl);
        EXPECT_EQ(reply.j2534Version, c.j2534);
    }
}

// The texts are the successive matches of the entry pattern
// [\s\S]{2}([\s\S]*?)\x00; every data of up to seven bytes over zero,
// a letter, line ends and a high byte gives the same texts.
TEST(VersionReplyTest, TextsEqualTheEntryPatternsMatches) {
    const std::regex pattern("[\\s\\S]{2}([\\s\\S]*?)\\x00");
    const uint8_t alphabet[] = {0x00, 'a', '\n', '\r', 0xE9};
    constexpr std::size_t kLetters = sizeof alphabet;
    for (std::size_t length = 0; length <= 7; ++length) {
        std::size_t combinations = 1;
        for (std::size_t i = 0; i < length; ++i)
            combinations *= kLetters;
        for (std::size_t n = 0; n < combinations; ++n) {
            std::string text(length, '\0');
            for (std::size_t i = 0, rest = n; i < length; ++i, rest /= kLetters)
                text[i] = static_cast<char>(alphabet[rest % kLetters]);
            Texts expected;
            for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
                expected.push_back((*it)[1].str());
            const Bytes bytes(text.begin(), text.end());
            ASSERT_EQ(VersionEntryTexts(bytes.data(), bytes.size()), expected) << "length " << length << " n " << n;
        }
    }
}

}  // namespace
