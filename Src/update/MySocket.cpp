/*
 * Wraps one socket per object for the update code and, apart from that, finds a box on the local
 * network by UDP broadcast. A connection object gets its descriptor in the constructor, then
 * connects, sends and receives on it; a failed connect closes it for good, so a retry needs a new
 * object. Waits follow one pattern: poll against a fixed steady-clock deadline, repeated after a
 * signal with only the time left. Discovery uses short-lived descriptors of its own, one per
 * adapter address in turn, and shares neither the object's state nor the open-socket counter.
 */
#include "Src/update/MySocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "Src/Library/LogPrint.h"
#include "common/FrameCodec.h"
#include "platform/AdapterList.h"

namespace pelloran32 {

namespace {

// Raised after a successful creation and lowered in CloseLogged, so the two stay balanced; atomic
// because different objects may live on different threads. Discovery sockets are not counted.
std::atomic<int> OpenSockets{0};

constexpr int kConnectWaitMs = 2000;
constexpr std::size_t kDatagramSize = 8192;
constexpr int kReceiveAttempts = 2;
constexpr int kReceiveWaitMs = 2000;
constexpr int kMaxReceive = 65536;

// Owns one descriptor for the discovery steps, so that no path leaks it.
class ScopedFd {
public:
    // Takes ownership at once; a failed socket() result (-1) may be passed in and is then not
    // closed.
    explicit ScopedFd(int fd) : m_Fd(fd) {}
    ~ScopedFd() {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    // A copy would close the same descriptor number twice, the second time perhaps after the
    // system had given it to another socket.
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int Get() const { return m_Fd; }

private:
    int m_Fd;
};

// Waits up to `timeoutMs` for one datagram; false on time-out or error.
bool ReceiveDatagram(int fd, uint32_t timeoutMs, uint8_t* buffer, std::size_t capacity, std::size_t& count,
                     sockaddr_in& sender) {
    // The end time is fixed once, so repeated interruptions cannot stretch the wait: with 500 ms
    // and a signal after 200 ms, the next poll gets about 300 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        // recvfrom overwrites the size with the real one, so it is set anew on each pass.
        socklen_t senderSize = sizeof sender;
        // MSG_DONTWAIT because a readable report is no promise: the kernel may drop the datagram
        // afterwards, for instance on a bad checksum, and a blocking call would then outlast the
        // deadline.
        const ssize_t got =
            ::recvfrom(fd, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &senderSize);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got < 0)
            return false;
        count = static_cast<std::size_t>(got);
        return true;
    }
}

// One adapter address: 1 answered (address written), 0 no answer, -1 the
// search must end (socket, bind or send failed).
int AskFromAdapter(const AdapterAddress& adapter, const sockaddr_in& destination, const uint8_t* request,
                   int length, uint32_t timeoutMs, uint8_t address[4]) {
    ScopedFd socketFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socketFd.Get() < 0)
        return -1;
    const int on = 1;
    ::setsockopt(socketFd.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ::setsockopt(socketFd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 lets the system pick a free port; the box's answer comes back to that one.
    local.sin_port = 0;
    // Binding to the adapter's address makes it the source of the request, which is what lets the
    // receive loop below recognise an echo of our own broadcast.
    if (::inet_pton(AF_INET, adapter.Address.c_str(), &local.sin_addr) != 1)
        return -1;
    if (::bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return -1;

    if (::sendto(socketFd.Get(), request, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0) {
        return -1;
    }

    uint8_t datagram[kDatagramSize];
    // A rejected datagram uses up an attempt just as a time-out does, and each attempt has the
    // full time-out. After our own echo, just one more datagram is looked at.
    for (int attempt = 0; attempt < kReceiveAttempts; ++attempt) {
        std::size_t count = 0;
        sockaddr_in sender{};
        if (!ReceiveDatagram(socketFd.Get(), timeoutMs, datagram, sizeof datagram, count, sender))
            continue;
        // Our own broadcast coming back is no answer, nor is anything that
        // is not a box frame.
        if (sender.sin_addr.s_addr == local.sin_addr.s_addr)
            continue;
        if (!IsWellFormedBoxFrame(datagram, count))
            continue;
        std::memcpy(address, &sender.sin_addr.s_addr, 4);
        return 1;
    }
    return 0;
}

}  // namespace

bool IsWellFormedBoxFrame(const uint8_t* bytes, std::size_t count) {
    return common::IsWholeFrame(bytes, count);
}

Wsa_Except::Wsa_Except(int errorCode)
    : m_Message("SOCKET API INITIALIZATION ERROR #" + std::to_string(errorCode)) {}

bool ListAdapterAddresses(std::vector<AdapterAddress>& list) {
    list.clear();
    std::vector<AdapterAddress> rndis;
    std::vector<AdapterAddress> others;
    for (const auto& adapter : platform::ListNetworkAdapters()) {
        const bool isRndis = adapter.Description.find("RNDIS") != std::string::npos;
        for (const auto& text : adapter.Ipv4Addresses) {
            // INET_ADDRSTRLEN is 16 and counts the terminating NUL, so at most 15 characters are
            // kept.
            AdapterAddress entry{adapter.Description, text.substr(0, INET_ADDRSTRLEN - 1)};
            (isRndis ? rndis : others).push_back(std::move(entry));
        }
    }
    // Each RNDIS address went to the front as it was found.
    list.assign(rndis.rbegin(), rndis.rend());
    // With RNDIS addresses A, B and others C, D, found in that order, the list is B, A, C, D.
    // Discovery asks in this order and stops at the first answer.
    list.insert(list.end(), others.begin(), others.end());
    return true;
}

MySocket::MySocket() : MySocket(AF_INET, SOCK_STREAM, IPPROTO_TCP) {}

MySocket::MySocket(int family, int type, int protocol)
    : m_Type(type), m_Protocol(protocol), m_Family(family) {
    m_Address.ss_family = static_cast<sa_family_t>(family);
    m_Socket = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (m_Socket < 0) {
        m_Socket = -1;
        throw std::runtime_error("Couldn't create socket");
    }
    // Reached only with a valid descriptor: after the throw above no destructor of this class
    // runs, so nothing would lower the count again. fetch_add gives the old value, so the first
    // socket logs 0 here, and the second line appears from two open sockets on.
    const int before = OpenSockets.fetch_add(1);
    LOG_PRINT("++++++++++++++++++++ create socket %d, count : %d", m_Socket, before);
    if (before + 1 > 1)
        LOG_PRINT("========== create socket %d, count : %d", m_Socket, before + 1);
}

MySocket::~MySocket() {
    Close();
}

bool MySocket::Connect(const char* host, int32_t port) {
    return Connect(host, std::to_string(port).c_str());
}

bool MySocket::Connect(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_family = m_Family;
    hints.ai_socktype = m_Type;
    hints.ai_protocol = m_Protocol;
    // Numeric host and port only, so no name lookup can block here; a host name fails the call.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int lookup =
        ::getaddrinfo(host != nullptr ? host : "", port != nullptr ? port : "", &hints, &found);
    if (lookup != 0 || found == nullptr) {
        // Not a numeric address: the caller expects a closed socket.
        LOG_PRINT("connect error : %d, status : %d", lookup, -1);
        CloseLogged(" 6----------------- close socket %d");
        return false;
    }
    // The size is bounded by the storage and used again for connect, which must get the length of
    // the family's own address structure.
    const socklen_t size = std::min<socklen_t>(found->ai_addrlen, sizeof m_Address);
    std::memset(&m_Address, 0, sizeof m_Address);
    std::memcpy(&m_Address, found->ai_addr, size);
    ::freeaddrinfo(found);

    int result = ::connect(m_Socket, reinterpret_cast<const sockaddr*>(&m_Address), size);
    // errno is saved before logging, which may change it.
    const int error = result == 0 ? 0 : errno;
    LOG_PRINT("connect to host : %s, port : %s", host, port);
    if (result == 0)
        return true;

    LOG_PRINT("connect error : %d, status : %d", error, result);
    // These codes mean a non-blocking connect is still under way; any other is final.
    if (error != EINPROGRESS && error != EWOULDBLOCK && error != EAGAIN) {
        CloseLogged(" 6----------------- close socket %d");
        return false;
    }
    pollfd entry{m_Socket, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectWaitMs);
    int ready = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        ready = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        if (!(ready < 0 && errno == EINTR))
            break;
    }
    if (ready < 0) {
        LOG_PRINT("Socket connect faild:\t%d\r\n", errno);
        CloseLogged(" 3----------------- close socket %d");
        return false;
    }
    if (ready == 0) {
        LOG_PRINT("Socket connect faild,Timeout!");
        CloseLogged(" 4----------------- close socket %d");
        return false;
    }
    // Writable only means the attempt has ended, well or badly; SO_ERROR holds its outcome, 0 for
    // connected.
    int pending = 0;
    socklen_t pendingSize = sizeof pending;
    if (::getsockopt(m_Socket, SOL_SOCKET, SO_ERROR, &pending, &pendingSize) == 0 && pending == 0) {
        LOG_PRINT("Connect no error\n");
        return true;
    }
    LOG_PRINT("Connect error\n");
    CloseLogged(" 5----------------- close socket %d");
    return false;
}

bool MySocket::Send(const void* bytes, int length, int flags) {
    if (length < 0 || (bytes == nullptr && length > 0))
        return false;
    // MSG_NOSIGNAL turns a send to a closed peer into an error return. On a closed object the
    // descriptor is -1, so the send fails and gives false.
    return ::send(m_Socket, bytes, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL) >= 0;
}

ReceivedChunk MySocket::Receive(int capacity, int flags) {
    ReceivedChunk chunk;
    // A capacity of -5 becomes 0, one of 100000 becomes 65536. The extra byte is never offered to
    // recv, so received text always ends in a zero.
    const std::size_t size = static_cast<std::size_t>(std::clamp(capacity, 0, kMaxReceive));
    chunk.Bytes = std::make_unique<uint8_t[]>(size + 1);  // value-initialised: all zero
    if (!IsOpen())
        return chunk;
    ssize_t got;
    do {
        got = ::recv(m_Socket, chunk.Bytes.get(), size, flags);
    } while (got < 0 && errno == EINTR);
    // On a TCP socket with a capacity above 0, a count of 0 means the peer has closed its side. A
    // closed object returns earlier, with the default -1 and a zeroed buffer.
    chunk.Count = static_cast<int>(got);
    return chunk;
}

ReceivedChunk MySocket::WaitReceive(int capacity) {
    if (IsOpen()) {
        pollfd entry{m_Socket, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReceiveWaitMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            const int ready = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
            if (!(ready < 0 && errno == EINTR))
                break;
        }
    }
    // After a time-out, a non-blocking socket gives a negative count at once, while a blocking one
    // goes on waiting in recv.
    return Receive(capacity, 0);
}

bool MySocket::ConnectNonBlocking(const char* host, int32_t port) {
    int on = 1;
    // The mode stays on after connecting, so later receives may find nothing yet. On a closed
    // object the ioctl fails, so this throws where Connect would return false.
    if (::ioctl(m_Socket, FIONBIO, &on) != 0)
        throw std::runtime_error("ioctlsocket failed:" + std::to_string(errno));
    return Connect(host, port);
}

bool MySocket::Close() {
    if (!IsOpen())
        return false;
    CloseLogged(" 1----------------- close socket %d");
    return true;
}

// The text must hold exactly one %d, for the socket number.
void MySocket::CloseLogged(const char* text) {
    if (!IsOpen())
        return;
    LOG_PRINT(text, m_Socket);
    ::close(m_Socket);
    OpenSockets.fetch_sub(1);
    // Marks the object closed, so a later Close or the destructor does nothing, even if the system
    // has reused the number.
    m_Socket = -1;
}

int MySocket::OpenSocketCount() {
    return OpenSockets.load();
}

bool MySocket::RequestByUdpSocket(uint8_t address[4], uint16_t port, const uint8_t* request, int length,
                                  uint8_t* /*reply*/, uint32_t timeoutMs, const char* broadcastAddress) {
    if (address == nullptr || request == nullptr || length <= 0)
        return false;
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    if (broadcastAddress == nullptr || ::inet_pton(AF_INET, broadcastAddress, &destination.sin_addr) != 1)
        return false;

    std::vector<AdapterAddress> adapters;
    ListAdapterAddresses(adapters);
    for (const auto& adapter : adapters) {
        // 1 ends the search with true, -1 ends it with false, and 0 goes on to the next adapter.
        // `address` is written only for 1. Three silent adapters at 500 ms take up to 3 s.
        const int outcome = AskFromAdapter(adapter, destination, request, length, timeoutMs, address);
        if (outcome != 0)
            return outcome > 0;
    }
    return false;
}

}  // namespace pelloran32
