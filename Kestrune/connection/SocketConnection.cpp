/*
 * Moves raw bytes over a non-blocking socket that a derived class has opened and stored in
 * m_Socket. A write repeats until everything has gone, the send buffer stays full past a deadline,
 * or an error stops it; a read makes a single attempt. closeSocket resets the descriptor and the
 * connected flag together, and from then on reads and writes return -1 until the derived class
 * connects again. Log lines carry the derived class's name.
 */
#include "Kestrune/connection/SocketConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "Kestrune/utils/LogUtils.h"
#include "common/SocketWait.h"

namespace kestrune {
namespace {

// Sync pair, target, source, LEN, serial, command, sub-command.
constexpr std::size_t kFrameHeaderBytes = 9;
// How long a write waits for room in the socket's send buffer.
constexpr std::chrono::milliseconds kSendRoomWait{2000};

}  // namespace

// The high half of each byte comes first, so 0x4F becomes "4f". A null pointer gives an empty text
// whatever the count.
std::string toHexText(const uint8_t* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; bytes != nullptr && i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

SocketConnection::~SocketConnection() {
    closeSocket();
}

std::string SocketConnection::function(const char* method) const {
    return std::string(m_ClassName) + "::" + method;
}

// Repeated calls are harmless because the descriptor is set to -1 after closing. Otherwise a
// second close could hit an unrelated file that had been given the same number.
void SocketConnection::closeSocket() {
    if (m_Socket >= 0) {
        ::close(m_Socket);
        m_Socket = -1;
    }
    m_Connected.store(false);
}

bool SocketConnection::logsBytesOf(int) const {
    return true;
}

int SocketConnection::writeData(const uint8_t* bytes, int count, bool secret) {
    if (m_Socket < 0)
        return -1;
    if (bytes == nullptr || count <= 0)
        return 0;
    // A frame goes whole or not at all as far as we can help it: a short send
    // waits for room (bounded), instead of leaving the box half a frame.
    const auto deadline = std::chrono::steady_clock::now() + kSendRoomWait;
    std::size_t sent = 0;
    int error = 0;
    while (sent < static_cast<std::size_t>(count)) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // would by default end the process.
        const ssize_t n =
            ::send(m_Socket, bytes + sent, static_cast<std::size_t>(count) - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The deadline covers the whole write, not each wait: if earlier waits took 1500 ms,
            // this one gets at most 500 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() > 0 &&
                common::WaitForFd(m_Socket, POLLOUT, nullptr, static_cast<int>(left.count())) ==
                    common::WaitResult::kReady) {
                continue;
            }
            break;  // no room in time: what went is reported
        }
        // errno is copied at once, since closing and logging may change it before it is reported.
        error = n < 0 ? errno : 0;
        break;
    }
    // Bytes already sent take precedence over an error: if 100 of 300 went out before a failure,
    // the result is 100 and the socket stays open. Callers must therefore compare the result with
    // count.
    if (sent > 0) {
        if (logsBytesOf(static_cast<int>(sent))) {
            // With secret set, a 40-byte write shows its first 9 bytes as 18 digits, followed by
            // "...".
            const std::size_t shown = secret ? std::min<std::size_t>(sent, kFrameHeaderBytes) : sent;
            const std::string hex = toHexText(bytes, shown) + (shown < sent ? "..." : "");
            LogMessage(kLogInfo, __FILE__, __LINE__, function("writeData").c_str(), "send : %s", hex.c_str());
        } else {
            LogMessage(kLogInfo, __FILE__, __LINE__, function("writeData").c_str(), "send msg ok , size : %d",
                       static_cast<int>(sent));
        }
        return static_cast<int>(sent);
    }
    // Nothing was sent, but no error occurred either, as when the buffer stayed full until the
    // deadline. The socket stays open and the caller may try again.
    if (error == 0)
        return 0;
    closeSocket();
    LogMessage(kLogWarn, __FILE__, __LINE__, function("writeData").c_str(), "socket error, errCode : %d",
               error);
    return -1;
}

int SocketConnection::readData(uint8_t* buffer, int size) {
    if (m_Socket < 0)
        return -1;
    if (buffer == nullptr || size <= 0)
        return 0;
    const ssize_t got = ::recv(m_Socket, buffer, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (got > 0) {
        LogMessage(kLogInfo, __FILE__, __LINE__, function("readData").c_str(), "recv : %s",
                   toHexText(buffer, static_cast<std::size_t>(got)).c_str());
        return static_cast<int>(got);
    }
    // On a stream, a result of 0 means the peer has closed its side, so no more data will come.
    if (got == 0) {
        closeSocket();
        LogMessage(kLogWarn, __FILE__, __LINE__, function("readData").c_str(), "socket disconnect");
        return 0;
    }
    const int error = errno;
    // These codes mean that nothing is waiting or that a signal interrupted the call; the
    // connection itself is intact.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
        return 0;
    closeSocket();
    LogMessage(kLogWarn, __FILE__, __LINE__, function("readData").c_str(), "socket error, errCode : %d",
               error);
    return -1;
}

}  // namespace kestrune
