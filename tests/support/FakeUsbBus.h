#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A USB device to put into a fake sysfs tree. Attribute texts are written as the kernel writes them
// (lower-case hexadecimal, a line end); an empty text leaves the attribute file out.
struct FakeUsbDevice {
    std::string sysName{};                  // "1-1", "1-1.2"
    std::string idVendor{};                 // "045b"
    std::string idProduct{};                // "1127"
    std::string bcdDevice{};                // "0100"
    std::string product{};                  // "USB Serial"
    std::string manufacturer{};             // "Acme"
    std::vector<std::string> serialTtys{};  // usb-serial style: <dev>/<dev>:1.0/ttyUSB0
    std::vector<std::string> classTtys{};   // cdc-acm style:    <dev>/<dev>:1.0/tty/ttyACM0
};

// Adds the device under <sysfsRoot>/devices/usb1/<sysName> with its interface folder <sysName>:1.0,
// and links both from <sysfsRoot>/bus/usb/devices, as the kernel does.
void AddFakeUsbDevice(const std::filesystem::path& sysfsRoot, const FakeUsbDevice& device);

}  // namespace testsupport
