#pragma once

#include <cstddef>
#include <cstdint>

#include "Src/DiagPlatform/RingBuffer.h"
#include "Src/DiagPlatform/DiagPlatformFrame.h"
#include "common/FrameCodec.h"

namespace pelloran32 {

// The box frame (common/FrameCodec.h) as this library names its parts.
using common::kFrameSync1;
using common::kFrameSync2;
constexpr uint8_t kTargetMainUnit = common::kFrameTargetMainUnit;
constexpr uint8_t kTargetSystemSide = common::kFrameTargetSystemSide;  // kCmdSystemSide goes there
constexpr uint8_t kSourcePc = common::kFrameSourcePc;
// Both codec rings hold the box's frame buffer, so no frame longer than that
// is ever sent or received.
constexpr uint32_t kFrameRingSize = common::kBoxFrameBufferBytes;

// The box frame codec of one device: frames requests into bytes for the
// device to write, and reassembles, checks and routes the frames in the
// bytes the transport delivers. What is this library's own: the target by
// command, the two rings, the reassembly with its log lines and the routing
// to the callback.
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

    // Encodes `header` (whose Length is the frame's L) into the transmit ring
    // and hands the bytes to callback slot 0 when the encoding succeeded.
    void SendFrame(DiagPlatformFrame* header);

    // Fills `header` with the frame header Send puts before `request`'s data
    // (sync bytes, the target for its command, the PC as source, L =
    // Length + 3, sequence, command, sub-command, data). False when L does
    // not fit its 16 bits; `header` is then left as it was.
    static bool RequestHeader(const DiagPlatformFrame& request, DiagPlatformFrame& header);

    // Appends one frame built from `header` (Length = L) to `ring`, which the
    // caller has cleared, and stores the frame's XOR in header->CheckSum.
    // Touches nothing but the ring and header->CheckSum. False when the ring
    // is absent or too small, when header is null, when L < 3 (no room for
    // command and sub-command) or when L > 3 and header->Data is null; the
    // ring then holds no more than before.
    static bool EncodeFrame(RingBuffer* ring, DiagPlatformFrame* header);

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
