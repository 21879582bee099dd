// The pure readers of the update path's replies: the firmware file update's
// reply check and entry list, and the identity read's version list, system
// versions and serials.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "Src/update/FileUpdateReply.h"
#include "Src/update/IdentityReplies.h"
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
    return Cat(
        {{0x55, 0xAA, 0xF8, 0xF0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x07},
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
        {"token reply with status 03",
         Frame({0x65, 0x02, 0x03, 0x11, 0x22, 0x33, 0x44}),
         {0x65, 0x02, 0x02},
         false,
         14,
         9},
        {"L 4 with 61 14 00, 11 bytes",
         {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x04, 0x01, 0x61, 0x14, 0x00, 0x00},
         {0x61, 0x14, 0x00},
         true,
         10,
         0},
        {"wrong sub-command", Frame({0x64, 0x03, 0x00}), {0x64, 0x02, 0x00}, false, 10, 8},
        // The status byte the check wants lies behind the frame's data (it is
        // the XOR byte): the data ends first.
        {"echo reply one byte short", Frame({0x65, 0x03, 0x02}), {0x65, 0x03, 0x02, 0x00}, false, 10, 10},
        {"12 bytes of a frame whose L says 8",
         {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x08, 0x01, 0x61, 0x03, 0x00, 0x41, 0x42},
         {0x61, 0x03, 0x00},
         true,
         12,
         0},
        {"cut before the command",
         {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x04, 0x01},
         {0x61, 0x14, 0x00},
         false,
         7,
         7},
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
         Frame(Cat(
             {{0x61, 0x03}, Entry(Text("X")), Entry(Cat({Text("123456789012"), {0}})), Entry(Text("tail"))})),
         {"X", "123456789012", "tail"}},
        {"six entries give five",
         Frame(Cat({{0x61, 0x05},
                    Entry(Cat({Text("boot"), {0}})),
                    Entry(Text("dl")),
                    Entry(Text("b")),
                    Entry(Text("c")),
                    Entry(Cat({Text("V01.02"), {0, 'x'}})),
                    Entry(Text("sixth"))})),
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
    auto entry = [](const std::string& text) {
        return Cat({{0x00, static_cast<uint8_t>(text.size() + 1)}, Text(text), {0}});
    };
    const Bytes five =
        Cat({{0x61, 0x05}, entry("boot"), entry("DL1.0"), entry("x"), entry("y"), entry("V2.3")});
    const VersionCase cases[] = {
        {"five entries", five, VersionReplyKind::Versions, "DL1.0", "V2.3"},
        {"six entries", Cat({five, entry("z")}), VersionReplyKind::Versions, "DL1.0", "V2.3"},
        {"four entries", Cat({{0x61, 0x05}, entry("a"), entry("b"), entry("c"), entry("d")}),
         VersionReplyKind::ShortList, "", ""},
        // The last entry has no zero byte: it is no text.
        {"fifth text unended",
         Cat({{0x61, 0x05}, entry("a"), entry("b"), entry("c"), entry("d"), {0x00, 0x05}, Text("V2.3")}),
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
            for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
                 it != std::sregex_iterator(); ++it)
                expected.push_back((*it)[1].str());
            const Bytes bytes(text.begin(), text.end());
            ASSERT_EQ(VersionEntryTexts(bytes.data(), bytes.size()), expected)
                << "length " << length << " n " << n;
        }
    }
}

// ---- the identity read's 2C 0A, 21 03 and 21 33 replies ----

// A text behind a one-byte count, as the system side and the 21 33 answer
// send them.
Bytes Counted(const Bytes& text) {
    return Cat({{static_cast<uint8_t>(text.size())}, text});
}

Bytes Padded(const std::string& text, std::size_t size) {
    Bytes bytes = Text(text);
    bytes.resize(size, 0);
    return bytes;
}

using Reader = Texts (*)(const uint8_t*, std::size_t);

struct FieldsCase {
    const char* name;
    Bytes reply;
    Texts fields;
};

void ExpectFields(Reader read, std::initializer_list<FieldsCase> cases) {
    for (const FieldsCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.reply.data(), c.reply.size()), c.fields);
    }
}

// 6C 0A: two counted texts, the application version and its build, then the
// system's name, version and build. The application version runs up to a
// '-'; the system version holds three dots and ends at the next non-digit,
// or at a line end that closes the reply.
TEST(IdentityRepliesTest, SystemVersionsFromTheSystemSide) {
    const Bytes app = Counted(Text("2.0.7-20240611"));
    const Bytes system = Counted(Text("SYS_5.10.1.3-20240611"));
    ExpectFields(
        SystemVersionFields,
        {
            {"both texts", Cat({{0x6C, 0x0A}, app, system}), {"2.0.7", "5.10.1.3"}},
            {"a fourth dot ends the version",
             Cat({{0x6C, 0x0A}, app, Counted(Text("SYS_5000.1000.1000.3000.7000-x"))}),
             {"2.0.7", "5000.1000.1000.3000"}},
            {"letters behind the dash",
             Cat({{0x6C, 0x0A}, Counted(Text("2.0.7-rc")), system}),
             {"2.0.7", "5.10.1.3"}},
            // Nothing may follow a line end but the version's end itself.
            {"a closing line feed", Cat({{0x6C, 0x0A}, app, system, {'\n'}}), {"2.0.7", "5.10.1.3-20240611"}},
            {"system version of two dots",
             Cat({{0x6C, 0x0A}, Counted(Text("1.2.3-20240101")), Counted(Text("SYS_1.2.3-20240101"))}),
             {}},
            {"system version ending the reply", Cat({{0x6C, 0x0A}, app, Counted(Text("SYS_5.10.1.3"))}), {}},
            {"a first text of ten bytes has a line feed as its count",
             Cat({{0x6C, 0x0A}, Counted(Text("2.0-202406")), system}),
             {}},
            {"a line feed inside the system version",
             Cat({{0x6C, 0x0A}, app, Counted(Text("SYS_5.10\n.1.3-x"))}),
             {}},
            {"another sub-command", Cat({{0x6C, 0x0B}, app, system}), {}},
            {"6C 0A alone", {0x6C, 0x0A}, {}},
        });
}

// 61 03: entries of a 16-bit count and their bytes; the first is 18 bytes,
// so the serial entry's twelve characters lie at reply bytes 24 to 35, its
// zero at 36, and the next entry's count 00 0A at 37.
TEST(IdentityRepliesTest, SerialFromTheIdentityEntries) {
    const Bytes product = Entry(Padded("Brackwell", 18));
    const Bytes serial = Entry(Cat({Text("987654321012"), {0}}));
    const Bytes rest = Cat({Entry(Padded("V23.12", 10)), Entry(Cat({Text("BL1.07"), {0}}))});
    ExpectFields(
        SerialFields,
        {
            {"four entries", Cat({{0x61, 0x03}, product, serial, rest}), {"987654321012"}},
            {"up to the third entry's count",
             Cat({{0x61, 0x03}, product, serial, {0x00, 0x0A}}),
             {"987654321012"}},
            {"zero bytes in the serial are kept",
             Cat({{0x61, 0x03}, product, Entry(Padded("98765", 13)), rest}),
             {std::string("98765\0\0\0\0\0\0\0", 12)}},
            {"a line feed behind 00 00 0A",
             Cat({{0x61, 0x03}, product, serial, Entry(Padded("V23.12", 10)), Entry(Text("BL1.07\n"))}),
             {}},
            {"a carriage return before the serial",
             Cat({{0x61, 0x03}, Entry(Padded("Brack\rwell", 18)), serial, rest}),
             {}},
            {"a serial of eleven characters",
             Cat({{0x61, 0x03}, product, Entry(Cat({Text("98765432101"), {0}})), rest}),
             {}},
            {"another sub-command", Cat({{0x61, 0x05}, product, serial, rest}), {}},
        });
}

// 61 33: a counted text; the twelve bytes before the reply's closing zero.
TEST(IdentityRepliesTest, SerialTextBeforeTheClosingZero) {
    ExpectFields(
        SerialTextFields,
        {
            {"a terminated text",
             Cat({{0x61, 0x33}, Counted(Cat({Text("ABCDEF123456"), {0}}))}),
             {"ABCDEF123456"}},
            {"a longer text gives its last twelve",
             Cat({{0x61, 0x33}, Counted(Cat({Text("SN:ABCDEF123456"), {0}}))}),
             {"ABCDEF123456"}},
            {"eleven characters take the count",
             Cat({{0x61, 0x33}, Counted(Cat({Text("BCDEF123456"), {0}}))}),
             {"\x0C"
              "BCDEF123456"}},
            {"a byte behind the zero",
             Cat({{0x61, 0x33}, Counted(Cat({Text("ABCDEF123456"), {0}})), {0}}),
             {std::string("BCDEF123456\0", 12)}},
            {"an unterminated text", Cat({{0x61, 0x33}, Counted(Text("ABCDEF123456"))}), {}},
            {"a line feed among the twelve",
             Cat({{0x61, 0x33}, Counted(Cat({Text("ABCDEF\n23456"), {0}}))}),
             {}},
            {"another sub-command", Cat({{0x61, 0x03}, Counted(Cat({Text("ABCDEF123456"), {0}}))}), {}},
        });
}

// The readers give what a full ECMAScript match of the replies' patterns
// gives: every reply made of the prefix and up to `most` pieces gives the
// same fields as the pattern's captures. Returns how many replies matched.
std::size_t ExpectSameAsPattern(const char* pattern, Reader read, const Bytes& prefix,
                                const std::vector<Bytes>& pieces, std::size_t most) {
    const std::regex regex(pattern);
    std::size_t matched = 0;
    for (std::size_t length = 0; length <= most; ++length) {
        std::size_t combinations = 1;
        for (std::size_t i = 0; i < length; ++i)
            combinations *= pieces.size();
        for (std::size_t n = 0; n < combinations; ++n) {
            Bytes reply = prefix;
            for (std::size_t i = 0, rest = n; i < length; ++i, rest /= pieces.size())
                reply.insert(reply.end(), pieces[rest % pieces.size()].begin(),
                             pieces[rest % pieces.size()].end());
            const std::string text(reply.begin(), reply.end());
            std::smatch match;
            Texts expected;
            if (std::regex_match(text, match, regex)) {
                for (std::size_t i = 1; i < match.size(); ++i)
                    expected.push_back(match[i].str());
                ++matched;
            }
            const Texts fields = read(reply.data(), reply.size());
            if (fields != expected) {
                ADD_FAILURE() << "length " << length << " n " << n;
                return matched;
            }
        }
    }
    return matched;
}

TEST(IdentityRepliesTest, ReadersEqualThePatternsOnShortReplies) {
    // Single bytes: the dash, a dot, a digit, a letter, a line end.
    const std::vector<Bytes> letters = {{'-'}, {'.'}, {'1'}, {'x'}, {'\n'}};
    EXPECT_GT(ExpectSameAsPattern("\\x6c\\x0a.(.*?)-\\d*\\D*(.*?\\..*?\\..*?\\..*?)\\D.*",
                                  SystemVersionFields, {0x6C, 0x0A}, letters, 9),
              0u);
    // Single bytes and the entry's pieces: zero, both line ends, a letter,
    // 00 00 0D, twelve characters with a zero among them, 00 00 0A.
    const std::vector<Bytes> entryPieces = {{0x00},
                                            {0x0D},
                                            {0x0A},
                                            {'A'},
                                            {0x00, 0x00, 0x0D},
                                            Cat({Text("ABCDEFGH"), {0}, Text("JKL")}),
                                            {0x00, 0x00, 0x0A}};
    EXPECT_GT(ExpectSameAsPattern("\\x61\\x03.*?\\x00\\x00\\x0d(.{12})\\x00\\x00\\x0a.*", SerialFields,
                                  {0x61, 0x03}, entryPieces, 6),
              0u);
    // Single bytes and eleven characters.
    const std::vector<Bytes> textPieces = {{0x00}, {0x0D}, {'A'}, {0x0A}, Text("ABCDEFGHIJK")};
    EXPECT_GT(ExpectSameAsPattern("\\x61\\x33[\\s\\S]*?(.{12})\\x00", SerialTextFields, {0x61, 0x33},
                                  textPieces, 7),
              0u);
}

// A reply that the pattern took minutes to refuse is read in one pass.
TEST(IdentityRepliesTest, LongRepliesAreReadInOnePass) {
    const Bytes dashes(4096, '-');
    Bytes mixed;
    for (int i = 0; i < 1024; ++i)
        mixed.insert(mixed.end(), {'-', '.', '1', '-'});
    ExpectFields(SystemVersionFields,
                 {
                     {"4 KB of dashes", Cat({{0x6C, 0x0A}, dashes}), {}},
                     // Two line ends: nothing may follow the first but the version's end.
                     {"dashes, dots and digits before CR LF", Cat({{0x6C, 0x0A}, mixed, {'\r', '\n'}}), {}},
                     {"a long application version",
                      Cat({{0x6C, 0x0A, 0x00}, Bytes(4096, 'a'), Text("-v1.2.3.4-")}),
                      {std::string(4096, 'a'), "1.2.3.4"}},
                 });
    ExpectFields(SerialFields, {{"4 KB of zeros", Cat({{0x61, 0x03}, Bytes(4096, 0)}), {}}});
}

}  // namespace
