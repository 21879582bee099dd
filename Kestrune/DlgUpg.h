#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kestrune/scanner/J2534DevScanner.h"
#include "Kestrune/ui/UIlib.h"
#include "Kestrune/utils/DeviceConfig.h"
#include "Kestrune/utils/DeviceInfoRecord.h"
#include "platform/UsbHotplugMonitor.h"

namespace kestrune {

class NetworkConnectManager;

// Device-change events as the window receives them (WM_DEVICECHANGE): the
// event in wParam, this header in lParam.
inline constexpr DuiLib::WPARAM DBT_DEVICEARRIVAL = 0x8000;
inline constexpr DuiLib::WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr int DBT_DEVTYP_DEVICEINTERFACE = 5;
struct DeviceChangeHeader {
    int deviceType = DBT_DEVTYP_DEVICEINTERFACE;
    std::wstring interfaceName;  // names the device, e.g. "...VID_045B&PID_1127..."
};

// Messages the window's own short-lived threads post to it, so that control
// changes happen on the window thread.
inline constexpr DuiLib::UINT kMsgVoltageDone = 0x450;  // enable the connection-type and voltage controls
inline constexpr DuiLib::UINT kMsgConnectionChosen = 0x451;  // version panel shown, device read started
inline constexpr DuiLib::UINT kMsgUsbChanged = 0x452;        // USB devices plugged in or out are waiting

// The device manager's main window: finds boxes, checks the connection,
// reads and shows the box's identity and versions, starts upgrades, opens
// the Wi-Fi window and reads the connector voltage. All box work runs in the
// tasks of schedule 0 or in short threads of its own; results come back as
// window messages. Window thread only, except where said.
class DlgUpg : public DuiLib::WindowImplBase {
public:
    DlgUpg();
    ~DlgUpg() override;

    std::string GetWindowClassName() const override { return "UPGRADE"; }
    DuiLib::LRESULT HandleMessage(DuiLib::UINT message, DuiLib::WPARAM wParam,
                                  DuiLib::LPARAM lParam) override;
    void Notify(DuiLib::TNotifyUI& msg) override;

    // The task schedules and their tasks: 0, or the first failing result.
    static int InitSchedule();

    // The texts of the firmware progress (message 0x437): language keys and
    // the percent the step reaches.
    struct FirmwareProgress {
        std::string imageKey;
        std::string stepKey;
        int percent = 0;
    };
    static FirmwareProgress firmwareProgressOf(int image, int step);
    // "first_second" as the version view shows a pair of firmware versions.
    static std::string formatVersionText(const std::string& first, const std::string& second,
                                         const std::string& deviceName);
    // True when `latest` is newer than `current`. Each is an optional 'V' or
    // 'v' followed by dot-separated decimal numbers, compared one by one as
    // numbers of any length (1.10 is newer than 1.9; a missing part is 0, so
    // 1.2 equals 1.2.0). A side that is empty, or has a part that is not a
    // plain number (letters, a sign, a blank, an empty part), cannot be
    // compared: false, so that the mark of newer firmware shows only for a
    // version known to be newer.
    static bool isNewerVersion(const std::string& latest, const std::string& current);
    static std::wstring transportName(int kind);
    // The language text with its first "%s" replaced by `argument`; every
    // other '%' stays as it is.
    static std::string fillFirstArgument(const std::string& text, const std::string& argument);
    static bool isSupportedSerial(const ScanResult& result);
    static bool isKnownUsbId(const std::wstring& path);

    // The window's state, for the views and the tests.
    DeviceInfoRecord currentDevice() const;
    const DeviceConfig& deviceConfig() const { return m_config; }
    const std::vector<ScanResult>& deviceList() const { return m_deviceList; }
    int scanKind() const { return m_scanKind; }
    // Called on the window thread each time a device read has ended (its
    // status 2 or a failure), after the view shows it.
    void setReadEndedHook(std::function<void()> hook) { m_readEnded = std::move(hook); }

protected:
    std::string GetSkinFile() override;
    void InitWindow() override;

private:
    // Set-up steps.
    void findControls();
    void applySkinColours();
    void loadDeviceConfig();
    bool showUsbPresence();
    // Starts listening for USB devices plugged in or out; each reaches
    // HandleMessage as WM_DEVICECHANGE on the window thread.
    void registerDeviceNotification();

    // Helpers shared by commands and message handlers.
    void refreshDeviceInfo();
    void clearVersionView();
    void restoreSearchControls(int kind);
    void showMessageBox(const std::string& text, const std::string& caption);
    void enableSearchButton(int kind, bool enable);
    void showVersionPanel();
    void disableUpgradeButtons();
    void enableUpgradeButtons();
    // True, after the refusal box, while an upgrade runs on schedule 0.
    bool refusedWhileUpgrading();
    // The refusal box naming the task that runs on schedule 0.
    void showTaskRunning(int running);
    void postProgressLine(const std::string& text);
    void postEditionProgressLine();

    // Commands.
    void startScan(int kind);
    void startScanByText(int kind);
    void selectConnectType(int item);
    void onItemSelect();
    void onSwitchConnectType();
    void onSearchUsb();
    void onSelectDevice(std::uintptr_t tag);
    void useScanResult(const ScanResult& result);
    void checkStatus(int transferType);
    void onStatusQuery();
    // Starts the upgrade task `taskId` on schedule 0 unless a task runs there
    // (refusal box). The upgrade buttons are disabled first; `beforeStart`
    // then hands the task its parameters. A refused start enables them again
    // and shows `failedText` with the start's result.
    void startUpgradeTask(int taskId, const std::string& failedText,
                          const std::function<void()>& beforeStart = {});
    void startFirmwareUpgrade();
    void startSystemUpgrade();
    void openWifiConfig();
    void onCancel();
    void onLogOption();
    void requestVoltage();

    // Message handlers and views.
    void showProgress(int percent, const std::string& text, bool withPercent);
    void resetProgress();
    void onScanDone(int code, DuiLib::LPARAM lParam);
    void buildDeviceListItems();
    void onDeviceInfo(const DeviceInfoRecord* record, int status);
    void applyDeviceInfo(const DeviceInfoRecord* record, int status);
    void updateVersionView(int status);
    void showConnectedState(bool usbPresent);
    void showDisconnected();
    void showPagesForDevice();
    void refreshModelPicture();
    void onFirmwareProgress(int image, int step);
    void onSystemUpgradeStatus(int state, int result, int percent);
    bool askOfflinePackage();
    void onStatusText(int code, wchar_t* text);
    void onMessageBox(wchar_t* text, wchar_t* caption);
    void onVoltageRequest();
    void onDeviceChange(DuiLib::WPARAM event, const DeviceChangeHeader* header);

    // The short jobs on threads of their own; they reach the window by its
    // handle only, so a window already gone is never touched. The window
    // joins them (finished ones at each start, the rest when it is freed), so
    // none outlives what it reads (language texts, settings).
    static void statusQueryThread(DuiLib::HWND window, int transferType);
    static void switchUsbDeviceThread(DuiLib::HWND window);
    static void readVoltageThread(DuiLib::HWND window);
    static void sendMessageBox(DuiLib::HWND window, const std::string& text, const std::string& caption);

    DeviceInfoRecord m_currentDevice;
    mutable std::mutex m_deviceLock;  // guards m_currentDevice while a read is applied
    std::vector<ScanResult> m_deviceList;
    DeviceConfig m_config;
    int m_scanKind = -1;

    template <typename F, typename... Args>
    void startWorker(F&& job, Args&&... args) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard<std::mutex> lock(m_workersLock);
        reapWorkers();
        m_workers.push_back({std::thread(
                                 [done](auto job, auto... args) {
                                     job(args...);
                                     done->store(true);
                                 },
                                 std::forward<F>(job), std::forward<Args>(args)...),
                             done});
    }
    // Joins the workers that have finished; m_workersLock held.
    void reapWorkers();
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_workersLock;
    std::vector<Worker> m_workers;
    std::function<void()> m_readEnded;
    std::unique_ptr<NetworkConnectManager> m_connectManager;

    DuiLib::CControlUI* m_min = nullptr;
    DuiLib::CControlUI* m_close = nullptr;
    DuiLib::CControlUI* m_switchConnectType = nullptr;
    DuiLib::CControlUI* m_configWifiMain = nullptr;
    DuiLib::CControlUI* m_fwUpgrade = nullptr;
    DuiLib::CControlUI* m_sysUpgrade = nullptr;
    DuiLib::CControlUI* m_searchLan = nullptr;
    DuiLib::CControlUI* m_searchWifi = nullptr;
    DuiLib::CControlUI* m_searchBlue = nullptr;
    DuiLib::CControlUI* m_searchSerial = nullptr;
    DuiLib::CControlUI* m_searchUsb = nullptr;
    DuiLib::CControlUI* m_connectList = nullptr;
    DuiLib::CControlUI* m_progressInfo = nullptr;
    DuiLib::CControlUI* m_progress = nullptr;
    DuiLib::CControlUI* m_connectStateIcon = nullptr;
    DuiLib::CControlUI* m_connectStateStr = nullptr;
    DuiLib::CControlUI* m_logOption = nullptr;
    DuiLib::CControlUI* m_model = nullptr;
    DuiLib::CControlUI* m_fwUpdateIndicator = nullptr;
    DuiLib::CControlUI* m_versionPanel = nullptr;
    DuiLib::CControlUI* m_scanPanel = nullptr;

    // USB events from the monitor's thread, waiting for the window thread.
    struct PendingUsbEvents {
        std::mutex mutex;
        std::deque<platform::UsbHotplugEvent> events;
    };
    std::shared_ptr<PendingUsbEvents> m_usbEvents = std::make_shared<PendingUsbEvents>();
    std::unique_ptr<platform::UsbHotplugMonitor> m_usbMonitor;  // last: stopped first
};

// The window title by edition: "Morvik J2534" in the partner edition.
std::string MainWindowTitle();

}  // namespace kestrune
