/*
 * Checks reading and writing of INI files: parsing rules, size limits, cutting of long values,
 * integer conversion, edits in place, and behaviour under several threads. Most tests run a table
 * of cases, where a case writes the whole file anew, calls the platform function and compares the
 * returned value or the exact bytes left on disk. The last two tests run threads against one file,
 * to show that a reader sees only complete contents and that two writers do not drop each other's
 * keys.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/IniFile.h"
#include "tests/support/TestHome.h"

namespace fs = std::filesystem;
using testsupport::ReadFileText;
using testsupport::WriteFileText;

namespace {

class IniFileTest : public ::testing::Test {
protected:
    fs::path File() const { return m_Home.Base() / "ini" / "test.ini"; }
    void Write(const std::string& text) const { WriteFileText(File(), text); }
    std::string Read() const { return ReadFileText(File()); }

    // GoogleTest builds a new fixture object for each test, so this home is made anew for each one
    // and destroyed with it.
    testsupport::TestHome m_Home;
};

// Counts pieces, not bytes, so a multi-byte character is never split: 200 times a two-byte
// character gives 400 bytes. A count of 0 gives an empty string.
std::string Repeat(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

TEST_F(IniFileTest, ReadsStringsAsTheWindowsProfileReaderDoes) {
    struct Case {
        const char* what;
        std::string content;
        const char* section;
        const char* key;
        std::string expected;
    };
    // The default dflt tells a key that is not found from one with an empty value, which reads as
    // "". Blanks around a value go, then one matching pair of quotes, while blanks inside the
    // quotes stay. A section that appears twice is searched in both places, so the key in its
    // second part is still found.
    const Case cases[] = {
        {"plain value", "[Settings]\nName=box\n", "Settings", "Name", "box"},
        {"absent key", "[Settings]\nOther=1\n", "Settings", "Name", "dflt"},
        {"absent section", "[Other]\nName=box\n", "Settings", "Name", "dflt"},
        {"empty value is not the default", "[Settings]\nName=\n", "Settings", "Name", ""},
        {"blanks around key and value", "[Settings]\n \t Name \t=  box one \t\n", "Settings", "Name",
         "box one"},
        {"double quotes", "[Settings]\nName=\"  quoted \"\n", "Settings", "Name", "  quoted "},
        {"single quotes", "[Settings]\nName='x'\n", "Settings", "Name", "x"},
        {"unmatched quotes stay", "[Settings]\nName=\"x'\n", "Settings", "Name", "\"x'"},
        {"lone quote stays", "[Settings]\nName=\"\n", "Settings", "Name", "\""},
        {"names without case", "[SETTINGS]\nNAME=box\n", "settings", "name", "box"},
        {"blanks in section header", "[ Settings ]\nName=box\n", "Settings", "Name", "box"},
        {"CRLF lines", "[Settings]\r\nName=box\r\nAddr=1\r\n", "Settings", "Name", "box"},
        {"last line without line end", "[Settings]\nName=box", "Settings", "Name", "box"},
        {"comment line", "[Settings]\n;Name=hidden\n  ; Name=hidden\nName=shown\n", "Settings", "Name",
         "shown"},
        {"first occurrence wins", "[Settings]\nName=first\nName=second\n", "Settings", "Name", "first"},
        {"other section's key", "[Other]\nName=x\n[Settings]\nA=1\n", "Settings", "Name", "dflt"},
        {"key before any section", "Name=x\n[Settings]\nA=1\n", "Settings", "Name", "dflt"},
        {"repeated section", "[Settings]\nA=1\n[Other]\nName=x\n[Settings]\nName=late\n", "Settings", "Name",
         "late"},
        {"equals sign inside value", "[Settings]\nName=a=b\n", "Settings", "Name", "a=b"},
    };
    for (const Case& c : cases) {
        Write(c.content);
        EXPECT_EQ(platform::ReadIniString(File(), c.section, c.key, "dflt", 128), c.expected) << c.what;
    }
}

TEST_F(IniFileTest, AbsentFileOrFolderInItsPlaceGivesTheDefault) {
    EXPECT_EQ(platform::ReadIniString(File(), "Settings", "Name", "dflt", 128), "dflt");
    EXPECT_EQ(platform::ReadIniInt(File(), "Settings", "Name", 77), 77);
    // Makes a folder named test.ini, so the path exists but cannot be read as a file.
    fs::create_directories(File());
    EXPECT_EQ(platform::ReadIniString(File(), "Settings", "Name", "dflt", 128), "dflt");
}

// Files far beyond any settings file are not read: the readers give their
// defaults and say so on standard error once, however many keys are read; a
// changed file is judged again. A file just within the limits reads as usual.
TEST_F(IniFileTest, OversizedFileIsRefusedAndSaidSoOnce) {
    const std::string head = "[Settings]\nName=box\n";
    std::string sections;
    for (int n = 0; n < 100000; ++n)
        sections += "[Section" + std::to_string(n) + "]\nKey=" + std::to_string(n) + "\n";
    // Comment lines of 64 KiB (line end included) up to 256 KiB in all.
    const std::string comment = ";" + std::string(65534, 'c') + "\n";
    // Fills the file to exactly the limit: head has 20 bytes, three comment lines add 196608, and
    // the last line has 1 + 65514 + 1 = 65516, which gives 262144. One more line end makes it too
    // large.
    const std::string fullFile =
        head + Repeat(comment, 3) + ";" + std::string(65536 - head.size() - 2, 'c') + "\n";
    ASSERT_EQ(fullFile.size(), 256u * 1024);
    struct Case {
        const char* what;
        std::string content;
        const char* refusal;  // the text said on standard error, or nullptr
    };
    // The line limit does not count the line end. Long= takes 5 bytes, so 65531 letters make a
    // line of 65536 that is still read, and 65532 make 65537, which is refused. The line of 8 MB
    // breaks both limits and is reported by the size of the file.
    const Case cases[] = {
        {"a line of 8 MB", head + "Long=" + std::string(8 << 20, 'x') + "\n", "larger than 262144 bytes"},
        {"100,000 sections", head + sections, "larger than 262144 bytes"},
        {"one byte more than 256 KiB", fullFile + "\n", "larger than 262144 bytes"},
        {"a line of 65537 bytes in a small file", head + "Long=" + std::string(65532, 'x') + "\n",
         "a line longer than 65536 bytes"},
        {"256 KiB in lines of 64 KiB", fullFile, nullptr},
        {"a line of 65536 bytes", head + "Long=" + std::string(65531, 'x') + "\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(c.content);
        testing::internal::CaptureStderr();
        std::vector<std::string> names;
        // Three string reads and one integer read follow, yet the captured text must hold a single
        // message. Since File() is the same path in every case, this also shows that new contents
        // are judged afresh.
        for (int n = 0; n < 3; ++n)
            names.push_back(platform::ReadIniString(File(), "Settings", "Name", "dflt", 128));
        const int32_t number = platform::ReadIniInt(File(), "Settings", "Name", 77);
        const std::string said = testing::internal::GetCapturedStderr();
        if (c.refusal != nullptr) {
            EXPECT_EQ(names, std::vector<std::string>(3, "dflt"));
            EXPECT_EQ(number, 77);
            EXPECT_EQ(said, "INI file " + File().string() + " not read: " + c.refusal + "\n");
        } else {
            EXPECT_EQ(names, std::vector<std::string>(3, "box"));
            // The value box is present but has no digits, so it reads as 0. Getting 77 here would
            // mean that the file had been refused.
            EXPECT_EQ(number, 0);
            EXPECT_EQ(said, "");
        }
    }
}

TEST_F(IniFileTest, CutsValuesAndDefaultsToTheBuffer) {
    struct Case {
        const char* what;
        std::string value;
        std::string expected;
    };
    // A size of 128 leaves room for 127 characters, as a C buffer with its terminator would.
    // Characters are counted, not bytes: 127 two-byte characters come back as 254 bytes, and a
    // three-byte character in place 127 is kept whole while the b after it goes.
    const Case cases[] = {
        {"200 ASCII characters", std::string(200, 'x'), std::string(127, 'x')},
        {"exactly 127 characters", std::string(127, 'y'), std::string(127, 'y')},
        {"two-byte characters", Repeat("\xC3\xA9", 200), Repeat("\xC3\xA9", 127)},
        {"three-byte character at the cut", std::string(126, 'a') + "\xE2\x82\xAC" + "b",
         std::string(126, 'a') + "\xE2\x82\xAC"},
        {"four-byte character past the cut", std::string(127, 'a') + "\xF0\x9F\x98\x80",
         std::string(127, 'a')},
    };
    for (const Case& c : cases) {
        Write("[Settings]\nName=" + c.value + "\n");
        EXPECT_EQ(platform::ReadIniString(File(), "Settings", "Name", "", 128), c.expected) << c.what;
        // A default is cut by the same rule as a value from the file.
        EXPECT_EQ(platform::ReadIniString(File(), "Settings", "Absent", c.value, 128), c.expected) << c.what;
    }
    // The file still holds the last case, 127 letters a and one more character. Size 4 leaves
    // three of them; sizes 1 and 0 both leave nothing, so 0 must not wrap round to a huge length.
    EXPECT_EQ(platform::ReadIniString(File(), "Settings", "Name", "", 4), "aaa");
    EXPECT_EQ(platform::ReadIniString(File(), "Settings", "Name", "", 1), "");
    EXPECT_EQ(platform::ReadIniString(File(), "Settings", "Name", "", 0), "");
}

TEST_F(IniFileTest, ReadsTheLeadingInteger) {
    struct Case {
        std::string value;
        int32_t expected;
    };
    // Digits are read up to the first other character, so 0x10 gives 0, and large numbers wrap to
    // 32 bits: 4294967295 becomes -1. Text without digits gives 0, but an empty or blank value
    // gives the default of 77, unlike the string reader, which returns the empty value.
    const Case cases[] = {
        {"7", 7},
        {"-5", -5},
        {"+9", 9},
        {"4294967295", -1},
        {"2147483648", INT32_MIN},
        {"-2147483648", INT32_MIN},
        {"99999999999", 1215752191},  // 99999999999 mod 2^32
        {"12abc", 12},
        {"abc", 0},
        {"  7x", 7},
        {"1 2", 1},
        {"0x10", 0},
        {"-", 0},
        {"\"15\"", 15},
        {"", 77},
        {"   ", 77},
    };
    for (const Case& c : cases) {
        Write("[Settings]\nValue=" + c.value + "\n");
        EXPECT_EQ(platform::ReadIniInt(File(), "Settings", "Value", 77), c.expected) << '"' << c.value << '"';
    }
    EXPECT_EQ(platform::ReadIniInt(File(), "Settings", "Absent", 77), 77);
}

TEST_F(IniFileTest, WriteCreatesFileAndSectionButNotTheFolder) {
    const fs::path inMissingFolder = m_Home.Base() / "missing" / "test.ini";
    EXPECT_FALSE(platform::WriteIniString(inMissingFolder, "Settings", "Name", "box"));
    // The failed write must not leave the folder behind either.
    EXPECT_FALSE(fs::exists(inMissingFolder.parent_path()));

    fs::create_directories(File().parent_path());
    ASSERT_TRUE(platform::WriteIniString(File(), "Settings", "Name", "box"));
    EXPECT_EQ(Read(), "[Settings]\nName=box\n");
    struct stat st {};
    ASSERT_EQ(::stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    ASSERT_TRUE(platform::WriteIniString(File(), "Other", "Addr", "1"));
    EXPECT_EQ(Read(), "[Settings]\nName=box\n[Other]\nAddr=1\n");
    EXPECT_EQ(platform::ReadIniString(File(), "Other", "Addr", "", 128), "1");

    // No stray temporary files are left behind.
    EXPECT_EQ(testsupport::FilesUnder(File().parent_path()).size(), 1u);
}

TEST_F(IniFileTest, WriteEditsOnlyTheLineOfTheKey) {
    struct Case {
        const char* what;
        std::string before;
        const char* section;
        const char* key;
        const char* value;
        std::string after;
    };
    // A replaced line keeps the key as the file spells it, but loses the blanks around key and
    // value: "  name = old  " becomes name=new. A new key goes after the last line of its section
    // that is not blank, so the empty line before the next header stays there. Added lines take
    // the file's CRLF, and a last line without a line end gets one only when something follows it.
    const Case cases[] = {
        {"replace keeps place, spelling and CRLF of other lines",
         "; head\r\n[Settings]\r\nA=1\r\n  name = old  \r\nB=2\r\n[Other]\r\nName=x\r\n", "Settings", "Name",
         "new", "; head\r\n[Settings]\r\nA=1\r\nname=new\r\nB=2\r\n[Other]\r\nName=x\r\n"},
        {"replace first occurrence only", "[Settings]\nName=1\nName=2\n", "settings", "NAME", "3",
         "[Settings]\nName=3\nName=2\n"},
        {"append at the end of its section", "[Settings]\nA=1\n;note\n\n[Other]\nB=2\n", "Settings", "C", "3",
         "[Settings]\nA=1\n;note\nC=3\n\n[Other]\nB=2\n"},
        {"append with CRLF", "[Settings]\r\nA=1\r\n", "Settings", "C", "3", "[Settings]\r\nA=1\r\nC=3\r\n"},
        {"append to a header without keys", "[Settings]\n[Other]\nB=2\n", "Settings", "C", "3",
         "[Settings]\nC=3\n[Other]\nB=2\n"},
        {"append after a last line without line end", "[Settings]\nA=1", "Settings", "C", "3",
         "[Settings]\nA=1\nC=3\n"},
        {"replace a last line without line end", "[Settings]\nA=1", "Settings", "A", "2", "[Settings]\nA=2"},
        {"new section after a last line without line end", "[Other]\nB=2", "Settings", "C", "3",
         "[Other]\nB=2\n[Settings]\nC=3\n"},
        {"empty value", "[Settings]\nA=1\n", "Settings", "A", "", "[Settings]\nA=\n"},
        {"garbage lines kept", "junk\n[Settings]\nno equals\nA=1\n", "Settings", "A", "2",
         "junk\n[Settings]\nno equals\nA=2\n"},
    };
    for (const Case& c : cases) {
        Write(c.before);
        ASSERT_TRUE(platform::WriteIniString(File(), c.section, c.key, c.value)) << c.what;
        EXPECT_EQ(Read(), c.after) << c.what;
    }
}

TEST_F(IniFileTest, WriteKeepsTheFileMode) {
    Write("[Settings]\nA=1\n");
    // 0600 differs from the 0644 that a newly created file has, so a writer that replaced the file
    // without carrying its mode over would fail here.
    ASSERT_EQ(::chmod(File().c_str(), 0600), 0);
    ASSERT_TRUE(platform::WriteIniString(File(), "Settings", "A", "2"));
    struct stat st {};
    ASSERT_EQ(::stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(IniFileTest, WriteRefusesWhatWouldCorruptTheFile) {
    const std::string before = "[Settings]\nA=1\n";
    struct Case {
        const char* what;
        std::string section;
        std::string key;
        std::string value;
    };
    // Written as they stand, these would change what the file means: the first value would open a
    // section Evil, and key A=B with value 1 would read back as key A with value B=1. The NUL case
    // passes its length of 3, because a plain literal would end at the NUL.
    const Case cases[] = {
        {"newline in value", "Settings", "A", "x\n[Evil]\nB=2"},
        {"carriage return in value", "Settings", "A", "x\ry"},
        {"NUL in value", "Settings", "A", std::string("x\0y", 3)},
        {"newline in key", "Settings", "A\nB", "1"},
        {"newline in section", "Settings\n", "A", "1"},
        {"empty key", "Settings", "", "1"},
        {"blank key", "Settings", "  ", "1"},
        {"equals sign in key", "Settings", "A=B", "1"},
        {"bracket in section", "Set]tings", "A", "1"},
        // Names the reader could never find again: each write would add
        // another line.
        {"blank before key", "Settings", " A", "1"},
        {"blank after key", "Settings", "A\t", "1"},
        {"blank around section", " Settings", "A", "1"},
        {"key reading as a comment", "Settings", ";A", "1"},
        {"key reading as a section", "Settings", "[A", "1"},
    };
    for (const Case& c : cases) {
        Write(before);
        EXPECT_FALSE(platform::WriteIniString(File(), c.section, c.key, c.value)) << c.what;
        // A refused write must leave the file as it was, byte for byte.
        EXPECT_EQ(Read(), before) << c.what;
    }
}

TEST_F(IniFileTest, WriteFailsOnAFolderInPlaceOfTheFile) {
    fs::create_directories(File());
    EXPECT_FALSE(platform::WriteIniString(File(), "Settings", "A", "1"));
    EXPECT_TRUE(fs::is_directory(File()));
}

// Well-formed value of generation g: "g<g>:" then a long run of one letter whose length depends on g.
std::string LongValue(char letter, int generation) {
    // The length changes with the generation, so successive files differ in size: generation 14
    // gives 40997 letters. The longest run is 51964, which keeps a line below the reader's limit
    // of 65536 bytes and a file with two such lines below 262144.
    return "g" + std::to_string(generation) + ":" + std::string(40000 + (generation % 13) * 997, letter);
}

// Builds the value again from the generation it names and compares the two, so a value that was
// cut short or mixed from two generations fails.
bool WellFormed(const std::string& value, char letter) {
    const std::size_t colon = value.find(':');
    if (value.size() < 3 || value[0] != 'g' || colon == std::string::npos)
        return false;
    const int generation = std::stoi(value.substr(1, colon - 1));
    return value == LongValue(letter, generation);
}

// Finds the line beginning with prefix ("key=") and gives the rest of it.
bool FindLine(const std::vector<std::string>& lines, const std::string& prefix, std::string& value) {
    for (const std::string& line : lines) {
        // With position 0, rfind matches only at the start of the line, so A= is not found in the
        // middle of another line.
        if (line.rfind(prefix, 0) == 0) {
            value = line.substr(prefix.size());
            return true;
        }
    }
    return false;
}

TEST_F(IniFileTest, ReadersNeverSeeATornFile) {
    Write("[Settings]\nFixed1=one\nA=" + LongValue('a', 0) + "\nB=" + LongValue('b', 0) +
          "\n[Other]\nFixed2=two\n");
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::atomic<int> reads{0};

    std::thread writer([&] {
        // Generation 0 is already in the file. A and B are written by separate calls, so a reader
        // may rightly see them one generation apart; they are therefore checked one by one and not
        // against each other.
        for (int generation = 1; generation <= 150; ++generation) {
            EXPECT_TRUE(platform::WriteIniString(File(), "Settings", "A", LongValue('a', generation)));
            EXPECT_TRUE(platform::WriteIniString(File(), "Settings", "B", LongValue('b', generation)));
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            // The check comes after the body, so every reader reads at least once even if the
            // writer has already finished.
            do {
                const std::string text = Read();
                std::vector<std::string> lines;
                std::size_t start = 0;
                for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
                    lines.push_back(text.substr(start, nl - start));
                }
                std::string a, b, unused;
                // start reaches the end of the text only if the last line has its line end, which
                // shows a file cut in mid-line. The count of 6 must be tested before lines[0] and
                // lines[4] are used, and FindLine must fill a and b before WellFormed looks at
                // them.
                const bool whole = start == text.size() && lines.size() == 6 && lines[0] == "[Settings]" &&
                                   lines[4] == "[Other]" && FindLine(lines, "Fixed1=", unused) &&
                                   FindLine(lines, "Fixed2=", unused) && FindLine(lines, "A=", a) &&
                                   FindLine(lines, "B=", b) && WellFormed(a, 'a') && WellFormed(b, 'b');
                // Reads through the platform reader as well, with a size of 1 << 20 so that the
                // value is not cut.
                const bool readerOk =
                    WellFormed(platform::ReadIniString(File(), "Settings", "B", "", 1 << 20), 'b');
                if (!whole || !readerOk)
                    ++badReads;
                ++reads;
            } while (!done);
        });
    }
    // The writer sets done as its last act, and the readers loop until they see it, so they can be
    // joined only after that.
    writer.join();
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(badReads, 0) << "of " << reads << " reads";
    EXPECT_EQ(platform::ReadIniString(File(), "Settings", "A", "", 1 << 20), LongValue('a', 150));
}

TEST_F(IniFileTest, ConcurrentWritersLoseNoKey) {
    Write("[Settings]\n");
    constexpr int kKeysPerWriter = 120;
    // The two prefixes keep the writers' keys apart, so a missing key can only be a lost write:
    // one that started from contents read before the other writer's change and then put them back
    // without it.
    auto writeKeys = [this](const std::string& prefix) {
        for (int i = 0; i < kKeysPerWriter; ++i) {
            EXPECT_TRUE(
                platform::WriteIniString(File(), "Settings", prefix + std::to_string(i), std::to_string(i)));
        }
    };
    std::thread first(writeKeys, "First");
    std::thread second(writeKeys, "Second");
    first.join();
    second.join();
    for (const char* prefix : {"First", "Second"}) {
        for (int i = 0; i < kKeysPerWriter; ++i) {
            const std::string key = prefix + std::to_string(i);
            // The default of -1 equals none of the written numbers 0 to 119, so an absent key
            // cannot pass for a present one.
            EXPECT_EQ(platform::ReadIniInt(File(), "Settings", key, -1), i) << key;
        }
    }
}

}  // namespace
