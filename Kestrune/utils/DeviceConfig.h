#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The device manager's side of the settings file that it shares with the two
// interface libraries (common::SettingsFilePath(), section "Settings"): which
// transport and which box the user chose. Nothing is cached: every read goes
// to the file. Unlike the libraries' reader, an absent integer reads as the
// caller's default (0 for DeviceConfig), never -1. Any thread; each key read
// or write is one file operation.

// Texts hold at most 127 characters.
struct DeviceConfig {
    int32_t TransferType = 0;  // 0 serial, 1 and 3 TCP, 4 Bluetooth
    int32_t Printf = 0;
    int32_t LogFile = 0;
    std::string LogFilePath;
    int32_t Loader = 0;
    std::string Name;
    uint32_t Addr = 0;    // IPv4 address in network order read little-endian, or the low half of a
                          // Bluetooth address
    uint32_t AddrEx = 0;  // the high half of a Bluetooth address
    std::string serial;   // the tty of the serial transport
};

// The key's integer, or defaultValue when the key is absent or empty.
int32_t readSettingInt(std::string_view key, int32_t defaultValue);
// The key's text (at most 127 characters), "" when absent.
std::string readSettingText(std::string_view key);
// Writes the value as unsigned decimal ("%u"). 0, or -1 when the write fails
// (for example the config folder is missing).
int writeSettingInt(std::string_view key, int32_t value);
int writeSettingText(std::string_view key, std::string_view text);

// Reads the nine keys: absent integers 0, absent texts "". Returns 0.
int ReadDeviceConfig(DeviceConfig& config);
// Writes the nine keys; single failures are not reported. Returns 0.
int WriteDeviceConfig(const DeviceConfig& config);

// One row of the in-memory settings table: key, kind (common::kConfigKindInt
// or kConfigKindText) and the current value.
struct SettingRow {
    std::string key;
    int32_t kind = 0;
    int32_t intValue = 0;
    std::string textValue;
};

// The process-wide in-memory settings table, starting as DefaultSettingsTable.
class SettingsTable {
public:
    static SettingsTable& instance();
    std::vector<SettingRow> rows() const;
    // Sets the value of an existing row; false for an unknown key.
    bool setInt(std::string_view key, int32_t value);
    bool setText(std::string_view key, std::string_view value);

private:
    SettingsTable();
    mutable std::mutex m_Mutex;
    std::vector<SettingRow> m_Rows;
};

// Without the settings file: writes the table's rows (writeDefaultSettings)
// and returns 1. With it: every row whose key the file holds with another
// value takes the file's value; returns 0.
int LoadSettings();
// Writes every row of the in-memory table with its current value; single
// failures are not reported. Returns 1.
int writeDefaultSettings();

// Where the device manager finds the box and its discovery answers. Each is a
// key of section "Settings" that the default file does not list; absent or
// empty, the box's own value counts. Tests point them at loopback. Read at
// every call.
inline constexpr std::string_view kBoxAddressKey = "BoxAddress";        // dotted IPv4, "192.168.100.1"
inline constexpr std::string_view kBoxSystemPortKey = "BoxSystemPort";  // 22400
inline constexpr std::string_view kBoxDataPortKey = "BoxDataPort";      // 22488
inline constexpr std::string_view kDiscoveryPortKey = "DiscoveryPort";  // 22536 (UDP)
// The box's default address in network byte order (a text that is not a
// dotted IPv4 address counts as absent).
uint32_t boxDefaultAddress();
int boxSystemPort();
int boxDataPort();
int discoveryPort();

// The device name of the 04.04 library's J2534 registration; "" without one.
std::string ReadRegistryDeviceName();

// The main window's holder of one file path; it has no other use.
class CIniFile {
public:
    virtual ~CIniFile() = default;
    std::string m_Path;
};

}  // namespace kestrune
