#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/AdaptiveSpin.h"
#include "common/ReadTurn.h"
#include "common/SocketWait.h"
#include "common/SocketFrameWriter.h"
#include "passthru0500/device/NioBase.h"

namespace pelloran50 {

// The TCP transport to the box's data port. Each object holds its own
// connection and receive thread.
//
// The receive thread waits in poll on the socket and a wake event, reads at
// most 8192 bytes at a time and hands them to the owner outside every lock
// of the transport. It ends when the box closes the connection, on a read
// error, when Close or the destructor stops it, or when it finds the owner
// no longer running; a connection reset by the box is connected again once
// (same address and port) and the thread goes on.
//
// A caller waiting for the box may read in the receive thread's place
// (ReadWhileWaiting), one thread at a time: the holder of the read turn
// (common::ReadTurn says how they take turns).
//
// A send that finds the socket's buffer full waits for room on a descriptor
// of its own, holding only the writers' lock: the receive thread, a caller
// reading in its place and every other call go on meanwhile, and Close ends
// the wait.
//
// Threads: Open, Close, Listen and the destructor on the caller's threads;
// Send, SendAtOnce, FinishKeptBytes, SendRaw, CloseSocket, IsConnected and
// ReadWhileWaiting on any thread (sends are serialised). Close may be called
// from inside the owner's OnReceive.
class CTcpSocket : public NioBase {
public:
    static constexpr int32_t kBoxDataPort = 22488;

    CTcpSocket(INioCallback* owner, int32_t transferType);
    // Closes the connection, stops a listener, joins every thread.
    ~CTcpSocket() override;

    // Connects to the stored address and port (22488 when the port is 0),
    // waiting at most 1 s, and starts the receive thread; an earlier
    // connection of this object is closed first. False, nothing left open,
    // without an address or when the connect fails or runs out of time.
    bool Open() override;
    // Ends the connection: wakes a send waiting for room and a reconnect,
    // joins the receive thread (which clears the open state), closes the
    // socket. Always true.
    bool Close() override;
    // Sends every byte, after those kept from an earlier SendAtOnce, waiting
    // for room while the box is slow (Close ends the wait). Returns `length`
    // when all went; 0 before any connect, after the connection ended, or
    // when Close interrupted the send; -1 for no bytes (nothing else
    // changes) and for a failed send, which ends the connection and clears
    // the open state.
    int32_t Send(const uint8_t* bytes, int32_t length) override;
    // No bytes of this connection are kept and no writer is under way.
    bool ReadyForSendAtOnce() override;
    // Sends what the socket has room for now and keeps the rest for this
    // connection; a later connection never gets them. Failures as Send's
    // (its 0 and -1 both give kFailed).
    AtOnce SendAtOnce(const uint8_t* bytes, int32_t length) override;
    bool FinishKeptBytes() override;
    // Whether the socket takes bytes at once (waiting for that, as a send
    // waits for room, while `wait`): false without a socket, while Close is
    // under way, when bytes are kept, and when Close ended the wait.
    bool WaitForRoom(bool wait) override;
    // True while a socket is connected and reports no pending error.
    bool IsConnected() override;
    // The low word is the IPv4 address as the settings store it, first
    // octet in the low byte (23374016 is 192.168.100.1); 0xFFFFFFFF, the
    // absent setting, leaves no address. The high word is not used.
    void SetAddress(uint32_t low, uint32_t high, int32_t port) override;
    // Listens on a loopback address and port and starts an accept thread
    // that hands the first bytes (at most 1024, waiting at most 1 s) of each
    // connection to the owner's OnReceiveExe, then closes that connection.
    // 0 on success; 1 for an address that is not loopback, a bad port, a
    // listener already running, or a socket that cannot listen.
    int32_t Listen(const char* ipv4Address, int32_t port) override;
    // One send of the bytes on the connection, tried a second time when it
    // fails; what the socket had no room for is kept, as SendAtOnce keeps
    // it. Sends nothing while another write is under way or the end of a
    // frame is kept: the bytes would tear that frame. 0, or -1 for no bytes.
    int32_t SendRaw(const uint8_t* bytes, int32_t length) override;
    // Ends the connection (the receive thread then ends and clears the open
    // state); does not wait.
    void CloseSocket() override;
    // Reads and delivers on the caller's thread while it waits, sleeping in
    // poll on the socket between reads. False at once when the read turn is
    // not to be had (the receive thread asleep in poll, another caller
    // reading, no connection, or called from inside a delivery). A hang-up
    // or read error is left to the receive thread, which the caller asks
    // back.
    bool ReadWhileWaiting(std::chrono::steady_clock::time_point until,
                          const std::function<bool()>& done) override;

    // The dotted address text SetAddress stored; empty for none.
    std::string AddressText() const;

private:
    bool Connect(const std::string& addressText, int32_t port);
    int Reconnect(const std::string& addressText, int32_t port);
    enum class Sent {
        kAll,       // every byte went
        kKept,      // not waiting: the rest is kept
        kNoSocket,  // nothing sent: no socket is connected
        kNoBytes,   // a caller's empty write: nothing changes
        kClosing,   // Close is under way; the rest is dropped
        kFailed,    // the send failed: the socket is given up
    };
    enum class Writer {
        kWaits,     // Send: waits for room
        kAtOnce,    // SendAtOnce: keeps what finds no room
        kKeptOnly,  // FinishKeptBytes: no bytes of its own; waits for room
    };
    // Under the writers' lock: the bytes go after those kept.
    Sent SendTcpData(const uint8_t* bytes, int32_t length, Writer writer);
    void ThreadProcSocketReceiveData(std::string addressText, int32_t port);
    void StopThread();
    void RetireSocketLocked();
    void CloseSocketsLocked();
    void StopListener();
    void AcceptThreadProc(int listenSocket);

    mutable std::mutex m_AddressMutex;
    std::string m_AddressText;
    int32_t m_Port = 0;

    std::atomic<bool> m_Running{true};
    // Guards the socket's replacement and close; a writer holds it only while
    // it writes what the socket has room for, never while it waits for room.
    std::mutex m_Mutex;
    // The writers, one at a time for a whole frame, its wait for room
    // included; taken before m_Mutex. Close ends the wait through the
    // writers' own wake.
    common::SocketFrameWriter m_Writer;
    // Counts the sockets connected (changed under m_Mutex), so that kept
    // bytes never go to a later connection.
    std::atomic<uint64_t> m_Connection{0};
    // Read without the lock by the receive thread, to see that its socket
    // was given up.
    std::atomic<int> m_Socket{-1};
    // A socket given up while the receive thread may still wait on it: shut
    // down at once, closed by that thread (or after it was joined), so the
    // thread never waits on a number that a new file could have taken.
    int m_Retired = -1;
    bool m_ThreadActive = false;  // under m_Mutex

    // Serialises Open and Close and guards m_Thread; never taken on the
    // receive thread.
    std::mutex m_ThreadMutex;
    std::thread m_Thread;
    // Signalled by Close, for the receive thread, a caller reading in its
    // place and a connect; drained when a connection starts. Writers have
    // their own (m_Writer).
    common::WakeEvent m_Wake;
    // Used by whoever holds the read turn.
    uint8_t m_Buffer[8192] = {};

    // Who reads the socket: the receive thread or a waiting caller.
    common::ReadTurn m_Turn;
    // Watches the socket a little while after each delivery: over a fast
    // link the next bytes (the answer to what the delivery let a caller
    // send) come sooner than a sleeping receive thread is woken.
    common::ReceiveSpin m_NextBytesSpin{std::chrono::microseconds(50)};

    std::mutex m_ListenMutex;
    int m_ListenSocket = -1;
    std::thread m_AcceptThread;
    common::WakeEvent m_ListenWake;
};

}  // namespace pelloran50
