// The last status and its texts as PassThruGetLastError reports them.
#include "passthru0500/device/LastStatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "passthru0500/base/LogWrite.h"
#include "tests/support/LogReader.h"
#include "tests/support/TestHome.h"

namespace {

using pelloran50::LastStatus;
using pelloran50::StatusText;

// Turns a missing text into a visible marker, since building a std::string from a null pointer is
// undefined.
std::string TextOf(int32_t code) {
    const char* text = StatusText(code);
    return text ? text : "<none>";
}

// Relies on no status having been recorded earlier in the process, because the holder is shared.
// CopyText then returns -1 but still fills the buffer.
TEST(LastStatus, BeforeAnyStatusTheTextIsInvalidErrorCode) {
    char buffer[80];
    EXPECT_EQ(LastStatus::CopyText(buffer), -1);
    EXPECT_STREQ(buffer, "Invalid Error Code!");
}

// Double spaces and the trailing space of 0x1F belong to the expected texts. Neighbouring string
// literals join into one, so their line breaks add nothing.
TEST(LastStatus, TextsAreKeptWordForWord) {
    struct Case {
        int32_t code;
        const char* text;
    } cases[] = {
        {0x00, "USER_ERR_NO_ERROR"},
        {0x03, "Invalid ProtocolID value, unsupported  ProtocolID."},
        {0x08, "Device ID invalid, or connect device fail."},
        {0x14,
         "physical communication channel attempting to be established would cause a resource conflict."},
        {0x17, "No flow control filter Settings or match."},
        {0x18,
         "The <LocalAddress> and <RemoteAddress> parameter structures in the logical channel descriptors are "
         "the "
         "same."},
        {0x19, "The desired baud rate cannot be achieved within the tolerance."},
        {0x1A, "Unable to communicate with device."},
        {0x1E,
         "The configuration Parameter ID (for the IOCTL ID values GET_CONFIG and  SET_CONFIG) is unknown or "
         "not "
         "applicable."},
        {0x1F, "Programming voltage is currently being applied to another pin. "},
        {0x20,
         "The specified <PinNumber> is currently in use(either for voltage, ground, or by another channel)."},
        {0x27,
         "One or more elements in the structure pointed to  by <pChannelDescriptor> are either invalid,  "
         "unknown."},
        {0x10001, "The activation line process fails."},
        {0x10006, "An general stack error occurs."},
        {0x10009, "The remote host used a 'hard close' on the remote socket."},
        {0x1000B, "The link is UP when this function is called."},
        {0xF001, "USER_ERR_GET_PROTOCOL_MODULE_FAILED"},
        {0xF016, "USER_ERR_BUS_IS_BUSY"},
        {0xF018, "USER_ERR_CHECKSUM_ERR"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextOf(c.code), c.text) << std::hex << c.code;
    // These codes lie just outside or in the gaps of the known ranges, for example 0x28 after 0x27
    // and 0xF017 between 0xF016 and 0xF018, along with a negative and the largest value.
    for (int32_t code : {0x28, 0x10000, 0x10002, 0x1000C, 0xF000, 0xF017, 0xF019, -1, 0x7FFFFFFF}) {
        EXPECT_EQ(StatusText(code), nullptr) << std::hex << code;
    }
}

// Exactly ten texts do not fit the application's 80-character buffer.
TEST(LastStatus, TenTextsAreLongerThanTheErrorBuffer) {
    std::set<int32_t> longer;
    std::size_t longest = 0;
    int32_t longestCode = 0;
    std::size_t rows = 0;
    // The bound lies past 0x1000B, the highest code with a text, so one scan covers the three
    // groups of codes.
    for (int32_t code = 0; code < 0x10100; ++code) {
        const char* text = StatusText(code);
        if (text == nullptr)
            continue;
        ++rows;
        // The terminating null takes one of the 80 places, so 79 characters still fit.
        if (std::strlen(text) > 79)
            longer.insert(code);
        // The strict comparison keeps the lowest code if two texts have the same greatest length.
        if (std::strlen(text) > longest) {
            longest = std::strlen(text);
            longestCode = code;
        }
    }
    EXPECT_EQ(longer, (std::set<int32_t>{0x11, 0x13, 0x14, 0x15, 0x18, 0x1D, 0x1E, 0x20, 0x24, 0x27}));
    EXPECT_EQ(longestCode, 0x24);
    EXPECT_EQ(longest, 123u);
    // 40 J2534 codes, 10 extended codes, 23 of the library's own.
    EXPECT_EQ(rows, 73u);
}

TEST(LastStatus, CopyCutsAt79CharactersAndLeavesTheStatusRecorded) {
    EXPECT_EQ(LastStatus::Set(0x24), 0x24);
    const std::string full = TextOf(0x24);
    // The second round shows that reading the text does not clear the status.
    for (int round = 0; round < 2; ++round) {
        char buffer[96];
        // The buffer is larger than 80 and filled with a marker, so a write past the limit shows.
        // Text takes places 0 to 78, the null takes 79, and the 16 markers from 80 on must
        // survive.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(LastStatus::CopyText(buffer), 0x24);
        EXPECT_EQ(std::string(buffer), full.substr(0, 79));
        EXPECT_EQ(std::string(buffer + 80, 16), std::string(16, '#'));
    }
    EXPECT_EQ(LastStatus::Instance().Status(), 0x24);

    // A code without a text is still returned as recorded; just the text falls back to the general
    // one.
    LastStatus::Set(0xF017);
    char buffer[80];
    EXPECT_EQ(LastStatus::CopyText(buffer), 0xF017);
    EXPECT_STREQ(buffer, "Invalid Error Code!");
}

// Logs four statuses to a file in a temporary home and reads the lines back.
TEST(LastStatus, EachRecordedStatusIsLoggedExceptDuringAPollRun) {
    testsupport::TestHome home;
    const auto file = home.LogFolder() / "status.txt";
    ASSERT_TRUE(pelloran50::OpenRotatingLog(file.string()));
    pelloran50::SetFileLogOn(true);

    LastStatus::Set(8);
    // This code has no text, so its log line ends after the number and a space, without
    // parentheses.
    LastStatus::Set(0x10002);
    // While this shared counter is non-zero, Set(9) leaves no line in the log. It goes back to 0
    // so that the next status is logged again.
    pelloran50::PollRepeatCount.store(2);
    LastStatus::Set(9);
    pelloran50::PollRepeatCount.store(0);
    LastStatus::Set(0);

    std::vector<std::string> messages;
    // Removes the bracketed date and time with the two spaces after it, since they differ from run
    // to run.
    static const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{6}\]  )");
    for (const auto& line : testsupport::ReadScrambledLog(file, testsupport::kDefaultLogKey)) {
        messages.push_back(std::regex_replace(line, stamp, ""));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "ErrorCode :0x00000008 (Device ID invalid, or connect device fail.)",
                            "ErrorCode :0x00010002 ",
                            "ErrorCode :0x00000000 (USER_ERR_NO_ERROR)",
                        }));
}

// After Release the next call works on a new holder, so the recorded 5 is gone and the result
// equals that of a process that has set no status.
TEST(LastStatus, ReleaseStartsAFreshHolder) {
    LastStatus::Set(5);
    LastStatus::Release();
    char buffer[80];
    EXPECT_EQ(LastStatus::CopyText(buffer), -1);
    EXPECT_STREQ(buffer, "Invalid Error Code!");
}

}  // namespace
