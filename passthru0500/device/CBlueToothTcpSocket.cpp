#include "passthru0500/device/CBlueToothTcpSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/RfcommConnector.h"

namespace pelloran50 {

CBlueToothTcpSocket::CBlueToothTcpSocket(INioCallback* owner, int32_t transferType)
    : NioBase(owner, transferType) {}

CBlueToothTcpSocket::~CBlueToothTcpSocket() {
    Close();
}

void CBlueToothTcpSocket::SetAddress(uint32_t low, uint32_t high, int32_t /*port*/) {
    m_AddressLow.store(low);
    m_AddressHigh.store(high);
}

int CBlueToothTcpSocket::ConnectRfcomm(uint32_t low, uint32_t high) {
    const uint64_t address = (static_cast<uint64_t>(high) << 32) | low;
    int error = 0;
    const auto connector = platform::CurrentRfcommConnector();
    const int socket = connector ? connector->Connect(address, error) : -1;
    if (socket < 0) {
        std::fprintf(stderr, "connect failed: %d\n", connector ? error : ENODEV);
        return -1;
    }
    return socket;
}

bool CBlueToothTcpSocket::Open() {
    const uint32_t low = m_AddressLow.load();
    const uint32_t high = m_AddressHigh.load();
    if (low == 0 && high == 0)
        return false;
    if (m_Socket.load() >= 0)
        return true;
    if (OnOwnReceiveThread())
        return false;  // the ended link's thread cannot collect itself

    std::lock_guard<std::mutex> threadLock(m_ThreadMutex);
    if (m_Socket.load() >= 0)
        return true;
    // A thread whose link ended on its own is collected before the next one.
    StopThread();
    const int socket = ConnectRfcomm(low, high);
    if (socket < 0)
        return false;
    // The receive thread and the sends wait in poll; the socket itself never
    // blocks them.
    if (!common::SetNonBlocking(socket, true)) {
        std::fprintf(stderr, "connect failed: %d\n", errno);
        ::close(socket);
        return false;
    }
    m_Running.store(true);
    m_Wake.Drain();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Socket.store(socket);
    m_Connection.fetch_add(1);
    SetOpen(true);
    try {
        m_Thread = std::thread(&CBlueToothTcpSocket::ReceiveThreadProc, this, socket);
    } catch (const std::system_error&) {
        m_Socket.store(-1);
        ::close(socket);
        SetOpen(false);
        return false;
    }
    return true;
}

bool CBlueToothTcpSocket::Close() {
    SetOpen(false);
    // Before the join, which waits for a delivery to the owner under way; the
    // socket's shutdown comes only after it.
    m_Writer.WakeForClose([this] { m_Running.store(false); });
    m_Wake.Signal();
    if (OnOwnReceiveThread()) {
        // Inside a delivery the thread is not waiting on the socket: close it
        // here; the thread finds it gone when the delivery returns.
        std::lock_guard<std::mutex> lock(m_Mutex);
        CloseSocketLocked();
        return true;
    }
    std::lock_guard<std::mutex> threadLock(m_ThreadMutex);
    StopThread();
    SetOpen(false);  // also when an Open slipped in before the lock
    return true;
}

// Under m_ThreadMutex: the thread closes its socket as it ends; a socket
// without a thread is closed here.
void CBlueToothTcpSocket::StopThread() {
    if (m_Thread.joinable()) {
        m_Running.store(false);
        m_Wake.Signal();
        m_Thread.join();
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    CloseSocketLocked();
}

void CBlueToothTcpSocket::CloseSocketLocked() {
    const int socket = m_Socket.exchange(-1);
    if (socket < 0)
        return;
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

int32_t CBlueToothTcpSocket::Send(const uint8_t* bytes, int32_t length) {
    std::lock_guard<std::mutex> writing(m_Writer.Mutex());
    return SendKept(bytes, length, Writer::kWaits) == Sent::kAll ? length : 0;
}

bool CBlueToothTcpSocket::ReadyForSendAtOnce() {
    return m_Writer.ReadyForFrame(m_Connection.load());
}

NioBase::AtOnce CBlueToothTcpSocket::SendAtOnce(const uint8_t* bytes, int32_t length) {
    std::lock_guard<std::mutex> writing(m_Writer.Mutex());
    switch (SendKept(bytes, length, Writer::kAtOnce)) {
        case Sent::kAll:
            return AtOnce::kWritten;
        case Sent::kKept:
            return AtOnce::kKept;
        case Sent::kNotSent:
            break;
    }
    return AtOnce::kFailed;
}

bool CBlueToothTcpSocket::FinishKeptBytes() {
    std::lock_guard<std::mutex> writing(m_Writer.Mutex());
    if (!m_Writer.Keeps(m_Connection.load()))
        return true;
    return SendKept(nullptr, 0, Writer::kKeptOnly) == Sent::kAll;
}

bool CBlueToothTcpSocket::WaitForRoom(bool wait) {
    std::lock_guard<std::mutex> writing(m_Writer.Mutex());
    return m_Writer.RoomForFrame(wait, [this](int& fd, uint64_t& connection) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        fd = m_Running.load() ? m_Socket.load() : -1;
        connection = m_Connection.load();
        return lock;
    });
}

CBlueToothTcpSocket::Sent CBlueToothTcpSocket::SendKept(const uint8_t* bytes, int32_t length, Writer writer) {
    // Taken before the running flag is looked at: a Close after that look
    // ends the wait below.
    const uint64_t closes = m_Writer.ClosesSoFar();
    int waitFd = -1;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const int socket = m_Socket.load();
        if (socket < 0) {
            m_Writer.Clear();
            if (writer != Writer::kKeptOnly)
                std::fprintf(stderr, "Socket is not valid.\n");
            return Sent::kNotSent;
        }
        if (writer != Writer::kKeptOnly && (bytes == nullptr || length <= 0))
            return Sent::kNotSent;
        if (!m_Running.load())
            return Sent::kNotSent;  // Close is under way
        const auto sent = m_Writer.Start(socket, m_Connection.load(), bytes,
                                         writer == Writer::kKeptOnly ? 0 : size_t(length),
                                         writer == Writer::kAtOnce ? nullptr : &waitFd);
        if (sent == common::SocketFrameWriter::Sent::kAll)
            return Sent::kAll;
        if (sent == common::SocketFrameWriter::Sent::kFailed) {
            std::fprintf(stderr, "send failed: %d\n", errno);
            return Sent::kNotSent;
        }
    }
    if (writer == Writer::kAtOnce) {
        // The end of the frame is copied without m_Mutex: a big one takes a
        // while, which the socket's close would wait out.
        m_Writer.KeepTail();
        return Sent::kKept;
    }

    // No room: the wait holds only the writers' lock. Close wakes it; a
    // socket closed meanwhile (the receive thread giving up a link that
    // ended) was shut down first, which ends the wait too.
    switch (m_Writer.Finish(waitFd, closes)) {
        case common::SendResult::kSent:
            return Sent::kAll;
        case common::SendResult::kWoken:
            return Sent::kNotSent;
        case common::SendResult::kFailed:
            break;
    }
    std::fprintf(stderr, "send failed: %d\n", errno);
    return Sent::kNotSent;
}

int32_t CBlueToothTcpSocket::Listen(const char* /*ipv4Address*/, int32_t /*port*/) {
    return 0;
}

int32_t CBlueToothTcpSocket::SendRaw(const uint8_t* /*bytes*/, int32_t /*length*/) {
    return 0;
}

void CBlueToothTcpSocket::CloseSocket() {}

void CBlueToothTcpSocket::ReceiveThreadProc(int socket) {
    MarkReceiveThread(true);
    bool linkEnded = false;
    while (m_Running.load() && m_Socket.load() == socket) {
        const common::WaitResult wait = common::WaitForFd(socket, POLLIN, &m_Wake, -1);
        if (wait == common::WaitResult::kWoken)
            break;  // only Close signals it
        if (wait == common::WaitResult::kFailed) {
            linkEnded = true;
            break;
        }
        const ssize_t count = ::recv(socket, m_Buffer, sizeof m_Buffer, MSG_DONTWAIT);
        if (count > 0) {
            Deliver(m_Buffer, static_cast<uint16_t>(count));
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        // The box closed the link (a read of 0 bytes) or the socket failed:
        // nothing more will come, and the socket would poll readable for ever.
        linkEnded = true;
        break;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Socket.load() == socket)
            CloseSocketLocked();
        if (linkEnded)
            SetOpen(false);
    }
    MarkReceiveThread(false);
}

}  // namespace pelloran50
