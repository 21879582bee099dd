#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace common {

// The settings file that the two interface libraries and the device manager share, section "Settings".
// Free functions over the INI engine. The single-key reads go to the file every time; LoadGlobalPara
// keeps its last reading and reads the file again only when the file changed (another file in its
// place, another size or modification time), so a change made by another program still counts at the
// next load. Any thread may call them; the INI engine serialises writers and readers never see a
// half-written file.

inline constexpr std::string_view kSettingsSection = "Settings";

// Values are stored as UTF-8 text; at most this many characters of a text value are read.
inline constexpr std::size_t kConfigTextChars = 127;

// MapPath("C:\\Kestrune\\config\\paramsConfig.ini").
std::filesystem::path SettingsFilePath();

inline constexpr int32_t kConfigKindInt = 0;
inline constexpr int32_t kConfigKindText = 1;

struct ConfigKeyItem {
    int32_t kind = kConfigKindInt;  // kConfigKindInt or kConfigKindText
    std::string key;
    int32_t intDefault = 0;
    std::string textDefault;
};

struct ConfigKeyEntry {
    std::string key;
    ConfigKeyItem item;
};

// The thirteen keys of the file with their kinds and defaults. Built on first use, never changed.
class ConfigKeyTable {
public:
    static const ConfigKeyTable& Get();

    // The row of a key (exact spelling), or nullptr.
    const ConfigKeyItem* Find(std::string_view key) const;
    // All rows; their order carries no meaning beyond giving the written file a stable layout.
    const std::vector<ConfigKeyEntry>& Entries() const { return m_Entries; }

private:
    ConfigKeyTable();

    std::vector<ConfigKeyEntry> m_Entries;
    std::unordered_map<std::string, std::size_t> m_Index;
};

// One reading of the file, owned by its caller. Text fields hold at most kConfigTextChars characters.
struct GlobalPara {
    int32_t TransferType = 0;
    int32_t Printf = 0;
    int32_t LogFile = 0;
    std::string LogFilePath;
    int32_t Loader = 0;
    std::string Name;
    uint32_t Addr = 0;
    uint32_t AddrEx = 0;
    std::string serial;
    int32_t usbRxTimeoutComp = 0;
    int32_t wifiRxTimeoutComp = 0;
    int32_t btRxTimeoutComp = 0;
    int32_t commTxTimeoutComp = 0;
};

// True when the settings file exists and is not a folder.
bool ConfigFileExists();

// True when section "Settings" holds key with a non-empty value.
bool HasConfigKey(std::string_view key);

// -1 when HasConfigKey(key) is false; otherwise the integer the value begins with (modulo 2^32, so
// "4294967295" reads -1). defaultValue then plays no part: a present key always has a value.
int32_t ReadConfigInt(std::string_view key, int32_t defaultValue);

// "" when HasConfigKey(key) is false; otherwise the value, at most kConfigTextChars characters.
std::string ReadConfigString(std::string_view key);

// Write the value ("%u" of the 32-bit value for integers, so -1 is stored as 4294967295; an empty text
// stores an empty value). 0 on success, -1 when the write fails (for example the folder is missing).
int WriteConfigInt(std::string_view key, int32_t value);
int WriteConfigString(std::string_view key, std::string_view text);

// Writes every row of ConfigKeyTable with its default; single failures are not reported. Returns 1.
int WriteDefaultConfig();

// 1 when the file did not exist and WriteDefaultConfig was run, 0 when it existed (it is then never
// written, even when keys are missing from it).
int InitConfigFile();

// Reads the thirteen keys into para; returns 0. Absent or empty integer keys give -1, except the four
// time-out compensations, which then take their defaults; absent texts give "". A file that has not
// changed since the last load (same identity, size and modification time) is not read again: the
// values of that load are given.
int LoadGlobalPara(GlobalPara& para);

// Writes TransferType, Printf, LogFile, Loader, Addr, AddrEx, then LogFilePath, Name, serial, in this
// order; the time-out compensations are not written, failures are not reported.
void SaveGlobalPara(const GlobalPara& para);

}  // namespace common
