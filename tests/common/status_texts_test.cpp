// The status texts that both libraries share and the copy into the
// application's error buffer.
#include "common/StatusTexts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(StatusTexts, UserCodesRunFromF001ToF018WithoutF017) {
    // 0xF001 to 0xF018 would be 24 codes, as 0x18 is 24; without 0xF017, 23 remain. The ASSERT
    // keeps front and back from being called on an empty table.
    ASSERT_EQ(common::kUserStatusTexts.size(), 23u);
    EXPECT_EQ(common::kUserStatusTexts.front().code, 0xF001);
    EXPECT_STREQ(common::kUserStatusTexts.front().text, "USER_ERR_GET_PROTOCOL_MODULE_FAILED");
    EXPECT_EQ(common::kUserStatusTexts.back().code, 0xF018);
    EXPECT_STREQ(common::kUserStatusTexts.back().text, "USER_ERR_CHECKSUM_ERR");
    for (const auto& row : common::kUserStatusTexts) {
        EXPECT_NE(row.code, 0xF017);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check.
        EXPECT_EQ(std::string(row.text).rfind("USER_ERR_", 0), 0u) << row.text;
    }
}

TEST(StatusTexts, CopyKeepsAtMost79CharactersAndTheBufferEnd) {
    struct Case {
        std::string text;
        std::string copied;
    } cases[] = {
        {"Timeout.", "Timeout."},
        {"", ""},
        {std::string(79, 'a'), std::string(79, 'a')},
        {std::string(80, 'b'), std::string(79, 'b')},
        {std::string(123, 'c'), std::string(79, 'c')},
    };
    for (const auto& c : cases) {
        // The eight spare bytes hold '#' and show a write past the end: a text of 80 characters
        // must become 79 and the terminator.
        char buffer[common::kErrorTextSize + 8];
        std::memset(buffer, '#', sizeof buffer);
        common::CopyErrorText(buffer, c.text.c_str());
        EXPECT_EQ(std::string(buffer), c.copied);
        // Nothing beyond the 80 characters of a J2534 error buffer is written.
        EXPECT_EQ(std::string(buffer + common::kErrorTextSize, 8), std::string(8, '#'));
    }
    // A null text may write just the terminator here; padding to the full size would overrun these
    // 4 bytes.
    char buffer[4] = "xyz";
    common::CopyErrorText(buffer, nullptr);
    EXPECT_STREQ(buffer, "");
    common::CopyErrorText(nullptr, "ignored");
}

}  // namespace
