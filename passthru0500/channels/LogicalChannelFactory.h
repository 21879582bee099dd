#pragma once

#include <cstdint>

#include "passthru0500/base/INioCallback.h"

namespace pelloran50 {

class BaseLogcalProtocolChannel;

// The logical classes that a physical channel creates for
// PassThruLogicalConnect (the Ethernet and IPv4 channels make their own).
enum class LogicalChannelClass {
    None,
    Iso15765,  // ProtocolIDs 6, 0x200 and 0x8005
    J1939,     // 0x8200
    Tp20,      // 0x8201 and 0x800E
};

LogicalChannelClass LogicalClassFor(uint32_t protocolId);

// A new, unconnected object of the class, owned by the caller; none for
// LogicalChannelClass::None and for a class this build does not have.
BaseLogcalProtocolChannel* MakeLogicalChannelObject(LogicalChannelClass cls, INioCallback* device);

}  // namespace pelloran50
