#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Kestrune/ui/UIBackend.h"

namespace DuiLib {

// A backend without a display. Windows exist only as their trees; the
// message loop waits on the window-message queue. Message boxes and the file
// chooser are answered from a script and recorded, so tests can drive a
// window through the same core calls a real one gets.
class HeadlessBackend : public UiBackend {
public:
    struct ShownBox {
        HWND owner = 0;
        std::string text;
        std::string caption;
        UINT type = MB_OK;
    };

    // Answers for the next message boxes, in order; once used up, a box is
    // answered IDOK (or IDNO for a Yes/No box).
    void ScriptMessageBoxAnswers(std::vector<int> answers);
    // Answers for the next file choosers, in order; once used up, cancel.
    void ScriptFileChoices(std::vector<std::string> paths);
    std::vector<ShownBox> ShownBoxes() const;
    std::vector<std::string> ChooserTitles() const;

    void WindowCreated(CWindowWnd* window) override;
    void WindowDestroyed(CWindowWnd* window) override;
    void ShowWindow(CWindowWnd* window, bool show) override;
    void WindowMoved(CWindowWnd* window) override;
    void WindowEnabled(CWindowWnd* window, bool enabled) override;
    void MinimizeWindow(CWindowWnd* window) override;
    SIZE ScreenSize() const override { return SIZE{1920, 1080}; }
    void TreeChanged(CPaintManagerUI* manager) override;
    void ControlRemoved(CPaintManagerUI* manager, CControlUI* control) override;
    void ShowDropDown(CComboUI* combo) override;
    int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) override;
    std::string ChooseOpenFile(HWND owner, const std::string& title, const std::vector<FileFilter>& filters,
                               int selectedFilter) override;
    void RunUntil(const std::function<bool()>& done) override;
    bool SaveScreenshot(CWindowWnd* window, const std::string& path) override;

private:
    mutable std::mutex m_lock;  // guards the scripts and records below
    std::deque<int> m_boxAnswers;
    std::deque<std::string> m_fileChoices;
    std::vector<ShownBox> m_shownBoxes;
    std::vector<std::string> m_chooserTitles;
};

// Finds the control named `name` in the window's tree and clicks it as a
// user would (CControlUI::Activate). False when the name is missing or the
// control refuses the click (disabled or hidden).
bool ClickControl(CPaintManagerUI& manager, const std::string& name);
// Picks item `index` of the named combo as a user would. False when the
// combo is missing, disabled or the index is out of range.
bool PickComboItem(CPaintManagerUI& manager, const std::string& name, int index);

}  // namespace DuiLib
