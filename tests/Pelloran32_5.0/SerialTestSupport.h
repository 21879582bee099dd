#pragma once

// Physical channels of the serial lines made and connected as the device's
// channel table does it, against the box stand-in.

#include <memory>
#include <vector>

#include "passthru0500/channels/BasePhysicalProtocolChannel.h"
#include "passthru0500/channels/PhysicalChannelFactory.h"
#include "tests/Pelloran32_5.0/CanTestSupport.h"

namespace channeltest {

class SerialChannels {
public:
    explicit SerialChannels(BoxStandIn& box) : m_Box(box) {}

    pelloran50::BasePhysicalProtocolChannel& Make(uint32_t protocolId, uint32_t flags = 0) {
        pelloran50::BasePhysicalProtocolChannel* made =
            pelloran50::MakePhysicalChannelObject(protocolId, &m_Box).release();
        EXPECT_NE(made, nullptr);
        // Ownership passes to the list here, so the raw pointer stays valid for the rest of the
        // setup and for the returned reference.
        m_Channels.emplace_back(made);
        made->SetProtocolId(protocolId);
        made->SetFlags(flags);
        made->SetChannelId(1u << 16);
        made->SetBoxChannel(1);
        m_Box.AttachAt(1, made);
        return *made;
    }
    static int32_t Connect(pelloran50::BasePhysicalProtocolChannel& channel, uint32_t rate,
                           std::vector<unsigned long> pins, uint32_t connector = 1) {
        // The pin list is a local copy, so its address holds for this call only; with no pins the
        // channel gets count 0 and a null list.
        return channel.Connect(channel.ProtocolId(), channel.Flags(), rate, connector,
                               static_cast<uint32_t>(pins.size()), pins.empty() ? nullptr : pins.data());
    }
    pelloran50::BasePhysicalProtocolChannel& Open(uint32_t protocolId, uint32_t rate,
                                                  std::vector<unsigned long> pins, uint32_t flags = 0) {
        pelloran50::BasePhysicalProtocolChannel& channel = Make(protocolId, flags);
        EXPECT_EQ(Connect(channel, rate, pins), 0);
        m_Box.Forget();
        return channel;
    }

    static uint32_t Get(pelloran50::BaseProtocolChannel& channel, uint32_t id) {
        // The preset 0xDEAD makes a GetConfig that reports success without writing a value show up
        // in the caller's comparison.
        SCONFIG config{id, 0xDEAD};
        SCONFIG_LIST list{1, &config};
        EXPECT_EQ(channel.GetConfig(&list, nullptr), 0);
        return static_cast<uint32_t>(config.Value);
    }
    static int32_t Queue(pelloran50::BaseProtocolChannel& channel, uint32_t protocolId,
                         std::vector<uint8_t> data, int mode = 0) {
        PASSTHRU_MSG msg{};
        msg.ProtocolID = protocolId;
        msg.DataBuffer = data.data();
        msg.DataLength = msg.DataBufferSize = data.size();
        if (mode == 1) {
            uint32_t counter = 0;
            // The message's handle stays in this local and is dropped, so a caller learns the
            // status but cannot name the periodic message afterwards.
            return channel.StartPeriodicMsg(channel.ChannelId(), &msg, &counter, 100);
        }
        unsigned long count = 1;
        return channel.QueueMsgs(channel.ChannelId(), &msg, &count);
    }
    // The message read after pushing one received frame; DataLength 0xFFFF
    // when none was read.
    static PASSTHRU_MSG ReadOne(pelloran50::BaseProtocolChannel& channel, uint8_t code, uint32_t flagWord,
                                const Bytes& data, std::vector<uint8_t>& buffer) {
        // Nineteen bytes go ahead of the data: five of header, three 32-bit words and the length,
        // high byte first. 300 data bytes give the length 01 2C.
        channel.PushRecvFrame(
            Of(Cat({{0x80, 0x09, 0x08, 0x01, code},
                    BE32(0),
                    BE32(9),
                    BE32(flagWord),
                    {static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())},
                    data})),
            0);
        // The returned message points into the caller's buffer, so another call with the same
        // buffer overwrites what the earlier message shows.
        buffer.assign(64, 0);
        PASSTHRU_MSG msg{};
        msg.DataBuffer = buffer.data();
        msg.DataBufferSize = buffer.size();
        unsigned long count = 1;
        // With a timeout of 0 the frame has to be readable as soon as PushRecvFrame returns.
        if (channel.ReadMsgs(channel.ChannelId(), &msg, &count, 0) != 0)
            msg.DataLength = 0xFFFF;
        return msg;
    }
    // 40 09 08 ch code flag-word length data.
    static Bytes Transmit(uint8_t code, const Bytes& data) {
        return Cat({{0x40, 0x09, 0x08, 0x01, code},
                    BE32(0),
                    {static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())},
                    data});
    }

private:
    BoxStandIn& m_Box;
    std::vector<std::unique_ptr<pelloran50::BasePhysicalProtocolChannel>> m_Channels;
};

}  // namespace channeltest
