#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "passthru0500/base/ByteBuffer.h"
#include "passthru0500/base/INioCallback.h"

namespace pelloran50 {

// One configuration parameter of a channel's table. A table is a vector of
// entries in the order its class's builder added them; a lookup by id takes
// the first entry with that id.
//
// Also the configuration cell: a cell carries only Id and Value (the rest
// keeps the defaults), and cell lists move values from SET_CONFIG into the
// table and from a class's configuration builder to the box commands.
struct ParameterEntry {
    ParameterEntry() = default;
    ParameterEntry(uint32_t id, uint32_t value) : Id(id), Value(value) {}

    // Builder helpers: an entry that accepts min..max (compared unsigned; a
    // max of -1 stands for 0xFFFFFFFF), or one that accepts only `allowed`.
    static ParameterEntry Range(uint32_t id, uint32_t value, int32_t min, int32_t max, const char* name);
    static ParameterEntry OneOf(uint32_t id, uint32_t value, std::vector<uint32_t> allowed, const char* name);

    // True when the entry has a range (Min not -1) that holds `value`, both
    // bounds compared as unsigned 32-bit numbers; otherwise true when `value`
    // is one of Allowed. An entry without a range and without allowed values
    // accepts nothing.
    bool Accepts(uint32_t value) const;

    uint32_t Id = 0;     // J2534 configuration parameter id, or a box parameter id in a cell list
    uint32_t Value = 0;  // current value
    int32_t Min = -1;    // -1: no range
    int32_t Max = -1;    // used only with a range
    std::vector<uint32_t> Allowed;
    std::string Name;  // the J2534 name the log lines show, e.g. "DATA_RATE"
};

using ConfigCellList = std::vector<ParameterEntry>;

// One entry of a channel's receive queue.
struct RxQueueItem {
    uint32_t MsgHandle = 0;  // the handle that came with the frame, 0 when none
    ByteBuffer Frame;        // box payload from the command byte on, no header, no checksum
    // 1 for a message frame (kind byte 8, more than 13 bytes) and for a
    // locally made transmit indication; 0 for command replies.
    uint32_t Complete = 0;
    // RxStatus bits of a message the channel made itself (the J1939 address
    // claim's indication carries its outcome), given to the application with
    // that message alone.
    uint32_t LocalRxStatus = 0;
};

// Equality of two byte sequences: same length, same bytes.
bool ByteVectorEquals(const ByteBuffer& a, const ByteBuffer& b);

// One received vehicle message as the receive path parses it from a frame.
struct ChannelRxEntry {
    uint32_t Flags = 0;      // the box flag word
    ByteBuffer Data;         // the message bytes
    uint32_t Timestamp = 0;  // box clock, units of 100 microseconds
    uint32_t Length = 0;     // the frame's length field
};

// One repeat message (IOCTL START_REPEAT_MESSAGE).
struct RepeatMsgItem {
    uint8_t Active = 0;     // 1 while the message repeats
    uint8_t Condition = 0;  // 0: repeat until a match; non-zero: repeat while matches keep coming
    uint8_t Sent = 0;       // set after the first transmission
    uint8_t Matched = 0;    // a received message matched since the last transmission
    ByteBuffer Mask;
    ByteBuffer Pattern;
    ByteBuffer Frame;  // the complete box frame of the message to repeat
    uint32_t MsgId = 0;
    uint32_t IntervalMs = 0;
    uint32_t MsgHandle = 0;
    uint64_t LastSentMs = 0;  // SteadyClockMs of the last transmission, 0 at start
    uint32_t FilterId = 0;    // box filter installed for mask and pattern; 0 once removed
    // The last transmission, while it may still wait to leave: one that
    // falls due meanwhile is skipped.
    std::shared_ptr<SendTicket> LastFiring;
};

// A filter on its way to the box command builders.
struct FilterRequest {
    uint8_t FilterType = 0;  // J2534 filter type
    uint8_t Flags = 0;       // set by the class's filter check
    ByteBuffer Mask;
    ByteBuffer Pattern;
    unsigned long* FilterIdOut = nullptr;  // the caller's FilterID, receives the box filter id
};

}  // namespace pelloran50
