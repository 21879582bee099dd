#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "passthru0500/base/INioCallback.h"

namespace pelloran50 {

// The byte transport of a device: opens and closes the link to the box,
// writes finished frames, and hands every chunk that arrives to the owner's
// OnReceive from a receive thread of its own. It knows nothing of frames.
//
// Every receive thread is joined by Close and by the destructor, so no
// thread outlives the transport and no delivery reaches the owner after
// Close returns (Close called from inside the owner's OnReceive cannot wait
// for the thread it runs on; the thread then ends when the call returns).
// The owner must outlive the transport, and must not delete the transport
// from inside OnReceive.
class NioBase {
public:
    // What became of a frame offered to SendAtOnce.
    enum class AtOnce {
        kWritten,  // every byte went
        kKept,     // what the link had room for went; the rest is kept
        kFailed,   // the link refused it, as Send would have (nothing kept)
    };

    // `owner` receives the bytes (not owned); `transferType` is the device's
    // internal transfer type.
    NioBase(INioCallback* owner, int32_t transferType);
    virtual ~NioBase();
    NioBase(const NioBase&) = delete;
    NioBase& operator=(const NioBase&) = delete;

    // Connects; true when the transport is open afterwards. Blocks for the
    // connect.
    virtual bool Open() = 0;
    // Ends the link and joins the receive thread. Always true.
    virtual bool Close() = 0;
    // Writes the bytes; the meaning of the result is the transport's.
    virtual int32_t Send(const uint8_t* bytes, int32_t length) = 0;
    // The base answers true.
    virtual bool IsConnected();
    // Where the box is: the low and high words of an address and a port,
    // read as the transport needs them.
    virtual void SetAddress(uint32_t low, uint32_t high, int32_t port) = 0;
    // 0 success, 1 failure.
    virtual int32_t Listen(const char* ipv4Address, int32_t port) = 0;
    virtual int32_t SendRaw(const uint8_t* bytes, int32_t length) = 0;
    virtual void CloseSocket() = 0;
    // Lets a caller that waits for something the box sends read and deliver
    // on its own thread, in place of the receive thread, until `done()` is
    // true (looked at after each delivery), until `until`, or until the
    // link ends or Close is called. True when it read (whatever came of
    // it); false at once when the transport cannot hand its reading over
    // just now: the caller then waits as before. The base answers false.
    virtual bool ReadWhileWaiting(std::chrono::steady_clock::time_point until,
                                  const std::function<bool()>& done);

    // For a caller that must not wait for the box. Writers come one at a
    // time (the device's send state); a frame is offered only after
    // ReadyForSendAtOnce said yes.
    //
    // Whether a frame can be taken without waiting: no bytes are kept from
    // an earlier frame and no writer waits for room. The base (a transport
    // whose writes never wait for the box): always.
    virtual bool ReadyForSendAtOnce();
    // Writes what the link takes now, never waiting for room, and keeps the
    // rest, which goes before any later byte (FinishKeptBytes, or the next
    // Send). The base writes with Send.
    virtual AtOnce SendAtOnce(const uint8_t* bytes, int32_t length);
    // Whether the link can take a byte now, nothing being kept from an
    // earlier frame; with `wait`, waits for that (Close ends the wait, as it
    // ends a Send). For a writer that must know when a frame's first byte
    // goes: it offers the frame only once this said yes, and the frame's
    // first bytes then go at once. The base (a transport whose writes never
    // wait for the box): true.
    virtual bool WaitForRoom(bool wait);
    // Waits for room and writes the kept bytes, as Send waits. False when
    // the link failed or closed first (the bytes are then dropped); true
    // when they went or none were kept (the base).
    virtual bool FinishKeptBytes();

    // The open state, as the device reports whether its link is up.
    bool IsOpen() const { return m_Open.load(); }
    int32_t TransferType() const { return m_TransferType; }

protected:
    void SetOpen(bool open) { m_Open.store(open); }
    INioCallback* Owner() const { return m_Owner; }
    // True while the owner wants bytes: it exists and its workers run.
    bool OwnerRunning() const { return m_Owner != nullptr && m_Owner->IsRunning(); }
    // Hands the bytes to the owner, when there is one and count > 0.
    void Deliver(const uint8_t* bytes, uint16_t count);
    // Whether the current thread is this transport's receive thread, or a
    // caller that reads in its place (ReadWhileWaiting): Close called from
    // inside the owner's OnReceive must not wait for the thread it runs on.
    bool OnOwnReceiveThread() const;
    // The receive thread marks itself at its start (true) and unmarks itself
    // at its end (false).
    void MarkReceiveThread(bool mine);
    // A caller marks itself while it reads in the receive thread's place.
    void MarkReadingCaller(bool mine);

private:
    std::atomic<bool> m_Open{false};
    // The receive thread while it runs. Kept here rather than in a
    // thread-local variable, so that an application's thread never reaches
    // this library's thread-local storage.
    std::atomic<std::thread::id> m_ReceiveThread{};
    std::atomic<std::thread::id> m_ReadingCaller{};
    INioCallback* const m_Owner;
    const int32_t m_TransferType;
};

}  // namespace pelloran50
