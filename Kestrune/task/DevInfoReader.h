#pragma once

#include <thread>

#include "Kestrune/schedule/Task.h"
#include "Kestrune/utils/DeviceInfoRecord.h"

namespace kestrune {

// Task 2, "READ_DEV_INFO": connects to the configured box, reads its identity
// and versions and reports them (0x436 status 0, then 2); for a box with a
// serial a second thread then asks the web services for the latest versions
// and reports them (status 1, then 2). An unreachable box gives status 3 alone.
class DevInfoReader : public Task {
public:
    static constexpr int kTaskId = 2;
    static constexpr const char* kTaskName = "READ_DEV_INFO";

    DevInfoReader();
    // Waits for a web query still running.
    ~DevInfoReader() override;

    void run() override;
    int setParams(const Params&) override { return 0; }

    DeviceInfoRecord record;

private:
    // The web query of the last run. It works on copies of its own (the
    // record and the reader), so a following run never shares data with it;
    // a new run waits for it before starting another.
    std::thread m_Online;
};

// Task 1: one scan of the kind the window asked for (WindowNotifier::scanKind);
// the list goes to the window as 0x434 with the scan's result code.
class NetworkConnectManager;
class DevScanner : public Task {
public:
    static constexpr int kTaskId = 1;

    DevScanner();
    ~DevScanner() override;
    void run() override;
    int setParams(const Params&) override { return 0; }

private:
    std::unique_ptr<NetworkConnectManager> m_Manager;
};

}  // namespace kestrune
