#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "Src/DiagPlatform/DiagPlatformFrame.h"

namespace pelloran32 {

// Lets a caller that waits for something from the box read from the TCP
// connection and deliver on its own thread, in the receive thread's place,
// sleeping in poll on the socket between reads, until `done()` is true
// (looked at after each delivery), until `until`, or until the connection
// ends or is closed. True when it read (whatever came of it); false at once
// when the reading cannot be handed over just now (no TCP connection, its
// receive thread asleep in poll, another caller reading, or called from
// inside a delivery): the caller then waits as before.
bool ReadFromBoxWhileWaiting(std::chrono::steady_clock::time_point until, const std::function<bool()>& done);

// The byte transport of one device object: opens and closes the link to the
// box, writes finished frames and hands every received chunk to its owner
// from a thread of its own. It knows nothing of frames.
//
// The concrete transports (TCP, USB, Bluetooth, serial) fill the slots; the
// order of the virtual operations is part of the contract with the device
// object and must not change.
class NioBase {
public:
    // What became of a frame offered to WriteAtOnce (kFailed: the link
    // refused it, as Write would have, and keeps nothing).
    using AtOnce = SentAtOnce;

    // `owner` receives the bytes; it must outlive the transport's receive
    // path (the device object deletes its transport before itself).
    explicit NioBase(INioCallback* owner);
    virtual ~NioBase();
    NioBase(const NioBase&) = delete;
    NioBase& operator=(const NioBase&) = delete;

    // Connects; true when the transport is open afterwards.
    virtual bool Open() = 0;
    // Disconnects and clears the open flag.
    virtual bool Close() = 0;
    // Hands over the device description of the scan. Its type belongs to the
    // concrete transport, which also says whether it owns it.
    virtual void SetContext(void* context) = 0;
    // Writes `length` bytes; the meaning of the result is the transport's.
    virtual int32_t Write(const uint8_t* bytes, int32_t length) = 0;
    // Address of the box (IPv4 or Bluetooth); the base ignores it.
    virtual void SetIp(uint64_t address);
    // Port or device name; the base ignores it.
    virtual void SetName(const char* name);
    // Reads what the transport holds; the meaning of the result is the
    // transport's.
    virtual int32_t Read(uint8_t* buffer, int32_t size) = 0;

    // For a caller that must not wait for the box. Writers come one at a
    // time (the device object's send gate); a frame is offered only after
    // ReadyForWriteAtOnce said yes.
    //
    // Whether a frame can be taken without waiting: no bytes are kept from
    // an earlier frame. The base (a transport whose writes never wait for
    // the box): always.
    virtual bool ReadyForWriteAtOnce();
    // Writes what the link takes now, never waiting for room, and keeps the
    // rest, which goes before any later byte (FinishKeptBytes, or the next
    // Write). The base writes with Write.
    virtual AtOnce WriteAtOnce(const uint8_t* bytes, int32_t length);
    // Waits for room and writes the kept bytes, as Write waits. False when
    // the link failed or closed first (the bytes are then dropped); true
    // when they went or none were kept (the base).
    virtual bool FinishKeptBytes();
    // Waits until the link takes bytes at once, nothing being kept from an
    // earlier frame, as Write waits for room (Close ends the wait): for a
    // writer that must know when a frame's first byte goes. False when the
    // link failed or closed first. The base (a transport whose writes never
    // wait for the box): true.
    virtual bool WaitForRoom();

    // Passes received bytes to the owner, when there is one and length > 0.
    // The owner takes at most 65535 bytes per call, so longer runs go in
    // several calls rather than losing their tail.
    void DeliverReceived(const uint8_t* bytes, int32_t length);
    // Clears the open flag under the transport's lock; returns true.
    bool MarkClosed();
    // The device description handed over by SetContext, null before.
    void* Context() const { return m_Context; }
    // The open flag, as the device object reports it.
    bool IsOpen() const { return m_Open.load(); }

protected:
    // Sets the open flag under the transport's lock.
    void MarkOpen();

    std::atomic<bool> m_Open{false};
    // The device description of the scan, null until SetContext; deleted by
    // the concrete class that owns it.
    void* m_Context = nullptr;
    // Dropped (set to null) by transports whose receive path may outlive
    // their owner's interest.
    std::atomic<INioCallback*> m_Owner;
    // Guards the open flag changes and the concrete class's own fields.
    std::mutex m_Lock;
};

}  // namespace pelloran32
