/*
 * Mirrors the control trees of the program's windows as GTK 3 widgets and passes user input back
 * to the controls. Each window has a View in m_views. Refresh lays out its tree, walks it from the
 * root, makes the widgets that are still missing and copies position, style and content onto them.
 * Tree changes are only noted, and one idle callback later refreshes all windows together. In the
 * other direction, signal handlers call the control, unless m_updating says that the refresh
 * itself caused the signal. Window messages arrive through a file descriptor watched by the main
 * context, so they are dispatched in whichever loop is running.
 */
#include "Kestrune/ui/gtk/GtkBackend.h"

#include <glib-unix.h>

#include <algorithm>
#include <cstdio>

#include "Kestrune/ui/UIContainer.h"
#include "Kestrune/ui/UIManager.h"
#include "Kestrune/ui/UIMessageQueue.h"
#include "Kestrune/ui/UIWindow.h"

namespace DuiLib {

// Ties one window to its GTK side. The pointers are plain and own nothing: GTK owns the widgets
// through `top`, so destroying `top` destroys `fixed` and everything in it. Control pointers serve
// as map keys, so an entry has to be erased before its control's address can be used again.
struct GtkBackend::View {
    CWindowWnd* window = nullptr;
    CPaintManagerUI* manager = nullptr;
    GtkWidget* top = nullptr;
    GtkWidget* fixed = nullptr;
    std::map<CControlUI*, GtkWidget*> widgets;
};

namespace {

// What a widget's signal handler needs: the backend and the control.
struct Binding {
    GtkBackend* backend;
    CControlUI* control;
    // Points at the backend's m_updating, not at a copy, so a handler sees the flag as it stands
    // when the signal fires.
    bool* updating;
};

// GLib calls this when the handler is disconnected, which happens at the latest when the widget
// goes. The Binding made in Connect thus lives exactly as long as its connection.
void FreeBinding(gpointer data, GClosure* /*closure*/) {
    delete static_cast<Binding*>(data);
}

template <typename Handler>
void Connect(GtkWidget* widget, const char* signal, Handler handler, GtkBackend* backend, CControlUI* control,
             bool* updating) {
    g_signal_connect_data(widget, signal, G_CALLBACK(handler), new Binding{backend, control, updating},
                          FreeBinding, GConnectFlags(0));
}

// Takes the colour as 0xAARRGGBB. For 0x803BA55C the shifts and masks give red 59, green 165 and
// blue 92, while the alpha byte 128 is divided by 255 to give about 0.502, because CSS wants alpha
// between 0 and 1.
std::string Rgba(DWORD argb) {
    char text[64];
    std::snprintf(text, sizeof text, "rgba(%u,%u,%u,%.3f)", (argb >> 16) & 0xFF, (argb >> 8) & 0xFF,
                  argb & 0xFF, ((argb >> 24) & 0xFF) / 255.0);
    return text;
}

// Remembers `value` under `slot` of the widget; true when it differs from
// what was remembered (so the widget needs the change).
bool Changed(GtkWidget* widget, const char* slot, const std::string& value) {
    // A slot never set yields null, so the first call for a widget reports a change even for an
    // empty value.
    auto* known = static_cast<std::string*>(g_object_get_data(G_OBJECT(widget), slot));
    if (known != nullptr && *known == value)
        return false;
    // Replacing the data runs the deleter on the old string, so `known` must not be used after
    // this call. The new value counts as applied from here on: a caller that gets true has to make
    // the change, since the next call with the same value returns false.
    g_object_set_data_full(G_OBJECT(widget), slot, new std::string(value),
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    return true;
}

// Gives a widget its own style; reloaded only when the text changes.
void SetWidgetCss(GtkWidget* widget, const std::string& css) {
    if (!Changed(widget, "pelloran-css-text", css))
        return;
    // One provider per widget, kept in the widget's data, is reused for every later style. Adding
    // a new one each time would pile up providers on the style context.
    auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(widget), "pelloran-css"));
    if (provider == nullptr) {
        provider = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The style context takes its own reference to the provider. The one from
        // gtk_css_provider_new is handed to the widget's data here and dropped with it.
        g_object_set_data_full(G_OBJECT(widget), "pelloran-css", provider, g_object_unref);
    }
    // Loading replaces everything the provider held before, so `css` has to be the complete style
    // and not just the difference.
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
}

GtkWidget* ChildOf(GtkWidget* bin) {
    return gtk_bin_get_child(GTK_BIN(bin));
}

void OnClicked(GtkButton* /*button*/, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    // Setting a widget from the tree can emit the same signals as a user's action. Without this
    // test a refresh would be reported to the controls as input; the other handlers begin with it
    // for the same reason.
    if (*binding->updating)
        return;
    binding->control->Activate();
}

// GTK has already flipped the button when this runs, whether or not the control accepts the new
// state. The Invalidate call asks for the refresh that sets the button from IsSelected again.
void OnToggled(GtkToggleButton* /*button*/, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    if (*binding->updating)
        return;
    // The tree decides the state: the widget follows it at the next refresh.
    binding->control->Activate();
    binding->control->Invalidate();
}

void OnComboChanged(GtkComboBox* box, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    if (*binding->updating)
        return;
    const int index = gtk_combo_box_get_active(box);
    // GTK reports -1 when no row is active, and that is not passed on as a selection.
    if (index >= 0)
        static_cast<CComboUI*>(binding->control)->SelectItem(index);
}

void OnEntryChanged(GtkEditable* editable, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    if (*binding->updating)
        return;
    static_cast<CEditUI*>(binding->control)->TextChangedByUser(gtk_entry_get_text(GTK_ENTRY(editable)));
}

gboolean OnDeleteEvent(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer handle) {
    // The window's own handling decides; by default WM_CLOSE destroys it.
    PostMessage(static_cast<HWND>(reinterpret_cast<std::uintptr_t>(handle)), WM_CLOSE, 0, 0);
    // TRUE stops GTK's default handler, which would destroy the GtkWindow at once and leave the
    // View with dead widget pointers. The window goes only when WindowDestroyed is called.
    return TRUE;
}

gboolean OnQueueReadable(gint /*fd*/, GIOCondition /*condition*/, gpointer /*data*/) {
    WindowMessageQueue::Instance().DispatchPending();
    // Keeps the source installed; returning G_SOURCE_REMOVE would end message handling after the
    // first wake-up.
    return G_SOURCE_CONTINUE;
}

}  // namespace

std::shared_ptr<GtkBackend> GtkBackend::Create() {
    // Unlike gtk_init, which ends the program when no display can be opened, the check variant
    // returns false and lets the caller go on without this backend.
    if (!gtk_init_check(nullptr, nullptr))
        return nullptr;
    return std::shared_ptr<GtkBackend>(new GtkBackend());
}

GtkBackend::GtkBackend() {
    m_queueSource = g_unix_fd_add(WindowMessageQueue::Instance().WakeFd(), G_IO_IN, OnQueueReadable, nullptr);
    // Handlers may run modal loops (dialogs, ShowModal); messages must still
    // be handled inside them.
    if (GSource* source = g_main_context_find_source_by_id(nullptr, m_queueSource)) {
        // GLib normally blocks a source while its own callback is running. A message handler that
        // opens a dialog runs a nested loop inside OnQueueReadable, and without this flag no
        // further message would be dispatched until the dialog closed.
        g_source_set_can_recurse(source, TRUE);
    }
}

GtkBackend::~GtkBackend() {
    // The sources go first: the idle callback holds a raw pointer to this object and must not fire
    // after it is gone. Zero means that no source is installed.
    if (m_queueSource != 0)
        g_source_remove(m_queueSource);
    if (m_refreshIdle != 0)
        g_source_remove(m_refreshIdle);
    for (auto& [window, view] : m_views)
        gtk_widget_destroy(view->top);
    for (auto& [name, pixbuf] : m_images) {
        // Images that failed to load are kept in the map as null and have nothing to release.
        if (pixbuf != nullptr)
            g_object_unref(pixbuf);
    }
}

// Searches all views, because the map is keyed by window and not by manager. It returns null for a
// manager whose window has no view.
GtkBackend::View* GtkBackend::FindView(CPaintManagerUI* manager) const {
    for (const auto& [window, view] : m_views) {
        if (view->manager == manager)
            return view.get();
    }
    return nullptr;
}

GtkBackend::View* GtkBackend::FindView(CWindowWnd* window) const {
    const auto it = m_views.find(window);
    return it == m_views.end() ? nullptr : it->second.get();
}

GtkWidget* GtkBackend::WindowWidget(CWindowWnd* window) const {
    View* view = FindView(window);
    return view == nullptr ? nullptr : view->top;
}

GtkWidget* GtkBackend::ControlWidget(CControlUI* control) const {
    for (const auto& [window, view] : m_views) {
        const auto it = view->widgets.find(control);
        if (it != view->widgets.end())
            return it->second;
    }
    return nullptr;
}

void GtkBackend::WindowCreated(CWindowWnd* window) {
    auto view = std::make_unique<View>();
    view->window = window;
    view->manager = window->GetPaintManager();
    view->top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(view->top), window->GetTitle().c_str());
    gtk_window_set_resizable(GTK_WINDOW(view->top), (window->GetStyle() & WS_THICKFRAME) != 0);
    // Needs the parent to have a view already; otherwise the window is created without an owner.
    // The transient link lets the window manager keep a dialog above its parent.
    if (View* owner = FindView(WindowMessageQueue::Instance().Lookup(window->GetParentHWND()))) {
        gtk_window_set_transient_for(GTK_WINDOW(view->top), GTK_WINDOW(owner->top));
    }
    view->fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(view->top), view->fixed);
    // Passes the handle by value inside the pointer argument, so the handler never dereferences a
    // window object and there is nothing to free.
    g_signal_connect(view->top, "delete-event", G_CALLBACK(OnDeleteEvent),
                     reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(window->GetHWND())));
    View& ref = *view;
    // The view must be in the map before WindowMoved, which looks it up by window. `ref` stays
    // valid after the move because the View itself lives on the heap and only its owner changes.
    m_views[window] = std::move(view);
    WindowMoved(window);
    Refresh(ref);
    // Only the inner container is shown here. The toplevel stays hidden until ShowWindow, by which
    // time its widgets are filled in.
    gtk_widget_show(ref.fixed);
}

void GtkBackend::WindowDestroyed(CWindowWnd* window) {
    const auto it = m_views.find(window);
    if (it == m_views.end())
        return;
    // Destroys the widgets while the View still exists, then drops the View. A second call for the
    // same window finds no entry and does nothing.
    gtk_widget_destroy(it->second->top);
    m_views.erase(it);
}

void GtkBackend::ShowWindow(CWindowWnd* window, bool show) {
    View* view = FindView(window);
    if (view == nullptr)
        return;
    if (show) {
        // Brings the widgets up to date before the window appears, since an idle refresh may still
        // be pending and the user would briefly see old content.
        Refresh(*view);
        gtk_widget_show(view->top);
        gtk_window_present(GTK_WINDOW(view->top));
    } else {
        gtk_widget_hide(view->top);
    }
}

void GtkBackend::WindowMoved(CWindowWnd* window) {
    View* view = FindView(window);
    if (view == nullptr)
        return;
    const RECT& rc = window->GetWindowRect();
    // The size is requested on the inner container and the toplevel grows around it. The lower
    // bound of 1 keeps out negative sizes, of which GTK reads -1 as "no request".
    gtk_widget_set_size_request(view->fixed, std::max(rc.Width(), 1), std::max(rc.Height(), 1));
    gtk_window_move(GTK_WINDOW(view->top), rc.left, rc.top);
}

void GtkBackend::WindowEnabled(CWindowWnd* window, bool enabled) {
    if (View* view = FindView(window))
        gtk_widget_set_sensitive(view->top, enabled);
}

void GtkBackend::MinimizeWindow(CWindowWnd* window) {
    if (View* view = FindView(window))
        gtk_window_iconify(GTK_WINDOW(view->top));
}

SIZE GtkBackend::ScreenSize() const {
    GdkDisplay* display = gdk_display_get_default();
    // Some displays name no primary monitor, so the first one is tried next. The fixed 1920 by
    // 1080 serves only when there is no display or no monitor at all, so callers always get a
    // usable size.
    GdkMonitor* monitor = display == nullptr ? nullptr : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && display != nullptr)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr)
        return SIZE{1920, 1080};
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    return SIZE{area.width, area.height};
}

void GtkBackend::TreeChanged(CPaintManagerUI* /*manager*/) {
    // Any number of changes before the loop is next idle leads to a single refresh: ten calls in
    // one handler install one source. The manager is not needed, because the idle pass covers all
    // windows.
    if (m_refreshIdle == 0)
        m_refreshIdle = g_idle_add(OnRefreshIdle, this);
}

gboolean GtkBackend::OnRefreshIdle(gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    // Cleared before the refresh, so that a change made during it can schedule another pass. GLib
    // removes the source on the return value below, and the stored id must not outlive it.
    backend->m_refreshIdle = 0;
    backend->RefreshAll();
    return G_SOURCE_REMOVE;
}

// Has to run while the control still exists, since the widget's Binding points to it. Only this
// control's own widget goes: its children's widgets are siblings in the GtkFixed with entries of
// their own, so each needs its own call.
void GtkBackend::ControlRemoved(CPaintManagerUI* manager, CControlUI* control) {
    View* view = FindView(manager);
    if (view == nullptr)
        return;
    const auto it = view->widgets.find(control);
    if (it == view->widgets.end())
        return;
    gtk_widget_destroy(it->second);
    view->widgets.erase(it);
}

void GtkBackend::ShowDropDown(CComboUI* combo) {
    if (GtkWidget* widget = ControlWidget(combo))
        gtk_combo_box_popup(GTK_COMBO_BOX(widget));
}

void GtkBackend::RefreshAll() {
    for (auto& [window, view] : m_views)
        Refresh(*view);
}

void GtkBackend::Refresh(View& view) {
    if (view.manager == nullptr || view.manager->GetRoot() == nullptr)
        return;
    // Positions must be settled first, because UpdateWidget copies them from the controls. This
    // runs before m_updating is raised, as it touches the tree and not the widgets.
    view.manager->UpdateLayout();
    m_updating = true;
    std::function<void(CControlUI*, bool)> walk = [&](CControlUI* control, bool parentShown) {
        // All widgets lie side by side in one GtkFixed, so hiding a container's widget does not
        // hide those of its children. Visibility is therefore handed down the walk: under a hidden
        // parent, a child that is itself visible still gets false.
        const bool shown = parentShown && control->IsVisible();
        auto it = view.widgets.find(control);
        GtkWidget* widget = it != view.widgets.end() ? it->second : MakeWidget(view, control);
        UpdateWidget(view, control, widget, shown);
        // A combo's items are rows of the GTK combo box, filled in by UpdateWidget. Walking into
        // them would create a separate widget for every item.
        if (control->GetInterface("Combo") != nullptr)
            return;
        auto* container = static_cast<CContainerUI*>(control->GetInterface("Container"));
        for (int i = 0; container != nullptr && i < container->GetCount(); ++i)
            walk(container->GetItemAt(i), shown);
    };
    walk(view.manager->GetRoot(), true);
    m_updating = false;
}

GtkWidget* GtkBackend::MakeWidget(View& view, CControlUI* control) {
    GtkWidget* widget = nullptr;
    // A control may answer to several interface names and the first match wins, so the more
    // specific kinds stand first. UpdateWidget tests the names in the same order; if the two
    // differed, its casts would meet a widget of another type.
    if (control->GetInterface("Option") != nullptr) {
        widget = gtk_toggle_button_new();
        Connect(widget, "toggled", OnToggled, this, control, &m_updating);
    } else if (control->GetInterface("Button") != nullptr) {
        widget = gtk_button_new();
        Connect(widget, "clicked", OnClicked, this, control, &m_updating);
    } else if (control->GetInterface("Combo") != nullptr) {
        widget = gtk_combo_box_text_new();
        Connect(widget, "changed", OnComboChanged, this, control, &m_updating);
    } else if (control->GetInterface("Edit") != nullptr) {
        widget = gtk_entry_new();
        Connect(widget, "changed", OnEntryChanged, this, control, &m_updating);
    } else if (control->GetInterface("Progress") != nullptr) {
        widget = gtk_progress_bar_new();
    } else if (control->GetInterface("Label") != nullptr) {
        // A GtkLabel has no GDK window of its own, so an event box around it carries the
        // background. UpdateWidget reaches the label through ChildOf.
        widget = gtk_event_box_new();
        GtkWidget* label = gtk_label_new(nullptr);
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        gtk_container_add(GTK_CONTAINER(widget), label);
        gtk_widget_show(label);
    } else {
        widget = gtk_event_box_new();
    }
    if (!control->GetName().empty())
        gtk_widget_set_name(widget, control->GetName().c_str());
    // The widget is still hidden at this point. UpdateWidget, which Refresh calls next, gives it
    // its size and decides whether it is shown.
    gtk_fixed_put(GTK_FIXED(view.fixed), widget, control->GetPos().left, control->GetPos().top);
    view.widgets[control] = widget;
    return widget;
}

// Returns a new scaled pixbuf that the caller must unref, or null for an empty name, an empty area
// or a file that cannot be loaded. The cache keeps the unscaled original, so each size is scaled
// from full quality and not from an earlier result.
GdkPixbuf* GtkBackend::Image(const std::string& name, int width, int height) {
    if (name.empty() || width <= 0 || height <= 0)
        return nullptr;
    auto it = m_images.find(name);
    if (it == m_images.end()) {
        const std::string path = name.front() == '/' ? name : CPaintManagerUI::GetResourcePath() + name;
        // A failed load is stored as null as well, so a missing file is tried once and not again
        // at every refresh.
        it = m_images.emplace(name, gdk_pixbuf_new_from_file(path.c_str(), nullptr)).first;
    }
    if (it->second == nullptr)
        return nullptr;
    return gdk_pixbuf_scale_simple(it->second, width, height, GDK_INTERP_BILINEAR);
}

void GtkBackend::UpdateWidget(View& view, CControlUI* control, GtkWidget* widget, bool shown) {
    const RECT& rc = control->GetPos();
    gtk_fixed_move(GTK_FIXED(view.fixed), widget, rc.left, rc.top);
    gtk_widget_set_size_request(widget, std::max(rc.Width(), 1), std::max(rc.Height(), 1));
    gtk_widget_set_sensitive(widget, control->IsEnabled());

    std::string css = "* {";
    // Colour 0 stands for "not set" and leaves the theme's look. The theme may draw its background
    // as an image on top of the colour, so that image has to be switched off too.
    if (control->GetBkColor() != 0)
        css += " background-color: " + Rgba(control->GetBkColor()) + "; background-image: none;";
    if (auto* label = static_cast<CLabelUI*>(control->GetInterface("Label"))) {
        if (label->GetTextColor() != 0)
            css += " color: " + Rgba(label->GetTextColor()) + ";";
        if (const TFontInfo* font = view.manager->GetFontInfo(label->GetFont())) {
            css += " font-size: " + std::to_string(font->iSize) + "px;";
            if (font->bBold)
                css += " font-weight: bold;";
        }
    }
    // Theme minimum sizes and padding could make a widget larger than its rectangle from the
    // layout, so they are reset for every control.
    css += " min-height: 0; min-width: 0; padding: 0; }";
    if (auto* progress = static_cast<CProgressUI*>(control->GetInterface("Progress"))) {
        // The bar's trough and fill are nodes of their own: both take the
        // control's whole height, the fill the skin's colour, so that the
        // share done reads at a glance.
        const std::string height = std::to_string(std::max(rc.Height(), 1)) + "px";
        css += " trough, progress { min-height: " + height +
               "; margin: 0; padding: 0; border: none; border-radius: 0; }";
        if (progress->GetForeColor() != 0)
            css += " progress { background-color: " + Rgba(progress->GetForeColor()) +
                   "; background-image: none; }";
    }
    SetWidgetCss(widget, css);

    if (auto* option = static_cast<COptionUI*>(control->GetInterface("Option"))) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget), option->IsSelected());
        const std::string& imageName = option->IsSelected() && !option->GetSelectedImage().empty()
                                           ? option->GetSelectedImage()
                                           : option->GetNormalImage();
        // The picture is a square as large as the shorter side allows: an option of 96 by 28 gets
        // a 28 by 28 image. The side is part of the remembered text, so a resize reloads the
        // picture even when the name is the same.
        const int side = std::min(rc.Width(), rc.Height());
        if (Changed(widget, "pelloran-image", imageName + "@" + std::to_string(side))) {
            if (GdkPixbuf* pixbuf = Image(imageName, side, side)) {
                gtk_button_set_image(GTK_BUTTON(widget), gtk_image_new_from_pixbuf(pixbuf));
                gtk_button_set_always_show_image(GTK_BUTTON(widget), TRUE);
                g_object_unref(pixbuf);
            }
        }
        gtk_button_set_label(GTK_BUTTON(widget),
                             control->GetText().empty() ? nullptr : control->GetText().c_str());
    } else if (control->GetInterface("Button") != nullptr) {
        gtk_button_set_label(GTK_BUTTON(widget), control->GetText().c_str());
    } else if (auto* combo = static_cast<CComboUI*>(control->GetInterface("Combo"))) {
        // Joins the item texts into one string to compare with the last refresh. The rows are
        // rebuilt only on a difference, as clearing them at each refresh would disturb an open
        // list.
        std::string items;
        for (int i = 0; i < combo->GetCount(); ++i)
            items += combo->GetItemAt(i)->GetText() + '\n';
        if (Changed(widget, "pelloran-items", items)) {
            gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(widget));
            for (int i = 0; i < combo->GetCount(); ++i) {
                gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(widget),
                                               combo->GetItemAt(i)->GetText().c_str());
            }
        }
        // Set on every refresh, because rebuilding the rows loses the active one. An index of -1
        // leaves no row active.
        gtk_combo_box_set_active(GTK_COMBO_BOX(widget), combo->GetCurSel());
    } else if (auto* edit = static_cast<CEditUI*>(control->GetInterface("Edit"))) {
        // Setting the text moves the cursor to the start, so it is skipped when the entry already
        // holds it. Otherwise a refresh during typing would throw the user's caret back.
        if (edit->GetText() != gtk_entry_get_text(GTK_ENTRY(widget))) {
            gtk_entry_set_text(GTK_ENTRY(widget), edit->GetText().c_str());
        }
        gtk_entry_set_visibility(GTK_ENTRY(widget), !edit->IsPasswordMode());
        gtk_entry_set_max_length(GTK_ENTRY(widget), edit->GetMaxChar());
    } else if (auto* progress = static_cast<CProgressUI*>(control->GetInterface("Progress"))) {
        // Scales the value into 0 to 1: with a range of 100 to 300 and a value of 150, 50 / 200
        // gives 0.25. An empty or reversed range shows an empty bar and avoids dividing by zero.
        const int span = progress->GetMaxValue() - progress->GetMinValue();
        gtk_progress_bar_set_fraction(
            GTK_PROGRESS_BAR(widget),
            span > 0 ? double(progress->GetValue() - progress->GetMinValue()) / span : 0.0);
    } else if (control->GetInterface("Label") != nullptr) {
        gtk_label_set_text(GTK_LABEL(ChildOf(widget)), control->GetText().c_str());
    } else {
        // A plain control or container: its background image, if any.
        const std::string key =
            control->GetBkImage() + "@" + std::to_string(rc.Width()) + "x" + std::to_string(rc.Height());
        if (Changed(widget, "pelloran-image", key)) {
            // An event box holds a single child, so the old picture must go before a new one is
            // added. When the name has become empty, Image returns null and the box stays without
            // a picture.
            if (GtkWidget* old = ChildOf(widget))
                gtk_widget_destroy(old);
            if (GdkPixbuf* pixbuf = Image(control->GetBkImage(), rc.Width(), rc.Height())) {
                GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
                // The image widget holds its own reference, so the one received from Image is
                // dropped here.
                g_object_unref(pixbuf);
                gtk_container_add(GTK_CONTAINER(widget), image);
                gtk_widget_show(image);
            }
        }
    }
    gtk_widget_set_visible(widget, shown && rc.Width() > 0 && rc.Height() > 0);
}

int GtkBackend::MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) {
    View* view = FindView(WindowMessageQueue::Instance().Lookup(owner));
    // The low four bits select the button set; the higher bits carry other flags such as icons. A
    // type of 0x24 is thus reduced to 4 before the comparisons.
    const UINT buttons = type & 0xF;
    GtkWidget* dialog =
        gtk_message_dialog_new(view != nullptr ? GTK_WINDOW(view->top) : nullptr, GTK_DIALOG_MODAL,
                               buttons == MB_YESNO ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                               buttons == MB_YESNO      ? GTK_BUTTONS_YES_NO
                               : buttons == MB_OKCANCEL ? GTK_BUTTONS_OK_CANCEL
                                                        : GTK_BUTTONS_OK,
                               "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    // Runs a nested main loop until the dialog is answered. Posted messages and idle refreshes
    // continue meanwhile, so window state may have changed by the time this returns.
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    switch (response) {
        case GTK_RESPONSE_YES:
            return IDYES;
        case GTK_RESPONSE_NO:
            return IDNO;
        case GTK_RESPONSE_OK:
            return IDOK;
        default:
            // Closed without a choice: the answer that changes nothing.
            return buttons == MB_YESNO ? IDNO : buttons == MB_OKCANCEL ? IDCANCEL : IDOK;
    }
}

// Returns the chosen path, or an empty string when the dialog is cancelled or closed. Each filter
// is a pair of shown name and one glob pattern. `selectedFilter` counts from 0, and a value
// outside the list preselects none.
std::string GtkBackend::ChooseOpenFile(HWND owner, const std::string& title,
                                       const std::vector<FileFilter>& filters, int selectedFilter) {
    View* view = FindView(WindowMessageQueue::Instance().Lookup(owner));
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), view != nullptr ? GTK_WINDOW(view->top) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    for (size_t i = 0; i < filters.size(); ++i) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, filters[i].first.c_str());
        gtk_file_filter_add_pattern(filter, filters[i].second.c_str());
        // The chooser takes over the new filter's floating reference, so nothing is released here.
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        if (static_cast<int>(i) == selectedFilter)
            gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    std::string path;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            // GTK returns an allocated copy, which has to be released with g_free once the string
            // holds the path.
            path = name;
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    return path;
}

void GtkBackend::RunUntil(const std::function<bool()>& done) {
    // The condition is tested before each wait, so one that is already true returns without
    // running any source. Each iteration blocks until a source is ready, so `done` is looked at
    // again only after some event was handled.
    while (!done())
        g_main_context_iteration(nullptr, TRUE);
}

bool GtkBackend::SaveScreenshot(CWindowWnd* window, const std::string& path) {
    View* view = FindView(window);
    if (view == nullptr)
        return false;
    Refresh(*view);
    // Let GTK size and place everything before drawing.
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    gtk_container_check_resize(GTK_CONTAINER(view->top));
    const int width = gtk_widget_get_allocated_width(view->top);
    const int height = gtk_widget_get_allocated_height(view->top);
    // A widget that was never given a size reports 1 by 1, so such a window yields false and no
    // file.
    if (width <= 1 || height <= 1)
        return false;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(view->top, cr);
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace DuiLib
