/*
 * Hands a Wi-Fi name and key to a configuration task and shows the user how it went. Opening the
 * window registers a fresh task with the schedule manager; a click on ConnectBtn checks the input,
 * stores it as task parameters and starts the task. Reports come back through postTaskStep, which
 * queues a window message that HandleMessage passes to onTaskStep. The input controls stay
 * disabled from the start until a report arrives. m_Task links the window and the task, so the
 * destructor detaches it before the members go.
 */
#include "Kestrune/WifiConnectWnd.h"

#include "Kestrune/schedule/ScheduleManager.h"
#include "Kestrune/task/DeviceContext.h"
#include "Kestrune/task/Notifiers.h"
#include "Kestrune/ui/ControlOps.h"
#include "Kestrune/ui/LanguageManager.h"
#include "Kestrune/ui/SkinChoice.h"
#include "Kestrune/utils/LogUtils.h"
#include "Kestrune/utils/TextUtils.h"
#include "platform/UserLocale.h"

using namespace DuiLib;

namespace kestrune {

CWifiConnectWnd::~CWifiConnectWnd() {
    releaseTask();
}

// InitWindow may never have run, so m_Task can be null here; the removal goes by id and needs no
// pointer. The window drops its own reference last, which keeps the task object alive during the
// removal.
void CWifiConnectWnd::releaseTask() {
    if (m_Task)
        m_Task->setNotifier(nullptr);  // no step reaches a window being destroyed
    ScheduleManager::instance().removeTask(0, ConfigWifiTask::kTaskId);
    m_Task.reset();
}

std::string CWifiConnectWnd::GetSkinFile() {
    return SkinChoice::connectWifiSkinFile(platform::UserDefaultLocaleId(),
                                           DeviceContext::instance().isMorvikEdition());
}

void CWifiConnectWnd::InitWindow() {
    // Without these bits the user can neither maximise the window nor drag its border to another
    // size.
    SetStyle(GetStyle() & ~(WS_MAXIMIZEBOX | WS_THICKFRAME));
    // An entry still registered under this id goes first, so that the later parameter and start
    // calls, which name only the id, reach the task created here.
    ScheduleManager::instance().removeTask(0, ConfigWifiTask::kTaskId);
    m_Task = std::make_shared<ConfigWifiTask>(m_DeviceFamily);
    m_Task->setNotifier(this);
    if (ScheduleManager::instance().addTask(0, ConfigWifiTask::kTaskId, m_Task) != 0)
        LogMessage(kLogWarn, __FILE__, __LINE__, "CWifiConnectWnd::InitWindow",
                   "add CONFIG_WIFI task failed");
    m_ErrorText = m_PaintManager.FindControl("ERROR_TEXT");
    const bool partner = DeviceContext::instance().isMorvikEdition();
    SetControlBkColor(m_PaintManager, "ConnectBtn", SkinChoice::secondaryColour(partner));
    SetControlBkColor(m_PaintManager, "QueryBtn", SkinChoice::secondaryColour(partner));
    CControlUI* control = m_PaintManager.FindControl("WifiList");
    // A skin that has no WifiList, or has another kind of control under that name, leaves list
    // null and the window opens without names. The cast is right only for the pointer that the
    // "Combo" request returns.
    auto* list = control != nullptr ? static_cast<CComboUI*>(control->GetInterface("Combo")) : nullptr;
    if (list != nullptr) {
        for (const std::string& name : ListWifiNetworks()) {
            auto* item = new CListLabelElementUI;
            item->SetText(name);
            item->SetTag(0);
            list->Add(item);
        }
        list->SetItemFont(1);
    }
}

void CWifiConnectWnd::Notify(TNotifyUI& msg) {
    if (msg.sType != DUI_MSGTYPE_CLICK || msg.pSender == nullptr)
        return;
    const std::string& name = msg.pSender->GetName();
    if (name == "CloseBtn") {
        Close();
    } else if (name == "ConnectBtn") {
        onConnect(GetControlText(m_PaintManager, "WifiList"), GetControlText(m_PaintManager, "KEY"));
    }
}

// Input is checked before any control is disabled, so a refusal leaves the window ready for
// another try. An empty key is accepted. The limit counts bytes, not characters: 255 bytes pass,
// while 100 characters of three bytes each make 300 and are refused.
int CWifiConnectWnd::onConnect(const std::string& ssid, const std::string& key) {
    if (ssid.empty()) {
        SetControlText(m_ErrorText, "ERR_WIFI_CONNECT:  Please input ssid.");
        return -1;
    }
    // Each length travels in one byte.
    if (ssid.size() > 255 || key.size() > 255) {
        SetControlText(m_ErrorText, "ERR_WIFI_CONNECT:  ssid or key longer than 255 bytes.");
        return -1;
    }
    ScheduleManager& schedules = ScheduleManager::instance();
    // Both parameters are stored before the start, so the running task cannot look for them too
    // early.
    schedules.setTaskParam(ConfigWifiTask::kTaskId, "ssid", ssid);
    schedules.setTaskParam(ConfigWifiTask::kTaskId, "password", key);
    schedules.startTask(ConfigWifiTask::kTaskId);
    // This prevents a second start and edits while the task works; onTaskStep enables the same
    // five controls again.
    for (const char* name : {"CloseBtn", "ConnectBtn", "QueryBtn", "SSID", "KEY"})
        setControlEnabled(name, false);
    return 0;
}

// Posting only queues the message, so the task's thread does not wait for the window and no
// control is touched from it. HandleMessage casts both values back to int, which also preserves
// negative codes.
void CWifiConnectWnd::postTaskStep(int step, int code) {
    DuiLib::PostMessage(GetHWND(), kMsgWifiTaskStep, step, code);
}

LRESULT CWifiConnectWnd::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMsgWifiTaskStep) {
        onTaskStep(static_cast<int>(wParam), static_cast<int>(lParam));
        return 0;
    }
    return WindowImplBase::HandleMessage(message, wParam, lParam);
}

// The table is indexed by step number, so its order must follow the task's numbering. Step 2 gives
// "ConfigRequest"; -1 or 4 falls outside the table and gives "UnKnow".
std::string CWifiConnectWnd::stepErrorText(int step) {
    static const char* const kSteps[] = {"CreateConnect", "ConfigSwitchJ2534", "ConfigRequest", "Finish"};
    return std::string("ERR_WIFI_CONNECT : Failed, step : ") +
           (step >= 0 && step < 4 ? kSteps[step] : "UnKnow");
}

// The controls come back on either outcome, so a failure leaves the window open for a retry. A
// code of 0 counts as success whatever the step is; the step only chooses the error text.
void CWifiConnectWnd::onTaskStep(int step, int code) {
    for (const char* name : {"CloseBtn", "ConnectBtn", "SSID", "KEY", "QueryBtn"})
        setControlEnabled(name, true);
    if (code != 0) {
        SetControlText(m_ErrorText, stepErrorText(step));
        return;
    }
    const LanguageManager& texts = LanguageManager::instance();
    // The box needs this window as its owner, so it comes before Close.
    if (DeviceContext::instance().isMorvikEdition())
        MessageBox(GetHWND(), texts.getString("WifiConnectSuccess"), texts.getString("MsgTittle"), MB_OK);
    Close(1);
    TextNotifier::instance().postRawText(toWide(texts.getString("WifiConnectSuccess")));
}

void CWifiConnectWnd::setControlEnabled(const char* name, bool enabled) {
    SetControlEnabled(m_PaintManager, name, enabled);
}

}  // namespace kestrune
