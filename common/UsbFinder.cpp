/*
 * Tells which box is plugged in by matching vendor and product ids against the platform's list of
 * USB devices. UsbPresenceCheck and FindComPortsByVidPid look for a pattern within the hardware
 * ids, while the other searches compare the numbers that ListUsbDevices parses out of them. Each
 * search fetches the list anew, except that IsKnownUsbBoxPresentRecently reuses its answer for up
 * to a second. DetectUsbBox runs the searches in order of precedence, and FindSerialDevice leaves
 * its port in the process-wide g_FoundComPort.
 */
#include "common/UsbFinder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "common/LoadLifetime.h"
#include "common/SharedText.h"
#include "platform/Registration.h"
#include "platform/UsbDeviceList.h"

namespace common {

namespace {

struct VidPid {
    int vid;
    int pid;
};

// Boxes that show up on USB as a network adapter or a USB-serial adapter.
constexpr VidPid kKnownUsbBoxes[] = {
    {0x1A86, 0x55DA}, {0x0525, 0xA4A7}, {0x0000, 0x0002},
    {0x045B, 0x1127}, {0x0502, 0x3210}, {0x0525, 0xA4A2},
};

// USB-serial boxes, in the order they are looked for.
constexpr VidPid kSerialBoxes[] = {{0x0000, 0x0002}, {0x045B, 0x5310}};

// Constant-initialised: a library's load hook may reach it.
constinit SharedText g_FoundComPort;

// The cast matters: isxdigit is undefined for a negative char, which a byte above 0x7F can be.
bool IsFourHexDigits(const std::string& text) {
    return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

std::string UpperCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Pads each id to four upper-case digits, as FindComPortsByVidPid looks for them: 0x45B and 0x5310
// give "VID_045B&PID_5310".
std::string VidPidPattern(int vid, int pid) {
    char pattern[32];
    std::snprintf(pattern, sizeof pattern, "VID_%04X&PID_%04X", static_cast<unsigned>(vid),
                  static_cast<unsigned>(pid));
    return pattern;
}

}  // namespace

std::string FoundComPort() {
    return g_FoundComPort.Get();
}

void SetFoundComPort(const std::string& port) {
    g_FoundComPort.Set(port);
}

// Reading stops at the first character that can't belong to the number, so "12G4" gives 0x12.
int HexTextToInt(const std::string& text) {
    std::istringstream stream(text);
    int value = 0;
    // A failed read stores 0 (and an out-of-range one the nearest limit); callers take that as is.
    stream >> std::hex >> value;
    return value;
}

int UsbPresenceCheck(const std::string& vidText, const std::string& pidText, bool& found) {
    found = false;
    // The exact length matters because the pattern is searched as a substring: a product text of
    // "11" would also match PID_1127.
    if (!IsFourHexDigits(vidText) || !IsFourHexDigits(pidText))
        return kUsbBadIdText;
    const std::string pattern = UpperCase("VID_" + vidText + "&PID_" + pidText);

    std::vector<platform::UsbDeviceRecord> devices;
    const platform::UsbListStatus status = platform::ListPresentUsbDevices(devices);
    if (status == platform::UsbListStatus::NoList)
        return kUsbNoDeviceList;
    // Devices read before a failure still count, as they would have been seen one by one.
    for (const platform::UsbDeviceRecord& device : devices) {
        for (const std::string& id : device.hardwareIds) {
            if (UpperCase(id).find(pattern) != std::string::npos) {
                found = true;
                return kUsbSearchDone;
            }
        }
    }
    // A device not found is surely absent only when the list was complete; after a broken walk the
    // status says that the search was partial.
    return status == platform::UsbListStatus::Ok ? kUsbSearchDone : kUsbEnumerationFailed;
}

std::vector<UsbDeviceInfo> ListUsbDevices() {
    std::vector<UsbDeviceInfo> list;
    std::vector<platform::UsbDeviceRecord> devices;
    // Only NoList ends the listing; with another failure the devices read so far are still
    // returned.
    if (platform::ListPresentUsbDevices(devices) == platform::UsbListStatus::NoList) {
        // Once per load: the list is asked for at every read and write, and the host
        // program's standard error is not ours to fill. Standard output belongs to it too.
        static std::atomic<bool> reported{false};
        // exchange returns the old value, so of several threads arriving together just one prints.
        if (!reported.exchange(true))
            std::fputs("1\n", stderr);
        return list;
    }
    for (const platform::UsbDeviceRecord& device : devices) {
        // The first id holding both marks is used, and a device without one is left out of the
        // list.
        const auto id =
            std::find_if(device.hardwareIds.begin(), device.hardwareIds.end(), [](const std::string& s) {
                return s.find("VID_") != std::string::npos && s.find("PID_") != std::string::npos;
            });
        if (id == device.hardwareIds.end())
            continue;
        UsbDeviceInfo info;
        // "VID_1A86&PID_55DA" gives "1A86" and "55DA". Both marks were found above, so the start
        // is never past the end; an id cut short gives a shorter text, not an exception.
        info.vidText = id->substr(id->find("VID_") + 4, 4);
        info.pidText = id->substr(id->find("PID_") + 4, 4);
        info.vid = HexTextToInt(info.vidText);
        info.pid = HexTextToInt(info.pidText);
        if (!device.friendlyName.empty()) {
            info.name = device.friendlyName;
        } else if (!device.description.empty()) {
            info.name = device.description;
        } else {
            info.name = "UnKnow";
        }
        info.manufacturer = device.manufacturer;
        list.push_back(std::move(info));
    }
    return list;
}

bool IsKnownUsbBoxPresent() {
    for (const UsbDeviceInfo& device : ListUsbDevices()) {
        for (const VidPid& box : kKnownUsbBoxes) {
            if (device.vid == box.vid && device.pid == box.pid)
                return true;
        }
    }
    return false;
}

void FindComPortsByVidPid(int vid, int pid, std::vector<std::string>& ports) {
    std::vector<platform::UsbDeviceRecord> devices;
    if (platform::ListPresentUsbDevices(devices) == platform::UsbListStatus::NoList)
        return;
    const std::string pattern = VidPidPattern(vid, pid);
    for (const platform::UsbDeviceRecord& device : devices) {
        const bool match =
            std::any_of(device.hardwareIds.begin(), device.hardwareIds.end(),
                        [&](const std::string& id) { return id.find(pattern) != std::string::npos; });
        if (match)
            ports.insert(ports.end(), device.ports.begin(), device.ports.end());
    }
}

// Each matching device appends the ports of all devices with these ids: two equal boxes with one
// port each give four entries. FindSerialDevice takes only the first.
void FindComPortsOfPresentDevice(std::vector<std::string>& ports, int vid, int pid) {
    for (const UsbDeviceInfo& device : ListUsbDevices()) {
        if (device.vid == vid && device.pid == pid)
            FindComPortsByVidPid(vid, pid, ports);
    }
}

// The order of kSerialBoxes decides when both kinds are plugged in; a box without a port is passed
// over for the next kind.
bool FindSerialDevice() {
    for (const VidPid& box : kSerialBoxes) {
        std::vector<std::string> ports;
        FindComPortsOfPresentDevice(ports, box.vid, box.pid);
        if (!ports.empty()) {
            SetFoundComPort(ports.front());
            return true;
        }
    }
    return false;
}

bool IsKnownUsbBoxPresentRecently() {
    struct Answer {
        std::mutex mutex;
        bool valid = false;
        bool present = false;
        std::filesystem::path root;
        // Steady time, so setting the system clock can't stretch or cut the answer's life.
        std::chrono::steady_clock::time_point at;
    };
    static auto* last = FreeAtUnload(new Answer());
    const auto now = std::chrono::steady_clock::now();
    const std::filesystem::path root = platform::SysfsRoot();
    // Held during the walk too, so threads that ask meanwhile wait and then share the new answer
    // instead of each walking sysfs.
    std::lock_guard<std::mutex> lock(last->mutex);
    // An answer from second 10.0 is reused at 10.9 and renewed at 11.0. The age counts from before
    // the walk, as `now` is taken first.
    if (!last->valid || last->root != root || now - last->at >= std::chrono::seconds(1)) {
        last->present = IsKnownUsbBoxPresent();
        last->root = root;
        last->at = now;
        last->valid = true;
    }
    return last->present;
}

UsbBoxDetection DetectUsbBox() {
    UsbBoxDetection result;
    // The status is ignored, since a check that fails leaves the flag false. This box alone does
    // not end the search, so a serial box can be reported with it.
    UsbPresenceCheck("045B", "1127", result.firstNetworkBox);
    UsbPresenceCheck("0502", "3210", result.secondNetworkBox);
    if (result.secondNetworkBox)
        return result;
    if (FindSerialDevice()) {
        result.serialBox = true;
        result.serialPort = FoundComPort();
        return result;
    }
    // 045B:1127 is in kKnownUsbBoxes as well, so firstNetworkBox and knownBox can both be set.
    result.knownBox = IsKnownUsbBoxPresent();
    return result;
}

std::string ReadRegisteredDeviceName() {
    return platform::ReadRegisteredName(platform::RegistrationVersion::V0404);
}

}  // namespace common
