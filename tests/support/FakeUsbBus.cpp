/*
 * Builds the folders, attribute files and links of a sysfs tree for one USB device with one
 * interface, so that code scanning bus/usb/devices can be tested without hardware. Several devices
 * can share a root.
 */
#include "tests/support/FakeUsbBus.h"

#include "tests/support/TestHome.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

void WriteAttribute(const fs::path& dir, const char* name, const std::string& text) {
    if (!text.empty())
        WriteFileText(dir / name, text + "\n");
}

}  // namespace

void AddFakeUsbDevice(const fs::path& sysfsRoot, const FakeUsbDevice& device) {
    const fs::path deviceDir = sysfsRoot / "devices" / "usb1" / device.sysName;
    const std::string interfaceName = device.sysName + ":1.0";
    const fs::path interfaceDir = deviceDir / interfaceName;
    fs::create_directories(interfaceDir);
    WriteAttribute(deviceDir, "idVendor", device.idVendor);
    WriteAttribute(deviceDir, "idProduct", device.idProduct);
    WriteAttribute(deviceDir, "bcdDevice", device.bcdDevice);
    WriteAttribute(deviceDir, "product", device.product);
    WriteAttribute(deviceDir, "manufacturer", device.manufacturer);
    WriteAttribute(interfaceDir, "bInterfaceNumber", "00");
    // ttyUSB3 here becomes ttyUSB3/tty/ttyUSB3 under the interface, while ttyACM1 in classTtys
    // becomes only tty/ttyACM1.
    for (const std::string& tty : device.serialTtys)
        fs::create_directories(interfaceDir / tty / "tty" / tty);
    for (const std::string& tty : device.classTtys)
        fs::create_directories(interfaceDir / "tty" / tty);

    const fs::path links = sysfsRoot / "bus" / "usb" / "devices";
    fs::create_directories(links);
    // The target is stored as given, so a relative sysfsRoot would be resolved from the links
    // folder. Adding the same sysName twice throws here, as the link exists.
    fs::create_symlink(deviceDir, links / device.sysName);
    fs::create_symlink(interfaceDir, links / interfaceName);
}

}  // namespace testsupport
