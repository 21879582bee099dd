/*
 * Checks how the registered name is read from a JSON file in the .passthru folder under the home
 * directory, with one file for each version. The table-driven fixture writes one text to the V0404
 * file and compares the name read back. Input without a usable NAME string gives an empty name,
 * not an error, while an overlong name is shortened. The separate tests cover what one file's text
 * cannot show: the choice of file, a missing HOME and a FIFO at the path.
 */
#include "platform/Registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/FifoFile.h"
#include "tests/support/TestHome.h"

namespace {

using platform::ReadRegisteredName;
using platform::RegistrationVersion;

// One row of the table. A missing file and an empty file both have an empty fileText, so noFile
// tells them apart.
struct RegistrationCase {
    const char* label;
    std::string fileText;  // written to the 04.04 file unless `noFile`
    bool noFile;
    std::string expected;
};

class RegistrationTest : public testing::TestWithParam<RegistrationCase> {
protected:
    void Write(RegistrationVersion version, const std::string& text) {
        testsupport::WriteFileText(platform::RegistrationFile(version), text);
    }

    // GoogleTest builds a new fixture for each row, so the row without a file does not find one
    // left by another row.
    testsupport::TestHome m_Home;
};

TEST_P(RegistrationTest, ReadsNameOrEmpty) {
    const RegistrationCase& c = GetParam();
    if (!c.noFile)
        Write(RegistrationVersion::V0404, c.fileText);
    EXPECT_EQ(ReadRegisteredName(RegistrationVersion::V0404), c.expected);
}

const std::string kLongName(600, 'a');
// 510 ASCII bytes, then a two-byte character across the 511-byte limit.
const std::string kSplitName = std::string(510, 'b') + "\xC3\xA9" + "tail";

// In the split case the two-byte character fills bytes 511 and 512. Keeping 511 bytes would leave
// half of it, so the cut falls back to 510. Labels become part of the test names, so they must be
// unique and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, RegistrationTest,
    testing::Values(
        RegistrationCase{
            "Registered",
            R"({"NAME":"Pelloran","VENDOR":"Pelloran","FUNCTION_LIB":"/usr/lib/libPelloran32.so","CAN":true})",
            false, "Pelloran"},
        RegistrationCase{"Utf8Kept", "{\"NAME\":\"Pell\xC3\xB6ran\"}", false, "Pell\xC3\xB6ran"},
        RegistrationCase{"Missing", "", true, ""}, RegistrationCase{"Empty", "", false, ""},
        RegistrationCase{"Garbage", "NAME=Pelloran\n", false, ""},
        RegistrationCase{"Truncated", R"({"NAME":"Pelloran")", false, ""},
        RegistrationCase{"NotAnObject", R"(["NAME","Pelloran"])", false, ""},
        RegistrationCase{"NoName", R"({"VENDOR":"Pelloran"})", false, ""},
        RegistrationCase{"NameNumber", R"({"NAME":42})", false, ""},
        RegistrationCase{"NameNull", R"({"NAME":null})", false, ""},
        RegistrationCase{"NameObject", R"({"NAME":{"text":"Pelloran"}})", false, ""},
        RegistrationCase{"NameOtherCase", R"({"name":"Pelloran"})", false, ""},
        RegistrationCase{"LongNameCut", "{\"NAME\":\"" + kLongName + "\"}", false, std::string(511, 'a')},
        RegistrationCase{"CutNeverSplitsACharacter", "{\"NAME\":\"" + kSplitName + "\"}", false,
                         std::string(510, 'b')},
        // Only the head of an oversized file is read: here it ends inside the object.
        RegistrationCase{"OversizedFile", "{" + std::string(70 * 1024, ' ') + R"("NAME":"Pelloran"})", false,
                         ""}),
    [](const testing::TestParamInfo<RegistrationCase>& info) { return std::string(info.param.label); });

// Both files exist at once with different names, so reading the wrong one would show. The paths
// are spelled out here, which also pins the file names.
TEST(RegistrationFiles, EachVersionReadsItsOwnFile) {
    testsupport::TestHome home;
    testsupport::WriteFileText(home.Home() / ".passthru" / "pelloran32.json", R"({"NAME":"Pelloran 04.04"})");
    testsupport::WriteFileText(home.Home() / ".passthru" / "pelloran32_5.0.json",
                               R"({"NAME":"Pelloran 05.00"})");
    EXPECT_EQ(ReadRegisteredName(RegistrationVersion::V0404), "Pelloran 04.04");
    EXPECT_EQ(ReadRegisteredName(RegistrationVersion::V0500), "Pelloran 05.00");
}

TEST(RegistrationFiles, NoHomeMeansNoRegistration) {
    testsupport::TestHome home;
    // The file is written before HOME is removed, so the empty name below comes from the missing
    // variable and not from a missing file.
    testsupport::WriteFileText(home.Home() / ".passthru" / "pelloran32.json", R"({"NAME":"Pelloran"})");
    ::unsetenv("HOME");
    EXPECT_EQ(ReadRegisteredName(RegistrationVersion::V0404), "");
}

// A named pipe in the file's place is no registration, and reading it does
// not wait for a writer.
TEST(RegistrationFiles, AFifoInPlaceOfTheFileIsNoRegistration) {
    testsupport::TestHome home;
    // Making a FIFO does not create its parent folders, so the folder has to come first.
    std::filesystem::create_directories(home.Home() / ".passthru");
    const testsupport::FifoFile fifo(platform::RegistrationFile(RegistrationVersion::V0404));
    // A plain open of a FIFO for reading blocks until a writer opens it. The read therefore runs
    // under a time limit, and an empty optional means that the limit passed.
    const auto name = testsupport::ReturnsWithin(
        std::chrono::seconds(30), [] { return ReadRegisteredName(RegistrationVersion::V0404); }, fifo);
    ASSERT_TRUE(name.has_value()) << "the read waited on the FIFO";
    EXPECT_EQ(*name, "");
}

}  // namespace
