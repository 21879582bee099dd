#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "passthru0500/base/INioCallback.h"
#include "passthru0500/channels/ChannelFactoryRow.h"

namespace pelloran50 {

class BaseLogcalProtocolChannel;

// A row of the logical-channel factory: the class that a physical channel of
// the CAN family creates for a ProtocolID of PassThruLogicalConnect (the
// Ethernet and IPv4 channels make their own children).
using LogicalChannelRow = ChannelFactoryRow<BaseLogcalProtocolChannel>;

// Every row, one per ProtocolID.
std::span<const LogicalChannelRow> LogicalChannelRows();

// A new, unconnected object of the class that serves the ProtocolID; none for
// a ProtocolID without one. `device` must outlive the object. The channel
// factory passes this in to the physical channels it makes.
std::unique_ptr<BaseLogcalProtocolChannel> MakeLogicalChannelObject(uint32_t protocolId,
                                                                    INioCallback* device);

}  // namespace pelloran50
