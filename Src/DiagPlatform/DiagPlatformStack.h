#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>

#include "Src/DiagPlatform/RingBuffer.h"
#include "Src/J2534/DiagPlatformFrame.h"

namespace pelloran32 {

// Every box frame, on every transport:
//   55 AA target source L(2, big-endian) sequence command sub-command data(L-3) XOR
// L counts the bytes from the sequence byte to the last data byte; the XOR
// covers every byte from the target to the last data byte.
constexpr uint8_t kFrameSync1 = 0x55;
constexpr uint8_t kFrameSync2 = 0xAA;
constexpr uint8_t kTargetMainUnit = 0xF0;
constexpr uint8_t kTargetSystemSide = 0xF1;  // command 0x2C goes to the box's system and Wi-Fi side
constexpr uint8_t kSourcePc = 0xF8;
// Both codec rings hold this many bytes, so no frame longer than this is
// ever sent or received.
constexpr uint32_t kFrameRingSize = 9216;
// Size of a kept copy of a channel-connect request frame.
constexpr std::size_t kSavedFrameSize = 512;

// A channel-connect request kept so that the connect logic can re-send it
// with its flag byte set once a single-wire CAN channel joins pins 6 and 14.
struct SavedConnectFrame {
    uint16_t Length = 0;  // bytes of Frame in use, XOR included
    uint8_t Frame[kSavedFrameSize] = {};
};

// The holder of one CAN controller slot of the box.
struct PinSlotRecord {
    uint8_t Channel = 0;
    uint32_t ProtocolID = 0;
    uint32_t Pins = 0;  // J1962 pin word: first pin in the high byte, second in the low byte
    uint32_t Baud = 0;
    uint16_t SavedLength = 0;                  // bytes of SavedFrame in use, XOR included
    uint8_t SavedFrame[kSavedFrameSize] = {};  // the channel's last connect request, a complete frame
};

// Library-wide connect bookkeeping, shared by every device and kept for the
// whole load of the library (the tables outlive the process's static
// destructors, so the unload hook may still empty them).
//
// Both tables are guarded by the channel-map lock (ChannelMapMutex()): hold
// it for each access, and never while waiting for a box reply (the encoder
// takes it on the send thread).
extern std::map<uint8_t, PinSlotRecord>& PinSlotTable;            // by slot number
extern std::map<uint8_t, SavedConnectFrame>& SavedConnectFrames;  // by channel number
// Set by the encoder when it sees a channel on pins 6/14, and on pin 1 alone.
extern std::atomic<bool> Pins6And14InUse;
extern std::atomic<bool> Pin1InUse;

// Empties PinSlotTable and SavedConnectFrames (close and unload). Takes the
// channel-map lock itself: the caller must not hold it. The two flags are
// left to the caller.
void ClearConnectTables();

// The box frame codec of one device: frames requests into bytes for the
// device to write, and reassembles, checks and routes the frames in the
// bytes the transport delivers.
//
// Threads: Send/SendFrame use only the transmit ring and run on the queue
// engine's send thread or on a caller the engine lets send in its place, one
// at a time; Receive uses only the receive ring and runs on the transport's
// receive thread. Reset touches only the receive ring and is for when the
// transport is not delivering (device open and close).
class DiagPlatformStack {
public:
    // Encoder-only stack (no callback): sends nothing, dispatches nothing.
    DiagPlatformStack();
    // `callback` is not owned and may be null; it must outlive the stack.
    explicit DiagPlatformStack(IDiagPlatformStackCallback* callback);
    ~DiagPlatformStack();

    DiagPlatformStack(const DiagPlatformStack&) = delete;
    DiagPlatformStack& operator=(const DiagPlatformStack&) = delete;

    // Empties the receive ring, so that no partial frame survives a reopen.
    // The transmit ring is left to the send path, which empties it before
    // every frame (and may be sending while a device is opened).
    void Reset();

    // Frames `request` (its Length data bytes after the sub-command) to the
    // box's unit for its command and hands the bytes to callback slot 0.
    // Nothing is sent when the request is null, when its Length + 3 does not
    // fit the 16-bit L field, or when the frame does not fit the ring.
    void Send(DiagPlatformFrame* request);

    // Encodes `header` (whose Length is the frame's L) into the transmit ring,
    // keeps the library's connect bookkeeping when the frame is a
    // channel-connect request (takes the channel-map lock for that; it may
    // set the request's shared-pins flag) and hands the bytes to callback
    // slot 0 when the encoding succeeded.
    void SendFrame(DiagPlatformFrame* header);

    // Appends one frame built from `header` (Length = L) to `ring`, which the
    // caller has cleared, and stores the frame's XOR in header->CheckSum.
    // Touches nothing but the ring and header->CheckSum. False when the ring
    // is absent or too small, when header is null, or when L > 3 and
    // header->Data is null; the ring then holds a partial frame that must not
    // be sent.
    bool EncodeFrame(RingBuffer* ring, DiagPlatformFrame* header);

    // Feeds received bytes to the decoder, which routes every complete, good
    // frame to the callback before it returns. Any bytes are accepted; null
    // or count <= 0 does nothing. Never allocates.
    void Receive(const uint8_t* bytes, int count);

    // The target byte of an outgoing frame.
    static uint8_t TargetAddress(uint8_t cmd);
    // XOR of n bytes (0 for n = 0 or null).
    static uint8_t CheckSum(const uint8_t* bytes, uint16_t n);

private:
    void ReceiveByte(uint8_t byte);
    void DispatchFrame();

    IDiagPlatformStackCallback* m_Callback = nullptr;
    RingBuffer* m_TxBuffer = nullptr;
    RingBuffer* m_RxBuffer = nullptr;
};

}  // namespace pelloran32
