#pragma once

#include <array>
#include <string_view>
#include <vector>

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

// Serial-number prefixes of the maker's boxes, tested in this order: a serial
// number that begins with one of them is a supported box.
inline constexpr std::array<std::string_view, 21> SerialPrefixList{
    "91120", "91121", "91150", "91151", "91160", "91170", "98760", "98765", "98860", "98861", "98862",
    "98863", "98870", "QMK01", "QMK02", "QMK03", "FWD01", "FWD02", "FWD03", "TZS01", "TZS02"};

}  // namespace kestrune
