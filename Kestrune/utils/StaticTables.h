#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "Kestrune/utils/SerialPrefixes.h"
#include "common/SettingsStore.h"

namespace kestrune {

// The rows of the device manager's settings table: the shared settings file's
// keys without the interface libraries' four time-out compensations. Kinds
// and defaults are the shared table's (common::ConfigKeyTable).
inline constexpr std::array<std::string_view, 9> kDeviceManagerSettingKeys{
    "TransferType", "Printf", "LogFile", "LogFilePath", "Loader", "Name", "Addr", "AddrEx", "serial"};

// The default settings table, in the order above. Built on first use, never
// changed; any thread.
const std::vector<common::ConfigKeyEntry>& DefaultSettingsTable();

// Product-family names that the online version query sends, by device family
// (0 to 4); indexes 3 and 4 are empty.
inline constexpr std::array<std::string_view, 5> SoftNameList{"ULMERA_Quillmark", "ULMERA_Ferrowind",
                                                              "ULMERA_Quillmark", "", ""};
inline constexpr std::array<std::string_view, 5> SystemNameList{"Quillmark_System", "Ferrowind_System",
                                                                "TAZU_SYSTEM", "", ""};

// Serial-number prefixes of the supported boxes, tested in this order: a
// serial number that begins with one of them is a supported box. A range over
// the program's prefix file (SerialPrefixes().supportedPrefixes), read on
// first use; empty when the file is missing or broken.
struct SerialPrefixRange {
    std::vector<std::string>::const_iterator begin() const {
        return SerialPrefixes().supportedPrefixes.begin();
    }
    std::vector<std::string>::const_iterator end() const { return SerialPrefixes().supportedPrefixes.end(); }
};
inline constexpr SerialPrefixRange SerialPrefixList{};

}  // namespace kestrune
