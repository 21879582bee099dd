#pragma once

// What the channel-base tests of the 05.00 library share: byte helpers and a
// stand-in for the device with the box behind it, which records every request
// a channel queues and answers the 40 09 commands the way a test scripts them.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "passthru0500/channels/BasePhysicalProtocolChannel.h"
#include "passthru0500/channels/BaseLogcalProtocolChannel.h"
#include "passthru0500/channels/BaseProtocolChannel.h"
#include "passthru0500/channels/ChannelFacts.h"
#include "passthru0500/channels/LogicalChannelFactory.h"
#include "passthru0500/channels/PhysicalChannelFactory.h"
#include "passthru0500/base/ByteBuffer.h"
#include "passthru0500/base/INioCallback.h"

namespace channeltest {

using Bytes = std::vector<uint8_t>;

inline pelloran50::ByteBuffer Of(const Bytes& bytes) {
    return pelloran50::ByteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

inline Bytes BytesOf(const pelloran50::ByteBuffer& buffer) {
    Bytes out;
    for (uint32_t i = 0; i < buffer.Size(); ++i)
        out.push_back(buffer.At(i));
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline Bytes BE32(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The facts of the library's own class for the ProtocolID (its physical class,
// else its logical one); defaults when there is none. A stand-in that plays a
// channel of that ProtocolID takes them as its own.
inline pelloran50::ChannelFacts LibraryFactsFor(uint32_t protocolId) {
    static pelloran50::INioCallback device;  // outlives every channel made on it
    std::unique_ptr<pelloran50::BaseProtocolChannel> channel =
        pelloran50::MakePhysicalChannelObject(protocolId, &device);
    if (!channel)
        channel = pelloran50::MakeLogicalChannelObject(protocolId, &device);
    if (!channel)
        return {};
    channel->SetProtocolId(protocolId);
    return channel->Facts();
}

// The payload of a box frame 55 AA F0 F8 L(2) seq payload XOR, after checking
// the frame's header, length and checksum.
inline Bytes PayloadOfFrame(const Bytes& frame) {
    EXPECT_GE(frame.size(), 8u);
    if (frame.size() < 8)
        return {};
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0x55, 0xAA, 0xF0, 0xF8}));
    const size_t length = (frame[4] << 8) | frame[5];
    EXPECT_EQ(length + 7, frame.size());
    uint8_t xorSum = 0;
    for (size_t i = 2; i + 1 < frame.size(); ++i)
        xorSum ^= frame[i];
    EXPECT_EQ(xorSum, frame.back());
    return Bytes(frame.begin() + 7, frame.end() - 1);
}

// What the box answers to one request: the reply payload, or none (silence).
using Responder = std::function<std::optional<Bytes>(const Bytes& request)>;

// 80 09 sub ch code followed by `tail`: the reply header of the request.
inline Responder ReplyWith(Bytes tail) {
    return [tail](const Bytes& request) -> std::optional<Bytes> {
        Bytes reply{0x80, 0x09, request.at(2), request.at(3), request.at(4)};
        reply.insert(reply.end(), tail.begin(), tail.end());
        return reply;
    };
}
// The usual reply: the 32-bit box status at offset 5.
inline Responder StatusReply(uint32_t status) {
    return ReplyWith(BE32(status));
}
inline Responder Silence() {
    return [](const Bytes&) -> std::optional<Bytes> { return std::nullopt; };
}

// The logical child a request of the CAN group names (0: the physical
// channel), as the box marks its reply for the device's routing: the child
// byte of the logical forms of 03, 04, 08 and 0B, the target cell of 06.
inline uint32_t ChildNamedBy(const Bytes& request) {
    const uint8_t code = request.size() > 4 ? request[4] : 0;
    if (code != 4 && code != 14 && code != 17 && code != 43)
        return 0;
    switch (request[2]) {
        case 0x03:
        case 0x08:
        case 0x0B:
            return request.size() > 5 ? request[5] : 0;
        case 0x04:
            return request.size() == 8 ? request[5] : 0;
        case 0x06:
            if (request.size() >= 12 && request[6] == 0x11 && request[7] == 0x11)
                return (request[8] << 24) | (request[9] << 16) | (request[10] << 8) | request[11];
            return 0;
        default:
            return 0;
    }
}

// The device with the box behind it. Every frame a channel queues is recorded
// as its payload; a 40 09 request other than a transmission (40 09 08) is
// answered at once by the responder of its sub-command (box status 0 when
// none is set), into the receive queue of the channel the device would route
// the reply to: the channel attached for the request's box channel (else the
// one attached without), or its logical child that the request names.
class BoxStandIn : public pelloran50::INioCallback {
public:
    BoxStandIn() { SetRunning(true); }

    void Attach(pelloran50::BaseProtocolChannel* channel) { m_Channel = channel; }
    void AttachAt(uint8_t boxChannel, pelloran50::BaseProtocolChannel* channel) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_ByBoxChannel[boxChannel] = channel;
    }
    void Answer(uint8_t sub, Responder responder) { m_Responders[sub] = std::move(responder); }

    void QueueSendFrame(pelloran50::SendFrameItem item) override {
        // Taken at once, as by a box that always reads.
        if (item.Ticket != nullptr)
            item.Ticket->Leave();
        const Bytes payload = PayloadOfFrame(BytesOf(item.Frame));
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Requests.push_back(payload);
            m_Sequences.push_back(item.Frame.At(6));
        }
        // Transmissions are answered only when a test scripts what the bus
        // says back.
        if (payload.size() < 5 || payload[0] != 0x40 || payload[1] != 0x09 ||
            (payload[2] == 0x08 && m_Responders.count(0x08) == 0))
            return;
        pelloran50::BaseProtocolChannel* target = Route(payload);
        if (target == nullptr)
            return;
        const auto responder = m_Responders.find(payload[2]);
        const std::optional<Bytes> reply =
            responder != m_Responders.end() ? responder->second(payload) : StatusReply(0)(payload);
        // With the request's sequence byte, as the box answers.
        if (reply)
            target->PushRecvFrame(Of(*reply), 0, item.Frame.At(6));
    }
    bool RemovePeriodicMsg(uint32_t channelId, uint32_t msgId, bool single) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Removed.push_back({channelId, msgId, single});
        return true;
    }
    uint32_t ReadBoxTimestamp() override { return m_BoxClock; }
    bool TakeSendRoom(size_t) override { return m_HasRoom.load(); }

    std::vector<Bytes> Requests() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Requests;
    }
    // The sub-commands of the 40 09 requests, in order.
    std::vector<uint8_t> Subs() {
        std::vector<uint8_t> subs;
        for (const Bytes& request : Requests())
            subs.push_back(request.size() > 2 ? request[2] : 0);
        return subs;
    }
    // The sequence bytes of the recorded requests' frames, in order.
    std::vector<uint8_t> Sequences() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Sequences;
    }
    void Forget() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Requests.clear();
        m_Sequences.clear();
    }
    // Answers the recorded request `payload`, whose frame carried
    // `sequence`, with `reply` now, as the box answers late.
    void AnswerLate(const Bytes& payload, uint8_t sequence, const Bytes& reply) {
        if (pelloran50::BaseProtocolChannel* target = Route(payload))
            target->PushRecvFrame(Of(reply), 0, sequence);
    }

    struct Removal {
        uint32_t channelId;
        uint32_t msgId;
        bool single;
    };
    std::vector<Removal> m_Removed;
    uint32_t m_BoxClock = 0x1234;
    // Whether the send queue takes an application's message.
    std::atomic<bool> m_HasRoom{true};

private:
    pelloran50::BaseProtocolChannel* Route(const Bytes& payload) {
        pelloran50::BaseProtocolChannel* physical = m_Channel;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            const auto found = m_ByBoxChannel.find(payload[3]);
            if (found != m_ByBoxChannel.end())
                physical = found->second;
        }
        const uint32_t child = ChildNamedBy(payload);
        if (child == 0 || physical == nullptr)
            return physical;
        auto* parent = dynamic_cast<pelloran50::BasePhysicalProtocolChannel*>(physical);
        if (parent == nullptr)
            return physical;
        pelloran50::BaseProtocolChannel* logical = parent->GetLogicalChannel(child);
        return logical != nullptr ? logical : physical;
    }

    std::mutex m_Mutex;
    pelloran50::BaseProtocolChannel* m_Channel = nullptr;
    std::map<uint8_t, pelloran50::BaseProtocolChannel*> m_ByBoxChannel;
    std::map<uint8_t, Responder> m_Responders;
    std::vector<Bytes> m_Requests;
    std::vector<uint8_t> m_Sequences;
};

}  // namespace channeltest
