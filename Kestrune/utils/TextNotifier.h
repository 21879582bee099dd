#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Kestrune/utils/MessageWindow.h"

namespace kestrune {

// The main window a notifier reports to; the window layer sets it once the
// window exists. Any thread.
class MainWindowHolder {
public:
    void setMainWindow(std::shared_ptr<IMessageWindow> window);

protected:
    // The main window while it is alive, else null.
    std::shared_ptr<IMessageWindow> window() const;

private:
    mutable std::mutex m_Mutex;  // guards m_MainWindow
    std::shared_ptr<IMessageWindow> m_MainWindow;
};

// Posts status lines to the main window (message 0x43B). Before the main
// window is set, and after it is gone, lines are dropped silently. Any thread.
class TextNotifier : public MainWindowHolder {
public:
    static TextNotifier& instance();

    // Posts prefix + text as a new NUL-terminated wchar_t array that the
    // receiver deletes; code 0 an error line, 1 a progress line, 2 a plain
    // line. An array whose post fails is deleted here. Does not block.
    void postText(const std::wstring& prefix, const std::wstring& text, int code);
    // postText with no prefix and code 2.
    void postRawText(const std::wstring& text);
};

}  // namespace kestrune
