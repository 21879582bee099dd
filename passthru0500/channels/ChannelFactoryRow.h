#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "passthru0500/base/INioCallback.h"

namespace pelloran50 {

// One row of a channel factory: the class that serves a ProtocolID. The class
// carries its own facts (ChannelFacts); the row only names it.
template <class Channel>
struct ChannelFactoryRow {
    uint32_t ProtocolId;
    std::unique_ptr<Channel> (*Make)(INioCallback* device);
};

// The maker of a row for class `Made`.
template <class Channel, class Made>
std::unique_ptr<Channel> MakeChannelOf(INioCallback* device) {
    return std::make_unique<Made>(device);
}

// A new, unconnected object of the row for the ProtocolID; none when no row
// has it.
template <class Channel>
std::unique_ptr<Channel> MakeByRow(std::span<const ChannelFactoryRow<Channel>> rows, uint32_t protocolId,
                                   INioCallback* device) {
    for (const ChannelFactoryRow<Channel>& row : rows) {
        if (row.ProtocolId == protocolId)
            return row.Make(device);
    }
    return nullptr;
}

}  // namespace pelloran50
