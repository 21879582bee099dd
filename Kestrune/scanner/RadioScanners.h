#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Kestrune/scanner/J2534DevScanner.h"

namespace kestrune {

// One Bluetooth device that a search found.
struct BluetoothDeviceEntry {
    std::string name;
    uint64_t address = 0;  // the 48-bit device address read as a big-endian number
};

// The machine's Bluetooth device search. Blocks for the inquiry.
class BluetoothSearch {
public:
    virtual ~BluetoothSearch() = default;
    // The devices found, in the order the radio reports them; empty without
    // a radio or without devices.
    virtual std::vector<BluetoothDeviceEntry> search() = 0;
};

// BlueZ: an HCI inquiry of about 5 s (4 x 1.28 s) on the first radio, then
// each device's name. Without a radio it answers at once with nothing.
class BluezBluetoothSearch : public BluetoothSearch {
public:
    std::vector<BluetoothDeviceEntry> search() override;
};

// The machine's Wi-Fi networks, per wireless interface.
class WlanClient {
public:
    virtual ~WlanClient() = default;
    // Opens the client; false when the Wi-Fi service cannot be reached.
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // The wireless interfaces' ids; false when they cannot be listed.
    virtual bool enumInterfaces(std::vector<std::string>& interfaces) = 0;
    // Asks the interface to scan; false when it refuses.
    virtual bool requestScan(const std::string& interfaceId) = 0;
    // Waits waitMs for the scan's results to arrive (the client's events
    // are handled meanwhile).
    virtual void waitForResults(int waitMs) = 0;
    // The SSIDs the interface sees, one per network entry (bytes, maybe
    // empty for a hidden network); false when the list cannot be read.
    virtual bool availableNetworks(const std::string& interfaceId, std::vector<std::string>& ssids) = 0;
};

// NetworkManager through libnm. Without NetworkManager open() fails at once.
std::unique_ptr<WlanClient> MakeNetworkManagerClient();

// Lists Bluetooth devices (kind 4): name, and the address split into
// addrLow (low 32 bits) and addrHigh. -1 when the search finds nothing.
class BlueToothScanner : public J2534DevScanner {
public:
    BlueToothScanner();  // the BlueZ search
    explicit BlueToothScanner(std::shared_ptr<BluetoothSearch> search);
    int init() override { return 0; }
    int ScanJ2534Device(std::vector<ScanResult>& results) override;

private:
    std::shared_ptr<BluetoothSearch> m_Search;
};

// Lists the Wi-Fi networks of every wireless interface (kind 3, the SSID as
// name). Scans always give 0: failures leave the list empty or partial.
class WifiScanner : public J2534DevScanner {
public:
    WifiScanner();  // the NetworkManager client
    explicit WifiScanner(std::unique_ptr<WlanClient> client);
    ~WifiScanner() override;
    // Opens the client once: 0, or -1 (the next call tries again).
    int init() override;
    int ScanJ2534Device(std::vector<ScanResult>& results) override;
    // One interface: scan, wait 2 s, list. 0 or -1.
    int ScanWlan(const std::string& interfaceId, std::vector<ScanResult>& results);

private:
    std::unique_ptr<WlanClient> m_Client;
    std::vector<std::string> m_Interfaces;
};

}  // namespace kestrune
