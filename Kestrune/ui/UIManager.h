#pragma once

#include <map>
#include <string>
#include <vector>

#include "Kestrune/ui/UIContainer.h"

namespace DuiLib {

// One notification from a control to its window.
struct TNotifyUI {
    std::string sType;
    std::string sVirtualWnd;
    CControlUI* pSender = nullptr;
    DWORD dwTimestamp = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

class INotifyUI {
public:
    virtual ~INotifyUI() = default;
    virtual void Notify(TNotifyUI& msg) = 0;
};

// The skin builder asks this for classes it does not know itself.
class IDialogBuilderCallback {
public:
    virtual ~IDialogBuilderCallback() = default;
    virtual CControlUI* CreateControl(const std::string& className) = 0;
};

// A font of a skin: the index is its position among the skin's fonts.
struct TFontInfo {
    std::string sFontName;
    int iSize = 12;
    bool bBold = false;
};

// The control tree of one window: its root, the name table, the listeners
// of notifications, the window's size from the skin, its fonts and default
// attributes. Also the process-wide instance and resource paths. Window
// thread only, except the static path functions.
class CPaintManagerUI {
public:
    CPaintManagerUI();
    ~CPaintManagerUI();
    CPaintManagerUI(const CPaintManagerUI&) = delete;
    CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

    // The program instance; kept for the familiar start-up call only.
    static void SetInstance(void* instance);
    static void* GetInstance();
    // The program's folder with its trailing separator.
    static std::string GetInstancePath();
    // The folder skins are read from; a separator is added when missing.
    static void SetResourcePath(const std::string& path);
    static std::string GetResourcePath();
    // Runs the window-message loop of this thread until a quit is asked for
    // or the last top-level window is gone.
    static void MessageLoop();

    void Init(HWND window);
    HWND GetPaintWindow() const { return m_hWndPaint; }

    // Makes `root` the tree of this window (the previous tree is deleted).
    bool AttachDialog(CControlUI* root);
    CControlUI* GetRoot() const { return m_pRoot; }
    // Joins a built subtree to this manager (names registered).
    bool InitControls(CControlUI* control, CControlUI* parent = nullptr);

    // The first control of the tree registered under `name`, or null.
    CControlUI* FindControl(const std::string& name) const;
    // The first control named `name` below `parent`, or null.
    CControlUI* FindSubControlByName(CControlUI* parent, const std::string& name) const;

    bool AddNotifier(INotifyUI* notifier);
    bool RemoveNotifier(INotifyUI* notifier);
    // Hands a notification to every listener, in the order they were added.
    void SendNotify(CControlUI* control, const std::string& type, WPARAM wParam = 0, LPARAM lParam = 0);

    SIZE GetInitSize() const { return m_szInitWindowSize; }
    void SetInitSize(int cx, int cy);
    const std::string& GetCaptionText() const { return m_sCaption; }
    void SetCaptionText(const std::string& caption) { m_sCaption = caption; }

    void AddFont(const TFontInfo& font) { m_fonts.push_back(font); }
    const TFontInfo* GetFontInfo(int index) const;
    int GetFontCount() const { return static_cast<int>(m_fonts.size()); }
    void AddDefaultAttributeList(const std::string& className, const std::string& list);
    std::string GetDefaultAttributeList(const std::string& className) const;

    // Bookkeeping of the tree. Controls call these; windows rarely do.
    void RegisterName(CControlUI* control);
    void ReapObjects(CControlUI* control);
    void NeedUpdate();
    // Redraws the whole window.
    void Invalidate() { NeedUpdate(); }
    bool IsUpdateNeeded() const { return m_bUpdateNeeded; }
    // Lays the tree out in the window's client size when something changed.
    void UpdateLayout();
    SIZE GetClientSize() const { return m_szClient; }
    void SetClientSize(int cx, int cy);

private:
    HWND m_hWndPaint = 0;
    CControlUI* m_pRoot = nullptr;
    std::multimap<std::string, CControlUI*> m_names;
    std::vector<INotifyUI*> m_notifiers;
    std::vector<TFontInfo> m_fonts;
    std::map<std::string, std::string> m_defaultAttributes;
    SIZE m_szInitWindowSize;
    SIZE m_szClient;
    std::string m_sCaption;
    bool m_bUpdateNeeded = true;
    bool m_bDeleting = false;
};

}  // namespace DuiLib
