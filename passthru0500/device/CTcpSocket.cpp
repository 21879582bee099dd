#include "passthru0500/device/CTcpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "passthru0500/base/LogWrite.h"

namespace pelloran50 {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{1000};
constexpr int kExeReadWaitMs = 1000;
constexpr size_t kExeChunk = 1024;
constexpr size_t kAddressTextChars = 50;
constexpr uint32_t kAbsentAddress = 0xFFFFFFFFu;
const char* const kReceiveName = "CTcpSocket::ThreadProcSocketReceiveData";
int32_t EffectivePort(int32_t port) {
    return port == 0 ? CTcpSocket::kBoxDataPort : port;
}

// A new IPv4 TCP socket, non-blocking, with SO_REUSEADDR, TCP_NODELAY and
// TCP_NOTSENT_LOWAT, connected to `address` within the time-out; -1 when any
// step fails.
int OpenConnectedSocket(const sockaddr_in& address, int32_t port, const common::WakeEvent* wake,
                        bool logSocket) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (logSocket)
        LOG_WRITE(1, "Socket : %ul , port : %d", static_cast<unsigned>(fd), static_cast<int>(port));
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        ::close(fd);
        return -1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The kernel keeps at most this much of what is written and not yet
    // sent: a backlog waits in the device's send queue instead, where a
    // periodic message goes ahead of the application's messages (a send
    // buffer of megabytes would hold each firing behind all of them).
    const int unsentBytes = 16384;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentBytes, sizeof unsentBytes);
    if (!common::SetNonBlocking(fd, true) ||
        !common::IsConnected(common::ConnectWithTimeout(fd, address, kConnectTimeout, wake, nullptr))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool IsLoopback(const sockaddr_in& address) {
    return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

CTcpSocket::CTcpSocket(INioCallback* owner, int32_t transferType) : NioBase(owner, transferType) {}

CTcpSocket::~CTcpSocket() {
    m_Running.store(false);
    Close();
    StopListener();
}

void CTcpSocket::SetAddress(uint32_t low, uint32_t /*high*/, int32_t port) {
    char text[kAddressTextChars + 1] = {};
    if (low != kAbsentAddress) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", low & 0xFFu, (low >> 8) & 0xFFu, (low >> 16) & 0xFFu,
                      (low >> 24) & 0xFFu);
    }
    std::lock_guard<std::mutex> lock(m_AddressMutex);
    m_AddressText = text;
    m_Port = port;
}

std::string CTcpSocket::AddressText() const {
    std::lock_guard<std::mutex> lock(m_AddressMutex);
    return m_AddressText;
}

bool CTcpSocket::Open() {
    if (OnOwnReceiveThread())
        return false;  // a connection cannot be replaced from inside its own delivery
    std::string address;
    int32_t port = 0;
    {
        std::lock_guard<std::mutex> lock(m_AddressMutex);
        address = m_AddressText;
        port = EffectivePort(m_Port);
    }
    {
        std::lock_guard<std::mutex> threadLock(m_ThreadMutex);
        StopThread();
        if (Connect(address, port))
            return true;
    }
    Close();
    return false;
}

// Under m_ThreadMutex, with no receive thread running.
bool CTcpSocket::Connect(const std::string& addressText, int32_t port) {
    sockaddr_in address{};
    if (!common::ParseIpv4Address(addressText.c_str(), static_cast<uint16_t>(port), address))
        return false;
    // A new connection: a wake left by an earlier Close is not for it. A
    // Close that comes meanwhile clears the flag again (checked below) or
    // signals the wake (which ends the connect).
    m_Running.store(true);
    m_Wake.Drain();
    const int fd = OpenConnectedSocket(address, port, &m_Wake, true);
    if (fd < 0)
        return false;
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Running.load()) {  // Close came meanwhile
        ::close(fd);
        return false;
    }
    m_Socket.store(fd);
    m_Connection.fetch_add(1);
    m_ThreadActive = true;
    m_Turn.Reset();
    // Before the thread exists: its end, which clears the state, comes after.
    SetOpen(true);
    try {
        m_Thread = std::thread(&CTcpSocket::ThreadProcSocketReceiveData, this, addressText, port);
    } catch (const std::system_error&) {
        m_ThreadActive = false;
        CloseSocketsLocked();
        SetOpen(false);
        return false;
    }
    return true;
}

// The receive thread's reconnect after a reset, under m_Mutex: a new
// connected socket or -1.
int CTcpSocket::Reconnect(const std::string& addressText, int32_t port) {
    sockaddr_in address{};
    if (!m_Running.load() ||
        !common::ParseIpv4Address(addressText.c_str(), static_cast<uint16_t>(port), address)) {
        return -1;
    }
    return OpenConnectedSocket(address, port, &m_Wake, false);
}

bool CTcpSocket::Close() {
    m_Writer.WakeForClose([this] { m_Running.store(false); });
    m_Wake.Signal();
    m_Turn.Wake();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        RetireSocketLocked();
    }
    if (!OnOwnReceiveThread()) {
        std::lock_guard<std::mutex> threadLock(m_ThreadMutex);
        StopThread();
    }
    return true;
}

// Under m_ThreadMutex: joins the receive thread and closes what it left.
void CTcpSocket::StopThread() {
    if (m_Thread.joinable()) {
        // An Open replacing the connection ends a send as Close does.
        m_Writer.WakeForClose([this] { m_Running.store(false); });
        m_Wake.Signal();
        m_Turn.Wake();
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            RetireSocketLocked();
        }
        m_Thread.join();
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    CloseSocketsLocked();
}

// Under m_Mutex: gives the socket up. It is shut down in every case, which
// wakes the receive thread's wait and a writer waiting for room on its own
// descriptor of it. The receive thread may be waiting on it, so it is left
// for that thread to close; without a thread it is closed at once.
void CTcpSocket::RetireSocketLocked() {
    const int fd = m_Socket.exchange(-1);
    if (fd < 0)
        return;
    ::shutdown(fd, SHUT_RDWR);
    if (m_ThreadActive && !OnOwnReceiveThread()) {
        if (m_Retired >= 0)
            ::close(m_Retired);
        m_Retired = fd;
    } else {
        ::close(fd);
    }
}

// Under m_Mutex, when the receive thread no longer waits on the sockets (a
// writer waiting for room may: the shutdown ends its wait).
void CTcpSocket::CloseSocketsLocked() {
    const int fd = m_Socket.exchange(-1);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    if (m_Retired >= 0) {
        ::close(m_Retired);
        m_Retired = -1;
    }
}

int32_t CTcpSocket::Send(const uint8_t* bytes, int32_t length) {
    std::lock_guard<std::mutex> writing(m_Writer.Mutex());
    switch (SendTcpData(bytes, length, Writer::kWaits)) {
        case Sent::kAll:
            return length;
        case Sent::kKept:
        case Sent::kNoSocket:
        case Sent::kClosing:
            return 0;
        case Sent::kNoBytes:
        case Sent::kFailed:
            break;
    }
    return -1;
}

bool CTcpSocket::ReadyForSendAtOnce() {
    return m_Writer.ReadyForFrame(m_Connection.load());
}

NioBase::AtOnce CTcpSocket::SendAtOnce(const uint8_t* bytes, int32_t length) {
    std::lock_guard<std::mutex> writing(m_Writer.Mutex());
    switch (SendTcpData(bytes, length, Writer::kAtOnce)) {
        case Sent::kAll:
            return AtOnce::kWritten;
        case Sent::kKept:
            return AtOnce::kKept;
        default:
            return AtOnce::kFailed;
    }
}

bool CTcpSocket::FinishKeptBytes() {
    std::lock_guard<std::mutex> writing(m_Writer.Mutex());
    if (!m_Writer.Keeps(m_Connection.load()))
        return true;
    return SendTcpData(nullptr, 0, Writer::kKeptOnly) == Sent::kAll;
}

bool CTcpSocket::WaitForRoom(bool wait) {
    std::lock_guard<std::mutex> writing(m_Writer.Mutex());
    return m_Writer.RoomForFrame(wait, [this](int& fd, uint64_t& connection) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        fd = m_Running.load() ? m_Socket.load() : -1;
        connection = m_Connection.load();
        return lock;
    });
}

CTcpSocket::Sent CTcpSocket::SendTcpData(const uint8_t* bytes, int32_t length, Writer writer) {
    // Taken before the running flag is looked at: a Close after that look
    // ends the wait below.
    const uint64_t closes = m_Writer.ClosesSoFar();
    int waitFd = -1;
    uint64_t connection = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const int fd = m_Socket.load();
        if (fd < 0) {
            m_Writer.Clear();
            return Sent::kNoSocket;
        }
        // A caller's empty write says nothing about the connection: it stays.
        if (writer != Writer::kKeptOnly && (bytes == nullptr || length <= 0))
            return Sent::kNoBytes;
        if (!m_Running.load())
            return Sent::kClosing;
        connection = m_Connection.load();
        const auto sent =
            m_Writer.Start(fd, connection, bytes, writer == Writer::kKeptOnly ? 0 : size_t(length),
                           writer == Writer::kAtOnce ? nullptr : &waitFd);
        if (sent == common::SocketFrameWriter::Sent::kAll)
            return Sent::kAll;
        if (sent == common::SocketFrameWriter::Sent::kFailed) {
            RetireSocketLocked();
            SetOpen(false);
            return Sent::kFailed;
        }
    }
    if (writer == Writer::kAtOnce) {
        // The end of the frame is copied without m_Mutex: a big one takes a
        // while, which every other call would wait out.
        m_Writer.KeepTail();
        return Sent::kKept;
    }

    // No room: the wait holds only the writers' lock. Close wakes it; a
    // socket given up meanwhile was shut down, which ends the wait too.
    switch (m_Writer.Finish(waitFd, closes)) {
        case common::SendResult::kSent:
            return Sent::kAll;
        case common::SendResult::kWoken:
            return Sent::kClosing;
        case common::SendResult::kFailed:
            break;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A later connection is not this send's to end.
    if (m_Connection.load() == connection)
        RetireSocketLocked();
    if (m_Socket.load() < 0)
        SetOpen(false);
    return Sent::kFailed;
}

int32_t CTcpSocket::SendRaw(const uint8_t* bytes, int32_t length) {
    if (bytes == nullptr || length <= 0)
        return -1;
    // Bytes between those of a frame would tear it: nothing goes while a
    // frame is being written or the end of one is kept.
    std::unique_lock<std::mutex> writing(m_Writer.Mutex(), std::try_to_lock);
    if (!writing.owns_lock())
        return 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const int fd = m_Socket.load();
        const uint64_t connection = m_Connection.load();
        if (fd < 0 || m_Writer.Keeps(connection))
            return 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (m_Writer.Start(fd, connection, bytes, static_cast<size_t>(length), nullptr) !=
                common::SocketFrameWriter::Sent::kFailed)
                break;
        }
    }
    // What found no room is copied without m_Mutex, as for SendAtOnce.
    m_Writer.KeepTail();
    return 0;
}

void CTcpSocket::CloseSocket() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    RetireSocketLocked();
}

bool CTcpSocket::IsConnected() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const int fd = m_Socket.load();
    if (fd < 0)
        return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

void CTcpSocket::ThreadProcSocketReceiveData(std::string addressText, int32_t port) {
    MarkReceiveThread(true);
    std::unique_lock<std::mutex> turn(m_Turn.Mutex());
    m_Turn.SetAwake(true);
    // Whether the watch after the last delivery saw the socket readable.
    bool readable = false;
    // When this thread ends, once no caller reads.
    const std::function<bool()> ending = [this] {
        return !m_Running.load() || !OwnerRunning() || m_Socket.load() < 0;
    };
    for (;;) {
        const int fd = m_Socket.load();
        if (!m_Running.load() || !OwnerRunning() || fd < 0)
            break;
        if (m_Turn.Wanted()) {
            m_Turn.StandAside(turn, ending);
            readable = false;
            continue;
        }
        ssize_t count = 0;
        int error = 0;
        const int callerEnd = m_Turn.TakeCallerEnd();
        if (callerEnd != 0) {
            // What a caller's read met, handled as if this thread had read it.
            count = callerEnd < 0 ? 0 : -1;
            error = callerEnd < 0 ? 0 : callerEnd;
        } else {
            common::WaitResult wait = common::WaitResult::kReady;
            const bool slept = !readable;
            if (slept && !m_Turn.SleepWithoutTurn(
                             turn, [&] { wait = common::WaitForFd(fd, POLLIN, &m_Wake, -1); }, ending)) {
                continue;
            }
            readable = false;
            if (wait == common::WaitResult::kWoken)
                break;  // only Close signals it
            if (wait == common::WaitResult::kFailed) {
                LOG_WRITE(1, "Socket : %ul ,ret < 0", static_cast<unsigned>(fd));
                m_Running.store(false);
                break;
            }
            if (m_Socket.load() != fd)
                break;  // given up by a failed send or CloseSocket

            count = ::recv(fd, m_Buffer, sizeof m_Buffer, MSG_DONTWAIT);
            error = errno;
            if (count > 0) {
                Deliver(m_Buffer, static_cast<uint16_t>(count));
                m_NextBytesSpin.Delivered();
                readable = m_NextBytesSpin.Watch(fd, [this] { return m_Turn.Wanted(); });
                continue;
            }
            if (count < 0 && slept && (error == EAGAIN || error == EWOULDBLOCK))
                continue;  // a caller took the bytes that woke this thread
        }
        if (count == 0) {
            LOG_WRITE(1, "--The network is disconnected!--WSAGetLastError:%d, length=%d", 0, 0);
            LOG_WRITE(1, "Socket : %ul ,length == 0", static_cast<unsigned>(fd));
            m_Running.store(false);
            break;
        }
        LOG_WRITE(1, "[%s]errcode=%d", kReceiveName, error);
        LOG_WRITE(1, " Socket : %ul  Length ==0", static_cast<unsigned>(fd));
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
            LOG_WRITE(1, "[%s]errcode Continue recv.....\n", kReceiveName);
            continue;
        }
        if (error == ECONNRESET) {
            LOG_WRITE(1, "ReConnect---- ThreadProcSocketReceiveData ----ReConnect\n");
            // Sends wait for the new connection rather than fail meanwhile; one
            // waiting for room on the old socket ends with the shutdown.
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Socket.load() == fd) {
                m_Socket.store(-1);
                ::shutdown(fd, SHUT_RDWR);
                ::close(fd);
                const int next = Reconnect(addressText, port);
                if (next >= 0) {
                    m_Socket.store(next);
                    m_Connection.fetch_add(1);
                    continue;
                }
            }
            LOG_WRITE(1, "exit ThreadProcSocketReceiveData  close----ReConnect Fail\n");
            break;
        }
        LOG_WRITE(1, "exit ThreadProcSocketReceiveData  close\n");
        m_Running.store(false);
        break;
    }

    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_ThreadActive = false;
        CloseSocketsLocked();
        SetOpen(false);
    }
    MarkReceiveThread(false);
}

bool CTcpSocket::ReadWhileWaiting(std::chrono::steady_clock::time_point until,
                                  const std::function<bool()>& done) {
    if (OnOwnReceiveThread() || !m_Running.load() || m_Socket.load() < 0 || !m_Turn.Take())
        return false;
    MarkReadingCaller(true);
    // The answer is often there already (the box ran while this caller was
    // on its way here): a read is tried before the first wait, and again
    // after each delivery.
    bool tryRead = true;
    for (;;) {
        // Loaded under the turn: the receive thread closes the socket only
        // with the turn in hand, and a close from inside this caller's own
        // delivery clears it first.
        const int fd = m_Socket.load();
        if (fd < 0 || !m_Running.load() || !OwnerRunning() || done())
            break;
        if (!tryRead) {
            const common::ReadWait wait = common::WaitToRead(fd, &m_Wake, until);
            if (wait == common::ReadWait::kTimedOut) {
                if (std::chrono::steady_clock::now() >= until)
                    break;
                continue;
            }
            if (wait == common::ReadWait::kWoken)
                break;  // Close
            if (wait == common::ReadWait::kEnded) {
                m_Turn.AskBack();  // the receive thread logs, reconnects or ends
                break;
            }
        }
        const ssize_t count = ::recv(fd, m_Buffer, sizeof m_Buffer, MSG_DONTWAIT);
        if (count > 0) {
            Deliver(m_Buffer, static_cast<uint16_t>(count));
            tryRead = true;
            continue;
        }
        tryRead = false;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        m_Turn.AskBack(count == 0 ? -1 : errno);
        break;
    }
    MarkReadingCaller(false);
    m_Turn.GiveBack();
    return true;
}

int32_t CTcpSocket::Listen(const char* ipv4Address, int32_t port) {
    sockaddr_in address{};
    // The listener serves this machine only: a peer elsewhere is never let in.
    if (port <= 0 || port > 0xFFFF ||
        !common::ParseIpv4Address(ipv4Address, static_cast<uint16_t>(port), address) ||
        !IsLoopback(address)) {
        return 1;
    }
    std::lock_guard<std::mutex> lock(m_ListenMutex);
    if (m_ListenSocket >= 0)
        return 1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return 1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        ::close(fd);
        return 1;
    }
    m_ListenWake.Drain();
    try {
        m_AcceptThread = std::thread(&CTcpSocket::AcceptThreadProc, this, fd);
    } catch (const std::system_error&) {
        ::close(fd);
        return 1;
    }
    m_ListenSocket = fd;
    return 0;
}

void CTcpSocket::AcceptThreadProc(int listenSocket) {
    uint8_t buffer[kExeChunk];
    for (;;) {
        const common::WaitResult wait = common::WaitForFd(listenSocket, POLLIN, &m_ListenWake, -1);
        if (wait == common::WaitResult::kWoken || wait == common::WaitResult::kFailed)
            break;
        const int conn = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0)
            continue;
        if (common::WaitForFd(conn, POLLIN, &m_ListenWake, kExeReadWaitMs) == common::WaitResult::kReady) {
            const ssize_t count = ::recv(conn, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count > 0 && Owner() != nullptr)
                Owner()->OnReceiveExe(buffer, static_cast<uint16_t>(count));
        }
        ::close(conn);
    }
}

void CTcpSocket::StopListener() {
    std::lock_guard<std::mutex> lock(m_ListenMutex);
    if (m_ListenSocket < 0)
        return;
    m_ListenWake.Signal();
    if (m_AcceptThread.joinable())
        m_AcceptThread.join();
    ::close(m_ListenSocket);
    m_ListenSocket = -1;
}

}  // namespace pelloran50
