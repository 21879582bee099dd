#pragma once

#include <string>

#include "Kestrune/ui/UIBackend.h"
#include "Kestrune/ui/UIManager.h"
#include "Kestrune/ui/UIMessageQueue.h"

namespace DuiLib {

// A top-level or owned window with its place in the message queue. Its
// life: Create registers it and delivers WM_CREATE; closing posts WM_CLOSE,
// whose default handling destroys it; destruction delivers WM_DESTROY, then
// OnFinalMessage. Window thread only, except SendMessage and PostMessage.
class CWindowWnd {
public:
    CWindowWnd();
    virtual ~CWindowWnd();
    CWindowWnd(const CWindowWnd&) = delete;
    CWindowWnd& operator=(const CWindowWnd&) = delete;

    HWND GetHWND() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    // Creates the window; 0 when its WM_CREATE handling refused (-1).
    // CW_USEDEFAULT sizes leave the size to the window (its skin).
    HWND Create(HWND parent, const std::string& name, DWORD style, DWORD exStyle, int x = CW_USEDEFAULT,
                int y = CW_USEDEFAULT, int cx = CW_USEDEFAULT, int cy = CW_USEDEFAULT, void* menu = nullptr);
    void ShowWindow(bool show = true, bool takeFocus = true);
    // Shows the window and runs a message loop, with the owner disabled,
    // until the window is destroyed; returns the code of its last Close.
    UINT ShowModal();
    // Posts WM_CLOSE with the code.
    void Close(UINT ret = IDOK);
    void CenterWindow();
    void ResizeClient(int cx = -1, int cy = -1);

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    bool PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    HWND GetParentHWND() const { return m_hWndParent; }
    const std::string& GetTitle() const { return m_sTitle; }
    DWORD GetStyle() const { return m_dwStyle; }
    void SetStyle(DWORD style) { m_dwStyle = style; }
    const RECT& GetWindowRect() const { return m_rcWindow; }
    void SetWindowRect(const RECT& rc);
    bool IsShown() const { return m_bShown; }
    bool IsMinimized() const { return m_bMinimized; }
    bool IsWindowEnabled() const { return m_bEnabled; }
    void EnableWindow(bool enable);
    // The tree of the window, when it has one.
    virtual CPaintManagerUI* GetPaintManager() { return nullptr; }

    virtual std::string GetWindowClassName() const = 0;
    virtual UINT GetClassStyle() const { return 0; }
    // The window procedure. The default destroys the window on WM_CLOSE and
    // minimises it on WM_SYSCOMMAND with SC_MINIMIZE.
    virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

protected:
    virtual void OnFinalMessage(HWND window);

private:
    friend class WindowMessageQueue;
    friend bool DestroyWindow(HWND window);
    void DestroyNow();

    HWND m_hWnd = 0;
    HWND m_hWndParent = 0;
    std::string m_sTitle;
    DWORD m_dwStyle = 0;
    DWORD m_dwExStyle = 0;
    RECT m_rcWindow;
    bool m_bShown = false;
    bool m_bMinimized = false;
    bool m_bEnabled = true;
    bool m_bDestroying = false;
    UINT m_uCloseCode = 0;
};

// A window built from an XML skin: on creation it builds the skin found at
// GetSkinFolder() + GetSkinFile() below the resource path, takes the
// window's size from it, listens to its controls' notifications and calls
// InitWindow.
class WindowImplBase : public CWindowWnd, public INotifyUI, public IDialogBuilderCallback {
public:
    WindowImplBase();
    ~WindowImplBase() override;

    CPaintManagerUI* GetPaintManager() override { return &m_PaintManager; }
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void Notify(TNotifyUI& msg) override;
    CControlUI* CreateControl(const std::string& className) override;
    // The builder's error text when the skin could not be built.
    const std::string& GetSkinError() const { return m_sSkinError; }

protected:
    virtual std::string GetSkinFolder() { return {}; }
    virtual std::string GetSkinFile() = 0;
    virtual void InitWindow() {}
    virtual LRESULT OnCreate(UINT message, WPARAM wParam, LPARAM lParam);
    void OnFinalMessage(HWND window) override;

    CPaintManagerUI m_PaintManager;
    std::string m_sSkinError;
};

}  // namespace DuiLib
