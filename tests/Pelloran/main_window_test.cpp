// The device manager's main window, headless, with its own data root and
// the box simulator and a web server on loopback: start-up, the read of a USB
// box and the mark of newer firmware, the scan list and a device choice, the
// settings file, progress and status views, a declined system upgrade.
//
// Each case is one run of the program, and a process holds one run: the
// window's start sets up the program's schedules and session loop only where
// none were set up before, and only the program's end takes them down, for
// good (the fixture ends them as the program's end does, which also cancels
// every later web transfer). So a case goes on in this process only when the
// process runs it alone, as ctest does; otherwise it runs alone in a process
// of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "Kestrune/AppStart.h"
#include "Kestrune/DlgUpg.h"
#include "Kestrune/schedule/ScheduleManager.h"
#include "Kestrune/task/Notifiers.h"
#include "Kestrune/ui/ControlOps.h"
#include "Kestrune/ui/HeadlessBackend.h"
#include "Kestrune/ui/LanguageManager.h"
#include "Kestrune/utils/LogUtils.h"
#include "Kestrune/utils/ProgramFolder.h"
#include "tests/Pelloran/TaskFixture.h"
#include "tests/Pelloran/WindowLoop.h"
#include "platform/Registration.h"
#include "tests/support/FakeUsbBus.h"
#include "tests/support/FifoFile.h"
#include "tests/support/OwnProcess.h"
#include "tests/support/ProcessProbes.h"

using namespace DuiLib;
using kestrune::DlgUpg;

namespace {

class MainWindowTest : public tasktest::TaskFixture {
protected:
    void SetUp() override {
        TaskFixture::SetUp();
        kestrune::SetProgramFolderForTesting(std::filesystem::path(PELLORAN_SKIN_DIR).parent_path());
        CPaintManagerUI::SetResourcePath(PELLORAN_SKIN_DIR);
        InstallBackend(m_Backend);
        kestrune::LanguageManager::instance().load();
    }
    void TearDown() override {
        if (m_Dlg && IsWindow(m_Dlg->GetHWND()))
            DestroyWindow(m_Dlg->GetHWND());
        kestrune::ScheduleManager::instance().shutdown();
        TaskFixture::TearDown();
    }
    void PlugKnownUsbBox() {
        testsupport::AddFakeUsbDevice(m_Home.SysfsRoot(),
                                      {.sysName = "1-1", .idVendor = "045b", .idProduct = "1127"});
    }
    static boxsim::ManagerBoxModel::Settings Box() {
        boxsim::ManagerBoxModel::Settings s;
        s.serialInfo = "911201234567";
        s.versions = {"P", "DL1", "B", "H", "J1"};
        s.answerSystemVersion = false;
        return s;
    }
    // The box as the simulator program presents itself: versions with a V
    // and a system version.
    static boxsim::ManagerBoxModel::Settings VersionedBox() {
        boxsim::ManagerBoxModel::Settings s = Box();
        s.versions = {"PRODUCT", "V1.2.0", "BL1.0", "HW1.0", "V2.3.1"};
        s.answerSystemVersion = true;
        s.systemFirst = "1.2.3-20240101";
        s.systemSecond = "SYS_1.2.3-20240101";
        return s;
    }
    // The latest versions the web services give: the Download image's from
    // the firmware list, the J2534 image's (and the system's) from the
    // version service.
    void ServeLatestVersions(const std::string& download, const std::string& j2534) {
        m_Web.Serve("/intl/api/api/publicSoftInfo/getPublicSoftListBySn",
                    tasktest::Answer(
                        200, R"({"result":[{"softType":"1","version":")" + download +
                                 R"(","softPackageName":"DL","downloadLink":"http://127.0.0.1/dl.zip"}]})"));
        m_Web.Serve("/intl/Quillmark/Device/publicSoftService",
                    tasktest::Answer(200, "<r><downloadUrl>http://127.0.0.1/j.zip</downloadUrl><versionNo>" +
                                              j2534 + "</versionNo></r>"));
    }
    void Open() {
        m_Dlg = std::make_unique<DlgUpg>();
        m_Dlg->setReadEndedHook([this] { ++m_ReadsEnded; });
        ASSERT_NE(m_Dlg->Create(0, kestrune::MainWindowTitle(), WS_VISIBLE | WS_OVERLAPPEDWINDOW, 0x100), 0u);
    }
    CPaintManagerUI& Ui() { return *m_Dlg->GetPaintManager(); }
    std::string Text(const char* name) { return GetControlText(Ui(), name); }
    bool Enabled(const char* name) { return Ui().FindControl(name)->IsEnabled(); }
    bool Selected(const char* name) {
        return static_cast<COptionUI*>(Ui().FindControl(name)->GetInterface("Option"))->IsSelected();
    }
    static std::string Lang(const char* key) { return kestrune::LanguageManager::instance().getString(key); }
    static ::testing::AssertionResult RunUntil(const std::function<bool()>& done, std::string_view what) {
        return testsupport::RunWindowsUntil(done, what);
    }
    // Waits for the next message box and gives its text.
    std::string NextBox() {
        const std::size_t seen = m_Backend->ShownBoxes().size();
        const ::testing::AssertionResult shown =
            RunUntil([&] { return m_Backend->ShownBoxes().size() > seen; }, "a message box");
        EXPECT_TRUE(shown);
        return shown ? m_Backend->ShownBoxes().back().text : std::string();
    }

    int ProgressValue() {
        return static_cast<CProgressUI*>(Ui().FindControl("common_progress")->GetInterface("Progress"))
            ->GetValue();
    }
    // Waits until `reads` reads have ended (each reports the box's part, then
    // the online part) and the last read's task has returned.
    ::testing::AssertionResult WaitForReads(int reads) {
        const ::testing::AssertionResult ended =
            RunUntil([&] { return m_ReadsEnded >= 2 * reads; }, "the end of read " + std::to_string(reads));
        return ended ? WaitForIdleSchedule() : ended;
    }

    // The read task returns just after its last report.
    static ::testing::AssertionResult WaitForIdleSchedule() {
        kestrune::ScheduleManager& schedules = kestrune::ScheduleManager::instance();
        if (testsupport::WaitUntil([&] { return schedules.getRunningTask(0) == -1; },
                                   std::chrono::seconds(10)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "waited 10 s for schedule 0 to end its task " << schedules.getRunningTask(0);
    }

    std::shared_ptr<HeadlessBackend> m_Backend = std::make_shared<HeadlessBackend>();
    std::unique_ptr<DlgUpg> m_Dlg;
    int m_ReadsEnded = 0;
};

TEST_F(MainWindowTest, StartsDisconnectedWithItsTasksAndSettings) {
    if (testsupport::RanInOwnProcess())
        return;
    m_Home.WriteSettings("[Settings]\r\nTransferType=3\r\nLogFile=2\r\n");
    Open();
    EXPECT_EQ(m_Dlg->GetTitle(), "Pelloran");
    EXPECT_TRUE(m_Log->Has("================>Pelloran start<============="));
    EXPECT_EQ(m_Dlg->GetStyle() & (WS_MAXIMIZEBOX | WS_THICKFRAME), 0u);
    for (const char* name : {"switch_connect_type", "get_voltage", "config_wifi_main", "btn_fw_upgrade"})
        EXPECT_FALSE(Enabled(name)) << name;
    EXPECT_FALSE(Ui().FindControl("fw_update_indicator")->IsVisible());
    EXPECT_EQ(Text("J2534Version"), "V4.9");
    EXPECT_EQ(Text("connect_state_str"), Lang("DisConnected"));
    EXPECT_FALSE(Selected("connect_state_icon"));
    EXPECT_TRUE(Selected("log_option"));  // any LogFile other than 0
    // The four tasks are on schedule 0 and the session manager runs.
    for (int task : {1, 2, 3, 4})
        EXPECT_EQ(kestrune::ScheduleManager::instance().setTaskParam(task, "x", "y"), 0);
    EXPECT_EQ(kestrune::ScheduleManager::instance().getRunningTask(0), -1);
    EXPECT_EQ(m_ReadsEnded, 0);  // no read without a USB box
}

TEST_F(MainWindowTest, ProgramStartRunsTheWindowUntilItCloses) {
    if (testsupport::RanInOwnProcess())
        return;
    std::string title, resources;
    EXPECT_EQ(kestrune::RunPelloran([&](DlgUpg& window) {
                  title = window.GetTitle();
                  resources = CPaintManagerUI::GetResourcePath();
                  window.Close();
              }),
              0);
    EXPECT_EQ(title, "Pelloran");
    EXPECT_EQ(resources, std::filesystem::path(PELLORAN_SKIN_DIR).string() + "/");
}

// With the properties file beside the program, the Log switch decides
// whether entries reach the log file.
TEST_F(MainWindowTest, LogSwitchTurnsTheLogFileOnAndOff) {
    if (testsupport::RanInOwnProcess())
        return;
    WriteSettings("LogFile=0\r\n");
    ASSERT_EQ(kestrune::CLogUtils::instance()->Install(), 0);
    Open();
    EXPECT_FALSE(Selected("log_option"));
    ASSERT_TRUE(ClickControl(Ui(), "log_option"));
    kestrune::LogMessage(kestrune::kLogInfo, __FILE__, __LINE__, "MainWindowTest::switch",
                         "with the switch on");
    ASSERT_TRUE(ClickControl(Ui(), "log_option"));
    kestrune::LogMessage(kestrune::kLogInfo, __FILE__, __LINE__, "MainWindowTest::switch",
                         "with the switch off");
    const std::string text = testsupport::ReadFileText(m_Home.LogFolder() / "Kestrune.log");
    EXPECT_EQ(text.find("Pelloran start"), std::string::npos) << text;  // off from the start
    EXPECT_NE(text.find("with the switch on"), std::string::npos) << text;
    EXPECT_EQ(text.find("with the switch off"), std::string::npos) << text;
}

// FIFOs in place of the log file and of a rotated one, as a user may leave
// them: the program starts and its window works without waiting on either,
// nothing is written into them (not even with a reader there), the rotated
// one is not archived, and the log file's is said once on standard error.
TEST_F(MainWindowTest, FifoInPlaceOfTheLogFileHoldsUpNeitherStartNorWindow) {
    if (testsupport::RanInOwnProcess())
        return;
    WriteSettings("LogFile=1\r\n");
    std::filesystem::create_directories(m_Home.LogFolder());
    const testsupport::FifoFile live(m_Home.LogFolder() / "Kestrune.log");
    const testsupport::FifoFile rotated(m_Home.LogFolder() / "Kestrune.log.1");
    testing::internal::CaptureStderr();
    const auto run = testsupport::ReturnsWithin(
        std::chrono::seconds(30),
        [&] {
            std::string title, written;
            bool switched = false;
            const int code = kestrune::RunPelloran([&](DlgUpg& window) {
                title = window.GetTitle();
                CPaintManagerUI& ui = *window.GetPaintManager();
                const auto* option =
                    static_cast<COptionUI*>(ui.FindControl("log_option")->GetInterface("Option"));
                const bool before = option->IsSelected();
                switched = ClickControl(ui, "log_option") && option->IsSelected() != before;
                written = live.ReadWritten();  // a reader holds it from here on
                kestrune::LogMessage(kestrune::kLogInfo, __FILE__, __LINE__, "MainWindowTest::fifo",
                                     "an entry");
                written += live.ReadWritten();
                window.Close();
            });
            return std::make_tuple(code, title, switched, written);
        },
        live, rotated);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run.has_value()) << "the start waited on a FIFO";
    const auto& [code, title, switched, written] = *run;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(title, "Pelloran");
    EXPECT_TRUE(switched);
    EXPECT_EQ(written, "");
    EXPECT_EQ(live.ReadWritten(), "");
    EXPECT_EQ(rotated.ReadWritten(), "");
    EXPECT_TRUE(std::filesystem::is_fifo(rotated.Path()));
    for (const auto& file : testsupport::FilesUnder(m_Home.LogFolder()))
        EXPECT_NE(file.extension(), ".zip") << file;
    EXPECT_EQ(err, "log not written: " + live.Path().string() + " is not a regular file\n");
}

TEST_F(MainWindowTest, KnownUsbBoxIsReadAtStartAndShown) {
    if (testsupport::RanInOwnProcess())
        return;
    WriteSettings("LogFile=0\r\n");
    StartBox(Box());
    PlugKnownUsbBox();
    Open();
    EXPECT_FALSE(Selected("log_option"));
    EXPECT_EQ(Text("connect_type"), "");  // cleared by the read's start
    ASSERT_TRUE(RunUntil([&] { return m_ReadsEnded > 0; }, "the box's part of the read"));
    EXPECT_EQ(Text("sn"), "911201234567");
    EXPECT_EQ(Text("fw_current_version"), "DL1_J1");
    EXPECT_EQ(Text("connect_state_str"), Lang("Connected"));
    EXPECT_TRUE(Selected("connect_state_icon"));
    EXPECT_EQ(Text("connect_type"), "USB");
    EXPECT_TRUE(Enabled("config_wifi_main"));
    EXPECT_TRUE(Enabled("get_voltage"));
    EXPECT_FALSE(Enabled("btn_fw_upgrade"));  // no latest version known
    EXPECT_EQ(m_Dlg->currentDevice().serial, "911201234567");

    // Unplugging while no task runs clears the view (once the online
    // versions have come: the read has ended).
    ASSERT_TRUE(WaitForReads(1));
    kestrune::DeviceChangeHeader header{kestrune::DBT_DEVTYP_DEVICEINTERFACE,
                                        L"\\\\?\\USB#VID_045B&PID_1127#1"};
    m_Dlg->SendMessage(WM_DEVICECHANGE, kestrune::DBT_DEVICEREMOVECOMPLETE,
                       reinterpret_cast<LPARAM>(&header));
    EXPECT_EQ(Text("connect_state_str"), Lang("DisConnected"));
    EXPECT_EQ(Text("sn"), "");
    EXPECT_FALSE(Enabled("config_wifi_main"));
}

TEST_F(MainWindowTest, ScanListKeepsSupportedSerialsAndAChoiceIsStoredAndChecked) {
    if (testsupport::RanInOwnProcess())
        return;
    StartBox(Box());
    Open();
    std::vector<kestrune::ScanResult> found(300, kestrune::ScanResult{"911201234567", 0x0100007F, 0, "", 1});
    found[1].name = "ACME0000";  // no supported prefix
    found[299].addrLow = 0x0200007F;
    kestrune::WindowNotifier::instance().scanResults = found;
    m_Dlg->SendMessage(kestrune::kMsgScanResult, 0, 0);
    ASSERT_EQ(m_Dlg->deviceList().size(), 299u);
    auto* list = static_cast<CContainerUI*>(Ui().FindControl("connect_list")->GetInterface("Container"));
    ASSERT_EQ(list->GetCount(), 299);
    auto* last = static_cast<CContainerUI*>(list->GetItemAt(298)->GetInterface("Container"));
    EXPECT_EQ(last->FindSubControl("id")->GetText(), "298");
    EXPECT_EQ(last->FindSubControl("type")->GetText(), "Wi-Fi");

    // The 299th row chooses the 299th box, not the 43rd.
    ASSERT_TRUE(last->FindSubControl("selBtn")->Activate());
    EXPECT_NE(m_Home.ReadSettings().find("Addr=33554559"), std::string::npos);
    EXPECT_NE(m_Home.ReadSettings().find("TransferType=1"), std::string::npos);
    // The check of address 127.0.0.2 fails: no box listens there.
    EXPECT_EQ(NextBox(), Lang("OtherConnectionFail"));

    // A working address: the success text names the transport.
    ASSERT_TRUE(static_cast<CContainerUI*>(list->GetItemAt(0)->GetInterface("Container"))
                    ->FindSubControl("selBtn")
                    ->Activate());
    EXPECT_EQ(NextBox(), "Connected to the box over Wi-Fi.");
    ASSERT_TRUE(RunUntil([&] { return m_ReadsEnded > 0; }, "the box's part of the read"));
    EXPECT_EQ(Text("sn"), "911201234567");
    EXPECT_EQ(Text("connect_type"), "Wi-Fi");

    // The log switch changes its key only: the chosen transport stays.
    ASSERT_TRUE(ClickControl(Ui(), "log_option"));
    const std::string settings = m_Home.ReadSettings();
    EXPECT_NE(settings.find("Addr=16777343"), std::string::npos);
    EXPECT_NE(settings.find("TransferType=1"), std::string::npos);
    EXPECT_NE(settings.find("LogFile=1"), std::string::npos);
}

// A task that holds schedule 0 until the test lets it go, or the schedule's
// end stops it.
class HeldTask : public kestrune::Task {
public:
    void run() override {
        std::unique_lock lock(m_Mutex);
        m_Running = true;
        m_Changed.notify_all();
        m_Changed.wait(lock, [&] { return m_Released; });
    }
    void stop() override { Release(); }
    bool WaitRunning() {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_Running; });
    }
    void Release() {
        std::lock_guard lock(m_Mutex);
        m_Released = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Running = false, m_Released = false;
};

TEST_F(MainWindowTest, CommandsThatWouldDisturbAnUpgradeAreRefused) {
    if (testsupport::RanInOwnProcess())
        return;
    Open();
    auto upgrade = std::make_shared<HeldTask>();
    kestrune::ScheduleManager& schedules = kestrune::ScheduleManager::instance();
    schedules.removeTask(0, 3);
    ASSERT_EQ(schedules.addTask(0, 3, upgrade), 0);
    ASSERT_EQ(schedules.startTask(3), 0);
    ASSERT_TRUE(upgrade->WaitRunning()) << "the held task did not start";
    kestrune::WindowNotifier::instance().scanResults = {{"911201234567", 0x0100007F, 0, "", 1}};
    m_Dlg->SendMessage(kestrune::kMsgScanResult, 0, 0);
    const std::string settings = m_Home.ReadSettings();
    const std::string refusal = "Another task is running, please try again later, running taskId:3";
    for (const char* name : {"status_query", "cancel", "get_voltage", "search_usb_btn", "btn_sys_upgrade"}) {
        SetControlEnabled(Ui(), name, true);
        SetControlVisible(Ui(), name, true);
        const std::size_t before = m_Backend->ShownBoxes().size();
        ASSERT_TRUE(ClickControl(Ui(), name)) << name;
        ASSERT_EQ(m_Backend->ShownBoxes().size(), before + 1) << name;
        EXPECT_EQ(m_Backend->ShownBoxes().back().text, refusal) << name;
    }
    auto* list = static_cast<CContainerUI*>(Ui().FindControl("connect_list")->GetInterface("Container"));
    ASSERT_TRUE(static_cast<CContainerUI*>(list->GetItemAt(0)->GetInterface("Container"))
                    ->FindSubControl("selBtn")
                    ->Activate());
    EXPECT_EQ(m_Backend->ShownBoxes().back().text, refusal);
    EXPECT_EQ(m_Home.ReadSettings(), settings);  // no choice stored
    // A known USB box plugged in meanwhile only changes the state text.
    kestrune::DeviceChangeHeader header{kestrune::DBT_DEVTYP_DEVICEINTERFACE, L"USB#VID_0525&PID_A4A7#5"};
    m_Dlg->SendMessage(WM_DEVICECHANGE, kestrune::DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&header));
    EXPECT_EQ(Text("connect_state_str"), Lang("Connected"));
    EXPECT_EQ(m_ReadsEnded, 0);
    // A scan waits for the upgrade instead.
    ASSERT_TRUE(ClickControl(Ui(), "search_lan_btn"));
    EXPECT_EQ(m_Backend->ShownBoxes().size(), 6u);
    upgrade->Release();
}

TEST_F(MainWindowTest, AnUpgradeThatCannotStartGivesItsButtonsBackAndSaysSo) {
    if (testsupport::RanInOwnProcess())
        return;
    Open();
    ASSERT_TRUE(WaitForIdleSchedule());
    kestrune::ScheduleManager& schedules = kestrune::ScheduleManager::instance();
    schedules.removeTask(0, 3);
    schedules.removeTask(0, 4);
    const struct {
        const char* button;
        const char* text;
    } cases[] = {
        {"btn_fw_upgrade", "start firemware upgrade task failed!-1"},
        {"btn_sys_upgrade", "start system upgrade task failed!-1"},
    };
    for (const auto& c : cases) {
        SetControlEnabled(Ui(), c.button, true);
        SetControlVisible(Ui(), c.button, true);
        const std::size_t before = m_Backend->ShownBoxes().size();
        ASSERT_TRUE(ClickControl(Ui(), c.button)) << c.button;
        ASSERT_EQ(m_Backend->ShownBoxes().size(), before + 1) << c.button;
        EXPECT_EQ(m_Backend->ShownBoxes().back().text, c.text);
        EXPECT_TRUE(Enabled("btn_fw_upgrade")) << c.button;
        EXPECT_TRUE(Enabled("btn_sys_upgrade")) << c.button;
    }
}

TEST_F(MainWindowTest, EachKindOfChoiceIsStoredItsWay) {
    if (testsupport::RanInOwnProcess())
        return;
    m_Home.WriteSettings("[Settings]\r\nTransferType=3\r\nAddr=16777343\r\nAddrEx=9\r\n");
    Open();
    struct Case {
        kestrune::ScanResult result;
        std::vector<std::string> lines;
    } cases[] = {
        {{"911500000001", 0, 0, "/dev/ttyUSB7", 0},
         {"TransferType=0", "serial=/dev/ttyUSB7", "Name=911500000001"}},
        {{"911510000002", 0x44332211, 0x6655, "", 4}, {"TransferType=4", "Addr=1144201745", "AddrEx=26197"}},
        {{"911600000003", 0x0300007F, 0, "", 1}, {"TransferType=1", "Addr=50331775", "AddrEx=0"}},
        {{"911700000004", 0x0400007F, 0, "", 3}, {"TransferType=1", "Addr=50331775", "Name=911700000004"}},
    };
    for (const Case& c : cases) {
        kestrune::WindowNotifier::instance().scanResults = {c.result};
        m_Dlg->SendMessage(kestrune::kMsgScanResult, 0, 0);
        auto* list = static_cast<CContainerUI*>(Ui().FindControl("connect_list")->GetInterface("Container"));
        ASSERT_TRUE(
            static_cast<CContainerUI*>(list->GetItemAt(list->GetCount() - 1)->GetInterface("Container"))
                ->FindSubControl("selBtn")
                ->Activate());
        const std::string settings = m_Home.ReadSettings();
        for (const std::string& line : c.lines)
            EXPECT_NE(settings.find(line + "\r\n"), std::string::npos) << line << " in\n" << settings;
    }
}

TEST_F(MainWindowTest, VoltageLineAndUsbCheckWithoutUsbBox) {
    if (testsupport::RanInOwnProcess())
        return;
    Open();
    m_Dlg->SendMessage(kestrune::kMsgVoltageRequest);
    EXPECT_FALSE(Enabled("get_voltage"));
    ASSERT_TRUE(RunUntil([&] { return Enabled("get_voltage"); }, "the voltage button enabled again"));
    EXPECT_EQ(Text("progress_info"), Lang("votage") + ": 0.000 V");  // no box answers

    ASSERT_TRUE(ClickControl(Ui(), "search_usb_btn"));
    EXPECT_EQ(NextBox(), Lang("ConnectUsbDev"));
    EXPECT_NE(m_Home.ReadSettings().find("TransferType=1\r\n"), std::string::npos);
}

// The close button closes the window as the window manager's close does, so
// that the program ends in order after its loop (never by exiting at once).
TEST_F(MainWindowTest, CloseButtonClosesTheWindowAsTheWindowManagersCloseDoes) {
    if (testsupport::RanInOwnProcess())
        return;
    for (bool button : {true, false}) {
        Open();
        const HWND handle = m_Dlg->GetHWND();
        if (button) {
            ASSERT_TRUE(ClickControl(Ui(), "close"));
        } else {
            PostMessage(handle, WM_CLOSE, 0, 0);
        }
        EXPECT_TRUE(RunUntil([&] { return !IsWindow(handle); }, "the window's end"))
            << (button ? "close button" : "window manager");
    }
}

TEST_F(MainWindowTest, ScanFailureShowsTheErrorLine) {
    if (testsupport::RanInOwnProcess())
        return;
    Open();
    m_Dlg->SendMessage(kestrune::kMsgScanResult, 5, 0);
    ASSERT_TRUE(RunUntil([&] { return !Text("error_text").empty(); }, "an error line"));
    EXPECT_EQ(Text("error_text"), "ERR_SCAN_J2534_DEVICE: " + Lang("ScanJ2534Error"));
}

TEST_F(MainWindowTest, SystemUpgradeStatesShowTheirTexts) {
    if (testsupport::RanInOwnProcess())
        return;
    Open();
    struct Case {
        int state, result, percent;
        std::string text, percentText;
        bool controlsBack;
    } cases[] = {
        {1, 0, 0, "start prepare", "0%", false},
        {2, 2, 0, "download pkg failed", "0%", true},
        {3, 0, 0, "start transfer pkg file", "1%", false},
        {3, 1, 0, "wait select pkg file", "0%", false},
        {4, 0, 42, "transferring", "42%", false},
        {4, 4, 0, "pkg file invalid", "0%", true},
        {5, 0, 77, "Transmission completed and the box is upgrading. Please wait patiently. ", "", false},
        {5, 2, 0, "upgrade failed", "0%", true},
        {6, 1, 0, "upgrade cancelled", "0%", true},                            // "nofile": nothing was sent
        {6, 0, 0, "upgrade success, start read device info.", "100%", false},  // and a read starts
        {9, 0, 0, "unkown", "0%", false},
    };
    for (const Case& c : cases) {
        SetControlEnabled(Ui(), "btn_fw_upgrade", false);
        m_Dlg->SendMessage(kestrune::kMsgSystemUpgradeStatus, (c.state << 8) | c.result, c.percent);
        EXPECT_EQ(Text("progress_info"), c.text) << c.state << "," << c.result;
        EXPECT_EQ(Text("progress_percent"), c.percentText) << c.state << "," << c.result;
        EXPECT_EQ(Enabled("btn_fw_upgrade"), c.controlsBack) << c.state << "," << c.result;
    }
    // State 4 result 1 changes nothing.
    m_Dlg->SendMessage(kestrune::kMsgSystemUpgradeStatus, (4 << 8) | 1, 50);
    EXPECT_EQ(Text("progress_info"), "unkown");
}

TEST_F(MainWindowTest, NoPackageOnlineAsksAndHandsTheAnswerToTheTask) {
    if (testsupport::RanInOwnProcess())
        return;
    Open();
    m_Backend->ScriptMessageBoxAnswers({IDNO});
    m_Dlg->SendMessage(kestrune::kMsgSystemUpgradeStatus, (1 << 8) | 3, 0);
    ASSERT_EQ(m_Backend->ShownBoxes().size(), 1u);
    EXPECT_EQ(m_Backend->ShownBoxes()[0].caption, "Confirmation");
    EXPECT_TRUE(m_Backend->ChooserTitles().empty());
    m_Backend->ScriptMessageBoxAnswers({IDYES});
    m_Backend->ScriptFileChoices({"/tmp/pkg.zip"});
    m_Dlg->SendMessage(kestrune::kMsgSystemUpgradeStatus, (1 << 8) | 3, 0);
    EXPECT_EQ(m_Backend->ChooserTitles(), std::vector<std::string>{"select pkg file"});
}

// With no system package online, answering No, or Yes and then cancelling
// the file chooser, hands the task "nofile": the run ends with state 6 and a
// result that is not 0, and the window says the upgrade did not run instead of
// reporting a success and reading the box again. Nothing reaches the box.
TEST_F(MainWindowTest, DeclinedSystemUpgradeIsShownCancelledAndSendsNothing) {
    if (testsupport::RanInOwnProcess())
        return;
    StartBox(VersionedBox());
    PlugKnownUsbBox();
    ServeLatestVersions("1.2.0", "2.3.1");
    Open();
    ASSERT_TRUE(WaitForReads(1));
    ASSERT_TRUE(Enabled("btn_sys_upgrade"));  // the service knows a system version
    constexpr const char* kPackagePath = "/Quillmark/v3/soft-wares";
    const struct {
        const char* name;
        testsupport::CannedHttpResponse packageAnswer;
        int answer;
        std::size_t choosers;
    } cases[] = {
        {"no package in the list, No", tasktest::Answer(200, R"({"data":{}})"), IDNO, 0},
        {"service down, Yes, chooser cancelled", tasktest::Answer(503, "Service Unavailable"), IDYES, 1},
    };
    for (const auto& c : cases) {
        m_Web.Serve(kPackagePath, c.packageAnswer);
        m_Backend->ScriptMessageBoxAnswers({c.answer});
        m_Backend->ScriptFileChoices({});
        const std::size_t boxes = m_Backend->ShownBoxes().size();
        const std::size_t choosers = m_Backend->ChooserTitles().size();
        SetControlText(Ui(), "progress_info", "");  // so that the wait sees this run's last text
        ASSERT_TRUE(ClickControl(Ui(), "btn_sys_upgrade")) << c.name;
        // The texts of state 6, and only they, begin with "upgrade".
        ASSERT_TRUE(
            RunUntil([&] { return Text("progress_info").starts_with("upgrade"); }, "the run's last state"))
            << c.name;
        EXPECT_EQ(Text("progress_info"), "upgrade cancelled") << c.name;
        EXPECT_EQ(Text("progress_percent"), "0%") << c.name;
        EXPECT_EQ(ProgressValue(), 0) << c.name;
        for (const char* button : {"btn_sys_upgrade", "btn_fw_upgrade", "config_wifi_main"})
            EXPECT_TRUE(Enabled(button)) << c.name << ": " << button;
        EXPECT_EQ(Text("sn"), "911201234567") << c.name;  // no new read cleared the view
        ASSERT_EQ(m_Backend->ShownBoxes().size(), boxes + 1) << c.name;
        EXPECT_EQ(m_Backend->ShownBoxes().back().caption, "Confirmation") << c.name;
        EXPECT_EQ(m_Backend->ChooserTitles().size(), choosers + c.choosers) << c.name;
        ASSERT_TRUE(WaitForIdleSchedule()) << c.name;
    }
    EXPECT_EQ(m_ReadsEnded, 2);
    const auto queries = m_Web.RequestsFor(kPackagePath);
    ASSERT_EQ(queries.size(), 2u);
    for (const auto& query : queries)
        EXPECT_EQ(query.query, "serial_number=911201234567");
    EXPECT_TRUE(m_Model->Chunks().empty());
    EXPECT_FALSE(m_Model->Finished());
    for (const auto& [command, sub] : m_Model->Commands())
        EXPECT_FALSE(command == 0x2C && (sub == 0x05 || sub == 0x07)) << int{sub};
}

// The box reports its versions with a V, the services without (or with a
// lower-case v): the mark of newer firmware shows only for a newer one.
TEST_F(MainWindowTest, NewerFirmwareMarkShowsOnlyForANewerLatestVersion) {
    if (testsupport::RanInOwnProcess())
        return;
    StartBox(VersionedBox());
    PlugKnownUsbBox();
    const struct {
        const char* download;
        const char* j2534;
        bool marked;
    } cases[] = {
        {"1.2.0", "V2.3.1", false},  // the box's own versions
        {"v1.10.0", "2.3.1", true},  // a newer Download image
        {"1.2.0", "2.3.10", true},   // a newer J2534 image
    };
    int reads = 0;
    for (const auto& c : cases) {
        ServeLatestVersions(c.download, c.j2534);
        if (!m_Dlg)
            Open();  // reads the USB box at start
        else
            ASSERT_TRUE(ClickControl(Ui(), "status_query"));
        ASSERT_TRUE(WaitForReads(++reads)) << c.download << " " << c.j2534;
        EXPECT_EQ(Text("fw_current_version"), "V1.2.0_V2.3.1");
        EXPECT_EQ(Ui().FindControl("fw_update_indicator")->IsVisible(), c.marked)
            << c.download << " " << c.j2534;
    }
}

TEST_F(MainWindowTest, FirmwareProgressSetsTextPercentAndControls) {
    if (testsupport::RanInOwnProcess())
        return;
    Open();
    struct Case {
        int image, step;
        std::string text;
        std::string percent;
        bool controlsBack;
    } cases[] = {
        {0, 0, Lang("UpdateDownload") + Lang("StartPrepare"), "10%", false},
        {0, 5, Lang("UpdateDownload") + Lang("PrepareOk"), "30%", false},
        {0, 7, Lang("UpdateDownload") + Lang("UpgradeDownloadOk"), "50%", false},
        {1, 3, Lang("UpdateJ2534"), "60%", false},
        {1, 7, Lang("UpdateJ2534") + Lang("UpgradeJ2534Ok"), "100%", true},
        {2, 8, Lang("UpgradeErr"), "0%", true},
        {0, 6, Lang("UpdateDownload") + Lang("PrepareErr"), "0%", true},
    };
    for (const Case& c : cases) {
        SetControlEnabled(Ui(), "btn_sys_upgrade", false);
        m_Dlg->SendMessage(kestrune::kMsgFirmwareProgress, c.image, c.step);
        EXPECT_EQ(Text("progress_info"), c.text) << c.image << "," << c.step;
        EXPECT_EQ(Text("progress_percent"), c.percent) << c.image << "," << c.step;
        EXPECT_EQ(Enabled("btn_sys_upgrade"), c.controlsBack) << c.image << "," << c.step;
    }
}

TEST(MainWindowTexts, TitleByRegisteredDeviceName) {
    testsupport::TestHome home;
    const std::filesystem::path file = platform::RegistrationFile(platform::RegistrationVersion::V0404);
    const std::pair<const char*, const char*> cases[] = {{nullptr, "Pelloran"},
                                                         {"Morvik J2534", "Morvik J2534"},
                                                         {"morvik j2534", "Pelloran"},
                                                         {"", "Pelloran"}};
    for (const auto& [name, title] : cases) {
        std::filesystem::remove(file);
        if (name != nullptr)
            testsupport::WriteFileText(file, std::string(R"({"NAME":")") + name + "\"}");
        EXPECT_EQ(kestrune::MainWindowTitle(), title) << (name ? name : "no registration");
    }
}

TEST(MainWindowTexts, VersionTextsAndComparison) {
    EXPECT_EQ(DlgUpg::formatVersionText("", "", "VRMX4"), "N/A");
    EXPECT_EQ(DlgUpg::formatVersionText("x", "1.2", "VRMX4"), "V1.2");
    EXPECT_EQ(DlgUpg::formatVersionText("A1", "", ""), "A1_N/A");
    EXPECT_EQ(DlgUpg::formatVersionText("", "3.0", ""), "3.0");
    EXPECT_TRUE(DlgUpg::isNewerVersion("1.10", "1.9"));
    EXPECT_FALSE(DlgUpg::isNewerVersion("1.9", "1.10"));
    EXPECT_FALSE(DlgUpg::isNewerVersion("1.2", "1.2.0"));
    EXPECT_FALSE(DlgUpg::isNewerVersion("", "1.0"));
    EXPECT_EQ(DlgUpg::fillFirstArgument("over %s at 100%, %d %s", "Wi-Fi"), "over Wi-Fi at 100%, %d %s");
}

TEST(MainWindowTexts, NewerVersionComparesNumbersWithoutTheirV) {
    const struct {
        const char* latest;
        const char* current;
        bool newer;
    } cases[] = {
        {"1.2.0", "V1.2.0", false},
        {"V2.3.1", "V2.3.1", false},
        {"1.2.0", "V1.1.0", true},
        {"1.10", "1.9", true},
        {"v1.2.1", "V1.2.0", true},  // either case of v, on either side
        {"V1.2.0", "v1.2", false},   // a missing part is 0
        {"1.2.1", "1.2", true},
        {"01.2", "1.1", true},  // leading zeros do not count
        {"1.02", "1.2", false},
        {"123456789012345678901234567890.0", "123456789012345678901234567889.9", true},  // no overflow
        // Empty or unreadable on either side: never newer.
        {"", "1.0", false},
        {"1.0", "", false},
        {"V", "1.0", false},
        {"2.0", "v", false},
        {"1.x", "1.0", false},
        {"2.0", "1.x", false},
        {"VV2.0", "1.0", false},
        {"2..0", "1.0", false},
        {"2.0.", "1.0", false},
        {"+2.0", "1.0", false},
        {"2.0 ", "1.0", false},
        {"2.0-beta", "1.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DlgUpg::isNewerVersion(c.latest, c.current), c.newer)
            << '"' << c.latest << "\" over \"" << c.current << '"';
}

TEST(MainWindowTexts, TransportNamesByLocale) {
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    EXPECT_EQ(DlgUpg::transportName(4), L"蓝牙");
    EXPECT_EQ(DlgUpg::transportName(1), L"Wi-Fi");
    ::setenv("LANG", "ja_JP.UTF-8", 1);
    EXPECT_EQ(DlgUpg::transportName(0), L"Serial");
    EXPECT_EQ(DlgUpg::transportName(3), L"Unknown");
}

}  // namespace
