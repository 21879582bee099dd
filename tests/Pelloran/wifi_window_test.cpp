// The Wi-Fi window and its task against the box simulator: the set-Wi-Fi
// frame on the wire, the partner-mode switch, refusals, a failure status,
// silence and success; the key never in the log.

#include <gtest/gtest.h>

#include "Kestrune/ConfigWifiTask.h"
#include "Kestrune/WifiConnectWnd.h"
#include "Kestrune/schedule/ScheduleManager.h"
#include "Kestrune/ui/ControlOps.h"
#include "Kestrune/ui/HeadlessBackend.h"
#include "Kestrune/ui/LanguageManager.h"
#include "Kestrune/utils/ProgramFolder.h"
#include "Kestrune/utils/TextUtils.h"
#include "tests/Pelloran/TaskFixture.h"
#include "tests/Pelloran/WindowLoop.h"

using namespace DuiLib;
using kestrune::ConfigWifiTask;

namespace {

// Eight characters, which is the length byte the frame test expects before the key. The text is
// unusual enough that finding it in a log line means the key leaked.
constexpr const char* kKey = "s3cretKy";

// Keeps the reported steps in order as pairs of step and code. Step 3 with code 0 is success, and
// a failure carries code -1 with the step it happened at. There is no lock, because Run executes
// the task on the calling thread.
class RecordingSteps : public kestrune::ConfigWifiTaskNotifier {
public:
    void postTaskStep(int step, int code) override { steps.emplace_back(step, code); }
    std::vector<std::pair<int, int>> steps;
};

class WifiTest : public tasktest::TaskFixture {
protected:
    void SetUp() override {
        TaskFixture::SetUp();
        // The program folder leads to the language files, while the resource path below leads to
        // the skins. The window tests need both.
        kestrune::SetProgramFolderForTesting(std::filesystem::path(PELLORAN_SKIN_DIR).parent_path());
        CPaintManagerUI::SetResourcePath(PELLORAN_SKIN_DIR);
        // Lets the tests create windows without a display.
        InstallBackend(std::make_shared<HeadlessBackend>());
        kestrune::LanguageManager::instance().load();
    }
    // No TearDown of the schedules: the cases of one process share them and
    // the session loop, as only the program's end takes those down, and then
    // for good. The window takes its task off schedule 0 when it goes; Run's
    // task runs on the caller's thread.

    // Schedule 0, where the window runs its task, as the program's start
    // makes it: once per process (-1 from then on).
    static void MakeScheduleZero() { kestrune::ScheduleManager::instance().createWorker(0); }
    std::vector<std::pair<int, int>> Run(int family, const std::string& ssid, const std::string& key) {
        // The session layer already running, as in the program: the task's
        // half-second connect then measures the box, not the layer's start.
        kestrune::sessionInit();
        ConfigWifiTask task(family);
        RecordingSteps steps;
        // Notifier and parameters have to be in place before run, which does the whole job before
        // it returns. The recorded steps are therefore complete at the return.
        task.setNotifier(&steps);
        task.setParam("ssid", ssid);
        task.setParam("password", key);
        task.run();
        return steps.steps;
    }
    bool KeyLogged() const {
        // Looks for the whole key within a single line, so a key split over two lines or logged in
        // another form is not noticed.
        for (const std::string& line : m_Log->Lines())
            if (line.find(kKey) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::pair<uint8_t, uint8_t>> Commands() const { return m_Model->Commands(); }
};

TEST_F(WifiTest, SetWifiFrameCarriesNameAndKey) {
    StartBox({});
    EXPECT_EQ(Run(0, "abc", kKey), (std::vector<std::pair<int, int>>{{3, 0}}));
    const auto requests = m_Model->Requests();
    // Stops before requests[0] is read if nothing was sent. Exactly one request also shows that
    // family 0 sends no mode query first.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].cmd, 0x2C);
    EXPECT_EQ(requests[0].sub, 0x12);
    // Each text follows its own length byte: 3 before "abc" and 8 before the key.
    const std::vector<uint8_t> data{3, 'a', 'b', 'c', 2, 8, 's', '3', 'c', 'r', 'e', 't', 'K', 'y'};
    EXPECT_EQ(requests[0].data, data);
    EXPECT_FALSE(KeyLogged());
}

// Families 4, 5 and 8 ask for the mode with 21 14 first. Mode 1 leads to the switch 21 11, while
// mode 2 goes straight to 2C 12. A refused switch ends the task at step 1, so the Wi-Fi command is
// never sent.
TEST_F(WifiTest, OutcomesByFamilyBoxAndInput) {
    using CommandList = std::vector<std::pair<uint8_t, uint8_t>>;
    struct Case {
        const char* what;
        int family;
        uint8_t mode, switchStatus, wifiStatus;
        // Each length travels in one byte, so 255 is the longest text. The case with 256
        // characters fails while the frame is built.
        std::string ssid, key;
        std::pair<int, int> step;
        // An empty list means the task gave up before it sent anything.
        CommandList commands;
        // Null where no particular log line is expected.
        const char* logLine;
    } cases[] = {
        {"partner box switched first",
         4,
         1,
         0,
         0,
         "net",
         kKey,
         {3, 0},
         {{0x21, 0x14}, {0x21, 0x11}, {0x2C, 0x12}},
         nullptr},
        {"partner box already in J2534 mode",
         5,
         2,
         0,
         0,
         "net",
         kKey,
         {3, 0},
         {{0x21, 0x14}, {0x2C, 0x12}},
         nullptr},
        {"switch refused",
         8,
         1,
         3,
         0,
         "net",
         kKey,
         {1, -1},
         {{0x21, 0x14}, {0x21, 0x11}},
         "6111 has errCode : 3"},
        {"empty key", 0, 1, 0, 0, "net", "", {2, -1}, {}, nullptr},
        {"status 5",
         0,
         1,
         0,
         5,
         "net",
         kKey,
         {2, -1},
         {{0x2C, 0x12}},
         "set wifi confige failed, errCode : 5"},
        {"name too long", 0, 1, 0, 0, std::string(256, 'n'), kKey, {2, -1}, {}, "build frame 2c12 error"},
    };
    for (const Case& c : cases) {
        boxsim::ManagerBoxModel::Settings settings;
        settings.mode = c.mode;
        settings.switchStatus = c.switchStatus;
        settings.wifiStatus = c.wifiStatus;
        StartBox(settings);
        // A line left by an earlier case must not satisfy the check of this one.
        m_Log->Clear();
        EXPECT_EQ(Run(c.family, c.ssid, c.key), (std::vector<std::pair<int, int>>{c.step})) << c.what;
        EXPECT_EQ(Commands(), c.commands) << c.what;
        if (c.logLine != nullptr) {
            EXPECT_TRUE(m_Log->Has(c.logLine)) << c.what;
        }
        EXPECT_FALSE(KeyLogged()) << c.what;
        m_Model.reset();
        m_Box.reset();
    }
}

TEST_F(WifiTest, NoBoxAndSilentBoxFailAtTheirSteps) {
    // No box has been started yet, so the task fails at step 0, the connect.
    EXPECT_EQ(Run(0, "net", kKey), (std::vector<std::pair<int, int>>{{0, -1}}));
    boxsim::ManagerBoxModel::Settings settings;
    settings.answerWifi = false;
    StartBox(settings);
    EXPECT_EQ(Run(0, "net", kKey), (std::vector<std::pair<int, int>>{{2, -1}}));
    // Silence and a refusing status both end at step 2, and the log tells them apart. An answer
    // carries the request's first byte plus 0x40, so 2C 12 is answered by 6C 12.
    EXPECT_TRUE(m_Log->Has("recv 6c12 failed"));
}

TEST_F(WifiTest, WindowRefusesEmptyNameAndClosesOnSuccess) {
    StartBox({});
    MakeScheduleZero();
    kestrune::CWifiConnectWnd window(0);
    ASSERT_NE(window.Create(0, "WifiConnectWnd", 0x96C80000u, 0), 0u);
    CPaintManagerUI& ui = *window.GetPaintManager();
    EXPECT_EQ(window.onConnect("", kKey), -1);
    EXPECT_EQ(GetControlText(ui, "ERROR_TEXT"), "ERR_WIFI_CONNECT:  Please input ssid.");
    EXPECT_EQ(window.onConnect("net", std::string(256, 'k')), -1);
    // Both refusals happen in the window, before a task starts. The 256-character key would not
    // fit its length byte either.
    EXPECT_TRUE(m_Model->Requests().empty());

    EXPECT_EQ(window.onConnect("net", kKey), 0);
    // The message loop has not run since the call, so the button is still disabled, which keeps a
    // second connect from being started.
    EXPECT_FALSE(ui.FindControl("ConnectBtn")->IsEnabled());
    ASSERT_TRUE(
        testsupport::RunWindowsUntil([&] { return !IsWindow(window.GetHWND()); }, "the window's end"));
    // The success text goes to the fixture's window, not to the one that closed, and may arrive
    // later, hence the wait.
    ASSERT_TRUE(m_Window->WaitFor(kestrune::kMsgStatusText, 1, std::chrono::seconds(5))) << "no status text";
    EXPECT_EQ(m_Window->Texts().back(),
              kestrune::toWide(kestrune::LanguageManager::instance().getString("WifiConnectSuccess")));
    EXPECT_FALSE(KeyLogged());
}

TEST_F(WifiTest, WindowShowsTheFailingStep) {
    boxsim::ManagerBoxModel::Settings settings;
    settings.wifiStatus = 1;
    StartBox(settings);
    MakeScheduleZero();
    kestrune::CWifiConnectWnd window(0);
    ASSERT_NE(window.Create(0, "WifiConnectWnd", 0x96C80000u, 0), 0u);
    CPaintManagerUI& ui = *window.GetPaintManager();
    EXPECT_EQ(window.onConnect("net", kKey), 0);
    // On failure the window stays open, and the enabled button marks the end of the attempt.
    // Status 1 from the box fails step 2, which the text names ConfigRequest.
    ASSERT_TRUE(testsupport::RunWindowsUntil([&] { return ui.FindControl("ConnectBtn")->IsEnabled(); },
                                             "the connect button enabled again"));
    EXPECT_EQ(GetControlText(ui, "ERROR_TEXT"), "ERR_WIFI_CONNECT : Failed, step : ConfigRequest");
    // A step number outside the known ones gets the fallback text.
    EXPECT_EQ(kestrune::CWifiConnectWnd::stepErrorText(7), "ERR_WIFI_CONNECT : Failed, step : UnKnow");
}

}  // namespace
