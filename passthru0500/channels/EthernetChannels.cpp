/*
 * Runs the Ethernet channels of the box: an NDIS channel that switches the activation line, and an
 * Ethernet channel that also sends link commands and owns at most one IPv4 child, through which
 * the sockets are reached. Connect has to succeed before LogicalConnect can add that child.
 * Received frames come in through DeliverIpFrame, which passes them to the channel's own reply
 * queue, the port state, the IPv4 child or a socket. The child pointer is shared between threads
 * under m_ChildrenLock, and work on the child is done through a shared_ptr copy outside the lock.
 */
#include "passthru0500/channels/EthernetChannels.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "passthru0500/channels/IpFrames.h"
#include "passthru0500/base/LogWrite.h"
#include "platform/AdapterList.h"

namespace pelloran50 {
namespace {

constexpr uint32_t kRateFlag = 0x10000;    // Connect Flags: the client sets the link rate
constexpr uint32_t kDuplexFlag = 0x20000;  // Connect Flags: full duplex (or, for NDIS, line off)
constexpr uint32_t kConnectExtraMs = 2000;
constexpr uint32_t kCloseSecondWaitExtraMs = 1000;
// Internal marker: SendLinkRate turns it into the bytes 00 00 03, so 0xFF itself is not sent.
constexpr uint8_t kAutoNegotiation = 0xFF;
constexpr size_t kMaxAdapters = 16;
// The box's vehicle-network side answers in this network.
constexpr const char* kVehicleNetwork = "192.168.100";

// A request answered by a final reply whose status byte (3) must be 0.
int32_t FinalStatus(BaseProtocolChannel& channel, ByteBuffer payload, uint32_t timeoutMs) {
    // The exchange puts the reply into payload, so the status read below is the box's answer and
    // the caller's request is left alone by the copy. A failed exchange of whatever kind is
    // reported as ERR_TIMEOUT.
    if (ExchangeFinalReply(channel, payload, timeoutMs, timeoutMs) != STATUS_NOERROR)
        return ERR_TIMEOUT;
    return payload.At(3) == 0 ? STATUS_NOERROR : kErrStack;
}

void QueueForReplies(BaseProtocolChannel& channel, const ByteBuffer& frame) {
    // Empty payloads and those with 0x5B in byte 1 are dropped. Complete keeps its default 0,
    // which marks a command reply, and the sequence number is taken from the whole frame, not from
    // the payload.
    ByteBuffer payload = IpFramePayload(frame);
    if (payload.Size() == 0 || payload.At(1) == 0x5B)
        return;
    RxQueueItem item;
    item.Frame = std::move(payload);
    channel.DeliverRxItem(std::move(item), IpFrameSequence(frame));
}

}  // namespace

// ---- NDIS ----

EthernetNdisProtocolChannel::EthernetNdisProtocolChannel(INioCallback* device) : WithoutMessages(device) {}

bool EthernetNdisProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    return baudRate != nullptr && (*baudRate == 10000000 || *baudRate == 100000000);
}

int32_t EthernetNdisProtocolChannel::Connect(uint32_t, uint32_t flags, uint32_t, uint32_t, uint32_t,
                                             const unsigned long*) {
    if (m_Device == nullptr || m_Device->IsRemoteMode())
        return ERR_NOT_SUPPORTED;
    m_Flags = flags;
    const bool on = (flags & kRateFlag) != 0;
    const bool off = (flags & kDuplexFlag) != 0;
    uint8_t state = 0;
    // Flags 0x10000 alone give state 1 and 0x20000 alone give 0. With 0 or 0x30000 the call with 2
    // reads the present state, and a value other than 0 or 1 counts as a failure.
    if (on == off) {
        // Neither or both: keep the line as the box has it.
        if (m_Device->SetEthActivation(&state, 2) != STATUS_NOERROR || state > 1)
            return kErrActivationLine;
    } else {
        state = on ? 1 : 0;
    }
    if (m_Device->SetEthActivation(&state, 1) != STATUS_NOERROR)
        return kErrActivationLine;
    // Kept for Disconnect, which passes it back, and for GetNdisAdapterInfo, which reports it.
    m_ActivationState = state;
    m_Connected = true;
    return STATUS_NOERROR;
}

int32_t EthernetNdisProtocolChannel::Disconnect(uint32_t) {
    if (m_Device == nullptr)
        return ERR_DEVICE_NOT_CONNECTED;
    const int32_t status = static_cast<int32_t>(m_Device->SetEthActivation(&m_ActivationState, 0));
    if (status == STATUS_NOERROR)
        m_Connected = false;
    return status;
}

int32_t EthernetNdisProtocolChannel::GetNdisAdapterInfo(NDIS_ADAPTER_INFO* info) {
    if (info == nullptr)
        return ERR_NULL_PARAMETER;
    // Found stays 0 when nothing matches, and the call still succeeds, so the caller has to read
    // Found before the adapter fields.
    info->Found = 0;
    info->Activation = m_ActivationState != 0 ? 1 : 2;
    std::vector<platform::NetworkAdapter> adapters = platform::ListNetworkAdapters();
    if (adapters.size() > kMaxAdapters)
        adapters.resize(kMaxAdapters);
    // An adapter is judged by its first IPv4 address. The loop does not stop at a match, so with
    // several the last one fills the structure.
    for (const platform::NetworkAdapter& adapter : adapters) {
        if (adapter.Ipv4Addresses.empty() ||
            adapter.Ipv4Addresses.front().find(kVehicleNetwork) == std::string::npos)
            continue;
        in_addr address{};
        if (::inet_pton(AF_INET, adapter.Ipv4Addresses.front().c_str(), &address) != 1)
            continue;
        // Clearing first keeps text of an earlier match from showing behind a shorter name; the
        // copy leaves the last byte 0 as terminator.
        std::memset(info->AdapterName, 0, sizeof info->AdapterName);
        std::memcpy(info->AdapterName, adapter.Name.data(),
                    std::min(adapter.Name.size(), sizeof info->AdapterName - 1));
        std::memset(info->AdapterDescription, 0, sizeof info->AdapterDescription);
        std::memcpy(info->AdapterDescription, adapter.Description.data(),
                    std::min(adapter.Description.size(), sizeof info->AdapterDescription));
        std::memset(info->HardwareAddress, 0, sizeof info->HardwareAddress);
        std::memcpy(info->HardwareAddress, adapter.HardwareAddress.data(),
                    std::min(adapter.HardwareAddress.size(), sizeof info->HardwareAddress));
        std::memcpy(info->IP4Address, &address, 4);  // network order: the dotted numbers in turn
        info->Found = 1;
    }
    return STATUS_NOERROR;
}

// ---- Ethernet ----

EthernetProtocolChannel::EthernetProtocolChannel(INioCallback* device) : WithoutMessages(device) {
    BuildParamTable();
}

EthernetProtocolChannel::~EthernetProtocolChannel() = default;

void EthernetProtocolChannel::BuildParamTable() {
    const std::pair<uint32_t, const char*> entries[] = {{ETH_LINK_SET_STATE, "ETH_LINK_SET_STATE"},
                                                        {ETH_LINK_STATUS, "ETH_LINK_STATUS"},
                                                        {ETH_DUPLEX_STATUS, "ETH_DUPLEX_STATUS"},
                                                        {DATA_RATE, "DATA_RATE"}};
    std::vector<ParameterEntry> table;
    for (const auto& [id, name] : entries) {
        table.emplace_back(id, id == DATA_RATE ? 100000000u : 0u);
        table.back().Name = name;
    }
    SetParamTable(std::move(table));
}

bool EthernetProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    return baudRate != nullptr && (*baudRate == 10000000 || *baudRate == 100000000);
}

int32_t EthernetProtocolChannel::SendLinkState(uint8_t how, bool on, uint32_t timeoutMs) {
    return FinalStatus(*this, IpPayload({0x3E, 0x5D, how, static_cast<uint8_t>(on ? 0x01 : 0x02)}),
                       timeoutMs);
}

int32_t EthernetProtocolChannel::SendLinkRate(uint32_t rate, uint32_t duplex) {
    ByteBuffer payload = IpPayload({0x3E, 0x54});
    if (duplex == kAutoNegotiation) {
        payload.AppendByte(0x00);
        payload.AppendByte(0x00);
        payload.AppendByte(0x03);
    } else {
        // The box takes whole Mbit/s, high byte first: 100000000 with duplex 1 becomes 3E 54 00 64
        // 01, and 10000000 with duplex 0 becomes 3E 54 00 0A 02.
        const uint32_t mbit = rate / 1000000;
        payload.AppendByte(static_cast<uint8_t>(mbit >> 8));
        payload.AppendByte(static_cast<uint8_t>(mbit));
        payload.AppendByte(duplex == 0 ? 0x02 : duplex == 1 ? 0x01 : 0x00);
    }
    return FinalStatus(*this, std::move(payload), m_ReplyTimeoutMs);
}

// Pins and flags are tested before the first command goes out. Then the link is switched off, the
// rate is set and the activation line is switched, and m_Connected follows only when all three
// have succeeded, because LogicalConnect relies on it.
int32_t EthernetProtocolChannel::Connect(uint32_t, uint32_t flags, uint32_t baudRate, uint32_t connector,
                                         uint32_t numOfResources, const unsigned long* resourceList) {
    uint32_t pins[4] = {0, 0, 0, 0};
    // Pins the caller did not give stay 0, so the tests below can look at all four without reading
    // past the list.
    for (uint32_t i = 0; i < 4 && i < numOfResources && resourceList != nullptr; ++i)
        pins[i] = static_cast<uint32_t>(resourceList[i]);
    const bool pins3And11 = pins[0] == 3 && pins[1] == 11;
    const bool pins1And9 = pins[0] == 1 && pins[1] == 9;
    if (!(pins3And11 || pins1And9) || !(pins[2] == 12 || pins[3] == 13))
        return ERR_PIN_NOT_SUPPORTED;
    if ((flags & ~(kRateFlag | kDuplexFlag)) != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    m_Connector = connector;
    m_ResourceCount = numOfResources;
    std::copy(std::begin(pins), std::end(pins), std::begin(m_ResourcePins));

    int32_t status = SendLinkState(0x01, false, m_ReplyTimeoutMs + kConnectExtraMs);
    if (status != STATUS_NOERROR)
        return status;
    // Cleared once the box has confirmed that the link is off; later link-state frames can set it
    // again through DeliverIpFrame.
    SetEthPortUp(false);
    m_Flags = flags;
    m_BaudRate = baudRate;
    m_RateConfigured = (flags & kRateFlag) != 0;
    uint32_t duplex = kAutoNegotiation;
    if (m_RateConfigured) {
        // The rate is tested when the client asked to set it; otherwise SendLinkRate ignores it
        // and sends the autonegotiation bytes.
        if (!CheckBaudRate(&baudRate))
            return ERR_BAUDRATE_NOT_SUPPORTED;
        duplex = (flags & kDuplexFlag) != 0 ? 1 : 0;
    }
    status = SendLinkRate(baudRate, duplex);
    if (status != STATUS_NOERROR)
        return status;
    // Stored so that GetConfig can answer from the table; without a configured rate it asks the
    // box instead.
    if (m_RateConfigured) {
        SetParamValue(ETH_DUPLEX_STATUS, duplex);
        SetParamValue(DATA_RATE, baudRate);
    }
    // Pins 3 and 11 select state 1, pins 1 and 9 state 0; Disconnect passes the same state again.
    m_EthMode = pins3And11 ? 1 : 0;
    uint8_t state = m_EthMode;
    status = m_Device != nullptr ? static_cast<int32_t>(m_Device->SetEthActivation(&state, 1))
                                 : ERR_DEVICE_NOT_CONNECTED;
    if (status == STATUS_NOERROR)
        m_Connected = true;
    return status;
}

int32_t EthernetProtocolChannel::Disconnect(uint32_t) {
    ByteBuffer payload = IpPayload({0x3E, 0x5A, 0x11});
    // This reply carries its status in byte 8, unlike the byte 3 that FinalStatus reads. The ||
    // leaves it unread when the exchange failed, as payload then holds no valid reply.
    if (ExchangeFinalReply(*this, payload, m_ReplyTimeoutMs, m_ReplyTimeoutMs + kCloseSecondWaitExtraMs, 7) !=
            STATUS_NOERROR ||
        payload.At(8) != 0)
        return ERR_TIMEOUT;
    // The child is taken out under the lock but released after it, so a destructor run by reset
    // does not hold up threads that need m_ChildrenLock.
    std::shared_ptr<Ipv4ProtocolChannel> child;
    {
        std::lock_guard<std::mutex> lock(m_ChildrenLock);
        child.swap(m_Ipv4);
    }
    child.reset();
    uint8_t state = m_EthMode;
    const int32_t status = m_Device != nullptr ? static_cast<int32_t>(m_Device->SetEthActivation(&state, 0))
                                               : ERR_DEVICE_NOT_CONNECTED;
    if (status == STATUS_NOERROR)
        m_Connected = false;
    return status;
}

int32_t EthernetProtocolChannel::LogicalConnect(uint32_t protocolId, uint32_t flags, void* descriptor,
                                                unsigned long* channelId) {
    if (!m_Connected)
        return kErrLinkDown;
    if (protocolId != IP4_LOGICAL)
        return ERR_PROTOCOL_ID_NOT_SUPPORTED;
    auto child = std::make_shared<Ipv4ProtocolChannel>(m_Device);
    {
        std::lock_guard<std::mutex> lock(m_ChildrenLock);
        if (m_Ipv4)
            return ERR_EXCEEDED_LIMIT;
        // The child gets its settings before m_Ipv4 shows it to other threads. Taking the slot
        // before Connect runs also makes a second LogicalConnect in the meantime end with
        // ERR_EXCEEDED_LIMIT.
        child->SetProtocolId(protocolId);
        child->SetFlags(flags);
        child->SetBoxChannel(m_BoxChannel);
        child->SetBoxProtocolCode(m_BoxProtocolCode);
        child->SetParentConnected(m_Connected);
        child->SetParent(this);
        m_Ipv4 = child;
    }
    // Runs without the lock because DeliverIpFrame takes it in GetIpv4Channel: frames that arrive
    // during the connect can still reach the child.
    const int32_t status = child->Connect(protocolId, flags, descriptor);
    if (status != STATUS_NOERROR) {
        std::lock_guard<std::mutex> lock(m_ChildrenLock);
        m_Ipv4.reset();
        return status;
    }
    // The id is set before Publish, since FindInEthernetTree hides the channel until then and
    // could otherwise hand out one without its id.
    child->SetChannelId(kIpv4ChannelId);
    child->Publish();
    if (channelId != nullptr)
        *channelId = kIpv4ChannelId;
    return STATUS_NOERROR;
}

int32_t EthernetProtocolChannel::LogicalDisconnect(uint32_t channelId) {
    std::shared_ptr<Ipv4ProtocolChannel> child = GetIpv4Channel();
    if (!child)
        return ERR_INVALID_CHANNEL_ID;
    const int32_t status = child->Disconnect(channelId);
    if (status != STATUS_NOERROR)
        return status;
    std::lock_guard<std::mutex> lock(m_ChildrenLock);
    // While the lock was free, Disconnect and a new LogicalConnect may have put another child
    // here, which must stay.
    if (m_Ipv4 == child)
        m_Ipv4.reset();
    return STATUS_NOERROR;
}

int32_t EthernetProtocolChannel::GetConfig(SCONFIG_LIST* list, void*) {
    if (list == nullptr || (list->NumOfParams != 0 && list->ConfigPtr == nullptr))
        return ERR_NULL_PARAMETER;
    // Entries are answered in order, and the first error ends the call with the earlier ones
    // already filled in.
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        SCONFIG& config = list->ConfigPtr[i];
        const uint32_t id = static_cast<uint32_t>(config.Parameter);
        if (!HasParamEntry(id) && id != ETH_LINK_STATUS && id != ETH_LINK_SET_STATE)
            return ERR_IOCTL_PARAM_ID_NOT_SUPPORTED;
        if (id == ETH_LINK_SET_STATE) {
            config.Value = GetParamValue(id);
        } else if (id == ETH_LINK_STATUS) {
            config.Value = IsEthPortUp() ? 1 : 0;
        } else if (m_RateConfigured) {
            config.Value = GetParamValue(id);
        } else {
            // One query refreshes both rate and duplex in the table before the wanted one is read.
            ByteBuffer payload = IpPayload({0x3E, 0x55});
            const int32_t status = SendAltCommandAndWait(payload, m_ReplyTimeoutMs);
            if (status != STATUS_NOERROR)
                return status;
            if (payload.At(1) != 0x55 || payload.Size() < 5)
                return ERR_TIMEOUT;
            // Bytes 2 and 3 are Mbit/s, high byte first: 00 64 is 100, stored as 100000000 to
            // match the bits per second of DATA_RATE.
            SetParamValue(DATA_RATE, (uint32_t(payload.At(2)) << 8 | payload.At(3)) * 1000000u);
            SetParamValue(ETH_DUPLEX_STATUS, payload.At(4));
            config.Value = GetParamValue(id);
        }
        LOG_WRITE(1, "Parameter (0x%08x) : Value : 0x%08x", id, static_cast<uint32_t>(config.Value));
    }
    return STATUS_NOERROR;
}

int32_t EthernetProtocolChannel::SetConfig(SCONFIG_LIST* list, void*) {
    if (list == nullptr || (list->NumOfParams != 0 && list->ConfigPtr == nullptr))
        return ERR_NULL_PARAMETER;
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        const SCONFIG& config = list->ConfigPtr[i];
        const uint32_t id = static_cast<uint32_t>(config.Parameter);
        const uint32_t value = static_cast<uint32_t>(config.Value);
        // The two status parameters can be read but not set, and the rate can be changed only if
        // Connect was given the rate flag, which is also when the duplex value used below was
        // stored.
        if (id == ETH_LINK_STATUS || id == ETH_DUPLEX_STATUS || (id == DATA_RATE && !m_RateConfigured))
            return ERR_IOCTL_ID_NOT_SUPPORTED;
        const std::optional<ParameterEntry> entry = CopyParamEntry(id);
        if (!entry)
            continue;
        int32_t status = STATUS_NOERROR;
        if (id == ETH_LINK_SET_STATE) {
            // Any non-zero value switches the link on; the table keeps the value as given, so 5
            // reads back as 5.
            status = SendLinkState(0x02, value != 0, m_ReplyTimeoutMs);
        } else if (id == DATA_RATE) {
            if (value != 10000000 && value != 100000000)
                return ERR_IOCTL_VALUE_NOT_SUPPORTED;
            status = SendLinkRate(value, GetParamValue(ETH_DUPLEX_STATUS));
        }
        if (status != STATUS_NOERROR)
            return status;
        // Written after the box has agreed, so a refused change leaves the old value for
        // GetConfig. Parameters earlier in the list stay changed.
        SetParamValue(id, value);
        LOG_WRITE(1, "Parameter (0x%08x) : %s,Value : 0x%08x", id, entry->Name.c_str(), value);
    }
    return STATUS_NOERROR;
}

int32_t EthernetProtocolChannel::SetMacAddress(const SBYTE_ARRAY* mac) {
    if (mac == nullptr || mac->BytePtr == nullptr)
        return ERR_NULL_PARAMETER;
    // The address can be set only while the port is down, and this test comes before the length
    // test.
    if (IsEthPortUp())
        return kErrLinkUp;
    if (mac->NumOfBytes != 6)
        return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    LOG_WRITE(1, "MAC Addr:%s", IpHexText(mac->BytePtr, 6).c_str());
    ByteBuffer payload = IpPayload({0x3E, 0x52});
    for (int i = 0; i < 6; ++i)
        payload.AppendByte(mac->BytePtr[i]);
    return FinalStatus(*this, std::move(payload), m_ReplyTimeoutMs);
}

int32_t EthernetProtocolChannel::GetMacAddress(SBYTE_ARRAY* mac) {
    if (mac == nullptr || mac->BytePtr == nullptr)
        return ERR_NULL_PARAMETER;
    ByteBuffer payload = IpPayload({0x3E, 0x53});
    const int32_t status = SendAltCommandAndWait(payload, m_ReplyTimeoutMs);
    if (status != STATUS_NOERROR)
        return status;
    // 7E 53 and all six bytes of the address.
    if (payload.At(1) != 0x53 || payload.Size() < 8)
        return ERR_TIMEOUT;
    // NumOfBytes is an output here: the caller must provide room for six bytes whatever it held
    // before.
    mac->NumOfBytes = 6;
    for (uint32_t i = 0; i < 6; ++i)
        mac->BytePtr[i] = payload.At(2 + i);
    LOG_WRITE(1, "MAC Addr:%s", IpHexText(mac->BytePtr, 6).c_str());
    return STATUS_NOERROR;
}

std::shared_ptr<Ipv4ProtocolChannel> EthernetProtocolChannel::GetIpv4Channel() {
    // The copy keeps the child alive for the caller after the lock is released, even if it is
    // removed meanwhile; it is null when there is no child.
    std::lock_guard<std::mutex> lock(m_ChildrenLock);
    return m_Ipv4;
}

void EthernetProtocolChannel::DeliverIpFrame(const ByteBuffer& frame) {
    const IpFrameRoute route = RouteIpFrame(frame);
    switch (route.Target) {
        case IpFrameTarget::None:
            return;
        case IpFrameTarget::LinkState:
            SetEthPortUp(route.Up);
            return;
        case IpFrameTarget::Ethernet:
            QueueForReplies(*this, frame);
            return;
        default:
            break;
    }
    // The remaining targets lie below the IPv4 channel. A child that is not published yet is used
    // too, and frames without a taker are dropped.
    std::shared_ptr<Ipv4ProtocolChannel> ipv4 = GetIpv4Channel();
    if (!ipv4)
        return;
    if (route.Target == IpFrameTarget::Ipv4) {
        ipv4->PushRecvIpFrame(frame);
        return;
    }
    std::shared_ptr<IpSocketChannel> socket = ipv4->GetSocketChannel(route.SocketId);
    if (!socket)
        return;
    if (route.Target == IpFrameTarget::SocketState)
        socket->SetSocketUp(route.Up);
    else
        socket->PushRecvIpFrame(frame);
}

// Bit 31 marks an id of this tree and bit 30 the Ethernet channel itself, returned whether or not
// the parent is asked for. Other ids are the IPv4 channel's fixed id or a socket: 0x80001234 looks
// up socket 0x1234. With parent set, the channel one level up is returned without testing that the
// one below it exists.
std::shared_ptr<BaseProtocolChannel> FindInEthernetTree(
    const std::shared_ptr<BasePhysicalProtocolChannel>& ethernet, uint32_t channelId, bool parent) {
    if (!ethernet || (channelId & 0x80000000u) == 0)
        return nullptr;
    auto owner = std::dynamic_pointer_cast<EthernetProtocolChannel>(ethernet);
    if (!owner)
        return nullptr;
    if ((channelId & 0x40000000u) != 0)
        return owner;
    std::shared_ptr<Ipv4ProtocolChannel> ipv4 = owner->GetIpv4Channel();
    // An IPv4 channel whose connect still runs is not there yet.
    if (ipv4 && !ipv4->IsPublished())
        ipv4.reset();
    if (channelId == EthernetProtocolChannel::kIpv4ChannelId) {
        if (parent)
            return owner;
        return ipv4;
    }
    if (!ipv4)
        return nullptr;
    if (parent)
        return ipv4;
    return ipv4->GetSocketChannel(channelId & 0x7FFFFFFFu);
}

// ---- IOCTLs ----

int32_t RunIpChannelIoctl(BaseProtocolChannel* channel, uint32_t ioctlId, void* input, void* output,
                          bool* handled) {
    // When mine ends false, status is still STATUS_NOERROR, so the caller has to read handled
    // before the status.
    bool mine = true;
    int32_t status = STATUS_NOERROR;
    switch (ioctlId) {
        case GET_NDIS_ADAPTER_INFO:
            if (auto* ndis = dynamic_cast<EthernetNdisProtocolChannel*>(channel))
                status = ndis->GetNdisAdapterInfo(static_cast<NDIS_ADAPTER_INFO*>(output));
            else
                mine = false;
            break;
        case SET_MAC_ADDRESS:
        case GET_MAC_ADDRESS:
            if (auto* eth = dynamic_cast<EthernetProtocolChannel*>(channel))
                status = ioctlId == SET_MAC_ADDRESS
                             ? eth->SetMacAddress(static_cast<const SBYTE_ARRAY*>(input))
                             : eth->GetMacAddress(static_cast<SBYTE_ARRAY*>(output));
            else
                mine = false;
            break;
        case GET_SOCKET_STATE:
            if (auto* socket = dynamic_cast<IpSocketChannel*>(channel))
                status = socket->GetSocketState(static_cast<unsigned long*>(output));
            else
                mine = false;
            break;
        case GET_DATALENGTH_IN_FIRST_PTMSG:
            if (auto* udp = dynamic_cast<UdpProtocolChannel*>(channel))
                status = udp->GetFirstMsgLength(static_cast<unsigned long*>(output));
            else
                mine = false;
            break;
        case IP4_GET_ADDRESS_INFO:
            if (auto* ipv4 = dynamic_cast<Ipv4ProtocolChannel*>(channel))
                status = ipv4->GetAddressInfo(static_cast<IP4_ADDRESS_INFO*>(output));
            else
                mine = false;
            break;
        default:
            mine = false;
            break;
    }
    // One of these IOCTLs on another of the Ethernet and IP classes.
    if (!mine && channel != nullptr &&
        (ioctlId == GET_NDIS_ADAPTER_INFO || ioctlId == SET_MAC_ADDRESS || ioctlId == GET_MAC_ADDRESS ||
         ioctlId == GET_SOCKET_STATE || ioctlId == GET_DATALENGTH_IN_FIRST_PTMSG ||
         ioctlId == IP4_GET_ADDRESS_INFO)) {
        // An IOCTL of this group on a sibling class is claimed here with an error: GET_MAC_ADDRESS
        // on the NDIS channel gives ERR_IOCTL_ID_NOT_SUPPORTED with handled true. On a class
        // outside the family it stays unhandled.
        const bool ipFamily = dynamic_cast<EthernetNdisProtocolChannel*>(channel) != nullptr ||
                              dynamic_cast<EthernetProtocolChannel*>(channel) != nullptr ||
                              dynamic_cast<IpLogicalChannel*>(channel) != nullptr;
        if (ipFamily) {
            mine = true;
            status = ERR_IOCTL_ID_NOT_SUPPORTED;
        }
    }
    if (handled != nullptr)
        *handled = mine;
    return status;
}

}  // namespace pelloran50
