#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "Kestrune/ui/UIBackend.h"

namespace DuiLib {

// Shows the windows with GTK 3: each window is a GtkWindow holding a GtkFixed
// in which every control of its tree is a real widget placed where the
// layout engine put it (buttons, toggle buttons for options, labels,
// entries, combo boxes, progress bars; event boxes for containers).
// Colours go through CSS, images through GdkPixbuf. A user's click on a
// widget calls the control's Activate, so it produces the same notifications
// a scripted click does. The window-message queue is a source of the GTK
// main context that may recurse, so sent and posted messages are handled in
// every loop, also in GTK's own modal dialog loops. Message boxes and the
// file chooser are GTK dialogs. Window thread only.
class GtkBackend : public UiBackend {
public:
    // A backend on the display of the environment, or null when GTK cannot
    // open one.
    static std::shared_ptr<GtkBackend> Create();
    ~GtkBackend() override;

    void WindowCreated(CWindowWnd* window) override;
    void WindowDestroyed(CWindowWnd* window) override;
    void ShowWindow(CWindowWnd* window, bool show) override;
    void WindowMoved(CWindowWnd* window) override;
    void WindowEnabled(CWindowWnd* window, bool enabled) override;
    void MinimizeWindow(CWindowWnd* window) override;
    SIZE ScreenSize() const override;
    void TreeChanged(CPaintManagerUI* manager) override;
    void ControlRemoved(CPaintManagerUI* manager, CControlUI* control) override;
    void ShowDropDown(CComboUI* combo) override;
    int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) override;
    std::string ChooseOpenFile(HWND owner, const std::string& title, const std::vector<FileFilter>& filters,
                               int selectedFilter) override;
    void RunUntil(const std::function<bool()>& done) override;
    bool SaveScreenshot(CWindowWnd* window, const std::string& path) override;

    // The GtkWindow of a window, the widget of a control; null when none.
    GtkWidget* WindowWidget(CWindowWnd* window) const;
    GtkWidget* ControlWidget(CControlUI* control) const;
    // Brings every window's widgets up to date with its tree now.
    void RefreshAll();

private:
    struct View;
    GtkBackend();
    View* FindView(CPaintManagerUI* manager) const;
    View* FindView(CWindowWnd* window) const;
    void Refresh(View& view);
    GtkWidget* MakeWidget(View& view, CControlUI* control);
    void UpdateWidget(View& view, CControlUI* control, GtkWidget* widget, bool shown);
    GdkPixbuf* Image(const std::string& name, int width, int height);
    static gboolean OnRefreshIdle(gpointer self);

    std::map<CWindowWnd*, std::unique_ptr<View>> m_views;
    std::map<std::string, GdkPixbuf*> m_images;  // loaded images by file name, unscaled
    guint m_queueSource = 0;
    guint m_refreshIdle = 0;
    bool m_updating = false;  // widgets are being set from the tree: their signals are not the user's
};

}  // namespace DuiLib
