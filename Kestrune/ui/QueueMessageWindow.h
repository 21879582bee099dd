#pragma once

// The tasks' notifiers report through a small window interface of their own;
// this is that interface over a window of this layer (the build defines
// PELLORAN_UI_HAS_MESSAGE_WINDOW when that interface is in the tree).
#ifdef PELLORAN_UI_HAS_MESSAGE_WINDOW

#include <set>

#include "Kestrune/ui/UIMessageQueue.h"
#include "Kestrune/utils/MessageWindow.h"

namespace DuiLib {

// A window seen by the notifiers: alive test, send and post go to the
// window-message queue. For the messages named at construction, lParam is a
// new wchar_t[] that the handler deletes; such an array travels with its
// message, so that one never delivered (its window died first) is deleted by
// the queue. A refused post leaves the array to the caller. Any thread.
class QueueMessageWindow : public kestrune::IMessageWindow {
public:
    explicit QueueMessageWindow(HWND window,
                                std::set<std::uint32_t> arrayMessages = {kestrune::kMsgStatusText})
        : m_window(window), m_arrayMessages(std::move(arrayMessages)) {}

    bool isAlive() const override { return IsWindow(m_window); }
    intptr_t sendMessage(std::uint32_t message, std::uintptr_t wParam, intptr_t lParam) override {
        return SendMessage(m_window, message, wParam, lParam);
    }
    bool postMessage(std::uint32_t message, std::uintptr_t wParam, intptr_t lParam) override {
        WindowMessageQueue& queue = WindowMessageQueue::Instance();
        if (m_arrayMessages.count(message) == 0 || lParam == 0)
            return queue.Post(m_window, message, wParam, lParam);
        std::unique_ptr<MessagePayload> owner =
            std::make_unique<HandedOverArray<wchar_t>>(reinterpret_cast<wchar_t*>(lParam));
        if (queue.Post(m_window, message, wParam, lParam, owner))
            return true;
        static_cast<HandedOverArray<wchar_t>*>(owner.get())->Release();  // the caller keeps it
        return false;
    }
    HWND handle() const { return m_window; }

private:
    HWND m_window;
    std::set<std::uint32_t> m_arrayMessages;
};

}  // namespace DuiLib

#endif
