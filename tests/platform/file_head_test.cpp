// Reading the head of a small file: registration files and sysfs attributes.
#include "platform/FileHead.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestHome.h"

namespace {

TEST(ReadFileHead, GivesTheFileUpToTheLimitAndNothingForAMissingFileOrAFolder) {
    testsupport::TestHome home;
    const auto file = home.Base() / "attribute";
    struct Case {
        const char* content;
        std::size_t maxBytes;
        const char* head;
    } cases[] = {
        {"045b\n", 4096, "045b\n"},
        {"", 16, ""},
        {"0123456789", 4, "0123"},
        {"0123456789", 10, "0123456789"},
    };
    for (const auto& c : cases) {
        testsupport::WriteFileText(file, c.content);
        const auto head = platform::ReadFileHead(file, c.maxBytes);
        ASSERT_TRUE(head.has_value()) << c.content;
        EXPECT_EQ(*head, c.head) << c.content;
    }
    EXPECT_FALSE(platform::ReadFileHead(home.Base() / "missing", 16).has_value());
    EXPECT_FALSE(platform::ReadFileHead(home.Base(), 16).has_value());
}

}  // namespace
