/*
 * Takes a window from creation to destruction, keeping its queue registration, its own state and
 * the backend in step. Create registers the handle and runs WM_CREATE directly, where a skinned
 * window builds its control tree, before the backend is told of the new window. Close only posts
 * WM_CLOSE; its default handling reaches DestroyNow, the one path that tears a window down.
 * ShowModal relies on this by running the backend's loop until the handle is no longer alive.
 */
#include "Kestrune/ui/UIWindow.h"

#include "Kestrune/ui/UIDlgBuilder.h"

namespace DuiLib {

// ---- CWindowWnd ----

CWindowWnd::CWindowWnd() = default;

// Derived parts are already gone here, so the virtual calls made by DestroyNow reach only this
// class's own versions.
CWindowWnd::~CWindowWnd() {
    if (m_hWnd != 0)
        DestroyNow();
}

HWND CWindowWnd::Create(HWND parent, const std::string& name, DWORD style, DWORD exStyle, int x, int y,
                        int cx, int cy, void* /*menu*/) {
    if (m_hWnd != 0)
        return m_hWnd;
    m_hWndParent = parent;
    m_sTitle = name;
    m_dwStyle = style;
    m_dwExStyle = exStyle;
    // A default position becomes 0 and a default size becomes an empty extent, which
    // WindowImplBase::OnCreate reads as "take it from the skin".
    const int left = x == CW_USEDEFAULT ? 0 : x;
    const int top = y == CW_USEDEFAULT ? 0 : y;
    m_rcWindow = RECT{left, top, left + (cx == CW_USEDEFAULT ? 0 : cx), top + (cy == CW_USEDEFAULT ? 0 : cy)};
    // The handle must be set before WM_CREATE, whose handler may pass it on. Resizing in that
    // handler therefore reports WindowMoved to the backend before WindowCreated.
    m_hWnd = WindowMessageQueue::Instance().Register(this);
    if (HandleMessage(WM_CREATE, 0, 0) == -1) {
        DestroyNow();
        return 0;
    }
    CurrentBackend().WindowCreated(this);
    if ((style & WS_VISIBLE) != 0)
        ShowWindow(true);
    return m_hWnd;
}

void CWindowWnd::ShowWindow(bool show, bool /*takeFocus*/) {
    if (m_hWnd == 0)
        return;
    m_bShown = show;
    if (show)
        m_bMinimized = false;
    CurrentBackend().ShowWindow(this, show);
}

// The object must outlive the loop, since the close code is read from it afterwards. A window
// destroyed without a posted WM_CLOSE returns 0. The handle is copied into `self` because m_hWnd
// is reset to 0 on destruction.
UINT CWindowWnd::ShowModal() {
    if (m_hWnd == 0)
        return 0;
    WindowMessageQueue& queue = WindowMessageQueue::Instance();
    CWindowWnd* owner = queue.Lookup(m_hWndParent);
    const HWND ownerHandle = m_hWndParent;
    if (owner != nullptr)
        owner->EnableWindow(false);
    m_uCloseCode = 0;
    ShowWindow(true);
    const HWND self = m_hWnd;
    CurrentBackend().RunUntil([self] { return !IsWindow(self); });
    // The owner may have gone meanwhile; only a live one is enabled again.
    if (CWindowWnd* still = queue.Lookup(ownerHandle); still != nullptr && still == owner)
        still->EnableWindow(true);
    return m_uCloseCode;
}

// The window still exists when this returns; it goes when the message is handled. Deliver stores
// `ret` as the close code on the way.
void CWindowWnd::Close(UINT ret) {
    if (!IsWindow(m_hWnd))
        return;
    PostMessage(WM_CLOSE, ret, 0);
}

void CWindowWnd::CenterWindow() {
    if (m_hWnd == 0)
        return;
    RECT area{0, 0, CurrentBackend().ScreenSize().cx, CurrentBackend().ScreenSize().cy};
    if (CWindowWnd* owner = WindowMessageQueue::Instance().Lookup(m_hWndParent))
        area = owner->GetWindowRect();
    // With an owner spanning 100 to 900 and a window 300 wide, left is 100 + (800 - 300) / 2 =
    // 350. A window larger than the area sticks out on both sides.
    const int w = m_rcWindow.Width();
    const int h = m_rcWindow.Height();
    const int left = area.left + (area.Width() - w) / 2;
    const int top = area.top + (area.Height() - h) / 2;
    SetWindowRect(RECT{left, top, left + w, top + h});
}

void CWindowWnd::ResizeClient(int cx, int cy) {
    RECT rc = m_rcWindow;
    if (cx >= 0)
        rc.right = rc.left + cx;
    if (cy >= 0)
        rc.bottom = rc.top + cy;
    SetWindowRect(rc);
}

// The tree gets the full width and height as its client size; no frame is subtracted. Before
// creation the rectangle is only stored and the backend is not called.
void CWindowWnd::SetWindowRect(const RECT& rc) {
    m_rcWindow = rc;
    if (CPaintManagerUI* manager = GetPaintManager())
        manager->SetClientSize(rc.Width(), rc.Height());
    if (m_hWnd != 0)
        CurrentBackend().WindowMoved(this);
}

void CWindowWnd::EnableWindow(bool enable) {
    m_bEnabled = enable;
    if (m_hWnd != 0)
        CurrentBackend().WindowEnabled(this, enable);
}

LRESULT CWindowWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return WindowMessageQueue::Instance().Send(m_hWnd, message, wParam, lParam);
}

bool CWindowWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return WindowMessageQueue::Instance().Post(m_hWnd, message, wParam, lParam);
}

LRESULT CWindowWnd::HandleMessage(UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    if (message == WM_CLOSE) {
        DestroyWindow(m_hWnd);
    } else if (message == WM_SYSCOMMAND && wParam == SC_MINIMIZE && m_hWnd != 0) {
        m_bMinimized = true;
        CurrentBackend().MinimizeWindow(this);
    }
    return 0;
}

void CWindowWnd::OnFinalMessage(HWND /*window*/) {}

// The flag stops a second run when a WM_DESTROY handler destroys the window again. WM_DESTROY
// comes while the handle is still registered, so the handler can use it; Unregister then drops
// pending messages and releases waiting senders. OnFinalMessage is last, and no member is touched
// after it.
void CWindowWnd::DestroyNow() {
    if (m_hWnd == 0 || m_bDestroying)
        return;
    m_bDestroying = true;
    const HWND handle = m_hWnd;
    WindowMessageQueue& queue = WindowMessageQueue::Instance();
    // Owned windows go first, as they would with their owner.
    for (HWND owned : queue.OwnedBy(handle))
        DestroyWindow(owned);
    HandleMessage(WM_DESTROY, 0, 0);
    CurrentBackend().WindowDestroyed(this);
    queue.Unregister(handle);
    m_hWnd = 0;
    m_bShown = false;
    m_bDestroying = false;
    OnFinalMessage(handle);
}

bool DestroyWindow(HWND window) {
    CWindowWnd* target = WindowMessageQueue::Instance().Lookup(window);
    if (target == nullptr)
        return false;
    target->DestroyNow();
    return true;
}

// ---- WindowImplBase ----

WindowImplBase::WindowImplBase() = default;

WindowImplBase::~WindowImplBase() {
    // Destroyed here, while the tree still exists, not by the base.
    if (GetHWND() != 0)
        DestroyWindow(GetHWND());
}

LRESULT WindowImplBase::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE)
        return OnCreate(message, wParam, lParam);
    return CWindowWnd::HandleMessage(message, wParam, lParam);
}

void WindowImplBase::Notify(TNotifyUI& /*msg*/) {}

CControlUI* WindowImplBase::CreateControl(const std::string& /*className*/) {
    return nullptr;
}

// Returning -1 makes Create tear the window down and return 0, while m_sSkinError keeps the
// reason. The size is applied before InitWindow, so that override finds the tree attached and the
// final rectangle set.
LRESULT WindowImplBase::OnCreate(UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/) {
    m_PaintManager.Init(GetHWND());
    CDialogBuilder builder;
    CControlUI* root = builder.Create(GetSkinFolder() + GetSkinFile(), {}, this, &m_PaintManager);
    if (root == nullptr) {
        m_sSkinError = builder.GetLastErrorMessage();
        return -1;
    }
    m_PaintManager.AttachDialog(root);
    m_PaintManager.AddNotifier(this);
    // The skin decides the size unless the creator gave one.
    RECT rc = GetWindowRect();
    // Width and height are filled in separately: a creator's width of 400 with a 300 by 200 skin
    // and no height gives 400 by 200.
    const SIZE size = m_PaintManager.GetInitSize();
    if (rc.Width() == 0 && size.cx > 0)
        rc.right = rc.left + size.cx;
    if (rc.Height() == 0 && size.cy > 0)
        rc.bottom = rc.top + size.cy;
    SetWindowRect(rc);
    InitWindow();
    return 0;
}

void WindowImplBase::OnFinalMessage(HWND /*window*/) {
    m_PaintManager.RemoveNotifier(this);
}

}  // namespace DuiLib
