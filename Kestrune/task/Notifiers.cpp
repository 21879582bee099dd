/*
 * Passes task results to the main window as messages, and answers which transfer type is
 * configured and whether a known USB device is plugged in. Each notify first takes its own shared
 * pointer to the window, which keeps the object alive through the blocking send.
 */
#include "Kestrune/task/Notifiers.h"

#include "Kestrune/utils/DeviceConfig.h"
#include "common/UsbFinder.h"

namespace kestrune {

WindowNotifier& WindowNotifier::instance() {
    static WindowNotifier notifier;
    return notifier;
}

void WindowNotifier::notifyScanResult(const std::vector<ScanResult>& results, int code) {
    const std::shared_ptr<IMessageWindow> target = window();
    if (!target)
        return;
    // Filled before the send, since the message carries only the code. Without a window the
    // previous rows stay.
    scanResults.clear();
    for (const ScanResult& row : results)
        scanResults.push_back(row);
    // Widened with its sign first, so a code of -1 is still -1 when the handler casts it back to a
    // signed type.
    target->sendMessage(kMsgScanResult, static_cast<uintptr_t>(static_cast<intptr_t>(code)), 0);
}

void WindowNotifier::notifyDeviceInfo(DeviceInfoRecord record, int status) {
    const std::shared_ptr<IMessageWindow> target = window();
    if (!target)
        return;
    target->sendMessage(kMsgDeviceInfo, reinterpret_cast<uintptr_t>(&record), status);
}

void WindowNotifier::notifyFirmwareProgress(int image, int step) {
    const std::shared_ptr<IMessageWindow> target = window();
    if (!target)
        return;
    target->sendMessage(kMsgFirmwareProgress, static_cast<uintptr_t>(static_cast<intptr_t>(image)), step);
}

void WindowNotifier::notifySystemUpgradeStatus(uint8_t state, uint8_t result, int percent) {
    const std::shared_ptr<IMessageWindow> target = window();
    if (!target)
        return;
    // State and result are single bytes and can't overlap: state 2 with result 1 gives 513.
    target->sendMessage(kMsgSystemUpgradeStatus, static_cast<uintptr_t>(state) * 256 + result, percent);
}

int WindowNotifier::configuredTransferType() {
    DeviceConfig config;
    ReadDeviceConfig(config);
    return config.TransferType;
}

bool WindowNotifier::isKnownUsbDevicePresent() {
    bool found = false;
    for (const KnownUsbId& pair : kKnownUsbIdPairs) {
        // Any failure of the check counts as absence of that pair.
        common::UsbPresenceCheck(pair.vid, pair.pid, found);
        if (found)
            break;
    }
    return found;
}

}  // namespace kestrune
