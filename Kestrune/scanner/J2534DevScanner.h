#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {

// Which scanner runs, and which one made a result row.
enum ScanKind : int {
    kScanSerial = 0,
    kScanNetwork = 1,
    kScanWifi = 3,
    kScanBluetooth = 4,
};

// One device a scan found. A plain value.
struct ScanResult {
    std::string name;       // serial number or serial-information text, Bluetooth name, or SSID
    uint32_t addrLow = 0;   // network: sender's IPv4 address in network order; Bluetooth: low 32 bits
    uint32_t addrHigh = 0;  // Bluetooth: high 32 bits of the address
    std::string text;       // serial rows: the port (a tty path)
    uint32_t kind = 0;      // the ScanKind of the scanner

    // Same name byte for byte, or failing that the same addrLow.
    bool sameDevice(const ScanResult& other) const { return name == other.name || addrLow == other.addrLow; }
};

// A way to find boxes. Scans append to the caller's list and block for their
// whole duration; one scan at a time per scanner.
class J2534DevScanner {
public:
    virtual ~J2534DevScanner() = default;
    // One-time preparation: 0 when ready.
    virtual int init() { return 0; }
    // Appends what the scan finds: 0, or a negative failure code.
    virtual int ScanJ2534Device(std::vector<ScanResult>& results) = 0;
};

}  // namespace kestrune
