#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/BasePhysicalProtocolChannel.h"
#include "passthru0500/channels/IpChannels.h"

namespace pelloran50 {

// ETHERNET_NDIS (0x8013): the vehicle network is reached through a network
// adapter of the PC; the channel only drives the box's activation line.
// Messages, filters, periodic messages and logical channels answer 1.
class EthernetNdisProtocolChannel : public WithoutMessages<BasePhysicalProtocolChannel> {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = ETHERNET_NDIS},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit EthernetNdisProtocolChannel(INioCallback* device);

    // Flags bits 16 and 17: only 16 switches the line on, only 17 off; both
    // or neither set it again to the state the box reports (a state above 1
    // gives 0x10001). 1 in remote mode; 0x10001 when a request fails. Blocks
    // for up to two box exchanges.
    int32_t Connect(uint32_t protocolId, uint32_t flags, uint32_t baudRate, uint32_t connector,
                    uint32_t numOfResources, const unsigned long* resourceList) override;
    // Switches the activation line off; the request's status.
    int32_t Disconnect(uint32_t channelId) override;
    bool CheckBaudRate(uint32_t* baudRate) override;
    int32_t LogicalConnect(uint32_t, uint32_t, void*, unsigned long*) override { return ERR_NOT_SUPPORTED; }
    int32_t LogicalDisconnect(uint32_t) override { return ERR_NOT_SUPPORTED; }

    // GET_NDIS_ADAPTER_INFO: the activation state, and the PC's adapter whose
    // first IPv4 address lies in 192.168.100.x (the last such one; Found 0
    // when none). 4 for a null record; 0. Reads the adapter list only.
    int32_t GetNdisAdapterInfo(NDIS_ADAPTER_INFO* info);

    uint8_t ActivationState() const { return m_ActivationState; }

private:
    uint8_t m_ActivationState = 0;
};

// ETHERNET (0x8015): the box's own vehicle Ethernet port. Connect sets up
// the link (speed and duplex, or automatic) and the activation line; the
// channel carries one IPv4 logical channel and answers the MAC-address and
// link IOCTLs. Messages, filters and periodic messages answer 1.
//
// Box requests go to the box's system side (3E, replies 7E) and wait up to
// the reply time-out each; a missing reply gives 9, a box status 0x10006.
class EthernetProtocolChannel : public WithoutMessages<BasePhysicalProtocolChannel> {
public:
    static constexpr uint32_t kIpv4ChannelId = 0xA0000000;

    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = ETHERNET},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit EthernetProtocolChannel(INioCallback* device);
    ~EthernetProtocolChannel() override;

    // Pins (3, 11) or (1, 9) first and pin 12 third or 13 fourth, else 19;
    // Flags other than bits 16 (rate set by the client) and 17 (full duplex)
    // 6; a rate other than 10 or 100 Mbit/s with bit 16 gives 25. Sends
    // 3E 5D 01 02, 3E 54, then switches the activation line on.
    int32_t Connect(uint32_t protocolId, uint32_t flags, uint32_t baudRate, uint32_t connector,
                    uint32_t numOfResources, const unsigned long* resourceList) override;
    // 3E 5A 11, then the IPv4 child goes, then the activation line off.
    int32_t Disconnect(uint32_t channelId) override;
    // IP4_LOGICAL only (else 3); 0x10005 when not connected; 12 when the
    // IPv4 child exists. On 0 *channelId = 0xA0000000.
    int32_t LogicalConnect(uint32_t protocolId, uint32_t flags, void* descriptor,
                           unsigned long* channelId) override;
    // The IPv4 child's Disconnect (its status, the child kept, when not 0),
    // then the child goes. 2 without a child.
    int32_t LogicalDisconnect(uint32_t channelId) override;
    // GET_CONFIG: link state and status, duplex and rate (asked of the box
    // until a rate was set); the first other Parameter ends the walk with
    // 0x1E.
    int32_t GetConfig(SCONFIG_LIST* list, void* unused) override;
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;
    bool CheckBaudRate(uint32_t* baudRate) override;
    void BuildParamTable() override;

    // SET_MAC_ADDRESS: 4 for null; 0x1000B while the link is up; 5 for
    // another length than 6; else 3E 52.
    int32_t SetMacAddress(const SBYTE_ARRAY* mac);
    // GET_MAC_ADDRESS: 3E 53; on 0 the six bytes and NumOfBytes 6. 4 for null.
    int32_t GetMacAddress(SBYTE_ARRAY* mac);
    // The IPv4 child (held for the caller), none when there is none.
    std::shared_ptr<Ipv4ProtocolChannel> GetIpv4Channel();
    // A whole 7E frame from the device: routed by RouteIpFrame to this
    // channel, the IPv4 child or one of its sockets, or taken as a link or
    // socket state. Runs on the device's receive thread; never blocks for
    // long.
    void DeliverIpFrame(const ByteBuffer& frame);

private:
    // 3E 5D (how, state): how 1 at connect, 2 from SET_CONFIG.
    int32_t SendLinkState(uint8_t how, bool on, uint32_t timeoutMs);
    // 3E 54 for the rate and duplex (0xFF: automatic negotiation).
    int32_t SendLinkRate(uint32_t rate, uint32_t duplex);

    std::mutex m_ChildrenLock;  // guards m_Ipv4
    std::shared_ptr<Ipv4ProtocolChannel> m_Ipv4;
    bool m_RateConfigured = false;
    uint32_t m_Connector = 0;
    uint32_t m_ResourceCount = 0;
    uint32_t m_ResourcePins[4] = {0, 0, 0, 0};
    uint8_t m_EthMode = 0xFF;
};

// The channel of the Ethernet tree with this internal id, held for the
// caller: the Ethernet channel itself (0xC0000000 and the other ids with bits
// 31 and 30), its IPv4 child (0xA0000000) or one of the child's sockets
// (socket id | bit 31); with `parent` the one that created it (the Ethernet
// channel itself for its own id, so that a logical disconnect of that id
// reaches its IPv4 child). None when there is no such channel, or its
// connect has not completed.
std::shared_ptr<BaseProtocolChannel> FindInEthernetTree(
    const std::shared_ptr<BasePhysicalProtocolChannel>& ethernet, uint32_t channelId, bool parent);

// Runs a channel IOCTL of the Ethernet and IP channels (GET_NDIS_ADAPTER_INFO,
// SET_MAC_ADDRESS, GET_MAC_ADDRESS, GET_SOCKET_STATE,
// GET_DATALENGTH_IN_FIRST_PTMSG, IP4_GET_ADDRESS_INFO); *handled false (and
// 0 returned) for another IOCTL or channel class, which the caller serves.
// 15 for one of these IOCTLs on a channel of another of these classes.
int32_t RunIpChannelIoctl(BaseProtocolChannel* channel, uint32_t ioctlId, void* input, void* output,
                          bool* handled);

}  // namespace pelloran50
