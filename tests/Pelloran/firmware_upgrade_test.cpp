// The firmware upgrade task and its flashing steps end to end: the task
// downloads packages or images from a local web server, the simulated boot
// loader receives them over TCP or over a USB-serial adapter's port; the
// window sees every progress step.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>

#include "Kestrune/task/FirmwareUpDateUtils.h"
#include "Kestrune/task/FirmwareUpgrader.h"
#include "Kestrune/utils/RemoteUtils.h"
#include "tests/Pelloran/TaskFixture.h"
#include "tests/support/FakeUsbBus.h"
#include "tests/support/OwnProcess.h"
#include "tests/support/ProcessProbes.h"
#include "tests/support/PtyPair.h"
#include "tools/boxsim/BootLoaderModel.h"

namespace tasktest {
namespace {

using Cmds = std::vector<std::pair<uint8_t, uint8_t>>;
using kestrune::CFirmwareUpDateUtils;
using kestrune::FirmwareUpgrader;
using Step = std::pair<uintptr_t, intptr_t>;

constexpr const char* kImageEntry = "Diagnostic/Configure/Download/DOWNLOAD.BIN";

Cmds Flash(std::size_t blocks, bool digit) {
    Cmds cmds;
    if (digit)
        cmds.push_back({0x25, 0x05});
    cmds.insert(cmds.end(), {{0x25, 0x02}, {0x25, 0x03}, {0x24, 0x02}});
    cmds.insert(cmds.end(), blocks, {0x24, 0x03});
    cmds.push_back({0x24, 0x04});
    return cmds;
}

using Clock = std::chrono::steady_clock;

// How many descriptors of this process are open on the device `path`.
int OpenDescriptorsOn(const std::string& path) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable) == path)
            ++count;
    }
    return count;
}

// Every opening and closing of a device file (a serial port), as the kernel
// reports them, each with the number of this process's descriptors still open
// on it when the event was read.
class PortWatch {
public:
    struct Event {
        Clock::time_point at;
        bool opened = false;  // else closed
        int descriptors = 0;
    };

    explicit PortWatch(std::string path) : m_Path(std::move(path)) {
        m_Inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        m_Stop = ::eventfd(0, EFD_CLOEXEC);
        EXPECT_GE(::inotify_add_watch(m_Inotify, m_Path.c_str(), IN_OPEN | IN_CLOSE), 0) << m_Path;
        m_Thread = std::thread([this] { Run(); });
    }
    ~PortWatch() {
        const uint64_t one = 1;
        EXPECT_EQ(::write(m_Stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        m_Thread.join();
        ::close(m_Inotify);
        ::close(m_Stop);
    }
    std::vector<Event> Events() const {
        std::lock_guard lock(m_Mutex);
        return m_Events;
    }

private:
    void Run() {
        for (;;) {
            pollfd fds[2] = {{m_Inotify, POLLIN, 0}, {m_Stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents != 0)
                return;
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(m_Inotify, buffer, sizeof buffer);
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const Event seen{Clock::now(), (event->mask & IN_OPEN) != 0, OpenDescriptorsOn(m_Path)};
                {
                    std::lock_guard lock(m_Mutex);
                    m_Events.push_back(seen);
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    const std::string m_Path;
    int m_Inotify = -1;
    int m_Stop = -1;
    mutable std::mutex m_Mutex;  // guards m_Events
    std::vector<Event> m_Events;
    std::thread m_Thread;
};

class FirmwareTest : public TaskFixture {
protected:
    boxsim::ManagerBoxModel::Settings Box(const std::string& serial) {
        boxsim::ManagerBoxModel::Settings s;
        s.serialInfo = serial;
        return s;
    }
    std::vector<Step> Progress() const {
        std::vector<Step> steps;
        for (const Sent& s : m_Window->Of(kestrune::kMsgFirmwareProgress))
            steps.emplace_back(s.wParam, s.lParam);
        return steps;
    }
    // Connects the flashing steps as the task does.
    void Connect(CFirmwareUpDateUtils& utils, int productType) {
        ASSERT_EQ(utils.createConnect(), 0);
        utils.setProductType(productType);
    }
    std::filesystem::path Temp(const std::string& name) const { return m_Home.Base() / name; }
    // The digit serial 123456789012 as the window last confirmed it, its
    // records naming the two packages served here: each holds its image
    // where the layout puts it, the J2534 one with `moreJ2534` entries too.
    void ServePackages(const std::vector<uint8_t>& download, const std::vector<uint8_t>& j2534,
                       const std::vector<std::pair<std::string, std::vector<uint8_t>>>& moreJ2534 = {}) {
        std::vector<std::pair<std::string, std::vector<uint8_t>>> j2534Entries{{kImageEntry, j2534}};
        j2534Entries.insert(j2534Entries.end(), moreJ2534.begin(), moreJ2534.end());
        m_Web.Serve("/dl.zip", Answer(200, Zip(Temp("dl.zip"), {{kImageEntry, download}})));
        m_Web.Serve("/j.zip", Answer(200, Zip(Temp("j.zip"), j2534Entries)));
        auto& device = kestrune::WindowNotifier::instance().lastDevice;
        device.serial = "123456789012";
        device.download.downloadUrl = m_Web.Url("/dl.zip");
        device.j2534.downloadUrl = m_Web.Url("/j.zip");
    }
    // The firmware-information service names the image at `path`, with its
    // size and digest, for every serial and soft type.
    void ServeImage(const std::string& path, const std::vector<uint8_t>& image) {
        m_Web.Serve("/api/api/publicSoftInfo/getSoftInfo",
                    Answer(200, R"({"data":{"downloadLink":")" + m_Web.Url(path) + R"(","size":)" +
                                    std::to_string(image.size()) + R"(,"md5":")" +
                                    boxsim::BootLoaderModel::Md5Text(image) + R"("}})"));
        m_Web.Serve(path, Answer(200, AsText(image)));
    }
    // The box behind a USB-serial adapter (also a known USB box): the adapter
    // in the fake sysfs tree, its tty the pty whose master the simulator
    // serves.
    void StartSerialBox(boxsim::ManagerBoxModel::Settings settings, testsupport::PtyPair& pty) {
        boxsim::BoxSimulator::Options options;
        options.listen = false;
        m_Box = std::make_unique<boxsim::BoxSimulator>(options);
        m_Model = std::make_unique<boxsim::ManagerBoxModel>(*m_Box, std::move(settings));
        ASSERT_TRUE(m_Box->Start());
        ASSERT_TRUE(m_Box->ServeFd(pty.ReleaseMaster()));
        const std::filesystem::path dev = m_Home.Base() / "dev";
        std::filesystem::create_directories(dev);
        const testsupport::FakeUsbDevice& adapter = testsupport::usbboxes::kUsbSerialBox;
        std::filesystem::create_symlink(pty.SlavePath(), dev / adapter.serialTtys.at(0));
        testsupport::AddFakeUsbDevice(m_Home.SysfsRoot(), adapter);
    }
};

TEST_F(FirmwareTest, DigitSerialUpgradesBothImagesFromPackages) {
    StartBox(Box("123456789012"));  // family 0: the size rule applies
    const auto download = Image(0x60000, 1);
    const auto j2534 = Image(0x70000, 2);
    ServePackages(download, j2534, {{"../escaped.txt", {'x'}}});

    FirmwareUpgrader task;
    task.run();

    EXPECT_EQ(Progress(), (std::vector<Step>{{0, 0}, {0, 5}, {0, 7}, {1, 0}, {1, 5}, {1, 7}}));
    Cmds expected = Flash(96, true);
    const Cmds second = Flash(112, true);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(m_Model->Commands(), expected);
    const auto images = m_Model->Images();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].name, "DOWNLOAD.BIN");
    EXPECT_EQ(images[0].bytes, download);
    EXPECT_TRUE(images[0].verified);
    EXPECT_EQ(images[1].name, "J2534.BIN");
    EXPECT_EQ(images[1].bytes, j2534);
    EXPECT_TRUE(images[1].verified);
    // The 24 02 of the J2534 image: 00 0A, "J2534.BIN", 00, then 00 07 00 00.
    for (const boxsim::Frame& f : m_Model->Requests()) {
        if (f.cmd == 0x24 && f.sub == 0x02 && f.data.size() > 2 && f.data[2] == 'J') {
            const std::vector<uint8_t> announce{0x00, 0x0A, 'J', '2',  '5',  '3',  '4',  '.',
                                                'B',  'I',  'N', 0x00, 0x00, 0x07, 0x00, 0x00};
            EXPECT_EQ(f.data, announce);
        }
    }
    // The "../" entry was not written beside the package folder.
    EXPECT_FALSE(std::filesystem::exists(m_Home.DataRoot() / "update" / "escaped.txt"));
    EXPECT_FALSE(std::filesystem::exists(m_Home.DataRoot() / "escaped.txt"));
}

// After a good upgrade the unpacked images stay on disk; a later package that
// is an error page, or that holds no image where the layout puts it, fails
// the preparation instead of flashing the image left from before.
TEST_F(FirmwareTest, BadPackageAfterAGoodUpgradeSendsNothing) {
    StartBox(Box("123456789012"));
    const auto download = Image(0x60000, 1);
    ServePackages(download, Image(0x70000, 2));
    {
        FirmwareUpgrader task;
        task.run();
    }
    ASSERT_EQ(m_Model->Images().size(), 2u);

    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"error page", "<html><body>Service unavailable</body></html>"},
        {"other layout", Zip(Temp("other.zip"), {{"DOWNLOAD.BIN", download}})},
    };
    for (const Case& c : cases) {
        m_Web.Serve("/dl.zip", Answer(200, c.body));
        const std::size_t before = m_Window->Of(kestrune::kMsgFirmwareProgress).size();
        const std::size_t commands = m_Model->Commands().size();
        m_Log->Clear();
        FirmwareUpgrader task;
        task.run();
        std::vector<Step> steps = Progress();
        steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(steps, (std::vector<Step>{{0, 0}, {0, 6}})) << c.what;
        EXPECT_EQ(m_Model->Commands().size(), commands) << c.what;  // not a frame to the box
        EXPECT_EQ(m_Model->Images().size(), 2u) << c.what;
        EXPECT_TRUE(m_Log->Has("Firmware unzip failed rlt : -1, url : " + m_Web.Url("/dl.zip"))) << c.what;
    }
}

TEST_F(FirmwareTest, MissingDownloadFailsThePreparation) {
    StartBox(Box("123456789012"));
    auto& device = kestrune::WindowNotifier::instance().lastDevice;
    device.serial = "123456789012";
    device.download.downloadUrl = m_Web.Url("/missing.zip");  // 404
    FirmwareUpgrader task;
    task.run();
    EXPECT_EQ(Progress(), (std::vector<Step>{{0, 0}, {0, 6}}));
    EXPECT_EQ(m_Web.RequestsFor("/missing.zip").size(), 3u);
    EXPECT_TRUE(m_Model->Commands().empty());  // the box is not touched
}

// The program's exit cuts a download of either preparation short: the log
// says the download was cancelled, not that it failed, and no further
// attempt is made. Every later transfer would fail before it reaches the
// server, so the attempts are counted in the log: each web transfer ended by
// the exit logs "<request|download> url : ... cancelled". (cancelAll cannot
// be undone: a case that shares its process runs alone in a new one.)
struct CutDownloadCase {
    const char* name;
    const char* serial;
    const char* image;  // served slowly
    const char* cancelled;
    const char* failed;

    friend void PrintTo(const CutDownloadCase& c, std::ostream* os) { *os << c.name; }
};

class DownloadCutByTheExit : public FirmwareTest, public testing::WithParamInterface<CutDownloadCase> {};

TEST_P(DownloadCutByTheExit, IsLoggedAsCancelledAndNotTriedAgain) {
    if (testsupport::RanInOwnProcess())
        return;
    const CutDownloadCase& c = GetParam();
    StartBox(Box(c.serial));
    testsupport::CannedHttpResponse slow = Answer(200, "image");
    slow.delay = 60s;  // cut short by the exit
    m_Web.Serve(c.image, slow);
    m_Web.Serve("/api/api/publicSoftInfo/getSoftInfo",
                Answer(200, R"({"data":{"downloadLink":")" + m_Web.Url(c.image) + R"("}})"));
    CFirmwareUpDateUtils utils;
    Connect(utils, 6);
    const bool digit = std::string(c.image) == "/dl.zip";
    int result = 0;
    std::thread prepare([&] {
        result =
            digit ? utils.DigitFirmwareUpgradePrepare(c.serial, m_Web.Url(c.image), Temp("dl.zip").string())
                  : utils.AlphaFirmwareUpgradePrepare(c.serial, "3", Temp("img.bin").string());
    });
    const bool asked = testsupport::WaitUntil([&] { return !m_Web.RequestsFor(c.image).empty(); }, 10000ms);
    kestrune::RemoteUtils::cancelAll();
    prepare.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(m_Web.RequestsFor(c.image).size(), 1u);
    const std::string cut = "download url : " + kestrune::urlForLog(m_Web.Url(c.image)) + " cancelled";
    bool cancelled = false, failed = false;
    std::vector<std::string> transfersCut;
    for (const std::string& line : m_Log->Lines()) {
        cancelled |= line.find(c.cancelled) != std::string::npos;
        failed |= line.find(c.failed) != std::string::npos;
        if ((line.starts_with("download url : ") || line.starts_with("request url : ")) &&
            line.ends_with(" cancelled"))
            transfersCut.push_back(line);
    }
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(failed);
    EXPECT_EQ(transfersCut, std::vector<std::string>{cut});  // the one in flight, no later attempt
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, DownloadCutByTheExit,
    testing::Values(CutDownloadCase{"DigitPackage", "123456789012", "/dl.zip",
                                    "Firmware download cancelled, url : ", "Firmware download failed"},
                    CutDownloadCase{"AlphanumericImage", "FWD02AAAAAAA", "/j.bin",
                                    "download firmware cancelled", "download firmware error"}),
    [](const testing::TestParamInfo<CutDownloadCase>& info) { return std::string(info.param.name); });

// A box that cannot be reached: the task reports it and leaves no session
// behind that would go on trying to connect. A session opened to the same
// place beforehand is the one the task took, so a new open must give
// another one afterwards.
TEST_F(FirmwareTest, FailedConnectLeavesNoSessionBehind) {
    WriteSettings("BoxDataPort=1\r\n");  // nothing listens there
    ASSERT_EQ(kestrune::sessionInit(), 0);
    const int before = kestrune::sessionOpenByConfig();
    ASSERT_GE(before, 1);
    kestrune::WindowNotifier::instance().lastDevice.serial = "123456789012";
    FirmwareUpgrader task;
    task.run();
    EXPECT_EQ(Progress(), (std::vector<Step>{{2, 8}}));
    EXPECT_TRUE(m_Log->Has("create connect err"));
    EXPECT_EQ(task.utils.sessionId, -1);
    EXPECT_NE(kestrune::sessionOpenByConfig(), before);
}

TEST_F(FirmwareTest, PartnerFamilyGetsOnlyTheJ2534Image) {
    StartBox(Box("FWD02AAAAAAA"));  // family 4: 24 07 makes the box restart into its boot loader
    const auto j2534 = Image(10000, 3);
    ServeImage("/j.bin", j2534);
    kestrune::WindowNotifier::instance().lastDevice.serial = "FWD02AAAAAAA";

    FirmwareUpgrader task;
    task.run();

    EXPECT_EQ(Progress(), (std::vector<Step>{{1, 0}, {1, 5}, {1, 7}}));
    EXPECT_EQ(m_Model->Restarts(), 1);
    Cmds expected{{0x21, 0x14}, {0x24, 0x07}, {0x21, 0x14}};
    const Cmds flash = Flash(3, false);
    expected.insert(expected.end(), flash.begin(), flash.end());
    EXPECT_EQ(m_Model->Commands(), expected);
    const auto info = m_Web.RequestsFor("/api/api/publicSoftInfo/getSoftInfo");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].query, "sn=FWD02AAAAAAA&softType=3");
    ASSERT_EQ(m_Model->Images().size(), 1u);
    EXPECT_EQ(m_Model->Images()[0].bytes, j2534);
}

// With a USB-serial adapter present, the J2534 part runs on a new session
// opened 4 s after all sessions were closed.
TEST_F(FirmwareTest, SerialAdapterReconnectsFourSecondsAfterClosingAllSessions) {
    testsupport::PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    const std::string port = pty.SlavePath();
    StartSerialBox(Box("QMK01PBAAAAA"), pty);  // family 6: both images, no restart into the boot loader
    const auto image = Image(10000, 7);
    ServeImage("/img.bin", image);
    kestrune::WindowNotifier::instance().lastDevice.serial = "QMK01PBAAAAA";

    // Each image's part starts with 21 14: note when it came, how many
    // descriptors held the port then, and how many sessions had connected.
    struct Asked {
        Clock::time_point at;
        int descriptors = 0;
        long connects = 0;
    };
    struct Record {
        std::mutex mutex;
        std::vector<Asked> asked;
    };
    const auto record = std::make_shared<Record>();
    const boxsim::BoxSimulator::Handler mode = m_Box->GetHandler(0x21, 0x14);
    LogCapture* log = m_Log;
    m_Box->SetHandler(0x21, 0x14, [record, mode, log, port](const boxsim::Frame& request) {
        const std::vector<std::string> lines = log->Lines();
        const Asked asked{Clock::now(), OpenDescriptorsOn(port),
                          std::count(lines.begin(), lines.end(), "connect successed.")};
        {
            std::lock_guard lock(record->mutex);
            record->asked.push_back(asked);
        }
        return mode(request);
    });

    std::vector<PortWatch::Event> events;
    {
        PortWatch watch(port);
        FirmwareUpgrader task;
        task.run();
        events = watch.Events();
    }

    EXPECT_EQ(Progress(), (std::vector<Step>{{0, 0}, {0, 5}, {0, 7}, {1, 0}, {1, 5}, {1, 7}}));
    // The adapter searches ask 21 33 whenever they can open the port; the rest is each image's flashing.
    Cmds cmds = m_Model->Commands();
    std::erase(cmds, std::make_pair(uint8_t{0x21}, uint8_t{0x33}));
    Cmds part{{0x21, 0x14}, {0x25, 0x05}};
    const Cmds flash = Flash(3, false);
    part.push_back({0x21, 0x14});
    part.insert(part.end(), flash.begin(), flash.end());
    Cmds expected = part;
    expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(cmds, expected);
    const auto images = m_Model->Images();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].name, "DOWNLOAD.BIN");
    EXPECT_EQ(images[1].name, "J2534.BIN");
    for (const auto& received : images) {
        EXPECT_EQ(received.bytes, image);
        EXPECT_TRUE(received.verified);
    }

    // One session served the Download part, a second one the J2534 part, and
    // never two at once: the test's own descriptor and one session's.
    std::vector<Asked> asked;
    {
        std::lock_guard lock(record->mutex);
        asked = record->asked;
    }
    ASSERT_EQ(asked.size(), 4u);
    std::vector<long> connects;
    for (const Asked& a : asked) {
        EXPECT_EQ(a.descriptors, 2);
        connects.push_back(a.connects);
    }
    EXPECT_EQ(connects, (std::vector<long>{1, 1, 2, 2}));

    // After the Download part: the port closed by everyone, then left alone
    // for 4 s, then opened again before the J2534 part. The watch reads each
    // event a moment after it happened, on a loaded machine up to some
    // hundredths of a second: the pause is measured with that allowance.
    const Clock::time_point downloadDone = m_Window->Of(kestrune::kMsgFirmwareProgress).at(2).at;
    const auto closed = std::find_if(events.begin(), events.end(), [&](const PortWatch::Event& e) {
        return !e.opened && e.at > downloadDone && e.descriptors == 1;
    });
    ASSERT_NE(closed, events.end());
    const auto reopened =
        std::find_if(closed, events.end(), [](const PortWatch::Event& e) { return e.opened; });
    ASSERT_NE(reopened, events.end());
    EXPECT_GE(reopened->at - closed->at, 4000ms - 200ms);
    EXPECT_LT(reopened->at, asked[2].at);
    EXPECT_LT(closed->at - downloadDone, 2000ms);  // closed before the pause, not after it
    // The session is removed after a successful J2534 part.
    EXPECT_EQ(OpenDescriptorsOn(port), 1);
}

TEST_F(FirmwareTest, ImageThatDoesNotMatchTheServiceIsNotFlashed) {
    StartBox(Box("FWD02AAAAAAA"));
    m_Web.Serve("/api/api/publicSoftInfo/getSoftInfo",
                Answer(200, R"({"data":{"downloadLink":")" + m_Web.Url("/j.bin") + R"(","md5":"00"}})"));
    m_Web.Serve("/j.bin", Answer(200, "tampered"));
    CFirmwareUpDateUtils utils;
    Connect(utils, 6);
    EXPECT_EQ(utils.AlphaFirmwareUpgradePrepare("FWD02AAAAAAA", "3", Temp("img.bin").string()), -1);
    EXPECT_EQ(m_Web.RequestsFor("/j.bin").size(), 3u);
    EXPECT_TRUE(m_Log->Has("download firmware error"));
}

// A box that answers 21 14 without data is in mode 1, not in its boot
// loader: each part switches it there before the image goes.
TEST_F(FirmwareTest, ModeReplyWithoutDataSwitchesToTheBootLoader) {
    auto settings = Box("QMK01PBAAAAA");  // family 6: both images
    settings.modeByte = false;
    StartBox(settings);
    const auto image = Image(10000, 8);
    ServeImage("/img.bin", image);
    kestrune::WindowNotifier::instance().lastDevice.serial = "QMK01PBAAAAA";

    FirmwareUpgrader task;
    task.run();

    EXPECT_EQ(Progress(), (std::vector<Step>{{0, 0}, {0, 5}, {0, 7}, {1, 0}, {1, 5}, {1, 7}}));
    Cmds part{{0x21, 0x14}, {0x25, 0x05}, {0x21, 0x14}};
    const Cmds flash = Flash(3, false);
    part.insert(part.end(), flash.begin(), flash.end());
    Cmds expected = part;
    expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(m_Model->Commands(), expected);
    const auto images = m_Model->Images();
    ASSERT_EQ(images.size(), 2u);
    for (const auto& received : images) {
        EXPECT_EQ(received.bytes, image);
        EXPECT_TRUE(received.verified);
    }
}

TEST_F(FirmwareTest, BootLoaderEntryByProductType) {
    struct Case {
        int productType;
        Cmds cmds;
    } cases[] = {
        {4, {{0x21, 0x14}, {0x24, 0x07}}},
        {5, {{0x21, 0x14}, {0x24, 0x07}}},
        {8, {{0x21, 0x14}, {0x24, 0x07}}},
        {1, {{0x21, 0x14}, {0x25, 0x05}}},
    };
    StartBox(Box("QMK01AAAAAAA"));
    for (const Case& c : cases) {
        m_Model->Set(Box("QMK01AAAAAAA"));  // leaves the boot loader state as it is
        CFirmwareUpDateUtils utils;
        Connect(utils, c.productType);
        // Out of the boot loader first: a verified image would do it; a fresh box starts outside.
        const std::size_t before = m_Model->Commands().size();
        EXPECT_TRUE(utils.EnterBoot()) << c.productType;
        Cmds seen = m_Model->Commands();
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(seen, c.cmds) << c.productType;
        EXPECT_TRUE(m_Model->Requests().back().data.empty());  // 25 05 without data here
        // Mode 0 now: a second entry asks nothing else.
        const std::size_t inBoot = m_Model->Commands().size();
        EXPECT_TRUE(utils.EnterBoot());
        EXPECT_EQ(m_Model->Commands().size(), inBoot + 1);
        m_Model.reset();
        m_Box.reset();
        kestrune::sessionCloseAll();
        StartBox(Box("QMK01AAAAAAA"));
    }
}

TEST_F(FirmwareTest, SizeRuleAndBlocks) {
    EXPECT_FALSE(CFirmwareUpDateUtils::checkFileSize(458751, 1, "3"));
    EXPECT_TRUE(CFirmwareUpDateUtils::checkFileSize(458752, 1, "3"));
    EXPECT_TRUE(CFirmwareUpDateUtils::checkFileSize(458751, 6, "3"));
    EXPECT_FALSE(CFirmwareUpDateUtils::checkFileSize(393215, 0, "2"));
    EXPECT_TRUE(CFirmwareUpDateUtils::checkFileSize(5, 3, "7"));

    StartBox(Box("QMK01AAAAAAA"));
    const std::filesystem::path file = Temp("image.bin");
    const auto wrong = Image(458751, 4);
    testsupport::WriteFileText(file, AsText(wrong));
    CFirmwareUpDateUtils utils;
    Connect(utils, 1);
    EXPECT_FALSE(utils.FirmwareUpDate("QMK01AAAAAAA", "3", file.string()));
    EXPECT_TRUE(m_Model->Commands().empty());  // refused before any box traffic
    EXPECT_TRUE(m_Log->Has("file size not right"));

    const auto odd = Image(8193, 5);
    testsupport::WriteFileText(file, AsText(odd));
    utils.setProductType(6);
    EXPECT_TRUE(utils.FirmwareUpDate("QMK01AAAAAAA", "3", file.string()));
    const auto images = m_Model->Images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].blocks,
              (std::vector<std::pair<uint32_t, uint16_t>>{{0, 4096}, {4096, 4096}, {8192, 1}}));
    EXPECT_EQ(images[0].bytes, odd);
}

TEST_F(FirmwareTest, BlockFaults) {
    auto settings = Box("QMK01AAAAAAA");
    settings.refuseBlock = 1;
    StartBox(settings);
    const std::filesystem::path file = Temp("image.bin");
    testsupport::WriteFileText(file, AsText(Image(3 * 4096, 6)));
    CFirmwareUpDateUtils utils;
    Connect(utils, 6);
    EXPECT_FALSE(utils.FirmwareUpDate("QMK01AAAAAAA", "1", file.string()));
    Cmds cmds = m_Model->Commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), std::make_pair(uint8_t{0x24}, uint8_t{0x03})), 2);
    EXPECT_EQ(cmds.back(), (std::pair<uint8_t, uint8_t>{0x24, 0x03}));  // no 24 04 after the refusal
    EXPECT_TRUE(m_Log->Has(" parse msg 6403 failed, exist"));
    EXPECT_TRUE(m_Log->Has("retry too many times"));

    // A block lost twice goes a third time and the image arrives whole.
    settings.refuseBlock = -1;
    settings.loseBlock = 1;
    settings.loseTimes = 2;
    m_Model->Set(settings);
    EXPECT_TRUE(utils.FirmwareUpDate("QMK01AAAAAAA", "1", file.string()));
    const auto images = m_Model->Images();
    EXPECT_TRUE(images.back().verified);
    EXPECT_EQ(images.back().blocks.size(), 3u);
    EXPECT_TRUE(m_Log->Has(" recv msg 6403 failed, retry..."));
}

TEST_F(FirmwareTest, TokenReplyWithAnotherMarkerFails) {
    auto settings = Box("QMK01AAAAAAA");
    settings.tokenMarker = 0x03;
    StartBox(settings);
    CFirmwareUpDateUtils utils;
    Connect(utils, 6);
    EXPECT_FALSE(utils.SafetyCheck());
    EXPECT_TRUE(m_Log->Has("val is not 0x02, actually val is 03"));
    EXPECT_EQ(m_Model->Commands(), (Cmds{{0x25, 0x02}}));
}

}  // namespace
}  // namespace tasktest
