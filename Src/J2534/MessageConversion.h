#pragma once

#include <cstdint>

#include "Src/DiagPlatform/DiagPlatformFrame.h"
#include "Src/J2534/ModuleCodec.h"
#include "j2534/j2534_v0404.h"

namespace pelloran32 {

class TransformProtocol;
struct BoxRequest;
struct ProtocolModule;

// Indication kind of a message frame: bits 1 to 3 of data byte 11 (the top
// byte of the box flag word); 0 for an ordinary message.
uint8_t IndicationKind(const DiagPlatformFrame& frame);
inline constexpr uint8_t kKindTransmitDone = 0x04;

// One channel's vehicle messages between the application's PASSTHRU_MSG
// records and the box: the message requests (40 09 08) of a write, a periodic
// message and a repeat message, the filter record of a message filter, each
// with its protocol's checks, and the PASSTHRU_MSG of each received frame a
// read takes. Used on the caller's thread for the length of one call, on the
// channel record the caller holds; nothing here queues or sends. The message
// checks record their refusals as the last status (ErrorMessage) where the
// operation says so below.
class MessageConversion {
public:
    // `module` is the record of `channel`, held by the caller for the life of
    // this object; `protocolId` the ProtocolID the checks apply.
    MessageConversion(ProtocolModule& module, uint8_t channel, uint32_t protocolId);

    MessageConversion(const MessageConversion&) = delete;
    MessageConversion& operator=(const MessageConversion&) = delete;

    // ---- to the box ----

    // The first message of a write: notes whether the write sends a raw CAN
    // frame on an ISO 15765-type channel (RawCanWrite) and checks its
    // identifier length (29-bit TxFlag, first two data bytes) against the
    // channel's connect flags. 0, or 10 (recorded).
    int32_t CheckWriteStart(const PASSTHRU_MSG& first);
    // One message of a write as its message request: `work` gets a copy of
    // `source` with the J1939 address prefix, the protocol checksum and the
    // J1850 CRC as the channel needs them (the caller's message is never
    // changed), `request` its encoding, `length` the encoded length and
    // `flagByte` its box flag byte, which the channel's LastTxFlagByte also
    // takes. 0; 10 a message the protocol refuses and 0x10000 a J1939
    // address never claimed (both recorded); 0xF002 an encoding too long.
    int32_t WriteRequest(const PASSTHRU_MSG& source, PASSTHRU_MSG& work, BoxRequest& request,
                         uint16_t& length, uint8_t& flagByte);
    // A periodic message as its message request, with the periodic rules:
    // the identifier check reads the first two data bytes within DataSize,
    // the J1939 not-claimed test looks at data byte 4, and a J1850 CRC that
    // does not fit is left out. The message itself stays as it was. Results
    // as WriteRequest's.
    int32_t PeriodicRequest(const PASSTHRU_MSG& message, BoxRequest& request, uint16_t& length,
                            uint8_t& flagByte);
    // A repeat message as its message request: the repeat identifier check
    // (on CAN FD channels a 29-bit channel takes only messages with the
    // 29-bit TxFlag), no checksum, prefix or CRC. 0; 10 (not recorded);
    // 0xF002.
    int32_t RepeatRequest(const PASSTHRU_MSG& message, BoxRequest& request, uint16_t& length,
                          uint8_t& flagByte);
    // The box filter record of a message filter: its type, the flag byte of
    // the pattern's TxFlags, and at most kFilterBytesMax bytes each of mask,
    // pattern and (may be null) flow-control message. On CAN and CAN FD
    // channels the pattern's and the flow-control message's identifier
    // lengths must fit the channel: 0, or 6 (recorded).
    int32_t FilterRecordOf(unsigned long filterType, const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern,
                           const PASSTHRU_MSG* flowControl, FilterRecord& filter);

    // ---- from the box ----

    // Fills `message` from the next frame of the channel's receive queue;
    // false when the frame gives the reader nothing (a transmit-done
    // indication the channel keeps, a frame that converts to no message).
    // A transmit-done indication's time stamp is kept for the echo that
    // follows it. On J1850 VPW a break indication sends the channel back to
    // normal speed through `protocol` (skipped when null; one exchange of up
    // to 3000 ms). A TP2.0 connection event's frame is marked as a message
    // in place.
    bool FromReceived(DiagPlatformFrame& frame, PASSTHRU_MSG& message, TransformProtocol* protocol);

private:
    // The box flag byte and word of `message`; the channel's LastTxFlagByte
    // takes the byte.
    uint32_t BoxFlags(const PASSTHRU_MSG& message, uint8_t& flagByte);
    // The protocol checksum when the channel's checksum is on: 0, or 10
    // (recorded) for a GM UART message that cannot take it.
    int32_t AddChecksum(PASSTHRU_MSG& message);
    // The message request of `message` with `flagWord`: 0, or 0xF002.
    int32_t Encode(const PASSTHRU_MSG& message, uint32_t flagWord, BoxRequest& request, uint16_t& length);

    ProtocolModule& m_Module;
    const uint8_t m_Channel;
    const uint32_t m_ProtocolId;
    const uint8_t m_ModuleCode;
    // Time stamp of the last transmit-done indication read, in microseconds.
    unsigned long m_RememberedStamp = 0;
};

}  // namespace pelloran32
