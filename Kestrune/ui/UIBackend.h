#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Kestrune/ui/UIBase.h"

namespace DuiLib {

class CWindowWnd;
class CPaintManagerUI;
class CControlUI;
class CComboUI;

// A file type offered by the file chooser: shown name and pattern.
using FileFilter = std::pair<std::string, std::string>;

// What shows the windows: the headless backend (tests, no display) or the
// GTK one. The core calls it on the window thread only.
class UiBackend {
public:
    virtual ~UiBackend() = default;

    // The window exists with its tree; its size comes from the skin.
    virtual void WindowCreated(CWindowWnd* window) = 0;
    virtual void WindowDestroyed(CWindowWnd* window) = 0;
    virtual void ShowWindow(CWindowWnd* window, bool show) = 0;
    // The window's place and size on the screen changed.
    virtual void WindowMoved(CWindowWnd* window) = 0;
    virtual void WindowEnabled(CWindowWnd* window, bool enabled) = 0;
    virtual void MinimizeWindow(CWindowWnd* window) = 0;
    virtual SIZE ScreenSize() const = 0;

    // The tree of a window changed; the backend shows it (now or soon).
    virtual void TreeChanged(CPaintManagerUI* manager) = 0;
    // A control is being deleted: forget everything about it.
    virtual void ControlRemoved(CPaintManagerUI* manager, CControlUI* control) = 0;
    // A combo asks for its list to open.
    virtual void ShowDropDown(CComboUI* combo) = 0;

    // A modal message box; returns the button pressed (IDOK, IDYES, IDNO...).
    virtual int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) = 0;
    // A modal file-open chooser; the chosen path, or empty when cancelled.
    virtual std::string ChooseOpenFile(HWND owner, const std::string& title,
                                       const std::vector<FileFilter>& filters, int selectedFilter) = 0;

    // Handles window messages, user input and redraws until done() is true.
    // Modal loops call it again from inside a handler.
    virtual void RunUntil(const std::function<bool()>& done) = 0;

    // Writes a PNG image of the window; false when it cannot.
    virtual bool SaveScreenshot(CWindowWnd* window, const std::string& path) = 0;
};

// The backend of this process: the one installed, else a headless one made
// on first use. Install before the first window is created.
UiBackend& CurrentBackend();
void InstallBackend(std::shared_ptr<UiBackend> backend);

// A modal message box through the current backend (window thread).
int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type = MB_OK);
// The file-open chooser through the current backend (window thread).
std::string ChooseOpenFile(HWND owner, const std::string& title, const std::vector<FileFilter>& filters,
                           int selectedFilter = 0);

}  // namespace DuiLib
