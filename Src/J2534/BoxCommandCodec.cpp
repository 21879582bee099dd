/*
 * Builds the request bytes for channel and box operations and reads the box's replies back into
 * status words, values and message data. BindModuleCodec chooses the functions that suit a module
 * code and stores them as pointers in a ModuleCodec, so a caller works through the same slots
 * whatever the command layout behind them. An encoder writes from dst[0] and returns the byte
 * count, with 0 for a kind it does not know and kEncodeRefused for input it cannot encode; dst has
 * to offer kRequestBufferSize bytes. A decoder returns the number of reply bytes it needs, so a
 * result above `available` means the reply is still too short. Nothing is remembered between
 * calls.
 */
#include "Src/J2534/BoxCommandCodec.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Src/J2534/ModuleCodes.h"
#include "common/BigEndian.h"
#include "common/BoxChannelCommands.h"

namespace pelloran32 {

namespace {

using common::GetU16;
using common::GetU32;
using common::PutU16;
using common::PutU32;

// A needed count as a decoder returns it. Frames carry at most 65532 data
// bytes (their 16-bit length field counts three header bytes too), so the
// saturated value still exceeds any `available`.
uint16_t NeededCount(uint32_t needed) {
    // Without the clamp a large count would wrap and look satisfied: 17 + 65535 = 65552 would
    // become 16, which is below any `available` that got this far.
    return static_cast<uint16_t>(std::min<uint32_t>(needed, 0xFFFF));
}

// The box reports "done, nothing to add" as 1 on these replies.
uint32_t SuccessAsZero(uint32_t status) {
    // Applied to the filter replies and DecodeBoxStatus only; the other decoders hand on the
    // status as the box sent it, so a 1 stays a 1 there.
    return status == 1 ? 0 : status;
}

// The initialisation a K-line reply answers, at byte 11 of its reply.
constexpr uint8_t kFiveBaudInit = 1;
// Both values equal byte 4 of the matching request (EncodeFiveBaudInit writes 0x01, EncodeFastInit
// 0x02), which is how a reply is tied to its initialisation.
constexpr uint8_t kFastInit = 2;

// The head both K-line initialisation replies start with: the 4-byte status
// at 3, the initialisation at 11 and a 16-bit length at 12. Returns the count
// the decoder returns when the head alone decides it (`status` is set once
// it was read), else 0 with boxStatus and announced read.
uint16_t DecodeInitReplyHead(const uint8_t* data, uint16_t available, uint8_t init, uint32_t& status,
                             uint32_t& boxStatus, uint16_t& announced) {
    // Every count returned from here on is non-zero, which leaves 0 free to tell the caller to go
    // on with the data part.
    if (available < 7)
        return 7;
    if (available < 12)
        return 12;
    boxStatus = GetU32(data + 3);
    // A failed initialisation, or a reply to the other kind, ends at byte 11, so the length field
    // is neither waited for nor read. With the other kind and box status 0 the caller gets status
    // 0 and no data.
    if (boxStatus != 0 || data[11] != init) {
        status = boxStatus;
        return 12;
    }
    // `status` is still unset here although the box status is known: the caller stores it only
    // once the rest of the reply has been accepted.
    if (available < 14)
        return 14;
    announced = GetU16(data + 12);
    return 0;
}

// Header 09 op ch phys, the start of every channel command.
void PutChannelHeader(uint8_t* dst, uint8_t op, uint8_t channel, uint8_t phys) {
    // Writes four bytes without a size check. The encoders that can refuse do so before calling
    // this, so a refusal leaves dst as it was.
    dst[0] = 0x09;
    dst[1] = op;
    dst[2] = channel;
    dst[3] = phys;
}

// first op len16 bytes: the CAN and UART byte-list commands.
uint16_t EncodeFirstOpList(uint8_t* dst, uint8_t first, uint8_t op, const uint8_t* bytes, uint32_t count) {
    // The 4 taken off is the head in front of the list. A null `bytes` is accepted only with an
    // empty list, which gives a 4-byte command with length 0; three bytes give first, op, 00 03
    // and the bytes, 7 in all.
    if (count > kRequestBufferSize - 4u || (count != 0 && bytes == nullptr))
        return kEncodeRefused;
    dst[0] = first;
    dst[1] = op;
    PutU16(dst + 2, static_cast<uint16_t>(count));
    if (count != 0)
        std::memcpy(dst + 4, bytes, count);
    return static_cast<uint16_t>(4 + count);
}

// first op byte: the CAN and UART one-byte commands.
uint16_t EncodeFirstOpByte(uint8_t* dst, uint8_t first, uint8_t op, const uint8_t* bytes, uint32_t count) {
    // The command has no length field, so exactly one byte is sent: an empty list is refused, and
    // bytes after the first are ignored.
    if (count == 0 || bytes == nullptr)
        return kEncodeRefused;
    dst[0] = first;
    dst[1] = op;
    dst[2] = bytes[0];
    return 3;
}

// One length-prefixed part of a filter command. Bytes points into the caller's FilterRecord and is
// not owned, so an item must not outlive the EncodeFilter call.
struct FilterItem {
    const uint8_t* Bytes;
    uint16_t Length;
};

}  // namespace

// The result is the last argument of the channel setup command. Module codes with the same line
// type share a number, and a code that is not listed gets 0, which is sent like any other kind
// rather than refused.
uint8_t BoxCommandCodec::ConnectKind(uint8_t moduleCode) {
    switch (static_cast<ModuleCode>(moduleCode)) {
        case ModuleCode::J1850Pwm:
            return 8;
        case ModuleCode::J1850Vpw:
            return 9;
        case ModuleCode::SwCanPs:
        case ModuleCode::SwIso15765Ps:
            return 6;
        case ModuleCode::FtCanPs:
        case ModuleCode::FtIso15765Ps:
            return 2;
        case ModuleCode::Iso9141:
        case ModuleCode::HondaDiagH:
            return 3;
        case ModuleCode::Iso14230:
            return 5;
        case ModuleCode::J1708:
            return 11;
        default:
            return 0;
    }
}

uint16_t BoxCommandCodec::EncodeConnect(uint8_t* dst, uint8_t channel, uint8_t phys, uint8_t moduleCode) {
    return static_cast<uint16_t>(
        common::EncodeChannelSetup(dst, kRequestBufferSize, channel, phys, ConnectKind(moduleCode)));
}

// Close and release share one layout and differ only in the op byte. Any other `which` yields
// length 0 with dst untouched.
uint16_t BoxCommandCodec::EncodeDisconnect(uint8_t* dst, uint8_t channel, uint8_t phys, uint8_t which) {
    if (which == 0)
        return static_cast<uint16_t>(
            common::EncodeChannelClose(dst, kRequestBufferSize, common::kChannelOpClose, channel, phys));
    if (which == 1)
        return static_cast<uint16_t>(
            common::EncodeChannelClose(dst, kRequestBufferSize, common::kChannelOpRelease, channel, phys));
    return 0;
}

// The meaning of `n` depends on `kind`: an index into `cells` for kind 0, a count of cells for
// kind 1, and unused for kind 2.
uint16_t BoxCommandCodec::EncodeConfig(uint8_t* dst, uint8_t channel, uint8_t phys, uint16_t n,
                                       const ConfigCell* cells, uint16_t cellCount, uint8_t kind) {
    switch (kind) {
        case 0: {
            // Two neighbouring cells are read, n for the pins and n + 1 for the rate, so the
            // second must exist too. With cellCount 4, n = 2 reads cells 2 and 3, while n = 3 is
            // refused because 4 >= 4.
            if (cells == nullptr || static_cast<uint32_t>(n) + 1 >= cellCount)
                return kEncodeRefused;
            return static_cast<uint16_t>(common::EncodePinsAndRate(dst, kRequestBufferSize, channel, phys,
                                                                   static_cast<uint16_t>(cells[n].Value),
                                                                   cells[n + 1].Value));
        }
        case 1: {
            if (n > cellCount)
                return kEncodeRefused;
            const size_t length = common::EncodeConfigCells(dst, kRequestBufferSize, channel, phys, cells, n);
            // The shared encoder reports failure as 0, which callers of this function would take
            // for an unknown kind, so it is translated.
            return length == 0 ? kEncodeRefused : static_cast<uint16_t>(length);
        }
        case 2:
            PutChannelHeader(dst, 0x06, channel, phys);
            return 4;
        default:
            return 0;
    }
}

// Kind 0 sends mask and pattern under op 0x03. Kind 1 sends the pattern under op 0x0B, followed by
// the flow control bytes when the filter type is 3. Each item goes out as a length byte and its
// data.
uint16_t BoxCommandCodec::EncodeFilter(uint8_t* dst, uint8_t channel, uint8_t phys,
                                       const FilterRecord& filter, uint8_t kind) {
    // Lengths beyond the record's arrays are cut to what it holds.
    auto item = [](const uint8_t* bytes, uint16_t length) {
        return FilterItem{bytes, std::min<uint16_t>(length, kFilterBytesMax)};
    };
    FilterItem items[2];
    int itemCount = 0;
    // Keeps the length as the record states it, before the cut, because the extended addressing
    // test below compares it with exactly 5.
    uint16_t firstLength = 0;
    if (kind == 0) {
        items[itemCount++] = item(filter.Mask, filter.MaskLength);
        items[itemCount++] = item(filter.Pattern, filter.PatternLength);
        firstLength = filter.MaskLength;
    } else if (kind == 1) {
        items[itemCount++] = item(filter.Pattern, filter.PatternLength);
        if (filter.Type == 3)
            items[itemCount++] = item(filter.FlowControl, filter.FlowControlLength);
        firstLength = filter.PatternLength;
    } else {
        return 0;
    }

    // Works on a copy, since the record is const and must not gain the type 2 bit.
    uint8_t flags = filter.Flags;
    if (filter.Type == 2)
        flags |= 0x04;
    // Extended addressing with a 5-byte first item: the box wants the
    // address byte (mask byte 4) after every item.
    const bool addressByte = (flags & 0x02) != 0 && firstLength == 5;

    PutChannelHeader(dst, kind == 0 ? 0x03 : 0x0B, channel, phys);
    dst[4] = 0x01;
    dst[5] = flags;
    uint16_t pos = 6;
    for (int i = 0; i < itemCount; ++i) {
        // The length byte counts the appended address byte as well. Flags 0x02 with a 5-byte mask
        // and a 5-byte pattern give 6 head bytes and twice 1 + 5 + 1, so 20 in all, each length
        // byte being 6.
        dst[pos++] = static_cast<uint8_t>(items[i].Length + (addressByte ? 1 : 0));
        std::memcpy(dst + pos, items[i].Bytes, items[i].Length);
        pos += items[i].Length;
        // The address comes from the mask for kind 1 too, although the mask itself is not sent
        // there, so the record's Mask has to be filled in for extended addressing.
        if (addressByte)
            dst[pos++] = filter.Mask[4];
    }
    return pos;
}

// Only kind 0 uses `filterId`; kind 1 removes all filters of the channel.
uint16_t BoxCommandCodec::EncodeStopFilter(uint8_t* dst, uint8_t channel, uint8_t phys, uint8_t filterId,
                                           uint8_t kind) {
    switch (kind) {
        case 0:
            return static_cast<uint16_t>(
                common::EncodeRemoveFilter(dst, kRequestBufferSize, channel, phys, filterId));
        case 1:
            return static_cast<uint16_t>(
                common::EncodeRemoveAllFilters(dst, kRequestBufferSize, channel, phys));
        case 2:
            // Same op as kind 1 of EncodeFilter, with 0x00 at byte 4 where that one puts 0x01, and
            // no items after it.
            PutChannelHeader(dst, 0x0B, channel, phys);
            dst[4] = 0x00;
            return 5;
        default:
            return 0;
    }
}

uint16_t BoxCommandCodec::EncodeMessage(uint8_t* dst, uint8_t channel, uint8_t phys, uint32_t flagWord,
                                        const uint8_t* bytes, uint32_t length) {
    // The 10 is the head: 4 channel bytes, the 4-byte flag word and the 2-byte length. Checking
    // before any write keeps the copy inside dst; an empty message is allowed and gives just the
    // head.
    if (length > kRequestBufferSize - 10u || (length != 0 && bytes == nullptr))
        return kEncodeRefused;
    PutChannelHeader(dst, 0x08, channel, phys);
    PutU32(dst + 4, flagWord);
    PutU16(dst + 8, static_cast<uint16_t>(length));
    if (length != 0)
        std::memcpy(dst + 10, bytes, length);
    return static_cast<uint16_t>(10 + length);
}

// `status` is written only when all 7 bytes are there, so a caller must compare the result with
// `available` before using it.
uint16_t BoxCommandCodec::DecodeChannelStatus(const uint8_t* data, uint16_t available, uint32_t& status) {
    if (available < 7)
        return 7;
    status = GetU32(data + 3);
    return 7;
}

uint16_t BoxCommandCodec::DecodeChannelRespMessage(const uint8_t* data, uint16_t available, uint8_t& value,
                                                   uint32_t& status) {
    if (available < 7)
        return 7;
    value = data[1];
    status = GetU32(data + 3);
    return 7;
}

// The kind 0 reply carries the new filter's id at byte 4, which moves the status from byte 3 to
// byte 5. An unknown kind returns 1 and leaves both outputs unset.
uint16_t BoxCommandCodec::DecodeFilterResp(const uint8_t* data, uint16_t available, uint8_t kind,
                                           uint8_t& filterId, uint32_t& status) {
    if (kind == 0) {
        if (available < 9)
            return 9;
        filterId = data[4];
        status = SuccessAsZero(GetU32(data + 5));
        return 9;
    }
    if (kind == 1) {
        if (available < 7)
            return 7;
        status = SuccessAsZero(GetU32(data + 3));
        return 7;
    }
    return 1;
}

// Asks for more in up to three steps, as each part tells where the next one ends: 15 bytes for the
// flag word, 17 or 18 for the length, then the whole message. `flagWord` is set only at the end,
// while `length` is 0 until then.
uint16_t BoxCommandCodec::DecodeMessage(const uint8_t* data, uint16_t available, uint8_t phys,
                                        uint32_t& flagWord, uint16_t& length, uint8_t* out,
                                        uint16_t outSize) {
    length = 0;
    if (available < 15)
        return 15;
    const uint32_t flags = GetU32(data + 11);
    // J1939 replies carry one more byte before the length, except on echoes.
    const bool j1939 = phys == 14 && (flags & (1u << 24)) == 0;
    // The extra byte pushes the length field and the data back by one. Eight announced bytes need
    // 17 + 8 = 25 reply bytes normally and 18 + 8 = 26 in the J1939 layout.
    const uint16_t lengthAt = j1939 ? 16 : 15;
    const uint16_t start = lengthAt + 2;
    if (available < start)
        return start;
    const uint16_t announced = GetU16(data + lengthAt);
    const uint32_t needed = static_cast<uint32_t>(start) + announced;
    if (needed > available)
        return NeededCount(needed);
    // A small or null `out` shortens the copy but not the result, which still covers the whole
    // message, so `length` tells what was stored rather than what the box announced.
    const uint16_t copied = out == nullptr ? 0 : std::min(announced, outSize);
    if (copied != 0)
        std::memcpy(out, data + start, copied);
    flagWord = flags;
    length = copied;
    return static_cast<uint16_t>(needed);
}

// More lenient than DecodeMessage: data that falls short of the announced length is taken as far
// as it goes instead of being asked for again.
uint16_t BoxCommandCodec::DecodeIndication(const uint8_t* data, uint16_t available, uint32_t& flagWord,
                                           uint16_t& length, uint8_t* out, uint16_t outSize) {
    length = 0;
    if (available < 15)
        return 15;
    flagWord = GetU32(data + 11);
    // With 15 or 16 bytes the flag word alone is the result. Returning 15, not 17, makes the reply
    // count as complete with no data.
    if (available < 17)
        return 15;
    const uint16_t announced = GetU16(data + 15);
    // The subtraction cannot go below 0 because at least 17 bytes are present. With 20 available
    // and 8 announced, 3 bytes are copied and 20 is returned.
    uint16_t copied = std::min<uint16_t>(announced, available - 17);
    copied = out == nullptr ? 0 : std::min(copied, outSize);
    if (copied != 0)
        std::memcpy(out, data + 17, copied);
    length = copied;
    return static_cast<uint16_t>(17 + copied);
}

uint16_t BoxCommandCodec::EncodeJ1850LookupTable(uint8_t* dst, uint8_t channel, uint8_t phys,
                                                 uint16_t /*value*/, const uint8_t* bytes, uint32_t count) {
    // The count travels in one byte, so a longer table cannot be expressed. The head is 9 bytes,
    // and the data follows at dst[9].
    if (count > 0xFF || (count != 0 && bytes == nullptr))
        return kEncodeRefused;
    PutChannelHeader(dst, 0x30, channel, phys);
    dst[4] = 0x01;
    dst[5] = 0x90;
    dst[6] = 0x01;
    dst[7] = 0x00;
    dst[8] = static_cast<uint8_t>(count);
    if (count != 0)
        std::memcpy(dst + 9, bytes, count);
    return static_cast<uint16_t>(9 + count);
}

uint16_t BoxCommandCodec::EncodeJ1850CmdB(uint8_t* dst, uint8_t first, uint8_t /*second*/, uint16_t /*value*/,
                                          const uint8_t* /*bytes*/, uint32_t count) {
    if (count > 0xFF)
        return kEncodeRefused;
    dst[0] = first;
    dst[1] = 0x30;
    dst[2] = 0x00;
    dst[3] = static_cast<uint8_t>(count);
    // The command carries zeros in place of data, as many as `count` says, and 0xFF goes out as a
    // count with none behind it. Count 3 gives 4 + 3 = 7 bytes; count 0xFF gives 4.
    const uint32_t zeros = count == 0xFF ? 0 : count;
    std::memset(dst + 4, 0, zeros);
    return static_cast<uint16_t>(4 + zeros);
}

uint16_t BoxCommandCodec::EncodeCanCmdA(uint8_t* dst, uint8_t first, uint8_t /*second*/, uint16_t /*value*/,
                                        const uint8_t* bytes, uint32_t count) {
    return EncodeFirstOpByte(dst, first, 0x10, bytes, count);
}

uint16_t BoxCommandCodec::EncodeCanCmdB(uint8_t* dst, uint8_t first, uint8_t /*second*/, uint16_t /*value*/,
                                        const uint8_t* bytes, uint32_t count) {
    return EncodeFirstOpList(dst, first, 0x11, bytes, count);
}

// Sends `value` and a single data byte; further bytes are ignored. It shares op 0x0C with
// EncodeFastInit, and byte 4 tells the two apart.
uint16_t BoxCommandCodec::EncodeFiveBaudInit(uint8_t* dst, uint8_t channel, uint8_t phys, uint16_t value,
                                             const uint8_t* bytes, uint32_t count) {
    if (count == 0 || bytes == nullptr)
        return kEncodeRefused;
    PutChannelHeader(dst, 0x0C, channel, phys);
    dst[4] = 0x01;
    PutU16(dst + 5, value);
    dst[7] = bytes[0];
    return 8;
}

uint16_t BoxCommandCodec::EncodeFastInit(uint8_t* dst, uint8_t channel, uint8_t phys, uint16_t /*value*/,
                                         const uint8_t* bytes, uint32_t count) {
    // Seven bytes stand before the data: the channel head, the 0x02 and the 16-bit count. An empty
    // list is valid here, unlike in EncodeFiveBaudInit, and yields those 7 bytes alone.
    if (count > kRequestBufferSize - 7u || (count != 0 && bytes == nullptr))
        return kEncodeRefused;
    PutChannelHeader(dst, 0x0C, channel, phys);
    dst[4] = 0x02;
    PutU16(dst + 5, static_cast<uint16_t>(count));
    if (count != 0)
        std::memcpy(dst + 7, bytes, count);
    return static_cast<uint16_t>(7 + count);
}

uint16_t BoxCommandCodec::EncodePollResponse(uint8_t* dst, uint8_t first, uint8_t /*second*/,
                                             uint16_t /*value*/, const uint8_t* bytes, uint32_t count) {
    return EncodeFirstOpList(dst, first, 0x10, bytes, count);
}

uint16_t BoxCommandCodec::EncodeBecomeMaster(uint8_t* dst, uint8_t first, uint8_t /*second*/,
                                             uint16_t /*value*/, const uint8_t* bytes, uint32_t count) {
    return EncodeFirstOpByte(dst, first, 0x11, bytes, count);
}

// Differs from DecodeCmdStatusAt1 in where the status lies. Both clear `outLength` first, because
// these replies carry no data and the slot's signature still promises a length.
uint16_t BoxCommandCodec::DecodeCmdStatusAt3(const uint8_t* data, uint16_t available, uint32_t& status,
                                             uint8_t* /*out*/, uint16_t /*outSize*/, uint16_t& outLength) {
    outLength = 0;
    if (available < 7)
        return 7;
    status = GetU32(data + 3);
    return 7;
}

uint16_t BoxCommandCodec::DecodeCmdStatusAt1(const uint8_t* data, uint16_t available, uint32_t& status,
                                             uint8_t* /*out*/, uint16_t /*outSize*/, uint16_t& outLength) {
    outLength = 0;
    if (available < 5)
        return 5;
    status = GetU32(data + 1);
    return 5;
}

uint16_t BoxCommandCodec::DecodeFiveBaudReply(const uint8_t* data, uint16_t available, uint32_t& status,
                                              uint8_t* out, uint16_t outSize, uint16_t& outLength) {
    outLength = 0;
    uint32_t boxStatus = 0;
    uint16_t announced = 0;
    if (const uint16_t ended =
            DecodeInitReplyHead(data, available, kFiveBaudInit, status, boxStatus, announced))
        return ended;
    // Fewer than two announced bytes means there is no pair to read, so the reply ends after its
    // length field and only the status is reported.
    if (announced < 2) {
        status = boxStatus;
        return 14;
    }
    if (available < 20)
        return 20;
    // The two bytes lie at fixed places 18 and 19, whatever length was announced. An `out` with
    // room for less than two gets nothing and `outLength` 0, yet the reply still counts as fully
    // read.
    if (out != nullptr && outSize >= 2) {
        out[0] = data[18];
        out[1] = data[19];
        outLength = 2;
    }
    status = boxStatus;
    return 20;
}

uint16_t BoxCommandCodec::DecodeFastInitReply(const uint8_t* data, uint16_t available, uint32_t& status,
                                              uint8_t* out, uint16_t outSize, uint16_t& outLength) {
    outLength = 0;
    uint32_t boxStatus = 0;
    uint16_t announced = 0;
    if (const uint16_t ended = DecodeInitReplyHead(data, available, kFastInit, status, boxStatus, announced))
        return ended;
    // A response as long as a whole request buffer is not taken.
    if (announced >= kRequestBufferSize) {
        status = boxStatus;
        return 14;
    }
    // The data follows the head directly: 3 announced bytes need 14 + 3 = 17.
    const uint32_t needed = 14u + announced;
    if (needed > available)
        return NeededCount(needed);
    const uint16_t copied = out == nullptr ? 0 : std::min(announced, outSize);
    if (copied != 0)
        std::memcpy(out, data + 14, copied);
    outLength = copied;
    status = boxStatus;
    return static_cast<uint16_t>(needed);
}

// The voltage precedes the pin, high byte first: 5000 mV is sent as 03 00 00 13 88 01 and then the
// pin.
uint16_t BoxCommandCodec::EncodeSetVoltage(uint8_t* dst, uint8_t pin, uint32_t millivolts) {
    dst[0] = 0x03;
    PutU32(dst + 1, millivolts);
    dst[5] = 0x01;
    dst[6] = pin;
    return 7;
}

// The two kinds use different commands, and DecodeVoltage needs the same `kind` to find the value
// in the reply.
uint16_t BoxCommandCodec::EncodeReadVoltage(uint8_t* dst, uint8_t pin, uint8_t kind) {
    if (kind == 0) {
        dst[0] = 0x02;
        dst[1] = pin;
        return 2;
    }
    if (kind == 1) {
        dst[0] = 0x04;
        dst[1] = 0x01;
        dst[2] = pin;
        return 3;
    }
    return 0;
}

uint16_t BoxCommandCodec::EncodeBoxRequest(uint8_t* dst, uint8_t subCmd) {
    dst[0] = subCmd;
    return 1;
}

uint16_t BoxCommandCodec::DecodeBoxStatus(const uint8_t* data, uint16_t available, uint32_t& status) {
    if (available < 4)
        return 4;
    status = SuccessAsZero(GetU32(data));
    return 4;
}

uint16_t BoxCommandCodec::DecodeVoltage(const uint8_t* data, uint16_t available, uint8_t kind,
                                        uint32_t& status, uint32_t& millivolts) {
    if (available < 4)
        return 4;
    const uint32_t boxStatus = GetU32(data);
    // On an error, or for a kind without a known layout, the status is all there is and
    // `millivolts` stays unset. A status of 1 counts as an error here, unlike in DecodeBoxStatus.
    if (boxStatus != 0 || kind > 1) {
        status = boxStatus;
        return 4;
    }
    // Kind 0 therefore needs 12 reply bytes and kind 1 needs 13.
    const uint16_t at = kind == 0 ? 8 : 9;
    if (available < at + 4)
        return static_cast<uint16_t>(at + 4);
    millivolts = GetU32(data + at);
    status = boxStatus;
    return static_cast<uint16_t>(at + 4);
}

uint16_t BoxCommandCodec::DecodeVersion(const uint8_t* data, uint16_t available, bool longText,
                                        uint32_t& status, char* text, uint16_t textSize) {
    if (available < 4)
        return 4;
    const uint32_t boxStatus = GetU32(data);
    if (boxStatus != 0) {
        status = boxStatus;
        return 4;
    }
    // Both layouts end at data byte 16.
    if (available < 17)
        return 17;
    const uint16_t at = longText ? 11 : 12;
    const uint16_t count = longText ? 6 : 5;
    if (text != nullptr && textSize != 0) {
        // Clearing the whole buffer and copying at most textSize - 1 bytes keeps the text
        // terminated: a textSize of 4 receives 3 characters and a zero.
        std::memset(text, 0, textSize);
        std::memcpy(text, data + at, std::min<uint16_t>(count, textSize - 1));
    }
    status = boxStatus;
    return 17;
}

// The status sits at byte 2, one earlier than in DecodeChannelRespMessage, so the two cannot stand
// in for each other.
uint16_t BoxCommandCodec::DecodeOtherRespMessage(const uint8_t* data, uint16_t available, uint8_t& value,
                                                 uint32_t& status) {
    if (available < 6)
        return 6;
    value = data[1];
    status = GetU32(data + 2);
    return 6;
}

void BindModuleCodec(ModuleCodec& codec, uint8_t moduleCode) {
    // Clears what an earlier binding left, so a slot the new module code does not fill is null and
    // has to be tested before it is called.
    codec = ModuleCodec{};
    codec.RecvError = &BoxCommandCodec::DecodeIndication;

    // This code stands for the box itself and not for a channel, so it gets none of the connect,
    // filter or message slots.
    if (Is(moduleCode, ModuleCode::Other)) {
        codec.SendSetVoltage = &BoxCommandCodec::EncodeSetVoltage;
        codec.SendReadVoltage = &BoxCommandCodec::EncodeReadVoltage;
        codec.SendBoxRequest = &BoxCommandCodec::EncodeBoxRequest;
        codec.RecvBoxStatus = &BoxCommandCodec::DecodeBoxStatus;
        codec.RecvVoltage = &BoxCommandCodec::DecodeVoltage;
        codec.RecvVersion = &BoxCommandCodec::DecodeVersion;
        codec.RecvRespMessage = &BoxCommandCodec::DecodeOtherRespMessage;
        return;
    }

    codec.SendConnect = &BoxCommandCodec::EncodeConnect;
    codec.SendDisconnect = &BoxCommandCodec::EncodeDisconnect;
    codec.SendConfig = &BoxCommandCodec::EncodeConfig;
    codec.SendFilter = &BoxCommandCodec::EncodeFilter;
    codec.SendStopFilter = &BoxCommandCodec::EncodeStopFilter;
    codec.SendMessage = &BoxCommandCodec::EncodeMessage;
    codec.RecvConnectResp = &BoxCommandCodec::DecodeChannelStatus;
    codec.RecvDisconnectResp = &BoxCommandCodec::DecodeChannelStatus;
    codec.RecvConfigResp = &BoxCommandCodec::DecodeChannelStatus;
    codec.RecvStopFilterResp = &BoxCommandCodec::DecodeChannelStatus;
    codec.RecvRespMessage = &BoxCommandCodec::DecodeChannelRespMessage;
    codec.RecvFilterResp = &BoxCommandCodec::DecodeFilterResp;
    codec.RecvMessage = &BoxCommandCodec::DecodeMessage;

    // The A and B slots mean something different in each family, so encoder and decoder have to be
    // set together. A module code outside the four families keeps the channel slots above and has
    // no A or B command.
    if (IsJ1850CodecFamily(moduleCode)) {
        codec.SendModuleCmdA = &BoxCommandCodec::EncodeJ1850LookupTable;
        codec.RecvModuleCmdA = &BoxCommandCodec::DecodeCmdStatusAt3;
        codec.SendModuleCmdB = &BoxCommandCodec::EncodeJ1850CmdB;
        codec.RecvModuleCmdB = &BoxCommandCodec::DecodeCmdStatusAt1;
    } else if (IsCanCodecFamily(moduleCode)) {
        // The CAN family's second A entry is an encoder; no operation calls
        // it, and a decoder slot cannot hold it, so RecvModuleCmdA stays null.
        codec.SendModuleCmdA = &BoxCommandCodec::EncodeCanCmdA;
        codec.SendModuleCmdB = &BoxCommandCodec::EncodeCanCmdB;
        codec.RecvModuleCmdB = &BoxCommandCodec::DecodeCmdStatusAt1;
    } else if (IsKLineCodecFamily(moduleCode)) {
        codec.SendModuleCmdA = &BoxCommandCodec::EncodeFiveBaudInit;
        codec.RecvModuleCmdA = &BoxCommandCodec::DecodeFiveBaudReply;
        codec.SendModuleCmdB = &BoxCommandCodec::EncodeFastInit;
        codec.RecvModuleCmdB = &BoxCommandCodec::DecodeFastInitReply;
    } else if (IsUartCodecFamily(moduleCode)) {
        codec.SendModuleCmdA = &BoxCommandCodec::EncodePollResponse;
        codec.RecvModuleCmdA = &BoxCommandCodec::DecodeCmdStatusAt1;
        codec.SendModuleCmdB = &BoxCommandCodec::EncodeBecomeMaster;
        codec.RecvModuleCmdB = &BoxCommandCodec::DecodeCmdStatusAt1;
    }
}

}  // namespace pelloran32
