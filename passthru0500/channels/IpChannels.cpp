/*
 * Runs the box's IP side: an IPv4 channel that sets up the host address and opens UDP and TCP
 * sockets as child channels with their own send and read calls. Control requests start with 3E and
 * mostly go through ExchangeFinalReply, which overwrites the request buffer with the reply, so
 * status bytes are read from that same buffer. Received TCP data goes into a byte stream and UDP
 * datagrams into the message queue, and ReadMsgs of each class drains its own store. The Ethernet
 * port flag is shared by all channels, while the IPv4 channel's socket map is guarded by
 * m_SocketLock. A socket becomes reachable through that map only after the box has opened it and
 * its fields are filled in.
 */
#include "passthru0500/channels/IpChannels.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "passthru0500/channels/IpFrames.h"
#include "passthru0500/base/LogWrite.h"
#include "passthru0500/base/Utilities.h"

namespace pelloran50 {
namespace {

// Process-wide and atomic, so the channels can test it without taking a lock.
std::atomic<bool> g_EthPortUp{false};

// Set in the channel ids given to callers but not in the ids sent to the box: socket 5 is handed
// out as 0x80000005. LogicalDisconnect refuses an id without it.
constexpr uint32_t kSocketChannelBit = 0x80000000;
constexpr uint32_t kDefaultAddressTimeoutMs = 20000;
constexpr uint32_t kSocketOpenExtraMs = 2000;
constexpr uint32_t kSocketOpenSecondWaitMs = 3000;
constexpr uint32_t kCloseSecondWaitExtraMs = 1000;
constexpr uint32_t kMaxQueuedDatagrams = 1024;
constexpr uint32_t kUdpAddressBytes = 6;  // remote address and port in front of the data
constexpr uint32_t kMaxUdpData = 65507;
constexpr uint32_t kMaxTcpData = 65535;

// High byte first, and only the low 16 bits are kept: 8080 (0x1F90) is appended as 1F 90.
void AppendBe16(ByteBuffer& buffer, uint32_t value) {
    buffer.AppendByte(static_cast<uint8_t>(value >> 8));
    buffer.AppendByte(static_cast<uint8_t>(value));
}

// Reads four bytes starting at `at`, so callers check the size first. Bytes 00 00 01 02 give 258.
uint32_t Be32(const ByteBuffer& bytes, uint32_t at) {
    return uint32_t(bytes.At(at)) << 24 | uint32_t(bytes.At(at + 1)) << 16 | uint32_t(bytes.At(at + 2)) << 8 |
           bytes.At(at + 3);
}

// The close request 3E 5A kind [socket id]; final at byte 7, status at 8.
int32_t SendClose(BaseProtocolChannel& channel, uint8_t kind, const uint32_t* socketId) {
    // Kind 0x12 closes the whole IPv4 channel and carries no id; kind 0x13 closes one socket and
    // needs its id.
    ByteBuffer payload = IpPayload({0x3E, 0x5A, kind});
    if (socketId != nullptr)
        payload.AppendUInt32BE(*socketId);
    const uint32_t timeout = channel.ReplyTimeoutMs();
    // The second wait is one second longer than the first, so a close that the box merely
    // announces can block for both waits added together.
    if (ExchangeFinalReply(channel, payload, timeout, timeout + kCloseSecondWaitExtraMs, 7) != STATUS_NOERROR)
        return ERR_TIMEOUT;
    // A refusal by the box is reported as the same ERR_TIMEOUT as silence, so callers cannot tell
    // the two apart.
    return payload.At(8) == 0 ? STATUS_NOERROR : ERR_TIMEOUT;
}

}  // namespace

bool IsEthPortUp() {
    return g_EthPortUp.load();
}

void SetEthPortUp(bool up) {
    g_EthPortUp.store(up);
}

// `payload` is the request on entry and the reply on success. A 02 at index `finalAt` marks a
// final reply; anything else there means one more reply is awaited. Success means only that the
// final reply came: the box's own status byte is still for the caller to check.
int32_t ExchangeFinalReply(BaseProtocolChannel& channel, ByteBuffer& payload, uint32_t timeoutMs,
                           uint32_t secondTimeoutMs, uint32_t finalAt) {
    RequestCall call = channel.AltRequestCall();
    call.AwaitResultAt(finalAt);
    if (!call.Try(payload, timeoutMs)) {
        // Both the announcement and the result may still come.
        call.ExpectAnother();
        return ERR_TIMEOUT;
    }
    if (payload.At(finalAt) == 0x02)
        return STATUS_NOERROR;
    // The box announced the request; its result comes in a second reply to
    // the same request.
    if (!call.WaitFurther(payload, secondTimeoutMs) || payload.At(finalAt) != 0x02)
        return ERR_TIMEOUT;
    return STATUS_NOERROR;
}

// ---- Shared receive path ----

IpLogicalChannel::IpLogicalChannel(INioCallback* device) : BaseLogcalProtocolChannel(device) {}

// Takes control replies and data alike. The echo has to be dropped here, or sent data would show
// up in the receive queue.
void IpLogicalChannel::PushRecvIpFrame(const ByteBuffer& frame) {
    ByteBuffer payload = IpFramePayload(frame);
    // 5B is the box's copy of what this side sent.
    if (payload.Size() == 0 || payload.At(1) == 0x5B)
        return;
    QueueIpPayload(std::move(payload), IpFrameSequence(frame));
}

void IpLogicalChannel::QueueIpPayload(ByteBuffer payload, uint8_t sequence) {
    RxQueueItem item;
    // Only 7E 5C payloads, the received data, count as complete; GetFirstMsgLength skips the rest.
    // The bytes must be looked at before the next line moves the payload away.
    item.Complete = payload.At(0) == 0x7E && payload.At(1) == 0x5C ? 1 : 0;
    item.Frame = std::move(payload);
    DeliverRxItem(std::move(item), sequence);
}

// ---- IPv4 ----

Ipv4ProtocolChannel::Ipv4ProtocolChannel(INioCallback* device) : WithoutMessages(device) {
    AddParamEntry(ParameterEntry::Range(IP4_SOCKET_TOS, 0, 0, 255, "IP4_SOCKET_TOS"));
    AddParamEntry(ParameterEntry::Range(IP4_SOCKET_TTL, 64, 0, 255, "IP4_SOCKET_TTL"));
}

Ipv4ProtocolChannel::~Ipv4ProtocolChannel() = default;

// Asks the box to configure its address and marks the channel connected only when the box reports
// status 0, so every failure leaves m_Connected as it was.
int32_t Ipv4ProtocolChannel::Connect(uint32_t, uint32_t flags, void* descriptor) {
    if (!IsEthPortUp())
        return kErrLinkDown;
    if (descriptor == nullptr)
        return ERR_INVALID_CHANNEL_DESCRIPTOR;
    if (flags != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    const auto* d = static_cast<const IP4_CHANNEL_DESCRIPTOR*>(descriptor);
    if (d->AddressType > 3)
        return ERR_NULL_PARAMETER;
    // Type 0, or a zero TimeoutMs, waits the reply timeout plus 20000 ms; otherwise the caller's
    // own time applies. Type 1 with TimeoutMs 5000 waits 5000 ms. The same value serves both waits
    // of the exchange, so a late final reply can take up to twice as long.
    const uint32_t wait = d->AddressType == 0 || d->TimeoutMs == 0
                              ? m_ReplyTimeoutMs + kDefaultAddressTimeoutMs
                              : static_cast<uint32_t>(d->TimeoutMs);
    // Types 0 to 3 travel as 1 to 4; GetAddressInfo subtracts the one again.
    ByteBuffer payload = IpPayload({0x3E, 0x50, static_cast<uint8_t>(d->AddressType + 1)});
    // Only type 0 uses the descriptor's addresses. The other types still send twelve bytes, all
    // zero, so the timeout that follows keeps its position.
    for (const unsigned char* address : {d->IP4HostAddress, d->IP4SubnetMask, d->IP4DefaultGateway}) {
        for (int i = 0; i < 4; ++i)
            payload.AppendByte(d->AddressType == 0 ? address[i] : 0);
    }
    payload.AppendUInt32BE(d->TimeoutMs != 0 ? static_cast<uint32_t>(d->TimeoutMs)
                                             : kDefaultAddressTimeoutMs);
    if (ExchangeFinalReply(*this, payload, wait, wait) != STATUS_NOERROR)
        return ERR_TIMEOUT;
    const uint8_t status = payload.At(3);
    if (status == 2)
        return kErrLinkDown;
    if (status != 0)
        return kErrStack;
    m_Connected = true;
    return STATUS_NOERROR;
}

// Opens a socket in the box and builds the child channel for it. The caller's id is written only
// on success.
int32_t Ipv4ProtocolChannel::LogicalConnect(uint32_t protocolId, uint32_t flags, void* descriptor,
                                            unsigned long* channelId) {
    if (!IsEthPortUp())
        return kErrLinkDown;
    if (!m_ParentConnected)
        return kErrIncorrectState;
    if (flags != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    if (protocolId != UDP_LOGICAL && protocolId != TCP_CLIENT_LOGICAL)
        return ERR_MSG_PROTOCOL_ID;
    if (descriptor == nullptr)
        return ERR_INVALID_CHANNEL_DESCRIPTOR;

    // The child is created before the request but is not registered until the box accepts, so a
    // failed open needs no clean-up in the map.
    std::shared_ptr<IpSocketChannel> child;
    ByteBuffer payload = IpPayload({0x3E, 0x58});
    if (protocolId == UDP_LOGICAL) {
        const auto* d = static_cast<const UDP_CHANNEL_DESCRIPTOR*>(descriptor);
        child = std::make_shared<UdpProtocolChannel>(m_Device);
        payload.AppendByte(1);
        AppendBe16(payload, static_cast<uint32_t>(d->LocalPort));
        // Six zero bytes fill the place of TCP's remote port and address, which gives both open
        // requests the same length. A UDP socket gets its remote address with each datagram
        // instead.
        for (int i = 0; i < 6; ++i)
            payload.AppendByte(0);
    } else {
        const auto* d = static_cast<const TCP_CLIENT_CHANNEL_DESCRIPTOR*>(descriptor);
        child = std::make_shared<TcpProtocolChannel>(m_Device);
        payload.AppendByte(2);
        AppendBe16(payload, static_cast<uint32_t>(d->LocalPort));
        AppendBe16(payload, static_cast<uint32_t>(d->RemotePort));
        for (int i = 0; i < 4; ++i)
            payload.AppendByte(d->RemoteAddress[i]);
    }
    // The exchange must stay first in this condition, because the later tests read the reply it
    // puts into `payload`. Eight bytes are needed: the status is at 3 and the socket id at 4 to 7.
    if (ExchangeFinalReply(*this, payload, m_ReplyTimeoutMs + kSocketOpenExtraMs, kSocketOpenSecondWaitMs) !=
            STATUS_NOERROR ||
        payload.At(3) != 0 || payload.Size() < 8)
        return kErrConnectFailed;  // the child goes with `child`
    const uint32_t socketId = Be32(payload, 4);
    // The child is filled in completely before it is published and entered in the map, so
    // GetSocketChannel cannot return a half-prepared socket.
    child->SetLogicalId(socketId);
    child->SetChannelId(socketId | kSocketChannelBit);
    child->SetProtocolId(protocolId);
    child->SetFlags(flags);
    child->SetConnected(true);
    child->SetBoxChannel(m_BoxChannel);
    child->SetBoxProtocolCode(m_BoxProtocolCode);
    child->SetParentConnected(m_Connected);
    child->SetSocketUp(true);
    child->Publish();
    {
        // Held just for the insertion and not during the box exchange, so a slow open does not
        // block lookups of other sockets.
        std::lock_guard<std::mutex> lock(m_SocketLock);
        m_Sockets[socketId] = child;
    }
    if (channelId != nullptr)
        *channelId = socketId | kSocketChannelBit;
    return STATUS_NOERROR;
}

int32_t Ipv4ProtocolChannel::LogicalDisconnect(uint32_t channelId) {
    if ((channelId & kSocketChannelBit) == 0)
        return ERR_INVALID_CHANNEL_ID;
    const uint32_t key = channelId & 0xFFFFFF;
    // This shared pointer keeps the socket alive through the close, even if another call removes
    // it from the map meanwhile.
    std::shared_ptr<IpSocketChannel> socket = GetSocketChannel(key);
    if (!socket)
        return ERR_INVALID_CHANNEL_ID;
    // The entry is erased only after the box confirms the close. On failure the socket stays
    // registered and the call can be repeated.
    const int32_t status = socket->Disconnect(channelId);
    if (status != STATUS_NOERROR)
        return status;
    std::lock_guard<std::mutex> lock(m_SocketLock);
    m_Sockets.erase(key);
    return STATUS_NOERROR;
}

// One close request covers the channel; no separate request is sent for each socket. If it fails,
// the map and m_Connected are left alone.
int32_t Ipv4ProtocolChannel::Disconnect(uint32_t) {
    const int32_t status = SendClose(*this, 0x12, nullptr);
    if (status != STATUS_NOERROR)
        return status;
    // The map is swapped out under the lock, but `gone` outlives that block, so any socket
    // released here is destroyed after the lock is free.
    std::unordered_map<uint32_t, std::shared_ptr<IpSocketChannel>> gone;
    {
        std::lock_guard<std::mutex> lock(m_SocketLock);
        gone.swap(m_Sockets);
    }
    m_Connected = false;
    return STATUS_NOERROR;
}

int32_t Ipv4ProtocolChannel::SetConfig(SCONFIG_LIST* list, void*) {
    if (!IsEthPortUp())
        return kErrLinkDown;
    if (list == nullptr || (list->NumOfParams != 0 && list->ConfigPtr == nullptr))
        return ERR_NULL_PARAMETER;
    // Every value is checked before any is applied, so a refused list leaves
    // the table as it was.
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        // Each value is sent to the box as a single byte, hence the limit of 255.
        if (list->ConfigPtr[i].Value > 255)
            return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    }
    // The values go into the table before the box has them, and come out
    // again when it refuses them. The channel's SET_CONFIG calls run in turn
    // (ConfigTurn), so the request carries this call's values and no other
    // call stores or restores in between.
    ConfigCellList cells;
    for (unsigned long i = 0; i < list->NumOfParams; ++i)
        cells.emplace_back(static_cast<uint32_t>(list->ConfigPtr[i].Parameter),
                           static_cast<uint32_t>(list->ConfigPtr[i].Value));
    // An empty result means no value was stored, so there is nothing to send.
    const ConfigCellList replaced = StoreConfigCells(cells);
    if (replaced.empty())
        return STATUS_NOERROR;
    for (const ParameterEntry& cell : cells) {
        if (const std::optional<ParameterEntry> entry = CopyParamEntry(cell.Id))
            LOG_WRITE(1, "Parameter (0x%08x) : %s,Value : 0x%08x", entry->Id, entry->Name.c_str(),
                      cell.Value);
    }
    // Both values are sent each time, taken from the table and not from the list. Setting only the
    // TTL to 32 while the TOS is 0 sends 3E 56 00 20.
    ByteBuffer payload = IpPayload({0x3E, 0x56, static_cast<uint8_t>(GetParamValue(IP4_SOCKET_TOS)),
                                    static_cast<uint8_t>(GetParamValue(IP4_SOCKET_TTL))});
    if (ExchangeFinalReply(*this, payload, m_ReplyTimeoutMs, m_ReplyTimeoutMs) != STATUS_NOERROR ||
        payload.At(3) != 0) {
        // Silence and refusal are treated alike: the previous values return to the table and the
        // caller sees a timeout.
        RestoreConfigCells(replaced, cells);
        return ERR_TIMEOUT;
    }
    return STATUS_NOERROR;
}

int32_t Ipv4ProtocolChannel::GetAddressInfo(IP4_ADDRESS_INFO* info) {
    if (info == nullptr)
        return ERR_NULL_PARAMETER;
    ByteBuffer payload = IpPayload({0x3E, 0x51});
    const int32_t status = SendAltCommandAndWait(payload, m_ReplyTimeoutMs);
    if (status == STATUS_NOERROR && payload.At(0) == 0x7E && payload.At(1) == 0x51 && payload.Size() > 13) {
        uint8_t bytes[12];
        for (uint32_t i = 0; i < 12; ++i)
            bytes[i] = payload.At(3 + i);
        // Host address, subnet mask and gateway follow each other in the same order in which
        // Connect sends them.
        std::memcpy(info->IP4HostAddress, bytes, 4);
        std::memcpy(info->IP4SubnetMask, bytes + 4, 4);
        std::memcpy(info->IP4DefaultGateway, bytes + 8, 4);
        info->AddressType = static_cast<unsigned char>(payload.At(2) - 1);
        LOG_WRITE(1, "IP4_ADDRESS_INFO Type:%d", info->AddressType);
        LOG_WRITE(1, "IP4_ADDRESS_INFO IP4HostAddress:%s", IpHexText(bytes, 4).c_str());
        LOG_WRITE(1, "IP4_ADDRESS_INFO IP4SubnetMask:%s", IpHexText(bytes + 4, 4).c_str());
        LOG_WRITE(1, "IP4_ADDRESS_INFO IP4DefaultGateway:%s", IpHexText(bytes + 8, 4).c_str());
    }
    return status;
}

// Takes the box's socket id without the top bit. The returned pointer shares ownership, so it
// stays valid after the entry is erased.
std::shared_ptr<IpSocketChannel> Ipv4ProtocolChannel::GetSocketChannel(uint32_t socketId) {
    std::lock_guard<std::mutex> lock(m_SocketLock);
    const auto found = m_Sockets.find(socketId);
    return found != m_Sockets.end() ? found->second : nullptr;
}

size_t Ipv4ProtocolChannel::SocketCount() {
    std::lock_guard<std::mutex> lock(m_SocketLock);
    return m_Sockets.size();
}

// ---- Sockets ----

IpSocketChannel::IpSocketChannel(INioCallback* device, uint8_t kind)
    : WithoutPeriodicsOrFilters(device), m_Kind(kind) {}

// The id sent is the socket's own; the channel id argument is ignored.
int32_t IpSocketChannel::Disconnect(uint32_t) {
    const uint32_t socketId = SocketId();
    return SendClose(*this, 0x13, &socketId);
}

// Queries the box and reports 2 for a usable socket or 0 otherwise. If the query fails, the state
// reads 0 and the stored socket flag keeps its old value.
int32_t IpSocketChannel::GetSocketState(unsigned long* state) {
    if (state == nullptr)
        return ERR_NULL_PARAMETER;
    *state = 0;
    ByteBuffer payload = IpPayload({0x3E, 0x59});
    payload.AppendUInt32BE(SocketId());
    if (SendAltCommandAndWait(payload, m_ReplyTimeoutMs) != STATUS_NOERROR)
        return kErrSocketNotConnected;
    const bool up = payload.Size() > 15 && payload.At(19) == 1;
    // Also refreshes the flag that the send and read calls test, so asking for the state can
    // change their later results. The port flag affects only the reported state.
    SetSocketUp(up);
    *state = up && IsEthPortUp() ? 2 : 0;
    LOG_WRITE(1, "Sock Status:%d", static_cast<int>(*state));
    return STATUS_NOERROR;
}

// Layout: 3E 5B, socket id (4 bytes), kind (1), word (4), zero (4), length (4), then the data from
// index 19 and a time stamp (4). Ten data bytes make 33 in all. `data` must have `length` readable
// bytes.
ByteBuffer IpSocketChannel::BuildSendPayload(uint32_t word, const uint8_t* data, uint32_t length) const {
    ByteBuffer payload = IpPayload({0x3E, 0x5B});
    payload.AppendUInt32BE(SocketId());
    payload.AppendByte(m_Kind);
    payload.AppendUInt32BE(word);
    payload.AppendUInt32BE(0);
    payload.AppendUInt32BE(length);
    for (uint32_t i = 0; i < length; ++i)
        payload.AppendByte(data[i]);
    // The time stamp is not counted in the length field. It keeps the low 32 bits of the
    // millisecond clock, so it wraps after about 49.7 days.
    payload.AppendUInt32BE(static_cast<uint32_t>(SteadyClockMs()));
    return payload;
}

// ---- TCP ----

TcpProtocolChannel::TcpProtocolChannel(INioCallback* device) : IpSocketChannel(device, 2) {
    ParameterEntry rxLength(TCP_RX_DATALENGTH, 0);
    rxLength.Name = "TCP_RX_DATALENGTH";
    AddParamEntry(std::move(rxLength));
}

// Clears m_Connected only once the box has confirmed, so a failed close leaves reads and writes
// working.
int32_t TcpProtocolChannel::Disconnect(uint32_t channelId) {
    const int32_t status = IpSocketChannel::Disconnect(channelId);
    if (status == STATUS_NOERROR)
        m_Connected = false;
    return status;
}

// Sends the first message only. `numMsgs` is purely an output here and counts bytes, not messages:
// it is zeroed first and becomes the data length once the frame is accepted.
int32_t TcpProtocolChannel::QueueMsgs(uint32_t, PASSTHRU_MSG* msgs, unsigned long* numMsgs) {
    if (numMsgs == nullptr)
        return ERR_NULL_PARAMETER;
    *numMsgs = 0;
    if (!m_Connected)
        return kErrSocketNotConnected;
    if (!IsSocketUp())
        return kErrRemoteClosed;
    if (!IsEthPortUp())
        return kErrLinkDown;
    if (msgs == nullptr)
        return ERR_INVALID_MSG;
    const PASSTHRU_MSG& msg = msgs[0];
    if (msg.TxFlags != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    if (msg.DataLength < 1 || msg.DataLength > kMaxTcpData || msg.DataLength > msg.DataBufferSize)
        return ERR_INVALID_MSG;
    if (msg.DataBuffer == nullptr)
        return ERR_NULL_PARAMETER;
    const uint32_t length = static_cast<uint32_t>(msg.DataLength);
    SendFrameItem item;
    item.Frame = BuildSendPayload(0, msg.DataBuffer, length);
    item.UseAltTransport = 1;
    if (SendMessageFrame(std::move(item)) != STATUS_NOERROR)
        return ERR_BUFFER_FULL;
    *numMsgs = length;
    return STATUS_NOERROR;
}

// `numMsgs` is a byte count in both directions, and only the first message is filled.
int32_t TcpProtocolChannel::ReadMsgs(uint32_t, PASSTHRU_MSG* msgs, unsigned long* numMsgs,
                                     uint32_t timeoutMs) {
    if (!m_Connected)
        return ERR_INVALID_CHANNEL_ID;
    if (numMsgs == nullptr)
        return ERR_NULL_PARAMETER;
    if (*numMsgs == 0)
        return STATUS_NOERROR;
    if (msgs == nullptr)
        return ERR_INVALID_MSG;
    PASSTHRU_MSG& msg = msgs[0];
    const unsigned long wanted = *numMsgs;
    // The buffer must hold everything asked for, even if less arrives. Asking for 100 bytes with a
    // size of 50 gives ERR_BUFFER_TOO_SMALL; with a size of 200 but no buffer it gives
    // ERR_NULL_PARAMETER.
    if (msg.DataBufferSize == 0 || msg.DataBufferSize < wanted || msg.DataBuffer == nullptr) {
        *numMsgs = 0;
        return msg.DataBuffer == nullptr && msg.DataBufferSize >= wanted ? ERR_NULL_PARAMETER
                                                                         : ERR_BUFFER_TOO_SMALL;
    }
    ChannelRxEntry entry;
    // Where unsigned long has 64 bits, a larger request is capped and not cut to its low 32 bits.
    const uint32_t asked = wanted > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(wanted);
    const int32_t status = m_Stream.Read(asked, &entry, timeoutMs);
    const uint32_t got = entry.Data.Size();
    msg.ProtocolID = m_ProtocolId;
    msg.RxStatus = 0;
    msg.DataLength = got;
    msg.ExtraDataIndex = got;
    msg.Timestamp = entry.Timestamp;
    if (got > 0)
        std::memcpy(msg.DataBuffer, entry.Data.Data(), got);
    // No bytes means ERR_BUFFER_EMPTY whatever the stream returned, even when the socket or port
    // is down.
    if (got == 0) {
        *numMsgs = 0;
        return ERR_BUFFER_EMPTY;
    }
    *numMsgs = got;
    // From here on the bytes are already delivered, so an error comes together with valid data and
    // a valid count. Overflow takes precedence over a lost link, and that over a closed remote
    // side.
    if (m_Stream.IsOverflowed()) {
        msg.RxStatus = BUFFER_OVERFLOW;
        return ERR_BUFFER_OVERFLOW;
    }
    if (!IsEthPortUp())
        return kErrLinkDown;
    if (!IsSocketUp())
        return kErrRemoteClosed;
    return status;
}

// The table entry is only refreshed here, so it must be set before the base class reads the table.
int32_t TcpProtocolChannel::GetConfig(SCONFIG_LIST* list, void* unused) {
    SetParamValue(TCP_RX_DATALENGTH, m_Stream.GetDataSize());
    return IpSocketChannel::GetConfig(list, unused);
}

int32_t TcpProtocolChannel::ClearRxBuffer() {
    m_Stream.Clear();
    return STATUS_NOERROR;
}

// Splits TCP traffic: 7E 5C data is written to the stream, other replies take the normal queue,
// and the echo of sent data is dropped.
void TcpProtocolChannel::PushRecvIpFrame(const ByteBuffer& frame) {
    ByteBuffer payload = IpFramePayload(frame);
    if (payload.Size() == 0 || payload.At(1) == 0x5B)
        return;
    if (payload.At(0) != 0x7E || payload.At(1) != 0x5C) {
        QueueIpPayload(std::move(payload), IpFrameSequence(frame));
        return;
    }
    ChannelRxEntry entry;
    if (ParseIpFrame(payload, &entry) != 0) {
        LOG_WRITE(1, "TcpProtocolChannel::PushRecvIpFrame malformed data frame dropped, %u bytes",
                  payload.Size());
        return;
    }
    // Data is handed over as bytes, and ReadMsgs asks for a byte count, so a read need not line up
    // with the frames received.
    m_Stream.Write(entry.Data.Data(), entry.Data.Size(), entry.Timestamp);
}

// ---- UDP ----

UdpProtocolChannel::UdpProtocolChannel(INioCallback* device) : IpSocketChannel(device, 1) {}

// Here `numMsgs` counts messages. They are sent one by one, so an invalid message does not take
// back those before it.
int32_t UdpProtocolChannel::QueueMsgs(uint32_t, PASSTHRU_MSG* msgs, unsigned long* numMsgs) {
    if (numMsgs == nullptr)
        return ERR_NULL_PARAMETER;
    if (*numMsgs == 0)
        return STATUS_NOERROR;
    if (!m_Connected || !IsSocketUp())
        return kErrSocketNotConnected;
    if (!IsEthPortUp())
        return kErrLinkDown;
    if (msgs == nullptr)
        return ERR_INVALID_MSG;
    const unsigned long count = *numMsgs;
    for (unsigned long i = 0; i < count; ++i) {
        const PASSTHRU_MSG& msg = msgs[i];
        if (msg.TxFlags != 0)
            return ERR_FLAG_NOT_SUPPORTED;
        // DataLength includes the six address bytes: 6 is an empty datagram, and the maximum of
        // 65507 leaves 65501 bytes of data.
        if (msg.DataLength < kUdpAddressBytes || msg.DataLength > kMaxUdpData ||
            msg.DataLength > msg.DataBufferSize)
            return ERR_INVALID_MSG;
        if (msg.DataBuffer == nullptr)
            return ERR_NULL_PARAMETER;
        SendFrameItem item;
        item.Frame = BuildSendPayload(static_cast<uint32_t>(msg.MsgHandle), msg.DataBuffer,
                                      static_cast<uint32_t>(msg.DataLength));
        item.UseAltTransport = 1;
        // Reports how many were accepted before the refusal: if the third message fails, the count
        // is 2.
        if (SendMessageFrame(std::move(item)) != STATUS_NOERROR) {
            *numMsgs = i;
            return ERR_BUFFER_FULL;
        }
    }
    return STATUS_NOERROR;
}

int32_t UdpProtocolChannel::ReadMsgs(uint32_t, PASSTHRU_MSG* msgs, unsigned long* numMsgs,
                                     uint32_t timeoutMs) {
    if (!m_Connected)
        return kErrLinkUp;
    if (msgs == nullptr || numMsgs == nullptr)
        return ERR_INVALID_MSG;
    const int64_t start = SteadyClockMs();
    timeoutMs = CompensateReadTimeout(timeoutMs);
    // Decided after the compensation, so a timeout reduced to zero there also polls without
    // waiting.
    const bool zeroWait = timeoutMs == 0;
    const unsigned long wanted = *numMsgs;
    unsigned long read = 0;
    int32_t status = STATUS_NOERROR;
    while (read < wanted) {
        PASSTHRU_MSG& msg = msgs[read];
        if (msg.DataBufferSize < kUdpAddressBytes) {
            status = ERR_BUFFER_TOO_SMALL;
            break;
        }
        uint32_t wait = 0;
        if (!zeroWait) {
            // One deadline covers the whole call. With a timeout of 100 ms and 30 ms used, the
            // next message gets 70 ms.
            const int64_t left = static_cast<int64_t>(timeoutMs) - (SteadyClockMs() - start);
            if (left <= 0)
                break;
            wait = static_cast<uint32_t>(left);
        }
        ByteBuffer frame;
        uint32_t msgHandle = 0;
        // Running out of messages sets no error: with some already read the call can still
        // succeed, with none it returns ERR_BUFFER_EMPTY below.
        if (ReceiveOne(frame, wait, &msgHandle, zeroWait, true) != STATUS_NOERROR)
            break;
        ChannelRxEntry entry;
        if (ParseIpFrame(frame, &entry) != 0 || entry.Flags != 0)
            continue;  // neither counted nor an end
        const uint32_t size = entry.Data.Size();
        // The datagram has already left the queue, so what does not fit is lost. With 500 bytes
        // and a buffer of 100, DataLength is 100 and the read ends with ERR_BUFFER_TOO_SMALL.
        const uint32_t copied = std::min<uint32_t>(size, static_cast<uint32_t>(msg.DataBufferSize));
        msg.ProtocolID = m_ProtocolId;
        msg.MsgHandle = msgHandle;
        msg.RxStatus = 0;
        msg.TxFlags = 0;
        msg.Timestamp = entry.Timestamp;
        msg.DataLength = copied;
        msg.ExtraDataIndex = copied;
        if (msg.DataBuffer != nullptr && copied > 0)
            std::memcpy(msg.DataBuffer, entry.Data.Data(), copied);
        // Counted before the size check, so a shortened datagram is included in the result.
        ++read;
        if (copied < size) {
            status = ERR_BUFFER_TOO_SMALL;
            break;
        }
        // Looks at what is still waiting after this message: 1024 is accepted, while 1025 flags
        // this message and stops the read.
        if (CountRxMsgs() > kMaxQueuedDatagrams) {
            msg.RxStatus |= BUFFER_OVERFLOW;
            status = ERR_BUFFER_OVERFLOW;
            break;
        }
    }
    *numMsgs = read;
    if (read == 0)
        return status == STATUS_NOERROR ? ERR_BUFFER_EMPTY : status;
    // A lost socket or port replaces any earlier status, including overflow, although the messages
    // read remain valid.
    if (!IsSocketUp())
        return kErrSocketNotConnected;
    if (!IsEthPortUp())
        return kErrLinkDown;
    return status;
}

// Looks at the queue without removing anything; the length is 0 when no data message is waiting.
int32_t UdpProtocolChannel::GetFirstMsgLength(unsigned long* length) {
    if (length == nullptr)
        return ERR_NULL_PARAMETER;
    uint32_t value = 0;
    {
        std::lock_guard<std::mutex> lock(m_RxLock);
        for (const RxQueueItem& item : m_RxQueue) {
            if (item.Complete == 0)
                continue;
            // The length is the big-endian number at bytes 11 to 14: 00 00 00 2A gives 42. A
            // shorter frame gives 0, and the search still ends at it.
            if (item.Frame.Size() >= 16)
                value = Be32(item.Frame, 11);
            break;
        }
    }
    *length = value;
    LOG_WRITE(1, "First Msg Len:%d", static_cast<int>(value));
    return STATUS_NOERROR;
}

}  // namespace pelloran50
