#include "tests/support/FifoFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

FifoFile::FifoFile(std::filesystem::path path) : m_Path(std::move(path)) {
    std::error_code ignored;
    std::filesystem::remove(m_Path, ignored);
    EXPECT_EQ(::mkfifo(m_Path.c_str(), 0600), 0) << m_Path;
}

FifoFile::~FifoFile() {
    std::error_code ignored;
    std::filesystem::remove(m_Path, ignored);
}

void FifoFile::ReleaseReaders() const {
    const int fd = ::open(m_Path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

}  // namespace testsupport
