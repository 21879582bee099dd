/*
 * Runs the firmware upgrade as one task: connect, flash the Download image, reconnect when a
 * serial adapter is in use, then flash the J2534 image. Both images pass through upgrade(), which
 * prepares the file, flashes it and reports each stage to the main window. The two passes share
 * the session held in `utils`, so the connection has to be up before the first begins. A failed
 * Download image ends the run before the J2534 image is touched.
 */
#include "Kestrune/task/FirmwareUpgrader.h"

#include <chrono>
#include <thread>

#include "Kestrune/task/BoxExchange.h"
#include "Kestrune/task/DeviceContext.h"
#include "Kestrune/task/Notifiers.h"
#include "Kestrune/task/SessionApi.h"
#include "Kestrune/utils/LogUtils.h"
#include "Kestrune/utils/TextUtils.h"

namespace kestrune {
namespace {

constexpr int kImageDownload = 0;
constexpr int kImageJ2534 = 1;
constexpr int kImageNone = 2;
constexpr int kStepStarted = 0;
constexpr int kStepPrepared = 5;
constexpr int kStepPrepareFailed = 6;
constexpr int kStepDone = 7;
constexpr int kStepFailed = 8;

}  // namespace

void FirmwareUpgrader::notifyProgress(int image, int step) {
    WindowNotifier::instance().notifyFirmwareProgress(image, step);
}

void FirmwareUpgrader::run() {
    // A copy, so the serial and both version blocks stay the same through the whole run.
    const DeviceInfoRecord device = WindowNotifier::instance().lastDevice;
    if (utils.createConnect() != 0) {
        LogMessage(kLogWarn, __FILE__, __LINE__, "FirmwareUpgrader::run", "create connect err");
        utils.closeConnect();  // no session left trying to connect in the background
        notifyProgress(kImageNone, kStepFailed);
        return;
    }
    const int family = deviceFamilyOf(device.serial);
    utils.setProductType(family);
    // Family 4 goes straight to the J2534 image. On a failure here upgrade() has already sent the
    // failing step, so nothing more is reported.
    if (family != 4 && upgradeDownload(device.serial, device.download) != 0)
        return;
    if (DeviceContext::instance().hasSerialAdapter()) {
        sessionCloseAll();
        Sleep(4000);
        utils.createConnect();
    }
    if (upgradeJ2534(device.serial, device.j2534) == 0)
        utils.closeConnect();
}

int FirmwareUpgrader::upgradeDownload(const std::string& serial, const VersionBlock& block) {
    return upgrade(kImageDownload, serial, block);
}

int FirmwareUpgrader::upgradeJ2534(const std::string& serial, const VersionBlock& block) {
    return upgrade(kImageJ2534, serial, block);
}

int FirmwareUpgrader::upgrade(int image, const std::string& serial, const VersionBlock& block) {
    const bool download = image == kImageDownload;
    const char* fn = download ? "FirmwareUpgrader::upgradeDownload" : "FirmwareUpgrader::upgradeJ2534";
    const std::string softType = download ? "1" : "3";
    const std::string imageFile = download ? downloadImagePath() : j2534ImagePath();
    notifyProgress(image, kStepStarted);
    // A serial with a letter has its image address looked up by serial and soft type, so `block`
    // goes unused; a digit serial depends on block.downloadUrl being filled beforehand.
    int r = serialHasLetter(serial)
                ? utils.AlphaFirmwareUpgradePrepare(serial, softType, imageFile)
                : utils.DigitFirmwareUpgradePrepare(serial, block.downloadUrl,
                                                    download ? downloadPackagePath() : j2534PackagePath());
    if (r != 0) {
        LogMessage(
            kLogWarn, __FILE__, __LINE__, fn,
            download ? "prepare downLoadfirmware failed rlt : %d" : "prepare j2534firmware failed rlt : %d",
            r);
        notifyProgress(image, kStepPrepareFailed);
        return r;
    }
    notifyProgress(image, kStepPrepared);
    // The bool becomes 0 or -1 to match the preparation's results: a digit serial's package that
    // won't unzip returns -2 with step 6, a failed flash -1 with step 8.
    r = utils.FirmwareUpDate(serial, softType, imageFile) ? 0 : -1;
    if (r != 0) {
        LogMessage(
            kLogWarn, __FILE__, __LINE__, fn,
            download ? "DownloadFirmware upgrade failed, rlt : %d" : "j2534firmware upgrade failed, rlt : %d",
            r);
        notifyProgress(image, kStepFailed);
        return r;
    }
    if (download) {
        // The pause comes before step 7 is sent, so the window hears of success 2 s after flashing
        // ends, or 1 s for J2534.
        Sleep(2000);
        LogMessage(kLogInfo, __FILE__, __LINE__, fn, "DownloadFirmware upgrade success, rlt : %d", r);
    } else {
        Sleep(1000);
        LogMessage(kLogInfo, __FILE__, __LINE__, fn, "j2534firmware upgrade success, rlt");
    }
    notifyProgress(image, kStepDone);
    return r;
}

}  // namespace kestrune
