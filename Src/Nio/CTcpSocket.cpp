#include "Src/Nio/CTcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "common/AdaptiveSpin.h"
#include "common/DeliveryWakes.h"
#include "common/LoadLifetime.h"
#include "common/ReadTurn.h"
#include "common/SocketFrameWriter.h"

namespace pelloran32 {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{5000};
constexpr std::size_t kReceiveBufferSize = 8192;
constexpr std::size_t kAddressTextChars = 50;
constexpr uint32_t kAbsentAddress = 0xFFFFFFFFu;  // the settings' -1

const char* const kSendName = "CTcpSocket::SendTcpData";
const char* const kReceiveName = "ThreadProcSocketReceiveData";
// One TCP connection per process.
struct TcpShared {
    // The TCP mutex: held by writes, by each pass of the receive thread
    // (deliveries to the owner included) and by the socket close.
    std::mutex Mutex;
    int Socket = -1;
    // Sockets forgotten while the receive thread may still be waiting on
    // them: shut down at once, closed by that thread, so it never waits on a
    // descriptor number that a new file could have taken.
    std::vector<int> Retired;
    // The receive thread has started and not yet finished its last pass.
    bool ThreadActive = false;
    INioCallback* Owner = nullptr;
    CTcpSocket* Instance = nullptr;
    uint8_t Buffer[kReceiveBufferSize] = {};

    std::atomic<bool> Run{false};
    std::atomic<bool> Connected{false};

    // Guards Thread. Taken before the TCP mutex, never while holding it, and
    // never on the receive thread (a Close may be waiting for that thread
    // while holding it).
    std::mutex ThreadMutex;
    std::thread Thread;

    // Signalled by Close after it cleared the run flag: wakes the receive
    // thread, a caller reading in its place and a reconnect waiting for its
    // connect. They drain it; a writer never waits on it.
    common::WakeEvent Wake;

    // The writers: a writer waits for room holding only the writers' lock,
    // so the receive thread, a caller reading in its place and every other
    // call go on meanwhile. Close ends the wait through the writers' own
    // wake, which none of those drains.
    common::SocketFrameWriter Writer;
    // Counts the sockets connected (changed under the TCP mutex), so that
    // kept bytes never go to a later connection.
    std::atomic<uint64_t> Connection{0};
    SharedText LocalIp;

    // The receive thread, and the thread inside a delivery to the owner (it
    // holds the TCP mutex, which is not re-entrant). Thread ids rather than
    // thread-local flags: a delivery may run on an application's thread (a
    // caller reading in the receive thread's place), which must never reach
    // this library's thread-local storage.
    std::atomic<std::thread::id> ReceiveThread{};
    std::atomic<std::thread::id> Delivering{};
    // Who reads the socket: the receive thread or a waiting caller
    // (ReadFromBoxWhileWaiting).
    common::ReadTurn Turn;

    // A receive thread that closed its own connection is collected here at
    // the latest; it has seen the run flag cleared and is ending.
    ~TcpShared() {
        Run.store(false);
        if (Thread.joinable())
            Thread.join();
    }
};

TcpShared& Shared() {
    // Outlives the static destructors of the process, freed at the end of the
    // unload hook: the hook may still close a transport after them.
    static TcpShared* shared = common::FreeAtUnload(new TcpShared);
    return *shared;
}

// Whether the current thread reads the socket: the receive thread, or a
// caller reading in its place.
bool OnReceivePath() {
    TcpShared& s = Shared();
    const std::thread::id self = std::this_thread::get_id();
    return s.ReceiveThread.load(std::memory_order_relaxed) == self || s.Turn.IsReadingCaller();
}

std::unique_lock<std::mutex> LockTcp() {
    TcpShared& s = Shared();
    if (s.Delivering.load(std::memory_order_relaxed) == std::this_thread::get_id())
        return std::unique_lock<std::mutex>(s.Mutex, std::defer_lock);
    return std::unique_lock<std::mutex>(s.Mutex);
}

// Under the TCP mutex: hands the bytes to the owner, marked as the
// delivering thread.
void DeliverLocked(const uint8_t* bytes, ssize_t count) {
    TcpShared& s = Shared();
    if (s.Owner == nullptr)
        return;
    s.Delivering.store(std::this_thread::get_id(), std::memory_order_relaxed);
    s.Owner->OnReceive(bytes, static_cast<uint16_t>(count));
    s.Delivering.store(std::thread::id(), std::memory_order_relaxed);
}

}  // namespace

// A thread delivering to the owner holds the TCP mutex, and the owner may
// write from there: it takes only the writers' lock. Every other writer takes
// both at once, giving way while the other is held, so it never waits for
// the TCP mutex while it holds the writers' lock, which the delivering
// thread may be waiting for.
struct CTcpSocket::WriterLocks {
    WriterLocks() {
        TcpShared& s = Shared();
        if (s.Delivering.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            Writing.lock();
        } else {
            std::lock(Writing, Tcp);
        }
    }
    // The TCP mutex goes; the writers' lock stays.
    void LetTcpGo() {
        if (Tcp.owns_lock())
            Tcp.unlock();
    }

    std::unique_lock<std::mutex> Writing{Shared().Writer.Mutex(), std::defer_lock};
    // Never owned on the delivering thread.
    std::unique_lock<std::mutex> Tcp{Shared().Mutex, std::defer_lock};
};

namespace {

void SignalWake() {
    Shared().Wake.Signal();
}

void DrainWake() {
    Shared().Wake.Drain();
}

// Under the TCP mutex.
void CloseRetiredLocked() {
    TcpShared& s = Shared();
    for (int fd : s.Retired)
        ::close(fd);
    s.Retired.clear();
}

// Closes and forgets the socket, under the TCP mutex.
void ForgetSocketLocked() {
    TcpShared& s = Shared();
    if (s.Socket < 0)
        return;
    // Shut down in every case: it wakes the receive thread's wait and a
    // writer waiting for room on its own descriptor of the socket.
    ::shutdown(s.Socket, SHUT_RDWR);
    if (s.ThreadActive && !OnReceivePath())
        s.Retired.push_back(s.Socket);
    else
        ::close(s.Socket);
    s.Socket = -1;
}

std::string DottedText(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr)
        return std::string();
    return text;
}

}  // namespace

std::string LocalIpText() {
    return Shared().LocalIp.Get();
}

CTcpSocket::CTcpSocket(INioCallback* owner, int32_t transferType)
    : NioBase(owner), m_TransferType(transferType) {
    auto lock = LockTcp();
    Shared().Owner = owner;
    Shared().Instance = this;
}

CTcpSocket::~CTcpSocket() {
    LOG_PRINT("--Start ~CTcpSocket() --");
    TcpShared& s = Shared();
    bool current = false;
    {
        auto lock = LockTcp();
        current = s.Instance == this;
    }
    // A transport that a newer one has replaced no longer owns the
    // process-wide connection; only the current one closes it.
    if (current) {
        Close();
        auto lock = LockTcp();
        s.Owner = nullptr;
        s.Instance = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        delete static_cast<TcpDeviceDesc*>(m_Context);
        m_Context = nullptr;
    }
    LOG_PRINT("-- End ~CTcpSocket() --");
}

void CTcpSocket::SetIp(uint64_t address) {
    const uint32_t ip = static_cast<uint32_t>(address);
    char text[kAddressTextChars + 1] = {};
    if (ip != kAbsentAddress) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip & 0xFFu, (ip >> 8) & 0xFFu, (ip >> 16) & 0xFFu,
                      (ip >> 24) & 0xFFu);
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    m_AddressText = text;
}

void CTcpSocket::SetContext(void* context) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Context != context)
        delete static_cast<TcpDeviceDesc*>(m_Context);
    m_Context = context;
}

bool CTcpSocket::Open() {
    if (m_TransferType != kTransportTcp) {
        MarkOpen();
        return true;
    }
    std::string address;
    bool hasContext = false;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        address = m_AddressText;
        hasContext = m_Context != nullptr;
    }
    if (hasContext && InitSocket(address, kBoxDataPort))
        return true;
    Close();
    return false;
}

bool CTcpSocket::Close() {
    TcpShared& s = Shared();
    // Before the TCP mutex, which a delivery to the owner may hold a while.
    s.Writer.WakeForClose([&s] {
        s.Run.store(false);
        s.Connected.store(false);
    });
    SignalWake();
    s.Turn.Wake();
    {
        auto lock = LockTcp();
        ForgetSocketLocked();
    }
    // Called from the owner's OnReceive, the receive thread cannot wait for
    // itself: it sees the cleared flags when the call returns and ends; the
    // next Close or connect from another thread collects it.
    if (!OnReceivePath()) {
        {
            std::lock_guard<std::mutex> threadLock(s.ThreadMutex);
            if (s.Thread.joinable())
                s.Thread.join();
        }
        auto lock = LockTcp();
        CloseRetiredLocked();
    }
    LOG_PRINT("--CTcpSocket::Close() ok!--");
    MarkClosed();
    return true;
}

int32_t CTcpSocket::Write(const uint8_t* bytes, int32_t length) {
    WriterLocks locks;
    switch (SendTcpData(bytes, length, true, locks)) {
        case Sent::kAll:
            return length;
        case Sent::kNoSocket:
        case Sent::kClosing:
        case Sent::kKept:
            return 0;
        case Sent::kFailed:
            break;
    }
    return -1;
}

bool CTcpSocket::ReadyForWriteAtOnce() {
    TcpShared& s = Shared();
    return s.Writer.ReadyForFrame(s.Connection.load());
}

NioBase::AtOnce CTcpSocket::WriteAtOnce(const uint8_t* bytes, int32_t length) {
    WriterLocks locks;
    switch (SendTcpData(bytes, length, false, locks)) {
        case Sent::kAll:
            return AtOnce::kWritten;
        case Sent::kKept:
            return AtOnce::kKept;
        default:
            return AtOnce::kFailed;
    }
}

bool CTcpSocket::FinishKeptBytes() {
    WriterLocks locks;
    TcpShared& s = Shared();
    return !s.Writer.Keeps(s.Connection.load()) || SendTcpData(nullptr, 0, true, locks) == Sent::kAll;
}

int32_t CTcpSocket::Read(uint8_t* /*buffer*/, int32_t /*size*/) {
    return 0;
}

bool CTcpSocket::InitSocket(const std::string& addressText, uint16_t port) {
    LOG_PRINT("--InitSocket()-- : %s, %d", addressText.c_str(), port);
    TcpShared& s = Shared();
    const int fd = OpenConnectedSocket(addressText, port, nullptr);
    if (fd < 0)
        return false;

    sockaddr_in local{};
    socklen_t localSize = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0) {
        s.LocalIp.Set(DottedText(local.sin_addr));
    }

    std::unique_lock<std::mutex> threadLock(s.ThreadMutex, std::defer_lock);
    if (!OnReceivePath()) {
        threadLock.lock();
        bool finished = false;
        {
            auto lock = LockTcp();
            finished = !s.ThreadActive;
        }
        // A thread that ended on its own (the box closed, a reconnect
        // failed) is collected here, so the new connection gets a reader.
        if (finished && s.Thread.joinable())
            s.Thread.join();
    }

    auto lock = LockTcp();
    if (!s.ThreadActive)
        CloseRetiredLocked();
    ForgetSocketLocked();
    s.Socket = fd;
    ++s.Connection;
    if (s.ThreadActive) {
        // The running thread goes on with the new socket.
        LOG_PRINT("m_hSocketThread != NULL  failed!!!!\n");
    } else {
        DrainWake();
        s.Connected.store(true);
        s.Run.store(true);
        s.ThreadActive = true;
        s.Turn.Reset();
        try {
            s.Thread = std::thread(&CTcpSocket::ThreadProcSocketReceiveData, addressText);
        } catch (const std::system_error&) {
            s.ThreadActive = false;
            s.Run.store(false);
            s.Connected.store(false);
            ForgetSocketLocked();
            return false;
        }
    }
    // Marked open before the thread can end and mark it closed.
    MarkOpen();
    LOG_PRINT("--InitSocket() return ok!--");
    return true;
}

// On the receive thread, under the TCP mutex; the socket has been forgotten.
bool CTcpSocket::InitSocket_For_DisConnect(const std::string& addressText, uint16_t port) {
    LOG_PRINT("-------- InitSocket_For_DisConnect() --------");
    TcpShared& s = Shared();
    // Every wake from here on is a Close giving up on the connection.
    DrainWake();
    if (!s.Run.load())
        return false;
    const int fd = OpenConnectedSocket(addressText, port, &s.Wake);
    if (fd < 0)
        return false;
    s.Socket = fd;
    ++s.Connection;
    LOG_PRINT("--InitSocket() return ok!--");
    return true;
}

// A connected, non-blocking socket, or -1 (nothing left open).
int CTcpSocket::OpenConnectedSocket(const std::string& addressText, uint16_t port,
                                    const common::WakeEvent* wake) {
    sockaddr_in address{};
    if (!common::ParseIpv4Address(addressText.c_str(), port, address))
        return -1;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        ::close(fd);
        return -1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    if (!common::SetNonBlocking(fd, true)) {
        LOG_PRINT("ioctlsocket errno:\t%d", errno);
        ::close(fd);
        return -1;
    }
    if (!ConnectWithTimeout(fd, address, wake)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool CTcpSocket::ConnectWithTimeout(int socket, const sockaddr_in& address, const common::WakeEvent* wake) {
    int error = 0;
    switch (common::ConnectWithTimeout(socket, address, kConnectTimeout, wake, &error)) {
        case common::ConnectResult::kConnectedAtOnce:
            LOG_PRINT("Connect A7 success\n");
            return true;
        case common::ConnectResult::kConnected:
            LOG_PRINT("Connect no error\n");
            LOG_PRINT("Connect A7 success\n");
            return true;
        case common::ConnectResult::kFailed:
        case common::ConnectResult::kWaitFailed:
            LOG_PRINT("Socket connect faild:\t%d\r\n", error);
            return false;
        case common::ConnectResult::kTimedOut:
            LOG_PRINT("Socket connect faild,Timeout!");
            return false;
        case common::ConnectResult::kPendingError:
            LOG_PRINT("Connect error\n");
            return false;
        case common::ConnectResult::kWoken:
            return false;  // Close gave up on the connection
    }
    return false;
}

bool CTcpSocket::WaitForRoom() {
    TcpShared& s = Shared();
    WriterLocks locks;
    return s.Writer.RoomForFrame(true, [&](int& fd, uint64_t& connection) {
        fd = s.Run.load() ? s.Socket : -1;
        connection = s.Connection.load();
        return std::move(locks.Tcp);
    });
}

CTcpSocket::Sent CTcpSocket::SendTcpData(const uint8_t* bytes, int32_t length, bool wait,
                                         WriterLocks& locks) {
    TcpShared& s = Shared();
    const bool finishing = bytes == nullptr && length == 0;
    // Taken before the run flag is looked at: a Close after that look ends
    // the wait below.
    const uint64_t closes = s.Writer.ClosesSoFar();
    int waitFd = -1;
    if (s.Socket < 0) {
        LOG_PRINT("[failed!!!!]m_ClientSocket M < 0  failed\n");
        s.Writer.Clear();
        return Sent::kNoSocket;
    }
    if (!finishing && (bytes == nullptr || length <= 0)) {
        LOG_PRINT("[%s]error\n", kSendName);
        MarkClosed();
        return Sent::kFailed;
    }
    if (!s.Run.load())
        return Sent::kClosing;
    const uint64_t connection = s.Connection.load();
    const auto sent = s.Writer.Start(s.Socket, connection, bytes, finishing ? 0 : std::size_t(length),
                                     wait ? &waitFd : nullptr);
    if (sent == common::SocketFrameWriter::Sent::kAll)
        return Sent::kAll;
    if (sent == common::SocketFrameWriter::Sent::kFailed) {
        LOG_PRINT("[%s] send failed, break\n", kSendName);
        ForgetSocketLocked();
        MarkClosed();
        return Sent::kFailed;
    }
    locks.LetTcpGo();
    if (!wait) {
        // The end of the frame is copied without the TCP mutex: a big one
        // takes a while, which every other call would wait out.
        s.Writer.KeepTail();
        return Sent::kKept;
    }

    // The socket's buffer is full: the wait for room holds no TCP mutex.
    // Close wakes it; a socket given up meanwhile was shut down, which ends
    // it too.
    switch (s.Writer.Finish(waitFd, closes)) {
        case common::SendResult::kSent:
            return Sent::kAll;
        case common::SendResult::kWoken:
            return Sent::kClosing;
        case common::SendResult::kFailed:
            break;
    }
    LOG_PRINT("[%s] send failed, break\n", kSendName);
    // The frame is over: the writers' lock goes before the TCP mutex is
    // waited for.
    locks.Writing.unlock();
    auto lock = LockTcp();
    if (s.Connection.load() == connection) {
        ForgetSocketLocked();
        MarkClosed();
    }
    return Sent::kFailed;
}

void CTcpSocket::ThreadProcSocketReceiveData(std::string addressText) {
    TcpShared& s = Shared();
    s.ReceiveThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    LOG_PRINT("--TcpSocket receive thread run!--");

    // Deliveries run under the TCP mutex; the wake-ups they give (a writer's
    // confirmation) are held until the mutex is let go, so the woken writer
    // does not run straight into it. Declared before the lock: what is held
    // when the thread ends is given after the lock's release.
    common::DeliveryWakes held;
    // Watches the socket a little while after each delivery: over a fast
    // link the next bytes (the answer to what the delivery let a writer
    // send) come sooner than a thread asleep in poll is woken.
    common::ReceiveSpin nextBytes(std::chrono::microseconds(50));
    // Bytes seen, the TCP mutex is usually held by a writer that was
    // preempted right after its send by the box it woke.
    common::RestingSpin mutexSpin(std::chrono::microseconds(50));
    // Held except while callers read in this thread's place; taken before
    // the TCP mutex.
    std::unique_lock<std::mutex> turn(s.Turn.Mutex());
    s.Turn.SetAwake(true);
    std::unique_lock<std::mutex> lock(s.Mutex);
    // When this thread ends, once no caller reads.
    const std::function<bool()> ending = [&s] { return !s.Run.load() || !s.Connected.load(); };
    for (;;) {
        CloseRetiredLocked();
        if (!s.Run.load() || !s.Connected.load())
            break;
        const int fd = s.Socket;
        if (fd < 0)
            break;

        ssize_t count = 0;
        int error = 0;
        const int callerEnd = s.Turn.TakeCallerEnd();
        if (callerEnd != 0) {
            // What a caller's read met, handled as if this thread had read it.
            count = callerEnd < 0 ? 0 : -1;
            error = callerEnd < 0 ? 0 : callerEnd;
        } else {
            // Wait outside the mutex, so writers are not held up; Close wakes
            // the wait through the wake descriptor and by shutting the
            // socket. A caller that asks for the read turn meanwhile gets it.
            lock.unlock();
            held.Release();
            const auto wanted = [&s] { return s.Turn.Wanted(); };
            const bool seen = !wanted() && nextBytes.Watch(fd, wanted);
            if (!seen && wanted()) {
                s.Turn.StandAside(turn, ending);
                lock.lock();
                continue;
            }
            common::WaitResult wait = common::WaitResult::kReady;
            if (!seen && !s.Turn.SleepWithoutTurn(
                             turn, [&] { wait = common::WaitForFd(fd, POLLIN, &s.Wake, -1); }, ending)) {
                lock.lock();
                continue;
            }
            common::LockSpinning(lock, mutexSpin);

            if (wait == common::WaitResult::kFailed) {
                LOG_PRINT("[%s]select error\n", kReceiveName);
                s.Run.store(false);
                s.Connected.store(false);
                break;
            }
            if (wait == common::WaitResult::kWoken)
                DrainWake();
            if (!s.Run.load() || !s.Connected.load())
                break;
            if (s.Socket != fd)
                continue;  // closed or replaced meanwhile
            if (wait != common::WaitResult::kReady)
                continue;

            count = ::recv(fd, s.Buffer, sizeof s.Buffer, MSG_DONTWAIT);
            error = errno;
            if (count > 0) {
                DeliverLocked(s.Buffer, count);
                nextBytes.Delivered();
                continue;
            }
            if (count < 0 && !seen && (error == EAGAIN || error == EWOULDBLOCK))
                continue;  // a caller took the bytes that woke this thread
        }
        if (count == 0) {
            LOG_PRINT("--The network is disconnected!--WSAGetLastError:%d, length=%d", 0, 0);
            s.Run.store(false);
            s.Connected.store(false);
            break;
        }
        LOG_PRINT("[%s]errcode=%d", kReceiveName, error);
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
            LOG_PRINT("[%s]errcode Continue recv.....\n", kReceiveName);
            continue;
        }
        if (error == ECONNRESET) {
            LOG_PRINT("ReConnect---- ThreadProcSocketReceiveData ----ReConnect\n");
            ForgetSocketLocked();
            if (InitSocket_For_DisConnect(addressText, kBoxDataPort))
                continue;
            LOG_PRINT("exit ThreadProcSocketReceiveData  close----ReConnect Fail\n");
            break;
        }
        LOG_PRINT("exit ThreadProcSocketReceiveData  close\n");
        s.Run.store(false);
        s.Connected.store(false);
        break;
    }

    // Still under the mutex that decided the end, so a new connect cannot
    // slip in between and lose its socket here.
    ForgetSocketLocked();
    CloseRetiredLocked();
    if (s.Instance != nullptr)
        s.Instance->MarkClosed();
    LOG_PRINT("--TcpSocket receive thread stop!--");
    s.ThreadActive = false;
    s.ReceiveThread.store(std::thread::id(), std::memory_order_relaxed);
}

bool ReadFromBoxWhileWaiting(std::chrono::steady_clock::time_point until, const std::function<bool()>& done) {
    TcpShared& s = Shared();
    if (OnReceivePath() || !s.Run.load() || !s.Connected.load() || !s.Turn.Take())
        return false;
    // The answer is often there already (the box ran while this caller was
    // on its way here): a read is tried before the first wait, and again
    // after each delivery.
    bool tryRead = true;
    for (;;) {
        if (!s.Run.load() || !s.Connected.load() || done())
            break;
        int fd = -1;
        {
            auto lock = LockTcp();
            fd = s.Socket;
        }
        // The descriptor stays open while this caller holds the turn: the
        // receive thread, which closes what was given up, waits for it.
        if (fd < 0)
            break;
        if (!tryRead) {
            const common::ReadWait wait = common::WaitToRead(fd, &s.Wake, until);
            if (wait == common::ReadWait::kTimedOut) {
                if (std::chrono::steady_clock::now() >= until)
                    break;
                continue;
            }
            if (wait != common::ReadWait::kReadable) {
                // The end of the stream, an error, a close or a wake left
                // from an earlier connection: the receive thread's to handle
                // (it logs, reconnects, ends or drains).
                s.Turn.AskBack();
                break;
            }
        }
        // As the receive thread delivers: under the TCP mutex, the wake-ups
        // given once it is let go.
        common::DeliveryWakes held;
        auto lock = LockTcp();
        if (s.Socket != fd)
            break;  // given up meanwhile
        const ssize_t count = ::recv(fd, s.Buffer, sizeof s.Buffer, MSG_DONTWAIT);
        const int error = errno;
        if (count > 0) {
            DeliverLocked(s.Buffer, count);
            tryRead = true;
            continue;
        }
        tryRead = false;
        if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR))
            continue;
        s.Turn.AskBack(count == 0 ? -1 : error);
        break;
    }
    s.Turn.GiveBack();
    return true;
}

}  // namespace pelloran32
