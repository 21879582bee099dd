#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// One USB device that is plugged in, as sysfs shows it.
struct UsbDeviceRecord {
    std::string sysName;                   // sysfs entry name, such as "1-1.2"
    std::vector<std::string> hardwareIds;  // "USB\VID_045B&PID_1127&REV_0100", then "USB\VID_045B&PID_1127"
    std::string friendlyName;        // "<product> (<first tty>)" for a device with a serial port, else ""
    std::string description;         // the product text, "" when the device has none
    std::string manufacturer;        // "" when the device has none
    std::vector<std::string> ports;  // its serial ports as device paths, such as "/dev/ttyUSB0"
};

enum class UsbListStatus {
    Ok,
    NoList,             // the devices folder cannot be opened
    EnumerationFailed,  // reading the devices folder failed part way; the list holds what came before
};

// The folder of the device files that serial ports are named in: $PELLORAN_DEV_ROOT when set and not
// empty, else "/dev". Read at every call.
std::filesystem::path DeviceFolder();

// The sysfs root: $PELLORAN_SYSFS_ROOT when set and not empty, else "/sys". Read at every call.
std::filesystem::path SysfsRoot();

// Lists the USB devices present now, from <root>/bus/usb/devices, sorted by entry name.
// Interface entries ("1-1:1.0") and root hubs ("usb1") are not devices of their own and are left out;
// a device whose idVendor or idProduct cannot be read is passed over. Nothing is cached: every call
// walks sysfs anew (a few milliseconds). Never throws; `devices` is replaced in every case.
UsbListStatus ListPresentUsbDevices(std::vector<UsbDeviceRecord>& devices);

}  // namespace platform
