/*
 * Runs two background tasks that report to the window: one reads a box's identity and versions,
 * the other scans for devices. The reading task sends the local result first and then leaves the
 * slower web query to a thread of its own, which works on copies and reports separately. That
 * thread is joined before the next read and in the destructor, so at most one is running per
 * reader.
 */
#include "Kestrune/task/DevInfoReader.h"

#include <chrono>
#include <vector>

#include "Kestrune/scanner/NetworkConnectManager.h"
#include "Kestrune/session/BoxFrame.h"
#include "Kestrune/task/DeviceInfo.h"
#include "Kestrune/task/Notifiers.h"
#include "Kestrune/utils/LogUtils.h"

namespace kestrune {
namespace {

constexpr int kStatusRead = 0;
constexpr int kStatusOnline = 1;
constexpr int kStatusFinished = 2;
constexpr int kStatusNoConnection = 3;

}  // namespace

DevInfoReader::DevInfoReader() {
    LogMessage(kLogInfo, __FILE__, __LINE__, "DevInfoReader::DevInfoReader", "create devInfo");
}

DevInfoReader::~DevInfoReader() {
    // Destroying a std::thread that is still joinable ends the program, hence the join.
    if (m_Online.joinable())
        m_Online.join();
    LogMessage(kLogInfo, __FILE__, __LINE__, "DevInfoReader::~DevInfoReader", "release devInfo");
}

void DevInfoReader::run() {
    // Assigning to a joinable std::thread would end the program as well, so the previous query is
    // awaited before m_Online can be reused.
    if (m_Online.joinable())
        m_Online.join();
    WindowNotifier& window = WindowNotifier::instance();
    CDeviceInfo reader;
    record.reset();
    if (reader.createConnect(3000) != 0) {
        reader.closeConnect();  // no session left trying to connect in the background
        window.notifyDeviceInfo(record, kStatusNoConnection);
        return;
    }
    resetFrameSerial(255);  // the next frame carries serial 0
    reader.readDevVer(record);
    window.notifyDeviceInfo(record, kStatusRead);
    window.notifyDeviceInfo(record, kStatusFinished);
    // Started after the task's own status 2, so the window always sees 0, 2, then 1, 2.
    if (!record.serial.empty()) {
        // The thread can outlast run(), and the next run resets `record`, so it captures copies.
        // `mutable` lets it change them.
        m_Online = std::thread([online = reader, copy = record]() mutable {
            WindowNotifier& notifier = WindowNotifier::instance();
            online.requestDevOnlineVer(copy);
            notifier.notifyDeviceInfo(copy, kStatusOnline);
            notifier.notifyDeviceInfo(copy, kStatusFinished);
            online.closeConnect();  // its own session only: an upgrade started meanwhile keeps its own
        });
    }
    reader.closeConnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

DevScanner::DevScanner() : m_Manager(std::make_unique<NetworkConnectManager>()) {}

DevScanner::~DevScanner() = default;

void DevScanner::run() {
    WindowNotifier& window = WindowNotifier::instance();
    int code = m_Manager->init();
    // A failed init still sends an answer, an empty list with the error code, so the window is not
    // left without a result.
    if (code != 0) {
        window.notifyScanResult({}, code);
        return;
    }
    std::vector<ScanResult> results;
    code = m_Manager->ScanJ2534Dev(results, window.scanKind);
    window.notifyScanResult(results, code);
}

}  // namespace kestrune
