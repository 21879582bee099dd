#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "common/FrameCodec.h"
#include "passthru0500/channels/ChannelRecords.h"
#include "passthru0500/base/ByteBuffer.h"

namespace pelloran50 {

// The box's Ethernet and IP traffic (command 0x7E from the box, 0x3E to it):
// where a received frame belongs, and the layout of a received IP data
// frame. Pure functions: bytes in, records out.

// Where a whole 7E frame (55 AA ... checksum) goes.
enum class IpFrameTarget : uint8_t {
    None,         // dropped
    Ethernet,     // the Ethernet channel
    Ipv4,         // its IPv4 child
    Socket,       // the IPv4 child's socket with SocketId
    LinkState,    // sets the Ethernet link flag to Up; reaches no channel
    SocketState,  // sets socket SocketId's connection flag to Up; reaches no channel
};

struct IpFrameRoute {
    IpFrameTarget Target = IpFrameTarget::None;
    uint32_t SocketId = 0;
    bool Up = false;

    bool operator==(const IpFrameRoute&) const = default;
};

// The route of a whole frame by its sub-command (frame byte 8):
// 50 51 56 57 58 the IPv4 channel; 52 53 54 55 5D the Ethernet channel;
// 59 5C the socket of bytes 9-12; 5A by byte 9 (11 Ethernet, 12 IPv4, 13 the
// socket of bytes 10-13); 5F by byte 9 (1 link state from byte 10, 2 the
// state of socket 10-13 from byte 27); anything else, a frame that is not
// 7E or one too short for the bytes its route reads: None.
IpFrameRoute RouteIpFrame(const ByteBuffer& frame);

// The payload of a whole frame: the bytes between the 7-byte header and the
// checksum; empty for a frame of 8 bytes or fewer.
ByteBuffer IpFramePayload(const ByteBuffer& frame);

// The sequence byte of a whole frame (byte 6): a reply carries its
// request's.
inline uint8_t IpFrameSequence(const ByteBuffer& frame) {
    return frame.At(common::kFrameSequenceAt);
}

// Parses a received data payload 7E 5C, socket id (4), kind (1), flag word
// (4), data length (4), data, time stamp (4) into entry (Flags, Length, Data,
// Timestamp). 0; -1 (entry unchanged) for fewer than 15 bytes, another start,
// or a length that runs past the payload's end with its time stamp.
int32_t ParseIpFrame(const ByteBuffer& payload, ChannelRxEntry* entry);

// A request payload of these bytes.
ByteBuffer IpPayload(std::initializer_list<uint8_t> bytes);

// Two lower-case hexadecimal digits per byte, for the log.
std::string IpHexText(const uint8_t* bytes, size_t count);

}  // namespace pelloran50
