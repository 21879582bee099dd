// What both libraries' log front ends share: the line body, the rotating log
// file and the scrambling-key setting.
#include "common/LogLine.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <string>

#include "common/LogScrambler.h"
#include "tests/support/LogReader.h"
#include "tests/support/TestHome.h"

namespace {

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
    EXPECT_EQ(Body("", 0, "", nullptr), "");
}

TEST(LogLine, BodyIsCutToItsBuffer) {
    const std::string message(common::kLogMessageSize + 100, 'x');
    EXPECT_EQ(Body("", 0, "", message.c_str(), 10), std::string(9, 'x'));
    // A header longer than 299 characters is cut before the message follows.
    const std::string longFile(400, 'f');
    const std::string body = Body(longFile.c_str(), 1, "", "m", 1000);
    EXPECT_EQ(body, std::string(299, 'f') + "m");
}

TEST(LogLine, RotatingLoggerWritesFlushedLinesAndRefusesAnUnwritablePath) {
    testsupport::TestHome home;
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
    const auto descrambled = [&](std::string_view k) {
        std::string line = testsupport::Base64Decode(common::ScrambleLogLine("line"));
        for (std::size_t i = 0; i < line.size(); ++i)
            line[i] = char(line[i] ^ k[i % k.size()]);
        return line;
    };
    home.WriteSettings("[Settings]\nLogScrambleKey=tooshort\n");
    EXPECT_FALSE(common::ApplyLogScrambleKeySetting());
    EXPECT_EQ(descrambled(testsupport::kDefaultLogKey), "line");
    home.WriteSettings("[Settings]\nTransferType=1\n");
    EXPECT_TRUE(common::ApplyLogScrambleKeySetting());
    EXPECT_EQ(descrambled(testsupport::kDefaultLogKey), "line");
    home.WriteSettings("[Settings]\nLogScrambleKey=" + key + "\n");
    EXPECT_TRUE(common::ApplyLogScrambleKeySetting());
    EXPECT_EQ(descrambled(key), "line");
}

}  // namespace
