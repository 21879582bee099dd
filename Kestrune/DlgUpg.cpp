/*
 * Drives the main window: it finds a box, shows its versions and starts its upgrades. Clicks enter
 * through Notify and start either a task of schedule 0 or a short worker thread. Their results
 * come back as window messages, which HandleMessage passes to the handlers, so the controls change
 * on the window's own thread. A device read fills m_currentDevice in stages, status 0 to 2, or
 * clears it with status 3, and m_deviceLock guards that record. The worker threads get the window
 * handle instead of the object, and the destructor joins them.
 */
#include "Kestrune/DlgUpg.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include "Kestrune/WifiConnectWnd.h"
#include "Kestrune/scanner/NetworkConnectManager.h"
#include "Kestrune/schedule/ScheduleManager.h"
#include "Kestrune/session/SessionManager.h"
#include "Kestrune/task/DevInfoReader.h"
#include "Kestrune/task/DeviceContext.h"
#include "Kestrune/task/FirmwareUpgrader.h"
#include "Kestrune/task/Notifiers.h"
#include "Kestrune/task/SessionApi.h"
#include "Kestrune/task/SystemUpgrader.h"
#include "Kestrune/ui/ControlOps.h"
#include "Kestrune/ui/LanguageManager.h"
#include "Kestrune/ui/QueueMessageWindow.h"
#include "Kestrune/ui/SkinChoice.h"
#include "Kestrune/utils/FileUtils.h"
#include "Kestrune/utils/LogUtils.h"
#include "Kestrune/utils/StaticTables.h"
#include "Kestrune/utils/TextUtils.h"
#include "platform/InstalledLibrary.h"
#include "platform/UserLocale.h"

using namespace DuiLib;

namespace kestrune {

namespace {

constexpr int kScanNet = kScanNetwork;

std::string Lang(const std::string& key) {
    return LanguageManager::instance().getString(key);
}

bool Partner() {
    return DeviceContext::instance().isMorvikEdition();
}

const char* SearchButtonName(int kind) {
    switch (kind) {
        case kScanSerial:
            return "search_serial_btn";
        case kScanNet:
            return "search_lan_btn";
        case kScanWifi:
            return "search_wifi_btn";
        case kScanBluetooth:
            return "search_blue_btn";
        default:
            return "";
    }
}

std::string RowType(uint32_t kind) {
    static const char* const kTypes[] = {"Serial", "Wi-Fi", "USB", "WI-FI", "Bluetooth"};
    // Kinds 0 to 4 index the table. The type is unsigned, so this one test keeps every other value
    // from reading outside it.
    return kind < 5 ? kTypes[kind] : std::string();
}

// Drops one capital V and nothing else: "V12.3" becomes "12.3", while "v12.3" stays as it is.
std::string WithoutLeadingV(const std::string& text) {
    return !text.empty() && text[0] == 'V' ? text.substr(1) : text;
}

// The dot-separated numbers of a version text, a leading 'V' or 'v' dropped,
// each as its digits without leading zeros, to be compared as digit strings
// (no number is too long for that). False for an empty text or a part that is
// not a plain decimal number.
bool VersionNumbers(std::string_view text, std::vector<std::string_view>& numbers) {
    if (!text.empty() && (text.front() == 'V' || text.front() == 'v'))
        text.remove_prefix(1);
    if (text.empty())
        return false;
    numbers.clear();
    for (;;) {
        const std::size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        // For "007" the first other digit is at position 2, which leaves "7". For "000" the search
        // finds nothing and returns npos, so the minimum cuts the whole part and leaves an empty
        // view that stands for 0.
        part.remove_prefix(std::min(part.find_first_not_of('0'), part.size()));
        // The views point into the caller's characters, so that text must outlive the vector.
        // After a false return the vector may still hold the parts read before the bad one.
        numbers.push_back(part);
        if (dot == std::string_view::npos)
            return true;
        // A dot at the end leaves an empty rest, which the next round refuses: "1.2." is not a
        // version.
        text.remove_prefix(dot + 1);
    }
}

// The caller owns the array and must see that it is freed with delete[]. For texts sent in a
// message, TakeArray does this on the receiving side.
wchar_t* NewWideArray(const std::string& text) {
    std::wstring wide = toWide(text);
    auto* array = new wchar_t[wide.size() + 1];
    std::copy(wide.begin(), wide.end(), array);
    array[wide.size()] = L'\0';
    return array;
}

// Copies the text and frees the array, so the pointer must not be used afterwards. Null gives an
// empty text.
std::string TakeArray(wchar_t* array) {
    std::string text = array == nullptr ? std::string() : toNarrow(array);
    delete[] array;
    return text;
}

// What the window answers to kMsgMessageBox: it took (and freed) the texts.
constexpr LRESULT kMessageBoxTaken = 1;

#define DLG_WARN(function, ...) LogMessage(kLogWarn, __FILE__, __LINE__, function, __VA_ARGS__)

}  // namespace

std::string MainWindowTitle() {
    return Partner() ? "Morvik J2534" : "Pelloran";
}

DlgUpg::DlgUpg() : m_connectManager(std::make_unique<NetworkConnectManager>()) {}

// The list is swapped out under the lock and joined outside it, so m_workersLock is not held
// during joins that can last as long as a connection test.
DlgUpg::~DlgUpg() {
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(m_workersLock);
        workers.swap(m_workers);
    }
    for (Worker& worker : workers) {
        if (worker.thread.joinable())
            worker.thread.join();
    }
}

// Joins and removes the workers whose done flag is set. Such a join is short, since the work is
// over. No lock is taken here, so the caller must already guard m_workers.
void DlgUpg::reapWorkers() {
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->done->load()) {
            if (it->thread.joinable())
                it->thread.join();
            // erase returns the next element, so the iterator is advanced only in the other
            // branch.
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

std::string DlgUpg::GetSkinFile() {
    return SkinChoice::dlgUpgSkinFile(platform::UserDefaultLocaleId(), Partner());
}

// Gives a copy made under the lock. Callers can read it without holding m_deviceLock, and changes
// to it do not reach the window's record.
DeviceInfoRecord DlgUpg::currentDevice() const {
    std::lock_guard<std::mutex> guard(m_deviceLock);
    return m_currentDevice;
}

// ---- set-up ---------------------------------------------------------------

void DlgUpg::InitWindow() {
    LogMessage(kLogInfo, __FILE__, __LINE__, "DlgUpg::InitWindow",
               "================>Pelloran start<=============");
    SetStyle(GetStyle() & ~(WS_MAXIMIZEBOX | WS_THICKFRAME));
    findControls();
    applySkinColours();
    loadDeviceConfig();
    registerDeviceNotification();
    if (DeviceContext::instance().hasSerialAdapter())
        WindowNotifier::instance().scanKind = kScanSerial;
    // Creates the tasks first, because refreshDeviceInfo at the end of this method starts one of
    // them.
    InitSchedule();
    // The notifiers get their target before the first read starts, so that its messages have a
    // window to go to.
    auto target = std::make_shared<QueueMessageWindow>(GetHWND());
    TextNotifier::instance().setMainWindow(target);
    WindowNotifier::instance().setMainWindow(target);
    SetControlText(m_PaintManager, "J2534Version", "V4.9");
    if (Partner())
        SetControlText(m_PaintManager, "J2534Version", "Ver4.9");
    postEditionProgressLine();
    // The first read starts only with a known USB device plugged in. Otherwise it waits for a
    // device to arrive or for the user to ask.
    if (showUsbPresence())
        refreshDeviceInfo();
}

void DlgUpg::findControls() {
    // A name that the skin lacks leaves a null pointer, which is why code that calls a control
    // directly tests it first.
    auto find = [this](const char* name) { return m_PaintManager.FindControl(name); };
    m_min = find("min");
    m_close = find("close");
    m_switchConnectType = find("switch_connect_type");
    // The controls disabled in this method wait for a box: the later stages of a device read
    // enable them.
    SetControlEnabled(m_switchConnectType, false);
    SetControlEnabled(m_PaintManager, "get_voltage", false);
    m_configWifiMain = find("config_wifi_main");
    SetControlEnabled(m_configWifiMain, false);
    m_fwUpgrade = find("btn_fw_upgrade");
    SetControlEnabled(m_fwUpgrade, false);
    m_sysUpgrade = find("btn_sys_upgrade");
    m_searchLan = find("search_lan_btn");
    m_searchWifi = find("search_wifi_btn");
    m_searchBlue = find("search_blue_btn");
    m_searchSerial = find("search_serial_btn");
    m_searchUsb = find("search_usb_btn");
    m_connectList = find("connect_list");
    m_progressInfo = find("progress_info");
    m_progress = find("common_progress");
    m_connectStateIcon = find("connect_state_icon");
    m_connectStateStr = find("connect_state_str");
    m_logOption = find("log_option");
    m_model = find("model");
    m_fwUpdateIndicator = find("fw_update_indicator");
    SetControlVisible(m_fwUpdateIndicator, false);
    m_versionPanel = find("version_panel");
    m_scanPanel = find("device_sacn_panel");
}

void DlgUpg::applySkinColours() {
    const bool partner = Partner();
    for (const char* name : {"main_horizontal_layout", "main_control_layout"})
        SetControlBkColor(m_PaintManager, name, SkinChoice::primaryColour(partner));
    for (const char* name : {"btn_fw_upgrade", "btn_sys_upgrade", "search_lan_btn", "search_blue_btn",
                             "search_serial_btn", "config_wifi", "cancel", "config_wifi_main", "status_query",
                             "get_voltage", "switch_connect_type_combo"})
        SetControlBkColor(m_PaintManager, name, SkinChoice::secondaryColour(partner));
    if (m_logOption != nullptr) {
        // GetInterface gives null when the skin declares another type of control under this name,
        // so the result is tested before use.
        auto* option = static_cast<COptionUI*>(m_logOption->GetInterface("Option"));
        if (option != nullptr)
            option->SetSelectedImage(SkinChoice::openImage(partner));
    }
}

void DlgUpg::loadDeviceConfig() {
    m_scanKind = -1;
    LoadSettings();
    ReadDeviceConfig(m_config);
    SetOptionSelected(m_logOption, m_config.LogFile != 0);
}

void DlgUpg::registerDeviceNotification() {
    const HWND window = GetHWND();
    // The callback holds its own reference to the queue, and the window only as a handle. An event
    // that arrives while the window is going away still has a valid list to enter.
    std::shared_ptr<PendingUsbEvents> pending = m_usbEvents;
    m_usbMonitor =
        std::make_unique<platform::UsbHotplugMonitor>([window, pending](const platform::UsbHotplugEvent& e) {
            {
                std::lock_guard<std::mutex> guard(pending->mutex);
                pending->events.push_back(e);
            }
            // The message is a mere signal without data. The events wait in the queue, and one
            // message may empty it of several.
            DuiLib::PostMessage(window, kMsgUsbChanged, 0, 0);
        });
    // Without a running monitor the window still works, but it gets no plug and unplug events from
    // here.
    if (!m_usbMonitor->Start())
        m_usbMonitor.reset();
}

bool DlgUpg::showUsbPresence() {
    if (WindowNotifier::isKnownUsbDevicePresent()) {
        SetOptionSelected(m_connectStateIcon, true);
        SetControlText(m_connectStateStr, Lang("Connected"));
        SetControlText(m_PaintManager, "connect_type", "USB");
        return true;
    }
    SetOptionSelected(m_connectStateIcon, false);
    SetControlText(m_connectStateStr, Lang("DisConnected"));
    return false;
}

// Sets up schedule 0 with its tasks and then the session manager. The first failure ends it with
// the code of the failed call, and what was created before stays in place.
int DlgUpg::InitSchedule() {
    ScheduleManager& schedules = ScheduleManager::instance();
    int result = schedules.createWorker(0);
    if (result != 0) {
        DLG_WARN("DlgUpg::InitSchedule", "create SCH_DEVINFO worker failed");
        return result;
    }
    // One row describes one task: its number, a function that makes it and the warning for a
    // failure. The lambdas capture nothing, so they convert to plain function pointers.
    struct Entry {
        int taskId;
        std::shared_ptr<Task> (*make)();
        const char* warning;
    };
    static const Entry kTasks[] = {
        {DevInfoReader::kTaskId, [] { return std::shared_ptr<Task>(std::make_shared<DevInfoReader>()); },
         "create READ_DEV_INFO task failed"},
        {FirmwareUpgrader::kTaskId,
         [] { return std::shared_ptr<Task>(std::make_shared<FirmwareUpgrader>()); },
         "create UPGRADE_FIRMWARE task failed"},
        {SystemUpgrader::kTaskId, [] { return std::shared_ptr<Task>(std::make_shared<SystemUpgrader>()); },
         "create UPGRADE_SYSTEM task failed"},
        {DevScanner::kTaskId, [] { return std::shared_ptr<Task>(std::make_shared<DevScanner>()); },
         "create SCAN_DEVICE task failed"},
    };
    for (const Entry& entry : kTasks) {
        // The tasks share schedule 0, so getRunningTask(0) tells of a read, a scan or an upgrade
        // alike, and one question is enough before a command.
        result = schedules.addTask(0, entry.taskId, entry.make());
        if (result != 0) {
            DLG_WARN("DlgUpg::InitSchedule", "%s", entry.warning);
            return result;
        }
    }
    result = SessionManager::instance()->init();
    if (result != 0) {
        DLG_WARN("DlgUpg::InitSchedule", "init SessiomManager failed");
        return result;
    }
    return 0;
}

// ---- helpers --------------------------------------------------------------

void DlgUpg::refreshDeviceInfo() {
    {
        // The old record goes first, so that currentDevice does not hand out the former box's data
        // while the new read runs.
        std::lock_guard<std::mutex> guard(m_deviceLock);
        m_currentDevice.reset();
    }
    SetControlText(m_PaintManager, "sn", "");
    SetControlText(m_PaintManager, "fw_current_version", "");
    SetControlText(m_PaintManager, "dll_current_version", "");
    SetControlVisible(m_PaintManager, "view_sys_current_version", false);
    SetControlText(m_PaintManager, "dll_latest_version", "");
    SetControlText(m_PaintManager, "fw_latest_version", "");
    SetControlText(m_PaintManager, "connect_type", "");
    SetControlVisible(m_PaintManager, "view_sys_latest_version", false);
    // The upgrade buttons stay off until status 2 of the read shows what can be upgraded.
    disableUpgradeButtons();
    SetControlVisible(m_fwUpdateIndicator, false);
    // Sessions of the former connection are closed before the read task starts.
    sessionCloseAll();
    ScheduleManager::instance().startTask(DevInfoReader::kTaskId);
}

void DlgUpg::clearVersionView() {
    for (const char* name : {"sn", "fw_current_version", "dll_current_version"})
        SetControlText(m_PaintManager, name, "");
    SetControlVisible(m_PaintManager, "view_sys_current_version", false);
    SetControlText(m_PaintManager, "dll_latest_version", "");
    SetControlText(m_PaintManager, "fw_latest_version", "");
    SetControlVisible(m_PaintManager, "view_sys_latest_version", false);
}

// Undoes what startScanByText hid, but for one kind only: that kind's search button comes back,
// and the Wi-Fi settings button becomes visible with the network search alone. For other kinds
// only the status text is emptied.
void DlgUpg::restoreSearchControls(int kind) {
    if (kind == kScanSerial) {
        SetControlVisible(m_searchSerial, true);
        SetControlVisible(m_PaintManager, "config_wifi", false);
    } else if (kind == kScanNet) {
        SetControlVisible(m_searchLan, true);
        SetControlVisible(m_PaintManager, "config_wifi", true);
    } else if (kind == kScanBluetooth) {
        SetControlVisible(m_searchBlue, true);
        SetControlVisible(m_PaintManager, "config_wifi", false);
    }
    SetControlText(m_PaintManager, "error_text", "");
}

// Worker threads call this too, so the texts travel as heap arrays. SendMessage returns only when
// the user has closed the box, and statusQueryThread relies on that: it asks for the version panel
// after this call.
void DlgUpg::sendMessageBox(HWND window, const std::string& text, const std::string& caption) {
    wchar_t* textArray = NewWideArray(text);
    wchar_t* captionArray = NewWideArray(caption);
    // The handler answers kMessageBoxTaken once it owns the texts; a window
    // that went before it handled the message (the program is ending) leaves
    // them here.
    if (!IsWindow(window) ||
        DuiLib::SendMessage(window, kMsgMessageBox, reinterpret_cast<WPARAM>(textArray),
                            reinterpret_cast<LPARAM>(captionArray)) != kMessageBoxTaken) {
        delete[] textArray;
        delete[] captionArray;
    }
}

void DlgUpg::showMessageBox(const std::string& text, const std::string& caption) {
    sendMessageBox(GetHWND(), text, caption);
}

void DlgUpg::enableSearchButton(int kind, bool enable) {
    SetControlEnabled(m_PaintManager, SearchButtonName(kind), enable);
}

void DlgUpg::showVersionPanel() {
    SetControlVisible(m_versionPanel, true);
    SetControlVisible(m_scanPanel, false);
}

void DlgUpg::disableUpgradeButtons() {
    SetControlEnabled(m_fwUpgrade, false);
    SetControlEnabled(m_sysUpgrade, false);
    SetControlEnabled(m_configWifiMain, false);
}

void DlgUpg::enableUpgradeButtons() {
    SetControlEnabled(m_fwUpgrade, true);
    SetControlEnabled(m_sysUpgrade, true);
    SetControlEnabled(m_configWifiMain, true);
}

// Only the two upgrades block a command. A device read or a scan in progress gives false, and the
// caller goes on.
bool DlgUpg::refusedWhileUpgrading() {
    const int running = ScheduleManager::instance().getRunningTask(0);
    if (running != FirmwareUpgrader::kTaskId && running != SystemUpgrader::kTaskId)
        return false;
    showTaskRunning(running);
    return true;
}

void DlgUpg::showTaskRunning(int running) {
    showMessageBox(
        "Another task is running, please try again later, running taskId:" + std::to_string(running),
        "option");
}

void DlgUpg::postProgressLine(const std::string& text) {
    TextNotifier::instance().postText(L"", toWide(text), 1);
}

void DlgUpg::postEditionProgressLine() {
    postProgressLine(Partner() ? Lang("MorvikText") : std::string());
}

// ---- commands ---------------------------------------------------------------

void DlgUpg::Notify(TNotifyUI& msg) {
    // A selection in whatever control leads here. onItemSelect looks up the combo itself and does
    // not depend on the sender.
    if (msg.sType == DUI_MSGTYPE_ITEMSELECT) {
        onItemSelect();
        return;
    }
    // The null test also protects the comparisons below: a button missing from the skin has a null
    // pointer, and a null sender would match it.
    if (msg.sType != DUI_MSGTYPE_CLICK || msg.pSender == nullptr)
        return;
    CControlUI* sender = msg.pSender;
    if (sender == m_min) {
        SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    } else if (sender == m_close) {
        Close(0);  // as the window manager's close does: the program ends in order
    } else if (sender == m_searchWifi) {
        startScan(kScanWifi);
    } else if (sender == m_searchBlue) {
        startScan(kScanBluetooth);
    } else if (sender == m_searchSerial) {
        startScan(kScanSerial);
    } else if (sender == m_searchLan) {
        startScan(kScanNet);
    } else if (sender == m_fwUpgrade) {
        startFirmwareUpgrade();
    } else if (sender == m_sysUpgrade) {
        startSystemUpgrade();
    } else if (sender == m_searchUsb) {
        onSearchUsb();
    } else if (sender == m_configWifiMain) {
        openWifiConfig();
    } else {
        // Controls without a cached pointer, such as the buttons in the list rows, are told apart
        // by name.
        const std::string& name = sender->GetName();
        if (name == "config_wifi") {
            openWifiConfig();
        } else if (name == "selBtn") {
            // The button sits two levels below its row, and the row carries the tag. A skin that
            // nests the button differently needs another walk here.
            CControlUI* row = sender->GetParent() != nullptr ? sender->GetParent()->GetParent() : nullptr;
            if (row != nullptr)
                onSelectDevice(row->GetTag());
        } else if (name == "confBtn") {
            m_PaintManager.Invalidate();
        } else if (name == "status_query") {
            onStatusQuery();
        } else if (name == "switch_connect_type") {
            onSwitchConnectType();
        } else if (name == "log_option") {
            onLogOption();
        } else if (name == "cancel") {
            onCancel();
        } else if (name == "get_voltage") {
            requestVoltage();
        }
    }
}

void DlgUpg::onStatusQuery() {
    if (refusedWhileUpgrading())
        return;
    // These controls stay off while the read runs. showConnectedState enables the connection
    // switch, the voltage button and the query button again, showDisconnected the query button
    // alone.
    SetOptionSelected(m_connectStateIcon, false);
    SetControlEnabled(m_switchConnectType, false);
    SetControlEnabled(m_PaintManager, "get_voltage", false);
    SetControlEnabled(m_PaintManager, "status_query", false);
    postProgressLine(Lang("PleaseWait"));
    SetControlText(m_connectStateStr, Lang("DisConnected"));
    SetControlText(m_PaintManager, "connect_type", "");
    refreshDeviceInfo();
}

void DlgUpg::startScan(int kind) {
    if (auto* list =
            m_connectList ? static_cast<CContainerUI*>(m_connectList->GetInterface("Container")) : nullptr)
        list->RemoveAll();
    // The rows and m_deviceList are emptied together, since the tag of a row holds an index into
    // that list.
    m_deviceList.clear();
    m_scanKind = kind;
    // onScanDone takes the kind from here to know which button to give back.
    WindowNotifier::instance().scanKind = kind;
    enableSearchButton(kind, false);
    const int result = ScheduleManager::instance().startTask(DevScanner::kTaskId);
    // A task that did not start sends no scan result, so the button is enabled here instead of in
    // onScanDone.
    if (result != 0) {
        showMessageBox("there is a task running, id " + std::to_string(result), "option");
        enableSearchButton(kind, true);
    }
}

// Starts the scan chosen in the connection combo. Where startScan disables one button, this hides
// the search buttons and shows a searching text, until restoreSearchControls brings back the
// button of this kind.
void DlgUpg::startScanByText(int kind) {
    // Kinds other than serial and network take the Bluetooth text, which fits because
    // selectConnectType passes only those three.
    const char* key = kind == kScanSerial ? "SearchSerial"
                      : kind == kScanNet  ? "SearchEth"
                                          : "SearchBlutooth";
    SetControlText(m_PaintManager, "error_text", Lang(key));
    if (auto* list =
            m_connectList ? static_cast<CContainerUI*>(m_connectList->GetInterface("Container")) : nullptr)
        list->RemoveAll();
    m_deviceList.clear();
    m_scanKind = kind;
    WindowNotifier::instance().scanKind = kind;
    SetControlVisible(m_searchLan, false);
    SetControlVisible(m_searchBlue, false);
    SetControlVisible(m_searchSerial, false);
    SetControlVisible(m_PaintManager, "config_wifi", false);
    const int result = ScheduleManager::instance().startTask(DevScanner::kTaskId);
    if (result != 0) {
        showMessageBox("there is a task running, id " + std::to_string(result), "option");
        restoreSearchControls(m_scanKind);
    }
}

void DlgUpg::onSwitchConnectType() {
    CControlUI* combo = m_PaintManager.FindControl("switch_connect_type_combo");
    if (combo != nullptr)
        combo->Activate();
}

void DlgUpg::onItemSelect() {
    CControlUI* control = m_PaintManager.FindControl("switch_connect_type_combo");
    auto* combo = control != nullptr ? static_cast<CComboUI*>(control->GetInterface("Combo")) : nullptr;
    if (combo == nullptr)
        return;
    const int item = combo->GetCurSel();
    if (item == -1)
        return;
    // For a scan, onScanDone enables this button again.
    SetControlEnabled(m_PaintManager, "cancel", false);
    if (item == 0) {
        onSearchUsb();
    } else if (item >= 1 && item <= 3) {
        // Entry 0 is USB, so entries 1 to 3 become positions 0 to 2 in the table of
        // selectConnectType. Entry 2 gives position 1, which is Bluetooth. The combo's entries and
        // that table must keep the same order.
        selectConnectType(item - 1);
    }
    // Without a selection the same entry can be picked again. If this raises another selection
    // event, the test for -1 above ends it.
    combo->SelectItem(-1, false, false);
}

void DlgUpg::selectConnectType(int item) {
    SetControlVisible(m_versionPanel, false);
    SetControlVisible(m_scanPanel, true);
    SetControlVisible(m_searchLan, true);
    static const int kKinds[] = {kScanNet, kScanBluetooth, kScanSerial};
    if (item >= 0 && item < 3)
        startScanByText(kKinds[item]);
}

void DlgUpg::onSearchUsb() {
    if (refusedWhileUpgrading())
        return;
    // Only this key changes: the file may hold a newer choice than the
    // window's copy.
    ReadDeviceConfig(m_config);
    m_config.TransferType = 1;
    writeSettingInt("TransferType", 1);
    postProgressLine(Lang("CheckStatus"));
    // The connection test takes time and its message box waits for the user, so both run on a
    // worker thread and the window keeps responding.
    startWorker(switchUsbDeviceThread, GetHWND());
}

void DlgUpg::onSelectDevice(std::uintptr_t tag) {
    // The low 32 bits are the index and the bits above them the kind, as buildDeviceListItems
    // packs them. A tag of 0x400000002 is kind 4, index 2.
    const std::size_t index = tag & 0xFFFFFFFFu;
    // An index past the end of the list is ignored.
    if (index < m_deviceList.size())
        useScanResult(m_deviceList[index]);
}

void DlgUpg::useScanResult(const ScanResult& result) {
    if (refusedWhileUpgrading())
        return;
    DeviceConfig config;
    // Starts from the stored settings, because the whole record is written back below. Values that
    // this choice does not concern, such as the log option, are kept.
    ReadDeviceConfig(config);
    config.TransferType = static_cast<int32_t>(result.kind);
    config.Name = result.name.substr(0, 127);
    switch (result.kind) {
        case kScanSerial:
            config.serial = result.text.substr(0, 127);
            break;
        case kScanNet:
            config.Addr = result.addrLow;
            // The network case uses the low part alone. Zeroing the high part removes what an
            // earlier Bluetooth choice may have left there.
            config.AddrEx = 0;
            break;
        case kScanBluetooth:
            config.Addr = result.addrLow;
            config.AddrEx = result.addrHigh;
            break;
        default:
            config.TransferType = 1;
            break;
    }
    WriteDeviceConfig(config);
    // Type 1, which the default case stores, is tested as 3, while other types are tested under
    // their own number. The settings keep the 1.
    checkStatus(config.TransferType == 1 ? 3 : config.TransferType);
}

void DlgUpg::checkStatus(int transferType) {
    TextNotifier::instance().postText(L"", toWide(Lang("CheckStatus")), 0);
    // The thread shows the outcome in a message box and, after a successful test, posts
    // kMsgConnectionChosen, which brings the version panel back and starts a new read.
    startWorker(statusQueryThread, GetHWND(), transferType);
}

// Common start of both upgrades. When the task does not start, the buttons are enabled here,
// because no progress message will follow to do it.
void DlgUpg::startUpgradeTask(int taskId, const std::string& failedText,
                              const std::function<void()>& beforeStart) {
    const int running = ScheduleManager::instance().getRunningTask(0);
    // Stricter than refusedWhileUpgrading: a read or a scan in progress refuses the upgrade too.
    // The value -1 means that no task runs.
    if (running != -1) {
        showTaskRunning(running);
        return;
    }
    disableUpgradeButtons();
    // Runs after the refusal above and before the start, so the task finds its parameters set and
    // a refused click changes none of them.
    if (beforeStart)
        beforeStart();
    const int result = ScheduleManager::instance().startTask(taskId);
    if (result != 0) {
        enableUpgradeButtons();
        showMessageBox(failedText + std::to_string(result), "option");
    }
}

void DlgUpg::startFirmwareUpgrade() {
    startUpgradeTask(FirmwareUpgrader::kTaskId, "start firemware upgrade task failed!");
}

void DlgUpg::startSystemUpgrade() {
    startUpgradeTask(SystemUpgrader::kTaskId, "start system upgrade task failed!", [this] {
        // The serial is taken at the moment of the click, so the task gets the one of the box in
        // the current record.
        ScheduleManager::instance().setTaskParam(SystemUpgrader::kTaskId, "sn", currentDevice().serial);
    });
}

void DlgUpg::openWifiConfig() {
    auto window = std::make_unique<CWifiConnectWnd>(deviceFamilyOf(currentDevice().serial));
    window->Create(GetHWND(), "WifiConnectWnd", 0x96C80000u, 0);
    window->CenterWindow();
    // ShowModal returns when the dialog has closed. The object has to live until then, and the
    // unique_ptr frees it afterwards.
    window->ShowModal();
    m_PaintManager.Invalidate();
}

void DlgUpg::onCancel() {
    if (refusedWhileUpgrading())
        return;
    showVersionPanel();
    refreshDeviceInfo();
}

void DlgUpg::onLogOption() {
    // Only this key changes: the file may hold a newer transport choice.
    ReadDeviceConfig(m_config);
    // A stored 1 becomes 0 and another value becomes 1. The running log is switched below as well,
    // so the choice takes effect without a restart.
    m_config.LogFile = m_config.LogFile == 1 ? 0 : 1;
    writeSettingInt("LogFile", m_config.LogFile);
    if (CLogUtils* log = CLogUtils::instance())
        log->setFileOutput(m_config.LogFile != 0);
}

void DlgUpg::requestVoltage() {
    if (refusedWhileUpgrading())
        return;
    // SendMessage runs onVoltageRequest before it returns. The refusal during upgrades belongs to
    // this method and is not repeated in the handler.
    SendMessage(kMsgVoltageRequest, 0, 0);
}

// ---- messages and views -----------------------------------------------------

LRESULT DlgUpg::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CLOSE:
            Close(1);
            break;
        case WM_DESTROY:
            // Ends the message loop in RunPelloran, which then goes on to appShutdown.
            PostQuitMessage(0);
            break;
        case WM_DEVICECHANGE:
            onDeviceChange(wParam, reinterpret_cast<const DeviceChangeHeader*>(lParam));
            break;
        case kMsgScanResult:
            onScanDone(static_cast<int>(wParam), lParam);
            // A failed scan ends here, while code 0 also goes on to the base class.
            if (wParam != 0)
                return 0;
            break;
        case kMsgDeviceInfo:
            // The handler copies what it keeps from the record and does not free it.
            onDeviceInfo(reinterpret_cast<const DeviceInfoRecord*>(wParam), static_cast<int>(lParam));
            return 0;
        case kMsgFirmwareProgress:
            onFirmwareProgress(static_cast<int>(wParam), static_cast<int>(lParam));
            return 0;
        case kMsgSystemUpgradeStatus:
            // wParam holds the state in bits 8 to 15 and the result in bits 0 to 7, and lParam the
            // percentage. A wParam of 0x0402 is state 4 with result 2, a failed transfer.
            onSystemUpgradeStatus(static_cast<int>((wParam >> 8) & 0xFF), static_cast<int>(wParam & 0xFF),
                                  static_cast<int>(lParam));
            return 0;
        case kMsgStatusText:
            onStatusText(static_cast<int>(wParam), reinterpret_cast<wchar_t*>(lParam));
            return 0;
        case kMsgMessageBox:
            onMessageBox(reinterpret_cast<wchar_t*>(wParam), reinterpret_cast<wchar_t*>(lParam));
            // Tells sendMessageBox that the texts are already freed. With another answer it would
            // free them a second time.
            return kMessageBoxTaken;
        case kMsgVoltageRequest:
            onVoltageRequest();
            return 0;
        case kMsgVoltageDone:
            SetControlEnabled(m_switchConnectType, true);
            SetControlEnabled(m_PaintManager, "get_voltage", true);
            return 0;
        case kMsgUsbChanged: {
            // The queue is swapped out under the lock and worked through without it.
            // onDeviceChange can sleep for seconds, and the monitor's callback must be able to add
            // events meanwhile. A message that finds the queue already emptied does nothing.
            std::deque<platform::UsbHotplugEvent> events;
            {
                std::lock_guard<std::mutex> guard(m_usbEvents->mutex);
                events.swap(m_usbEvents->events);
            }
            for (const platform::UsbHotplugEvent& e : events) {
                // The header lives on the stack, which is enough because HandleMessage is called
                // directly. It must not be posted, since it ends with this round of the loop.
                const DeviceChangeHeader header{DBT_DEVTYP_DEVICEINTERFACE, toWide(e.interfaceName)};
                HandleMessage(WM_DEVICECHANGE, e.arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                              reinterpret_cast<LPARAM>(&header));
            }
            return 0;
        }
        case kMsgConnectionChosen:
            // Comes from statusQueryThread after a successful test: the scan panel gives way to
            // the versions, which are read anew over the chosen connection.
            showVersionPanel();
            refreshDeviceInfo();
            return 0;
        default:
            break;
    }
    return WindowImplBase::HandleMessage(message, wParam, lParam);
}

void DlgUpg::showProgress(int percent, const std::string& text, bool withPercent) {
    SetProgressValue(m_progress, percent);
    SetControlText(m_progressInfo, text);
    SetControlText(m_PaintManager, "progress_percent", withPercent ? std::to_string(percent) + "%" : "");
}

void DlgUpg::resetProgress() {
    SetProgressValue(m_progress, 0);
    SetControlText(m_PaintManager, "progress_percent", "");
    postEditionProgressLine();
}

void DlgUpg::onScanDone(int code, LPARAM lParam) {
    const int kind = WindowNotifier::instance().scanKind;
    // Done before the code is looked at, so a failed scan gives the controls back too.
    restoreSearchControls(kind);
    enableSearchButton(kind, true);
    SetControlEnabled(m_PaintManager, "cancel", true);
    if (code != 0) {
        TextNotifier::instance().postText(L"", toWide("ERR_SCAN_J2534_DEVICE: " + Lang("ScanJ2534Error")), 0);
        return;
    }
    // Works on a copy of the notifier's results. Names with a supported serial prefix enter the
    // list, and a non-zero lParam adds none of them. The rows are then rebuilt from m_deviceList
    // in either case.
    const std::vector<ScanResult> results = WindowNotifier::instance().scanResults;
    if (lParam == 0)
        for (const ScanResult& result : results)
            if (isSupportedSerial(result))
                m_deviceList.push_back(result);
    buildDeviceListItems();
}

bool DlgUpg::isSupportedSerial(const ScanResult& result) {
    // Only the start of the name is compared, over the length of the prefix. A name shorter than
    // the prefix does not match.
    for (std::string_view prefix : SerialPrefixList)
        if (result.name.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

void DlgUpg::buildDeviceListItems() {
    auto* list =
        m_connectList ? static_cast<CContainerUI*>(m_connectList->GetInterface("Container")) : nullptr;
    if (list == nullptr)
        return;
    list->RemoveAll();
    const std::string skin = SkinChoice::devListItemSkinFile(platform::UserDefaultLocaleId(), Partner());
    std::size_t index = 0;
    for (const ScanResult& result : m_deviceList) {
        CDialogBuilder builder;
        CControlUI* row = builder.Create(skin, {}, this, &m_PaintManager, nullptr);
        // A row that cannot be built ends the list here. The rows added before it stay, and the
        // builder's message is cut to 255 characters.
        if (row == nullptr) {
            showMessageBox("create list element error." + builder.GetLastErrorMessage().substr(0, 255),
                           "option");
            return;
        }
        // The cast comes before the shift, because shifting a 32-bit value by 32 places is
        // undefined. The index must equal the position in m_deviceList, where onSelectDevice looks
        // the result up.
        row->SetTag((static_cast<std::uintptr_t>(result.kind) << 32) | index);
        auto* container = static_cast<CContainerUI*>(row->GetInterface("Container"));
        if (container != nullptr) {
            SetControlText(container->FindSubControl("id"), std::to_string(index));
            SetControlText(container->FindSubControl("name"), result.name);
            SetControlText(container->FindSubControl("type"), RowType(result.kind));
        }
        // Hands the row to the container, which destroys it when the list is emptied.
        list->Add(row);
        ++index;
    }
}

// Takes one stage of a device read: status 0 brings the box's own data, 1 the latest versions, 2
// ends a complete read and 3 a failed one. The record is merged into m_currentDevice before
// updateVersionView draws from it, so these two calls must keep their order.
void DlgUpg::onDeviceInfo(const DeviceInfoRecord* record, int status) {
    if (record == nullptr)
        return;
    // Stored before showPagesForDevice asks the same context which pages to show.
    DeviceContext::instance().setSerialNumber(record->serial);
    if (status == 0)
        showPagesForDevice();
    applyDeviceInfo(record, status);
    updateVersionView(status);
    // The read is over from status 2 on. The callback comes last, so it finds the record and the
    // view up to date.
    if (status >= 2 && m_readEnded)
        m_readEnded();
}

void DlgUpg::showPagesForDevice() {
    DeviceContext& context = DeviceContext::instance();
    if (context.hasConfigPages()) {
        SetControlVisible(m_PaintManager, "config", true);
        SetControlVisible(m_configWifiMain, true);
    }
    if (context.hasSystemUpgradePage())
        SetControlVisible(m_PaintManager, "sys_ud", true);
    if (context.hasConnectStatusPage())
        SetControlVisible(m_PaintManager, "connect_status", true);
}

// Copies single fields instead of the whole record, so that status 1 adds the latest versions
// without wiping what status 0 stored.
void DlgUpg::applyDeviceInfo(const DeviceInfoRecord* record, int status) {
    std::unique_lock<std::mutex> guard(m_deviceLock);
    DeviceInfoRecord& current = m_currentDevice;
    if (status == 0) {
        current.serial = record->serial;
        current.download.softType = record->download.softType;
        current.download.currentVersion = record->download.currentVersion;
        current.j2534.softType = record->j2534.softType;
        current.j2534.name = record->j2534.name;
        current.j2534.currentVersion = record->j2534.currentVersion;
        current.system.name = record->system.name;
        current.system.currentVersion = record->system.currentVersion;
    } else if (status == 1) {
        current.download.latestVersion = record->download.latestVersion;
        current.download.downloadUrl = record->download.downloadUrl;
        current.j2534.name = record->j2534.name;
        current.j2534.latestVersion = record->j2534.latestVersion;
        current.j2534.downloadUrl = record->j2534.downloadUrl;
        current.system.latestVersion = record->system.latestVersion;
        current.system.downloadUrl = record->system.downloadUrl;
    } else if (status == 2) {
        // The record now holds the data of both stages and is passed on in one piece.
        WindowNotifier::instance().lastDevice = current;
        // Read while the lock is still held. The lock is then released before the controls change,
        // so that readers of the record do not wait for the window.
        const bool noSerial = current.serial.empty();
        guard.unlock();
        if (noSerial)
            showDisconnected();
        else
            showConnectedState(WindowNotifier::isKnownUsbDevicePresent());
    } else {
        // Any other status forgets the box, so the empty serial reaches whoever asks for the
        // current device next.
        current.reset();
        guard.unlock();
        showDisconnected();
    }
}

// Joins the versions of the two images: "1.2" and "3.4" give "1.2_3.4", and an empty second one
// gives "1.2_N/A". For "VRMX4" the first is left out and the result is "V3.4", or "N/A" without a
// second one.
std::string DlgUpg::formatVersionText(const std::string& first, const std::string& second,
                                      const std::string& deviceName) {
    if (deviceName == "VRMX4")
        return second.empty() ? "N/A" : "V" + second;
    return (first.empty() ? std::string() : first + "_") + (second.empty() ? "N/A" : second);
}

// Goes through the parts from the left, and the first difference decides. For "V4.10" against
// "4.9" the 4s are equal, then "10" has more digits than "9", so the answer is true. If either
// text is not a version the answer is false, so a missing latest version announces no update.
bool DlgUpg::isNewerVersion(const std::string& latest, const std::string& current) {
    std::vector<std::string_view> a, b;
    if (!VersionNumbers(latest, a) || !VersionNumbers(current, b))
        return false;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // Without leading zeros a missing part ("") equals 0, and the longer
        // digit string is the greater number.
        const std::string_view x = i < a.size() ? a[i] : std::string_view();
        const std::string_view y = i < b.size() ? b[i] : std::string_view();
        if (x.size() != y.size())
            return x.size() > y.size();
        if (x != y)
            return x > y;
    }
    return false;
}

void DlgUpg::updateVersionView(int status) {
    const std::string deviceName = DeviceContext::instance().readRegistryDeviceName();
    // Drawing from a copy means that no lock is held while the controls change.
    DeviceInfoRecord device = currentDevice();
    if (status == 0) {
        SetControlText(m_PaintManager, "sn", device.serial);
        if (DeviceContext::instance().isWexoEdition()) {
            const int family = deviceFamilyOf(device.serial);
            // In this edition the families 6 and 7 show the serial with a prefix: 123 reads
            // QG70123. Only the display changes, and the record keeps the plain serial.
            SetControlText(m_PaintManager, "sn",
                           family == 6 || family == 7 ? "QG70" + device.serial : device.serial);
        }
        // This version is read from the library installed on the PC, not from the box.
        std::string library = GetFileVersionText(platform::InstalledPelloran32Path(), 2);
        if (deviceName == "VRMX4")
            library = "V" + library;
        {
            std::lock_guard<std::mutex> guard(m_deviceLock);
            // Written to the shared record because device is only a copy. Status 1 reads it back
            // from there to fill dll_latest_version.
            m_currentDevice.libraryVersion = library;
        }
        SetControlText(m_PaintManager, "dll_current_version", library);
        SetControlText(
            m_PaintManager, "fw_current_version",
            formatVersionText(device.download.currentVersion, device.j2534.currentVersion, deviceName));
        SetControlVisible(m_PaintManager, "view_sys_current_version", !device.system.name.empty());
        if (!device.system.name.empty())
            SetControlText(m_PaintManager, "sys_current_version", device.system.name);
        refreshModelPicture();
        resetProgress();
    } else if (status == 1) {
        SetControlText(m_PaintManager, "dll_latest_version", device.libraryVersion);
        // The leading V goes before the versions are joined: "V1.2" and "V3.4" give "1.2_3.4", and
        // for "VRMX4" the result is "V3.4" instead of "VV3.4".
        SetControlText(m_PaintManager, "fw_latest_version",
                       formatVersionText(WithoutLeadingV(device.download.latestVersion),
                                         WithoutLeadingV(device.j2534.latestVersion), deviceName));
        SetControlVisible(m_PaintManager, "view_sys_latest_version", !device.system.latestVersion.empty());
        if (!device.system.latestVersion.empty())
            SetControlText(m_PaintManager, "sys_latest_version", device.system.latestVersion);
        refreshModelPicture();
    } else if (status == 2) {
        // Each button needs what its action works with: a serial for the Wi-Fi settings, a latest
        // version of at least one image for the firmware, and a latest system version for the
        // system upgrade.
        if (!device.serial.empty())
            SetControlEnabled(m_configWifiMain, true);
        if (!device.download.latestVersion.empty() || !device.j2534.latestVersion.empty())
            SetControlEnabled(m_fwUpgrade, true);
        if (!device.system.latestVersion.empty())
            SetControlEnabled(m_sysUpgrade, true);
        // The lock is held to the end of this branch, so nothing in it may call currentDevice,
        // which takes the same mutex.
        std::lock_guard<std::mutex> guard(m_deviceLock);
        DeviceInfoRecord& current = m_currentDevice;
        current.download.latestVersion = WithoutLeadingV(current.download.latestVersion);
        current.j2534.latestVersion = WithoutLeadingV(current.j2534.latestVersion);
        // One newer image of the two is enough to show the mark. refreshDeviceInfo hides it again
        // before the next read.
        if (isNewerVersion(current.download.latestVersion, current.download.currentVersion) ||
            isNewerVersion(current.j2534.latestVersion, current.j2534.currentVersion))
            SetControlVisible(m_fwUpdateIndicator, true);
    } else if (status == 3) {
        clearVersionView();
        if (m_model != nullptr)
            m_model->SetBkImage("");
        resetProgress();
        disableUpgradeButtons();
        SetControlText(m_PaintManager, "connect_type", "");
    }
}

void DlgUpg::showConnectedState(bool usbPresent) {
    SetControlEnabled(m_PaintManager, "status_query", true);
    SetControlEnabled(m_switchConnectType, true);
    SetControlEnabled(m_PaintManager, "get_voltage", true);
    SetOptionSelected(m_connectStateIcon, true);
    SetControlText(m_connectStateStr, Lang("Connected"));
    std::string type;
    // A known USB device decides the label by itself. The configured transfer type is consulted
    // only without one.
    if (usbPresent) {
        type = DeviceContext::instance().hasSerialAdapter() ? "USB(Serial)" : "USB";
    } else {
        const int configured = WindowNotifier::configuredTransferType();
        // Types 1 to 3 share the Wi-Fi label and 4 is Bluetooth. Other types get no label.
        type = configured >= 1 && configured <= 3 ? "Wi-Fi" : configured == 4 ? "BT" : "";
    }
    SetControlText(m_PaintManager, "connect_type", type);
}

void DlgUpg::showDisconnected() {
    SetOptionSelected(m_connectStateIcon, false);
    // The query button comes back so that the user can try again after a failed read.
    SetControlEnabled(m_PaintManager, "status_query", true);
    SetControlText(m_connectStateStr, Lang("DisConnected"));
    SetControlText(m_PaintManager, "connect_type", "");
}

void DlgUpg::refreshModelPicture() {
    // The skin carries one picture for every family and edition; a serial
    // of no known family shows none.
    if (m_model == nullptr)
        return;
    m_model->SetBkImage(deviceFamilyOf(currentDevice().serial) == 10 ? "" : "Default.png");
}

// Puts both images on one bar: image 0 moves between 0 and 50, image 1 between 50 and 100. Image 1
// at step 5 gives 50 + 30 = 80, and at step 7 it gives 50 + 50 = 100. The error steps 6 and 8 go
// back to 0 for either image.
DlgUpg::FirmwareProgress DlgUpg::firmwareProgressOf(int image, int step) {
    FirmwareProgress progress;
    const int base = image == 1 ? 50 : 0;
    if (image == 0)
        progress.imageKey = "UpdateDownload";
    if (image == 1)
        progress.imageKey = "UpdateJ2534";
    int percent = base;
    switch (step) {
        case 0:
            progress.stepKey = "StartPrepare";
            percent += 10;
            break;
        case 5:
            progress.stepKey = "PrepareOk";
            percent += 30;
            break;
        case 6:
            progress.stepKey = "PrepareErr";
            percent = 0;
            break;
        case 7:
            progress.stepKey = base >= 50 ? "UpgradeJ2534Ok" : "UpgradeDownloadOk";
            percent += 50;
            break;
        case 8:
            progress.stepKey = "UpgradeErr";
            percent = 0;
            break;
        // Steps without a text of their own stand at 10 above the start of their image, the same
        // place as step 0.
        default:
            percent += 10;
            break;
    }
    progress.percent = std::min(percent, 100);
    return progress;
}

void DlgUpg::onFirmwareProgress(int image, int step) {
    const FirmwareProgress progress = firmwareProgressOf(image, step);
    const std::string text = (progress.imageKey.empty() ? "" : Lang(progress.imageKey)) +
                             (progress.stepKey.empty() ? "" : Lang(progress.stepKey));
    showProgress(progress.percent, text, true);
    // Both values mean the end. The error steps alone give 0, since the others add at least 10,
    // and only image 1 at step 7 reaches 100. When image 0 finishes at 50 the buttons stay off,
    // because the second image is still to come.
    if (progress.percent == 0 || progress.percent == 100) {
        enableUpgradeButtons();
    }
}

void DlgUpg::onSystemUpgradeStatus(int state, int result, int percent) {
    // In these states result 2 means failure. The test also limits the index into kFailures to 1,
    // 2, 4 and 5, so its empty places are not used.
    const bool failed = result == 2 && (state == 1 || state == 2 || state == 4 || state == 5);
    if (failed) {
        static const char* const kFailures[] = {"", "connect box failed",  "download pkg failed",
                                                "", "transfer pkg failed", "upgrade failed"};
        showProgress(0, kFailures[state], true);
        enableUpgradeButtons();
        return;
    }
    switch (state) {
        case 1:
            showProgress(0, "start prepare", true);
            break;
        case 2:
            showProgress(0, "start download pkg", true);
            break;
        case 3:
            showProgress(result == 0 ? 1 : 0,
                         result == 0 ? "start transfer pkg file" : "wait select pkg file", true);
            break;
        // Result 0 reports progress, while result 4 rejects the package file and gives the buttons
        // back.
        case 4:
            if (result == 0)
                showProgress(percent, "transferring", true);
            if (result == 4) {
                showProgress(0, "pkg file invalid", true);
                enableUpgradeButtons();
            }
            break;
        case 5:
            showProgress(percent, "Transmission completed and the box is upgrading. Please wait patiently. ",
                         false);
            break;
        case 6:
            if (result != 0) {
                // "nofile" (declined, chooser cancelled, or the task stopped
                // while it waited): nothing went to the box, so no success
                // and no new read.
                showProgress(0, "upgrade cancelled", true);
                enableUpgradeButtons();
                break;
            }
            showProgress(100, "upgrade success, start read device info.", true);
            // Reads the box again so that the view shows the versions it has after the upgrade.
            // The buttons stay off until that read reports what is available.
            refreshDeviceInfo();
            break;
        default:
            showProgress(0, "unkown", true);
            break;
    }
    // In state 1, result 3 asks the user for a package file. The answer goes back as the task
    // parameter pkgPath, and the handler does not return before the user has decided.
    if (state == 1 && result == 3) {
        std::string path;
        if (askOfflinePackage())
            path = ChooseOpenFile(0, "select pkg file", {{"*.*", "*.*"}, {"*.zip", "*.zip"}}, 0);
        // A declined question and a cancelled chooser both leave the path empty. The task still
        // gets an answer, the word "nofile".
        if (path.empty())
            path = "nofile";
        ScheduleManager::instance().setTaskParam(SystemUpgrader::kTaskId, "pkgPath", path);
    }
}

bool DlgUpg::askOfflinePackage() {
    return MessageBox(0,
                      "No upgrade package is available online. Please contact guest services to obtain it "
                      "for offline "
                      "upgrade.Click 'Yes' if you have the package, or 'No' to cancel the upgrade.",
                      "Confirmation", MB_YESNO) == IDYES;
}

// Takes over the array and frees it. Code 0 writes to the status text of the scan panel, and
// another code to the progress line.
void DlgUpg::onStatusText(int code, wchar_t* text) {
    const std::string line = TakeArray(text);
    if (code == 0)
        SetControlText(m_PaintManager, "error_text", line);
    else
        SetControlText(m_progressInfo, line);
}

// Both arrays are freed before the box opens, which then shows the local copies.
void DlgUpg::onMessageBox(wchar_t* text, wchar_t* caption) {
    const std::string body = TakeArray(text);
    const std::string title = TakeArray(caption);
    MessageBox(0, body, title, MB_OK);
}

void DlgUpg::onVoltageRequest() {
    // Stays off until readVoltageThread posts kMsgVoltageDone, so a second reading cannot be
    // started from this button meanwhile.
    SetControlEnabled(m_switchConnectType, false);
    SetControlEnabled(m_PaintManager, "get_voltage", false);
    postProgressLine(Lang("PleaseWait"));
    startWorker(readVoltageThread, GetHWND());
}

// An identifier counts wherever it stands in the path. The comparison distinguishes upper and
// lower case, so the table must use the spelling of the paths.
bool DlgUpg::isKnownUsbId(const std::wstring& path) {
    for (const wchar_t* id : KnownUsbDeviceIds)
        if (path.find(id) != std::wstring::npos)
            return true;
    return false;
}

void DlgUpg::onDeviceChange(WPARAM event, const DeviceChangeHeader* header) {
    if (header == nullptr || header->deviceType != DBT_DEVTYP_DEVICEINTERFACE ||
        !isKnownUsbId(header->interfaceName))
        return;
    // While a task runs, only the icon and its text follow the plug. No second read starts, and an
    // unplugged box does not clear the versions on display.
    const bool idle = ScheduleManager::instance().getRunningTask(0) == -1;
    if (event == DBT_DEVICEARRIVAL) {
        SetOptionSelected(m_connectStateIcon, true);
        SetControlText(m_connectStateStr, Lang("Connected"));
        // A serial on display means that a box has already been read, so only an empty field
        // starts a read.
        if (idle && GetControlText(m_PaintManager, "sn").empty()) {
            // The box needs this long after plugging in before it answers.
            std::this_thread::sleep_for(std::chrono::milliseconds(4000));
            refreshDeviceInfo();
        }
    } else if (event == DBT_DEVICEREMOVECOMPLETE) {
        SetOptionSelected(m_connectStateIcon, false);
        SetControlText(m_connectStateStr, Lang("DisConnected"));
        if (idle)
            updateVersionView(3);
    }
}

// ---- short-lived threads ------------------------------------------------------

std::wstring DlgUpg::transportName(int kind) {
    const bool chinese = platform::UserDefaultLocaleId() == platform::kLocaleChinese;
    switch (kind) {
        case 0:
            return chinese ? L"串口" : L"Serial";
        case 1:
            return L"Wi-Fi";
        case 4:
            return chinese ? L"蓝牙" : L"Bluetooth";
        default:
            return L"Unknown";
    }
}

// Puts the argument in place of the first "%s": "Use %s now" with "USB" gives "Use USB now". The
// text is not used as a printf format, so other percent signs in a translation stay as they are. A
// text without "%s" is returned unfilled, and the result is cut to 255 bytes.
std::string DlgUpg::fillFirstArgument(const std::string& text, const std::string& argument) {
    const std::size_t at = text.find("%s");
    std::string filled = at == std::string::npos ? text : text.substr(0, at) + argument + text.substr(at + 2);
    return filled.substr(0, 255);
}

void DlgUpg::statusQueryThread(HWND window, int transferType) {
    const bool ok = DeviceContext::instance().testConnection(static_cast<unsigned>(transferType));
    DeviceConfig config;
    // The success text goes by the transfer type in the settings, the failure text by the number
    // that was tested. The two differ for type 1, which is tested as 3.
    ReadDeviceConfig(config);
    const std::string caption = Lang("MsgTittle");
    if (ok) {
        std::string text;
        if (config.TransferType == 0) {
            text = Lang("SwitchSerialSuccess");
        } else {
            const char* key = WindowNotifier::isKnownUsbDevicePresent() ? "SwitchConnectSuccess_USB"
                                                                        : "SwitchConnectSuccess";
            text = fillFirstArgument(Lang(key), toNarrow(transportName(config.TransferType)));
        }
        sendMessageBox(window, text, caption);
        // The window may have gone while the message box was waiting, so the handle is tested
        // again before it is used.
        if (IsWindow(window))
            DuiLib::PostMessage(window, kMsgConnectionChosen, 0, 0);
    } else {
        const char* key = transferType == 0   ? "SerialConnectionFail"
                          : transferType == 1 ? "EthernetConnectionFail"
                          : transferType == 4 ? "BluetoothConnectionFail"
                                              : "OtherConnectionFail";
        sendMessageBox(window, Lang(key), caption);
    }
    TextNotifier::instance().postText(L"", toWide(Partner() ? Lang("MorvikText") : std::string()), 1);
}

void DlgUpg::switchUsbDeviceThread(HWND window) {
    const std::string caption = Lang("MsgTittle");
    // A missing device and a failed test show the same text. The test itself runs only when a
    // known device is present.
    if (!WindowNotifier::isKnownUsbDevicePresent())
        sendMessageBox(window, Lang("ConnectUsbDev"), caption);
    else
        sendMessageBox(
            window, Lang(DeviceContext::instance().testConnection(1) ? "SwitchUsbSuccess" : "ConnectUsbDev"),
            caption);
    TextNotifier::instance().postText(L"", toWide(Partner() ? Lang("MorvikText") : std::string()), 1);
    // As in ConfigWifiTask::createConnect, sessionInit comes before other session calls. Closing
    // the sessions then leaves none open after the test.
    sessionInit();
    sessionCloseAll();
}

void DlgUpg::readVoltageThread(HWND window) {
    DeviceContext& context = DeviceContext::instance();
    // Reads over the transfer type set at this moment. The call blocks until the reading is done,
    // which is why it runs on this thread.
    const float volts = context.readVoltage(context.getTransferType());
    char line[256];
    // Shows three decimals: with the label "Voltage", 12.3456 reads "Voltage: 12.346 V". A line
    // longer than the buffer is cut and still ends with a terminator.
    std::snprintf(line, sizeof line, "%s: %.3f V", Lang("votage").c_str(), static_cast<double>(volts));
    TextNotifier::instance().postText(L"", toWide(line), 1);
    // Posted whatever the reading gave, because this message enables the controls that
    // onVoltageRequest turned off.
    if (IsWindow(window))
        DuiLib::PostMessage(window, kMsgVoltageDone, 0, 0);
    sessionInit();
    sessionCloseAll();
}

}  // namespace kestrune
