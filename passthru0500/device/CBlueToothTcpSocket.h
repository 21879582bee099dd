#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/SocketWait.h"
#include "common/SocketFrameWriter.h"
#include "passthru0500/device/NioBase.h"

namespace pelloran50 {

// The Bluetooth RFCOMM transport to a paired box, through the process's RFCOMM
// connector (platform/RfcommConnector.h; tests install a fake).
//
// The receive thread waits in poll on the socket and a wake event, reads at
// most 1024 bytes at a time and hands them to the owner outside every lock.
// When the box closes the link or the socket fails, the thread closes the
// socket, clears the open state and ends; Open then connects anew. Close and
// the destructor join the thread.
//
// A send that finds the socket's buffer full waits for room on a descriptor
// of its own, holding only the writers' lock; Close ends the wait.
//
// Threads: Open, Close and the destructor on the caller's threads; Send,
// SendAtOnce and FinishKeptBytes on any thread (sends are serialised). Close
// may be called from inside the owner's OnReceive.
class CBlueToothTcpSocket : public NioBase {
public:
    CBlueToothTcpSocket(INioCallback* owner, int32_t transferType);
    ~CBlueToothTcpSocket() override;

    // False without an address (both words 0), without touching the
    // connector; true at once while a socket is connected. Otherwise
    // connects (blocking for the connector's time-outs; a failure writes
    // "connect failed: " and the error code to standard error) and starts
    // the receive thread.
    bool Open() override;
    // Clears the open state, ends a send waiting for room (also while a
    // delivery to the owner holds the receive thread), joins the receive
    // thread and closes the socket. Always true.
    bool Close() override;
    // Sends every byte, after those kept from an earlier SendAtOnce, waiting
    // for room while the link is slow (Close ends the wait). Returns
    // `length`; 0 without a socket ("Socket is not valid." on standard
    // error), for no bytes, when Close interrupted it, or when the send
    // failed ("send failed: " and the error code on standard error). Changes
    // no state.
    int32_t Send(const uint8_t* bytes, int32_t length) override;
    // No bytes of this link are kept and no writer is under way.
    bool ReadyForSendAtOnce() override;
    // Sends what the socket has room for now and keeps the rest for this
    // link; a later link never gets them. Failures as Send's (kFailed).
    AtOnce SendAtOnce(const uint8_t* bytes, int32_t length) override;
    bool FinishKeptBytes() override;
    // Whether the socket takes bytes at once (waiting for that, as a send
    // waits for room, while `wait`): false without a socket, while Close is
    // under way, when bytes are kept, and when Close ended the wait.
    bool WaitForRoom(bool wait) override;
    // The box's address is (high << 32) | low, the settings AddrEx and Addr;
    // the port is not used.
    void SetAddress(uint32_t low, uint32_t high, int32_t port) override;
    // This transport does not listen: 0, nothing done.
    int32_t Listen(const char* ipv4Address, int32_t port) override;
    // 0, nothing sent.
    int32_t SendRaw(const uint8_t* bytes, int32_t length) override;
    // Does nothing.
    void CloseSocket() override;

    // A connected RFCOMM stream socket (blocking) to the box at (high << 32)
    // | low, or -1 with "connect failed: " and the error on standard error.
    static int ConnectRfcomm(uint32_t low, uint32_t high);

private:
    void ReceiveThreadProc(int socket);
    void StopThread();
    // Under m_Mutex: shuts the socket down (which ends a writer's wait for
    // room on its own descriptor of it) and closes it.
    void CloseSocketLocked();
    enum class Writer {
        kWaits,     // Send: waits for room
        kAtOnce,    // SendAtOnce: keeps what finds no room
        kKeptOnly,  // FinishKeptBytes: no bytes of its own; waits for room
    };
    enum class Sent {
        kAll,      // every byte went
        kKept,     // not waiting: the rest is kept
        kNotSent,  // Send's 0: no socket, no bytes, Close, or a failure
    };
    // Under the writers' lock: the bytes go after those kept.
    Sent SendKept(const uint8_t* bytes, int32_t length, Writer writer);

    std::atomic<uint32_t> m_AddressLow{0};
    std::atomic<uint32_t> m_AddressHigh{0};
    std::atomic<bool> m_Running{true};

    // Guards the socket's close: a send never runs on a closed number. A
    // writer holds it only while it writes what the socket has room for,
    // never while it waits for room.
    std::mutex m_Mutex;
    // Read without the lock by the receive thread.
    std::atomic<int> m_Socket{-1};
    // The writers, one at a time for a whole frame, its wait for room
    // included; taken before m_Mutex. Close ends the wait through the
    // writers' own wake.
    common::SocketFrameWriter m_Writer;
    // Counts the links connected (changed under m_Mutex), so that kept bytes
    // never go to a later link.
    std::atomic<uint64_t> m_Connection{0};

    // Serialises Open and Close and guards m_Thread; never taken on the
    // receive thread.
    std::mutex m_ThreadMutex;
    std::thread m_Thread;
    // Signalled by Close, for the receive thread; drained when a connection
    // starts. Writers have their own (m_Writer).
    common::WakeEvent m_Wake;
    uint8_t m_Buffer[1024] = {};
};

}  // namespace pelloran50
