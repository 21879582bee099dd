#include "Vantrel/BlueToothDeviceIo.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "Src/Library/LogPrint.h"
#include "common/LateJoin.h"
#include "platform/RfcommConnector.h"

namespace pelloran32 {
namespace {

constexpr size_t kReceiveChunk = 1024;

// The transport whose receive thread is the current thread, if any: a Close from inside the owner's
// OnReceive must not wait for the thread it runs on.
thread_local const BlueToothDeviceIo* t_ReceivingTransport = nullptr;

}  // namespace

BluetoothDeviceDesc::BluetoothDeviceDesc(const char* deviceName) {
    if (deviceName != nullptr)
        std::strncpy(name, deviceName, sizeof name - 1);
}

int ConnectRfcommSocket(uint32_t addressLow, uint32_t addressHigh, bool keepBlocking) {
    LOG_PRINT("connect bth addr : %x", addressLow);
    const uint64_t address = (static_cast<uint64_t>(addressHigh) << 32) | addressLow;
    int error = 0;
    const int socket = platform::CurrentRfcommConnector()->Connect(address, error);
    if (socket < 0) {
        std::fprintf(stderr, "connect failed: %d", error);
        LOG_PRINT("connect failed addr : %x, error: %d", addressLow, error);
        return -1;
    }
    if (keepBlocking) {
        LOG_PRINT("return block socket");
        return socket;
    }
    LOG_PRINT("start set noblock socket");
    if (!common::SetNonBlocking(socket, true)) {
        LOG_PRINT("set noblock error : %d", errno);
        ::close(socket);
        return -1;
    }
    return socket;
}

BlueToothDeviceIo::BlueToothDeviceIo(INioCallback* owner) : NioBase(owner) {}

BlueToothDeviceIo::~BlueToothDeviceIo() {
    LOG_PRINT("release bluetooth deviceio");
    Close();
    {
        std::lock_guard<std::mutex> lock(m_ThreadMutex);
        if (m_Thread.joinable()) {
            // Only when the owner deleted the transport from inside its own OnReceive: the thread
            // ends on its stop flag once that call returns, and is joined elsewhere.
            if (m_Thread.get_id() == std::this_thread::get_id()) {
                common::JoinWhenEnded(std::move(m_Thread),
                                      std::shared_ptr<const std::atomic<bool>>(m_State, &m_State->Ended));
            } else {
                m_Thread.join();
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        delete static_cast<BluetoothDeviceDesc*>(m_Context);
        m_Context = nullptr;
    }
}

void BlueToothDeviceIo::SetIp(uint64_t address) {
    m_AddressLow.store(static_cast<uint32_t>(address));
    m_AddressHigh.store(static_cast<uint32_t>(address >> 32));
}

void BlueToothDeviceIo::SetContext(void* context) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Context != context)
        delete static_cast<BluetoothDeviceDesc*>(m_Context);
    m_Context = context;
}

void BlueToothDeviceIo::Connect() {
    const int socket = ConnectRfcommSocket(m_AddressLow.load(), m_AddressHigh.load(), false);
    std::lock_guard<std::mutex> lock(m_SocketMutex);
    m_Socket = socket;
    ++m_Connection;
}

bool BlueToothDeviceIo::Open() {
    if (m_AddressLow.load() == 0 && m_AddressHigh.load() == 0)
        return false;
    std::lock_guard<std::mutex> threadLock(m_ThreadMutex);
    {
        std::lock_guard<std::mutex> lock(m_SocketMutex);
        if (m_Socket >= 0)
            return true;
    }
    // A thread whose link ended on its own is collected before the next one starts, so that it
    // cannot mark the new connection closed.
    if (m_Thread.joinable())
        m_Thread.join();

    // Cleared before a writer can find the new socket. No Close runs meanwhile: Close waits for
    // m_ThreadMutex, and no receive thread is left to call it from a delivery.
    m_State->Stop.store(false);
    Connect();
    int socket = -1;
    {
        std::lock_guard<std::mutex> lock(m_SocketMutex);
        socket = m_Socket;
    }
    if (socket < 0) {
        LOG_PRINT("init blue tooth io error");
        return false;
    }
    m_Wake.Drain();
    m_State->Ended.store(false);
    MarkOpen();
    try {
        m_Thread = std::thread(&BlueToothDeviceIo::ReceiveThreadProc, this, socket, m_State);
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(m_SocketMutex);
        CloseSocketLocked();
        MarkClosed();
        return false;
    }
    return true;
}

bool BlueToothDeviceIo::Close() {
    LOG_PRINT("BlueToothDeviceIo Close");
    m_Open.store(false);
    if (t_ReceivingTransport == this) {
        // The thread sees the stop request when the owner's call returns and ends without touching
        // the socket; the next Open, Close or the destructor collects it.
        m_Writer.WakeForClose([this] { m_State->Stop.store(true); });
        m_Wake.Signal();
    } else {
        std::lock_guard<std::mutex> threadLock(m_ThreadMutex);
        // Before the join, which waits for a delivery to the owner under way; the socket's
        // shutdown comes only after it.
        m_Writer.WakeForClose([this] { m_State->Stop.store(true); });
        m_Wake.Signal();
        if (m_Thread.joinable())
            m_Thread.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_SocketMutex);
        CloseSocketLocked();
    }
    LOG_PRINT("--CTcpSocket::Close() ok!--");
    MarkClosed();
    return true;
}

int32_t BlueToothDeviceIo::Write(const uint8_t* bytes, int32_t length) {
    if (bytes == nullptr || length <= 0) {
        std::lock_guard<std::mutex> lock(m_SocketMutex);
        if (m_Socket < 0)
            std::fprintf(stderr, "Socket is not valid.\n");
        return 0;
    }
    std::lock_guard<std::mutex> writing(m_Writer.Mutex());
    return SendBytes(bytes, length, true) == Sent::kAll ? length : 0;
}

bool BlueToothDeviceIo::ReadyForWriteAtOnce() {
    return m_Writer.ReadyForFrame(m_Connection.load());
}

NioBase::AtOnce BlueToothDeviceIo::WriteAtOnce(const uint8_t* bytes, int32_t length) {
    if (bytes == nullptr || length <= 0)
        return AtOnce::kFailed;
    std::lock_guard<std::mutex> writing(m_Writer.Mutex());
    switch (SendBytes(bytes, length, false)) {
        case Sent::kAll:
            return AtOnce::kWritten;
        case Sent::kKept:
            return AtOnce::kKept;
        default:
            return AtOnce::kFailed;
    }
}

bool BlueToothDeviceIo::FinishKeptBytes() {
    std::lock_guard<std::mutex> writing(m_Writer.Mutex());
    return !m_Writer.Keeps(m_Connection.load()) || SendBytes(nullptr, 0, true) == Sent::kAll;
}

bool BlueToothDeviceIo::WaitForRoom() {
    std::lock_guard<std::mutex> writing(m_Writer.Mutex());
    return m_Writer.RoomForFrame(true, [this](int& fd, uint64_t& connection) {
        std::unique_lock<std::mutex> lock(m_SocketMutex);
        fd = m_State->Stop.load() ? -1 : m_Socket;
        connection = m_Connection.load();
        return lock;
    });
}

BlueToothDeviceIo::Sent BlueToothDeviceIo::SendBytes(const uint8_t* bytes, int32_t length, bool wait) {
    // Taken before the stop flag is looked at: a Close after that look ends the wait below.
    const uint64_t closes = m_Writer.ClosesSoFar();
    int waitFd = -1;
    {
        std::lock_guard<std::mutex> lock(m_SocketMutex);
        if (m_Socket < 0) {
            std::fprintf(stderr, "Socket is not valid.\n");
            m_Writer.Clear();
            return Sent::kNoSocket;
        }
        if (m_State->Stop.load())
            return Sent::kClosing;  // the socket is closed once the receive thread has ended
        const auto sent = m_Writer.Start(m_Socket, m_Connection.load(), bytes, static_cast<size_t>(length),
                                         wait ? &waitFd : nullptr);
        if (sent == common::SocketFrameWriter::Sent::kAll)
            return Sent::kAll;
        if (sent == common::SocketFrameWriter::Sent::kFailed) {
            std::fprintf(stderr, "send failed: %d", errno);
            return Sent::kFailed;
        }
    }
    if (!wait) {
        // The end of the frame is copied without the socket's lock: a big one takes a while.
        m_Writer.KeepTail();
        return Sent::kKept;
    }
    // A slow link: the send waits for room rather than drop the tail of the frame. Close wakes it;
    // the receive thread, giving up a link that ended, shuts the socket down, which ends it too.
    switch (m_Writer.Finish(waitFd, closes)) {
        case common::SendResult::kSent:
            return Sent::kAll;
        case common::SendResult::kWoken:
            return Sent::kClosing;
        case common::SendResult::kFailed:
            break;
    }
    std::fprintf(stderr, "send failed: %d", errno);
    return Sent::kFailed;
}

int32_t BlueToothDeviceIo::Read(uint8_t* buffer, int32_t size) {
    std::lock_guard<std::mutex> lock(m_SocketMutex);
    if (m_Socket < 0) {
        errno = EBADF;
        return -1;
    }
    if (buffer == nullptr || size <= 0)
        return 0;
    return static_cast<int32_t>(::recv(m_Socket, buffer, static_cast<size_t>(size), MSG_DONTWAIT));
}

void BlueToothDeviceIo::ReceiveThreadProc(int socket, std::shared_ptr<ReceiveState> state) {
    t_ReceivingTransport = this;
    uint8_t buffer[kReceiveChunk];
    bool linkEnded = false;
    // After a delivery only `state` is read until the thread ends: the owner may have deleted the
    // transport in its OnReceive.
    while (!state->Stop.load()) {
        const common::WaitResult wait = common::WaitForFd(socket, POLLIN, &m_Wake, -1);
        if (wait == common::WaitResult::kFailed) {
            LOG_PRINT("select error, ret : %d, errCode :%d", -1, errno);
            linkEnded = true;
            break;
        }
        if (state->Stop.load())
            break;
        if (wait == common::WaitResult::kWoken) {
            m_Wake.Drain();  // a wake meant for an earlier connection
            continue;
        }

        const ssize_t count = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count > 0) {
            DeliverReceived(buffer, static_cast<int32_t>(count));
            continue;
        }
        if (count == 0) {
            // The box closed the link: nothing more will come, so the thread ends rather than poll a
            // socket that is readable for ever.
            linkEnded = true;
            break;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            continue;
        LOG_PRINT("receive msg error on socket : %d, error : %d", socket, error);
        linkEnded = true;
        break;
    }
    if (linkEnded) {
        {
            std::lock_guard<std::mutex> lock(m_SocketMutex);
            if (m_Socket == socket)
                CloseSocketLocked();
        }
        MarkClosed();
    }
    LOG_PRINT("exit bth thread");
    t_ReceivingTransport = nullptr;
    state->Ended.store(true);
}

// Under m_SocketMutex.
void BlueToothDeviceIo::CloseSocketLocked() {
    if (m_Socket < 0)
        return;
    LOG_PRINT("close bth socket : %d", m_Socket);
    ::shutdown(m_Socket, SHUT_RDWR);  // ends a writer's wait on its own descriptor
    ::close(m_Socket);
    m_Socket = -1;
}

}  // namespace pelloran32
