#include "common/SocketFrameWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace common {
namespace {

// A descriptor of the same socket for a writer that waits for room without
// the transport's lock: the transport may close its own descriptor
// meanwhile (it shuts the socket down first, which ends the wait). -1 when
// the process is out of descriptors.
int DuplicateForWait(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

bool SocketFrameWriter::ReadyForFrame(uint64_t connection) {
    std::unique_lock<std::mutex> writing(m_Mutex, std::try_to_lock);
    if (!writing.owns_lock())
        return false;  // a writer waits for room
    return !Keeps(connection);
}

SocketFrameWriter::Sent SocketFrameWriter::Start(int fd, uint64_t connection, const uint8_t* bytes,
                                                 std::size_t length, int* waitFd) {
    if (waitFd != nullptr)
        *waitFd = -1;
    if (m_KeptFor != connection)
        m_Kept.Clear();  // the end of a frame of an earlier connection
    m_KeptFor = connection;
    // The send is tried first: a socket with room needs no poll.
    switch (m_Kept.Offer(fd, bytes, length)) {
        case UnsentBytes::Progress::kDone:
            return Sent::kAll;
        case UnsentBytes::Progress::kFailed:
            return Sent::kFailed;
        case UnsentBytes::Progress::kNoRoom:
            break;
    }
    if (waitFd != nullptr) {
        *waitFd = DuplicateForWait(fd);
        if (*waitFd < 0) {
            const int error = errno;
            m_Kept.Clear();
            errno = error;
            return Sent::kFailed;
        }
    }
    return Sent::kKept;
}

SocketFrameWriter::Room SocketFrameWriter::LookForRoom(int fd, uint64_t connection, int* waitFd) {
    if (waitFd != nullptr)
        *waitFd = -1;
    if (Keeps(connection))
        return Room::kNone;
    switch (WaitForFd(fd, POLLOUT, nullptr, 0)) {
        case WaitResult::kReady:
            return Room::kNow;
        case WaitResult::kTimedOut:
            break;
        default:
            return Room::kNone;
    }
    if (waitFd != nullptr) {
        *waitFd = DuplicateForWait(fd);
        if (*waitFd < 0)
            return Room::kNone;
    }
    return Room::kWait;
}

bool SocketFrameWriter::WaitForRoom(int waitFd, uint64_t closesSeen) {
    bool room = false;
    for (;;) {
        const WaitResult result = WaitForFd(waitFd, POLLOUT, &m_CloseWake, -1);
        if (result == WaitResult::kWoken) {
            // As in Finish: a wake left from an earlier Close is not for
            // this writer.
            m_CloseWake.Drain();
            if (m_Closes.load() == closesSeen)
                continue;
        }
        room = result == WaitResult::kReady && m_ClosesBegun.load() == closesSeen;
        break;
    }
    ::close(waitFd);
    return room;
}

SendResult SocketFrameWriter::Finish(int waitFd, uint64_t closesSeen) {
    SendResult result = m_Kept.SendWaiting(waitFd, &m_CloseWake);
    while (result == SendResult::kWoken) {
        // Writers come one at a time: the wake is drained by the only thread
        // that waits on it. Left from a Close that was over before this
        // writer looked (the transport was not closing then), it is not for
        // this write.
        m_CloseWake.Drain();
        if (m_Closes.load() != closesSeen)
            break;
        result = m_Kept.SendWaiting(waitFd, &m_CloseWake);
    }
    // The socket's shutdown after a Close's mark may end the wait before the
    // Close's wake does (the receive thread that saw the mark gives the
    // socket up): that is still the Close's end.
    if (result == SendResult::kFailed && m_ClosesBegun.load() != closesSeen)
        result = SendResult::kWoken;
    if (result == SendResult::kWoken)
        m_Kept.Clear();
    const int error = errno;
    ::close(waitFd);
    errno = error;
    return result;
}

}  // namespace common
