// The log entry of the 05.00 library: line layout on standard error and in
// the scrambled file, the switches, and the message dump.
#include "passthru0500/base/LogWrite.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/LogReader.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;

// Matches a stamp such as "[2024-01-02_03-04-05-123456]  ", including the two spaces that part it
// from the message. The anchor keeps a bracketed date inside a message from counting as a stamp.
const std::regex kStamp(R"(^\[\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{6}\]  )");

// Returns what follows the stamp. A line without one comes back marked, so comparing it with the
// expected text fails instead of passing unnoticed.
std::string StripStamp(const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, kStamp) ? std::string(m.suffix()) : "<no stamp> " + line;
}

// Each test starts with an open log file and the file switch on. The console switch is not set
// here, so a test that depends on it sets it itself.
class LogWriteTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(OpenRotatingLog(LogFile().string()));
        SetFileLogOn(true);
    }
    std::filesystem::path LogFile() const { return home.LogFolder() / "test.txt"; }
    // Reads the whole file again on each call, so the result holds the lines of the test so far,
    // not just those since the last call. Stamps are removed because they differ from run to run.
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        for (const auto& line : testsupport::ReadScrambledLog(LogFile(), testsupport::kDefaultLogKey)) {
            out.push_back(StripStamp(line));
        }
        return out;
    }
    testsupport::TestHome home;
};

TEST_F(LogWriteTest, LineGoesToStandardErrorAndScrambledToTheFileWithoutAHeader) {
    SetConsoleLogOn(true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    LOG_WRITE(1, "Load %s", "Vantrel");
    // Only what follows the last backslash of the path is expected in the header, then the line
    // number: "Device.cpp 12: ".
    LogWrite("C:\\src\\Device.cpp", 12, "", 0, "with header");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const auto lines = testsupport::ReadScrambledLog(LogFile(), testsupport::kDefaultLogKey);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(StripStamp(lines[0]), "Load Vantrel");
    EXPECT_EQ(StripStamp(lines[1]), "Device.cpp 12: with header");
    // The console copy is the file line plus " \n".
    EXPECT_EQ(err, lines[0] + " \n" + lines[1] + " \n");
}

TEST_F(LogWriteTest, LongMessagesAreCutAt24999Characters) {
    // 5001 characters over the limit. The stamp does not count towards the 24999, since Messages()
    // has taken it off before the comparison.
    const std::string text(30000, 'x');
    LOG_WRITE(0, "%s", text.c_str());
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], std::string(24999, 'x'));
}

TEST_F(LogWriteTest, SwitchesDecideWhereALineGoes) {
    SetFileLogOn(false);
    SetConsoleLogOn(false);
    // A nonzero start value, so that a reset by the suppressed line would show.
    PollRepeatCount.store(5);
    testing::internal::CaptureStderr();
    LOG_WRITE(1, "nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Both outputs off: the poll run is left alone.
    EXPECT_EQ(PollRepeatCount.load(), 5u);

    // Console only: the open log file gets nothing without its switch.
    SetConsoleLogOn(true);
    testing::internal::CaptureStderr();
    LOG_WRITE(0, "console only");
    // The search text begins with the end of the stamp and finishes with the console's line
    // ending, so the varying time need not be known.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("]  console only \n"), std::string::npos);

    SetConsoleLogOn(false);
    SetFileLogOn(true);
    LOG_WRITE(0, "file only");
    EXPECT_EQ(Messages(), (std::vector<std::string>{"file only"}));

    // No log open: the file switch alone writes nothing and harms nothing.
    CloseRotatingLog();
    LOG_WRITE(0, "lost");
    EXPECT_EQ(Messages(), (std::vector<std::string>{"file only"}));
}

TEST_F(LogWriteTest, MessageIsLoggedFieldByField) {
    uint8_t data[] = {0x01, 0xA0, 0xFF};
    PASSTHRU_MSG msg{};
    msg.ProtocolID = 0x05;
    msg.MsgHandle = 0x11;
    msg.RxStatus = 0x100;
    msg.TxFlags = 0x40;
    msg.Timestamp = 0x12345678;
    msg.DataLength = 3;
    msg.ExtraDataIndex = 3;
    msg.DataBuffer = data;
    msg.DataBufferSize = 3;
    // A stored count of 3 is logged as 2, one less, and the counter is back at 0 afterwards.
    PollRepeatCount.store(3);
    LogPassThruMsg(&msg);
    // Without a buffer just the DataBuffer line drops out, although DataLength is still 3. The
    // null message after it adds no line at all, so 10 and 8 lines are expected, 18 together.
    msg.DataBuffer = nullptr;
    LogPassThruMsg(&msg);
    LogPassThruMsg(nullptr);

    // The labels are compared character by character, so a change here has to go with the same
    // change in the library's output.
    const std::vector<std::string> fields = {
        "PASSTHRU_MSG ProtocollD :0x00000005",     "PASSTHRU_MSG MsgHandle :0x00000011",
        "PASSTHRU_MSG RxStatus :0x00000100",       "PASSTHRU_MSG TxFlags :0x00000040",
        "PASSTHRU_MSG Timestamp :0x12345678",      "PASSTHRU_MSG Datalength :0x00000003",
        "PASSTHRU_MSG ExtraDatalndex :0x00000003",
    };
    std::vector<std::string> expected = fields;
    expected.push_back("PASSTHRU_MSG DataBuffer :01 a0 ff ");
    // The last line closes the poll run of three.
    expected.push_back("TimeOut is 0, Repeat count :2");
    expected.push_back("PASSTHRU_MSG DataBufferSize :0x00000003");
    expected.insert(expected.end(), fields.begin(), fields.end());
    expected.push_back("PASSTHRU_MSG DataBufferSize :0x00000003");
    EXPECT_EQ(Messages(), expected);
    EXPECT_EQ(PollRepeatCount.load(), 0u);
}

// An application's DataLength larger than its buffer never makes the dump
// read past the buffer.
TEST_F(LogWriteTest, DataDumpStaysInsideTheApplicationsBuffer) {
    std::vector<uint8_t> data = {0x0A, 0x0B};
    PASSTHRU_MSG msg{};
    msg.DataLength = 4096;
    msg.DataBuffer = data.data();
    msg.DataBufferSize = data.size();
    LogPassThruMsg(&msg);
    const auto messages = Messages();
    // Seven fields, the data at index 7 and the buffer size at index 8. The dump shows two bytes,
    // the buffer's size, not the 4096 of DataLength.
    ASSERT_EQ(messages.size(), 9u);
    EXPECT_EQ(messages[7], "PASSTHRU_MSG DataBuffer :0a 0b ");
}

}  // namespace
