#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace common {

// One USB device that is plugged in.
struct UsbDeviceInfo {
    std::string name;          // friendly name, else the device description, else "UnKnow"
    std::string vidText;       // the 4 characters after "VID_" in its hardware id
    std::string pidText;       // the 4 characters after "PID_"
    std::string manufacturer;  // "" when the device has none
    int vid = 0;               // vidText read as hexadecimal
    int pid = 0;               // pidText read as hexadecimal
};

// Results of UsbPresenceCheck.
enum UsbPresenceStatus : int {
    kUsbSearchDone = 0,         // the search ran; the flag tells whether the device is present
    kUsbBadIdText = 1,          // a text is not exactly 4 hexadecimal digits
    kUsbNoDeviceList = 2,       // the device list cannot be obtained
    kUsbEnumerationFailed = 3,  // the device list could not be walked to its end
};

// The serial port of the USB-serial box that FindSerialDevice found last, as a device path
// ("/dev/ttyUSB0"); "" until it finds one. Process-wide, safe from any thread.
std::string FoundComPort();
void SetFoundComPort(const std::string& port);

// Whether a present USB device has the VID and PID given as 4-digit hexadecimal texts (either case).
// `found` is cleared first and set only with status kUsbSearchDone. Walks sysfs anew (milliseconds).
int UsbPresenceCheck(const std::string& vidText, const std::string& pidText, bool& found);

// The present USB devices, in the order the platform lists them. Empty when there is no device list
// (then "1" goes to standard error, the first time only in each load of the library).
std::vector<UsbDeviceInfo> ListUsbDevices();

// True when a present device is one of the boxes known to sit on USB (network or serial adapter).
bool IsKnownUsbBoxPresent();
// IsKnownUsbBoxPresent as it was found at most one second ago (for paths that ask at every call);
// the sysfs walk runs again when the answer is older or the sysfs root changed.
bool IsKnownUsbBoxPresentRecently();

// Appends the serial ports of the devices with this VID and PID. Only present devices have a record
// here, so this never yields the port of a box that was unplugged.
void FindComPortsByVidPid(int vid, int pid, std::vector<std::string>& ports);

// For every present device with this VID and PID, FindComPortsByVidPid.
void FindComPortsOfPresentDevice(std::vector<std::string>& ports, int vid, int pid);

// Looks for a USB-serial box, 0000:0002 first, then 045B:5310. When one has a port, stores the first
// port in FoundComPort and returns true; false (FoundComPort untouched) otherwise.
bool FindSerialDevice();

// What the plugged-in USB devices tell about the box, looked at in the order both libraries use to
// override the stored transport. Walks sysfs anew (milliseconds).
struct UsbBoxDetection {
    bool firstNetworkBox = false;   // 045B:1127, a box seen as a USB network adapter
    bool secondNetworkBox = false;  // 0502:3210, likewise; when set, nothing further is looked for
    bool serialBox = false;         // FindSerialDevice found a USB-serial box with a port
    std::string serialPort;         // that port (FoundComPort holds it too)
    bool knownBox = false;          // IsKnownUsbBoxPresent; looked for only when no serial box was found
};
UsbBoxDetection DetectUsbBox();

// The address of a box attached as a USB network adapter: 192.168.100.1 as
// its bytes C0 A8 64 01 in memory order.
inline constexpr uint32_t kUsbBoxAddress = 0x0164A8C0;

// The registered name of the 04.04 library ("" when not registered); both libraries read it.
std::string ReadRegisteredDeviceName();

// Reads the text as a hexadecimal number ("045B" -> 0x45B). Text that is not hexadecimal gives 0,
// the value the string stream stores on a failed read.
int HexTextToInt(const std::string& text);

}  // namespace common
