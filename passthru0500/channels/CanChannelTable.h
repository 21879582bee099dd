#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "passthru0500/base/INioCallback.h"

namespace pelloran50 {

class CanGeneralParameConfig;

// A carrier channel (J1939 or TP 2.0) riding on the owner of a CAN-table
// entry.
struct CanChannelBinding {
    uint8_t InUse = 0;
    uint32_t ChannelId = 0;                     // the carrier's channel id
    CanGeneralParameConfig* Carrier = nullptr;  // not owned
    void Clear() { *this = CanChannelBinding(); }
};

// One of the box's CAN controller resources. Entry i is selected in the box
// with the value i + 1.
struct CanChannelEntry {
    uint8_t InUse = 0;
    CanGeneralParameConfig* Owner = nullptr;  // the owning physical channel, not owned
    uint32_t OwnerChannelId = 0;
    // [0] the J1939 carrier, [1] the TP 2.0 carrier riding on the owner.
    CanChannelBinding Bindings[2];
    void Reset() { *this = CanChannelEntry(); }
};

inline constexpr int kCanChannelEntries = 5;

// The CAN resources of one device: which channel holds which controller.
// Claims (with the moves they cause) and releases hold Lock from start to
// end, box exchanges included, so that two connects never interleave.
struct CanChannelTable {
    std::recursive_mutex Lock;
    CanChannelEntry Entries[kCanChannelEntries];
};

// The table of `device`, made on first use; a channel keeps it for its life.
std::shared_ptr<CanChannelTable> CanChannelTableOf(INioCallback* device);

// For each entry in use with an owner: with `all`, reset it; when the owner's
// channel id is `channelId`, reset it and stop; else clear the first binding
// in use whose carrier has that channel id. Takes the table's lock.
void ReleaseCanChannelEntry(CanChannelTable& table, uint32_t channelId, bool all);

// When a device's channel table goes: frees every entry of that device's
// table and forgets the table (channels that still hold it keep an empty
// one). Other devices' entries are not touched.
void ReleaseDeviceCanChannels(INioCallback* device);

}  // namespace pelloran50
