#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "passthru0500/base/INioCallback.h"
#include "passthru0500/channels/ChannelFactoryRow.h"

namespace pelloran50 {

class BasePhysicalProtocolChannel;

// A row of the channel factory of PassThruConnect.
using PhysicalChannelRow = ChannelFactoryRow<BasePhysicalProtocolChannel>;

// Every row, one per ProtocolID that this library serves.
std::span<const PhysicalChannelRow> PhysicalChannelRows();

// A new, unconnected channel object of the class that serves the ProtocolID
// of PassThruConnect, with the library's logical-channel factory passed in;
// none for a ProtocolID that this library does not serve. `device` must
// outlive the object.
std::unique_ptr<BasePhysicalProtocolChannel> MakePhysicalChannelObject(uint32_t protocolId,
                                                                       INioCallback* device);

}  // namespace pelloran50
