/*
 * Stands in for a screen: message boxes and file choosers are answered from queues filled
 * beforehand, and what would have been shown is recorded for later inspection. One mutex guards
 * the queues and the records, so scripting and reading may happen on another thread than the
 * windows. RunUntil drives the message queue, while ClickControl and PickComboItem act on controls
 * as a user would.
 */
#include "Kestrune/ui/HeadlessBackend.h"

#include "Kestrune/ui/UIContainer.h"
#include "Kestrune/ui/UIManager.h"
#include "Kestrune/ui/UIMessageQueue.h"
#include "Kestrune/ui/UIWindow.h"

namespace DuiLib {

// Replaces answers not yet used instead of adding to them; the record of shown boxes stays.
void HeadlessBackend::ScriptMessageBoxAnswers(std::vector<int> answers) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_boxAnswers.assign(answers.begin(), answers.end());
}

void HeadlessBackend::ScriptFileChoices(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_fileChoices.assign(paths.begin(), paths.end());
}

// Returns a copy made under the lock, so the caller's list does not change when more boxes appear.
std::vector<HeadlessBackend::ShownBox> HeadlessBackend::ShownBoxes() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_shownBoxes;
}

std::vector<std::string> HeadlessBackend::ChooserTitles() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_chooserTitles;
}

// Lays the controls out at once, since no native window exists here whose events could lead to it.
// A window may have no paint manager.
void HeadlessBackend::WindowCreated(CWindowWnd* window) {
    if (CPaintManagerUI* manager = window->GetPaintManager())
        manager->UpdateLayout();
}

void HeadlessBackend::WindowDestroyed(CWindowWnd* /*window*/) {}
void HeadlessBackend::ShowWindow(CWindowWnd* /*window*/, bool /*show*/) {}
void HeadlessBackend::WindowMoved(CWindowWnd* /*window*/) {}
void HeadlessBackend::WindowEnabled(CWindowWnd* /*window*/, bool /*enabled*/) {}
void HeadlessBackend::MinimizeWindow(CWindowWnd* /*window*/) {}
void HeadlessBackend::TreeChanged(CPaintManagerUI* /*manager*/) {}
void HeadlessBackend::ControlRemoved(CPaintManagerUI* /*manager*/, CControlUI* /*control*/) {}
void HeadlessBackend::ShowDropDown(CComboUI* /*combo*/) {}

// Records the box first, then takes the next scripted answer, whatever buttons the box has. With
// none left, a yes/no box is answered no and any other gets OK.
int HeadlessBackend::MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_shownBoxes.push_back(ShownBox{owner, text, caption, type});
    if (!m_boxAnswers.empty()) {
        const int answer = m_boxAnswers.front();
        m_boxAnswers.pop_front();
        return answer;
    }
    // The low four bits select the buttons and the icon lies above them: MB_YESNO with a question
    // icon is 0x24, and masking leaves 4, MB_YESNO.
    return (type & 0xF) == MB_YESNO ? IDNO : IDOK;
}

// Each call uses up one scripted path, and an empty result means that nothing was chosen. The
// title is recorded in both cases.
std::string HeadlessBackend::ChooseOpenFile(HWND /*owner*/, const std::string& title,
                                            const std::vector<FileFilter>& /*filters*/,
                                            int /*selectedFilter*/) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_chooserTitles.push_back(title);
    if (m_fileChoices.empty())
        return {};
    std::string path = m_fileChoices.front();
    m_fileChoices.pop_front();
    return path;
}

void HeadlessBackend::RunUntil(const std::function<bool()>& done) {
    WindowMessageQueue& queue = WindowMessageQueue::Instance();
    while (!done()) {
        if (!queue.DispatchPending()) {
            // Tested again before blocking, because the condition may have come true since the
            // loop's test and no further message might arrive to end the wait.
            if (done())
                break;
            queue.WaitForMessages();
        }
    }
}

bool HeadlessBackend::SaveScreenshot(CWindowWnd* /*window*/, const std::string& /*path*/) {
    return false;
}

// False when the name is unknown or the control does not accept the activation.
bool ClickControl(CPaintManagerUI& manager, const std::string& name) {
    CControlUI* control = manager.FindControl(name);
    return control != nullptr && control->Activate();
}

bool PickComboItem(CPaintManagerUI& manager, const std::string& name, int index) {
    CControlUI* control = manager.FindControl(name);
    auto* combo = control == nullptr ? nullptr : static_cast<CComboUI*>(control->GetInterface("Combo"));
    // A disabled or hidden combo refuses, as a user could not pick from it either. Valid indexes
    // run from 0 to GetCount() - 1.
    if (combo == nullptr || !combo->IsEnabled() || !combo->IsVisible())
        return false;
    if (index < 0 || index >= combo->GetCount())
        return false;
    return combo->SelectItem(index);
}

}  // namespace DuiLib
