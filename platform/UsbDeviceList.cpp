/*
 * Lists USB devices from sysfs and describes each with Windows-style hardware IDs, descriptive
 * texts and the paths of its serial ports. ListPresentUsbDevices picks the device folders,
 * ReadDevice fills one record from the attribute files, and SerialPortsOf searches the device and
 * its interface folders for tty entries. Nothing is cached: the tree and both root folders are
 * looked up on each call. A device whose IDs cannot be read is left out, while a missing text or
 * port only leaves its field empty.
 */
#include "platform/UsbDeviceList.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "platform/FileHead.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// sysfs attributes are at most one page long.
constexpr size_t kMaxAttributeBytes = 4096;

std::string Trim(const std::string& text) {
    const char* space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Reads one attribute file, trimmed. False when it cannot be opened or read.
bool ReadAttribute(const fs::path& path, std::string& value) {
    const std::optional<std::string> text = ReadFileHead(path, kMaxAttributeBytes);
    if (!text)
        return false;
    // An attribute that holds only blanks still counts as read and gives "".
    value = Trim(*text);
    return true;
}

// A 16-bit number written as hexadecimal text ("045b"), as in idVendor, idProduct and bcdDevice.
bool ReadHexAttribute(const fs::path& path, unsigned& value) {
    std::string text;
    // Four digits at most keep the number within 16 bits, which the %04X fields of the hardware
    // IDs rely on.
    if (!ReadAttribute(path, text) || text.empty() || text.size() > 4)
        return false;
    unsigned parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, 16);
    // The whole text has to be digits: "04g1" stops at the g and is refused. The caller's value
    // changes only on success.
    if (ec != std::errc() || end != text.data() + text.size())
        return false;
    value = parsed;
    return true;
}

// Directory order is unspecified, so sorting keeps results stable between calls. The order is by
// text, so "1-10" comes before "1-2". A folder that cannot be opened gives an empty list, and an
// error midway keeps the names read so far.
std::vector<std::string> SortedEntryNames(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Symbolic links are followed, and an error counts as not being a directory.
bool IsDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// tty children of a device or interface folder: a usb-serial driver puts "ttyUSB0" right in the
// interface folder, cdc-acm and others put "tty/ttyACM0".
void CollectTtyNames(const fs::path& dir, std::vector<std::string>& names) {
    for (const std::string& entry : SortedEntryNames(dir)) {
        // The bare name "tty" is a container whose children are the ports; a longer name starting
        // with "tty" is a port itself.
        if (entry == "tty") {
            const fs::path ttyDir = dir / entry;
            if (!IsDirectory(ttyDir))
                continue;
            for (const std::string& child : SortedEntryNames(ttyDir))
                names.push_back(child);
        } else if (entry.size() > 3 && entry.compare(0, 3, "tty") == 0 && IsDirectory(dir / entry)) {
            names.push_back(entry);
        }
    }
}

std::vector<std::string> SerialPortsOf(const fs::path& deviceDir, const std::string& sysName) {
    std::vector<std::string> names;
    CollectTtyNames(deviceDir, names);
    // The colon keeps other devices out: for "1-1" the prefix "1-1:" matches the interface
    // "1-1:1.0" but not "1-1.2", a device plugged in behind it, whose ports are its own.
    const std::string interfacePrefix = sysName + ":";
    for (const std::string& entry : SortedEntryNames(deviceDir)) {
        if (entry.compare(0, interfacePrefix.size(), interfacePrefix) != 0)
            continue;
        if (IsDirectory(deviceDir / entry))
            CollectTtyNames(deviceDir / entry, names);
    }
    std::vector<std::string> ports;
    for (const std::string& name : names) {
        std::string port = (DeviceFolder() / name).string();
        // A name found twice is kept once, at its first place; ReadDevice uses the front entry for
        // the friendly name.
        if (std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(std::move(port));
    }
    return ports;
}

bool ReadDevice(const fs::path& deviceDir, const std::string& sysName, UsbDeviceRecord& record) {
    unsigned vid = 0;
    unsigned pid = 0;
    // Both IDs are read before the record is touched, so a false return leaves it unchanged.
    if (!ReadHexAttribute(deviceDir / "idVendor", vid) || !ReadHexAttribute(deviceDir / "idProduct", pid)) {
        return false;
    }
    record.sysName = sysName;
    char id[64];
    unsigned rev = 0;
    // The more specific ID goes first. Vendor 1a2b, product 3c4d and revision 0100 give
    // "USB\VID_1A2B&PID_3C4D&REV_0100", then the same without the REV part; with no readable
    // revision only the second is added.
    if (ReadHexAttribute(deviceDir / "bcdDevice", rev)) {
        std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X&REV_%04X", vid, pid, rev);
        record.hardwareIds.push_back(id);
    }
    std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", vid, pid);
    record.hardwareIds.push_back(id);

    if (!ReadAttribute(deviceDir / "product", record.description))
        record.description.clear();
    if (!ReadAttribute(deviceDir / "manufacturer", record.manufacturer))
        record.manufacturer.clear();
    record.ports = SerialPortsOf(deviceDir, sysName);
    // A description "Adapter" with first port /dev/ttyUSB0 gives "Adapter (ttyUSB0)"; without
    // either part the name is left unset.
    if (!record.ports.empty() && !record.description.empty()) {
        record.friendlyName =
            record.description + " (" + fs::path(record.ports.front()).filename().string() + ")";
    }
    return true;
}

}  // namespace

fs::path DeviceFolder() {
    const char* folder = std::getenv("PELLORAN_DEV_ROOT");
    if (folder != nullptr && folder[0] != '\0')
        return folder;
    return "/dev";
}

fs::path SysfsRoot() {
    const char* root = std::getenv("PELLORAN_SYSFS_ROOT");
    if (root != nullptr && root[0] != '\0')
        return root;
    return "/sys";
}

UsbListStatus ListPresentUsbDevices(std::vector<UsbDeviceRecord>& devices) {
    // Cleared before anything can fail, so the caller never sees entries of an earlier call.
    devices.clear();
    const fs::path devicesDir = SysfsRoot() / "bus" / "usb" / "devices";

    std::error_code ec;
    fs::directory_iterator it(devicesDir, ec);
    if (ec)
        return UsbListStatus::NoList;

    std::vector<std::string> names;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    // An error midway does not discard the names already read: their devices are still returned
    // beside EnumerationFailed.
    const UsbListStatus status = ec ? UsbListStatus::EnumerationFailed : UsbListStatus::Ok;
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        // "1-1:1.0" is an interface of device "1-1"; "usb1" is a host controller's root hub.
        if (name.find(':') != std::string::npos || name.compare(0, 3, "usb") == 0)
            continue;
        const fs::path deviceDir = devicesDir / name;
        if (!IsDirectory(deviceDir))
            continue;
        // A fresh record for each device is needed because ReadDevice appends to hardwareIds.
        UsbDeviceRecord record;
        // A device unplugged since the listing fails here and is skipped without changing the
        // status.
        if (ReadDevice(deviceDir, name, record))
            devices.push_back(std::move(record));
    }
    return status;
}

}  // namespace platform
