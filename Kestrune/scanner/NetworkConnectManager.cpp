/*
 * Chooses a device scanner by its kind number, runs it on the caller's thread and hands back its
 * result code. init prepares the scanners and should come before the first scan. Found devices are
 * appended to the caller's list, so rows from earlier scans stay in it.
 */
#include "Kestrune/scanner/NetworkConnectManager.h"

#include "Kestrune/utils/LogUtils.h"

namespace kestrune {

NetworkConnectManager::NetworkConnectManager(std::unique_ptr<WlanClient> wifi,
                                             std::shared_ptr<BluetoothSearch> bluetooth)
    : m_Wifi(std::move(wifi)), m_Bluetooth(std::move(bluetooth)) {}

int NetworkConnectManager::init() {
    if (m_Wifi.init() != 0) {
        LogMessage(kLogWarn, __FILE__, __LINE__, "NetworkConnectManager::init", "wifiScanner init failed");
    }
    if (m_Bluetooth.init() != 0) {
        LogMessage(kLogWarn, __FILE__, __LINE__, "NetworkConnectManager::init", "btScanner init failed");
    }
    m_Serial.init();
    return 0;
}

int NetworkConnectManager::ScanJ2534Dev(std::vector<ScanResult>& results, int kind) {
    const char* function = "NetworkConnectManager::ScanJ2534Dev";
    // Taking the base type lets one body serve three scanners. The end line is logged after a
    // failed scan too, and the scanner's code is returned unchanged.
    auto run = [&](J2534DevScanner& scanner, const char* start, const char* end) {
        LogMessage(kLogInfo, __FILE__, __LINE__, function, "%s", start);
        const int result = scanner.ScanJ2534Device(results);
        LogMessage(kLogInfo, __FILE__, __LINE__, function, "%s", end);
        return result;
    };
    // Kind 2 belongs to no scanner, so it reaches the default case and returns 0 like any unknown
    // number.
    switch (kind) {
        case kScanSerial:
            return run(m_Serial, "start scan device by serial", "end scan device by serial");
        case kScanNetwork:
            return run(m_Network, "start scan device by network", "end scan device by network");
        case kScanWifi:
            return run(m_Wifi, "start scan device by wifi", "end scan device by wifi");
        case kScanBluetooth: {
            LogMessage(kLogInfo, __FILE__, __LINE__, function, "start scan device by bluetooth");
            // This case does not use run because its scan has to sit between InitializeCOM and
            // uninitializeCOM. The result is kept in a variable so that the closing call runs
            // before the return, whether or not the scan worked.
            if (!InitializeCOM())
                return -1;
            const int result = m_Bluetooth.ScanJ2534Device(results);
            LogMessage(kLogInfo, __FILE__, __LINE__, function, "end scan device by bluetooth");
            uninitializeCOM();
            return result;
        }
        default:
            return 0;
    }
}

}  // namespace kestrune
