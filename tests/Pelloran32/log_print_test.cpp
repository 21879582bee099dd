// The log front end: line layout, cuts, scrambling and whole lines under
// concurrency.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "common/LogScrambler.h"
#include "tests/support/LogReader.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran32;

// Drives the log front end through its console and file outputs, then checks the scrambler and the
// debug log on their own. Fixture tests write through LogPrint, read the file back descrambled
// with the default key, and compare what is left once the time stamp is removed. Console output is
// switched by the shared ConsoleOutput flag, and the scrambling key is shared too, so a test that
// changes either affects later calls in the same process.
const std::regex kStamp(R"(^\[\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{6}\]  )");

// A line without a stamp comes back with a marker in front, so the caller's equality check fails
// and shows the whole line.
std::string StripStamp(const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, kStamp) ? std::string(m.suffix()) : "<no stamp> " + line;
}

// The text goes through "%s", so a percent sign in it is not read as a format. While the fixture's
// log is open, the same call also adds a line to the file.
std::string ConsoleLineOf(const char* file, int line, const char* text) {
    testing::internal::CaptureStderr();
    LogPrint(file, line, "", "%s", text);
    return testing::internal::GetCapturedStderr();
}

class LogPrintTest : public testing::Test {
protected:
    void SetUp() override {
        // Some tests turn this flag off, so it is set again before each one.
        ConsoleOutput.store(true);
        ASSERT_TRUE(OpenRotatingLog(LogFile().string()));
    }
    std::filesystem::path LogFile() const { return home.LogFolder() / "rotate_log" / "test.txt"; }
    std::vector<std::string> FileLines() const {
        return testsupport::ReadScrambledLog(LogFile(), testsupport::kDefaultLogKey);
    }
    testsupport::TestHome home;
};

TEST_F(LogPrintTest, HeaderNamesTheFileWithoutItsFolder) {
    struct Case {
        const char* file;
        int line;
        const char* body;
    } cases[] = {
        {"C:\\work\\Vantrel\\Vantrel.cpp", 447, "Vantrel.cpp 447: hello"},
        {"/home/dev/Src/J2534/DeviceIo.cpp", 12, "DeviceIo.cpp 12: hello"},
        {"plain.cpp", 3, "plain.cpp 3: hello"},
        {"C:\\any\\file.cpp", 0, "hello"},  // line 0: no header at all
    };
    for (const auto& c : cases) {
        const std::string console = ConsoleLineOf(c.file, c.line, "hello");
        // The console copy ends in a space and a newline; the file copy, checked below, has
        // neither.
        EXPECT_EQ(StripStamp(console), std::string(c.body) + " \n");
    }
    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(StripStamp(lines[i]), cases[i].body);
}

TEST_F(LogPrintTest, LongMessageIsCutTo24999Characters) {
    const std::string longText(30000, 'x');
    ConsoleLineOf("a.cpp", 0, longText.c_str());
    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(StripStamp(lines[0]), std::string(24999, 'x'));
}

// With the console flag off, stderr stays empty but the line still reaches the file.
TEST_F(LogPrintTest, ConsoleOnlyWhenNoFileLogger) {
    ConsoleOutput.store(false);
    testing::internal::CaptureStderr();
    LOG_PRINT("quiet");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(FileLines().size(), 1u);
}

// Each thread repeats a single letter, so a line mixing both writers matches neither expected
// body. The total of 600 shows that no line was lost or split; the order between threads is left
// open.
TEST_F(LogPrintTest, ConcurrentLinesNeverInterleave) {
    ConsoleOutput.store(false);
    constexpr int kLines = 300;
    auto writer = [](char c) {
        const std::string text(200, c);
        for (int i = 0; i < kLines; ++i)
            LogPrint("t.cpp", 1, "", "%s", text.c_str());
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), 2u * kLines);
    for (const auto& line : lines) {
        const std::string body = StripStamp(line);
        EXPECT_TRUE(body == "t.cpp 1: " + std::string(200, 'a') ||
                    body == "t.cpp 1: " + std::string(200, 'b'))
            << body;
    }
}

// Every started group of three bytes gives four characters: 4 bytes make two groups, so 8
// characters, and the lone byte in the second group leaves "==".
TEST(ScrambleLogLine, Base64LengthsAndPadding) {
    struct Case {
        std::size_t bytes;
        std::size_t chars;
        const char* tail;
    } cases[] = {{0, 0, ""}, {3, 4, ""}, {4, 8, "=="}, {5, 8, "="}, {6, 8, ""}};
    for (const auto& c : cases) {
        const std::string out = common::ScrambleLogLine(std::string(c.bytes, 'Q'));
        EXPECT_EQ(out.size(), c.chars) << c.bytes;
        // Without padding, the start is the string's size, which gives an empty tail; passing npos
        // to substr would throw.
        const std::string tail =
            out.substr(out.find_first_of('=') == std::string::npos ? out.size() : out.find_first_of('='));
        EXPECT_EQ(tail, c.tail) << c.bytes;
    }
}

TEST(ScrambleLogLine, DescramblesBackWithTheKey) {
    // RFC 4648 vectors for the encoder itself.
    EXPECT_EQ(common::Base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(common::Base64Encode("fooba"), "Zm9vYmE=");
    // Longer than twenty characters, so the key has to wrap: byte 20 is combined with key byte 0
    // again. XOR undoes itself, so the loop below restores the text.
    std::string line = "[2024-12-10_09-46-05-123456]  Vantrel.cpp 447: text longer than the twenty-char key";
    const std::string scrambled = common::ScrambleLogLine(line);
    EXPECT_EQ(
        scrambled.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    std::string back = testsupport::Base64Decode(scrambled);
    for (std::size_t i = 0; i < back.size(); ++i)
        back[i] = char(back[i] ^ testsupport::kDefaultLogKey[i % 20]);
    EXPECT_EQ(back, line);
}

TEST(ScrambleLogLine, KeyOfWrongLengthIsRefused) {
    EXPECT_FALSE(common::SetLogScrambleKey("short"));
    EXPECT_FALSE(common::SetLogScrambleKey(std::string(21, 'k')));
    // The refused keys left the default in place: the expected bytes are still XORed with its
    // first three characters.
    EXPECT_EQ(common::ScrambleLogLine("abc"),
              common::Base64Encode(std::string{char('a' ^ 'K'), char('b' ^ 'x'), char('c' ^ '7')}));
    EXPECT_TRUE(common::SetLogScrambleKey(std::string(20, '\x01')));
    // XOR with 1 flips the lowest bit: 'a' (0x61) becomes '`' (0x60), 'b' becomes 'c' and 'c'
    // becomes 'b'.
    EXPECT_EQ(common::ScrambleLogLine("abc"), common::Base64Encode("`cb"));
}

// The console gets the bare text, with no stamp or line end; the file gets it unscrambled, with a
// stamp and CR LF. regex_match must cover the whole file, so a second line would fail.
TEST(DebugLog, WritesPlainStampedLines) {
    testsupport::TestHome home;
    testing::internal::CaptureStderr();
    debug_log("firmware step 1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "firmware step 1");
    const auto files = testsupport::FilesUnder(home.LogFolder() / "debug_log");
    ASSERT_EQ(files.size(), 1u);
    const std::string text = testsupport::ReadFileText(files[0]);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{6}: firmware step 1\r\n)")))
        << text;
}

}  // namespace
