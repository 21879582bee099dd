#pragma once

// The TCP buffers of the test's own network namespace: capped, as on a link
// to a box with a small receive window, and watched through /proc/net/tcp,
// so that a test knows when a peer that stopped reading has let the buffers
// fill, without guessing a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// For the sockets made afterwards: caps the send buffers at `limits` ("min
// default max", bytes; net.ipv4.tcp_wmem) and keeps every receive buffer at
// the default of `limits`, so that the receive window stays small (the
// same min and default in tcp_rmem, tcp_moderate_rcvbuf off). The receive
// buffers' maximum stays far above: one at its maximum drops a segment it
// had offered room for once small segments take more memory than their
// bytes (below it the kernel grows the buffer instead), and the sender
// sends that segment again only when its retransmission timer runs out,
// which backs off while the peer reads nothing: 13 s after a 20 s stop.
// Refuses (false, the reason in *error) unless the process is in a network
// namespace of its own, one with no interface but loopback: the host's
// settings are never touched.
bool CapTcpBuffers(const std::string& limits, std::string* error);

// One TCP socket of this namespace as /proc/net/tcp (and tcp6) lists it.
struct TcpSocketQueues {
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    int state = 0;              // 1 established, 10 listening
    uint32_t sendQueue = 0;     // written, not yet taken by the peer (tx_queue)
    uint32_t receiveQueue = 0;  // arrived, not yet read (rx_queue)
    unsigned long inode = 0;
};
std::vector<TcpSocketQueues> TcpSockets();

// How full the established connections to a local server port are.
struct ConnectionQueues {
    uint32_t clientSend = 0;     // the clients' send queues
    uint32_t serverReceive = 0;  // the server's receive queues
    bool operator==(const ConnectionQueues&) const = default;
};
ConnectionQueues QueuesOfConnectionsTo(uint16_t serverPort);

// Waits until the connections to `serverPort` are stalled, as when the
// server stopped reading and the client keeps writing: both queues
// non-empty and unchanged for `settle`. The queues then, or nullopt when
// `timeout` passed first. Looks every 10 ms.
std::optional<ConnectionQueues> WaitUntilStalled(uint16_t serverPort, std::chrono::milliseconds settle,
                                                 std::chrono::milliseconds timeout);

// Waits until nothing is queued either way on the connections to
// `serverPort` for `settle`: each end has read all the other wrote. False
// when `timeout` passed first.
bool WaitUntilIdle(uint16_t serverPort, std::chrono::milliseconds settle, std::chrono::milliseconds timeout);

// Shuts down this process's connections to a local server port in both
// directions, as a link that drops: every call blocked on one of them
// returns. For a test that must end although the code under test holds on
// for good. How many it shut down.
int ShutDownConnectionsTo(uint16_t serverPort);

}  // namespace testsupport
