/*
 * Carries one short request and its answer over TCP, Bluetooth or a serial line, blocking the
 * calling thread meanwhile. QuerySerialInfo drives the exchange: it checks that the probe is open,
 * sends the fixed request, receives into a local buffer and has SerialInfoText cut the text out of
 * the answer. The two socket classes share SocketSend and SocketRecv and differ in how they
 * connect and in their send failure code; the serial class works through its port object instead.
 * A socket object owns its descriptor, with -1 meaning not open, and no lock guards it.
 */
#include "common/CommUtils.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/SocketWait.h"
#include "platform/RfcommConnector.h"

namespace common {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTcpConnectTimeout{5000};
constexpr uint32_t kSerialWriteWaitMs = 2000;
// A pause this long on the line ends a serial answer.
constexpr uint32_t kSerialQuietMs = 50;
constexpr int32_t kProbeAnswerSize = 1024;
constexpr int32_t kProbeAnswerSeconds = 3;

// Send and Recv of the two socket probes.
int32_t SocketSend(int fd, const uint8_t* bytes, int32_t length, int32_t failure) {
    // Tested before the arguments, so a closed probe gives 0 whatever it is passed, while
    // `failure` (-1 for TCP, -2 for Bluetooth) tells of a send that went wrong on an open one.
    if (fd < 0)
        return 0;
    if (bytes == nullptr || length <= 0)
        return failure;
    const ssize_t sent = ::send(fd, bytes, static_cast<size_t>(length), MSG_NOSIGNAL);
    // A partial send counts as a failure and the rest is not retried, though the bytes already
    // accepted may still reach the box.
    return sent == length ? length : failure;
}

int32_t SocketRecv(int fd, uint8_t* buffer, int32_t size, int32_t timeoutSeconds) {
    if (fd < 0)
        return 0;
    if (buffer == nullptr || size <= 0)
        return -1;
    // The deadline is fixed once, so a signal does not restart the wait: with 3 s allowed and an
    // interruption after 1 s, the next poll gets about 2000 ms.
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(timeoutSeconds, 0));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (ready == 0)
            return 0;
        break;
    }
    ssize_t count = 0;
    do {
        // The socket may be in blocking mode, and readiness can vanish between poll and recv.
        // MSG_DONTWAIT then yields EAGAIN, reported below as nothing received, instead of blocking
        // beyond the deadline.
        count = ::recv(fd, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return static_cast<int32_t>(count);
}

}  // namespace

// ---- CCommUtils ----

void CCommUtils::OpenSerial(const char* /*portName*/) {}
void CCommUtils::OpenBluetooth(uint32_t /*addressLow*/, uint32_t /*addressHigh*/, bool /*keepBlocking*/) {}
void CCommUtils::OpenTcp(const char* /*ipv4Text*/, uint16_t /*port*/) {}
CCommUtils::~CCommUtils() = default;

// ---- CTcpSocketUtils ----

CTcpSocketUtils::CTcpSocketUtils(const char* ipv4Text, uint16_t port) {
    CTcpSocketUtils::OpenTcp(ipv4Text, port);
}

CTcpSocketUtils::~CTcpSocketUtils() {
    CTcpSocketUtils::Close();
}

void CTcpSocketUtils::OpenTcp(const char* ipv4Text, uint16_t port) {
    Close();
    sockaddr_in address{};
    if (!ParseIpv4Address(ipv4Text, port, address))
        return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const int on = 1;
    // Non-blocking mode has to come before the connect, since a blocking connect would wait for
    // the system's own limit instead of kTcpConnectTimeout. The chain stops at the first step that
    // fails, and the one close below serves them all.
    const bool connected = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                           SetNonBlocking(fd, true) &&
                           IsConnected(ConnectWithTimeout(fd, address, kTcpConnectTimeout, nullptr, nullptr));
    // Blocking again for the exchange, as the connect of the original.
    if (!connected || !SetNonBlocking(fd, false)) {
        ::close(fd);
        return;
    }
    m_Socket = fd;
}

bool CTcpSocketUtils::IsOpen() {
    return m_Socket != -1;
}

int32_t CTcpSocketUtils::Send(const uint8_t* bytes, int32_t length) {
    return SocketSend(m_Socket, bytes, length, -1);
}

int32_t CTcpSocketUtils::Recv(uint8_t* buffer, int32_t size, int32_t timeoutSeconds) {
    return SocketRecv(m_Socket, buffer, size, timeoutSeconds);
}

void CTcpSocketUtils::Close() {
    if (m_Socket == -1)
        return;
    ::close(m_Socket);
    // Makes a second Close harmless: the destructor closes again after an explicit Close, and by
    // then the old number may belong to another descriptor of the process.
    m_Socket = -1;
}

// ---- CBluToothSocketUtils ----

CBluToothSocketUtils::CBluToothSocketUtils(uint32_t addressLow, uint32_t addressHigh, bool keepBlocking) {
    CBluToothSocketUtils::OpenBluetooth(addressLow, addressHigh, keepBlocking);
}

CBluToothSocketUtils::~CBluToothSocketUtils() {
    CBluToothSocketUtils::Close();
}

void CBluToothSocketUtils::OpenBluetooth(uint32_t addressLow, uint32_t addressHigh, bool keepBlocking) {
    Close();
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined. High 0x0011 and low
    // 0x22334455 give 0x001122334455.
    const uint64_t address = static_cast<uint64_t>(addressHigh) << 32 | addressLow;
    int error = 0;
    const auto connector = platform::CurrentRfcommConnector();
    const int fd = connector ? connector->Connect(address, error) : -1;
    if (fd < 0) {
        std::fprintf(stderr, "connect failed: %d\n", connector ? error : ENODEV);
        return;
    }
    if (!keepBlocking && !SetNonBlocking(fd, true)) {
        ::close(fd);
        return;
    }
    m_Socket = fd;
}

bool CBluToothSocketUtils::IsOpen() {
    return m_Socket != -1;
}

int32_t CBluToothSocketUtils::Send(const uint8_t* bytes, int32_t length) {
    return SocketSend(m_Socket, bytes, length, -2);
}

int32_t CBluToothSocketUtils::Recv(uint8_t* buffer, int32_t size, int32_t timeoutSeconds) {
    return SocketRecv(m_Socket, buffer, size, timeoutSeconds);
}

void CBluToothSocketUtils::Close() {
    if (m_Socket == -1)
        return;
    ::close(m_Socket);
    m_Socket = -1;
}

// ---- CSerialUtils ----

CSerialUtils::CSerialUtils(const char* portName) {
    CSerialUtils::OpenSerial(portName);
}

CSerialUtils::~CSerialUtils() {
    CSerialUtils::Close();
}

void CSerialUtils::OpenSerial(const char* portName) {
    if (portName == nullptr)
        return;
    if (m_Port.Open(portName, 115200, 8, kNoParity, kOneStopBit)) {
        m_Port.SetTimeouts(kMaxDword, 0, 0, 0, 500);
    }
}

bool CSerialUtils::IsOpen() {
    return m_Port.IsOpen();
}

int32_t CSerialUtils::Send(const uint8_t* bytes, int32_t length) {
    if (!m_Port.IsOpen() || bytes == nullptr || length <= 0)
        return 0;
    // Whatever is in the input now (a late answer to an earlier request,
    // line noise) must not be taken for the answer to this one.
    m_Port.Purge(kPurgeRxClear);
    uint32_t written = 0;
    const bool ok = m_Port.Write(bytes, static_cast<uint32_t>(length), &written, kSerialWriteWaitMs);
    return ok && written == static_cast<uint32_t>(length) ? length : 0;
}

int32_t CSerialUtils::Recv(uint8_t* buffer, int32_t size, int32_t timeoutSeconds) {
    if (!m_Port.IsOpen() || buffer == nullptr || size <= 0)
        return 0;
    const uint32_t waitMs = static_cast<uint32_t>(std::max(timeoutSeconds, 0)) * 1000u;
    const SerialTimeouts previous = m_Port.GetTimeouts();
    // Only the read values change for this call: 3 s becomes a total constant of 3000 ms with no
    // per-byte share. The write values are passed through, and the saved read values are put back
    // below even when the read fails.
    m_Port.SetTimeouts(kSerialQuietMs, 0, waitMs, previous.WriteTotalMultiplier, previous.WriteTotalConstant);
    uint32_t count = 0;
    const bool ok = m_Port.Read(buffer, static_cast<uint32_t>(size), &count, waitMs);
    m_Port.SetTimeouts(previous.ReadInterval, previous.ReadTotalMultiplier, previous.ReadTotalConstant,
                       previous.WriteTotalMultiplier, previous.WriteTotalConstant);
    return ok ? static_cast<int32_t>(count) : 0;
}

void CSerialUtils::Close() {
    if (m_Port.IsOpen())
        m_Port.Close();
}

// ---- the serial-information exchange ----

std::string SerialInfoText(const uint8_t* answer, int32_t count) {
    constexpr int32_t kLengthByte = 9;
    constexpr int32_t kTextStart = 10;
    if (answer == nullptr || count <= kLengthByte || answer[7] != 0x61 || answer[8] != 0x33)
        return std::string();
    const int32_t announced = answer[kLengthByte];
    const int32_t available = std::max(count - kTextStart, 0);
    const uint8_t* text = answer + kTextStart;
    // The smaller bound keeps the scan inside the received bytes: with a count of 15 and an
    // announced length of 8, only 5 characters are available and taken. A count of 10 leaves none
    // and gives an empty string.
    const uint8_t* end = text + std::min(announced, available);
    return std::string(text, std::find(text, end, uint8_t{0}));
}

std::string QuerySerialInfo(CCommUtils& probe) {
    if (!probe.IsOpen())
        return std::string();
    if (probe.Send(kSerialInfoRequest.data(), static_cast<int32_t>(kSerialInfoRequest.size())) == -1)
        return std::string();
    uint8_t answer[kProbeAnswerSize] = {};
    const int32_t count = probe.Recv(answer, sizeof answer, kProbeAnswerSeconds);
    // Clamped so that SerialInfoText cannot look past the buffer. A negative count from a failed
    // receive passes through and fails the length check there, which gives an empty text.
    return SerialInfoText(answer, std::min(count, kProbeAnswerSize));
}

}  // namespace common
