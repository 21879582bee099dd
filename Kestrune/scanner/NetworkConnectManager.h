#pragma once

#include <memory>
#include <vector>

#include "Kestrune/scanner/NetworkScanner.h"
#include "Kestrune/scanner/RadioScanners.h"
#include "Kestrune/scanner/SerialScanner.h"

namespace kestrune {

// One scanner of each kind; runs the one asked for. Constructing it does no
// input or output. Used by one thread at a time (the device-task worker).
class NetworkConnectManager {
public:
    NetworkConnectManager() = default;
    // The two radio scanners over other back ends (tests use fakes).
    NetworkConnectManager(std::unique_ptr<WlanClient> wifi, std::shared_ptr<BluetoothSearch> bluetooth);
    virtual ~NetworkConnectManager() = default;

    // Prepares the Wi-Fi, Bluetooth and serial scanners. A scanner that
    // cannot be prepared (no NetworkManager, say) is logged ("wifiScanner init
    // failed", "btScanner init failed") and its own scans then find nothing;
    // the other kinds still scan. Returns 0.
    int init();
    // There is no COM here: always true, and nothing to undo.
    bool InitializeCOM() { return true; }
    void uninitializeCOM() {}
    // Runs the scanner of `kind` (0 serial, 1 network, 3 Wi-Fi, 4 Bluetooth),
    // appending to `results`; its result. Any other kind: 0 at once, nothing
    // logged, the list untouched.
    int ScanJ2534Dev(std::vector<ScanResult>& results, int kind);

    NetworkScanner& networkScanner() { return m_Network; }

private:
    WifiScanner m_Wifi;
    BlueToothScanner m_Bluetooth;
    NetworkScanner m_Network;
    SerialScanner m_Serial;
};

}  // namespace kestrune
