#include "common/UnsentBytes.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace common {

void UnsentBytes::Clear() {
    m_Bytes.clear();
    m_Next = 0;
}

void UnsentBytes::Append(const uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length == 0)
        return;
    if (Empty())
        Clear();  // the storage is reused from its start
    m_Bytes.insert(m_Bytes.end(), bytes, bytes + length);
}

namespace {

// One send without waiting: the count taken, 0 when the socket has no room,
// -1 when it failed.
long SendSome(int fd, const uint8_t* bytes, std::size_t count) {
    for (;;) {
        const ssize_t sent = ::send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
            return static_cast<long>(sent);
        if (sent == 0) {
            errno = EPIPE;
            return -1;
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

}  // namespace

UnsentBytes::Progress UnsentBytes::SendNow(int fd) {
    while (!Empty()) {
        const long sent = SendSome(fd, m_Bytes.data() + m_Next, Size());
        if (sent < 0) {
            Clear();
            return Progress::kFailed;
        }
        if (sent == 0)
            return Progress::kNoRoom;
        m_Next += static_cast<std::size_t>(sent);
    }
    Clear();
    return Progress::kDone;
}

UnsentBytes::Progress UnsentBytes::Offer(int fd, const uint8_t* bytes, std::size_t length) {
    if (Empty() && bytes != nullptr) {
        // The usual case: nothing kept, and the socket takes the frame whole.
        // It goes without a copy.
        while (length != 0) {
            const long sent = SendSome(fd, bytes, length);
            if (sent < 0)
                return Progress::kFailed;
            if (sent == 0)
                break;
            bytes += sent;
            length -= static_cast<std::size_t>(sent);
        }
        if (length == 0)
            return Progress::kDone;
        Append(bytes, length);
        return Progress::kNoRoom;
    }
    Append(bytes, length);
    return SendNow(fd);
}

SendResult UnsentBytes::SendWaiting(int fd, const WakeEvent* wake) {
    for (;;) {
        switch (SendNow(fd)) {
            case Progress::kDone:
                return SendResult::kSent;
            case Progress::kFailed:
                return SendResult::kFailed;
            case Progress::kNoRoom:
                break;
        }
        switch (WaitForFd(fd, POLLOUT, wake, -1)) {
            case WaitResult::kWoken:
                return SendResult::kWoken;
            case WaitResult::kFailed: {
                const int error = errno;
                Clear();
                errno = error;
                return SendResult::kFailed;
            }
            default:
                break;  // room, or an end of the link the next send reports
        }
    }
}

}  // namespace common
