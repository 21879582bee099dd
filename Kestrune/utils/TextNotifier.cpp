/*
 * Passes status lines to the main window as heap arrays, whose ownership goes with a successfully
 * posted message.
 */
#include "Kestrune/utils/TextNotifier.h"

#include <cwchar>

namespace kestrune {

void MainWindowHolder::setMainWindow(std::shared_ptr<IMessageWindow> window) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_MainWindow = std::move(window);
}

// Hands out a shared pointer, so the window object outlives the lock while the caller posts to it,
// even if setMainWindow replaces it meanwhile.
std::shared_ptr<IMessageWindow> MainWindowHolder::window() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_MainWindow || !m_MainWindow->isAlive())
        return nullptr;
    return m_MainWindow;
}

TextNotifier& TextNotifier::instance() {
    static TextNotifier notifier;
    return notifier;
}

void TextNotifier::postText(const std::wstring& prefix, const std::wstring& text, int code) {
    const std::shared_ptr<IMessageWindow> target = window();
    if (!target)
        return;
    const std::size_t length = prefix.size() + text.size();
    // One element more than the text for the terminator: "ab" and "cd" need five.
    wchar_t* line = new wchar_t[length + 1];
    std::wmemcpy(line, prefix.data(), prefix.size());
    std::wmemcpy(line + prefix.size(), text.data(), text.size());
    line[length] = L'\0';
    // The code travels in the first message parameter, the array's address in the second.
    if (!target->postMessage(kMsgStatusText, static_cast<uintptr_t>(code),
                             reinterpret_cast<intptr_t>(line))) {
        delete[] line;  // never delivered: nobody else will free it
    }
}

void TextNotifier::postRawText(const std::wstring& text) {
    postText(std::wstring(), text, 2);
}

}  // namespace kestrune
