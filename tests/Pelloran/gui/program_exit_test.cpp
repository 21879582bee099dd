// The device manager ends in order however its window is closed: the real
// program on the virtual display, against the box simulator and a local web
// service, closed by its own close button (a pointer click) or by the window
// manager's close (WM_DELETE_WINDOW), while the box is being read and while
// the web query of the latest versions waits for a slow answer. Each run must
// exit with status 0: no thread may outlive what it uses.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Kestrune/ui/UIlib.h"
#include "tests/Pelloran/TaskFixture.h"
#include "tests/support/FakeUsbBus.h"
#include "tests/support/Sanitizers.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kListPath = "/api/api/publicSoftInfo/getPublicSoftListBySn";
constexpr int kRuns = 3;

enum class Closing { Button, WindowManager };
enum class During { DeviceRead, SlowVersionAnswer };

// Polls `condition` every 20 ms until it holds or `limit` passes (a guard
// against hanging, not a verdict); returns the condition.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The program's visible top-level window on the display, 0 when none.
Window FindMainWindow(Display* display) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, root, &root, &parent, &children, &count) == 0)
        return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 ||
            attributes.map_state != IsViewable)
            continue;
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
            if (std::string(name) == "Pelloran")
                found = children[i];
            XFree(name);
        }
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

struct Point {
    int x = 0;
    int y = 0;
};

// Where the skin puts the close button: its centre in window coordinates.
Point CloseButtonCentre() {
    DuiLib::CPaintManagerUI::SetResourcePath(PELLORAN_SKIN_DIR);
    DuiLib::CPaintManagerUI pm;
    DuiLib::CDialogBuilder builder;
    DuiLib::CControlUI* root = builder.Create("Xml/DlgUpg_en_US.xml", {}, nullptr, &pm);
    EXPECT_NE(root, nullptr) << builder.GetLastErrorMessage();
    if (root == nullptr)
        return {0, 0};
    pm.AttachDialog(root);
    pm.SetClientSize(pm.GetInitSize().cx, pm.GetInitSize().cy);
    pm.UpdateLayout();
    const DuiLib::RECT& rc = pm.FindControl("close")->GetPos();
    return {(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
}

class ProgramExit : public tasktest::TaskFixture {
protected:
    void SetUp() override {
        if (testsupport::kThreadSanitizer) {
            GTEST_SKIP() << "the program's GTK and its X11, font and image libraries are not built with "
                            "ThreadSanitizer: the locks they take in one library and release in another are "
                            "invisible to it";
        }
        TaskFixture::SetUp();
        ::setenv("XDG_CONFIG_HOME", (m_Home.Home() / ".config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (m_Home.Home() / ".cache").c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // The program's windows come and go while the test looks at them: a
        // request about a window just destroyed fails, which is no error here.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        m_Display = XOpenDisplay(nullptr);
        ASSERT_NE(m_Display, nullptr) << "no display (run under xvfb-run)";
        // A known USB box (no serial adapter): the program reads it over TCP at start.
        testsupport::AddFakeUsbDevice(m_Home.SysfsRoot(),
                                      {.sysName = "1-1", .idVendor = "045b", .idProduct = "1127"});
    }
    void TearDown() override {
        if (m_Child > 0) {
            ::kill(m_Child, SIGKILL);
            ::waitpid(m_Child, nullptr, 0);
        }
        if (m_Display != nullptr)
            XCloseDisplay(m_Display);
        TaskFixture::TearDown();
    }

    // The settings file: the box on loopback, the web services on `web`.
    void WriteSettingsFor(const testsupport::LocalHttpServer& web) {
        const std::string base = web.Url();
        m_Home.WriteSettings(
            "[Settings]\r\nTransferType=3\r\nAddr=16777343\r\nBoxAddress=127.0.0.1\r\n"
            "FirmwareListUrl=" +
            base + "/intl\r\nFirmwareListCnUrl=" + base + "/cn\r\n" + "VersionServiceUrl=" + base +
            "/intl\r\nVersionServiceCnUrl=" + base + "/cn\r\n" + "SystemPackageUrl=" + base +
            "\r\nFirmwareInfoUrl=" + base + "\r\n");
    }

    void Start() {
        m_Child = ::fork();
        ASSERT_GE(m_Child, 0);
        if (m_Child == 0) {
            ::execl(PELLORAN_PROGRAM_PATH, PELLORAN_PROGRAM_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(WaitUntil([&] { return (m_Window = FindMainWindow(m_Display)) != 0; }, 30s))
            << "the main window never showed";
    }

    void Close(Closing how) {
        if (how == Closing::WindowManager) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = m_Window;
            event.xclient.message_type = XInternAtom(m_Display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_Display, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(m_Display, m_Window, False, NoEventMask, &event);
        } else {
            const Point centre = CloseButtonCentre();
            // A click that comes before the program has placed its widgets
            // (or centred its window) is lost: click again, at the window's
            // current place, while the window is still there.
            bool gone = false;
            for (int click = 0; click < 10 && !gone; ++click) {
                int x = 0, y = 0;
                Window child = 0;
                XTranslateCoordinates(m_Display, m_Window, DefaultRootWindow(m_Display), centre.x, centre.y,
                                      &x, &y, &child);
                XTestFakeMotionEvent(m_Display, DefaultScreen(m_Display), x, y, CurrentTime);
                XSync(m_Display, False);
                XTestFakeButtonEvent(m_Display, 1, True, CurrentTime);
                XTestFakeButtonEvent(m_Display, 1, False, CurrentTime);
                XSync(m_Display, False);
                gone = WaitUntil([&] { return FindMainWindow(m_Display) == 0; }, 2s);
            }
            EXPECT_TRUE(gone) << "the close button took no click";
        }
        XSync(m_Display, False);
    }

    // The program's exit status; -1 when it was ended by a signal, -2 when it
    // did not end within the limit (it is killed then).
    int ExitStatus() {
        int status = 0;
        pid_t ended = 0;
        WaitUntil([&] { return (ended = ::waitpid(m_Child, &status, WNOHANG)) != 0; }, 60s);
        if (ended != m_Child)
            return -2;
        m_Child = -1;
        if (WIFSIGNALED(status))
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void RunAndClose(During during, Closing how) {
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE("run " + std::to_string(run + 1));
            boxsim::ManagerBoxModel::Settings box;
            box.serialInfo = "911201234567";
            box.versions = {"P", "DL1", "B", "H", "J1"};
            box.answerSystemVersion = false;
            StartBox(box);
            if (during == During::DeviceRead) {
                boxsim::BoxSimulator::Faults slow;
                slow.delay =
                    1500ms;  // a box that answers slowly: the read is still going when the window closes
                m_Box->SetFaults(slow);
            }
            // A fresh service each run: a slow answer keeps the server busy.
            testsupport::LocalHttpServer web;
            testsupport::CannedHttpResponse slow = tasktest::Answer(200, R"({"result":[]})");
            slow.delay = 5s;
            web.Serve(std::string("/intl") + kListPath, slow);
            web.Serve(std::string("/cn") + kListPath, slow);
            WriteSettingsFor(web);

            ASSERT_NO_FATAL_FAILURE(Start());
            if (during == During::DeviceRead) {
                ASSERT_TRUE(WaitUntil([&] { return !m_Model->Requests().empty(); }, 30s))
                    << "no read started";
            } else {
                ASSERT_TRUE(WaitUntil(
                    [&] {
                        return !web.RequestsFor(std::string("/intl") + kListPath).empty() ||
                               !web.RequestsFor(std::string("/cn") + kListPath).empty();
                    },
                    30s))
                    << "no version query started";
            }
            Close(how);
            EXPECT_EQ(ExitStatus(), 0);
            m_Model.reset();
            m_Box.reset();
        }
    }

    Display* m_Display = nullptr;
    Window m_Window = 0;
    pid_t m_Child = -1;
};

TEST_F(ProgramExit, CloseButtonDuringADeviceRead) {
    RunAndClose(During::DeviceRead, Closing::Button);
}

TEST_F(ProgramExit, WindowManagerCloseDuringADeviceRead) {
    RunAndClose(During::DeviceRead, Closing::WindowManager);
}

TEST_F(ProgramExit, CloseButtonDuringASlowVersionAnswer) {
    RunAndClose(During::SlowVersionAnswer, Closing::Button);
}

TEST_F(ProgramExit, WindowManagerCloseDuringASlowVersionAnswer) {
    RunAndClose(During::SlowVersionAnswer, Closing::WindowManager);
}

}  // namespace
