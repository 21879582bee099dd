/*
 * Maps a device pointer to its shared table of CAN controller entries and empties entries when a
 * channel or the device goes. Lookup creates the table and hands out shared ownership, so a table
 * erased from the map lives on in its holders. The map and each table have separate locks.
 */
#include "passthru0500/channels/CanChannelTable.h"

#include <map>

namespace pelloran50 {
namespace {

std::mutex g_TablesLock;  // guards g_Tables
std::map<INioCallback*, std::shared_ptr<CanChannelTable>> g_Tables;

}  // namespace

std::shared_ptr<CanChannelTable> CanChannelTableOf(INioCallback* device) {
    std::lock_guard<std::mutex> lock(g_TablesLock);
    std::shared_ptr<CanChannelTable>& table = g_Tables[device];
    // operator[] has just inserted a null pointer for an unknown device.
    if (!table)
        table = std::make_shared<CanChannelTable>();
    return table;
}

void ReleaseCanChannelEntry(CanChannelTable& table, uint32_t channelId, bool all) {
    std::lock_guard<std::recursive_mutex> lock(table.Lock);
    for (CanChannelEntry& entry : table.Entries) {
        if (entry.InUse == 0 || entry.Owner == nullptr)
            continue;
        if (all) {
            entry.Reset();
            continue;
        }
        if (entry.OwnerChannelId == channelId) {
            entry.Reset();
            return;
        }
        for (CanChannelBinding& binding : entry.Bindings) {
            if (binding.InUse != 0 && binding.Carrier != nullptr && binding.ChannelId == channelId) {
                binding.Clear();
                break;
            }
        }
    }
}

void ReleaseDeviceCanChannels(INioCallback* device) {
    std::shared_ptr<CanChannelTable> table;
    {
        std::lock_guard<std::mutex> lock(g_TablesLock);
        const auto found = g_Tables.find(device);
        if (found == g_Tables.end())
            return;
        table = found->second;
        g_Tables.erase(found);
    }
    // Runs after g_TablesLock is dropped, so a slow claim holding the table's lock cannot block
    // lookups for other devices.
    ReleaseCanChannelEntry(*table, 0, true);
}

}  // namespace pelloran50
