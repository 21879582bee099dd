#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "passthru0500/channels/BaseProtocolChannel.h"
#include "passthru0500/channels/ChannelRecords.h"
#include "passthru0500/base/ByteBuffer.h"

namespace pelloran50 {

// The requests of the channel command family 40 09 as the channels send them
// and the rules by which their replies are read. A request payload is
//   40 09 sub channel protocol data...
// (multi-byte values big-endian); its reply 80 09 sub channel protocol, then
// the sub-command's reply data, mostly a 32-bit box status at offset 5. The
// builders below make whole payloads (0x40 first) unless stated; the channel
// bases frame them, exchange them and read the replies.

inline constexpr uint8_t kBoxRequest = 0x40;
inline constexpr uint8_t kBoxReply = 0x80;

// Box parameter id of the target cell: its value names the logical child a
// cell list is meant for (0 = the physical channel itself).
inline constexpr uint32_t kTargetCellId = 0x1111;

// One entry of a logical channel's address list (40 09 0B): the address
// pair that an ISO 15765 logical channel stands for.
struct AddressEntry {
    // Address-type byte: 0x01 29-bit identifiers, 0x02 extended addressing,
    // 0x10 frame padding, ORed.
    uint8_t Kind = 0;
    ByteBuffer LocalAddress;   // 4 bytes, 5 with extended addressing
    ByteBuffer RemoteAddress;  // likewise
    ByteBuffer Mask;           // likewise
    // The owner's child index; not sent (the request names the child once).
    uint8_t ChildIndex = 255;
};

// The pin word as it goes on the wire: a word with only one pin (one byte
// non-zero) carries that pin in both bytes, so 0x0007 and 0x0700 both go as
// 07 07.
uint16_t PinWordOnWire(uint32_t pinWord);

// A non-zero box status s as the channels report it: 0xF000 + s; 0 stays 0.
int32_t BoxStatusCode(uint32_t boxStatus);

// Sends a built request on the channel and waits up to its reply time-out
// for the reply, which replaces `payload`; *status = the reply's 32-bit
// status at `offset`, none when the reply is too short to hold it. 0; 9 when
// the box stays silent (the payload still holds the request); 10 for an empty
// payload (a request that could not be built: nothing is sent).
int32_t ExchangeChannelCommand(BaseProtocolChannel& channel, ByteBuffer& payload,
                               std::optional<uint32_t>* status, uint32_t offset = 5);

// How a command's reply status becomes the command's result.
enum class ReplyStatus {
    Raw,      // the box's status as it came (0 for none)
    BoxCode,  // BoxStatusCode of it (0 for none)
};
// ExchangeChannelCommand with the status at offset 5: its failure, or the
// reply's status read as `form` says.
int32_t ExchangeForStatus(BaseProtocolChannel& channel, ByteBuffer payload, ReplyStatus form);
// Sends a built filter install (40 09 03) and reads its reply: the
// exchange's failure; the box's status at 7 unchanged when it is not 0;
// ERR_FAILED when the reply is too short to hold the filter id (the
// application would have nothing to stop); else 0 and the box's filter id
// (reply byte 6) in *request.FilterIdOut.
int32_t ExchangeFilterInstall(BaseProtocolChannel& channel, ByteBuffer payload, const FilterRequest& request);

// ---- Payload builders. An empty result means the request cannot be built
// (a length or count that does not fit its field); nothing should be sent. ----

// 40 09 09 ch code line 00.
ByteBuffer BuildChannelSetupPayload(uint8_t boxChannel, uint8_t code, uint8_t line);
// 40 09 01 ch code pins(2) rate(4) 00, pins as PinWordOnWire.
ByteBuffer BuildPinsAndRatePayload(uint8_t boxChannel, uint8_t code, uint32_t pinWord, uint32_t rate);
// 40 09 06 ch code n, then n cells id(2) value(4); only Id (cut to 16 bits)
// and Value of each entry count. Empty for more than 255 cells.
ByteBuffer BuildConfigCellsPayload(uint8_t boxChannel, uint8_t code, const ConfigCellList& cells);
// 40 09 02 ch code (close) or, with release, 40 09 0A ch code.
ByteBuffer BuildClosePayload(uint8_t boxChannel, uint8_t code, bool release);
// 40 09 04 ch code [route] 01 id; `route` is the logical child's index.
ByteBuffer BuildRemoveFilterPayload(uint8_t boxChannel, uint8_t code, std::optional<uint8_t> route,
                                    uint8_t filterId);
// 40 09 05 ch code.
ByteBuffer BuildRemoveAllFiltersPayload(uint8_t boxChannel, uint8_t code);
// 40 09 03 ch code [route] 01 flags mask-length mask pattern-length pattern,
// flags ORed with 0x04 for a block filter (FilterType 2). `route` is 00 for a
// physical channel of the CAN group, the child index for a logical channel,
// absent otherwise. Empty when mask or pattern exceed 255 bytes.
ByteBuffer BuildInstallFilterPayload(uint8_t boxChannel, uint8_t code, std::optional<uint8_t> route,
                                     const FilterRequest& filter);
// 40 09 08 ch code [route handle(4)] flag-word(4) length(2) data. `route`
// with the handle: 00 for a physical channel that passes handles, the child
// index for a logical channel; absent for the serial-line form. Empty for
// more than 65535 data bytes.
ByteBuffer BuildTransmitPayload(uint8_t boxChannel, uint8_t code, std::optional<uint8_t> route,
                                uint32_t msgHandle, uint32_t flagWord, const ByteBuffer& data);

// 40 09 0B ch code child n, then per entry: kind, then local address, mask
// and remote address, each led by its one-byte length. With no entries it
// clears the child's list (40 09 0B ch code child 00). Empty for more than
// 255 entries or an address above 255 bytes.
ByteBuffer BuildAddressListPayload(uint8_t boxChannel, uint8_t code, uint8_t childIndex,
                                   const std::vector<AddressEntry>& entries);

// The line initialisation body WITHOUT the request byte (the K-line classes
// put 0x40 in front): 09 0C ch code [mode] length(2) data, the mode byte only
// for mode 1 (five-baud) and mode 2 (fast initialisation). Empty for more than
// 65535 data bytes.
ByteBuffer BuildLineInitPayload(uint32_t boxChannel, uint32_t code, uint32_t mode, const ByteBuffer& data);

}  // namespace pelloran50
