#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/SocketWait.h"
#include "common/UnsentBytes.h"

namespace common {

// The writing side of a transport over a non-blocking stream socket whose
// peer (the box) may stop reading. Frames go whole and in order, one writer
// at a time. A writer that must not wait sends what the socket takes now and
// leaves the rest kept, which goes before any later byte of the same
// connection (and never to a later one). A writer that may wait does so on
// a descriptor of its own, holding only the writers' lock: the transport's
// own lock stays free for its receive path and every other call, and a
// socket the transport gives up (shut down first) ends the wait.
class SocketFrameWriter {
public:
    enum class Sent {
        kAll,     // every byte went, the kept ones first
        kKept,    // the socket has no room for the rest, which is kept
        kFailed,  // the socket failed (errno says why): nothing is kept
    };

    // Held by a writer for a whole frame, its wait for room included; taken
    // before the transport's lock.
    std::mutex& Mutex() { return m_Mutex; }

    // Whether a frame can go without waiting: no writer holds the lock (one
    // that waits for room does) and nothing is kept for `connection`.
    bool ReadyForFrame(uint64_t connection);
    // Under Mutex(): whether bytes are kept for `connection`.
    bool Keeps(uint64_t connection) const { return !m_Kept.Empty() && m_KeptFor == connection; }
    // Under Mutex(): drops what is kept (the connection is gone).
    void Clear() { m_Kept.Clear(); }

    // Under Mutex() and the transport's lock, with `fd` the socket of
    // connection `connection`: the bytes (may be none) go after those kept
    // and as far as the socket has room now. kAll; kFailed (also when the
    // process is out of descriptors for `waitFd`); or kKept, and then, when
    // `waitFd` is given, a descriptor to wait on for Finish once the caller
    // has let go of its lock.
    Sent Start(int fd, uint64_t connection, const uint8_t* bytes, std::size_t length, int* waitFd);
    // Under Mutex() only: waits for room on `waitFd` (then closed) and sends
    // the kept bytes: kSent; kWoken when the wake event ended the wait (the
    // rest is dropped); kFailed. When the wake event ends a wait,
    // `wokenInVain` (may be empty) says whether that wake was not meant for
    // this connection (it drains it): the wait goes on.
    SendResult Finish(int waitFd, const WakeEvent* wake, const std::function<bool()>& wokenInVain = {});

private:
    std::mutex m_Mutex;
    UnsentBytes m_Kept;      // under m_Mutex
    uint64_t m_KeptFor = 0;  // the connection m_Kept belongs to
};

}  // namespace common
