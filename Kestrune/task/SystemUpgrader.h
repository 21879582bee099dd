#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "Kestrune/schedule/Task.h"

namespace kestrune {

// Task 4, "UPGRADE_SYSTEM": replaces the system package on the box's system
// side. A state machine whose every step reports (state, result, percent) to
// the main window as 0x438:
//   1 query the package address: 0 found, 3 none (the window then sets "pkgPath")
//   2 download it:               0 done, 2 failed (three in a row end the run)
//   3 wait for a chosen package: 0 a file, 1 "nofile" (or the task was stopped)
//   4 transfer it:               0 sent, 2 failed, 4 refused (ends the run)
//   5 finish, wait for the box:  0 done, 2 failed
//   6 done
// Parameters: "sn" (the serial) and "pkgPath" (a package file, or "nofile").
// setParam and stop may be called from any thread while run runs.
class SystemUpgrader : public Task {
public:
    static constexpr int kTaskId = 4;
    static constexpr const char* kTaskName = "UPGRADE_SYSTEM";

    void run() override;
    // Ends the run at its next step or chunk, and wakes a wait for a package.
    void stop() override;
    // Task::setParam; a non-empty "pkgPath" becomes the package to send, and
    // a waiting run wakes up.
    int setParam(const std::string& key, const std::string& value) override;

    // Opens the default session and waits up to timeoutMs for it: 0, -1, or
    // sessionInit's error.
    int createConnect(int timeoutMs);
    void closeConnect();
    int queryPackage(std::string& address);
    int requestPackageUrl(const std::string& serialNumber, std::string& address);
    int downloadPackage(const std::string& address, const std::string& file);
    int waitBoxChoicePkg();
    int transferPackage(const std::string& package);
    static int checkSystemIni(const std::string& iniPath);
    int sendUpgradeFile(const std::string& path);
    int finishUpgrade();
    // Waits until the box drops the session (it restarts), then until it can
    // be reached again: 0, or 2 when either takes longer than its limit.
    int waitReconnect();
    int report(int state, int result, int percent);

    // Where state 2 puts the downloaded package.
    static std::string downloadLocation();

private:
    std::mutex m_Mutex;              // guards packagePath
    std::condition_variable m_Wake;  // a package path was set, or the task was stopped
    std::string packagePath;
    std::string serial;
    std::atomic<int> running{0};
    int sessionId = -1;
    int state = 1;
};

}  // namespace kestrune
