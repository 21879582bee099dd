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

// The boxes both libraries and the device manager look for among the USB
// devices at start-up, one of each kind, and a device they ignore.
namespace usbboxes {
inline const FakeUsbDevice kUsbNetworkFirst{"1-1", "045b", "1127", "0100", "Net box"};
inline const FakeUsbDevice kUsbNetworkSecond{"1-2", "0502", "3210", "0100", "Net box 2"};
inline const FakeUsbDevice kUsbSerialBox{"1-3", "0000", "0002", "0100", "Serial box", "", {"ttyUSB3"}};
inline const FakeUsbDevice kUsbSerialBoxOther{"1-4",          "045b", "5310", "0100",
                                              "Serial box 2", "",     {},     {"ttyACM1"}};
inline const FakeUsbDevice kKnownBox{"1-5", "1a86", "55da", "0100", "Known box"};
inline const FakeUsbDevice kStranger{"1-6", "1234", "5678", "0100", "Mouse"};
}  // namespace usbboxes

}  // namespace testsupport
