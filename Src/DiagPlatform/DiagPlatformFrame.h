#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/RequestSequence.h"

namespace pelloran32 {

// Frame commands. A reply carries its request's command plus 0x40 and the
// same sub-command; the box also sends frames of its own with the commands
// 0x21, 0x2B and 0x40.
inline constexpr uint8_t kCmdBoxInfo = 0x21;  // box information and mode
inline constexpr uint8_t kCmdBoxInfoReply = 0x61;
inline constexpr uint8_t kCmdReset = 0x25;
inline constexpr uint8_t kCmdResetReply = 0x65;
inline constexpr uint8_t kCmdModule = 0x2B;  // module-style commands: the module code as sub-command
inline constexpr uint8_t kCmdModuleReply = 0x6B;
inline constexpr uint8_t kCmdSystemSide = 0x2C;  // the box's system and Wi-Fi side
inline constexpr uint8_t kCmdOperation = 0x40;   // the J2534 operations
inline constexpr uint8_t kCmdOperationReply = 0x80;
// 61 1F: the box confirms that it has switched mode or reset.
inline constexpr uint8_t kSubCmdConfirmation = 0x1F;

// Which of the box's 61 1F confirmations answer a request.
using ConfirmationRule = common::ConfirmationRule;

// One box request or frame as the protocol layer, the queue engine and the
// frame codec hand it to one another. `Data` is never owned by the record:
// in a decoded frame it points into the codec's receive ring (valid only
// during the callback); queue entries own a copy.
struct DiagPlatformFrame {
    uint8_t Sync1 = 0;  // 0x55 in a decoded frame
    uint8_t Sync2 = 0;  // 0xAA in a decoded frame
    uint8_t Target = 0;
    uint8_t Source = 0;
    // Number of data bytes after the sub-command; in a frame header handed
    // to the encoder, the frame's L (data length + 3).
    uint16_t Length = 0;
    uint8_t Counter = 0;  // sequence byte; a reply carries its request's
    uint8_t Cmd = 0;
    uint8_t SubCmd = 0;
    uint8_t* Data = nullptr;
    uint8_t CheckSum = 0;
    int64_t StampMs = 0;  // set by the queue engine
    // The box flag byte of the vehicle message in a frame the library made
    // itself (a sent message, and the loopback echo made from it), so that
    // an echo reports its own message's flags whatever was written since.
    // Frames from the box carry none.
    std::optional<uint8_t> TxFlagByte;
    // In a request: which 61 1F confirmations answer it. Frames from the box
    // keep the default.
    ConfirmationRule Confirmation = ConfirmationRule::SameSequence;
};

// What a reply repeats of this request (no operation byte: this library
// tells the requests of one channel apart by their sequence bytes alone).
inline common::RequestHead RequestHeadOf(const DiagPlatformFrame& request) {
    common::RequestHead head;
    head.Command = request.Cmd;
    head.SubCommand = request.SubCmd;
    head.Sequence = request.Counter;
    head.Confirmation = request.Confirmation;
    return head;
}

// The same fields of a frame from the box.
inline common::ReplyHead ReplyHeadOf(const DiagPlatformFrame& reply) {
    common::ReplyHead head;
    head.Command = reply.Cmd;
    head.SubCommand = reply.SubCmd;
    head.Sequence = reply.Counter;
    if (reply.Length != 0 && reply.Data != nullptr)
        head.Operation = reply.Data[0];
    return head;
}

// The parts of one device object call one another through these four
// interfaces. They have no data and are never deleted through.

// What became of a frame a caller sent at once, without waiting for room on
// the link.
enum class SentAtOnce {
    kWritten,  // every byte went
    kKept,     // the link had no room for all of it: the rest is kept and
               // goes first once the link has room (FinishKeptBytes)
    kFailed,   // the transport refused it: the box never got it
};

// Implemented by the device object; called by the transports.
class INioCallback {
public:
    virtual void OnReceive(const uint8_t* bytes, uint16_t count) = 0;

protected:
    ~INioCallback() = default;
};

// Implemented by the device object; called by the protocol layer.
class ITransformProtocolCallback {
public:
    virtual void SendRequest(DiagPlatformFrame* request) = 0;
    // Whether the transport refused the bytes of the last SendRequest (the
    // box never got them). Asked right after SendRequest, on the same thread.
    virtual bool LastSendFailed() { return false; }
    // For a caller that must not wait for the box (see the queue
    // callback's operations of the same names).
    virtual bool ReadyToSendAtOnce() { return true; }
    virtual SentAtOnce SendRequestAtOnce(DiagPlatformFrame* request) {
        SendRequest(request);
        return LastSendFailed() ? SentAtOnce::kFailed : SentAtOnce::kWritten;
    }
    virtual bool FinishKeptBytes() { return true; }
    virtual bool WaitForRoom() { return true; }
    virtual int32_t ProtocolEvent() = 0;
    virtual int32_t GetDeviceID() = 0;
    virtual int32_t GetSerialLow() = 0;
    virtual int32_t GetSerialHigh() = 0;

protected:
    ~ITransformProtocolCallback() = default;
};

// Implemented by the device object; called by the frame codec.
class IDiagPlatformStackCallback {
public:
    virtual void SendBytes(const uint8_t* bytes, uint16_t count) = 0;
    // Received frames with command 0x2B or 0x40.
    virtual void OnStackRecv0x2B(DiagPlatformFrame* frame) = 0;
    // Replies 0x6B or 0x80.
    virtual void OnStackRespData0x2B(DiagPlatformFrame* frame) = 0;
    // Frames with command 0x21.
    virtual void OnStackRecv0x2X(DiagPlatformFrame* frame) = 0;
    // Replies 0x61 (and 0x65).
    virtual void OnStackRespData0x2X(DiagPlatformFrame* frame) = 0;
    // Copies are bounded by the destination's size.
    virtual void ReplaceAll(const char* source, char* destination, std::size_t destinationSize,
                            const char* pattern, const char* replacement) = 0;
    virtual int32_t HexTextToBytes(const char* text, uint8_t* output, std::size_t outputSize) = 0;
    virtual void LogHex(const uint8_t* bytes, int32_t count) = 0;

protected:
    ~IDiagPlatformStackCallback() = default;
};

struct PeriodicEntry;
struct RepeatEntry;

// Implemented by the protocol layer; called by the queue engine's threads.
class IDiagPlatformQueueCallback {
public:
    // False when the frame could not be written to the transport. Waits
    // while the link has no room.
    virtual bool SendFrame(DiagPlatformFrame* frame) = 0;
    // Whether a frame can be sent at once: the link keeps nothing back from
    // an earlier one.
    virtual bool ReadyToSendAtOnce() { return true; }
    // SendFrame without waiting for room: what the link cannot take now is
    // kept for FinishKeptBytes.
    virtual SentAtOnce SendFrameAtOnce(DiagPlatformFrame* frame) {
        return SendFrame(frame) ? SentAtOnce::kWritten : SentAtOnce::kFailed;
    }
    // Waits for room and writes what SendFrameAtOnce kept. False when the
    // link failed first.
    virtual bool FinishKeptBytes() { return true; }
    // Waits until the link takes bytes at once (nothing kept, room for at
    // least one): the first byte of a frame sent then goes at once. False
    // when the link failed or closed first.
    virtual bool WaitForRoom() { return true; }
    virtual void OnPeriodCallback(PeriodicEntry* entry) = 0;
    virtual void OnRepeatCallback(RepeatEntry* entry) = 0;

protected:
    ~IDiagPlatformQueueCallback() = default;
};

}  // namespace pelloran32
