#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kestrune/ui/UIBase.h"

namespace DuiLib {

class CWindowWnd;

// Data that travels with a posted message. The queued message owns it: it
// is freed after the handler has run, or at once when the post fails (dead
// window) or the window dies before delivery. The handler only borrows it.
class MessagePayload {
public:
    virtual ~MessagePayload() = default;
    // Called just before the handler runs.
    virtual void Delivered() {}
};

// A heap array that the handler owns from delivery on and deletes itself (the
// protocol of posted texts between tasks and windows). The queue deletes it
// only when the message is never delivered (its window died first).
template <typename T>
class HandedOverArray : public MessagePayload {
public:
    explicit HandedOverArray(T* array) : m_array(array) {}
    ~HandedOverArray() override { delete[] m_array; }
    HandedOverArray(const HandedOverArray&) = delete;
    HandedOverArray& operator=(const HandedOverArray&) = delete;
    void Delivered() override { m_array = nullptr; }
    // Gives the array back (to a caller whose post was refused).
    T* Release() {
        T* array = m_array;
        m_array = nullptr;
        return array;
    }

private:
    T* m_array;
};

// A text carried by a posted message (UTF-8).
class TextPayload : public MessagePayload {
public:
    explicit TextPayload(std::string text) : m_text(std::move(text)) {}
    const std::string& Text() const { return m_text; }
    // The text of a message posted with a TextPayload (its lParam); empty for 0.
    static const std::string& FromLParam(LPARAM lParam);

private:
    std::string m_text;
};

// The windows and the message queue of the window thread. Windows are
// registered under handles that are never reused, so any thread can ask
// whether a handle is still alive. Posting queues a message and returns;
// sending from another thread queues it and blocks until the window thread
// has handled it (in its main loop or any modal loop it runs), and from the
// window thread calls the window directly. A send to a window that dies
// before it is handled returns 0. One instance per process.
class WindowMessageQueue {
public:
    static WindowMessageQueue& Instance();

    // Window thread. The first registration makes the calling thread the
    // window thread.
    HWND Register(CWindowWnd* window);
    void Unregister(HWND window);
    CWindowWnd* Lookup(HWND window) const;
    // The live windows whose owner is `window`.
    std::vector<HWND> OwnedBy(HWND window) const;
    bool IsWindowThread() const;

    // Any thread.
    bool IsAlive(HWND window) const;
    // Queues a message; false (the payload freed) when the window is not
    // alive. With a payload, the handler receives its address as lParam.
    bool Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    bool Post(HWND window, UINT message, WPARAM wParam, std::unique_ptr<MessagePayload> payload);
    // Queues a message whose lParam is kept as given and whose `owner` lives
    // as long as the message. When the post is refused `owner` stays with the
    // caller, untouched.
    bool Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
              std::unique_ptr<MessagePayload>& owner);
    // Handles the message and returns the handler's result; blocks a
    // thread other than the window thread until the window thread has
    // handled it. 0 when the window is not alive or dies first.
    LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // Ends the running message loop (it returns after the current message).
    void PostQuit();

    // Window thread: handles every message queued so far. True when at least
    // one was handled.
    bool DispatchPending();
    // Becomes readable whenever a message or a quit is queued; backends wait
    // on it (poll, or a source of their main loop). Reading it is left to
    // DispatchPending.
    int WakeFd() const { return m_wakeFd; }
    // Window thread: waits until the wake descriptor is readable.
    void WaitForMessages() const;
    bool TakeQuit();
    int TopLevelWindowCount() const;

private:
    struct Reply;
    struct Queued {
        HWND window = 0;
        UINT message = 0;
        WPARAM wParam = 0;
        LPARAM lParam = 0;
        std::unique_ptr<MessagePayload> payload;
        std::shared_ptr<Reply> reply;  // set for a message sent from another thread
    };

    WindowMessageQueue();
    ~WindowMessageQueue();
    void Wake() const;
    LRESULT Deliver(Queued& message);

    mutable std::mutex m_lock;  // guards everything below
    std::map<HWND, CWindowWnd*> m_windows;
    std::deque<Queued> m_queue;
    HWND m_nextHandle = 0x100;
    std::thread::id m_windowThread;
    bool m_quit = false;
    int m_wakeFd = -1;
};

// Shorthands for code that reports to a window by handle from any thread.
bool IsWindow(HWND window);
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
bool PostMessage(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
void PostQuitMessage(int exitCode = 0);
bool DestroyWindow(HWND window);

}  // namespace DuiLib
