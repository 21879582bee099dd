// Reading small files whole or by their head: registration files, sysfs
// attributes, settings, firmware images. Only regular files are read; a FIFO
// in a file's place is refused at once instead of waiting for a writer.
#include "platform/FileHead.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <tuple>

#include "tests/support/FifoFile.h"
#include "tests/support/TestHome.h"

namespace {

using platform::FileReadStatus;
using namespace std::chrono_literals;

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

TEST(ReadRegularFile, TellsAWholeFileFromALongerOneAndWhatStandsInItsPlace) {
    testsupport::TestHome home;
    const auto file = home.Base() / "settings";
    struct Case {
        const char* content;
        std::size_t maxBytes;
        FileReadStatus status;
        const char* text;
    } cases[] = {
        {"0123456789", 10, FileReadStatus::Ok, "0123456789"},
        {"0123456789", 9, FileReadStatus::TooLarge, ""},
        {"", 0, FileReadStatus::Ok, ""},
        {"x", 0, FileReadStatus::TooLarge, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.content << " / " << c.maxBytes);
        testsupport::WriteFileText(file, c.content);
        std::string text = "stale";
        EXPECT_EQ(platform::ReadRegularFile(file, c.maxBytes, text), c.status);
        EXPECT_EQ(text, c.text);
    }
    std::string text = "stale";
    EXPECT_EQ(platform::ReadRegularFile(home.Base() / "missing", 16, text), FileReadStatus::Absent);
    EXPECT_EQ(platform::ReadRegularFile(file / "below-a-file", 16, text), FileReadStatus::Absent);
    EXPECT_EQ(platform::ReadRegularFile(home.Base(), 16, text), FileReadStatus::NotRegular);
    EXPECT_EQ(text, "");
    int fd = 0;
    EXPECT_EQ(platform::OpenRegularFile(home.Base(), fd), FileReadStatus::NotRegular);
    EXPECT_EQ(fd, -1);
    ASSERT_EQ(platform::OpenRegularFile(file, fd), FileReadStatus::Ok);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

// A FIFO with no writer: a blocking open would wait for ever.
TEST(ReadRegularFile, RefusesAFifoWithoutWaitingForAWriter) {
    testsupport::TestHome home;
    const testsupport::FifoFile fifo(home.Base() / "pelloran32.json");
    const auto outcome = testsupport::ReturnsWithin(
        30s,
        [&] {
            std::string text;
            int fd = 0;
            return std::make_tuple(platform::ReadRegularFile(fifo.Path(), 64, text),
                                   platform::OpenRegularFile(fifo.Path(), fd), fd,
                                   platform::ReadFileHead(fifo.Path(), 64).has_value());
        },
        fifo);
    ASSERT_TRUE(outcome.has_value()) << "a read waited on the FIFO";
    EXPECT_EQ(std::get<0>(*outcome), FileReadStatus::NotRegular);
    EXPECT_EQ(std::get<1>(*outcome), FileReadStatus::NotRegular);
    EXPECT_EQ(std::get<2>(*outcome), -1);
    EXPECT_FALSE(std::get<3>(*outcome));
}

}  // namespace
