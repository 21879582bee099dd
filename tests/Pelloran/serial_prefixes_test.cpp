// The serial-prefix file beside the program: how its tables give device
// families and the supported-box list, and that a missing or broken file
// recognises no box at all. The program reads the file once per process, at
// its first use: each case that reads it runs alone in its process, so the
// file is read afresh from the program folder the case sets up.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kestrune/task/DeviceContext.h"
#include "Kestrune/utils/ProgramFolder.h"
#include "Kestrune/utils/SerialPrefixes.h"
#include "Kestrune/utils/StaticTables.h"
#include "tests/Pelloran/TestLog.h"
#include "tests/support/OwnProcess.h"
#include "tests/support/TestHome.h"

namespace {

using testsupport::WriteFileText;

// Families of this test's own: five-character rows listed before the
// seven-character ones that share their start.
constexpr const char* kOwnFamilies = R"({
  "letterSerialPrefixes": [
    {"prefix": "ABC12", "family": 9}, {"prefix": "ABC12XY", "family": 6},
    {"prefix": "DEF34", "family": 2}, {"prefix": "DEF34ZZ", "family": 7}
  ],
  "digitSerialLongPrefixes": ["5550001", "5550002"],
  "digitSerialShortPrefix": "55500",
  "supportedSerialPrefixes": ["55500", "ABC12", "DEF34", "10001", "10002", "10003", "10004", "10005", "10006",
    "10007", "10008", "10009", "10010", "10011", "10012", "10013", "10014", "10015", "10016", "10017", "10018"]
})";

// Each case works on a program folder inside its own test home. Writing the file is not enough for
// the lookups: the program must also be pointed at that folder before the first of them, because
// the tables are loaded once and then kept.
class SerialPrefixTest : public ::testing::Test {
protected:
    std::filesystem::path Program() const { return m_Home.Base() / "program"; }
    void WriteOwnFile(const std::string& text) {
        WriteFileText(Program() / kestrune::kSerialPrefixFileName, text);
    }

    testsupport::TestHome m_Home;
};

TEST_F(SerialPrefixTest, OwnFileGivesFamiliesSevenCharacterPrefixesFirst) {
    // A true result means the case has had its run in a separate process, so this one leaves
    // before it touches the tables. Loading them here would fix them for the cases that follow in
    // the same process.
    if (testsupport::RanInOwnProcess())
        return;
    WriteOwnFile(kOwnFamilies);
    kestrune::SetProgramFolderForTesting(Program());
    // ABC12XY00001 fits both ABC12 (9) and ABC12XY (6) and must give 6, although the shorter row
    // is listed first. ABC120000001 fits only the shorter one, so 9. Among digit serials, 5550001
    // and 5550002 give 1, the bare 55500 start gives 3, and 987654321012 fits neither and gives 0.
    // Family 10 stands for not recognised: QMK01 is not in this file, and "55500" is a supported
    // prefix but no full serial.
    const struct {
        const char* serial;
        int family;
    } cases[] = {
        {"ABC12XY00001", 6},  {"ABC120000001", 9}, {"DEF34ZZ00001", 7}, {"DEF340000001", 2},
        {"QMK010000001", 10}, {"555000100001", 1}, {"555000200001", 1}, {"555009999999", 3},
        {"987654321012", 0},  {"55500", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(kestrune::deviceFamilyOf(c.serial), c.family);
    }
    std::vector<std::string> supported(kestrune::SerialPrefixList.begin(), kestrune::SerialPrefixList.end());
    // Three prefixes plus 10001 to 10018 make 21. The assertion ends the case on a wrong size, so
    // index 20 below cannot run past the end; the first and last entries show that the file's
    // order is kept.
    ASSERT_EQ(supported.size(), 21u);
    EXPECT_EQ(supported[0], "55500");
    EXPECT_EQ(supported[20], "10018");
}

TEST_F(SerialPrefixTest, MissingFileRecognisesNoBoxAndWarns) {
    if (testsupport::RanInOwnProcess())
        return;
    // The log has to be in place before the first lookup, the one moment the file is looked for,
    // or the warning checked below would be missed.
    testsupport::InstallDeviceManagerLog(m_Home);  // program folder without a prefix file
    // With the prefix file used by the DeviceFamily test these serials give families 1, 0, 3 and
    // 0, so 10 for all four shows that no built-in table steps in.
    for (const char* serial : {"987654321012", "123456789012", "965300000001", "QMK010000001"}) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(kestrune::deviceFamilyOf(serial), 10);
    }
    EXPECT_EQ(kestrune::SerialPrefixList.begin(), kestrune::SerialPrefixList.end());
    const std::string log = testsupport::DeviceManagerLogText(m_Home);
    EXPECT_NE(log.find("SerialPrefixes|serial prefix file"), std::string::npos) << log;
    EXPECT_NE(log.find("no box is recognised"), std::string::npos) << log;
}

TEST_F(SerialPrefixTest, BrokenFileRecognisesNoBox) {
    if (testsupport::RanInOwnProcess())
        return;
    // The text stops inside the first table, so it does not parse as JSON.
    WriteOwnFile(R"({"letterSerialPrefixes": [)");
    kestrune::SetProgramFolderForTesting(Program());
    // With a good file an all-digit serial that fits no prefix still gets family 0; without valid
    // tables it must fall to 10 instead.
    EXPECT_EQ(kestrune::deviceFamilyOf("123456789012"), 10);
    EXPECT_EQ(kestrune::SerialPrefixList.begin(), kestrune::SerialPrefixList.end());
}

// Each case replaces one piece of the good file.
TEST_F(SerialPrefixTest, MalformedTablesAreRefused) {
    // No separate process is needed here: ReadSerialPrefixTables takes the path and reads the file
    // again on each call, past the tables kept for the process.
    const std::string good = kOwnFamilies;
    const struct {
        const char* name;
        std::string from, to;
    } cases[] = {
        {"a six-character letter prefix", R"("ABC12XY")", R"("ABC12X")"},
        {"a seven-character prefix with a five-character family", R"("family": 6)", R"("family": 0)"},
        {"a five-character prefix with a seven-character family", R"("family": 9)", R"("family": 5)"},
        {"a fractional family", R"("family": 9)", R"("family": 9.5)"},
        {"a family given as text", R"("family": 9)", R"("family": "9")"},
        {"a six-character long digit prefix", R"("5550001")", R"("555000")"},
        {"a four-character short digit prefix", R"("digitSerialShortPrefix": "55500")",
         R"("digitSerialShortPrefix": "5550")"},
        {"twenty supported prefixes", R"(, "10018"])", "]"},
        {"a missing table", R"("digitSerialLongPrefixes")", R"("otherPrefixes")"},
    };
    const std::filesystem::path file = Program() / kestrune::kSerialPrefixFileName;
    WriteFileText(file, good);
    // The unchanged text must be accepted first, otherwise the refusals below could come from
    // something other than the replaced piece.
    ASSERT_TRUE(kestrune::ReadSerialPrefixTables(file).valid);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = good;
        const size_t at = text.find(c.from);
        // Guards against a row whose text no longer occurs in kOwnFamilies; replace would throw on
        // npos.
        ASSERT_NE(at, std::string::npos);
        WriteFileText(file, text.replace(at, c.from.size(), c.to));
        std::string error;
        const kestrune::SerialPrefixTables tables = kestrune::ReadSerialPrefixTables(file, &error);
        EXPECT_FALSE(tables.valid);
        // One bad entry refuses the whole file: the tables stay empty even though the other rows
        // are still well formed.
        EXPECT_TRUE(tables.letterPrefixes.empty() && tables.supportedPrefixes.empty());
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
