// The device-information and scan tasks through the window messages they
// send: a box with and without a serial, a box that cannot be reached, and a
// scan of a kind that has no scanner.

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
        for (const Sent& s : m_Window->Of(kestrune::kMsgDeviceInfo)) out.push_back(s.lParam);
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
    m_Web.Serve(kListPath, Answer(200, R"({"result":[{"softType":"1","version":"DL2","downloadLink":"d"}]})"));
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

}  // namespace
}  // namespace tasktest
