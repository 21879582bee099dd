/*
 * Sorts the frames the box sends for its Ethernet and IP side and takes them apart. RouteIpFrame
 * looks at a whole frame and names its receiver, IpFramePayload cuts off header and checksum, and
 * ParseIpFrame reads a data record out of that payload. Offsets therefore differ by 7 between the
 * first and the last: the sub-command is frame byte 8 but payload byte 1. Nothing here keeps state
 * between calls.
 */
#include "passthru0500/channels/IpFrames.h"

namespace pelloran50 {
namespace {

constexpr uint32_t kHeaderSize = 7;  // 55 AA target source length(2) sequence
constexpr uint32_t kIpDataHeaderSize = 15;
constexpr uint32_t kTimestampSize = 4;

uint32_t Be32(const ByteBuffer& bytes, uint32_t at) {
    return uint32_t(bytes.At(at)) << 24 | uint32_t(bytes.At(at + 1)) << 16 | uint32_t(bytes.At(at + 2)) << 8 |
           bytes.At(at + 3);
}

IpFrameRoute To(IpFrameTarget target, uint32_t socketId = 0, bool up = false) {
    return IpFrameRoute{target, socketId, up};
}

}  // namespace

IpFrameRoute RouteIpFrame(const ByteBuffer& frame) {
    const uint32_t size = frame.Size();
    if (size < 9 || frame.At(7) != 0x7E)
        return {};
    // A route reads at most up to the byte it names; a shorter frame is
    // dropped rather than read as zeros.
    auto has = [&](uint32_t lastIndex) { return lastIndex < size; };
    switch (frame.At(8)) {
        case 0x50:
        case 0x51:
        case 0x56:
        case 0x57:
        case 0x58:
            return To(IpFrameTarget::Ipv4);
        case 0x52:
        case 0x53:
        case 0x54:
        case 0x55:
        case 0x5D:
            return To(IpFrameTarget::Ethernet);
        case 0x59:
        case 0x5C:
            // The socket id fills bytes 9 to 12, so the frame needs at least 13 bytes.
            return has(12) ? To(IpFrameTarget::Socket, Be32(frame, 9)) : IpFrameRoute{};
        case 0x5A:
            switch (frame.At(9)) {
                case 0x11:
                    return To(IpFrameTarget::Ethernet);
                case 0x12:
                    return To(IpFrameTarget::Ipv4);
                case 0x13:
                    // The selector in byte 9 moves the socket id one byte on compared with 59 and
                    // 5C, hence 14 bytes at least.
                    return has(13) ? To(IpFrameTarget::Socket, Be32(frame, 10)) : IpFrameRoute{};
                default:
                    return {};
            }
        case 0x5F:
            if (frame.At(9) == 1 && has(10))
                return To(IpFrameTarget::LinkState, 0, frame.At(10) == 1);
            if (frame.At(9) == 2 && has(27))
                return To(IpFrameTarget::SocketState, Be32(frame, 10), frame.At(27) == 1);
            return {};
        default:
            return {};
    }
}

ByteBuffer IpFramePayload(const ByteBuffer& frame) {
    if (frame.Size() <= kHeaderSize + 1)
        return {};
    // A 12-byte frame gives 12 - 7 - 1 = 4 payload bytes.
    return ByteBuffer(frame.Data() + kHeaderSize, static_cast<int32_t>(frame.Size() - kHeaderSize - 1));
}

int32_t ParseIpFrame(const ByteBuffer& payload, ChannelRxEntry* entry) {
    if (payload.Size() < kIpDataHeaderSize || payload.At(0) != 0x7E || payload.At(1) != 0x5C)
        return -1;
    // The length follows 7E 5C (2), socket id (4), kind (1) and flag word (4), which puts it at
    // offset 11.
    const uint32_t length = Be32(payload, 11);
    // The length field is the box's word: the data and the time stamp after
    // it must lie inside the payload.
    if (payload.Size() < kIpDataHeaderSize + kTimestampSize ||
        length > payload.Size() - kIpDataHeaderSize - kTimestampSize)
        return -1;
    // Without an entry the call only checks the payload.
    if (entry != nullptr) {
        entry->Flags = Be32(payload, 7);
        entry->Length = length;
        entry->Data = ByteBuffer(payload.Data() + kIpDataHeaderSize, static_cast<int32_t>(length));
        // The time stamp directly follows the data: 8 data bytes put it at offset 23.
        entry->Timestamp = Be32(payload, kIpDataHeaderSize + length);
    }
    return 0;
}

ByteBuffer IpPayload(std::initializer_list<uint8_t> bytes) {
    ByteBuffer payload;
    for (uint8_t b : bytes)
        payload.AppendByte(b);
    return payload;
}

std::string IpHexText(const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace pelloran50
