#pragma once

#include <cstdint>
#include <vector>

#include "Kestrune/scanner/J2534DevScanner.h"
#include "Kestrune/utils/DeviceInfoRecord.h"
#include "Kestrune/utils/TextNotifier.h"

namespace kestrune {

// Sends scan results, device information and upgrade progress to the main
// window, and keeps what tasks and windows share: the requested scan kind,
// the last scan results and the last confirmed device record. Every notify
// does nothing while the main window is not alive. The sends block until the
// window has handled the message.
class WindowNotifier : public MainWindowHolder {
public:
    static WindowNotifier& instance();

    // Replaces scanResults by a copy of `results`, then sends 0x434 (code, 0).
    void notifyScanResult(const std::vector<ScanResult>& results, int code);
    // Sends 0x436 with the address of this call's copy of the record; the copy
    // lives until the send returns. Status: 0 read from the box, 1 online
    // versions added, 2 reading finished, 3 connection failed.
    void notifyDeviceInfo(DeviceInfoRecord record, int status);
    // Sends 0x437 (image, step).
    void notifyFirmwareProgress(int image, int step);
    // Sends 0x438 (state * 256 + result, percent).
    void notifySystemUpgradeStatus(uint8_t state, uint8_t result, int percent);
    // TransferType of the settings file.
    static int configuredTransferType();

    // True when a USB device of one of the boxes' seven id pairs is present
    // (tested in their order, stopping at the first found). Walks the USB
    // device list once per pair tested.
    static bool isKnownUsbDevicePresent();

    // Shared state. scanResults is written by notifyScanResult just before its
    // send and read by the 0x434 handler during it; lastDevice is written by
    // the window thread and read by the firmware task, never at once.
    int scanKind = kScanNetwork;
    std::vector<ScanResult> scanResults;
    DeviceInfoRecord lastDevice;
};

// The boxes' USB vendor and product ids in the order isKnownUsbDevicePresent
// tests them, and as the device-instance texts the main window matches
// plug-in events against (case-sensitive).
struct KnownUsbId {
    const char* vid;
    const char* pid;
};
inline constexpr KnownUsbId kKnownUsbIdPairs[7] = {{"045B", "1127"}, {"0502", "3210"}, {"0000", "0002"},
                                                   {"0525", "A4A7"}, {"1A86", "55da"}, {"0525", "A4A2"},
                                                   {"045B", "5310"}};
inline constexpr const wchar_t* KnownUsbDeviceIds[7] = {
    L"VID_045B&PID_1127", L"VID_0502&PID_3210", L"VID_0000&PID_0002", L"VID_0525&PID_A4A7",
    L"VID_1A86&PID_55DA", L"VID_0525&PID_A4A2", L"VID_045B&PID_5310"};

}  // namespace kestrune
