#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "passthru0500/base/INioCallback.h"

namespace pelloran50 {

class BasePhysicalProtocolChannel;

// One row of the channel factory of PassThruConnect: the class that serves a
// ProtocolID. A class's facts (ChannelFacts) are its own; the row only names
// it.
struct PhysicalChannelRow {
    uint32_t ProtocolId;
    std::unique_ptr<BasePhysicalProtocolChannel> (*Make)(INioCallback* device);
};

// Every row, one per ProtocolID that this library serves.
std::span<const PhysicalChannelRow> PhysicalChannelRows();

// A new, unconnected channel object of the class that serves the ProtocolID
// of PassThruConnect, with the library's logical-channel factory passed in;
// none for a ProtocolID that this library does not serve. `device` must
// outlive the object.
std::unique_ptr<BasePhysicalProtocolChannel> MakePhysicalChannelObject(uint32_t protocolId,
                                                                       INioCallback* device);

}  // namespace pelloran50
