#pragma once

// Channels of the CAN family made and connected the way the device's channel
// table does it, against the box stand-in.

#include <memory>
#include <vector>

#include "passthru0500/channels/CanGeneralParameConfig.h"
#include "passthru0500/channels/PhysicalChannelFactory.h"
#include "tests/Pelloran32_5.0/ChannelTestSupport.h"

namespace channeltest {

// Cells as they follow the count byte of a 40 09 06 request.
inline Bytes CellBytes(std::initializer_list<std::pair<uint16_t, uint32_t>> cells) {
    Bytes out;
    for (const auto& [id, value] : cells) {
        out.push_back(static_cast<uint8_t>(id >> 8));
        out.push_back(static_cast<uint8_t>(id));
        const Bytes v = BE32(value);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// 40 09 06 ch code n cells.
inline Bytes CellsRequest(uint8_t ch, uint8_t code,
                          std::initializer_list<std::pair<uint16_t, uint32_t>> cells) {
    return Cat({{0x40, 0x09, 0x06, ch, code, static_cast<uint8_t>(cells.size())}, CellBytes(cells)});
}
// 40 09 01 ch code pins rate 00.
inline Bytes SetupRequest(uint8_t ch, uint8_t code, uint16_t pins, uint32_t rate) {
    return Cat({{0x40, 0x09, 0x01, ch, code, static_cast<uint8_t>(pins >> 8), static_cast<uint8_t>(pins)},
                BE32(rate),
                {0x00}});
}
// The resource selection of entry `entry` on box channel `ch`.
inline Bytes SelectRequest(uint8_t ch, uint8_t code, uint32_t entry) {
    return CellsRequest(ch, code, {{0xF000, entry + 1}});
}

class CanChannels {
public:
    explicit CanChannels(BoxStandIn& box) : m_Box(box) {}

    // A new channel of the ProtocolID's class on box channel `ch`, known to
    // the stand-in, not yet connected.
    pelloran50::CanGeneralParameConfig& Make(uint32_t protocolId, uint8_t ch, uint32_t flags = 0) {
        auto* made = dynamic_cast<pelloran50::CanGeneralParameConfig*>(
            pelloran50::MakePhysicalChannelObject(protocolId, &m_Box).release());
        EXPECT_NE(made, nullptr);
        m_Channels.emplace_back(made);
        made->SetProtocolId(protocolId);
        made->SetFlags(flags);
        made->SetChannelId(static_cast<uint32_t>(ch) << 16);
        made->SetBoxChannel(ch);
        made->SetListenOnly((flags & 0x00800000) != 0);
        m_Box.AttachAt(ch, made);
        return *made;
    }
    // Connect on two J1962 pins (or the connector given).
    static int32_t Connect(pelloran50::CanGeneralParameConfig& channel, uint32_t rate, unsigned long pin1,
                           unsigned long pin2, uint32_t connector = 1) {
        const unsigned long pins[2] = {pin1, pin2};
        return channel.Connect(channel.ProtocolId(), channel.Flags(), rate, connector, 2, pins);
    }
    // Made and connected; a failed connect fails the test.
    pelloran50::CanGeneralParameConfig& Open(uint32_t protocolId, uint8_t ch, uint32_t rate,
                                             unsigned long pin1, unsigned long pin2, uint32_t flags = 0) {
        pelloran50::CanGeneralParameConfig& channel = Make(protocolId, ch, flags);
        EXPECT_EQ(Connect(channel, rate, pin1, pin2), 0);
        return channel;
    }

private:
    BoxStandIn& m_Box;
    std::vector<std::unique_ptr<pelloran50::CanGeneralParameConfig>> m_Channels;
};

}  // namespace channeltest
