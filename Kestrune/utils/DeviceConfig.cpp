/*
 * Reads and writes the program's settings in one section of the settings file and keeps a table of
 * them in memory. Small wrappers fix the file and section, and the other functions go through
 * them. LoadSettings either fills the table from an existing file or creates the file from the
 * table. The address and port getters read the file anew on each call and fall back to built-in
 * values when an entry is unusable.
 */
#include "Kestrune/utils/DeviceConfig.h"

#include <arpa/inet.h>

#include "Kestrune/utils/StaticTables.h"
#include "common/SettingsStore.h"
#include "platform/IniFile.h"
#include "platform/Registration.h"

namespace kestrune {
namespace {

constexpr std::size_t kTextBufferChars = common::kConfigTextChars + 1;

// Accepts 1 to 65535. An entry of 0, a negative number or 70000 yields the default, so callers
// need no range check.
int PortSetting(std::string_view key, int defaultPort) {
    const int port = readSettingInt(key, defaultPort);
    return port > 0 && port <= 0xFFFF ? port : defaultPort;
}

}  // namespace

int32_t readSettingInt(std::string_view key, int32_t defaultValue) {
    return platform::ReadIniInt(common::SettingsFilePath(), common::kSettingsSection, key, defaultValue);
}

std::string readSettingText(std::string_view key) {
    return platform::ReadIniString(common::SettingsFilePath(), common::kSettingsSection, key, "",
                                   kTextBufferChars);
}

int writeSettingInt(std::string_view key, int32_t value) {
    return common::WriteConfigInt(key, value);
}

int writeSettingText(std::string_view key, std::string_view text) {
    return common::WriteConfigString(key, text);
}

int ReadDeviceConfig(DeviceConfig& config) {
    config.TransferType = readSettingInt("TransferType", 0);
    config.Printf = readSettingInt("Printf", 0);
    config.LogFile = readSettingInt("LogFile", 0);
    config.Loader = readSettingInt("Loader", 0);
    // Settings are signed, addresses unsigned. The cast keeps the bits: 0xFFFFFFF0 is written by
    // WriteDeviceConfig as -16 and becomes the same address again here.
    config.Addr = static_cast<uint32_t>(readSettingInt("Addr", 0));
    config.AddrEx = static_cast<uint32_t>(readSettingInt("AddrEx", 0));
    config.LogFilePath = readSettingText("LogFilePath");
    config.Name = readSettingText("Name");
    config.serial = readSettingText("serial");
    return 0;
}

int WriteDeviceConfig(const DeviceConfig& config) {
    writeSettingInt("TransferType", config.TransferType);
    writeSettingInt("Printf", config.Printf);
    writeSettingInt("LogFile", config.LogFile);
    writeSettingText("LogFilePath", config.LogFilePath);
    writeSettingInt("Loader", config.Loader);
    writeSettingText("Name", config.Name);
    writeSettingInt("Addr", static_cast<int32_t>(config.Addr));
    writeSettingInt("AddrEx", static_cast<int32_t>(config.AddrEx));
    writeSettingText("serial", config.serial);
    return 0;
}

SettingsTable::SettingsTable() {
    for (const common::ConfigKeyEntry& entry : DefaultSettingsTable()) {
        m_Rows.push_back({entry.key, entry.item.kind, entry.item.intDefault, entry.item.textDefault});
    }
}

SettingsTable& SettingsTable::instance() {
    // Built on first use, and the language guarantees that this happens once even if several
    // threads arrive together.
    static SettingsTable table;
    return table;
}

std::vector<SettingRow> SettingsTable::rows() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Returns a copy, so callers can loop over it without holding the lock. LoadSettings calls
    // setInt and setText inside such a loop, which would deadlock if the lock were still held.
    return m_Rows;
}

// Changes only the table, not the file. The row's kind is not checked, and an unknown key returns
// false without adding a row.
bool SettingsTable::setInt(std::string_view key, int32_t value) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (SettingRow& row : m_Rows) {
        if (row.key == key) {
            row.intValue = value;
            return true;
        }
    }
    return false;
}

bool SettingsTable::setText(std::string_view key, std::string_view value) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (SettingRow& row : m_Rows) {
        if (row.key == key) {
            row.textValue = std::string(value);
            return true;
        }
    }
    return false;
}

int LoadSettings() {
    // Returns 1 when there was no file and it was written from the table, 0 when the table was
    // filled from the file.
    if (!common::ConfigFileExists())
        return writeDefaultSettings();
    SettingsTable& table = SettingsTable::instance();
    for (const SettingRow& row : table.rows()) {
        if (row.kind == common::kConfigKindText) {
            const std::string text = readSettingText(row.key);
            if (text != row.textValue)
                table.setText(row.key, text);
        } else {
            // The table's present value serves as the default, so an integer missing from the file
            // leaves its row as it was.
            const int32_t value = readSettingInt(row.key, row.intValue);
            if (value != row.intValue)
                table.setInt(row.key, value);
        }
    }
    return 0;
}

int writeDefaultSettings() {
    // Writes whatever the table holds now. These are the defaults only as long as no setter has
    // changed a row.
    for (const SettingRow& row : SettingsTable::instance().rows()) {
        if (row.kind == common::kConfigKindText) {
            writeSettingText(row.key, row.textValue);
        } else {
            writeSettingInt(row.key, row.intValue);
        }
    }
    return 1;
}

uint32_t boxDefaultAddress() {
    in_addr address{};
    const std::string text = readSettingText(kBoxAddressKey);
    // inet_pton returns 1 only for a valid dotted IPv4 address, so a host name or a typing error
    // leads to the built-in address. The result is in network byte order and must not be converted
    // again before it goes into a sockaddr_in.
    if (text.empty() || ::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        ::inet_pton(AF_INET, "192.168.100.1", &address);
    }
    return address.s_addr;
}

int boxSystemPort() {
    return PortSetting(kBoxSystemPortKey, 22400);
}
int boxDataPort() {
    return PortSetting(kBoxDataPortKey, 22488);
}
int discoveryPort() {
    return PortSetting(kDiscoveryPortKey, 22536);
}

std::string ReadRegistryDeviceName() {
    return platform::ReadRegisteredName(platform::RegistrationVersion::V0404);
}

}  // namespace kestrune
