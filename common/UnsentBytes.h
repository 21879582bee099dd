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
// Not locked: the transport's writer (one at a time) owns it.
class UnsentBytes {
public:
    enum class Progress {
        kDone,    // nothing is left
        kNoRoom,  // the link took what it had room for; the rest waits
        kFailed,  // the link failed (errno says why); the bytes are dropped
    };

    bool Empty() const { return m_Next == m_Bytes.size(); }
    std::size_t Size() const { return m_Bytes.size() - m_Next; }
    void Clear();
    void Append(const uint8_t* bytes, std::size_t length);

    // Sends the bytes, oldest first, on a non-blocking stream socket (never
    // SIGPIPE), as far as it has room now.
    Progress SendNow(int fd);
    // The bytes go after those kept, as far as the socket has room now; the
    // rest is kept. With nothing kept, they are sent from where they are.
    Progress Offer(int fd, const uint8_t* bytes, std::size_t length);

    // Sends every byte on a non-blocking stream socket, waiting in poll for
    // room: kSent when all went; kWoken when `wake` (may be null) ended a
    // wait, the bytes still kept; kFailed (errno says why) with the bytes
    // dropped. No time limit of its own.
    SendResult SendWaiting(int fd, const WakeEvent* wake);

private:
    std::vector<uint8_t> m_Bytes;
    std::size_t m_Next = 0;  // the first byte not yet written
};

}  // namespace common
