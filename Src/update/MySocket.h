#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace pelloran32 {

// Failure to start the platform's socket library. POSIX sockets need no
// start, so nothing here throws it; the update code catches it at its
// exports as it catches any socket failure.
class Wsa_Except : public std::exception {
public:
    explicit Wsa_Except(int errorCode);
    const char* what() const noexcept override { return m_Message.c_str(); }

private:
    std::string m_Message;
};

// One IPv4 address of a network adapter of this machine.
struct AdapterAddress {
    std::string Description;
    std::string Address;  // dotted text, at most 15 characters
};

// Fills `list` from the adapter list (platform/AdapterList.h): one entry per
// IPv4 address, those of adapters whose description contains "RNDIS" first
// (the last found first among them), the others in the system's order.
// Always true.
bool ListAdapterAddresses(std::vector<AdapterAddress>& list);

// What one receive call brought: `Count` is the call's result (negative on an
// error, including "nothing yet" on a non-blocking socket); `Bytes` holds the
// requested capacity plus one byte, all zero before the receive.
struct ReceivedChunk {
    std::unique_ptr<uint8_t[]> Bytes;
    int Count = -1;
};

// The broadcast destination of discovery unless the caller names another.
inline constexpr const char* kDiscoveryBroadcastAddress = "255.255.255.255";

// True when `bytes` (count of them) are exactly one well-formed box frame:
// 55 AA, L + 7 bytes in all with L >= 3 (sequence, command, sub-command and
// data), and the XOR of the target byte to the last data byte as the last
// byte. Reads nothing beyond count. The check of a discovery answer.
bool IsWellFormedBoxFrame(const uint8_t* bytes, std::size_t count);

// A thin owner of one socket of the firmware-update and web code, held by
// shared pointers; the last owner closes it. Used by one thread at a time.
class MySocket {
public:
    // IPv4 TCP.
    MySocket();
    // Creates the socket (close-on-exec). Throws std::runtime_error
    // "Couldn't create socket" when none can be made.
    MySocket(int family, int type, int protocol);
    ~MySocket();

    MySocket(const MySocket&) = delete;
    MySocket& operator=(const MySocket&) = delete;

    // Connects to a numeric host address. On a blocking socket this blocks as
    // long as the system's connect; on a non-blocking one it waits up to 2 s
    // for the connection. Every failure closes the socket (it stays closed)
    // and gives false.
    bool Connect(const char* host, int32_t port);
    bool Connect(const char* host, const char* port);

    // One send of the bytes; true unless the send failed (a partial send
    // counts as success). Never raises SIGPIPE.
    bool Send(const void* bytes, int length, int flags);

    // One receive call of up to `capacity` bytes (at most 65536).
    ReceivedChunk Receive(int capacity, int flags);
    // Waits up to 2 s for the socket to become readable, then Receive(capacity, 0)
    // whatever the wait gave.
    ReceivedChunk WaitReceive(int capacity);
    // Switches the socket to non-blocking mode, then Connect. Throws
    // std::runtime_error "ioctlsocket failed:<errno>" when the mode cannot be
    // switched.
    bool ConnectNonBlocking(const char* host, int32_t port);

    bool IsOpen() const { return m_Socket != -1; }
    // Closes an open socket; returns whether it was open.
    bool Close();

    // Finds the box's IPv4 address: for each adapter address (see
    // ListAdapterAddresses) a UDP socket bound to it, with broadcast and
    // address reuse on, sends `request` to `broadcastAddress`:`port` and
    // waits up to twice `timeoutMs` for an answer. An answer is a datagram
    // from another host that holds exactly one well-formed box frame (55 AA,
    // length, XOR); the first one writes its sender's address (4 bytes,
    // network order) to `address` and gives true. The machine's own
    // datagrams and malformed ones are passed over. `reply` is not written.
    // False when no adapter brought an answer, or at once when a socket
    // cannot be made, bound or sent on. Every socket it opens is closed
    // before it returns. Blocks up to 2 x timeoutMs per adapter address.
    static bool RequestByUdpSocket(uint8_t address[4], uint16_t port, const uint8_t* request, int length,
                                   uint8_t* reply, uint32_t timeoutMs,
                                   const char* broadcastAddress = kDiscoveryBroadcastAddress);

    int Socket() const { return m_Socket; }
    int Family() const { return m_Family; }
    int Type() const { return m_Type; }
    int Protocol() const { return m_Protocol; }
    // The address last connected to (the first result of the look-up); zero
    // but the family before any Connect.
    const sockaddr_storage& Address() const { return m_Address; }

    // Sockets made by MySocket objects and not yet closed, in this process.
    static int OpenSocketCount();

private:
    // Closes an open socket, logging `text` (a format with the socket).
    void CloseLogged(const char* text);

    int m_Socket = -1;
    sockaddr_storage m_Address{};
    int m_Type = 0;
    int m_Protocol = 0;
    int m_Family = 0;
};

}  // namespace pelloran32
