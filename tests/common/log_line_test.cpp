// What both libraries' log front ends share: the line body, its stamped
// console and file forms, the hex dump, the rotating log file and the
// scrambling-key setting.
#include "common/LogLine.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdarg>
#include <regex>
#include <string>

#include "common/LogScrambler.h"
#include "common/TimeStamp.h"
#include "tests/support/LogReader.h"
#include "tests/support/TestHome.h"

namespace {

// The buffer starts out full of '#', and the result is taken up to the first NUL. A body that is
// not terminated therefore shows up as trailing '#' characters instead of passing unnoticed.
std::string Body(const char* file, int line, const char* function, const char* message,
                 std::size_t size = 300) {
    std::string out(size, '#');
    common::FormatLogBody(out.data(), out.size(), file, line, function, message);
    return out.c_str();
}

TEST(LogLine, BodyNamesTheSourceFileWithoutItsFolderOnlyWithALineNumber) {
    struct Case {
        const char* file;
        int line;
        const char* function;
        const char* body;
    } cases[] = {
        {"C:\\work\\Vantrel\\Vantrel.cpp", 447, "", "Vantrel.cpp 447: hello"},
        {"/home/dev/Src/J2534/DeviceIo.cpp", 12, "", "DeviceIo.cpp 12: hello"},
        {"plain.cpp", 3, "Fn", "plain.cpp 3Fn: hello"},
        {"C:\\any\\file.cpp", 0, "Fn", "hello"},
        {"", 0, "", "hello"},
        {nullptr, 5, nullptr, " 5: hello"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Body(c.file, c.line, c.function, "hello"), c.body) << c.body;
    // With no header and a null message the result is an empty string.
    EXPECT_EQ(Body("", 0, "", nullptr), "");
}

TEST(LogLine, BodyIsCutToItsBuffer) {
    const std::string message(common::kLogMessageSize + 100, 'x');
    // Ten bytes hold nine characters and the terminator.
    EXPECT_EQ(Body("", 0, "", message.c_str(), 10), std::string(9, 'x'));
    // A header longer than 299 characters is cut before the message follows.
    const std::string longFile(400, 'f');
    // The buffer of 1000 is large enough, so the header's own limit does the cutting: of 400
    // characters 299 stay, the line number and colon behind them are lost, and the message follows
    // directly.
    const std::string body = Body(longFile.c_str(), 1, "", "m", 1000);
    EXPECT_EQ(body, std::string(299, 'f') + "m");
}

std::string BodyV(const char* file, int line, const char* format, ...) {
    // Static, so the large buffers stay off the stack. Calls share them, which is why the result
    // is copied into a string before returning; the helper must not be used from two threads at
    // once.
    static common::LogLineBuffers buffers;
    va_list args;
    va_start(args, format);
    const std::string body = common::FormatLogBodyV(buffers, file, line, "", format, args);
    va_end(args);
    return body;
}

TEST(LogLine, FormattedBodyCutsTheMessageBeforeTheHeaderIsAdded) {
    EXPECT_EQ(BodyV("C:\\work\\Vantrel\\Vantrel.cpp", 447, "Device type : %d", 1),
              "Vantrel.cpp 447: Device type : 1");
    EXPECT_EQ(BodyV("", 0, "ChannelID :0x%08x,Timeout :%012u ", 3u, 10u),
              "ChannelID :0x00000003,Timeout :000000000010 ");
    EXPECT_EQ(BodyV("", 0, nullptr), "");
    const std::string message(common::kLogMessageSize + 100, 'x');
    // The message is cut to 24999 characters first and the nine of "a.cpp 1: " are added
    // afterwards, so a long file name never costs message text.
    EXPECT_EQ(BodyV("a.cpp", 1, "%s", message.c_str()), "a.cpp 1: " + std::string(24999, 'x'));
}

TEST(LogLine, StampedLinesAsTheFileAndTheConsoleHoldThem) {
    common::TimeStamp stamp;
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 11 mean December 2024.
    stamp.Time.tm_year = 124;
    stamp.Time.tm_mon = 11;
    stamp.Time.tm_mday = 10;
    stamp.Time.tm_hour = 9;
    stamp.Time.tm_min = 46;
    stamp.Time.tm_sec = 5;
    stamp.Milliseconds = 123;
    stamp.Microseconds = 456;
    // The expected lines below contain this stamp, so the test stops here if it is wrong.
    ASSERT_EQ(stamp.ToString(), "2024-12-10_09-46-05-123456");

    EXPECT_EQ(common::StampedLogLine(stamp.ToString(), "Vantrel.cpp 447: hello"),
              "[2024-12-10_09-46-05-123456]  Vantrel.cpp 447: hello");
    // The console form adds a blank and a newline. The file form above has neither.
    EXPECT_EQ(common::ConsoleLogLine(stamp.ToString(), "Load Vantrel"),
              "[2024-12-10_09-46-05-123456]  Load Vantrel \n");
    EXPECT_EQ(common::StampedLogLine(stamp.ToString(), nullptr), "[2024-12-10_09-46-05-123456]  ");
    EXPECT_EQ(common::RotatingLogFileName(stamp.ToString()), "J2534_LOG_2024-12-10_09-46-05-123456.txt");
}

TEST(LogLine, HexTextIsTwoLowerCaseDigitsAndABlankPerByte) {
    const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    std::string text = "DataBuffer :";
    common::AppendHexText(bytes, sizeof bytes, text);
    EXPECT_EQ(text, "DataBuffer :00 ab 7f ");
    // The function appends and never clears, so a null pointer or a length of 0 must leave the
    // text from the first call as it is.
    common::AppendHexText(nullptr, 3, text);
    common::AppendHexText(bytes, 0, text);
    EXPECT_EQ(text, "DataBuffer :00 ab 7f ");
}

TEST(LogLine, WrittenLineReachesTheConsoleAndTheFileScrambled) {
    testsupport::TestHome home;
    const auto file = home.Base() / "log.txt";
    common::RotatingLogSlot slot;
    EXPECT_EQ(slot.Get(), nullptr);
    ASSERT_TRUE(slot.Open(file.string()));
    auto logger = slot.Get();
    ASSERT_NE(logger, nullptr);

    testing::internal::CaptureStderr();
    // The flag selects the console and the logger pointer selects the file. They are independent,
    // and a null logger just leaves the file out.
    common::WriteLogLine("DeviceIo.cpp 12: hello", true, logger.get());
    common::WriteLogLine("file only", false, logger.get());
    common::WriteLogLine("console only", true, nullptr);
    const std::string console = testing::internal::GetCapturedStderr();

    // Two lines, since the third was written without a logger. They decode only while the default
    // key is in force.
    const auto lines = testsupport::ReadScrambledLog(file, testsupport::kDefaultLogKey);
    ASSERT_EQ(lines.size(), 2u);
    const std::regex stamped(R"(\[\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{6}\]  )");
    // The stamp between the brackets is 26 characters long: date 10, time 8, microseconds 6 and
    // two separators.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[.{26}\]  DeviceIo\.cpp 12: hello)"))) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], stamped) && lines[1].ends_with("]  file only")) << lines[1];
    // lines[0] includes its stamp, so this also proves that one stamp is taken per line and used
    // for both outputs.
    EXPECT_TRUE(console.starts_with(lines[0] + " \n")) << console;
    EXPECT_TRUE(console.ends_with("]  console only \n")) << console;

    // The test still holds its own logger, yet the slot must be empty after Close.
    slot.Close();
    EXPECT_EQ(slot.Get(), nullptr);
    // A path that cannot be created leaves the slot as it was.
    testsupport::WriteFileText(home.Base() / "plain", "a file, not a folder");
    // A path below a regular file cannot be created by any user. Missing permissions would not
    // stop a test that runs as root.
    EXPECT_FALSE(slot.Open((home.Base() / "plain" / "log.txt").string()));
    EXPECT_EQ(slot.Get(), nullptr);
}

TEST(LogLine, RotatingLoggerWritesFlushedLinesAndRefusesAnUnwritablePath) {
    testsupport::TestHome home;
    // The test creates neither folder, so the logger has to.
    const auto file = home.Base() / "new" / "folder" / "log.txt";
    auto logger = common::CreateRotatingLogger("rotate_log", file.string());
    ASSERT_NE(logger, nullptr);
    logger->info("one");
    logger->info("two");
    // Read while the logger is still open: every line is flushed at once.
    EXPECT_EQ(testsupport::ReadFileText(file), "one\r\ntwo\r\n");
    // Never registered: the host program's spdlog registry does not see it.
    EXPECT_EQ(spdlog::get("rotate_log"), nullptr);

    testsupport::WriteFileText(home.Base() / "plain", "a file, not a folder");
    EXPECT_EQ(common::CreateRotatingLogger("rotate_log", (home.Base() / "plain" / "log.txt").string()),
              nullptr);
}

TEST(LogLine, ScrambleKeySettingIsAppliedOnlyWhenItHoldsTwentyCharacters) {
    testsupport::TestHome home;
    const std::string key = "0123456789abcdefghij";
    // Undoes the scrambling by decoding Base64 and applying XOR with the repeated key, since XOR
    // is its own inverse. ScrambleLogLine takes no key, so trying one here shows which key is in
    // force.
    const auto descrambled = [&](std::string_view k) {
        std::string line = testsupport::Base64Decode(common::ScrambleLogLine("line"));
        for (std::size_t i = 0; i < line.size(); ++i)
            line[i] = char(line[i] ^ k[i % k.size()]);
        return line;
    };
    // Eight characters are refused and the previous key stays.
    home.WriteSettings("[Settings]\nLogScrambleKey=tooshort\n");
    EXPECT_FALSE(common::ApplyLogScrambleKeySetting());
    EXPECT_EQ(descrambled(testsupport::kDefaultLogKey), "line");
    home.WriteSettings("[Settings]\nTransferType=1\n");
    // A missing entry is no error: the call succeeds and the key stays the same.
    EXPECT_TRUE(common::ApplyLogScrambleKeySetting());
    EXPECT_EQ(descrambled(testsupport::kDefaultLogKey), "line");
    home.WriteSettings("[Settings]\nLogScrambleKey=" + key + "\n");
    EXPECT_TRUE(common::ApplyLogScrambleKeySetting());
    EXPECT_EQ(descrambled(key), "line");
}

}  // namespace
