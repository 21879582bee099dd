// One scripted run of the device manager on a real GTK display against the
// box simulator: start, a scan that finds the simulated box, the choice of
// it with its connection check, the read, and the Wi-Fi window. Pictures of
// both windows are kept in the build folder's screenshots/.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "Kestrune/DlgUpg.h"
#include "Kestrune/WifiConnectWnd.h"
#include "Kestrune/schedule/ScheduleManager.h"
#include "Kestrune/task/DeviceContext.h"
#include "Kestrune/task/Notifiers.h"
#include "Kestrune/ui/ControlOps.h"
#include "Kestrune/ui/LanguageManager.h"
#include "Kestrune/ui/gtk/GtkBackend.h"
#include "Kestrune/utils/ProgramFolder.h"
#include "tests/Pelloran/TaskFixture.h"
#include "tests/Pelloran/WindowLoop.h"
#include "tests/support/Sanitizers.h"

using namespace DuiLib;

namespace {

const std::filesystem::path kScreenshots = PELLORAN_SCREENSHOT_DIR;

class ProgramOnGtk : public tasktest::TaskFixture {
protected:
    void SetUp() override {
        if (testsupport::kThreadSanitizer) {
            GTEST_SKIP() << "GTK and its X11, font and image libraries are not built with ThreadSanitizer: "
                            "the locks they take in one library and release in another are invisible to it";
        }
        TaskFixture::SetUp();
        setenv("XDG_CONFIG_HOME", (m_Home.Home() / ".config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_Home.Home() / ".cache").c_str(), 1);
        m_Backend = GtkBackend::Create();
        ASSERT_NE(m_Backend, nullptr) << "no display (run under xvfb-run)";
        InstallBackend(m_Backend);
        kestrune::SetProgramFolderForTesting(std::filesystem::path(PELLORAN_SKIN_DIR).parent_path());
        CPaintManagerUI::SetResourcePath(PELLORAN_SKIN_DIR);
        kestrune::LanguageManager::instance().load();
        std::filesystem::create_directories(kScreenshots);
    }
    void TearDown() override {
        kestrune::ScheduleManager::instance().shutdown();
        TaskFixture::TearDown();
    }
    // Runs the GTK loop until `condition` holds or 30 s pass (a guard
    // against hanging, not a verdict).
    static ::testing::AssertionResult RunUntil(const std::function<bool()>& condition,
                                               std::string_view what) {
        return testsupport::RunWindowsUntil(condition, what);
    }
    std::shared_ptr<GtkBackend> m_Backend;
};

// Presses OK in every message box that opens, recording its text.
gboolean AnswerBoxes(gpointer data) {
    auto* texts = static_cast<std::vector<std::string>*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        auto* widget = static_cast<GtkWidget*>(w->data);
        if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_mapped(widget))
            continue;
        gchar* text = nullptr;
        g_object_get(widget, "text", &text, nullptr);
        texts->push_back(text != nullptr ? text : "");
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
}

TEST_F(ProgramOnGtk, ScanChooseReadAndOpenTheWifiWindow) {
    boxsim::ManagerBoxModel::Settings box;
    box.serialInfo = "911201234567";
    box.versions = {"PRODUCT", "V1.2.0", "BL1.0", "HW1.0", "V2.3.1"};
    box.answerSystemVersion = false;
    StartBox(box);
    std::vector<std::string> boxes;
    const guint answering = g_timeout_add(50, AnswerBoxes, &boxes);

    kestrune::DlgUpg window;
    int readsEnded = 0;
    window.setReadEndedHook([&] { ++readsEnded; });
    ASSERT_NE(window.Create(0, kestrune::MainWindowTitle(), WS_VISIBLE | WS_OVERLAPPEDWINDOW, 0x100), 0u);
    window.CenterWindow();
    CPaintManagerUI& ui = *window.GetPaintManager();
    ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(m_Backend->WindowWidget(&window)); },
                         "the main window on the screen"));

    // The scan task's report of the simulated box, sent as the task sends it.
    auto* list = static_cast<CContainerUI*>(ui.FindControl("connect_list")->GetInterface("Container"));
    std::thread scan([] {
        kestrune::WindowNotifier::instance().notifyScanResult({{"911201234567", 0x0100007F, 0, "", 1}}, 0);
    });
    ASSERT_TRUE(RunUntil([&] { return list->GetCount() == 1; }, "the scan's row"));
    scan.join();

    auto* row = static_cast<CContainerUI*>(list->GetItemAt(0)->GetInterface("Container"));
    ASSERT_TRUE(row->FindSubControl("selBtn")->Activate());
    ASSERT_TRUE(RunUntil([&] { return readsEnded > 0; }, "the read's end"));
    EXPECT_EQ(boxes, std::vector<std::string>{"Connected to the box over Wi-Fi."});
    EXPECT_EQ(GetControlText(ui, "sn"), "911201234567");
    EXPECT_EQ(GetControlText(ui, "fw_current_version"), "V1.2.0_V2.3.1");
    RunUntil([&] { return !ui.IsUpdateNeeded(); }, "the window drawn");
    EXPECT_TRUE(m_Backend->SaveScreenshot(&window, (kScreenshots / "pelloran-main.png").string()));

    // The Wi-Fi window as the main window opens it.
    ASSERT_TRUE(ui.FindControl("config_wifi_main")->IsEnabled());
    kestrune::CWifiConnectWnd wifi(kestrune::deviceFamilyOf("911201234567"));
    ASSERT_NE(wifi.Create(window.GetHWND(), "WifiConnectWnd", 0x96C80000u, 0), 0u);
    wifi.CenterWindow();
    ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(m_Backend->WindowWidget(&wifi)); },
                         "the Wi-Fi window on the screen"));
    EXPECT_TRUE(m_Backend->SaveScreenshot(&wifi, (kScreenshots / "pelloran-wifi.png").string()));
    wifi.Close();
    RunUntil([&] { return !IsWindow(wifi.GetHWND()); }, "the Wi-Fi window's end");
    g_source_remove(answering);
    DestroyWindow(window.GetHWND());
}

}  // namespace
