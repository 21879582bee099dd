#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "Src/Nio/NioBase.h"
#include "common/SocketWait.h"

namespace pelloran32 {

// The scan's description of the TCP device, handed to the transport with
// SetContext. A TCP transport only tests that it is there.
struct TcpDeviceDesc {
    std::string Text;  // empty
};

// Local IPv4 address (dotted text) of the socket of the last connect made by
// NioBase::Open of a TCP transport; empty before the first one. Any thread.
std::string LocalIpText();

// The TCP transport to the box's data port.
//
// The socket, the receive thread and its 8192-byte buffer are process-wide:
// the library holds one TCP connection at a time, and the bytes go to the
// owner of the most recently constructed CTcpSocket. The receive thread hands
// them over while it holds the process-wide TCP mutex, so the owner's
// OnReceive runs one call at a time, never beside a Write.
//
// Threads: Open, Close and the destructor run on the caller's thread; Write
// on any thread. The owner's OnReceive may call Write and Close of the
// transport (they do not wait for the lock the call runs under, nor for the
// thread it runs on); the receive thread then ends once OnReceive returns.
class CTcpSocket : public NioBase {
public:
    static constexpr uint16_t kBoxDataPort = 22488;

    // `transferType` is the connection type of the device object: 4 connects
    // at Open, any other value (3) opens without connecting. The transport
    // becomes the current one and `owner` the receiver of every byte.
    CTcpSocket(INioCallback* owner, int32_t transferType);
    // Closes the connection (waiting for the receive thread) when this is the
    // current transport, and deletes the TcpDeviceDesc.
    ~CTcpSocket() override;

    // Type 4: connects to the stored address on port 22488, waiting at most
    // 5 s, and starts the receive thread; false (transport closed) without a
    // context, without an address, or when the connect fails. Other types:
    // marks the transport open and returns true; no bytes are ever exchanged.
    bool Open() override;
    // Ends a write waiting for room, stops the receive thread and waits for
    // it (unless called on it), closes the socket, clears the open flag.
    // Always true.
    bool Close() override;
    // Takes ownership of a TcpDeviceDesc (or null); a previous one is deleted.
    void SetContext(void* context) override;
    // Sends every byte, after the bytes kept from an earlier WriteAtOnce,
    // blocking while the socket's send buffer is full. The wait holds only
    // the writers' lock: the receive thread, a caller reading in its place
    // and the other calls go on; Close ends it, also while a delivery to the
    // owner holds the receive thread. Returns the count sent; 0 when no
    // socket is connected or the transport is being closed; -1 for
    // no bytes or a length of 0 (the transport is then marked not open) and
    // for a failed send (the socket is closed and the transport marked not
    // open).
    int32_t Write(const uint8_t* bytes, int32_t length) override;
    // No bytes are kept and no writer waits for room.
    bool ReadyForWriteAtOnce() override;
    // Sends what the socket has room for now and keeps the rest for the
    // same connection. Failures as Write's (0 and -1 both give kFailed).
    AtOnce WriteAtOnce(const uint8_t* bytes, int32_t length) override;
    bool FinishKeptBytes() override;
    // Waits, as a send waits for room, until the socket takes bytes at once:
    // false without a socket, while Close is under way, when bytes are kept,
    // and when Close ended the wait.
    bool WaitForRoom() override;
    // The low 32 bits are the IPv4 address with the first octet in the low
    // byte (as the settings store it: 192.168.100.1 is 0x0164A8C0); the high
    // bits are ignored. 0xFFFFFFFF, the settings' absent value, leaves no
    // address, so Open fails without connecting anywhere.
    void SetIp(uint64_t address) override;
    // Received bytes arrive only through the receive thread: always 0.
    int32_t Read(uint8_t* buffer, int32_t size) override;

private:
    bool InitSocket(const std::string& addressText, uint16_t port);
    static bool InitSocket_For_DisConnect(const std::string& addressText, uint16_t port);
    static int OpenConnectedSocket(const std::string& addressText, uint16_t port,
                                   const common::WakeEvent* wake);
    static bool ConnectWithTimeout(int socket, const sockaddr_in& address, const common::WakeEvent* wake);
    enum class Sent {
        kAll,       // every byte went
        kKept,      // not waiting: the rest is kept
        kNoSocket,  // nothing sent: no socket is connected
        kClosing,   // Close is under way; the rest is dropped
        kFailed,    // the send failed: the socket is given up
    };
    // The writers' lock and the TCP mutex, as a writer holds them.
    struct WriterLocks;
    // The writers' path (Write, WriteAtOnce, FinishKeptBytes), holding
    // `locks`: the bytes (none for FinishKeptBytes) go after those kept;
    // `wait` says whether to wait for room for the rest.
    Sent SendTcpData(const uint8_t* bytes, int32_t length, bool wait, WriterLocks& locks);
    static void ThreadProcSocketReceiveData(std::string addressText);

    std::string m_AddressText;  // dotted IPv4, empty when there is none
    const int32_t m_TransferType;
};

}  // namespace pelloran32
