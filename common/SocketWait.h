#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace common {

// The waits that the transports of both libraries build their receive
// threads, writes and connects on: every wait sits in poll on the socket and
// on a wake event, so a close ends it at once. (A receive thread may watch
// its socket for a few microseconds before it waits: ReceiveSpin.)

// Wakes threads waiting in poll. Level-triggered: once signalled it stays
// readable until Drain, so a waiter that starts after the signal still sees
// it. The usual use: Close signals it, the start of the next connection
// drains it.
class WakeEvent {
public:
    // Without a descriptor (the process is out of them) Fd is -1 and waits
    // end only on their own descriptor or time-out.
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    int Fd() const { return m_Fd; }
    void Signal();
    void Drain();

private:
    const int m_Fd;
};

enum class WaitResult {
    kReady,  // the descriptor has one of the events, or a hang-up or error
             // that the caller's next read or write reports
    kWoken,  // the wake event is signalled (wins over kReady)
    kTimedOut,
    kFailed,  // poll failed; errno says why
};

// Waits until `fd` reports one of `events` (POLLIN, POLLOUT), `wake` (may be
// null) is signalled, or `timeoutMs` passes (negative: no limit). A signal
// handler interrupting the wait restarts it with the time left.
WaitResult WaitForFd(int fd, short events, const WakeEvent* wake, int timeoutMs);

enum class ReadWait {
    kReadable,  // bytes to read
    kEnded,     // a hang-up or error on the socket (the end of the stream,
                // a reset), for the receive thread to handle
    kWoken,     // the wake event is signalled, or poll failed
    kTimedOut,  // `until` passed, or a signal handler ran: look again
};

// A caller's wait to read from a stream socket in its receive thread's place
// (ReadTurn): until `fd` has bytes or ends, `wake` (may be null) is
// signalled, or `until` passes.
ReadWait WaitToRead(int fd, const WakeEvent* wake, std::chrono::steady_clock::time_point until);

enum class SendResult {
    kSent,    // every byte went
    kWoken,   // the wake event ended a wait for room
    kFailed,  // a send or the wait failed; errno says why (a send of 0 bytes: EPIPE)
};

// Sets or clears O_NONBLOCK; false with errno on failure.
bool SetNonBlocking(int fd, bool on);

// The IPv4 socket address of a dotted text and a port. False for anything but
// a dotted IPv4 address, and for 255.255.255.255: that is how the settings'
// absent address (-1) reads, and it must never be connected to.
bool ParseIpv4Address(const char* text, uint16_t port, sockaddr_in& address);

enum class ConnectResult {
    kConnectedAtOnce,  // connect succeeded without waiting
    kConnected,        // connected within the time-out
    kFailed,           // connect refused at once; *error holds errno
    kWaitFailed,       // the wait failed; *error holds errno
    kTimedOut,         // still pending when the time-out ran out
    kPendingError,     // the connect finished with an error; *error holds it
    kWoken,            // the wake event ended the wait
};

// Connects the non-blocking socket `fd` to `address`, waiting at most
// `timeout` (and, when `wake` is given, until it is signalled) for the
// connect to finish. Logs nothing: the callers each log in their own words.
// The socket is left as it is on every outcome (the caller closes it).
ConnectResult ConnectWithTimeout(int fd, const sockaddr_in& address, std::chrono::milliseconds timeout,
                                 const WakeEvent* wake, int* error);

inline bool IsConnected(ConnectResult result) {
    return result == ConnectResult::kConnectedAtOnce || result == ConnectResult::kConnected;
}

}  // namespace common
