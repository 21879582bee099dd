// Status texts and the recorded last status.
#include <gtest/gtest.h>

#include <cstring>

#include "Src/J2534/ErrorMessage.h"
#include "Src/Library/LibraryState.h"

namespace {

using pelloran32::ErrorMessage;

// Drives the process-wide ErrorMessage singleton by setting codes and reading back the status and
// its text. The last status lives in that one instance and carries over between tests, so the test
// that expects -1 has to run before anything sets a code. TextFor fills its buffer with 'Z'
// beforehand, so a correct result, terminator included, must come from the call itself.
std::string TextFor(int32_t code) {
    ErrorMessage::GetInstance().SetErrorCode(code);
    char text[ErrorMessage::kErrorTextSize];
    std::memset(text, 'Z', sizeof text);
    ErrorMessage::GetInstance().GetLastErrorText(text);
    return text;
}

TEST(ErrorMessage, BeforeAnyStatusTheTextIsInvalidAndTheCodeMinusOne) {
    char text[80];
    EXPECT_EQ(ErrorMessage::GetInstance().GetLastErrorText(text), -1);
    EXPECT_STREQ(text, "Invalid Error Code!");
}

TEST(ErrorMessage, TextsByCode) {
    struct Case {
        // The rows probe gaps and edges: 0xF016 and 0xF018 have texts, while 0xF017 between them
        // has none.
        int32_t code;
        const char* text;
    } cases[] = {
        {0, "USER_ERR_NO_ERROR"},
        {9, "Timeout."},
        {26, "Unable to communicate with device"},
        {0xF001, "USER_ERR_GET_PROTOCOL_MODULE_FAILED"},
        {0xF016, "USER_ERR_BUS_IS_BUSY"},
        {0xF017, "Invalid Error Code!"},
        {0xF018, "USER_ERR_CHECKSUM_ERR"},
        {0xF019, "Invalid Error Code!"},
        {27, "Invalid Error Code!"},
        {0x10000, "Invalid Error Code!"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextFor(c.code), c.text) << c.code;
}

TEST(ErrorMessage, LongTextsAreCutTo79Characters) {
    const std::string full =
        "Invalid pin number, pin number already in use, or voltage already applied to a different pin.";
    EXPECT_EQ(TextFor(19), full.substr(0, 79));
    // 79 characters and the terminator fill an 80-byte buffer.
    EXPECT_EQ(TextFor(3).size(), 79u);
}

TEST(ErrorMessage, SetStatusLogsOnlyCodesWithText) {
    // Without console output the empty capture further down would prove nothing.
    pelloran32::ConsoleOutput.store(true);
    auto& em = ErrorMessage::GetInstance();
    testing::internal::CaptureStderr();
    EXPECT_EQ(em.SetStatus(0), 0);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("------------------   Error  -------USER_ERR_NO_ERROR"), std::string::npos) << out;

    testing::internal::CaptureStderr();
    // One capture covers two silent cases: SetStatus with a code that has no text, and
    // SetErrorCode with one that has.
    EXPECT_EQ(em.SetStatus(0xF017), 0xF017);
    EXPECT_EQ(em.SetErrorCode(9), 9);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(em.LastStatus(), 9);
}

TEST(ErrorMessage, ReadingTheTextKeepsTheStatus) {
    auto& em = ErrorMessage::GetInstance();
    em.SetErrorCode(9);
    char text[80];
    EXPECT_EQ(em.GetLastErrorText(text), 9);
    // A null buffer still yields the code.
    EXPECT_EQ(em.GetLastErrorText(nullptr), 9);
    EXPECT_EQ(em.LastStatus(), 9);
}

}  // namespace
