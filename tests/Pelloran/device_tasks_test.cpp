// The device-information and scan tasks through the window messages they
// send: a box with and without a serial, a box that cannot be reached, a scan
// of a kind that has no scanner, and a scan that fails.

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>

#include <algorithm>

#include "Kestrune/scanner/RadioScanners.h"
#include "Kestrune/task/DevInfoReader.h"
#include "tests/Pelloran/TaskFixture.h"

namespace tasktest {
namespace {

using kestrune::DevInfoReader;
using kestrune::DevScanner;

constexpr const char* kListPath = "/intl/api/api/publicSoftInfo/getPublicSoftListBySn";
constexpr const char* kVersionPath = "/intl/Quillmark/Device/publicSoftService";

class DeviceTasksTest : public TaskFixture {
protected:
    std::vector<intptr_t> Statuses() const {
        std::vector<intptr_t> out;
        for (const Sent& s : m_Window->Of(kestrune::kMsgDeviceInfo))
            out.push_back(s.lParam);
        return out;
    }
    static boxsim::ManagerBoxModel::Settings Box() {
        boxsim::ManagerBoxModel::Settings s;
        s.serialInfo = "123456789012";
        s.versions = {"P", "DL1", "B", "H", "J1"};
        s.answerSystemVersion = false;
        return s;
    }
};

TEST_F(DeviceTasksTest, BoxWithSerialGetsItsOnlineVersions) {
    StartBox(Box());
    m_Web.Serve(kListPath,
                Answer(200, R"({"result":[{"softType":"1","version":"DL2","downloadLink":"d"}]})"));
    m_Web.Serve(kVersionPath, Answer(200, "<x><downloadUrl>j</downloadUrl><versionNo>J2</versionNo></x>"));
    {
        DevInfoReader task;
        task.run();
        ASSERT_TRUE(m_Window->WaitFor(kestrune::kMsgDeviceInfo, 4, 20s));
    }  // the web query has ended
    EXPECT_EQ(Statuses(), (std::vector<intptr_t>{0, 2, 1, 2}));
    const auto sent = m_Window->Of(kestrune::kMsgDeviceInfo);
    EXPECT_EQ(sent[0].record.serial, "123456789012");
    EXPECT_EQ(sent[0].record.download.currentVersion, "DL1");
    EXPECT_TRUE(sent[0].record.download.latestVersion.empty());
    EXPECT_EQ(sent[2].record.download.latestVersion, "DL2");
    EXPECT_EQ(sent[2].record.j2534.latestVersion, "J2");
    EXPECT_EQ(sent[2].record.j2534.currentVersion, "J1");
    // The identity read starts at serial 0.
    EXPECT_EQ(m_Model->Requests().at(0).seq, 0);
}

TEST_F(DeviceTasksTest, BoxWithoutSerialAsksNoWebService) {
    auto settings = Box();
    settings.answerSerialInfo = false;
    settings.answerIdentity = false;
    StartBox(settings);
    DevInfoReader task;
    task.run();
    EXPECT_EQ(Statuses(), (std::vector<intptr_t>{0, 2}));
    EXPECT_TRUE(m_Window->Of(kestrune::kMsgDeviceInfo)[0].record.serial.empty());
    EXPECT_TRUE(m_Web.Requests().empty());
    EXPECT_FALSE(m_Window->Texts().empty());  // the failed read posted its line
}

TEST_F(DeviceTasksTest, UnreachableBoxGivesStatusThreeAlone) {
    DevInfoReader task;  // no box listens
    task.run();
    EXPECT_EQ(Statuses(), (std::vector<intptr_t>{3}));
}

TEST_F(DeviceTasksTest, ScanOfAKindWithoutScannerSendsAnEmptyList) {
    auto& notifier = kestrune::WindowNotifier::instance();
    notifier.scanResults = {kestrune::ScanResult{"old", 0, 0, "", 0}};
    notifier.scanKind = 2;  // no scanner of this kind
    DevScanner task;
    task.run();
    const auto sent = m_Window->Of(kestrune::kMsgScanResult);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wParam, 0u);
    EXPECT_TRUE(notifier.scanResults.empty());
}

// The scan task's preparation cannot fail: a Wi-Fi service that cannot be
// reached is logged and the other kinds still scan. What fails for real is the
// scan itself: no Bluetooth radio can be reached from this process's own
// network namespace, so the search ends at once with nothing, and the window
// gets the scan's code with an empty list in place of its old one.
TEST_F(DeviceTasksTest, FailedScanSendsItsCodeAndAnEmptyList) {
    if (::hci_get_route(nullptr) >= 0)
        GTEST_SKIP() << "a Bluetooth radio is reachable here";
    const bool wifiService = kestrune::MakeNetworkManagerClient()->open();
    auto& notifier = kestrune::WindowNotifier::instance();
    notifier.scanResults = {kestrune::ScanResult{"old", 1, 0, "", 4}};
    notifier.scanKind = kestrune::kScanBluetooth;
    DevScanner task;
    task.run();

    const auto sent = m_Window->Of(kestrune::kMsgScanResult);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(static_cast<intptr_t>(sent[0].wParam), -1);
    EXPECT_TRUE(notifier.scanResults.empty());
    const std::vector<std::string> lines = m_Log->Lines();
    const std::vector<std::string> steps{"start scan device by bluetooth", "find first device error",
                                         "end scan device by bluetooth"};
    auto at = lines.begin();
    for (const std::string& step : steps) {
        at = std::find(at, lines.end(), step);
        ASSERT_NE(at, lines.end()) << step;
    }
    EXPECT_EQ(m_Log->Has("wifiScanner init failed"), !wifiService);
    EXPECT_FALSE(m_Log->Has("btScanner init failed"));
}

}  // namespace
}  // namespace tasktest
