/*
 * Turns the ProtocolID of a connect request into the channel object that serves it. A constant
 * table pairs ids with functions that build one class each; the creating function looks up the
 * row, then equips the new object with the factory for its logical children. The object is
 * returned unconnected, and opening it is left to the caller.
 */
#include "passthru0500/channels/PhysicalChannelFactory.h"

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/CanProtocolChannel.h"
#include "passthru0500/channels/CarrierChannels.h"
#include "passthru0500/channels/EthernetChannels.h"
#include "passthru0500/channels/FDCanProtocolChannel.h"
#include "passthru0500/channels/J1850Channels.h"
#include "passthru0500/channels/KLineChannels.h"
#include "passthru0500/channels/LogicalChannelFactory.h"
#include "passthru0500/channels/SerialBusChannels.h"
#include "passthru0500/channels/SwCanProtocolChannel.h"
#include "passthru0500/channels/TP20Channels.h"

namespace pelloran50 {
namespace {

template <class Channel>
constexpr auto Make = MakeChannelOf<BasePhysicalProtocolChannel, Channel>;

// Some ids also have a row in the logical table, where they lead to another class: ISO15765 makes
// a plain CAN channel here and the ISO15765 protocol object there. Ids may share a class, as 8, 9
// and 10 do.
constexpr PhysicalChannelRow kRows[] = {
    {CAN, Make<CanProtocolChannel>},
    {ISO15765, Make<CanProtocolChannel>},
    {CAN_PS, Make<CanPSProtocolChannel>},
    {ISO15765_PS, Make<ISO15765VirtualChannel>},
    {FT_CAN_PS, Make<FTCanProtocolChannel>},
    {FT_ISO15765_PS, Make<FTISO15765PSProtocolChannel>},
    {SW_CAN_PS, Make<SwCanProtocolChannel>},
    {SW_ISO15765_PS, Make<SwISO15765PSProtocolChannel>},
    {FD_CAN_PS, Make<FDCanProtocolChannel>},
    {FD_CAN_PS_GM, Make<FDCanGMProtocolChannel>},
    {FD_ISO15765_PS, Make<FDISO15765PSProtocolChannel>},
    {FD_ISO15765_PS_GM, Make<FDISO15765PSGMProtocolChannel>},
    {ISO9141, Make<ISO9141ProtocolChannel>},
    {ISO9141_PS, Make<ISO9141PSProtocolChannel>},
    {ISO14230, Make<ISO14230ProtocolChannel>},
    {ISO14230_PS, Make<ISO14230ProtocolChannel>},
    {GM_UART_PS, Make<GmUartProtocolChannel>},
    {HONDA_DIAGH_PS, Make<HONDADIAGHProtocolChannel>},
    {UART_ECHO_BYTE_PS, Make<UARTEchoByteProtocolChannel>},
    {J1850VPW, Make<VpwProtocolChannel>},
    {J1850VPW_PS, Make<VpwPSProtocolChannel>},
    {J1850PWM, Make<PwmProtocolChannel>},
    {J1850PWM_PS, Make<PwmPSProtocolChannel>},
    {J1708_PS, Make<J1708ProtocolChannel>},
    {J2610, Make<J2610ProtocolChannel>},
    {8, Make<SciATransProtocolChannel>},
    {9, Make<SciATransProtocolChannel>},
    {10, Make<SciATransProtocolChannel>},
    {J1939_LOGICAL, Make<J1939VirtualChannel>},
    {TP2_0_LOGICAL, Make<TP20VirtualChannel>},
    {ETHERNET_NDIS, Make<EthernetNdisProtocolChannel>},
    {ETHERNET, Make<EthernetProtocolChannel>},
};

}  // namespace

std::span<const PhysicalChannelRow> PhysicalChannelRows() {
    // The rows have static storage, so the span stays valid for the whole run.
    return kRows;
}

std::unique_ptr<BasePhysicalProtocolChannel> MakePhysicalChannelObject(uint32_t protocolId,
                                                                       INioCallback* device) {
    std::unique_ptr<BasePhysicalProtocolChannel> channel =
        MakeByRow(PhysicalChannelRows(), protocolId, device);
    // An unserved id gives no object, hence the test. The factory is handed in rather than called
    // by name, so the physical classes need not know the logical ones. It is set for every
    // channel, whether or not that channel ever creates children.
    if (channel)
        channel->SetLogicalChannelFactory(MakeLogicalChannelObject);
    return channel;
}

}  // namespace pelloran50
