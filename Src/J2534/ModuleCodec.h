#pragma once

#include <cstdint>

#include "common/BoxChannelCommands.h"

namespace pelloran32 {

// Every request payload is built in a buffer of this size: byte 0 becomes the
// request's sub-command, the rest its data. An encoded length above it is
// refused by the caller (0xF002).
inline constexpr uint16_t kRequestBufferSize = 5120;

// Returned by an encoder whose payload cannot be built (it would not fit the
// request buffer, or a count does not fit its length byte). It is above
// kRequestBufferSize, so the caller's usual length test refuses it; nothing
// has been written then.
inline constexpr uint16_t kEncodeRefused = 0xFFFF;

// Size of the firmware version text buffer RecvVersion fills.
inline constexpr uint16_t kVersionTextSize = 256;

// Mask, pattern and flow-control bytes a filter record holds at most.
inline constexpr uint16_t kFilterBytesMax = 12;

// One box configuration cell: box parameter id and value (time values in
// microseconds), sent big-endian. The 05.00 library sends the same cells.
using ConfigCell = common::BoxConfigCell;

// Cells of the pins-and-baud request: the J1962 pins word (0 keeps the
// channel's pins) and the baud rate.
inline constexpr uint16_t kPinsCellId = 0;
inline constexpr uint16_t kBaudCellId = 128;

// `value`, or the largest 32-bit value when it does not fit: an absurd time
// never wraps into a short one.
constexpr uint32_t Saturated(uint64_t value) {
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// One message filter as the box receives it and as the channel's filter
// table keeps it. Lengths above kFilterBytesMax are never sent beyond the
// bytes held here.
struct FilterRecord {
    uint8_t Type = 0;   // 1 pass, 2 block, 3 flow control
    uint8_t Flags = 0;  // bit 0 29-bit identifier, bit 1 extended addressing, bit 4 frame padding
    uint16_t MaskLength = 0;
    uint8_t Mask[kFilterBytesMax] = {};
    uint16_t PatternLength = 0;
    uint8_t Pattern[kFilterBytesMax] = {};
    uint16_t FlowControlLength = 0;
    uint8_t FlowControl[kFilterBytesMax] = {};
};

// Encoders write the payload into `dst` (kRequestBufferSize bytes) and return
// the number of bytes written; 0 means the arguments ask for nothing (an
// unknown kind), kEncodeRefused that the payload cannot be built. They never
// write beyond kRequestBufferSize.
//
// Decoders read the data of a reply (the bytes after the sub-command),
// `available` bytes of it, and return the number of bytes the reply must hold
// for the layout they found. They never read beyond `available`: when the
// reply is shorter they return the count they need (always above
// `available`), write no output but the length outputs (0), and the caller
// reports 0xF003. Copies are bounded by the output buffer's size. Nothing
// keeps state.

// SendConnect: 09 09 ch phys kind 00; the kind follows from the module code.
using ConnectEncoder = uint16_t (*)(uint8_t* dst, uint8_t channel, uint8_t phys, uint8_t moduleCode);
// SendDisconnect: which 0 close (09 02), 1 release (09 0A), other nothing.
using DisconnectEncoder = uint16_t (*)(uint8_t* dst, uint8_t channel, uint8_t phys, uint8_t which);
// SendConfig over `cells` (cellCount entries):
//   kind 0: pins and baud, 09 01 ch phys pins16 baud32 00, pins from cells[n], baud from cells[n + 1];
//   kind 1: cell list, 09 06 ch phys n, then cells[0 .. n) (n at most 255);
//   kind 2: 09 06 ch phys; other kinds nothing.
// Cells outside the array make it kEncodeRefused.
using ConfigEncoder = uint16_t (*)(uint8_t* dst, uint8_t channel, uint8_t phys, uint16_t n,
                                   const ConfigCell* cells, uint16_t cellCount, uint8_t kind);
// SendFilter: kind 0 pass/block filter (09 03), kind 1 flow-control list of
// one entry (09 0B); other kinds nothing.
using FilterEncoder = uint16_t (*)(uint8_t* dst, uint8_t channel, uint8_t phys, const FilterRecord& filter,
                                   uint8_t kind);
// SendStopFilter: kind 0 one filter (09 04 ch phys 01 id), kind 1 all filters
// (09 05), kind 2 empty flow-control list (09 0B ch phys 00); other nothing.
using StopFilterEncoder = uint16_t (*)(uint8_t* dst, uint8_t channel, uint8_t phys, uint8_t filterId,
                                       uint8_t kind);
// SendMessage: 09 08 ch phys flagWord32 length16 bytes.
using MessageEncoder = uint16_t (*)(uint8_t* dst, uint8_t channel, uint8_t phys, uint32_t flagWord,
                                    const uint8_t* bytes, uint32_t length);
// Family commands (SendModuleCmdA/B). `first` and `second` are the channel
// and physical code for the J1850 and K-line entries; for the CAN and UART
// entries `first` is written first (the callers pass the module code) and
// `second` is not used. `value` is the 16-bit value of the five-baud entry.
// A one-byte argument is bytes[0] (refused when count is 0); a byte list is
// bytes[0 .. count); the J1850 entries' n is count.
using ModuleCmdEncoder = uint16_t (*)(uint8_t* dst, uint8_t first, uint8_t second, uint16_t value,
                                      const uint8_t* bytes, uint32_t count);
// SendSetVoltage: 03 mV32 01 pin.
using SetVoltageEncoder = uint16_t (*)(uint8_t* dst, uint8_t pin, uint32_t millivolts);
// SendReadVoltage: kind 0 02 pin, kind 1 04 01 pin, other nothing.
using ReadVoltageEncoder = uint16_t (*)(uint8_t* dst, uint8_t pin, uint8_t kind);
// SendBoxRequest: the sub-command alone.
using BoxRequestEncoder = uint16_t (*)(uint8_t* dst, uint8_t subCmd);

// Status replies: RecvConnectResp, RecvDisconnectResp, RecvConfigResp,
// RecvStopFilterResp (status at 3-6, needs 7) and RecvBoxStatus (status at
// 0-3, needs 4, a status of 1 read as 0).
using StatusDecoder = uint16_t (*)(const uint8_t* data, uint16_t available, uint32_t& status);
// RecvRespMessage: `value` = data byte 1; status at 3-6 (channel records,
// needs 7) or 2-5 (OtherModule, needs 6).
using RespMessageDecoder = uint16_t (*)(const uint8_t* data, uint16_t available, uint8_t& value,
                                        uint32_t& status);
// RecvFilterResp: kind 0 id at 4, status at 5-8 (needs 9); kind 1 status at
// 3-6 (needs 7); other kinds need 1 and give nothing. A status of 1 is read
// as 0.
using FilterRespDecoder = uint16_t (*)(const uint8_t* data, uint16_t available, uint8_t kind,
                                       uint8_t& filterId, uint32_t& status);
// RecvMessage: flag word at 11-14; length and bytes at 15-16/17 on, or at
// 16-17/18 on for a J1939 record (`phys` 14) whose flag word has bit 24
// clear. `length` is the number of bytes copied into `out` (at most
// outSize); 0 when the reply does not hold the message.
using MessageDecoder = uint16_t (*)(const uint8_t* data, uint16_t available, uint8_t phys, uint32_t& flagWord,
                                    uint16_t& length, uint8_t* out, uint16_t outSize);
// RecvError: flag word at 11-14 (event code on 0x21 frames); with 17 data
// bytes or more, the bytes from 17 on up to the announced length, what the
// reply holds and outSize. `length` is the number copied; `out` may be null
// with outSize 0.
using IndicationDecoder = uint16_t (*)(const uint8_t* data, uint16_t available, uint32_t& flagWord,
                                       uint16_t& length, uint8_t* out, uint16_t outSize);
// RecvModuleCmdA/B. `outLength` is the number of bytes written into `out`:
// the two key bytes of the five-baud reply, the response bytes of the
// fast-initialisation reply (bounded by outSize), 0 for the status-only
// replies. `out` may be null with outSize 0.
using ModuleCmdDecoder = uint16_t (*)(const uint8_t* data, uint16_t available, uint32_t& status, uint8_t* out,
                                      uint16_t outSize, uint16_t& outLength);
// RecvVoltage: status at 0-3; with status 0 the millivolts at 8-11 (kind 0,
// needs 12) or 9-12 (kind 1, needs 13).
using VoltageDecoder = uint16_t (*)(const uint8_t* data, uint16_t available, uint8_t kind, uint32_t& status,
                                    uint32_t& millivolts);
// RecvVersion: status at 0-3; with status 0 the version text (with
// `longText`, the newer box models' layout: 6 characters from byte 11, else 5
// from byte 12), NUL-terminated in `text`, which is zeroed first (textSize
// bytes, kVersionTextSize at the callers). A non-zero status leaves `text`
// untouched.
using VersionDecoder = uint16_t (*)(const uint8_t* data, uint16_t available, bool longText, uint32_t& status,
                                    char* text, uint16_t textSize);

// The payload encoders and decoders of one channel record (or of the
// box-level OtherModule), installed by BindModuleCodec. A slot that the
// module's family does not fill stays null: callers test a slot before they
// call it.
struct ModuleCodec {
    // Every record.
    IndicationDecoder RecvError = nullptr;

    // Channel records.
    ConnectEncoder SendConnect = nullptr;
    DisconnectEncoder SendDisconnect = nullptr;
    ConfigEncoder SendConfig = nullptr;
    FilterEncoder SendFilter = nullptr;
    StopFilterEncoder SendStopFilter = nullptr;
    MessageEncoder SendMessage = nullptr;
    StatusDecoder RecvConnectResp = nullptr;
    StatusDecoder RecvDisconnectResp = nullptr;
    StatusDecoder RecvConfigResp = nullptr;
    StatusDecoder RecvStopFilterResp = nullptr;
    FilterRespDecoder RecvFilterResp = nullptr;
    MessageDecoder RecvMessage = nullptr;

    // Channel records and OtherModule (different layouts, see above).
    RespMessageDecoder RecvRespMessage = nullptr;

    // Family slots of channel records (J1850, CAN, K-line, UART).
    ModuleCmdEncoder SendModuleCmdA = nullptr;
    ModuleCmdEncoder SendModuleCmdB = nullptr;
    ModuleCmdDecoder RecvModuleCmdA = nullptr;
    ModuleCmdDecoder RecvModuleCmdB = nullptr;

    // OtherModule (module code 255).
    uint8_t VoltagePin = 0;  // pin of the last programming-voltage request
    SetVoltageEncoder SendSetVoltage = nullptr;
    ReadVoltageEncoder SendReadVoltage = nullptr;
    BoxRequestEncoder SendBoxRequest = nullptr;
    StatusDecoder RecvBoxStatus = nullptr;
    VoltageDecoder RecvVoltage = nullptr;
    VersionDecoder RecvVersion = nullptr;
};

// Replaces every slot of `codec` by the entries of the module code: 255 gets
// the OtherModule entries, any other code the channel entries plus its
// family's (J1850 1-2, CAN 3-14/27/251-254, K-line 15/16/25/26, UART 21/24).
// VoltagePin becomes 0.
void BindModuleCodec(ModuleCodec& codec, uint8_t moduleCode);

}  // namespace pelloran32
