// The firmware upgrade task and its flashing steps end to end: the task
// downloads packages or images from a local web server, the simulated boot
// loader receives them; the window sees every progress step.

#include <algorithm>
#include <filesystem>

#include "Kestrune/task/FirmwareUpDateUtils.h"
#include "Kestrune/task/FirmwareUpgrader.h"
#include "tests/Pelloran/TaskFixture.h"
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
    if (digit) cmds.push_back({0x25, 0x05});
    cmds.insert(cmds.end(), {{0x25, 0x02}, {0x25, 0x03}, {0x24, 0x02}});
    cmds.insert(cmds.end(), blocks, {0x24, 0x03});
    cmds.push_back({0x24, 0x04});
    return cmds;
}

class FirmwareTest : public TaskFixture {
protected:
    boxsim::ManagerBoxModel::Settings Box(const std::string& serial) {
        boxsim::ManagerBoxModel::Settings s;
        s.serialInfo = serial;
        return s;
    }
    std::vector<Step> Progress() const {
        std::vector<Step> steps;
        for (const Sent& s : m_Window->Of(kestrune::kMsgFirmwareProgress)) steps.emplace_back(s.wParam, s.lParam);
        return steps;
    }
    // Connects the flashing steps as the task does.
    void Connect(CFirmwareUpDateUtils& utils, int productType) {
        ASSERT_EQ(utils.createConnect(), 0);
        utils.setProductType(productType);
    }
    std::filesystem::path Temp(const std::string& name) const { return m_Home.Base() / name; }
};

TEST_F(FirmwareTest, DigitSerialUpgradesBothImagesFromPackages) {
    StartBox(Box("123456789012"));  // family 0: the size rule applies
    const auto download = Image(0x60000, 1);
    const auto j2534 = Image(0x70000, 2);
    m_Web.Serve("/dl.zip", Answer(200, Zip(Temp("dl.zip"), {{kImageEntry, download}})));
    m_Web.Serve("/j.zip", Answer(200, Zip(Temp("j.zip"), {{kImageEntry, j2534}, {"../escaped.txt", {'x'}}})));
    auto& device = kestrune::WindowNotifier::instance().lastDevice;
    device.serial = "123456789012";
    device.download.downloadUrl = m_Web.Url("/dl.zip");
    device.j2534.downloadUrl = m_Web.Url("/j.zip");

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
            const std::vector<uint8_t> announce{0x00, 0x0A, 'J', '2', '5', '3', '4', '.', 'B', 'I', 'N', 0x00,
                                                0x00, 0x07, 0x00, 0x00};
            EXPECT_EQ(f.data, announce);
        }
    }
    // The "../" entry was not written beside the package folder.
    EXPECT_FALSE(std::filesystem::exists(m_Home.DataRoot() / "update" / "escaped.txt"));
    EXPECT_FALSE(std::filesystem::exists(m_Home.DataRoot() / "escaped.txt"));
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

TEST_F(FirmwareTest, PartnerFamilyGetsOnlyTheJ2534Image) {
    StartBox(Box("FWD02AAAAAAA"));  // family 4: 24 07 makes the box restart into its boot loader
    const auto j2534 = Image(10000, 3);
    m_Web.Serve("/api/api/publicSoftInfo/getSoftInfo",
                Answer(200, R"({"data":{"downloadLink":")" + m_Web.Url("/j.bin") + R"(","size":10000,"md5":")" +
                                boxsim::BootLoaderModel::Md5Text(j2534) + R"("}})"));
    m_Web.Serve("/j.bin", Answer(200, AsText(j2534)));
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
    EXPECT_EQ(images[0].blocks, (std::vector<std::pair<uint32_t, uint16_t>>{{0, 4096}, {4096, 4096}, {8192, 1}}));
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
