#include "common/SettingsStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>

#include "common/LoadLifetime.h"
#include "platform/DataRoot.h"
#include "platform/IniFile.h"
#include "common/LoadLifetime.h"

namespace common {
namespace {

// HasConfigKey reads into the same 128-character buffer as a text read.
constexpr std::size_t kTextBufferChars = kConfigTextChars + 1;

int32_t TableDefault(std::string_view key) {
    const ConfigKeyItem* row = ConfigKeyTable::Get().Find(key);
    return row != nullptr ? row->intDefault : 0;
}

int32_t ReadIntKey(std::string_view key) {
    return ReadConfigInt(key, TableDefault(key));
}

// Only the time-out compensations fall back to their defaults; other absent keys stay -1.
int32_t ReadCompensation(std::string_view key) {
    const int32_t value = ReadIntKey(key);
    return value == -1 ? TableDefault(key) : value;
}

// What tells one state of the settings file from another without reading it.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileIdentity& o) const {
        return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

FileIdentity IdentityOf(const std::string& file) {
    FileIdentity id;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return id;
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    return id;
}

int64_t Nanoseconds(const timespec& t) {
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Changed less than 50 ms ago by the wall clock the file system stamps with
// (or stamped in the future): more than the tick of any file system clock.
bool RecentlyChanged(const FileIdentity& id) {
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t stamp = std::max(Nanoseconds(id.modified), Nanoseconds(id.changed));
    return Nanoseconds(wall) - stamp < 50'000'000;
}

// The last full reading and the file state it was taken from.
struct LoadedSettings {
    std::mutex mutex;
    std::optional<FileIdentity> identity;
    GlobalPara para;
    // SettingsFilePath() as it was under the environment `rootChoice`; the
    // identity above is that of this path.
    std::string rootChoice;
    std::string path;
};

LoadedSettings& LastLoad() {
    static auto* last = FreeAtUnload(new LoadedSettings());
    return *last;
}

void ReadAllKeys(GlobalPara& para) {
    para.TransferType = ReadIntKey("TransferType");
    para.Printf = ReadIntKey("Printf");
    para.LogFile = ReadIntKey("LogFile");
    para.LogFilePath = ReadConfigString("LogFilePath");
    para.Loader = ReadIntKey("Loader");
    para.Name = ReadConfigString("Name");
    para.Addr = static_cast<uint32_t>(ReadIntKey("Addr"));
    para.AddrEx = static_cast<uint32_t>(ReadIntKey("AddrEx"));
    para.serial = ReadConfigString("serial");
    para.usbRxTimeoutComp = ReadCompensation("usbRxTimeoutComp");
    para.wifiRxTimeoutComp = ReadCompensation("wifiRxTimeoutComp");
    para.btRxTimeoutComp = ReadCompensation("btRxTimeoutComp");
    para.commTxTimeoutComp = ReadCompensation("commTxTimeoutComp");
}

}  // namespace

std::filesystem::path SettingsFilePath() {
    return platform::MapPath("C:\\Kestrune\\config\\paramsConfig.ini");
}

ConfigKeyTable::ConfigKeyTable() {
    auto add = [this](int32_t kind, const char* key, int32_t intDefault, const char* textDefault) {
        m_Index.emplace(key, m_Entries.size());
        m_Entries.push_back({key, {kind, key, intDefault, textDefault}});
    };
    add(kConfigKindInt, "TransferType", 1, "");
    add(kConfigKindInt, "Printf", 0, "");
    add(kConfigKindInt, "LogFile", 1, "");
    add(kConfigKindText, "LogFilePath", 0, "C:\\Kestrune\\Log");
    add(kConfigKindInt, "Loader", 0, "");
    add(kConfigKindText, "Name", 0, "");
    add(kConfigKindInt, "Addr", 23374016, "");  // 192.168.100.1, network order read little-endian
    add(kConfigKindInt, "AddrEx", 0, "");
    add(kConfigKindText, "serial", 0, "");
    add(kConfigKindInt, "usbRxTimeoutComp", 50, "");
    add(kConfigKindInt, "wifiRxTimeoutComp", 100, "");
    add(kConfigKindInt, "btRxTimeoutComp", 100, "");
    add(kConfigKindInt, "commTxTimeoutComp", 500, "");
}

const ConfigKeyTable& ConfigKeyTable::Get() {
    static const ConfigKeyTable table;
    return table;
}

const ConfigKeyItem* ConfigKeyTable::Find(std::string_view key) const {
    const auto it = m_Index.find(std::string(key));
    return it == m_Index.end() ? nullptr : &m_Entries[it->second].item;
}

bool ConfigFileExists() {
    std::error_code ec;
    const std::filesystem::path file = SettingsFilePath();
    return std::filesystem::exists(file, ec) && !std::filesystem::is_directory(file, ec);
}

bool HasConfigKey(std::string_view key) {
    return !platform::ReadIniString(SettingsFilePath(), kSettingsSection, key, "", kTextBufferChars).empty();
}

int32_t ReadConfigInt(std::string_view key, int32_t defaultValue) {
    if (!HasConfigKey(key))
        return -1;
    return platform::ReadIniInt(SettingsFilePath(), kSettingsSection, key, defaultValue);
}

std::string ReadConfigString(std::string_view key) {
    if (!HasConfigKey(key))
        return {};
    return platform::ReadIniString(SettingsFilePath(), kSettingsSection, key, "", kTextBufferChars);
}

int WriteConfigInt(std::string_view key, int32_t value) {
    return WriteConfigString(key, std::to_string(static_cast<uint32_t>(value)));
}

int WriteConfigString(std::string_view key, std::string_view text) {
    return platform::WriteIniString(SettingsFilePath(), kSettingsSection, key, text) ? 0 : -1;
}

int WriteDefaultConfig() {
    for (const ConfigKeyEntry& entry : ConfigKeyTable::Get().Entries()) {
        if (entry.item.kind == kConfigKindText) {
            WriteConfigString(entry.key, entry.item.textDefault);
        } else {
            WriteConfigInt(entry.key, entry.item.intDefault);
        }
    }
    return 1;
}

int InitConfigFile() {
    if (ConfigFileExists())
        return 0;
    return WriteDefaultConfig();
}

int LoadGlobalPara(GlobalPara& para) {
    LoadedSettings& last = LastLoad();
    std::lock_guard<std::mutex> lock(last.mutex);
    // The path is mapped again only when the environment names another root:
    // the unchanged file then costs one stat and no walk of the root.
    if (last.path.empty() || !platform::IsDataRootChoice(last.rootChoice)) {
        last.path = SettingsFilePath().string();
        last.rootChoice = platform::DataRootChoice();
        last.identity.reset();  // a reading of another file
    }
    const FileIdentity now = IdentityOf(last.path);
    if (last.identity && *last.identity == now) {
        para = last.para;
        return 0;
    }
    ReadAllKeys(last.para);
    para = last.para;
    // File times advance in coarse ticks: a file rewritten in place with the
    // same size shortly after this reading could keep them. A reading of a
    // file that changed so recently is not kept ("racy" stamps).
    const bool settled = now.exists && !RecentlyChanged(now) && IdentityOf(last.path) == now;
    last.identity = settled ? std::optional<FileIdentity>(now) : std::nullopt;
    return 0;
}

void SaveGlobalPara(const GlobalPara& para) {
    WriteConfigInt("TransferType", para.TransferType);
    WriteConfigInt("Printf", para.Printf);
    WriteConfigInt("LogFile", para.LogFile);
    WriteConfigInt("Loader", para.Loader);
    WriteConfigInt("Addr", static_cast<int32_t>(para.Addr));
    WriteConfigInt("AddrEx", static_cast<int32_t>(para.AddrEx));
    WriteConfigString("LogFilePath", para.LogFilePath);
    WriteConfigString("Name", para.Name);
    WriteConfigString("serial", para.serial);
}

}  // namespace common
