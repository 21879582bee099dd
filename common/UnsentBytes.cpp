/*
 * Sends a byte stream from two places in turn: the copy in m_Bytes, then a pointer into the
 * caller's buffer. Offer sets that pointer and SendNow sends while there is room; SendWaiting
 * repeats SendNow with a poll in between. A rest must be sent, cleared or copied by Keep before
 * the next Offer, which overwrites the pointer.
 */
#include "common/UnsentBytes.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace common {

void UnsentBytes::Clear() {
    m_Bytes.clear();
    m_Next = 0;
    m_Borrowed = nullptr;
    m_BorrowedLength = 0;
}

void UnsentBytes::Keep() {
    if (m_BorrowedLength == 0)
        return;
    // With an unsent rest the storage is not rewound, and the insert below appends behind that
    // rest, which keeps the stream in order.
    if (KeptSize() == 0) {
        m_Bytes.clear();  // the storage is reused from its start
        m_Next = 0;
    }
    m_Bytes.insert(m_Bytes.end(), m_Borrowed, m_Borrowed + m_BorrowedLength);
    m_Borrowed = nullptr;
    m_BorrowedLength = 0;
}

namespace {

// One send without waiting: the count taken, 0 when the socket has no room,
// -1 when it failed.
long SendSome(int fd, const uint8_t* bytes, std::size_t count) {
    for (;;) {
        const ssize_t sent = ::send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
            return static_cast<long>(sent);
        // Returned as 0 it would read as a full socket, and SendWaiting would poll and try again.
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
        // The copied bytes are older than the borrowed ones.
        const bool kept = KeptSize() != 0;
        const uint8_t* bytes = kept ? m_Bytes.data() + m_Next : m_Borrowed;
        const long sent = SendSome(fd, bytes, kept ? KeptSize() : m_BorrowedLength);
        if (sent < 0) {
            Clear();
            return Progress::kFailed;
        }
        if (sent == 0)
            return Progress::kNoRoom;
        if (kept) {
            // With 10 bytes kept and m_Next at 4, sending 6 makes KeptSize 0, and the next round
            // turns to the borrowed bytes.
            m_Next += static_cast<std::size_t>(sent);
        } else {
            m_Borrowed += sent;
            m_BorrowedLength -= static_cast<std::size_t>(sent);
        }
    }
    Clear();
    return Progress::kDone;
}

UnsentBytes::Progress UnsentBytes::Offer(int fd, const uint8_t* bytes, std::size_t length) {
    // An empty offer borrows nothing and just retries the older bytes.
    if (bytes != nullptr && length != 0) {
        m_Borrowed = bytes;
        m_BorrowedLength = length;
    }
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
                // The rest may still be borrowed here, so the caller needs Keep or Clear before
                // its buffer goes.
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
