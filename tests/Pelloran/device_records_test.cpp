// The device record and the small text helpers of the device manager.

#include <gtest/gtest.h>

#include <string>

#include "Kestrune/utils/DeviceInfoRecord.h"
#include "Kestrune/utils/TextUtils.h"

namespace {

using kestrune::DeviceInfoRecord;

// Pins down the value behaviour of the device record and the text helpers built on plain strings.
// A copy is taken before reset, so the two records can be compared afterwards: the copy keeps its
// values, while the original loses all that is checked here but its system parts.
TEST(DeviceInfoRecordTest, CopiesAreDeepAndResetKeepsOnlyTheSystemParts) {
    DeviceInfoRecord record;
    EXPECT_EQ(record.libraryVersion, "01.16");
    record.serial = "987654321012";
    record.j2534 = {"3", "ULMERA_Ferrowind", "V23.12", "V23.14", "http://127.0.0.1/fw"};
    record.systemParts.name = "TAZU";
    record.systemParts.currentVersion = "3.2.1";
    record.sessionId = 4;

    DeviceInfoRecord copy = record;
    record.reset();
    EXPECT_EQ(copy.j2534.latestVersion, "V23.14");
    EXPECT_EQ(copy.sessionId, 4);
    EXPECT_EQ(copy.systemParts.name, "TAZU");

    EXPECT_EQ(record.serial, "");
    EXPECT_EQ(record.libraryVersion, "");  // not back to 01.16
    EXPECT_EQ(record.j2534.name, "");
    EXPECT_EQ(record.j2534.downloadUrl, "");
    EXPECT_EQ(record.sessionId, 0);
    EXPECT_EQ(record.systemParts.name, "TAZU");
    EXPECT_EQ(record.systemParts.currentVersion, "3.2.1");
}

TEST(TextUtilsTest, SerialKindsAndWideTexts) {
    EXPECT_FALSE(kestrune::serialHasLetter("987654321012"));
    EXPECT_FALSE(kestrune::serialHasLetter(""));
    EXPECT_TRUE(kestrune::serialHasLetter("QMK010000001"));
    // One lower-case letter in the last place is enough; neither position nor case matters.
    EXPECT_TRUE(kestrune::serialHasLetter("98765432101z"));

    const std::string text =
        "Spannung 12,5 \xE2\x80\x93 \xE6\xB8\xA9 \xF0\x9F\x94\x8B";  // en dash, CJK, emoji
    const std::wstring wide = kestrune::toWide(text);
    // wchar_t has 32 bits on Linux, so the four bytes of the emoji become one wide character
    // instead of a surrogate pair.
    EXPECT_EQ(wide, L"Spannung 12,5 \u2013 \u6E29 \U0001F50B");
    EXPECT_EQ(kestrune::toNarrow(wide), text);
    EXPECT_EQ(kestrune::toWide("a\xFF"
                               "b"),
              L"a\uFFFDb");                                    // a byte that starts no character
    // 0xE6 announces three bytes and only two are there; each of the two gives its own replacement
    // character.
    EXPECT_EQ(kestrune::toWide("\xE6\xB8"), L"\uFFFD\uFFFD");  // cut short

    const int64_t before = kestrune::currentTimeMs();
    EXPECT_GT(before, 1700000000000LL);  // milliseconds since 1970, not seconds
}

}  // namespace
