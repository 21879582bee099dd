/*
 * Builds the default settings rows once, in key order, from the shared configuration table.
 */
#include "Kestrune/utils/StaticTables.h"

namespace kestrune {

const std::vector<common::ConfigKeyEntry>& DefaultSettingsTable() {
    static const std::vector<common::ConfigKeyEntry> table = [] {
        std::vector<common::ConfigKeyEntry> rows;
        for (std::string_view key : kDeviceManagerSettingKeys) {
            const common::ConfigKeyItem* item = common::ConfigKeyTable::Get().Find(key);
            // A key the shared table does not know gets no row, so the result can be shorter than
            // the key list.
            if (item != nullptr)
                rows.push_back({std::string(key), *item});
        }
        return rows;
    }();
    return table;
}

}  // namespace kestrune
