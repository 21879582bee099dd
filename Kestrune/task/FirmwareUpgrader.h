#pragma once

#include <string>

#include "Kestrune/schedule/Task.h"
#include "Kestrune/task/FirmwareUpDateUtils.h"
#include "Kestrune/utils/DeviceInfoRecord.h"

namespace kestrune {

// Task 3, "UPGRADE_FIRMWARE": brings the box's Download image and then its
// J2534 image up to date, for the record the main window last confirmed
// (WindowNotifier::lastDevice). Progress goes to the main window as 0x437
// (image, step): steps 0 preparation started, 5 done, 6 failed, 7 upgrade
// done, 8 failed; image 2 with step 8 when no connection could be made.
class FirmwareUpgrader : public Task {
public:
    static constexpr int kTaskId = 3;
    static constexpr const char* kTaskName = "UPGRADE_FIRMWARE";

    void run() override;
    int setParams(const Params&) override { return 0; }

    // One image: prepare the file, then flash it. 0, or the failing step's result.
    int upgradeDownload(const std::string& serial, const VersionBlock& block);
    int upgradeJ2534(const std::string& serial, const VersionBlock& block);
    void notifyProgress(int image, int step);

    CFirmwareUpDateUtils utils;

private:
    int upgrade(int image, const std::string& serial, const VersionBlock& block);
};

}  // namespace kestrune
