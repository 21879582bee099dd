/*
 * Runs the program from start-up to exit. RunPelloran prepares the process with appInit, builds
 * the main window, pumps its messages and then calls appShutdown. The window is a local of
 * RunPelloran, so it is destroyed only after the background work has been stopped.
 */
#include "Kestrune/AppStart.h"

#include "Kestrune/DlgUpg.h"
#include "Kestrune/schedule/ScheduleManager.h"
#include "Kestrune/task/DeviceInfo.h"
#include "Kestrune/task/SessionApi.h"
#include "Kestrune/ui/LanguageManager.h"
#include "Kestrune/utils/LogUtils.h"
#include "Kestrune/utils/RemoteUtils.h"
#include "platform/UserLocale.h"

namespace kestrune {

void appInit() {
    if (CLogUtils* log = CLogUtils::instance())
        log->Install();
    LanguageManager::instance().load();
    CDeviceInfo::WarmUpConnection(platform::UserDefaultLocaleId() == platform::kLocaleChinese);
}

void appShutdown() {
    // First cut short what the threads wait for (web services, boxes), so
    // that joining them takes no longer than their current step.
    RemoteUtils::cancelAll();
    sessionShutdown();
    ScheduleManager& schedules = ScheduleManager::instance();
    schedules.shutdown();
    // The tasks are let go only after shutdown, so that no schedule is still running one of them.
    schedules.dropTasks();
    CDeviceInfo::EndWarmUp();
}

int RunPelloran(const std::function<void(DlgUpg&)>& afterCreate) {
    appInit();
    DuiLib::CPaintManagerUI::SetInstance(nullptr);
    // Set before Create, because the window loads its skin from this folder.
    DuiLib::CPaintManagerUI::SetResourcePath(DuiLib::CPaintManagerUI::GetInstancePath() + "skin");
    DlgUpg window;
    window.Create(0, MainWindowTitle(), DuiLib::WS_VISIBLE | DuiLib::WS_OVERLAPPEDWINDOW, 0x100);
    window.ShowWindow(true, true);
    window.CenterWindow();
    if (afterCreate)
        afterCreate(window);
    DuiLib::CPaintManagerUI::MessageLoop();
    appShutdown();
    return 0;
}

}  // namespace kestrune
