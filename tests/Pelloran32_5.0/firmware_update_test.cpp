// The 05.00 firmware update end to end over TCP against the box simulator's
// boot loader: the block split, the digest, the image chosen by the box's
// family, the code of each failing step and what lands in config.ini; and
// the INI writer and the device-information parser on their own. A FIFO in
// the image's place fails the update without waiting.
#include "passthru0500/device/FirmwareUpdate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "passthru0500/base/StartupSettings.h"
#include "tests/Pelloran32_5.0/DeviceTestSupport.h"
#include "tests/support/FifoFile.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BootLoaderModel.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"

namespace {

namespace fs = std::filesystem;
using boxsim::BootLoaderModel;
using boxsim::BoxModel;
using boxsim::BoxSimulator;
using boxsim::Frame;
using Bytes = std::vector<uint8_t>;

// The same keys also stand in [Main] and [After], so a write that misses the section shows up
// there. The CRLF line ends tell an untouched file from a rewritten one, which comes out with bare
// line feeds.
constexpr const char* kConfigText =
    "[Main]\r\nFirmwareSN=main\r\n[Info]\r\nFirmwareSN=old\r\nFirmwareVersion=00.00\r\nOther=1\r\n[After]\r\n"
    "FirmwareVersion=keep\r\n";

// Without the second term the pattern would repeat every 256 bytes and all full 4096-byte blocks
// would be equal, hiding a block sent twice or out of place. With it, byte 0 is 0 and byte 4096 is
// 16.
Bytes Image(size_t size) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return image;
}

// A handler that returns no frames makes the simulated box leave the request unanswered.
std::vector<Frame> Silent(const Frame&) {
    return {};
}

class FirmwareUpdateTest : public ::testing::Test {
public:
    // The settings file has to be written before LoadStartupSettings is called. The two images
    // differ in size, 1000 and 3000 bytes, so a transfer shows which one was chosen.
    FirmwareUpdateTest() {
        m_Home.WriteSettings(devicetest::kTcpSettings);
        pelloran50::LoadStartupSettings();
        m_Box.Set(BoxSettings(0));
        m_Box.Install(m_Sim);
        m_BootLoader.Install(m_Sim);
        m_First = m_Home.Base() / "first.bin";
        m_Second = m_Home.Base() / "second.bin";
        WriteImage(m_First, Image(1000));
        WriteImage(m_Second, Image(3000));
        testsupport::WriteFileText(DataRootConfig(), kConfigText);
    }
    // Starting the simulator is left to SetUp because a gtest ASSERT can't be used in a
    // constructor; by now the box and boot loader models are installed.
    void SetUp() override { ASSERT_TRUE(m_Sim.Start()); }
    // The simulator is stopped first because the two models installed in it are declared after it
    // and so are destroyed before it.
    ~FirmwareUpdateTest() override { m_Sim.Stop(); }

    // Whatever mode the box starts in, it is in mode 0 after a reset, so the mode argument decides
    // only how the update finds it.
    static BoxModel::Settings BoxSettings(uint8_t mode) {
        auto settings = BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Newer);
        settings.mode = mode;
        settings.modeAfterReset = 0;
        return settings;
    }
    // The string is built from an iterator range, which keeps the zero bytes an image contains.
    static void WriteImage(const fs::path& path, const Bytes& bytes) {
        testsupport::WriteFileText(path, std::string(bytes.begin(), bytes.end()));
    }
    fs::path DataRootConfig() const { return m_Home.DataRoot() / "config" / "config.ini"; }
    // The default library path contains none of the folder names that choose another config.ini,
    // so the update writes to the fallback under Kestrune.
    int32_t Update(const std::string& modulePath = "/usr/lib/libPelloran32_5.0.so") {
        return pelloran50::RunFirmwareUpdate(m_First.c_str(), m_Second.c_str(), modulePath);
    }
    // Returns the matching frames in order of arrival, repeats included, so the size of the result
    // is the number of attempts.
    std::vector<Frame> Requests(uint8_t cmd, uint8_t sub) const {
        std::vector<Frame> found;
        for (const auto& frame : m_Sim.Received()) {
            if (frame.cmd == cmd && frame.sub == sub)
                found.push_back(frame);
        }
        return found;
    }

    testsupport::TestHome m_Home;
    BoxSimulator m_Sim;
    BoxModel m_Box;
    // Holds on to m_Box, so it must be declared after it.
    BootLoaderModel m_BootLoader{m_Box};
    fs::path m_First;
    fs::path m_Second;
};

// Each expected block is an offset into the image and a length.
struct SplitCase {
    size_t size;
    std::vector<std::pair<uint32_t, uint16_t>> blocks;
};

class FirmwareBlocks : public FirmwareUpdateTest, public ::testing::WithParamInterface<SplitCase> {};

// Replaces the 1000-byte first image with one of the row's size. The transfer is checked from both
// ends: how it was cut up, and whether the reassembled image and its MD5 text match the file.
TEST_P(FirmwareBlocks, TransfersTheImageInBlocksWithItsDigest) {
    const Bytes image = Image(GetParam().size);
    WriteImage(m_First, image);

    ASSERT_EQ(Update(), 0);

    const auto transfers = m_BootLoader.Transfers();
    // Must stop the test on failure, since the lines below index the first transfer.
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].name, "J2534.BIN");
    EXPECT_EQ(transfers[0].announcedSize, image.size());
    EXPECT_EQ(transfers[0].blocks, GetParam().blocks);
    EXPECT_EQ(transfers[0].image, image);
    EXPECT_EQ(transfers[0].digestText, BootLoaderModel::Md5Text(image));
    EXPECT_TRUE(transfers[0].verified);
    // A box in mode 0 is reset once, before the handshake.
    EXPECT_EQ(Requests(0x25, 0x05).size(), 1u);
}

// The sizes sit around the 4096-byte limit: exactly one full block with no empty one after it, one
// byte over, and two full blocks with a remainder, 10000 - 8192 = 1808.
INSTANTIATE_TEST_SUITE_P(Sizes, FirmwareBlocks,
                         ::testing::Values(SplitCase{4096, {{0, 4096}}},
                                           SplitCase{4097, {{0, 4096}, {4096, 1}}},
                                           SplitCase{10000, {{0, 4096}, {4096, 4096}, {8192, 1808}}}));

TEST_F(FirmwareUpdateTest, SendsTheHeaderAndDigestBytesAfterTheTokenHandshake) {
    m_Box.Set(BoxSettings(1));  // a box in service: reset before the family check too
    ASSERT_EQ(Update(), 0);

    // The leading 00 0A is the length of the name with its closing zero, 9 + 1. The last four
    // bytes are the image size, high byte first: 00 00 03 E8 is 1000.
    const Bytes header{0x00, 0x0A, 'J', '2', '5', '3', '4', '.', 'B', 'I', 'N', 0x00, 0x00, 0x00, 0x03, 0xE8};
    ASSERT_EQ(Requests(0x24, 0x02).size(), 1u);
    EXPECT_EQ(Requests(0x24, 0x02)[0].data, header);
    const std::string digest = BootLoaderModel::Md5Text(Image(1000));
    ASSERT_EQ(Requests(0x24, 0x04).size(), 1u);
    // The digest travels as the characters of its text, not as raw digest bytes.
    EXPECT_EQ(Requests(0x24, 0x04)[0].data, Bytes(digest.begin(), digest.end()));
    // The token of 25 02 02 goes back unchanged.
    const auto token = m_BootLoader.Get().token;
    ASSERT_EQ(Requests(0x25, 0x02).size(), 1u);
    EXPECT_EQ(Requests(0x25, 0x02)[0].data, Bytes{0x02});
    EXPECT_EQ(Requests(0x25, 0x03)[0].data, (Bytes{0x02, token[0], token[1], token[2], token[3]}));
    // One reset comes before the family check, because the box starts in mode 1, and one before
    // the handshake. A box found in mode 0 gets only the second.
    EXPECT_EQ(Requests(0x25, 0x05).size(), 2u);

    // The order of the conversation.
    std::vector<std::pair<uint8_t, uint8_t>> order;
    // Repeats in a row are folded into one entry, so the list shows the order of the steps and not
    // how often each was sent. The two resets stay apart because 21 33 lies between them.
    for (const auto& frame : m_Sim.Received()) {
        if (order.empty() || order.back() != std::make_pair(frame.cmd, frame.sub))
            order.emplace_back(frame.cmd, frame.sub);
    }
    const std::vector<std::pair<uint8_t, uint8_t>> expected{
        {0x21, 0x14}, {0x25, 0x05}, {0x21, 0x33}, {0x25, 0x05}, {0x25, 0x02},
        {0x25, 0x03}, {0x24, 0x02}, {0x24, 0x03}, {0x24, 0x04}, {0x21, 0x05}};
    EXPECT_EQ(order, expected);
}

// Only the serial number differs from the other tests, so it is what moves the box to the other
// family; the 3000-byte image proves the choice.
TEST_F(FirmwareUpdateTest, ThePartnerFamilyGetsTheSecondImage) {
    auto settings = BoxSettings(0);
    settings.serial = "965300000123";
    m_Box.Set(settings);
    ASSERT_EQ(Update(), 0);
    ASSERT_EQ(m_BootLoader.Transfers().size(), 1u);
    EXPECT_EQ(m_BootLoader.Transfers()[0].image, Image(3000));
}

// The box answers 21 33 but without any data. That isn't an error: the update goes on with the
// first image, whereas no answer at all ends it with 0x2103, as the failure cases show.
TEST_F(FirmwareUpdateTest, AnUnrecognisedIdentityGetsTheFirstImage) {
    m_Sim.SetHandler(0x21, 0x33,
                     [](const Frame& request) { return std::vector<Frame>{boxsim::Reply(request)}; });
    ASSERT_EQ(Update(), 0);
    ASSERT_EQ(m_BootLoader.Transfers().size(), 1u);
    EXPECT_EQ(m_BootLoader.Transfers()[0].image, Image(1000));
}

// The result is mostly the failing request's two bytes put together, 24 02 giving 0x2402. The
// exceptions are the identity, where 21 33 gives 0x2103, and the image file, which gives 3 when
// missing and 2 when empty.
struct FailCase {
    const char* name;
    uint8_t mode;
    // Takes the base fixture because FirmwareFailures is declared only later; the functions stored
    // here cast back to it.
    std::function<void(FirmwareUpdateTest&)> arrange;
    int32_t result;
    // The request the update stopped at (the last the box received); 0 0
    // when it stopped before sending anything else after the identity.
    std::pair<uint8_t, uint8_t> lastRequest;
};

class FirmwareFailures : public FirmwareUpdateTest, public ::testing::WithParamInterface<FailCase> {
public:
    BoxSimulator& Sim() { return m_Sim; }
    BootLoaderModel& BootLoader() { return m_BootLoader; }
    const fs::path& First() const { return m_First; }
};

// Only the last received frame is compared, so a step may be retried before it gives up. The
// config file must be unchanged after each failure, even when just the closing 21 05 fails and the
// image is already transferred.
TEST_P(FirmwareFailures, EndWithTheCodeOfTheFailingStep) {
    const FailCase& c = GetParam();
    m_Box.Set(BoxSettings(c.mode));
    c.arrange(*this);

    EXPECT_EQ(Update(), c.result);

    const auto received = m_Sim.Received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(std::make_pair(received.back().cmd, received.back().sub), c.lastRequest);
    EXPECT_EQ(testsupport::ReadFileText(DataRootConfig()), kConfigText);
}

// The cast holds because this is used only in rows run by FirmwareFailures, so the object really
// is one.
void SilenceOn(FirmwareUpdateTest& t, uint8_t cmd, uint8_t sub) {
    static_cast<FirmwareFailures&>(t).Sim().SetHandler(cmd, sub, Silent);
}

// The two reset rows differ only in mode. In mode 1 the silent reset is the one before 21 33; in
// mode 0 it is the one before the handshake. The image rows end at 21 33, which shows that the
// file is opened and found non-empty before the box is reset for the transfer.
INSTANTIATE_TEST_SUITE_P(
    Steps, FirmwareFailures,
    ::testing::Values(
        FailCase{"ModeRead", 0, [](auto& t) { SilenceOn(t, 0x21, 0x14); }, 0x2114, {0x21, 0x14}},
        FailCase{"ResetBeforeIdentity", 1, [](auto& t) { SilenceOn(t, 0x25, 0x05); }, 0x2505, {0x25, 0x05}},
        FailCase{"ResetBeforeHandshake", 0, [](auto& t) { SilenceOn(t, 0x25, 0x05); }, 0x2505, {0x25, 0x05}},
        FailCase{"Identity", 0, [](auto& t) { SilenceOn(t, 0x21, 0x33); }, 0x2103, {0x21, 0x33}},
        FailCase{"ImageMissing",
                 0,
                 [](auto& t) { fs::remove(static_cast<FirmwareFailures&>(t).First()); },
                 3,
                 {0x21, 0x33}},
        FailCase{"ImageEmpty",
                 0,
                 [](auto& t) { testsupport::WriteFileText(static_cast<FirmwareFailures&>(t).First(), ""); },
                 2,
                 {0x21, 0x33}},
        FailCase{"TokenRead", 0, [](auto& t) { SilenceOn(t, 0x25, 0x02); }, 0x2502, {0x25, 0x02}},
        FailCase{"TokenShort",
                 0,
                 [](auto& t) {
                     // After the leading 02 this reply has one token byte instead of four. It
                     // counts as a failed token read, with the same code as no answer, and nothing
                     // is sent back.
                     static_cast<FirmwareFailures&>(t).Sim().SetHandler(0x25, 0x02, [](const Frame& r) {
                         return std::vector<Frame>{boxsim::Reply(r, {0x02, 0x11})};
                     });
                 },
                 0x2502,
                 {0x25, 0x02}},
        FailCase{"TokenRefused",
                 0,
                 [](auto& t) {
                     // Here the box does answer, so the code comes from the status byte 01 after
                     // the 02 and not from a timeout.
                     static_cast<FirmwareFailures&>(t).Sim().SetHandler(0x25, 0x03, [](const Frame& r) {
                         return std::vector<Frame>{boxsim::Reply(r, {0x02, 0x01})};
                     });
                 },
                 0x2503,
                 {0x25, 0x03}},
        FailCase{"Header", 0, [](auto& t) { SilenceOn(t, 0x24, 0x02); }, 0x2402, {0x24, 0x02}},
        FailCase{"SecondBlock",
                 0,
                 [](auto& t) {
                     // 5000 bytes make two blocks, 4096 and 904. The faulty block is counted from
                     // zero, so 1 is the second, and the first must get through. The settings are
                     // read, changed and set again so that the others keep their values.
                     auto& f = static_cast<FirmwareFailures&>(t);
                     FirmwareFailures::WriteImage(f.First(), Image(5000));
                     auto settings = f.BootLoader().Get();
                     settings.blockFault = BootLoaderModel::BlockFault::Silent;
                     settings.faultBlock = 1;
                     f.BootLoader().Set(settings);
                 },
                 0x2403,
                 {0x24, 0x03}},
        FailCase{"Digest", 0, [](auto& t) { SilenceOn(t, 0x24, 0x04); }, 0x2404, {0x24, 0x04}},
        FailCase{"DeviceInfo", 0, [](auto& t) { SilenceOn(t, 0x21, 0x05); }, 0x2105, {0x21, 0x05}}),
    [](const auto& info) { return std::string(info.param.name); });

// A named pipe in the image's place is an image that cannot be opened: the
// update ends with that step's code instead of waiting for a writer.
TEST_F(FirmwareUpdateTest, AFifoInPlaceOfTheImageIsNotOpened) {
    // Opening a FIFO for reading normally blocks until someone opens it for writing, so the update
    // runs under a time limit and a hang becomes a failed test.
    const testsupport::FifoFile fifo(m_First);
    const auto result = testsupport::ReturnsWithin(
        std::chrono::seconds(60), [this] { return Update(); }, fifo);
    // The result is empty when the time ran out, so this has to end the test before the value is
    // read.
    ASSERT_TRUE(result.has_value()) << "the update waited on the FIFO";
    EXPECT_EQ(*result, pelloran50::kUpdateImageNotOpened);
    // No 24 02 means that the transfer never began.
    EXPECT_TRUE(Requests(0x24, 0x02).empty());
    EXPECT_EQ(testsupport::ReadFileText(DataRootConfig()), kConfigText);
}

// The first two copies of block 0 go unanswered and the third is taken. The 1000-byte image is a
// single block, so the three 24 03 requests are all attempts at it.
TEST_F(FirmwareUpdateTest, ABlockRefusedTwiceIsSentAThirdTime) {
    auto settings = m_BootLoader.Get();
    settings.blockFault = BootLoaderModel::BlockFault::Silent;
    settings.faultBlock = 0;
    settings.faultTimes = 2;
    m_BootLoader.Set(settings);
    ASSERT_EQ(Update(), 0);
    EXPECT_EQ(Requests(0x24, 0x03).size(), 3u);
    EXPECT_TRUE(m_BootLoader.Transfers()[0].verified);
}

// ---- config.ini ----

struct InfoCase {
    const char* name;
    std::string modulePath;
    std::string serial;   // 21 33 text
    std::string version;  // 21 05 fifth entry
    fs::path file;        // relative to the test's base folder
    // The values already in the file, old and 00.00, mean that the update is expected not to write
    // that key.
    std::string expectedSn;
    std::string expectedVersion;
};

class FirmwareInfo : public FirmwareUpdateTest, public ::testing::WithParamInterface<InfoCase> {};

// The file for the row's library path is created first, since the writer doesn't create one. The
// update must succeed even when a text is unusable and its key is left alone.
TEST_P(FirmwareInfo, RecordsSerialAndVersionInTheInfoSection) {
    const InfoCase& c = GetParam();
    const fs::path file = m_Home.Base() / c.file;
    testsupport::WriteFileText(file, kConfigText);
    auto settings = BoxSettings(0);
    settings.snText = c.serial;
    settings.firmwareVersion = c.version;
    m_Box.Set(settings);

    ASSERT_EQ(Update(c.modulePath), 0);

    // Any write converts the whole file to bare line feeds, including lines that were not changed.
    const std::string expected = "[Main]\nFirmwareSN=main\n[Info]\nFirmwareSN=" + c.expectedSn +
                                 "\nFirmwareVersion=" + c.expectedVersion +
                                 "\nOther=1\n[After]\nFirmwareVersion=keep\n";
    // With neither key written the file isn't rewritten at all, so it must still have its CRLF
    // line ends.
    if (c.expectedSn == "old" && c.expectedVersion == "00.00") {
        EXPECT_EQ(testsupport::ReadFileText(file), kConfigText);
    } else {
        EXPECT_EQ(testsupport::ReadFileText(file), expected);
    }
    // When the library's folder selects another file, the one in the data root must not be touched
    // as well.
    if (file != DataRootConfig()) {
        EXPECT_EQ(testsupport::ReadFileText(DataRootConfig()), kConfigText);
    }
}

// A serial is cut to 12 characters, so 987654321012345 loses its last three, and one of 11 is not
// written; V1.2 is too short as a version. In the last row the explicit length 10 is needed
// because the text contains a zero byte, where a plain literal would end. It also takes in the
// closing zero, and what is left after cleaning is V23.12.
INSTANTIATE_TEST_SUITE_P(
    Texts, FirmwareInfo,
    ::testing::Values(InfoCase{"Plain", "/usr/lib/libPelloran32_5.0.so", "987654321012", "V23.12",
                               "Kestrune/config/config.ini", "987654321012", "23.12"},
                      InfoCase{"TressaTool", "/opt/Tressa/libPelloran32_5.0.so", "987654321012345", "V23.12",
                               "tressatool/config/config.ini", "987654321012", "23.12"},
                      InfoCase{"KestruneFolder", "/opt/Kestrune/lib/libPelloran32_5.0.so", "987654321012",
                               "V23.12", "j2534/config/config.ini", "987654321012", "23.12"},
                      InfoCase{"TooShort", "/usr/lib/libPelloran32_5.0.so", "98765432101", "V1.2",
                               "Kestrune/config/config.ini", "old", "00.00"},
                      // The box's texts lose what could break the file's structure; the
                      // serial then falls short of 12 characters and is not written.
                      InfoCase{"LineBreaksAndBrackets", "/usr/lib/libPelloran32_5.0.so", "98765\n4321[2",
                               std::string("V2[3.\n1\0002", 10), "Kestrune/config/config.ini", "old",
                               "23.12"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first two paths hold two known names each and so fix the precedence: Lunaret wins over
// Tressa, and Dovecrest over Kestrune. The match is case-sensitive, so tressa falls through to the
// default. A Kestrune folder leads to J2534, not to the Kestrune folder that serves as the
// default.
TEST(ConfigIniPath, FollowsTheLibrarysFolderInOrder) {
    EXPECT_EQ(pelloran50::ConfigIniWindowsPath("/a/Lunaret/Tressa/x.so"), "C:\\Kestrune\\config\\config.ini");
    EXPECT_EQ(pelloran50::ConfigIniWindowsPath("/a/Dovecrest/Kestrune/x.so"),
              "C:\\DovecrestTool\\config\\config.ini");
    EXPECT_EQ(pelloran50::ConfigIniWindowsPath("/a/Tressa/x.so"), "C:\\TressaTool\\config\\config.ini");
    EXPECT_EQ(pelloran50::ConfigIniWindowsPath("/a/Kestrune/x.so"), "C:\\J2534\\config\\config.ini");
    EXPECT_EQ(pelloran50::ConfigIniWindowsPath("/a/tressa/x.so"), "C:\\Kestrune\\config\\config.ini");
}

struct IniCase {
    const char* name;
    const char* before;  // nullptr: no file
    const char* key;
    bool written;
    const char* after;  // the file afterwards (nullptr: unchanged)
};

class IniWriter : public ::testing::TestWithParam<IniCase> {};

// The return value says whether the key was replaced. A false result must leave the file as it
// was, and must not create one that wasn't there.
TEST_P(IniWriter, ReplacesOnlyAKeyOfItsSection) {
    const IniCase& c = GetParam();
    testsupport::TestHome home;
    const fs::path file = home.Base() / "config.ini";
    if (c.before != nullptr)
        testsupport::WriteFileText(file, c.before);

    EXPECT_EQ(pelloran50::WriteIniValue(file, "Info", c.key, "NEW"), c.written);

    if (c.before == nullptr) {
        EXPECT_FALSE(fs::exists(file));
    } else {
        EXPECT_EQ(testsupport::ReadFileText(file), c.after != nullptr ? c.after : c.before);
    }
}

// Replacing is all the writer does: a key missing from the section is not added, and the search
// ends at the next header. The key must start its line, so MyKey=1 and A=Key=2 don't match Key,
// and [Information] is not taken for [Info]. A last line without a line end stays without one.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniWriter,
    ::testing::Values(IniCase{"KeyInSection", "[Info]\r\nA=1\r\nKey=old value\r\nB=2", "Key", true,
                              "[Info]\nA=1\nKey=NEW\nB=2"},
                      IniCase{"LastLineWithoutEnd", "[Info]\nKey=old", "Key", true, "[Info]\nKey=NEW"},
                      IniCase{"EmptyValue", "[Info]\nKey=\n", "Key", true, "[Info]\nKey=NEW\n"},
                      IniCase{"NoFile", nullptr, "Key", false, nullptr},
                      IniCase{"NoSection", "[Other]\nKey=1\n", "Key", false, nullptr},
                      IniCase{"KeyOnlyInALaterSection", "[Info]\nA=1\n[Next]\nKey=1\n", "Key", false,
                              nullptr},
                      IniCase{"KeyInsideAnotherKey", "[Info]\nMyKey=1\nA=Key=2\n", "Key", false, nullptr},
                      IniCase{"KeyOfAnEarlierSection", "[First]\nKey=1\n[Info]\nKey=2\n", "Key", true,
                              "[First]\nKey=1\n[Info]\nKey=NEW\n"},
                      IniCase{"SectionNameAsPrefix", "[Information]\nKey=1\n", "Key", false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- 21 05 reply ----

struct DeviceInfoCase {
    const char* name;
    // The whole reply, from the 61 05 at its start to the checksum at its end.
    Bytes reply;
    std::string version;
};

class DeviceInfoVersion : public ::testing::TestWithParam<DeviceInfoCase> {};

TEST_P(DeviceInfoVersion, IsTheFifthEntryFromItsSecondByte) {
    const Bytes& r = GetParam().reply;
    EXPECT_EQ(
        pelloran50::ParseDeviceInfoVersion(pelloran50::ByteBuffer(r.data(), static_cast<int32_t>(r.size()))),
        GetParam().version);
}

// Each entry is a two-byte length followed by its text. TenBytes stops right after the third
// length, and in LengthPastTheEnd the fourth length is 0xFFFF, so the fifth entry is never reached
// and the version is empty. An overlong fifth length is only clipped: after four empty entries 00
// 40 claims 64 bytes, and the result is what remains after the V, checksum included.
INSTANTIATE_TEST_SUITE_P(
    Replies, DeviceInfoVersion,
    ::testing::Values(
        // Entries "P", "H", "B", "S", "V23.12", then the checksum 0x5A: the text
        // is as long as the entry, from its second byte on.
        DeviceInfoCase{"FiveEntries",
                       {0x61, 0x05, 0, 1, 'P', 0,   1,   'H', 0,   1,   'B', 0,
                        1,    'S',  0, 6, 'V', '2', '3', '.', '1', '2', 0x5A},
                       "23.12\x5A"},
        DeviceInfoCase{"TenBytes", {0x61, 0x05, 0, 1, 'P', 0, 1, 'H', 0, 1}, ""},
        DeviceInfoCase{
            "LengthPastTheEnd", {0x61, 0x05, 0, 1, 'P', 0, 1, 'H', 0, 1, 'B', 0xFF, 0xFF, 'S', 0x5A}, ""},
        DeviceInfoCase{"FifthLengthPastTheEnd",
                       {0x61, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 'V', '1', '2', 0x5A},
                       "12\x5A"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
