/*
 * Makes a named pipe at a path, reads what is written into it and removes it at the end, opening
 * either end without blocking so that the test itself does not hang.
 */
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
    if (m_ReadEnd >= 0)
        ::close(m_ReadEnd);
    std::error_code ignored;
    std::filesystem::remove(m_Path, ignored);
}

void FifoFile::ReleaseReaders() const {
    // Fails with ENXIO when no reader has the pipe open or is waiting to; then there is nobody to
    // release.
    const int fd = ::open(m_Path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

std::string FifoFile::ReadWritten() const {
    if (m_ReadEnd < 0)
        m_ReadEnd = ::open(m_Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string written;
    char buffer[4096];
    ssize_t n = 0;
    // Stops at 0 when no writer is left, and at EAGAIN when one is open but has written nothing
    // more.
    while (m_ReadEnd >= 0 && (n = ::read(m_ReadEnd, buffer, sizeof buffer)) > 0)
        written.append(buffer, static_cast<std::size_t>(n));
    return written;
}

}  // namespace testsupport
