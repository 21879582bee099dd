/*
 * Opens a TCP or UDP socket to an endpoint with a bounded wait, and leaves reading and writing to
 * the socket base class. Connect resolves the host, createSocket makes a non-blocking descriptor,
 * and connectServer starts the connect, waits for it to end and asks the socket for the outcome.
 * The steps share m_Socket, and m_Connected is set only after they have all succeeded. A failed
 * lookup returns without the pause that follows a failed socket or connect.
 */
#include "Kestrune/connection/NetworkConnection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "Kestrune/utils/LogUtils.h"
#include "common/SocketWait.h"

namespace kestrune {
namespace {

constexpr int kConnectWaitMs = 2000;
constexpr std::chrono::milliseconds kFailurePause{500};
constexpr int kLargeWrite = 2048;

}  // namespace

NetworkConnection::NetworkConnection(const NetworkEndpoint& endpoint)
    : SocketConnection("NetworkConnection"), m_Endpoint(endpoint) {}

NetworkConnection::~NetworkConnection() {
    Close();
}

// The write path passes the number of bytes actually sent, not the number requested: 2047 are
// logged in full and 2048 only by size.
bool NetworkConnection::logsBytesOf(int count) const {
    return count < kLargeWrite;
}

bool NetworkConnection::Connect() {
    closeSocket();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = m_Endpoint.udp == 1 ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = m_Endpoint.udp == 1 ? IPPROTO_UDP : IPPROTO_TCP;
    // The port is already a decimal number, so no service-name lookup is needed.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(m_Endpoint.port);
    const int resolved = ::getaddrinfo(m_Endpoint.host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0 || found == nullptr) {
        LogMessage(kLogWarn, __FILE__, __LINE__, "NetworkConnection::Connect",
                   "addr is invalid, errCode : %d", resolved);
        return false;
    }
    // The address belongs to the lookup result, so the list can be freed only after connectServer
    // has used it. The && keeps connectServer from running without a socket.
    const bool connected = createSocket(found->ai_family, found->ai_socktype, found->ai_protocol) &&
                           connectServer(found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    if (connected) {
        m_Connected.store(true);
        return true;
    }
    closeSocket();
    std::this_thread::sleep_for(kFailurePause);
    return false;
}

bool NetworkConnection::createSocket(int family, int socketType, int protocol) {
    m_Socket = ::socket(family, socketType | SOCK_CLOEXEC, protocol);
    if (m_Socket < 0)
        return false;
    const int on = 1;
    if (::setsockopt(m_Socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        closeSocket();
        return false;
    }
    // Frames should leave at once instead of being held back to be merged with later ones. The
    // result is ignored because a failure costs only delay, not correctness.
    if (socketType == SOCK_STREAM)
        ::setsockopt(m_Socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!common::SetNonBlocking(m_Socket, true)) {
        closeSocket();
        return false;
    }
    return true;
}

bool NetworkConnection::connectServer(const void* address, unsigned addressLength) {
    if (::connect(m_Socket, static_cast<const sockaddr*>(address), addressLength) == 0)
        return true;
    const int error = errno;
    // On a non-blocking socket EINPROGRESS means the connect goes on in the background. A UDP
    // connect only fixes the peer, so it normally returns 0 above.
    if (error != EINPROGRESS && error != EAGAIN) {
        LogMessage(kLogWarn, __FILE__, __LINE__, "NetworkConnection::connectServer",
                   "connect failed, errCode : %d", error);
        return false;
    }
    switch (common::WaitForFd(m_Socket, POLLOUT, nullptr, kConnectWaitMs)) {
        case common::WaitResult::kReady:
            break;
        case common::WaitResult::kTimedOut:
            LogMessage(kLogInfo, __FILE__, __LINE__, "NetworkConnection::connectServer",
                       "connect timeout, errCode : %d", ETIMEDOUT);
            return false;
        default:
            LogMessage(kLogInfo, __FILE__, __LINE__, "NetworkConnection::connectServer",
                       "connect error, errCode : %d", errno);
            return false;
    }
    // A writable socket shows only that the attempt has ended, not that it worked. SO_ERROR holds
    // the outcome: 0 when connected, or a code such as ECONNREFUSED.
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(m_Socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        pending = errno;
    if (pending == 0)
        return true;
    LogMessage(kLogInfo, __FILE__, __LINE__, "NetworkConnection::connectServer",
               "connect timeout, errCode : %d", pending);
    return false;
}

void NetworkConnection::Close() {
    closeSocket();
}

}  // namespace kestrune
