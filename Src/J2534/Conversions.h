#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "j2534/j2534_v0404.h"
#include "Src/J2534/ModuleCodec.h"

namespace pelloran32 {

struct DiagPlatformFrame;
struct ProtocolModule;
class TransformProtocol;

// The pure helpers of the protocol layer: J2534 records to box cells, flag
// bytes and flag words, the protocol checksums the library adds or checks
// itself, box frames to PASSTHRU_MSG, and the message dumps of the log.
// Module codes are those of ProtocolModule::SubCmd. Nothing here blocks or
// allocates, except the J1850 VPW break handling of
// DiagPlatformFrameToPassthruMsg (one box exchange, up to 3000 ms).

// What a box indication is, as StatusDiagPlatformFrameToPassthruMsgIndication
// leaves it in the flag word.
inline constexpr uint32_t kIndicationTxDone = '1';
inline constexpr uint32_t kIndicationBreak = '2';
inline constexpr uint32_t kIndicationStartOfMessage = '3';

// Box time stamps count 100 µs; this bound keeps the value in microseconds
// within 32 bits (as J2534 time stamps wrap on 32 bits).
inline constexpr uint32_t kBoxTimestampModulus = 42949672;

// ---- Configuration ----

// The box configuration cell of one SCONFIG; time values become
// microseconds. True when the parameter is known; otherwise the cell becomes
// {0, 0} and the result is false. A scaled value too large for 32 bits
// becomes 0xFFFFFFFF. A null argument gives false.
bool SCONFIGToConfigCell(uint8_t moduleCode, const SCONFIG* config, ConfigCell* cell);

// Whether a pins parameter (J1962_PINS, J1939_PINS, J1708_PINS) names pins the
// channel's protocol can use. Any other parameter (or null) gives false.
bool IsSetJ1962PinsReasonable(uint8_t moduleCode, const SCONFIG* config);

// ---- Checksums ----

// CRC-8 of SAE J1850 (polynomial 0x1D, initial 0xFF, final XOR 0xFF).
uint8_t CrcJ1850(const uint8_t* bytes, std::size_t count);
// Appends the CRC of the message's data; DataSize and ExtraDataIndex become
// the new length. False (message unchanged) when the data fills the buffer
// already or DataSize is beyond it.
bool AppendJ1850Crc(PASSTHRU_MSG* message);

// 8-bit additive sum (ISO 9141-2 / ISO 14230-2 checksum).
uint8_t SumBytes(const uint8_t* bytes, std::size_t count);
// Appends the sum of all DataSize bytes; DataSize and ExtraDataIndex become
// the new length. False (message unchanged) when there is no room.
bool AppendIsoChecksum(PASSTHRU_MSG* message);
// True when the last byte is the sum of the others; that byte is then
// cleared and DataSize and ExtraDataIndex shrink by one. DataSize 0 or above
// 4096 gives false. A false result leaves the message unchanged.
bool ISO9141_ISO14230_SumCheck_Del(PASSTHRU_MSG* message);
// GM UART (module code 21 only): data byte 1 less 0x52 is the whole length.
// A shorter message gets the checksum (0x100 less the sum) appended, a
// message of that length must end with it, a longer one passes unchanged.
// False for other module codes, a length above 173, fewer than 2 bytes, a
// wrong checksum or no room.
bool GmUartChecksum(uint8_t moduleCode, PASSTHRU_MSG* message);
// Appends the two's complement of the sum (SAE J1708) to a J1708_PS message.
// False for other protocols or when there is no room.
bool J1708_SumCheck_Add(PASSTHRU_MSG* message);

// The protocol checksum of the channel's module code (ISO 9141, ISO 14230
// and Honda K-line sums, GM UART, J1708). False when the channel has no
// record in the channel map, for other module codes and when the checksum
// function refuses. Takes the channel-map lock for the lookup.
bool AppendProtocolChecksum(uint8_t channel, uint8_t moduleCode, PASSTHRU_MSG* message);
// The channel's checksum-on byte, 0 when the channel has no record.
uint8_t ChecksumOn(uint8_t channel, uint8_t moduleCode);
void SetChecksumOn(uint8_t channel, uint8_t moduleCode, uint8_t value);

// ---- Flags ----

// Filter record flags of the pattern's TxFlags: bit 0 29-bit identifier,
// bit 1 extended addressing, bit 4 frame padding.
uint8_t FilterFlagsByte(unsigned long txFlags);
// Connect flag byte: K-line bit 0 K-line only, bit 1 no checksum; CAN bit 0
// 29-bit identifiers, bit 1 both identifier lengths; 0 on other channels.
uint8_t ConnectFlagByte(uint8_t moduleCode, unsigned long connectFlags);
// Box flag byte and flag word of an outgoing message. The byte is set; the
// word is ORed into (the caller clears it), except on SCI channels, where it
// becomes the TxFlags. `message` supplies the ProtocolID (null counts as 0).
void TxFlagsToBox(uint8_t moduleCode, const PASSTHRU_MSG* message, unsigned long txFlags, uint8_t& flagByte,
                  uint32_t& flagWord);
// RxStatus of a received message from the box flag word. When the channel's
// last transmit flag byte marks a CAN frame on an ISO 15765-type channel, the
// message's ProtocolID becomes the channel's CAN twin.
void BoxFlagsToRxStatus(uint8_t moduleCode, PASSTHRU_MSG* message, unsigned long& rxStatus, uint32_t flagWord,
                        uint8_t lastTxFlagByte);
// Fills `message` from a box indication: RxStatus, the `length` bytes (at
// most the message buffer), ExtraDataIndex 0. The flag word becomes one of
// the kIndication* values. False (flag word unchanged) for module codes
// without indications and for a word that carries no indication kind.
bool StatusDiagPlatformFrameToPassthruMsgIndication(uint8_t lastTxFlagByte, uint8_t moduleCode,
                                                    uint32_t& flagWord, uint16_t length, const uint8_t* bytes,
                                                    PASSTHRU_MSG* message);

// ---- Frames ----

// The box time stamp of a frame of the receive queue (data bytes 7 to 10,
// big-endian, in 100 µs) in microseconds, reduced by kBoxTimestampModulus;
// none when the frame's data end before it.
std::optional<unsigned long> FrameStampMicroseconds(const DiagPlatformFrame& frame);

// Fills `message` (whose ProtocolID the caller has set) from a frame of the
// channel's receive queue: a received or echoed message, or an indication.
// True when a message was produced. On a J1850 VPW channel a break
// indication also returns the channel to normal speed: one pins-and-baud
// exchange through `protocol` (skipped when it is null), waiting up to
// 3000 ms; its outcome is only logged.
bool DiagPlatformFrameToPassthruMsg(ProtocolModule* record, PASSTHRU_MSG* message,
                                    const DiagPlatformFrame* frame, TransformProtocol* protocol);

// ---- Log dumps ----

// Logs every field of the message when the log file is on.
void PRINTF_MESSAGE_STRUCTURE(const PASSTHRU_MSG* message);
// The log-file flag for a message, 0 for null; no other effect.
int TracePassThruMsg(const PASSTHRU_MSG* message, int kind);
// "%02x " per byte into `text`, which is zeroed to `capacity` first and
// always stays NUL-terminated; bytes that do not fit are left out. Nothing
// happens when a pointer is null.
void BytesToHexBuffer(char* text, uint16_t capacity, const uint8_t* bytes, uint16_t count);

// The ProtocolID of a CAN frame written on an ISO 15765-type channel of this
// module code; 0 for other channels.
unsigned long CanTwinOf(uint8_t moduleCode);

// The identifier check of written and periodic messages on CAN and CAN FD
// channels: true when the message's identifier length (its 29-bit TxFlag,
// its first two data bytes) contradicts the channel's connect flags. Other
// protocols never mismatch.
bool CanIdentifierMismatch(uint32_t protocolId, uint32_t connectFlags, unsigned long txFlags,
                           uint16_t firstTwoBytes);

}  // namespace pelloran32
