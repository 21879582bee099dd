/*
 * Blocks a thread in poll on a socket and, beside it, on an eventfd that another thread can write
 * to end the wait. WaitForFd is the general wait and resumes after a signal handler;
 * ConnectWithTimeout builds on it, while WaitToRead polls once and leaves the repeat to its
 * caller. The waits look at the eventfd without reading it, so one Signal keeps ending waits until
 * Drain.
 */
#include "common/SocketWait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace common {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

WakeEvent::WakeEvent() : m_Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
    if (m_Fd >= 0)
        ::close(m_Fd);
}

// The result can be dropped: a write fails when the counter is full, and a full counter is
// readable already.
void WakeEvent::Signal() {
    const uint64_t one = 1;
    if (m_Fd >= 0)
        (void)!::write(m_Fd, &one, sizeof one);
}

// One read takes the whole count, so three signals need one Drain. EFD_NONBLOCK makes a drain with
// nothing signalled return at once instead of hanging.
void WakeEvent::Drain() {
    uint64_t count = 0;
    if (m_Fd >= 0)
        (void)!::read(m_Fd, &count, sizeof count);
}

WaitResult WaitForFd(int fd, short events, const WakeEvent* wake, int timeoutMs) {
    const int wakeFd = wake != nullptr ? wake->Fd() : -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    int wait = timeoutMs;
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, wait);
        if (ready < 0) {
            if (errno != EINTR)
                return WaitResult::kFailed;
            if (timeoutMs >= 0) {
                // Rounded up, so the wait doesn't end before the deadline: 100 ms interrupted
                // after 30.6 ms leaves 69.4, and poll gets 70.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
            }
            continue;
        }
        if (wakeFd >= 0 && (fds[1].revents & POLLIN) != 0)
            return WaitResult::kWoken;
        // Not masked with `events`: poll also reports POLLERR, POLLHUP and POLLNVAL unasked, and
        // ignoring them would make this loop spin.
        if (fds[0].revents != 0)
            return WaitResult::kReady;
        if (ready == 0)
            return WaitResult::kTimedOut;
    }
}

ReadWait WaitToRead(int fd, const WakeEvent* wake, Clock::time_point until) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero())
        return ReadWait::kTimedOut;
    const int wakeFd = wake != nullptr ? wake->Fd() : -1;
    pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {wakeFd, POLLIN, 0}};
    const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1,
                             static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return ReadWait::kTimedOut;
    if (ready < 0 || (wakeFd >= 0 && (fds[1].revents & POLLIN) != 0))
        return ReadWait::kWoken;
    // A peer that sent bytes and then closed gives POLLIN | POLLRDHUP; taking POLLIN away leaves
    // POLLRDHUP, so the end wins over the bytes.
    if ((fds[0].revents & ~POLLIN) != 0)
        return ReadWait::kEnded;  // with the bytes before it, for the receive thread
    return ReadWait::kReadable;
}

bool SetNonBlocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

bool ParseIpv4Address(const char* text, uint16_t port, sockaddr_in& address) {
    sockaddr_in parsed{};
    parsed.sin_family = AF_INET;
    parsed.sin_port = htons(port);
    if (text == nullptr || ::inet_pton(AF_INET, text, &parsed.sin_addr) != 1 ||
        parsed.sin_addr.s_addr == htonl(INADDR_BROADCAST)) {
        return false;
    }
    // Written only on success; after a false return the caller's address is unchanged.
    address = parsed;
    return true;
}

ConnectResult ConnectWithTimeout(int fd, const sockaddr_in& address, std::chrono::milliseconds timeout,
                                 const WakeEvent* wake, int* error) {
    int ignored = 0;
    int& err = error != nullptr ? *error : ignored;
    err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return ConnectResult::kConnectedAtOnce;
    if (errno != EINPROGRESS) {
        err = errno;
        return ConnectResult::kFailed;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // With a zero timeout, a connect still pending ends here without a poll.
        if (left.count() <= 0)
            return ConnectResult::kTimedOut;
        switch (WaitForFd(fd, POLLOUT, wake, static_cast<int>(left.count()))) {
            case WaitResult::kWoken:
                return ConnectResult::kWoken;
            case WaitResult::kFailed:
                err = errno;
                return ConnectResult::kWaitFailed;
            case WaitResult::kTimedOut:
                // Goes on with the for loop, whereas the break below leaves just the switch.
                continue;  // the deadline check above reports it
            case WaitResult::kReady:
                break;
        }
        // A failed connect makes the socket writable too, so kReady alone doesn't mean connected;
        // SO_ERROR holds the outcome, 0 for success.
        socklen_t size = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0)
            err = errno;
        return err == 0 ? ConnectResult::kConnected : ConnectResult::kPendingError;
    }
}

}  // namespace common
