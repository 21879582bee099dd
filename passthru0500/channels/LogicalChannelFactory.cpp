#include "passthru0500/channels/LogicalChannelFactory.h"

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/BaseLogcalProtocolChannel.h"
#include "passthru0500/channels/ISO15765ProtocolChannel.h"
#include "passthru0500/channels/J1939ProtocolChannel.h"
#include "passthru0500/channels/TP20Channels.h"

namespace pelloran50 {

LogicalChannelClass LogicalClassFor(uint32_t protocolId) {
    switch (protocolId) {
        case ISO15765:
        case ISO15765_LOGICAL:
        case ISO15765_PS:
            return LogicalChannelClass::Iso15765;
        case J1939_LOGICAL:
            return LogicalChannelClass::J1939;
        case TP2_0_LOGICAL:
        case TP2_0_PS:
            return LogicalChannelClass::Tp20;
        default:
            return LogicalChannelClass::None;
    }
}

BaseLogcalProtocolChannel* MakeLogicalChannelObject(LogicalChannelClass cls, INioCallback* device) {
    switch (cls) {
        case LogicalChannelClass::Iso15765:
            return new ISO15765ProtocolChannel(device);
        case LogicalChannelClass::J1939:
            return new J1939ProtocolChannel(device);
        case LogicalChannelClass::Tp20:
            return new TP20ProtocolChannel(device);
        case LogicalChannelClass::None:
            break;
    }
    return nullptr;
}

}  // namespace pelloran50
