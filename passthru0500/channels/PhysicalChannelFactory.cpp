#include "passthru0500/channels/PhysicalChannelFactory.h"

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/CanProtocolChannel.h"
#include "passthru0500/channels/CarrierChannels.h"
#include "passthru0500/channels/EthernetChannels.h"

namespace pelloran50 {

BasePhysicalProtocolChannel* MakePhysicalChannelObject(uint32_t protocolId, INioCallback* device) {
    switch (protocolId) {
        case CAN:
        case ISO15765:
            return new CanProtocolChannel(device);
        case CAN_PS:
            return new CanPSProtocolChannel(device);
        case ISO15765_PS:
            return new ISO15765VirtualChannel(device);
        case FT_CAN_PS:
            return new FTCanProtocolChannel(device);
        case FT_ISO15765_PS:
            return new FTISO15765PSProtocolChannel(device);
        case J1939_LOGICAL:
            return new J1939VirtualChannel(device);
        case ETHERNET_NDIS:
            return new EthernetNdisProtocolChannel(device);
        case ETHERNET:
            return new EthernetProtocolChannel(device);
        default:
            return nullptr;
    }
}

}  // namespace pelloran50
