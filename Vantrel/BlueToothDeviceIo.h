#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "Src/Nio/NioBase.h"
#include "common/SocketWait.h"
#include "common/SocketFrameWriter.h"

namespace pelloran32 {

// The scan's description of the Bluetooth device, handed to the transport with SetContext (the
// transport owns it and never reads it).
struct BluetoothDeviceDesc {
    explicit BluetoothDeviceDesc(const char* deviceName = "bthDev");

    char name[128] = {};  // zero-filled, at most 127 characters
    uint32_t words[2] = {0, 0};
};

// Connects an RFCOMM stream socket to the serial-port service of the box whose Bluetooth address is
// (addressHigh << 32) | addressLow (the settings AddrEx and Addr; see platform/RfcommConnector.h for
// the byte order), through platform::CurrentRfcommConnector(). Blocks for the connect, bounded by the
// connector's time-outs. Returns the socket, owned by the caller (close it with close()), or -1; with
// `keepBlocking` the socket stays blocking, else it is made non-blocking. Failures are logged and
// written to standard error.
int ConnectRfcommSocket(uint32_t addressLow, uint32_t addressHigh, bool keepBlocking);

// The transport of a device object whose box is paired over Bluetooth.
//
// A receive thread hands every chunk read from the socket (up to 1024 bytes) to the owner. It waits
// in poll, woken by the data, by the box closing the link or by Close, and never spins. When the box
// closes the link or the socket fails, the thread closes the socket, marks the transport not open and
// ends; a later Open connects anew.
//
// Threads: Open, Close and the destructor on the application's threads (Close also from the owner's
// OnReceive: it then does not wait for the thread it runs on); Write and Read on any thread.
class BlueToothDeviceIo : public NioBase {
public:
    explicit BlueToothDeviceIo(INioCallback* owner);
    // Closes (joining the receive thread) and deletes the BluetoothDeviceDesc.
    ~BlueToothDeviceIo() override;

    // False without an address (both words 0) or when the connect fails; true at once when a socket
    // is connected already. Blocks for the connect.
    bool Open() override;
    // Ends a write waiting for room, wakes and joins the receive thread, closes the socket, clears
    // the open flag. Always true.
    bool Close() override;
    // Takes ownership of a BluetoothDeviceDesc (or null); a previous one is deleted.
    void SetContext(void* context) override;
    // Sends every byte, after those kept from an earlier WriteAtOnce, waiting for room in the socket
    // while the link is slow (Close ends the wait, also while a delivery to the owner holds the
    // receive thread). The wait holds only the writers' lock. Returns the count sent; 0 without a
    // socket ("Socket is not valid."), for no bytes, or when the send fails ("send failed: ") or
    // Close interrupts it.
    int32_t Write(const uint8_t* bytes, int32_t length) override;
    // No bytes are kept and no writer waits for room.
    bool ReadyForWriteAtOnce() override;
    // Sends what the socket has room for now and keeps the rest for the same connection.
    AtOnce WriteAtOnce(const uint8_t* bytes, int32_t length) override;
    bool FinishKeptBytes() override;
    // Waits, as a send waits for room, until the socket takes bytes at once:
    // false without a socket, while Close is under way, when bytes are kept,
    // and when Close ended the wait.
    bool WaitForRoom() override;
    // The low 32 bits are the low word (Addr), the high 32 bits the high word (AddrEx).
    void SetIp(uint64_t address) override;
    // One non-blocking read from the socket: the count, 0 when the box closed the link, or -1 (errno
    // EAGAIN when nothing is there, EBADF without a socket).
    int32_t Read(uint8_t* buffer, int32_t size) override;

    // Connects with the stored address and keeps the socket (or -1) as the transport's.
    void Connect();

private:
    // What the receive thread uses after its owner's OnReceive returned: it
    // outlives a transport deleted from that OnReceive.
    struct ReceiveState {
        std::atomic<bool> Stop{false};
        std::atomic<bool> Ended{false};  // the thread's last act
    };

    enum class Sent { kAll, kKept, kNoSocket, kClosing, kFailed };

    void ReceiveThreadProc(int socket, std::shared_ptr<ReceiveState> state);
    void CloseSocketLocked();
    // The writers' path, under the writers' lock: the bytes go after those kept; `wait` says
    // whether to wait for room for the rest.
    Sent SendBytes(const uint8_t* bytes, int32_t length, bool wait);

    std::atomic<uint32_t> m_AddressLow{0};
    std::atomic<uint32_t> m_AddressHigh{0};

    // The writers: a writer waits for room holding only the writers' lock, not m_SocketMutex.
    // Close ends the wait through the writers' own wake.
    common::SocketFrameWriter m_Writer;
    // Guards m_Socket and m_Connection. A write holds it for a send that does not wait; the receive
    // thread takes it to close the socket at the end of the link, so the number is never closed
    // under such a send. A socket is shut down before it is closed, which ends a writer's wait on
    // its own descriptor.
    std::mutex m_SocketMutex;
    int m_Socket = -1;
    std::atomic<uint64_t> m_Connection{0};  // counts the sockets connected

    // Serialises Open and Close and guards m_Thread.
    std::mutex m_ThreadMutex;
    std::thread m_Thread;
    const std::shared_ptr<ReceiveState> m_State = std::make_shared<ReceiveState>();
    // Level-triggered wake of the receive thread: signalled by Close, emptied only when the next
    // connection starts.
    common::WakeEvent m_Wake;
};

}  // namespace pelloran32
