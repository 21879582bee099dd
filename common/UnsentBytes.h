#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/SocketWait.h"

namespace common {

// The bytes a transport has taken for its link but not written yet: the end
// of a frame that met a full send buffer, or a whole frame a caller handed
// over without waiting. They go before every later byte, so the stream the
// box reads stays whole frames even when a writer may not wait for room.
//
// A frame's bytes are not copied when they are offered: what finds no room
// stays where the caller has it (borrowed) until it is sent, dropped, or
// copied by Keep. A writer that waits for room never copies; one that may
// not wait copies once it has let go of the transport's lock, so that a big
// frame's copy holds up no other call.
//
// Not locked: the transport's writer (one at a time) owns it.
class UnsentBytes {
public:
    enum class Progress {
        kDone,    // nothing is left
        kNoRoom,  // the link took what it had room for; the rest waits
        kFailed,  // the link failed (errno says why); the bytes are dropped
    };

    bool Empty() const { return KeptSize() == 0 && m_BorrowedLength == 0; }
    std::size_t Size() const { return KeptSize() + m_BorrowedLength; }
    // Drops every byte, the borrowed ones too.
    void Clear();

    // Sends the bytes, oldest first, on a non-blocking stream socket (never
    // SIGPIPE), as far as it has room now.
    Progress SendNow(int fd);
    // The bytes go after those unsent, as far as the socket has room now;
    // the rest is borrowed: the caller keeps `bytes` as they are until they
    // are sent (SendNow, SendWaiting), dropped (Clear, a failure) or copied
    // (Keep). Nothing may be borrowed still: a writer ends each write so.
    Progress Offer(int fd, const uint8_t* bytes, std::size_t length);
    // Copies the borrowed bytes, so that the caller's may go. The copy of a
    // big frame takes a while: no other lock than the writer's is held.
    void Keep();

    // Sends every byte on a non-blocking stream socket, waiting in poll for
    // room: kSent when all went; kWoken when `wake` (may be null) ended a
    // wait, the bytes still unsent; kFailed (errno says why) with the bytes
    // dropped. No time limit of its own.
    SendResult SendWaiting(int fd, const WakeEvent* wake);

private:
    std::size_t KeptSize() const { return m_Bytes.size() - m_Next; }

    std::vector<uint8_t> m_Bytes;  // copied: they go first
    std::size_t m_Next = 0;        // the first byte of m_Bytes not yet written
    // The caller's bytes, after those of m_Bytes.
    const uint8_t* m_Borrowed = nullptr;
    std::size_t m_BorrowedLength = 0;
};

}  // namespace common
