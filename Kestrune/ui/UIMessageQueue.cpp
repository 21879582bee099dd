/*
 * Carries messages from any thread to windows that live on one thread, with the shared state
 * behind a single mutex. Post and a cross-thread Send append to the queue and then signal an
 * eventfd; the window thread waits on it and empties the queue in DispatchPending, which passes
 * each message to Deliver. The mutex is released before a window procedure runs, so handlers may
 * post, send, create or destroy windows. A queued send is answered through its Reply, whether its
 * handler returns, throws or loses its window.
 */
#include "Kestrune/ui/UIMessageQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Kestrune/ui/UIWindow.h"

namespace DuiLib {

// The hand-over of one cross-thread send: the window thread fills in the
// result and wakes the sender.
struct WindowMessageQueue::Reply {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    LRESULT result = 0;

    void Finish(LRESULT value) {
        std::lock_guard<std::mutex> guard(lock);
        result = value;
        finished = true;
        done.notify_all();
    }
};

// `lParam` must be 0 or the payload address that Post stored. The reference ends with the message,
// so a handler that needs the text later must copy it.
const std::string& TextPayload::FromLParam(LPARAM lParam) {
    static const std::string empty;
    if (lParam == 0)
        return empty;
    return reinterpret_cast<const TextPayload*>(lParam)->Text();
}

WindowMessageQueue& WindowMessageQueue::Instance() {
    static WindowMessageQueue queue;
    return queue;
}

WindowMessageQueue::WindowMessageQueue() : m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WindowMessageQueue::~WindowMessageQueue() {
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

// Wake-ups add up in the eventfd counter and one read clears them, so three posts before a
// dispatch cause a single wake-up.
void WindowMessageQueue::Wake() const {
    const std::uint64_t one = 1;
    if (m_wakeFd >= 0) {
        [[maybe_unused]] ssize_t n = write(m_wakeFd, &one, sizeof one);
    }
}

// The first caller fixes the window thread; later registrations leave it unchanged. Handles count
// up from 0x100, which leaves 0 free to mean no window.
HWND WindowMessageQueue::Register(CWindowWnd* window) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_windowThread == std::thread::id())
        m_windowThread = std::this_thread::get_id();
    const HWND handle = m_nextHandle++;
    m_windows[handle] = window;
    return handle;
}

// Moves the window's messages out under the lock, but answers senders and frees payloads after
// releasing it, so a payload's destructor may use the queue. Messages for other windows keep their
// order.
void WindowMessageQueue::Unregister(HWND window) {
    std::deque<Queued> dropped;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_windows.erase(window);
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if (it->window == window) {
                dropped.push_back(std::move(*it));
                it = m_queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Senders waiting for the dead window get 0; payloads go with `dropped`.
    for (Queued& message : dropped) {
        if (message.reply)
            message.reply->Finish(0);
    }
    // Lets a waiting loop run again and notice that the window is gone, although no message was
    // queued.
    Wake();
}

CWindowWnd* WindowMessageQueue::Lookup(HWND window) const {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_windows.find(window);
    return it == m_windows.end() ? nullptr : it->second;
}

std::vector<HWND> WindowMessageQueue::OwnedBy(HWND window) const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<HWND> owned;
    for (const auto& [handle, candidate] : m_windows) {
        if (candidate->GetParentHWND() == window)
            owned.push_back(handle);
    }
    return owned;
}

bool WindowMessageQueue::IsWindowThread() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_windowThread == std::this_thread::get_id();
}

bool WindowMessageQueue::IsAlive(HWND window) const {
    if (window == 0)
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    return m_windows.count(window) != 0;
}

// The liveness check and the queuing share one lock, so Unregister cannot slip in between and
// leave a message behind for a dead handle.
bool WindowMessageQueue::Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_windows.count(window) == 0)
            return false;
        Queued queued;
        queued.window = window;
        queued.message = message;
        queued.wParam = wParam;
        queued.lParam = lParam;
        m_queue.push_back(std::move(queued));
    }
    Wake();
    return true;
}

bool WindowMessageQueue::Post(HWND window, UINT message, WPARAM wParam,
                              std::unique_ptr<MessagePayload> payload) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_windows.count(window) == 0)
            return false;  // the payload is freed on return
        Queued queued;
        queued.window = window;
        queued.message = message;
        queued.wParam = wParam;
        // Taken before the move empties `payload`; the object itself does not move, so the address
        // stays valid.
        queued.lParam = reinterpret_cast<LPARAM>(payload.get());
        queued.payload = std::move(payload);
        m_queue.push_back(std::move(queued));
    }
    Wake();
    return true;
}

bool WindowMessageQueue::Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                              std::unique_ptr<MessagePayload>& owner) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_windows.count(window) == 0)
            return false;
        Queued queued;
        queued.window = window;
        queued.message = message;
        queued.wParam = wParam;
        queued.lParam = lParam;
        queued.payload = std::move(owner);
        m_queue.push_back(std::move(queued));
    }
    Wake();
    return true;
}

LRESULT WindowMessageQueue::Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Reply> reply;
    CWindowWnd* direct = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_windows.find(window);
        if (it == m_windows.end())
            return 0;
        // The window thread must not queue and wait here: it would block on a message that only it
        // can deliver.
        if (m_windowThread == std::this_thread::get_id()) {
            direct = it->second;
        } else {
            reply = std::make_shared<Reply>();
            Queued queued;
            queued.window = window;
            queued.message = message;
            queued.wParam = wParam;
            queued.lParam = lParam;
            queued.reply = reply;
            m_queue.push_back(std::move(queued));
        }
    }
    // From its own thread a window procedure is called directly.
    if (direct != nullptr)
        return direct->HandleMessage(message, wParam, lParam);
    Wake();
    std::unique_lock<std::mutex> wait(reply->lock);
    // The flag covers a reply that finished before this wait began, as well as spurious wake-ups.
    reply->done.wait(wait, [&reply] { return reply->finished; });
    return reply->result;
}

void WindowMessageQueue::PostQuit() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_quit = true;
    }
    Wake();
}

// Reads and clears in one step, so a request is taken once; several requests made before this call
// count as one.
bool WindowMessageQueue::TakeQuit() {
    std::lock_guard<std::mutex> guard(m_lock);
    const bool quit = m_quit;
    m_quit = false;
    return quit;
}

// Hidden windows count too, but owned ones do not: a main window with two owned dialogs gives 1.
int WindowMessageQueue::TopLevelWindowCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    int count = 0;
    for (const auto& [handle, window] : m_windows) {
        if (window->GetParentHWND() == 0)
            ++count;
    }
    return count;
}

// A window destroyed since the message was taken yields 0, and the payload is freed undelivered.
// The window is not touched after its handler returns, because the handler may have destroyed it.
LRESULT WindowMessageQueue::Deliver(Queued& message) {
    CWindowWnd* target = Lookup(message.window);
    if (target == nullptr)
        return 0;
    // A modal loop learns the close code from the posted WM_CLOSE, as it
    // would see it pass through its own loop.
    if (message.message == WM_CLOSE && !message.reply)
        target->m_uCloseCode = static_cast<UINT>(message.wParam);
    // Must precede the handler: from here on a HandedOverArray no longer frees its array, because
    // the handler does.
    if (message.payload)
        message.payload->Delivered();
    return target->HandleMessage(message.message, message.wParam, message.lParam);
}

bool WindowMessageQueue::DispatchPending() {
    std::uint64_t count = 0;
    // The counter is cleared before the queue is drained. In the opposite order, a message posted
    // after the last empty check could have its wake-up erased, leaving a backend that polls
    // WakeFd asleep.
    if (m_wakeFd >= 0) {
        [[maybe_unused]] ssize_t n = read(m_wakeFd, &count, sizeof count);
    }
    bool any = false;
    for (;;) {
        Queued message;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_queue.empty())
                break;
            // Taken off the queue before delivery, so a modal loop started by the handler goes on
            // with the next message.
            message = std::move(m_queue.front());
            m_queue.pop_front();
        }
        any = true;
        LRESULT result = 0;
        // A throwing handler must still release a blocked sender, which gets 0; the exception then
        // reaches the caller and later messages stay queued.
        try {
            result = Deliver(message);
        } catch (...) {
            if (message.reply)
                message.reply->Finish(0);
            throw;
        }
        if (message.reply)
            message.reply->Finish(result);
        // The payload is freed here, when `message` goes.
    }
    return any;
}

// Checks the queue first because messages can remain after the counter was cleared, for instance
// when a handler threw. A wake-up arriving between this check and poll is not lost, since the
// counter stays set until it is read.
void WindowMessageQueue::WaitForMessages() const {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_queue.empty() || m_quit)
            return;
    }
    pollfd fd{m_wakeFd, POLLIN, 0};
    while (poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
}

bool IsWindow(HWND window) {
    return WindowMessageQueue::Instance().IsAlive(window);
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return WindowMessageQueue::Instance().Send(window, message, wParam, lParam);
}

bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return WindowMessageQueue::Instance().Post(window, message, wParam, lParam);
}

void PostQuitMessage(int /*exitCode*/) {
    WindowMessageQueue::Instance().PostQuit();
}

}  // namespace DuiLib
