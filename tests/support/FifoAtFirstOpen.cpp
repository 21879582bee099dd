/*
 * Swaps a FIFO into place just before a thread's open reaches the file, and uses that to check how
 * a library treats its log file. A seccomp filter suspends the watched thread's opens and hands
 * them to a watcher thread, which reads the path from the caller's memory, makes the FIFO if the
 * name matches and lets the open carry on. The eventfd wakes the watcher for a new listener or for
 * the end, told apart by the stop flag; the mutex guards that flag, the listener and the FIFO
 * list.
 */
#include "tests/support/FifoAtFirstOpen.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace testsupport {
namespace {

// The path an open names, read from the opening thread's memory page by page
// (a read across the end of a mapping would fail whole). Empty when it
// cannot be read.
std::string PathAt(pid_t thread, std::uint64_t address) {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::string path;
    while (path.size() < PATH_MAX) {
        char piece[PATH_MAX];
        // Up to the end of the current page: with 4096-byte pages, address 0x1ff0 gives 16 bytes
        // first and whole pages after.
        const std::size_t length = std::min<std::uint64_t>(page - address % page, sizeof piece);
        iovec local{piece, length};
        iovec remote{reinterpret_cast<void*>(address), length};
        const ssize_t n = ::process_vm_readv(thread, &local, 1, &remote, 1, 0);
        if (n <= 0)
            return {};
        const std::size_t end = ::strnlen(piece, static_cast<std::size_t>(n));
        path.append(piece, end);
        if (end < static_cast<std::size_t>(n))
            return path;
        address += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace

FifoAtFirstOpen::FifoAtFirstOpen(std::string nameStart, std::string nameEnd)
    : m_NameStart(std::move(nameStart)), m_NameEnd(std::move(nameEnd)), m_StopFd(::eventfd(0, EFD_CLOEXEC)) {
    // Started here, on a thread no filter holds: the watcher's own opens
    // must never wait for itself.
    m_Watcher = std::thread([this] { Watch(); });
}

FifoAtFirstOpen::~FifoAtFirstOpen() {
    {
        // The flag is set before the wake, so the watcher finds it when it reads the eventfd. The
        // descriptors are closed only after the join, since the watcher polls both.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_StopFd, &one, sizeof one);
    m_Watcher.join();
    if (m_Listener >= 0)
        ::close(m_Listener);
    ::close(m_StopFd);
}

bool FifoAtFirstOpen::WatchThisThread() {
#ifdef __NR_open
    constexpr unsigned kOpen = __NR_open;
#else
    constexpr unsigned kOpen = __NR_openat;
#endif
    // Jump counts are relative to the next instruction: openat skips two and open skips one, both
    // landing on USER_NOTIF, while other calls fall through to ALLOW. Where there is no open call,
    // kOpen repeats openat and the second test never matches.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kOpen, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // The kernel lets an unprivileged thread install a filter only with no_new_privs set.
    if (m_StopFd < 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    const long listener =
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (listener < 0)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Listener = static_cast<int>(listener);
    }
    // Wakes the watcher, which then listens.
    const std::uint64_t one = 1;
    return ::write(m_StopFd, &one, sizeof one) == sizeof one;
}

std::vector<std::filesystem::path> FifoAtFirstOpen::Paths() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<std::filesystem::path> paths;
    for (const FifoFile& fifo : m_Fifos)
        paths.push_back(fifo.Path());
    return paths;
}

void FifoAtFirstOpen::ReleaseReaders() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const FifoFile& fifo : m_Fifos)
        fifo.ReleaseReaders();
}

std::string FifoAtFirstOpen::ReadWritten() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::string written;
    for (const FifoFile& fifo : m_Fifos)
        written += fifo.ReadWritten();
    return written;
}

void FifoAtFirstOpen::Watch() {
    seccomp_notif_sizes sizes{};
    // The kernel's structures may be larger than those of the headers, so each buffer takes the
    // larger size of the two.
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        sizes = {sizeof(seccomp_notif), sizeof(seccomp_notif_resp), sizeof(seccomp_data)};
    std::vector<unsigned char> request(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<unsigned char> response(
        std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    bool listening = true;
    for (;;) {
        int listener = -1;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // poll skips a negative descriptor, so before the filter exists and after a hang-up
            // only the eventfd is waited on.
            listener = listening ? m_Listener : -1;
        }
        pollfd fds[2] = {{m_StopFd, POLLIN, 0}, {listener, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            // Resets the counter; left unread, it would make every later poll return at once.
            [[maybe_unused]] const ssize_t n = ::read(m_StopFd, &count, sizeof count);
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Stopping)
                return;
            continue;  // a listener to poll
        }
        if ((fds[1].revents & POLLIN) == 0) {
            listening = fds[1].revents == 0;  // a hang-up: no watched thread is left
            continue;
        }
        // The kernel refuses a receive buffer that is not zeroed.
        std::fill(request.begin(), request.end(), 0);
        auto* call = reinterpret_cast<seccomp_notif*>(request.data());
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, call) != 0)
            continue;  // the caller went away meanwhile
        const bool at = call->data.nr == __NR_openat;
        const int folder = at ? static_cast<int>(call->data.args[0]) : AT_FDCWD;
        const std::string path = PathAt(call->pid, at ? call->data.args[1] : call->data.args[0]);
        // A path relative to another folder's descriptor is let through without a look.
        if (!path.empty() && (path.front() == '/' || folder == AT_FDCWD))
            Look(path);
        std::fill(response.begin(), response.end(), 0);
        auto* answer = reinterpret_cast<seccomp_notif_resp*>(response.data());
        answer->id = call->id;
        // The thread's own open now runs in the kernel, so Look must have put the FIFO there
        // before this answer is sent.
        answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, answer);
    }
}

void FifoAtFirstOpen::Look(const std::string& path) {
    std::error_code ignored;
    const std::filesystem::path file = std::filesystem::absolute(path, ignored);
    const std::string name = file.filename().string();
    // The length test keeps start and end from overlapping: without it, start ab and end bc would
    // accept abc.
    if (name.size() < m_NameStart.size() + m_NameEnd.size() || !name.starts_with(m_NameStart) ||
        !name.ends_with(m_NameEnd))
        return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Only the first insert of a path succeeds; a second FifoFile there would remove the first
    // one's pipe.
    if (m_Seen.insert(file.string()).second)
        m_Fifos.emplace_back(file);
}

void ExpectFifoAtTheLogFileNeitherWaitedOnNorWrittenTo(
    const std::string& libraryPath, const std::filesystem::path& logFolder,
    const std::function<std::vector<long>(const LoadedLibrary&)>& session) {
    // Declared before the library, so that the library is destroyed first, while the watcher still
    // answers opens.
    FifoAtFirstOpen fifos("J2534_LOG_", ".txt");
    std::optional<LoadedLibrary> lib;
    testing::internal::CaptureStderr();
    const auto loaded = ReturnsWithin(
        std::chrono::seconds(30),
        [&] {
            // An empty result stands for no filter and skips the test, so a session has to return
            // at least one status.
            if (!fifos.WatchThisThread())
                return std::vector<long>();
            lib.emplace(libraryPath);
            return session(*lib);
        },
        fifos);
    if (loaded && loaded->empty()) {
        testing::internal::GetCapturedStderr();
        GTEST_SKIP() << "no seccomp listener on this system";
    }
    const auto cleanUp = [&] {
        // Unloading comes before the capture ends, so that what the library prints while unloading
        // is compared too.
        lib.reset();
        return testing::internal::GetCapturedStderr();
    };
    if (!loaded.has_value()) {
        cleanUp();
        FAIL() << "the load waited on the FIFO";
    }
    const std::vector<long> ok(loaded->size(), 0);
    EXPECT_EQ(*loaded, ok);
    const auto paths = fifos.Paths();
    EXPECT_EQ(fifos.ReadWritten(), "");  // from here on a reader holds it
    EXPECT_EQ(session(*lib), ok);
    const std::string err = cleanUp();
    // The read end held since the first check keeps bytes from the second session or the unload
    // readable here.
    EXPECT_EQ(fifos.ReadWritten(), "");
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].parent_path(), logFolder);
    EXPECT_EQ(err, "log not written: " + paths[0].string() + " is not a regular file\n");
}

}  // namespace testsupport
