#include "platform/FileHead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

// Appends what `fd` gives until its end or until `text` holds `limit` bytes.
bool ReadUpTo(int fd, std::size_t limit, std::string& text) {
    char buffer[16384];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Opens `file` with `flags` and keeps it only when it is a regular file.
// O_NONBLOCK: the open of a FIFO waits for the other end otherwise; O_NOCTTY:
// a terminal in the file's place must not become the process's own.
FileReadStatus OpenRegular(const std::filesystem::path& file, int flags, int& fd) {
    fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) {
        switch (errno) {
            case ENOENT:
            case ENOTDIR:
                return FileReadStatus::Absent;
            case EISDIR:  // a folder opened for writing
            case ENXIO:   // a FIFO without a reader, or a socket
                return FileReadStatus::NotRegular;
            default:
                return FileReadStatus::Failed;
        }
    }
    struct stat st {};
    FileReadStatus status = FileReadStatus::Ok;
    if (::fstat(fd, &st) != 0) {
        status = FileReadStatus::Failed;
    } else if (!S_ISREG(st.st_mode)) {
        status = FileReadStatus::NotRegular;
    }
    if (status != FileReadStatus::Ok) {
        ::close(fd);
        fd = -1;
    }
    return status;
}

}  // namespace

FileReadStatus OpenRegularFile(const std::filesystem::path& file, int& fd) {
    return OpenRegular(file, O_RDONLY, fd);
}

FileReadStatus OpenRegularFileForAppend(const std::filesystem::path& file, int& fd) {
    return OpenRegular(file, O_WRONLY | O_CREAT | O_APPEND, fd);
}

FileReadStatus ReadRegularFile(const std::filesystem::path& file, std::size_t maxBytes, std::string& text) {
    text.clear();
    int fd = -1;
    const FileReadStatus opened = OpenRegularFile(file, fd);
    if (opened != FileReadStatus::Ok)
        return opened;
    FileReadStatus status = FileReadStatus::Ok;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > maxBytes) {
        status = FileReadStatus::TooLarge;
    } else {
        // One byte beyond the limit tells a file of exactly maxBytes from a longer one.
        const std::size_t limit = maxBytes == static_cast<std::size_t>(-1) ? maxBytes : maxBytes + 1;
        if (!ReadUpTo(fd, limit, text)) {
            status = FileReadStatus::ReadError;
        } else if (text.size() > maxBytes) {
            status = FileReadStatus::TooLarge;
        }
    }
    ::close(fd);
    if (status != FileReadStatus::Ok)
        text.clear();
    return status;
}

std::optional<std::string> ReadFileHead(const std::filesystem::path& file, std::size_t maxBytes) {
    int fd = -1;
    if (OpenRegularFile(file, fd) != FileReadStatus::Ok)
        return std::nullopt;
    std::string text;
    const bool read = ReadUpTo(fd, maxBytes, text);
    ::close(fd);
    if (!read)
        return std::nullopt;
    return text;
}

}  // namespace platform
