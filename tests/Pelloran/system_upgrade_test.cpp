// The system-package upgrade task end to end: the package comes from a local
// web server or from the user, goes to the simulated box's system side in
// chunks, and the box restarts; every state reaches the window as 0x438.

#include <filesystem>
#include <thread>
#include <tuple>

#include "Kestrune/task/SystemUpgrader.h"
#include "tests/Pelloran/TaskFixture.h"

namespace tasktest {
namespace {

using kestrune::SystemUpgrader;
using Status = std::tuple<int, int, int>;  // state, result, percent
using Statuses = std::vector<Status>;

std::string Ini(const std::vector<std::string>& keys) {
    std::string text = "[Info]\r\n";
    for (const std::string& key : keys)
        text += key + "=1.0\r\n";
    return text;
}

std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

class SystemUpgradeTest : public TaskFixture {
protected:
    void SetUp() override {
        TaskFixture::SetUp();
        StartBox({});
        m_Task.setParam("sn", "123456789012");
    }
    void TearDown() override {
        m_Task.stop();
        if (m_Run.joinable())
            m_Run.join();
        TaskFixture::TearDown();
    }
    Statuses Reported() const {
        Statuses out;
        for (const Sent& s : m_Window->Of(kestrune::kMsgSystemUpgradeStatus))
            out.emplace_back(static_cast<int>(s.wParam >> 8), static_cast<int>(s.wParam & 0xFF),
                             static_cast<int>(s.lParam));
        return out;
    }
    void RunInBackground() {
        m_Run = std::thread([this] { m_Task.run(); });
    }
    void WaitForStatuses(std::size_t count) {
        ASSERT_TRUE(m_Window->WaitFor(kestrune::kMsgSystemUpgradeStatus, count, 20s)) << Reported().size();
    }
    // A package whose system.zip holds `size` bytes.
    std::string Package(std::size_t size, const std::vector<std::string>& iniKeys = {"Version"}) {
        m_SystemZip = Image(size, 9);
        const auto path = m_Home.Base() / "offline package.zip";
        Zip(path, {{"pkg/system.ini", Bytes(Ini(iniKeys))}, {"pkg/inner/system.zip", m_SystemZip}});
        return path.string();
    }
    std::vector<uint8_t> m_SystemZip;
    SystemUpgrader m_Task;
    std::thread m_Run;
};

TEST_F(SystemUpgradeTest, OnlinePackageGoesToTheBoxWhichRestarts) {
    const std::string package = Package(20000);
    m_Web.Serve("/Quillmark/v3/soft-wares",
                Answer(200, R"({"data":{"path":")" + m_Web.Url("/pkg.zip") + "\"}}"));
    m_Web.Serve("/pkg.zip", Answer(200, testsupport::ReadFileText(package)));
    m_Task.run();

    EXPECT_EQ(Reported(), (Statuses{{1, 0, 0},
                                    {2, 0, 0},
                                    {4, 0, 40},
                                    {4, 0, 81},
                                    {4, 0, 100},
                                    {4, 0, 0},
                                    {5, 0, 100},
                                    {5, 0, 0},
                                    {6, 0, 0}}));
    EXPECT_EQ(m_Web.RequestsFor("/Quillmark/v3/soft-wares").at(0).query, "serial_number=123456789012");
    const auto chunks = m_Model->Chunks();
    ASSERT_EQ(chunks.size(), 3u);
    const std::tuple<int, int, int> expected[] = {{0x55, 0, 8192}, {0x55, 1, 8192}, {0xF5, 2, 3616}};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::make_tuple(int{chunks[i].marker}, int{chunks[i].flow}, int{chunks[i].length}),
                  expected[i]);
    EXPECT_EQ(m_Model->Package(), m_SystemZip);
    for (const boxsim::Frame& f : m_Model->Requests())
        EXPECT_EQ(f.target, 0xF1);
    EXPECT_TRUE(m_Model->Finished());
    EXPECT_EQ(m_Model->Restarts(), 1);
    EXPECT_TRUE(m_Task.getParam("sn").empty());  // state 6 clears the parameters
    // Only the fresh unpack folder went away; nothing is left in it.
    EXPECT_TRUE(std::filesystem::is_empty(m_Home.DataRoot() / "temp"));
}

TEST_F(SystemUpgradeTest, OfflinePackageAfterTheUserChoseIt) {
    const std::string package = Package(16384);
    RunInBackground();
    WaitForStatuses(1);  // (1, 3): no online package
    std::filesystem::create_directories(std::filesystem::path(package).parent_path() / "Temp");
    testsupport::WriteFileText(std::filesystem::path(package).parent_path() / "Temp" / "keep.txt", "mine");
    m_Task.setParam("pkgPath", package);
    m_Run.join();
    EXPECT_EQ(
        Reported(),
        (Statuses{
            {1, 3, 0}, {3, 0, 0}, {4, 0, 50}, {4, 0, 100}, {4, 0, 0}, {5, 0, 100}, {5, 0, 0}, {6, 0, 0}}));
    const auto chunks = m_Model->Chunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].marker, 0x55);  // exactly two whole chunks
    // A folder of the user's beside the package is not touched.
    EXPECT_EQ(testsupport::ReadFileText(std::filesystem::path(package).parent_path() / "Temp" / "keep.txt"),
              "mine");
}

TEST_F(SystemUpgradeTest, DecliningOrStoppingEndsTheRun) {
    RunInBackground();
    WaitForStatuses(1);
    m_Task.setParam("pkgPath", "nofile");
    m_Run.join();
    EXPECT_EQ(Reported(), (Statuses{{1, 3, 0}, {3, 1, 0}, {6, 1, 0}}));
    EXPECT_TRUE(m_Task.getParam("pkgPath").empty());

    m_Task.setParam("sn", "123456789012");
    m_Log->Clear();
    RunInBackground();
    WaitForStatuses(4);
    ASSERT_TRUE(m_Log->WaitFor("have not set pkgFile", 10s));
    m_Task.stop();  // while it waits for a package
    m_Run.join();
    const Statuses all = Reported();
    EXPECT_EQ(Statuses(all.begin() + 3, all.end()), (Statuses{{1, 3, 0}, {3, 1, 0}, {6, 1, 0}}));
    EXPECT_TRUE(m_Model->Chunks().empty());
}

TEST_F(SystemUpgradeTest, RefusedPackagesAndTheIniRule) {
    struct Case {
        std::vector<std::string> keys;
        int expected;
    } cases[] = {
        {{"Version", "Brackwellb_Version"}, 0},
        {{"Version", "Brackwellb_Version", "Glendorquay_Version"}, 0},
        {{}, 0},
        {{"Version", "Brackwellb_Version", "Brackwellc_Version", "Glendorquay_Version"}, -1},
    };
    for (const Case& c : cases) {
        const auto ini = m_Home.Base() / "system.ini";
        testsupport::WriteFileText(ini, Ini(c.keys));
        EXPECT_EQ(SystemUpgrader::checkSystemIni(ini.string()), c.expected) << c.keys.size();
    }

    // All four keys: refused, reported once, and the run ends.
    const std::string package =
        Package(100, {"Version", "Brackwellb_Version", "Brackwellc_Version", "Glendorquay_Version"});
    m_Task.setParam("pkgPath", package);
    m_Task.run();
    EXPECT_EQ(Reported(), (Statuses{{1, 3, 0}, {3, 0, 0}, {4, 4, 0}}));
    EXPECT_TRUE(m_Model->Chunks().empty());
}

// A package that is no zip archive (an error page served as the download)
// fails the transfer at once; nothing goes to the box.
TEST_F(SystemUpgradeTest, PackageThatIsNoArchiveSendsNothing) {
    m_Task.setParam("pkgPath", Package(100));
    m_Task.run();
    ASSERT_EQ(m_Model->Package(), m_SystemZip);
    const std::size_t chunks = m_Model->Chunks().size();
    const std::size_t reported = Reported().size();

    m_Web.Serve("/Quillmark/v3/soft-wares",
                Answer(200, R"({"data":{"path":")" + m_Web.Url("/pkg.zip") + "\"}}"));
    m_Web.Serve("/pkg.zip", Answer(200, "<html><body>Service unavailable</body></html>"));
    m_Task.setParam("sn", "123456789012");
    m_Task.run();
    const Statuses all = Reported();
    EXPECT_EQ(Statuses(all.begin() + static_cast<std::ptrdiff_t>(reported), all.end()),
              (Statuses{{1, 0, 0}, {2, 0, 0}, {4, 2, 0}}));
    EXPECT_EQ(m_Model->Chunks().size(), chunks);
}

// A box that cannot be reached: the run ends at once with (1, 2) and leaves
// no session behind that would go on trying (the session opened to the same
// place beforehand is the one the task took and closed).
TEST_F(SystemUpgradeTest, FailedConnectLeavesNoSessionBehind) {
    WriteSettings("BoxSystemPort=1\r\n");  // nothing listens there
    ASSERT_EQ(kestrune::sessionInit(), 0);
    const int before = kestrune::sessionOpenDefault();
    ASSERT_GE(before, 1);
    m_Task.run();
    EXPECT_EQ(Reported(), (Statuses{{1, 2, 0}}));
    EXPECT_NE(kestrune::sessionOpenDefault(), before);
}

TEST_F(SystemUpgradeTest, ChunkEchoWithAnotherSerialFailsTheTransfer) {
    auto settings = m_Model->Get();
    settings.wrongEchoChunk = 1;
    m_Model->Set(settings);
    m_Task.setParam("pkgPath", Package(20000));
    m_Task.run();
    EXPECT_EQ(Reported(), (Statuses{{1, 3, 0}, {3, 0, 0}, {4, 0, 40}, {4, 2, 0}}));
    EXPECT_TRUE(m_Log->Has("send pkg data failed"));
    EXPECT_FALSE(m_Model->Finished());
}

TEST_F(SystemUpgradeTest, ProgressRisesStrictly) {
    m_Task.setParam("pkgPath", Package(300 * 8192));
    m_Task.run();
    std::vector<int> percents;
    for (const Status& s : Reported())
        if (std::get<0>(s) == 4 && std::get<2>(s) > 0)
            percents.push_back(std::get<2>(s));
    ASSERT_FALSE(percents.empty());
    for (std::size_t i = 1; i < percents.size(); ++i)
        EXPECT_GT(percents[i], percents[i - 1]);
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(m_Model->Chunks().size(), 300u);
    EXPECT_EQ(m_Model->Chunks()[256].flow, 1);  // 255 is followed by 1
    EXPECT_EQ(m_Model->Package(), m_SystemZip);
}

TEST_F(SystemUpgradeTest, BoxThatNeverRestartsEndsTheRunAtTheLimit) {
    auto settings = m_Model->Get();
    settings.restartOnFinish = false;
    m_Model->Set(settings);
    m_Task.setParam("pkgPath", Package(10));
    m_Task.run();
    EXPECT_EQ(Reported(), (Statuses{{1, 3, 0}, {3, 0, 0}, {4, 0, 100}, {4, 0, 0}, {5, 0, 100}, {5, 2, 0}}));
}

TEST_F(SystemUpgradeTest, PackageQueriesAreEscapedAndChecked) {
    std::string address;
    m_Web.Serve("/Quillmark/v3/soft-wares", Answer(200, R"({"data":{"path":7}})"));
    EXPECT_EQ(m_Task.requestPackageUrl("12 3/4&x", address), 0);
    EXPECT_EQ(m_Web.Requests().back().query, "serial_number=12%203%2F4%26x");
    EXPECT_TRUE(address.empty());  // not a text
    m_Web.Serve("/Quillmark/v3/soft-wares", Answer(200, R"({"nodata":1})"));
    EXPECT_EQ(m_Task.requestPackageUrl("1", address), -1);
    m_Web.Serve("/Quillmark/v3/soft-wares", Answer(200, R"({"data":[1]})"));
    EXPECT_EQ(m_Task.requestPackageUrl("1", address), -1);
    EXPECT_EQ(m_Task.downloadPackage("", "x"), 2);
}

}  // namespace
}  // namespace tasktest
