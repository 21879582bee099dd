// The window layer on a real GTK display (a virtual X server): windows open
// at their skin's size, widget clicks reach Notify, native message boxes
// answer, sends are handled inside modal loops, screenshots show text.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "Kestrune/ui/ControlOps.h"
#include "Kestrune/ui/UIlib.h"
#include "Kestrune/ui/gtk/GtkBackend.h"
#include "tests/Pelloran/WindowLoop.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestHome.h"

using namespace DuiLib;

namespace {

// Drives skin-built windows on a live GTK display and checks that the control tree, the GTK
// widgets and the pixels agree. A test builds a window from a skin file, waits until GTK has
// mapped and sized it, then acts on widgets or controls and reads back recorded notifications,
// widget state or a saved picture. Blocking dialogs are answered from a GTK timer, because the
// test's own thread is held inside the dialog's loop. Timer data and worker threads point at
// locals of the test, so each source is removed and each thread joined before those locals go.
const std::filesystem::path kScreenshots = PELLORAN_SCREENSHOT_DIR;

// A window that records what reaches it. Notify stores "type:sender", for example
// "click:status_query", and does not pass the notification on to WindowImplBase, so a test sees
// the event without the base class reacting to it. HandleMessage answers one private message
// itself and leaves the rest to the base class.
class SkinWindow : public WindowImplBase {
public:
    explicit SkinWindow(std::string skin) : m_skin(std::move(skin)) {}
    std::string GetWindowClassName() const override { return "SkinWindow"; }
    std::string GetSkinFile() override { return m_skin; }
    void Notify(TNotifyUI& msg) override {
        // A notification without a sender still gets an entry, with nothing after the colon.
        notes.push_back(msg.sType + ":" + (msg.pSender != nullptr ? msg.pSender->GetName() : std::string()));
    }
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
        // The reply is wParam + 1, so a sender that passes 41 and gets 42 knows that its argument
        // arrived and that the result came back.
        if (message == WM_USER + 1) {
            // Written before sendHandled: the flag is a plain bool, and the atomic store after it
            // makes it visible to a thread that has seen sendHandled true.
            handledOnWindowThread = std::this_thread::get_id() == windowThread;
            sendHandled = true;
            return static_cast<LRESULT>(wParam) + 1;
        }
        return WindowImplBase::HandleMessage(message, wParam, lParam);
    }
    CPaintManagerUI& Manager() { return m_PaintManager; }

    std::vector<std::string> notes;
    // Atomic because a send can start on a worker thread while the test's thread polls for it. It
    // is never reset, so one window can prove the first send but not a second one.
    std::atomic<bool> sendHandled{false};
    bool handledOnWindowThread = false;
    // Taken when the object is constructed, so the window must be constructed on the thread that
    // runs the GTK loop for handledOnWindowThread to mean anything.
    std::thread::id windowThread = std::this_thread::get_id();

private:
    std::string m_skin;
};

// Gives each test a private home, a GTK backend and the skin folder. SetUp's order matters: the
// environment is set before the backend is created, and the backend is installed before a test
// creates a window. A skip or a failed assertion in SetUp keeps the test body from running, so the
// tests use m_backend without a null check.
class GtkWindows : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::kThreadSanitizer) {
            GTEST_SKIP() << "GTK and its X11, font and image libraries are not built with ThreadSanitizer: "
                            "the locks they take in one library and release in another are invisible to it";
        }
        // The final 1 replaces a value that is already set; otherwise a configuration folder
        // inherited from the user's session would win over the test's home.
        setenv("XDG_CONFIG_HOME", (m_home.Home() / ".config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_home.Home() / ".cache").c_str(), 1);
        m_backend = GtkBackend::Create();
        ASSERT_NE(m_backend, nullptr) << "no display (run under xvfb-run)";
        InstallBackend(m_backend);
        CPaintManagerUI::SetResourcePath(PELLORAN_SKIN_DIR);
        std::filesystem::create_directories(kScreenshots);
    }

    // Runs the GTK loop until `condition` holds or 20 s pass (a guard
    // against hanging, not a verdict).
    static ::testing::AssertionResult RunUntil(const std::function<bool()>& condition,
                                               std::string_view what) {
        return testsupport::RunWindowsUntil(condition, what, std::chrono::seconds(20));
    }

    ::testing::AssertionResult OpenAndWait(SkinWindow& window) {
        // Tests that use this wrap it in ASSERT_TRUE, since the code after it reads widgets that
        // exist only once creation has succeeded.
        if (window.Create(0, "Pelloran", WS_VISIBLE | WS_OVERLAPPEDWINDOW, 0) == 0)
            return ::testing::AssertionFailure() << "the window was not created";
        window.CenterWindow();
        GtkWidget* top = m_backend->WindowWidget(&window);
        const int w = window.GetWindowRect().Width();
        // Being mapped is not enough: the size checks and screenshots that follow need the
        // allocation too, so both must hold in the same poll.
        return RunUntil(
            [&] { return gtk_widget_get_mapped(top) && gtk_widget_get_allocated_width(top) == w; },
            "the window on the screen at its skin's width");
    }

    // GTK reads and writes files below HOME (settings, recent files): a
    // home of the test's own, set before GTK starts.
    testsupport::TestHome m_home;
    std::shared_ptr<GtkBackend> m_backend;
};

// The visible message dialog, if one is open.
GtkWidget* OpenMessageDialog() {
    // Returns a borrowed pointer that GTK owns, valid while the dialog lives. If several message
    // dialogs are mapped, the last in GTK's list is returned.
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        auto* widget = static_cast<GtkWidget*>(w->data);
        if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_mapped(widget))
            found = widget;
    }
    // Frees the list cells alone; the windows in it belong to GTK.
    g_list_free(windows);
    return found;
}

// Number of distinct colours in a region of an image.
size_t DistinctColours(GdkPixbuf* pixbuf, const RECT& rc) {
    // Packs red, green and blue into one key, so (0x12, 0x34, 0x56) becomes 0x123456. Alpha is
    // left out, so pixels that differ in transparency alone count as one colour.
    std::set<std::uint32_t> colours;
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    // Rows may be padded, so the step from one row to the next is the stride, not width times
    // channels.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    // The rectangle is clamped to the image and its right and bottom edges are excluded. A region
    // wholly outside the image gives 0 colours rather than a read past the pixels.
    for (int y = std::max(rc.top, 0); y < std::min(rc.bottom, gdk_pixbuf_get_height(pixbuf)); ++y) {
        for (int x = std::max(rc.left, 0); x < std::min(rc.right, gdk_pixbuf_get_width(pixbuf)); ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            colours.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
        }
    }
    return colours.size();
}

}  // namespace

TEST_F(GtkWindows, SkinWindowOpensAtItsSkinSize) {
    SkinWindow window("Xml/DlgUpg_zh_CN.xml");
    ASSERT_TRUE(OpenAndWait(window));
    GtkWidget* top = m_backend->WindowWidget(&window);
    EXPECT_EQ(gtk_widget_get_allocated_width(top), window.Manager().GetInitSize().cx);
    EXPECT_EQ(gtk_widget_get_allocated_height(top), window.Manager().GetInitSize().cy);
    // OpenAndWait has already matched the widget's width to this rectangle, so together with the
    // checks above the skin's own width must be 860 as well.
    EXPECT_EQ(window.GetWindowRect().Width(), 860);
    // A control's widget sits where the layout put it.
    CControlUI* close = window.Manager().FindControl("close");
    GtkWidget* closeWidget = m_backend->ControlWidget(close);
    ASSERT_NE(closeWidget, nullptr);
    // The child widget's allocation is awaited separately, since the wait in OpenAndWait covers
    // the top-level window alone.
    EXPECT_TRUE(
        RunUntil([&] { return gtk_widget_get_allocated_width(closeWidget) == close->GetPos().Width(); },
                 "the close button's widget at its layout width"));
    // A hidden panel's widgets are hidden.
    EXPECT_FALSE(
        gtk_widget_get_visible(m_backend->ControlWidget(window.Manager().FindControl("search_lan_btn"))));
}

TEST_F(GtkWindows, WidgetClicksReachNotify) {
    SkinWindow window("Xml/DlgUpg_en_US.xml");
    ASSERT_TRUE(OpenAndWait(window));
    CPaintManagerUI& pm = window.Manager();

    gtk_button_clicked(GTK_BUTTON(m_backend->ControlWidget(pm.FindControl("status_query"))));
    // GTK emits the click during the call, so the note is there without running the loop. The
    // whole list is compared, so a notification recorded while the window opened would fail this
    // too.
    EXPECT_EQ(window.notes, (std::vector<std::string>{"click:status_query"}));

    window.notes.clear();
    GtkWidget* toggle = m_backend->ControlWidget(pm.FindControl("log_option"));
    gtk_button_clicked(GTK_BUTTON(toggle));
    // The order is part of the check: the click is reported before the change of selection.
    EXPECT_EQ(window.notes, (std::vector<std::string>{"click:log_option", "selectchanged:log_option"}));
    EXPECT_TRUE(static_cast<COptionUI*>(pm.FindControl("log_option"))->IsSelected());
    EXPECT_TRUE(RunUntil([&] { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(toggle)) == TRUE; },
                         "the log switch's widget on"));

    window.notes.clear();
    GtkWidget* combo = m_backend->ControlWidget(pm.FindControl("switch_connect_type_combo"));
    // Indexes start at 0, so 2 is the third entry. Setting it from code emits the same "changed"
    // signal as a user's choice, which is what must end up as itemselect.
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 2);
    EXPECT_EQ(window.notes, (std::vector<std::string>{"itemselect:switch_connect_type_combo"}));
    EXPECT_EQ(static_cast<CComboUI*>(pm.FindControl("switch_connect_type_combo"))->GetCurSel(), 2);

    // A disabled control's widget takes no click.
    window.notes.clear();
    // The control's state is changed first and the backend refreshed before the widget is read,
    // because no loop runs in between to bring the widget up to date.
    SetControlEnabled(pm, "status_query", false);
    m_backend->RefreshAll();
    EXPECT_FALSE(gtk_widget_get_sensitive(m_backend->ControlWidget(pm.FindControl("status_query"))));
}

TEST_F(GtkWindows, YesNoBoxAnsweredByTheTestReturnsTheChoiceAndSendsRunMeanwhile) {
    SkinWindow window("Xml/DlgUpg_zh_CN.xml");
    ASSERT_TRUE(OpenAndWait(window));
    const HWND handle = window.GetHWND();

    // While the box is open, a worker sends to the window; the box is
    // answered only once that send was handled inside the box's loop.
    struct Answerer {
        // Shared by the timer callback and the worker. The callback alone touches started and
        // worker, on the GTK thread; result is atomic because the worker writes it.
        SkinWindow* window;
        HWND handle;
        GtkResponseType answer;
        std::thread worker;
        bool started = false;
        std::atomic<LRESULT> result{0};
    } answerer{&window, handle, GTK_RESPONSE_YES, {}, false, {}};
    // The first tick that finds the box starts the worker, and later ticks wait for sendHandled
    // before pressing the button. If the box's loop did not serve sends from other threads, the
    // box would stay open and the test would not get past MessageBox.
    const guint poll = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* a = static_cast<Answerer*>(data);
            GtkWidget* dialog = OpenMessageDialog();
            if (dialog == nullptr)
                return G_SOURCE_CONTINUE;
            if (!a->started) {
                a->started = true;
                // The send needs a thread of its own: it waits for the reply, and the point is a
                // send that crosses threads while the window's thread is inside the box.
                a->worker = std::thread([a] { a->result = SendMessage(a->handle, WM_USER + 1, 41, 0); });
                return G_SOURCE_CONTINUE;
            }
            if (!a->window->sendHandled)
                return G_SOURCE_CONTINUE;
            gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), a->answer)));
            return G_SOURCE_CONTINUE;
        },
        &answerer);
    EXPECT_EQ(MessageBox(handle, "继续升级吗？ 続けますか？", "确认", MB_YESNO), IDYES);
    // sendHandled is set before the handler returns, so the box can close before the worker has
    // stored its reply. Joining first guarantees that result holds 42.
    answerer.worker.join();
    EXPECT_EQ(answerer.result.load(), 42);
    EXPECT_TRUE(window.handledOnWindowThread);

    // started and sendHandled are still true from the first box, so the second is answered on the
    // first tick that sees it, with no new worker.
    answerer.answer = GTK_RESPONSE_NO;
    EXPECT_EQ(MessageBox(handle, "Use an offline package?", "Confirmation", MB_YESNO), IDNO);
    // The callback holds a pointer to answerer on this stack frame, so the source must go before
    // the function returns.
    g_source_remove(poll);
}

TEST_F(GtkWindows, ModalWindowReturnsItsCloseCode) {
    SkinWindow owner("Xml/DlgUpg_en_US.xml");
    ASSERT_TRUE(OpenAndWait(owner));
    SkinWindow wifi("Xml/Connect_Wifi_en_US.xml");
    ASSERT_NE(wifi.Create(owner.GetHWND(), "WifiConnectWnd", WS_POPUP | WS_VISIBLE, 0), 0u);
    wifi.CenterWindow();
    // Both handles are copied before the thread starts, so the worker never calls into the window
    // objects while the modal loop runs.
    const HWND ownerHandle = owner.GetHWND();
    const HWND wifiHandle = wifi.GetHWND();
    std::thread worker([&] {
        // This blocks until the owner has handled the message, and the test's thread serves it
        // once ShowModal is running. The close is posted afterwards, so the modal loop cannot end
        // before the owner's message was handled.
        SendMessage(ownerHandle, WM_USER + 1, 1, 0);
        PostMessage(wifiHandle, WM_CLOSE, 5, 0);
    });
    // The 5 is the wParam of the posted WM_CLOSE, carried through as the modal result.
    EXPECT_EQ(wifi.ShowModal(), 5u);
    worker.join();
    EXPECT_TRUE(owner.sendHandled);
    EXPECT_EQ(m_backend->WindowWidget(&wifi), nullptr);
    // The owner must accept input again once the modal window has ended.
    EXPECT_TRUE(gtk_widget_get_sensitive(m_backend->WindowWidget(&owner)));
}

TEST_F(GtkWindows, ScreenshotShowsChineseAndJapaneseText) {
    struct Shot {
        const char* skin;
        const char* file;
    };
    for (const Shot& shot : {Shot{"Xml/Morvik_j2534/DlgUpg_ja_JP.xml", "main_window_ja_JP.png"},
                             Shot{"Xml/DlgUpg_zh_CN.xml", "main_window_zh_CN.png"},
                             Shot{"Xml/Morvik_j2534/Connect_Wifi_zh_CN.xml", "wifi_window_zh_CN.png"}}) {
        SkinWindow window(shot.skin);
        ASSERT_TRUE(OpenAndWait(window)) << shot.skin;
        CPaintManagerUI& pm = window.Manager();
        // Picks whichever label the skin has: progress_info if present, otherwise ERROR_TEXT. This
        // lets one loop body serve both window kinds.
        CControlUI* label = pm.FindControl("progress_info") != nullptr ? pm.FindControl("progress_info")
                                                                       : pm.FindControl("ERROR_TEXT");
        ASSERT_NE(label, nullptr);
        SetControlText(label, "正在搜索蓝牙设备…… Bluetoothデバイスを検索しています");
        const auto path = kScreenshots / shot.file;
        // Removes the picture of an earlier run, so the file loaded below must come from this
        // screenshot.
        std::filesystem::remove(path);
        ASSERT_TRUE(m_backend->SaveScreenshot(&window, path.string())) << shot.skin;
        GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
        ASSERT_NE(image, nullptr) << path;
        EXPECT_EQ(gdk_pixbuf_get_width(image), window.GetWindowRect().Width());
        EXPECT_EQ(gdk_pixbuf_get_height(image), window.GetWindowRect().Height());
        // The label's region is not blank: its text was drawn.
        EXPECT_GT(DistinctColours(image, label->GetPos()), 2u) << shot.file;
        g_object_unref(image);
    }
}

// Every button and label of the main window shows its whole text (GTK's
// natural width of the widget within the width the layout gives it), in
// each language and edition, on the version view and on the scan view.
TEST_F(GtkWindows, EveryTextOfTheMainWindowFitsItsControl) {
    for (const char* skin :
         {"Xml/DlgUpg_en_US.xml", "Xml/DlgUpg_zh_CN.xml", "Xml/Morvik_j2534/DlgUpg_en_US.xml",
          "Xml/Morvik_j2534/DlgUpg_zh_CN.xml", "Xml/Morvik_j2534/DlgUpg_ja_JP.xml"}) {
        SkinWindow window(skin);
        ASSERT_TRUE(OpenAndWait(window)) << skin;
        CPaintManagerUI& pm = window.Manager();
        int checked = 0;
        // Both views are tested in one window by swapping which panels are visible, and checked
        // sums over both, so a control shown in both views counts twice.
        for (bool scanView : {false, true}) {
            SetControlVisible(pm, "version_panel", !scanView);
            SetControlVisible(pm, "device_sacn_panel", scanView);
            SetControlVisible(pm, "config_wifi", scanView);  // shown beside the network search
            m_backend->RefreshAll();
            // Walks the tree depth first. Visibility is inherited: a control whose parent is
            // hidden is skipped with its whole subtree. It is a std::function because the lambda
            // must be able to call itself, and a failed ASSERT inside it leaves that one call
            // while the walk of the siblings goes on.
            std::function<void(CControlUI*, bool)> walk = [&](CControlUI* control, bool parentShown) {
                const bool shown = parentShown && control->IsVisible();
                if (!shown)
                    return;
                // Buttons count, and labels too, unless the control also answers to Edit or
                // Progress: what those hold is a value, not a fixed caption that must fit.
                const bool text =
                    control->GetInterface("Button") != nullptr ||
                    (control->GetInterface("Label") != nullptr && control->GetInterface("Edit") == nullptr &&
                     control->GetInterface("Progress") == nullptr);
                if (text && !control->GetText().empty()) {
                    GtkWidget* widget = m_backend->ControlWidget(control);
                    ASSERT_NE(widget, nullptr) << skin << ": " << control->GetText();
                    int minimum = 0, natural = 0;
                    // The natural width is the one compared, because a widget's minimum can be
                    // smaller than its full text, as when it may be ellipsized.
                    gtk_widget_get_preferred_width(widget, &minimum, &natural);
                    EXPECT_LE(natural, control->GetPos().Width())
                        << skin << (scanView ? " (scan view)" : "") << ": \"" << control->GetText() << "\" ("
                        << control->GetName() << ")";
                    // A control can be wide enough for its text and still run past the window, so
                    // its right edge is checked against the skin's width.
                    EXPECT_LE(control->GetPos().right, pm.GetInitSize().cx)
                        << skin << ": " << control->GetName();
                    ++checked;
                }
                // The walk stops at a combo, so its entries are not measured as if they were
                // controls laid out in the window.
                if (control->GetInterface("Combo") != nullptr)
                    return;
                // Null for a control that holds no others; the loop condition tests it, so a leaf
                // ends the recursion here.
                auto* container = static_cast<CContainerUI*>(control->GetInterface("Container"));
                for (int i = 0; container != nullptr && i < container->GetCount(); ++i)
                    walk(container->GetItemAt(i), shown);
            };
            walk(pm.GetRoot(), true);
        }
        // Guards against a walk that finds little or nothing and would pass without having
        // compared anything.
        EXPECT_GT(checked, 20) << skin;
    }
}

// The share of a row of the image's region drawn in `argb` (each channel
// within a small tolerance), measured along its middle line.
static double FilledShare(GdkPixbuf* pixbuf, const RECT& rc, std::uint32_t argb) {
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int y = (rc.top + rc.bottom) / 2;
    int filled = 0;
    for (int x = rc.left; x < rc.right; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        // Splits the colour into its channels and drops the top byte: 0xFFCC8B5C becomes 204, 139,
        // 92. A red value from 196 to 212 then still matches.
        const int want[3] = {int(argb >> 16 & 0xFF), int(argb >> 8 & 0xFF), int(argb & 0xFF)};
        bool same = true;
        for (int c = 0; c < 3; ++c)
            same = same && std::abs(int(p[c]) - want[c]) <= 8;
        filled += same;
    }
    return rc.Width() > 0 ? double(filled) / rc.Width() : 0.0;
}

// The progress bar's filled part is drawn in the skin's colour across the
// share of the bar that is done.
TEST_F(GtkWindows, ProgressBarFillsItsShareInTheSkinsColour) {
    const struct {
        const char* skin;
        std::uint32_t colour;
    } cases[] = {{"Xml/DlgUpg_en_US.xml", 0xFFCC8B5C}, {"Xml/Morvik_j2534/DlgUpg_en_US.xml", 0xFF008080}};
    for (const auto& c : cases) {
        SkinWindow window(c.skin);
        ASSERT_TRUE(OpenAndWait(window)) << c.skin;
        auto* bar = static_cast<CProgressUI*>(window.Manager().FindControl("common_progress"));
        ASSERT_NE(bar, nullptr);
        // Checked before the pixels, so that a wrong colour in the skin is reported as such and
        // not as a wrongly filled bar.
        EXPECT_EQ(bar->GetForeColor(), c.colour) << c.skin;
        for (int percent : {0, 30, 100}) {
            bar->SetValue(percent);
            // The name holds the percentage but not the skin, so the second skin's pictures
            // replace the first's. Each is loaded before that happens.
            const auto path = kScreenshots / ("progress_" + std::to_string(percent) + ".png");
            ASSERT_TRUE(m_backend->SaveScreenshot(&window, path.string()));
            GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
            ASSERT_NE(image, nullptr) << path;
            // The tolerance is absolute: at 30 percent, shares from about 0.25 to 0.35 pass, which
            // leaves room for borders and rounding. The comparison takes the bar's range to be 0
            // to 100.
            EXPECT_NEAR(FilledShare(image, bar->GetPos(), c.colour), percent / 100.0, 0.05)
                << c.skin << " at " << percent << "%";
            g_object_unref(image);
        }
    }
}

TEST_F(GtkWindows, FileChooserAnsweredByTheTestGivesThePathAndCancelGivesNothing) {
    SkinWindow window("Xml/DlgUpg_en_US.xml");
    ASSERT_TRUE(OpenAndWait(window));
    const auto package = kScreenshots / "offline_pkg.zip";
    {
        // The chooser selects a file that exists, so an empty one is created first; its content
        // plays no part.
        std::FILE* f = std::fopen(package.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    struct Answerer {
        // Decides the answer on each tick, so changing it between two dialogs switches the same
        // timer from accepting to cancelling.
        std::string path;  // empty: cancel
        std::string title;
    } answerer{package.string(), {}};
    const guint poll = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* a = static_cast<Answerer*>(data);
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w != nullptr; w = w->next) {
                auto* widget = static_cast<GtkWidget*>(w->data);
                if (!GTK_IS_FILE_CHOOSER_DIALOG(widget) || !gtk_widget_get_mapped(widget))
                    continue;
                // Copied into a std::string, since GTK owns the title and frees it with the
                // dialog.
                a->title = gtk_window_get_title(GTK_WINDOW(widget));
                if (a->path.empty()) {
                    gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
                } else if (gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(widget), a->path.c_str())) {
                    gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
                }
            }
            g_list_free(windows);
            return G_SOURCE_CONTINUE;
        },
        &answerer);
    const std::vector<FileFilter> filters{{"*.*", "*.*"}, {"*.zip", "*.zip"}};
    const std::string chosen = ChooseOpenFile(0, "select pkg file", filters, 0);
    EXPECT_EQ(chosen, package.string());
    EXPECT_EQ(answerer.title, "select pkg file");
    // Changed while no dialog is open, so the next one is cancelled; a cancelled choice must come
    // back as an empty path.
    answerer.path.clear();
    EXPECT_EQ(ChooseOpenFile(0, "select pkg file", filters, 0), "");
    g_source_remove(poll);
}
