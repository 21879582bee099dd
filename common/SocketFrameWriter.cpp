#include "common/SocketFrameWriter.h"

#include <fcntl.h>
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

SendResult SocketFrameWriter::Finish(int waitFd, const WakeEvent* wake,
                                     const std::function<bool()>& wokenInVain) {
    SendResult result = m_Kept.SendWaiting(waitFd, wake);
    while (result == SendResult::kWoken && wokenInVain && wokenInVain())
        result = m_Kept.SendWaiting(waitFd, wake);
    if (result == SendResult::kWoken)
        m_Kept.Clear();
    const int error = errno;
    ::close(waitFd);
    errno = error;
    return result;
}

}  // namespace common
