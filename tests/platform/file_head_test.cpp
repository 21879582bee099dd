// Reading small files whole or by their head: registration files, sysfs
// attributes, settings, firmware images; opening log files to append to.
// Only regular files are read or written; a FIFO in a file's place is
// refused at once instead of waiting for the other end.
#include "platform/FileHead.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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

// Opening a file to append to, as a log is: a regular file, new or old, is
// written at its end; whatever else stands in its place is refused at once,
// a FIFO without a reader (which a blocking open waits on) included.
TEST(OpenRegularFileForAppend, AppendsToARegularFileAndRefusesAnythingElseAtOnce) {
    testsupport::TestHome home;
    const auto base = home.Base();
    testsupport::WriteFileText(base / "old.log", "earlier\n");
    std::filesystem::create_directory(base / "folder");
    std::filesystem::create_symlink(base / "target.log", base / "link.log");
    const testsupport::FifoFile lonely(base / "lonely.log");
    const testsupport::FifoFile watched(base / "watched.log");
    EXPECT_EQ(watched.ReadWritten(), "");  // a reader holds it from here on
    struct Case {
        const char* what;
        std::filesystem::path path;
        FileReadStatus status;
        std::filesystem::path written;  // where the line lands, if anywhere
        const char* content;
    } cases[] = {
        {"new file", base / "new.log", FileReadStatus::Ok, base / "new.log", "line\n"},
        {"existing file", base / "old.log", FileReadStatus::Ok, base / "old.log", "earlier\nline\n"},
        {"link to no file yet: the target is made, as fopen makes it", base / "link.log", FileReadStatus::Ok,
         base / "target.log", "line\n"},
        {"FIFO without a reader", lonely.Path(), FileReadStatus::NotRegular, {}, ""},
        {"FIFO with a reader", watched.Path(), FileReadStatus::NotRegular, {}, ""},
        {"folder", base / "folder", FileReadStatus::NotRegular, {}, ""},
        {"path under a missing folder", base / "missing" / "x.log", FileReadStatus::Absent, {}, ""},
    };
    const auto outcome = testsupport::ReturnsWithin(
        30s,
        [&] {
            std::vector<std::pair<FileReadStatus, int>> opened;
            for (const auto& c : cases) {
                int fd = 0;
                opened.emplace_back(platform::OpenRegularFileForAppend(c.path, fd), fd);
                if (fd >= 0) {
                    EXPECT_EQ(::write(fd, "line\n", 5), 5) << c.what;
                    ::close(fd);
                }
            }
            return opened;
        },
        lonely, watched);
    ASSERT_TRUE(outcome.has_value()) << "an open waited on a FIFO";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ((*outcome)[i].first, cases[i].status);
        EXPECT_EQ((*outcome)[i].second >= 0, cases[i].status == FileReadStatus::Ok);
        if (!cases[i].written.empty()) {
            EXPECT_EQ(testsupport::ReadFileText(cases[i].written), cases[i].content);
        }
    }
    EXPECT_EQ(watched.ReadWritten(), "");
    EXPECT_FALSE(std::filesystem::exists(base / "missing"));
    // Made with the mode fopen gives a new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(std::filesystem::status(base / "new.log").permissions(),
              static_cast<std::filesystem::perms>(0666 & ~mask));
}

}  // namespace
