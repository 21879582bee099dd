#pragma once

#include <cstdint>

#include "passthru0500/base/INioCallback.h"

namespace pelloran50 {

class BasePhysicalProtocolChannel;

// A new, unconnected channel object of the class that serves the ProtocolID
// of PassThruConnect, owned by the caller; none for a ProtocolID that this
// library does not serve. `device` must outlive the object.
BasePhysicalProtocolChannel* MakePhysicalChannelObject(uint32_t protocolId, INioCallback* device);

}  // namespace pelloran50
