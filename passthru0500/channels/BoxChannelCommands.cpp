/*
 * Builds the byte payloads of box channel commands and runs the request and reply exchanges that
 * carry them. A builder that cannot fit its input into the length or count fields returns an empty
 * buffer, and ExchangeChannelCommand turns that into ERR_INVALID_MSG without sending anything.
 * Simple commands go through the shared encoders in `common`, while those with a route byte or
 * variable-length fields are put together here byte by byte. An exchange overwrites the request
 * with the reply, so the status and filter id are read from the same buffer afterwards. The code
 * keeps no state between calls.
 */
#include "passthru0500/channels/BoxChannelCommands.h"

#include <vector>

#include "common/BoxChannelCommands.h"
#include "j2534/j2534_v0500.h"

namespace pelloran50 {
namespace {

// Longest body of a shared encoder that these channels send: a cell list of
// 255 cells.
constexpr size_t kSharedBodyMax = 5 + 6 * 255;

constexpr uint32_t kMaxFieldLength = 0xFFFF;  // a two-byte length field
constexpr uint32_t kMaxByteCount = 0xFF;      // a one-byte count

// 0x40 followed by what a shared encoder writes; empty when it refused.
template <typename Encoder>
ByteBuffer WithRequestByte(Encoder encode) {
    // The encoder gets the real capacity and reports 0 when it refuses, so the buffer must hold
    // the longest body: 5 + 6 * 255 = 1535 bytes for a full cell list.
    uint8_t body[kSharedBodyMax];
    const size_t length = encode(body, sizeof body);
    ByteBuffer payload;
    if (length == 0)
        return payload;
    payload.AppendByte(kBoxRequest);
    for (size_t i = 0; i < length; ++i)
        payload.AppendByte(body[i]);
    return payload;
}

void AppendHeader(ByteBuffer& p, uint8_t sub, uint8_t boxChannel, uint8_t code) {
    p.AppendByte(kBoxRequest);
    p.AppendByte(common::kChannelCommandFamily);
    p.AppendByte(sub);
    p.AppendByte(boxChannel);
    p.AppendByte(code);
}

// High byte first; bits above the low 16 are dropped, so callers check against kMaxFieldLength
// first. Without that check a length of 0x10000 would go out as 00 00.
void AppendU16(ByteBuffer& p, uint32_t value) {
    p.AppendByte(static_cast<uint8_t>(value >> 8));
    p.AppendByte(static_cast<uint8_t>(value));
}

}  // namespace

// When just one of the two low bytes is zero, it takes the value of the other: 0x0006 and 0x0600
// both become 0x0606. 0x060E and 0 pass unchanged, and bits above the low 16 are ignored.
uint16_t PinWordOnWire(uint32_t pinWord) {
    const uint8_t high = static_cast<uint8_t>(pinWord >> 8);
    const uint8_t low = static_cast<uint8_t>(pinWord);
    if (high == 0 && low != 0)
        return static_cast<uint16_t>((low << 8) | low);
    if (low == 0 && high != 0)
        return static_cast<uint16_t>((high << 8) | high);
    return static_cast<uint16_t>((high << 8) | low);
}

int32_t ExchangeChannelCommand(BaseProtocolChannel& channel, ByteBuffer& payload,
                               std::optional<uint32_t>* status, uint32_t offset) {
    if (payload.Size() == 0)
        return ERR_INVALID_MSG;
    // `false` asks for the three-byte match, so the reply must repeat the operation byte too. Any
    // failure of the wait is reported as ERR_TIMEOUT, and the payload then still holds the
    // request.
    if (channel.SendCommandAndWait(payload, channel.ReplyTimeoutMs(), false) != STATUS_NOERROR)
        return ERR_TIMEOUT;
    // The status stays empty when the reply ends before offset + 4; the exchange itself still
    // counts as successful.
    if (status != nullptr)
        *status = BaseProtocolChannel::ReadValueBE(payload, offset, 4);
    return STATUS_NOERROR;
}

int32_t ExchangeForStatus(BaseProtocolChannel& channel, ByteBuffer payload, ReplyStatus form) {
    std::optional<uint32_t> status;
    const int32_t exchanged = ExchangeChannelCommand(channel, payload, &status);
    if (exchanged != STATUS_NOERROR)
        return exchanged;
    // A reply too short to carry a status is treated as status 0.
    const uint32_t value = status.value_or(0);
    return form == ReplyStatus::BoxCode ? BoxStatusCode(value) : static_cast<int32_t>(value);
}

int32_t ExchangeFilterInstall(BaseProtocolChannel& channel, ByteBuffer payload,
                              const FilterRequest& request) {
    std::optional<uint32_t> status;
    // The status sits at bytes 7 to 10 here because the filter id takes byte 6.
    const int32_t exchanged = ExchangeChannelCommand(channel, payload, &status, 7);
    if (exchanged != STATUS_NOERROR)
        return exchanged;
    // Dereferencing is valid inside this branch, since an empty status reads as 0 and never enters
    // it. The box's value is returned as it came, without the 0xF000 offset of BoxStatusCode.
    if (status.value_or(0) != 0)
        return static_cast<int32_t>(*status);
    // `payload` now holds the reply. One of fewer than seven bytes has no id and gives ERR_FAILED,
    // leaving *FilterIdOut untouched.
    const std::optional<uint32_t> filterId = BaseProtocolChannel::ReadValueBE(payload, 6, 1);
    if (!filterId)
        return ERR_FAILED;
    if (request.FilterIdOut != nullptr)
        *request.FilterIdOut = *filterId;
    return STATUS_NOERROR;
}

int32_t BoxStatusCode(uint32_t boxStatus) {
    // Non-zero box codes move up by 0xF000, so 0x12 becomes 0xF012, while 0 remains success.
    return boxStatus == 0 ? 0 : static_cast<int32_t>(0xF000u + boxStatus);
}

ByteBuffer BuildChannelSetupPayload(uint8_t boxChannel, uint8_t code, uint8_t line) {
    return WithRequestByte([&](uint8_t* dst, size_t capacity) {
        return common::EncodeChannelSetup(dst, capacity, boxChannel, code, line);
    });
}

ByteBuffer BuildPinsAndRatePayload(uint8_t boxChannel, uint8_t code, uint32_t pinWord, uint32_t rate) {
    return WithRequestByte([&](uint8_t* dst, size_t capacity) {
        return common::EncodePinsAndRate(dst, capacity, boxChannel, code, PinWordOnWire(pinWord), rate);
    });
}

ByteBuffer BuildConfigCellsPayload(uint8_t boxChannel, uint8_t code, const ConfigCellList& cells) {
    // The limit of 255 also keeps the encoded list within kSharedBodyMax.
    if (cells.size() > kMaxByteCount)
        return ByteBuffer();
    std::vector<common::BoxConfigCell> boxCells;
    boxCells.reserve(cells.size());
    for (const ParameterEntry& cell : cells)
        boxCells.push_back({static_cast<uint16_t>(cell.Id), cell.Value});
    return WithRequestByte([&](uint8_t* dst, size_t capacity) {
        return common::EncodeConfigCells(dst, capacity, boxChannel, code, boxCells.data(), boxCells.size());
    });
}

ByteBuffer BuildClosePayload(uint8_t boxChannel, uint8_t code, bool release) {
    const uint8_t op = release ? common::kChannelOpRelease : common::kChannelOpClose;
    return WithRequestByte([&](uint8_t* dst, size_t capacity) {
        return common::EncodeChannelClose(dst, capacity, op, boxChannel, code);
    });
}

ByteBuffer BuildRemoveFilterPayload(uint8_t boxChannel, uint8_t code, std::optional<uint8_t> route,
                                    uint8_t filterId) {
    // Without a route the shared encoder writes the whole body; with one, the route byte goes
    // between the protocol code and the filter count.
    if (!route) {
        return WithRequestByte([&](uint8_t* dst, size_t capacity) {
            return common::EncodeRemoveFilter(dst, capacity, boxChannel, code, filterId);
        });
    }
    ByteBuffer p;
    AppendHeader(p, common::kChannelOpRemoveFilter, boxChannel, code);
    p.AppendByte(*route);
    p.AppendByte(0x01);  // one filter id follows
    p.AppendByte(filterId);
    return p;
}

ByteBuffer BuildRemoveAllFiltersPayload(uint8_t boxChannel, uint8_t code) {
    return WithRequestByte([&](uint8_t* dst, size_t capacity) {
        return common::EncodeRemoveAllFilters(dst, capacity, boxChannel, code);
    });
}

ByteBuffer BuildInstallFilterPayload(uint8_t boxChannel, uint8_t code, std::optional<uint8_t> route,
                                     const FilterRequest& filter) {
    // Each length travels in one byte.
    if (filter.Mask.Size() > kMaxByteCount || filter.Pattern.Size() > kMaxByteCount)
        return ByteBuffer();
    ByteBuffer p;
    AppendHeader(p, common::kChannelOpInstallFilter, boxChannel, code);
    if (route)
        p.AppendByte(*route);
    p.AppendByte(0x01);  // one filter follows
    // Works on a copy, since the request is const. Only BLOCK_FILTER adds bit 0x04; other types
    // send the caller's flags unchanged.
    uint8_t flags = filter.Flags;
    if (filter.FilterType == BLOCK_FILTER)
        flags |= 0x04;
    p.AppendByte(flags);
    p.AppendByte(static_cast<uint8_t>(filter.Mask.Size()));
    p.AppendBuffer(filter.Mask);
    p.AppendByte(static_cast<uint8_t>(filter.Pattern.Size()));
    p.AppendBuffer(filter.Pattern);
    return p;
}

ByteBuffer BuildTransmitPayload(uint8_t boxChannel, uint8_t code, std::optional<uint8_t> route,
                                uint32_t msgHandle, uint32_t flagWord, const ByteBuffer& data) {
    if (data.Size() > kMaxFieldLength)
        return ByteBuffer();
    ByteBuffer p;
    AppendHeader(p, common::kChannelOpTransmit, boxChannel, code);
    // The message handle travels only together with a route; without one `msgHandle` is ignored.
    // The data therefore starts at byte 11 without a route and at byte 16 with one (1 route byte
    // and 4 handle bytes more).
    if (route) {
        p.AppendByte(*route);
        p.AppendUInt32BE(msgHandle);
    }
    p.AppendUInt32BE(flagWord);
    AppendU16(p, data.Size());
    p.AppendBuffer(data);
    return p;
}

ByteBuffer BuildAddressListPayload(uint8_t boxChannel, uint8_t code, uint8_t childIndex,
                                   const std::vector<AddressEntry>& entries) {
    if (entries.size() > kMaxByteCount)
        return ByteBuffer();
    ByteBuffer p;
    AppendHeader(p, common::kChannelOpAddressList, boxChannel, code);
    p.AppendByte(childIndex);
    p.AppendByte(static_cast<uint8_t>(entries.size()));
    for (const AddressEntry& entry : entries) {
        p.AppendByte(entry.Kind);
        // Each entry is its kind followed by three length-prefixed fields in this fixed order. The
        // pointers avoid copying the buffers.
        for (const ByteBuffer* address : {&entry.LocalAddress, &entry.Mask, &entry.RemoteAddress}) {
            // One oversized address discards the whole payload, including entries already
            // appended, so a partial list is never returned.
            if (address->Size() > kMaxByteCount)
                return ByteBuffer();
            p.AppendByte(static_cast<uint8_t>(address->Size()));
            p.AppendBuffer(*address);
        }
    }
    return p;
}

ByteBuffer BuildLineInitPayload(uint32_t boxChannel, uint32_t code, uint32_t mode, const ByteBuffer& data) {
    if (data.Size() > kMaxFieldLength)
        return ByteBuffer();
    ByteBuffer p;
    p.AppendByte(common::kChannelCommandFamily);
    p.AppendByte(common::kChannelOpLineInit);
    p.AppendByte(static_cast<uint8_t>(boxChannel));
    p.AppendByte(static_cast<uint8_t>(code));
    // Only modes 1 and 2 add a mode byte; for any other value the length follows the code
    // directly, which moves length and data one byte forward.
    if (mode == 1 || mode == 2)
        p.AppendByte(static_cast<uint8_t>(mode));
    AppendU16(p, data.Size());
    p.AppendBuffer(data);
    return p;
}

}  // namespace pelloran50
