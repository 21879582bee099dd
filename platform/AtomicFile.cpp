/*
 * Gives callers a file's whole content and replaces that content in one step. RewriteFile resolves
 * a symbolic link, locks the folder, reads the current text and hands it to the editor; the result
 * goes through a temporary file that is renamed over the old name. The folder's descriptor carries
 * the lock until its guard closes it on return, so reading, editing and renaming count as one turn
 * among writers.
 */
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/FileHead.h"

namespace platform {
namespace {

// ReadRegularFile takes this value as no limit: it skips the extra probing byte it otherwise adds,
// since adding one here would wrap to 0.
constexpr std::size_t kWholeFile = static_cast<std::size_t>(-1);

// Closes a descriptor when it leaves scope; closing the folder's descriptor releases its flock.
class FdGuard {
public:
    explicit FdGuard(int fd) : m_Fd(fd) {}
    ~FdGuard() {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int Get() const { return m_Fd; }
    // Hands ownership to the caller, so the destructor does not close the same number again, by
    // then perhaps another file's.
    int Release() {
        const int fd = m_Fd;
        m_Fd = -1;
        return fd;
    }

private:
    int m_Fd;
};

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write() may take only part of the data; the next round sends the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool LockExclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) {
    std::string text;
    if (ReadRegularFile(file, kWholeFile, text) != FileReadStatus::Ok)
        return std::nullopt;
    return text;
}

bool RewriteFile(const std::filesystem::path& path, mode_t newFileMode, const FileEditor& edit) {
    std::error_code ec;
    std::filesystem::path file = path;
    // rename() would replace the link itself, so the target is resolved first and the temporary
    // file lands in the target's folder.
    if (std::filesystem::is_symlink(file, ec)) {
        file = std::filesystem::weakly_canonical(file, ec);
        if (ec)
            return false;
    }
    std::filesystem::path folder = file.parent_path();
    // A bare name such as "a.ini" has an empty parent, which open() would refuse.
    if (folder.empty())
        folder = ".";

    FdGuard folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.Get() < 0 || !LockExclusive(folderFd.Get()))
        return false;

    struct stat old {};
    const bool exists = ::stat(file.c_str(), &old) == 0;
    // Only ENOENT means a new file. After another error the editor would be told there is no
    // content, and the rename could then discard an existing file.
    if (!exists && errno != ENOENT)
        return false;
    if (exists && !S_ISREG(old.st_mode))
        return false;

    std::string current;
    if (exists && ReadRegularFile(file, kWholeFile, current) != FileReadStatus::Ok)
        return false;
    const std::optional<std::string> next = edit(exists ? &current : nullptr);
    if (!next)
        return false;

    // For "a.ini" the template is ".a.ini.XXXXXX"; mkostemp writes the final name into this
    // string, which rename and unlink use later.
    std::string tempName = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    FdGuard temp(::mkostemp(tempName.data(), O_CLOEXEC));
    if (temp.Get() < 0)
        return false;
    // mkostemp creates the file with mode 0600, and fchmod sets the bits without applying the
    // umask.
    bool ok = ::fchmod(temp.Get(), exists ? (old.st_mode & 07777) : newFileMode) == 0;
    if (ok && exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        // Only possible for a privileged writer; an unprivileged one keeps its own ownership.
        [[maybe_unused]] const int ignored = ::fchown(temp.Get(), old.st_uid, old.st_gid);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    ok = ok && WriteAll(temp.Get(), *next) && ::fsync(temp.Get()) == 0;
    // The close stands left of && so that it runs after a failed step too, and its own error still
    // stops the rename.
    ok = (::close(temp.Release()) == 0) && ok;
    ok = ok && ::rename(tempName.c_str(), file.c_str()) == 0;
    if (!ok) {
        ::unlink(tempName.c_str());
        return false;
    }
    // Makes the rename itself durable; the data already is.
    ::fsync(folderFd.Get());
    return true;
}

}  // namespace platform
