/*
 * Translates between operation arguments and the byte payloads exchanged with the box; everything
 * here is static, so no state passes between calls. An encoder fills the caller's buffer and
 * returns its encoded length, which BoxExchange splits into the sub-command (byte 0) and the data
 * after it. The reply's data comes back into that same buffer from byte 1, and a decoder reads it
 * from there. A decoder returns the bytes it needed, and BoxExchange treats a count above the
 * reply's length as a short reply.
 */
#pragma once

#include <cstdint>

#include "Src/J2534/ModuleCodec.h"

namespace pelloran32 {

// The payload encoders and decoders of the J2534 operation commands (request
// 0x40, reply 0x80, same sub-command). All multi-byte numbers are big-endian.
// Operations reach them through the slots of a ModuleCodec (BindModuleCodec);
// the layouts and the rules on lengths are those of ModuleCodec.h.
class BoxCommandCodec {
public:
    // Connect kind byte of a module code (the box's own numbering).
    static uint8_t ConnectKind(uint8_t moduleCode);

    // Channel entries.
    static uint16_t EncodeConnect(uint8_t* dst, uint8_t channel, uint8_t phys, uint8_t moduleCode);
    static uint16_t EncodeDisconnect(uint8_t* dst, uint8_t channel, uint8_t phys, uint8_t which);
    // BoxExchange::EncodeConfigRequest passes its arguments to the record's SendConfig slot in
    // this order. A result of 0 means nothing to send: ExchangeEncoded then returns 0xF002 without
    // queuing a request.
    static uint16_t EncodeConfig(uint8_t* dst, uint8_t channel, uint8_t phys, uint16_t n,
                                 const ConfigCell* cells, uint16_t cellCount, uint8_t kind);
    static uint16_t EncodeFilter(uint8_t* dst, uint8_t channel, uint8_t phys, const FilterRecord& filter,
                                 uint8_t kind);
    static uint16_t EncodeStopFilter(uint8_t* dst, uint8_t channel, uint8_t phys, uint8_t filterId,
                                     uint8_t kind);
    // Everything encoded, sub-command included, must fit the 5120-byte request buffer. A result of
    // 5120 becomes a frame with 5119 data bytes; a larger one is refused before sending.
    static uint16_t EncodeMessage(uint8_t* dst, uint8_t channel, uint8_t phys, uint32_t flagWord,
                                  const uint8_t* bytes, uint32_t length);
    // The data starts after the sub-command byte, so offsets count from there. The reply shares
    // the request's buffer, so decode it before encoding the next request there.
    static uint16_t DecodeChannelStatus(const uint8_t* data, uint16_t available, uint32_t& status);
    static uint16_t DecodeChannelRespMessage(const uint8_t* data, uint16_t available, uint8_t& value,
                                             uint32_t& status);
    static uint16_t DecodeFilterResp(const uint8_t* data, uint16_t available, uint8_t kind, uint8_t& filterId,
                                     uint32_t& status);
    static uint16_t DecodeMessage(const uint8_t* data, uint16_t available, uint8_t phys, uint32_t& flagWord,
                                  uint16_t& length, uint8_t* out, uint16_t outSize);
    static uint16_t DecodeIndication(const uint8_t* data, uint16_t available, uint32_t& flagWord,
                                     uint16_t& length, uint8_t* out, uint16_t outSize);

    // Family entries.
    static uint16_t EncodeJ1850LookupTable(uint8_t* dst, uint8_t channel, uint8_t phys, uint16_t value,
                                           const uint8_t* bytes, uint32_t count);
    static uint16_t EncodeJ1850CmdB(uint8_t* dst, uint8_t first, uint8_t second, uint16_t value,
                                    const uint8_t* bytes, uint32_t count);
    static uint16_t EncodeCanCmdA(uint8_t* dst, uint8_t first, uint8_t second, uint16_t value,
                                  const uint8_t* bytes, uint32_t count);
    static uint16_t EncodeCanCmdB(uint8_t* dst, uint8_t first, uint8_t second, uint16_t value,
                                  const uint8_t* bytes, uint32_t count);
    static uint16_t EncodeFiveBaudInit(uint8_t* dst, uint8_t channel, uint8_t phys, uint16_t value,
                                       const uint8_t* bytes, uint32_t count);
    static uint16_t EncodeFastInit(uint8_t* dst, uint8_t channel, uint8_t phys, uint16_t value,
                                   const uint8_t* bytes, uint32_t count);
    // Replies to module-style requests name no channel, so the receive path looks for a waiting
    // request with command 0x2B. Such a request therefore needs that command passed explicitly to
    // ExchangeEncoded, whose default is the operation command.
    static uint16_t EncodePollResponse(uint8_t* dst, uint8_t first, uint8_t second, uint16_t value,
                                       const uint8_t* bytes, uint32_t count);
    static uint16_t EncodeBecomeMaster(uint8_t* dst, uint8_t first, uint8_t second, uint16_t value,
                                       const uint8_t* bytes, uint32_t count);
    // Status at data bytes 3-6 (needs 7) and at 1-4 (needs 5).
    static uint16_t DecodeCmdStatusAt3(const uint8_t* data, uint16_t available, uint32_t& status,
                                       uint8_t* out, uint16_t outSize, uint16_t& outLength);
    // For example, data 00 00 00 01 02 gives status 0x0102. With only four bytes available, the
    // needed count of 5 exceeds 4 and CheckReplyLength gives 0xF003.
    static uint16_t DecodeCmdStatusAt1(const uint8_t* data, uint16_t available, uint32_t& status,
                                       uint8_t* out, uint16_t outSize, uint16_t& outLength);
    static uint16_t DecodeFiveBaudReply(const uint8_t* data, uint16_t available, uint32_t& status,
                                        uint8_t* out, uint16_t outSize, uint16_t& outLength);
    static uint16_t DecodeFastInitReply(const uint8_t* data, uint16_t available, uint32_t& status,
                                        uint8_t* out, uint16_t outSize, uint16_t& outLength);

    // OtherModule entries.
    static uint16_t EncodeSetVoltage(uint8_t* dst, uint8_t pin, uint32_t millivolts);
    static uint16_t EncodeReadVoltage(uint8_t* dst, uint8_t pin, uint8_t kind);
    // A sub-command alone is a valid request: an encoded length of 1 gives a frame with Length 0.
    static uint16_t EncodeBoxRequest(uint8_t* dst, uint8_t subCmd);
    static uint16_t DecodeBoxStatus(const uint8_t* data, uint16_t available, uint32_t& status);
    static uint16_t DecodeVoltage(const uint8_t* data, uint16_t available, uint8_t kind, uint32_t& status,
                                  uint32_t& millivolts);
    static uint16_t DecodeVersion(const uint8_t* data, uint16_t available, bool longText, uint32_t& status,
                                  char* text, uint16_t textSize);
    // Takes the same parameters as DecodeChannelRespMessage, so either fits the call
    // RecvRespData0x2B makes before it stores the answer to a written message. That call uses only
    // the returned count; value and status are discarded.
    static uint16_t DecodeOtherRespMessage(const uint8_t* data, uint16_t available, uint8_t& value,
                                           uint32_t& status);
};

}  // namespace pelloran32
