#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
// own lock stays free for its receive path and every other call. The
// transport's Close ends the wait through a wake of the writers' own
// (WakeForClose), which no other thread waits on or drains; a socket the
// transport gives up (shut down first) ends it too.
//
// The transport's lock is held only for the socket's own calls: no byte of a
// frame is copied under it. A writer that waits sends the rest of its frame
// from the caller's bytes, which stay until it returns; one that does not
// wait copies the rest (KeepTail) once it has let go of the transport's lock.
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

    // The transport's Close, on any thread, under any lock; never blocks.
    // Runs `markClosing`, which marks the transport closing (clears the flag
    // a writer looks at before it writes), then ends the wait of every writer
    // that took ClosesSoFar() before. The socket's shutdown, by the Close or
    // by a thread that saw the mark, may come before or after.
    template <class MarkClosing>
    void WakeForClose(MarkClosing&& markClosing) {
        // Counted on both sides of the mark: a writer that meets the
        // shutdown knows a Close began, one that meets the wake that it is
        // for a write that was under way before the mark.
        ++m_ClosesBegun;
        markClosing();
        ++m_Closes;
        m_CloseWake.Signal();
    }
    // The Closes so far: a writer takes it before it looks whether the
    // transport is closing, and hands it to Finish.
    uint64_t ClosesSoFar() const { return m_Closes.load(); }

    // Under Mutex() and the transport's lock, with `fd` the socket of
    // connection `connection`: the bytes (may be none) go after those kept
    // and as far as the socket has room now; the rest is not copied. kAll;
    // kFailed (also when the process is out of descriptors for `waitFd`); or
    // kKept, and then, once the caller has let go of its lock: with
    // `waitFd`, a descriptor to wait on, Finish; without, KeepTail. Until
    // then the caller's bytes stay as they are.
    Sent Start(int fd, uint64_t connection, const uint8_t* bytes, std::size_t length, int* waitFd);
    // Under Mutex() only, after a Start without `waitFd` that gave kKept:
    // copies the rest of the frame to the kept bytes, so that the caller's
    // bytes may go. Never blocks; the copy of a big frame takes a while,
    // which is why it waits until the transport's lock is let go.
    void KeepTail() { m_Kept.Keep(); }
    // Under Mutex() only: waits for room on `waitFd` (then closed) and sends
    // the kept bytes, then the rest of the frame from the caller's bytes.
    // kSent; kWoken when a Close that was not over when the writer took
    // `closesSeen` (ClosesSoFar()) ended the wait, by its wake or by the
    // socket's shutdown (the rest is dropped); kFailed. A wake left from an
    // earlier Close is drained and the wait goes on. Nothing of the caller's
    // bytes is left when it returns.
    SendResult Finish(int waitFd, uint64_t closesSeen);

    // For a writer that must know when a frame's first byte goes: it writes
    // only once the socket takes bytes at once. Under Mutex() and the
    // transport's lock, with `fd` the socket of connection `connection`:
    // kNow when nothing is kept for the connection and the socket has room
    // (or has ended, which the write then reports); kNone when bytes are
    // kept (they go first) or the look failed; else kWait, and then, when
    // `waitFd` is given, a descriptor to wait on (WaitForRoom) once the
    // caller has let go of its lock (kNone when there is none to be had).
    enum class Room { kNow, kWait, kNone };
    Room LookForRoom(int fd, uint64_t connection, int* waitFd);
    // Under Mutex() only: waits until `waitFd` (then closed) has room. False
    // when a Close that was not over when the writer took `closesSeen`
    // (ClosesSoFar()) ended the wait, or the wait failed.
    bool WaitForRoom(int waitFd, uint64_t closesSeen);

    // Under Mutex(): LookForRoom and, with `wait`, WaitForRoom, as a
    // transport makes them. `look(fd, connection)` takes the transport's lock
    // and returns it, with the socket and its connection set (fd -1 when
    // there is none or the transport is closing); the lock goes before the
    // wait. True when a frame's first byte may go now.
    template <class Look>
    bool RoomForFrame(bool wait, Look&& look) {
        // Taken before the transport is looked at, as a send takes it.
        const uint64_t closes = ClosesSoFar();
        int waitFd = -1;
        {
            int fd = -1;
            uint64_t connection = 0;
            const auto lock = look(fd, connection);
            if (fd < 0)
                return false;
            switch (LookForRoom(fd, connection, wait ? &waitFd : nullptr)) {
                case Room::kNow:
                    return true;
                case Room::kWait:
                    if (wait)
                        break;
                    return false;
                case Room::kNone:
                    return false;
            }
        }
        return WaitForRoom(waitFd, closes);
    }

private:
    std::mutex m_Mutex;
    UnsentBytes m_Kept;      // under m_Mutex
    uint64_t m_KeptFor = 0;  // the connection m_Kept belongs to
    // Waited on and drained only by a writer, under m_Mutex: a Close's wake
    // is never taken by another thread.
    WakeEvent m_CloseWake;
    // Closes begun (before their mark) and done (after it); m_ClosesBegun is
    // never behind m_Closes.
    std::atomic<uint64_t> m_ClosesBegun{0};
    std::atomic<uint64_t> m_Closes{0};
};

}  // namespace common
