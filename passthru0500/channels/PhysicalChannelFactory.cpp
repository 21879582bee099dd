#include "passthru0500/channels/PhysicalChannelFactory.h"

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/CanProtocolChannel.h"
#include "passthru0500/channels/CarrierChannels.h"
#include "passthru0500/channels/EthernetChannels.h"
#include "passthru0500/channels/FDCanProtocolChannel.h"
#include "passthru0500/channels/J1850Channels.h"
#include "passthru0500/channels/KLineChannels.h"
#include "passthru0500/channels/SerialBusChannels.h"
#include "passthru0500/channels/TP20Channels.h"
#include "passthru0500/channels/SwCanProtocolChannel.h"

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
        case SW_CAN_PS:
            return new SwCanProtocolChannel(device);
        case SW_ISO15765_PS:
            return new SwISO15765PSProtocolChannel(device);
        case FD_CAN_PS:
            return new FDCanProtocolChannel(device);
        case FD_CAN_PS_GM:
            return new FDCanGMProtocolChannel(device);
        case FD_ISO15765_PS:
            return new FDISO15765PSProtocolChannel(device);
        case FD_ISO15765_PS_GM:
            return new FDISO15765PSGMProtocolChannel(device);
        case ISO9141:
            return new ISO9141ProtocolChannel(device);
        case ISO9141_PS:
            return new ISO9141PSProtocolChannel(device);
        case ISO14230:
        case ISO14230_PS:
            return new ISO14230ProtocolChannel(device);
        case GM_UART_PS:
            return new GmUartProtocolChannel(device);
        case HONDA_DIAGH_PS:
            return new HONDADIAGHProtocolChannel(device);
        case UART_ECHO_BYTE_PS:
            return new UARTEchoByteProtocolChannel(device);
        case J1850VPW:
            return new VpwProtocolChannel(device);
        case J1850VPW_PS:
            return new VpwPSProtocolChannel(device);
        case J1850PWM:
            return new PwmProtocolChannel(device);
        case J1850PWM_PS:
            return new PwmPSProtocolChannel(device);
        case J1708_PS:
            return new J1708ProtocolChannel(device);
        case J2610:
            return new J2610ProtocolChannel(device);
        case 8:
        case 9:
        case 10:
            return new SciATransProtocolChannel(device);
        case J1939_LOGICAL:
            return new J1939VirtualChannel(device);
        case TP2_0_LOGICAL:
            return new TP20VirtualChannel(device);
        case ETHERNET_NDIS:
            return new EthernetNdisProtocolChannel(device);
        case ETHERNET:
            return new EthernetProtocolChannel(device);
        default:
            return nullptr;
    }
}

}  // namespace pelloran50
