#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/BaseLogcalProtocolChannel.h"
#include "passthru0500/channels/StreamDataBuffer.h"

namespace pelloran50 {

// The library's extended statuses of the Ethernet and IP channels.
constexpr int32_t kErrActivationLine = 0x10001;      // the activation line process fails
constexpr int32_t kErrIncorrectState = 0x10003;      // the physical channel is not configured correctly
constexpr int32_t kErrLinkDown = 0x10005;            // the Ethernet link is down
constexpr int32_t kErrStack = 0x10006;               // a general stack error
constexpr int32_t kErrSocketNotConnected = 0x10007;  // the socket is not connected or lost its connection
constexpr int32_t kErrConnectFailed = 0x10008;       // no connection with the remote endpoint
constexpr int32_t kErrRemoteClosed = 0x1000A;        // the remote host closed the connection
constexpr int32_t kErrLinkUp = 0x1000B;  // the link is up (or, for UDP, the socket is not connected)

// Whether the box reports its vehicle Ethernet link up (its 7E 5F link
// notifications, which the Ethernet channel takes); process-wide, cleared by
// every Ethernet connect.
bool IsEthPortUp();
void SetEthPortUp(bool up);

// Sends a request to the box's system side (3E ..., reply 7E ...) and waits up
// to timeoutMs for the reply; a reply that is not final (byte finalAt not 2)
// is followed by a second wait of secondTimeoutMs for the final one, which
// then replaces the payload. 0; 9 when no (final) reply came.
int32_t ExchangeFinalReply(BaseProtocolChannel& channel, ByteBuffer& payload, uint32_t timeoutMs,
                           uint32_t secondTimeoutMs, uint32_t finalAt = 2);

// The logical channels of the box's IP stack share this: a received 7E frame
// (whole) is queued as a payload for the reply waits and readers.
class IpLogicalChannel : public BaseLogcalProtocolChannel {
public:
    explicit IpLogicalChannel(INioCallback* device);
    // The payload between the frame's header and checksum: dropped when its
    // second byte is 5B (the box's copy of a send); else queued, complete
    // when it is 7E 5C data, and the readers woken.
    virtual void PushRecvIpFrame(const ByteBuffer& frame);

protected:
    void QueueIpPayload(ByteBuffer payload, uint8_t sequence);
};

// Channels of the Ethernet tree that carry no periodic messages and no
// filters: those operations answer 1 (not supported).
template <class Base>
class WithoutPeriodicsOrFilters : public Base {
public:
    using Base::Base;
    int32_t StartPeriodicMsg(uint32_t, const PASSTHRU_MSG*, uint32_t*, uint32_t) override {
        return ERR_NOT_SUPPORTED;
    }
    int32_t StopPeriodicMsg(uint32_t, uint32_t) override { return ERR_NOT_SUPPORTED; }
    int32_t StartMsgFilter(uint32_t, uint32_t, const PASSTHRU_MSG*, const PASSTHRU_MSG*,
                           unsigned long*) override {
        return ERR_NOT_SUPPORTED;
    }
    int32_t StopMsgFilter(uint32_t, uint32_t) override { return ERR_NOT_SUPPORTED; }
};

// ... and that carry no messages either.
template <class Base>
class WithoutMessages : public WithoutPeriodicsOrFilters<Base> {
public:
    using WithoutPeriodicsOrFilters<Base>::WithoutPeriodicsOrFilters;
    int32_t QueueMsgs(uint32_t, PASSTHRU_MSG*, unsigned long*) override { return ERR_NOT_SUPPORTED; }
    int32_t ReadMsgs(uint32_t, PASSTHRU_MSG*, unsigned long*, uint32_t) override { return ERR_NOT_SUPPORTED; }
};

class IpSocketChannel;

// IP4_LOGICAL (0x8203) on an Ethernet channel: the box's IPv4 address and the
// TCP and UDP sockets created on it. Messages, filters and periodic messages
// answer 1.
class Ipv4ProtocolChannel : public WithoutMessages<IpLogicalChannel> {
public:
    explicit Ipv4ProtocolChannel(INioCallback* device);
    ~Ipv4ProtocolChannel() override;

    // descriptor: IP4_CHANNEL_DESCRIPTOR. 0x10005 while the link is down, 39
    // without a descriptor, 6 for Flags, 4 for an AddressType above 3; then
    // 3E 50 (0x10005 for box status 2, 0x10006 for another, 9 silent).
    int32_t Connect(uint32_t protocolId, uint32_t flags, void* descriptor) override;
    // A socket: descriptor TCP_CLIENT_CHANNEL_DESCRIPTOR or
    // UDP_CHANNEL_DESCRIPTOR; 0x10005, 0x10003, 6, 21, 39 for the checks;
    // 0x10008 when the box does not open the socket. On 0 *channelId = the
    // box's socket id | 0x80000000.
    int32_t LogicalConnect(uint32_t protocolId, uint32_t flags, void* descriptor,
                           unsigned long* channelId) override;
    // A socket's Disconnect, then it goes. 2 for an id without bit 31 or an
    // unknown socket; the socket's status (the socket kept) when not 0.
    int32_t LogicalDisconnect(uint32_t channelId) override;
    // 3E 5A 12; on 0 every socket goes.
    int32_t Disconnect(uint32_t channelId) override;
    // IP4_SOCKET_TOS and IP4_SOCKET_TTL: every value is checked before any is
    // applied (5 for a value above 255, nothing changed); changed values go
    // into the table, 3E 56 carries the table's TOS and TTL, and the table is
    // restored when the box refuses them or stays silent (9). 0x10005 while
    // the link is down; 4 for null. The caller holds the configuration turn.
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;
    // IP4_GET_ADDRESS_INFO: 3E 51 into the record. 4 for null; the
    // exchange's status.
    int32_t GetAddressInfo(IP4_ADDRESS_INFO* info);

    // The socket with that box id (held for the caller); none when unknown.
    std::shared_ptr<IpSocketChannel> GetSocketChannel(uint32_t socketId);
    size_t SocketCount();

private:
    std::mutex m_SocketLock;  // guards m_Sockets
    std::unordered_map<uint32_t, std::shared_ptr<IpSocketChannel>> m_Sockets;
};

// A TCP or UDP socket inside the box: logicalId = the box's socket id.
class IpSocketChannel : public WithoutPeriodicsOrFilters<IpLogicalChannel> {
public:
    IpSocketChannel(INioCallback* device, uint8_t kind);
    // Sockets are made connected by their IPv4 parent; nothing to do.
    int32_t Connect(uint32_t, uint32_t, void*) override { return STATUS_NOERROR; }
    // 3E 5A 13 with the socket id; 9 when the box refuses or stays silent.
    int32_t Disconnect(uint32_t channelId) override;
    // GET_SOCKET_STATE: *state 2 (connected) or 0 after 3E 59, which also
    // sets the socket's up flag; 0 while the link is down. 4 for null;
    // 0x10007 when the box does not answer.
    int32_t GetSocketState(unsigned long* state);

    uint32_t SocketId() const { return m_LogicalId; }

protected:
    // The send payload 3E 5B id kind word 00000000 length data clock.
    ByteBuffer BuildSendPayload(uint32_t word, const uint8_t* data, uint32_t length) const;

    const uint8_t m_Kind;  // 2 TCP, 1 UDP
};

// TCP_CLIENT_LOGICAL (0x8206): a byte stream. QueueMsgs sends one message's
// bytes; ReadMsgs takes *numMsgs bytes from the stream buffer into the first
// message.
class TcpProtocolChannel : public IpSocketChannel {
public:
    explicit TcpProtocolChannel(INioCallback* device);
    int32_t Disconnect(uint32_t channelId) override;
    int32_t QueueMsgs(uint32_t channelId, PASSTHRU_MSG* msgs, unsigned long* numMsgs) override;
    int32_t ReadMsgs(uint32_t channelId, PASSTHRU_MSG* msgs, unsigned long* numMsgs,
                     uint32_t timeoutMs) override;
    // TCP_RX_DATALENGTH reads as the bytes waiting in the stream buffer.
    int32_t GetConfig(SCONFIG_LIST* list, void* unused) override;
    int32_t ClearRxBuffer() override;
    // Data (7E 5C) goes into the stream buffer; a malformed one is dropped
    // with a log line. Other frames are queued.
    void PushRecvIpFrame(const ByteBuffer& frame) override;

    StreamDataBuffer& Stream() { return m_Stream; }

private:
    StreamDataBuffer m_Stream;
};

// UDP_LOGICAL (0x8205): datagrams, each carrying the remote address and port
// in its first 6 bytes.
class UdpProtocolChannel : public IpSocketChannel {
public:
    explicit UdpProtocolChannel(INioCallback* device);
    int32_t QueueMsgs(uint32_t channelId, PASSTHRU_MSG* msgs, unsigned long* numMsgs) override;
    int32_t ReadMsgs(uint32_t channelId, PASSTHRU_MSG* msgs, unsigned long* numMsgs,
                     uint32_t timeoutMs) override;
    // GET_DATALENGTH_IN_FIRST_PTMSG: the data length of the first datagram
    // waiting (0 when none). 4 for null.
    int32_t GetFirstMsgLength(unsigned long* length);
};

}  // namespace pelloran50
