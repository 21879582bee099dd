// Firmware update and identity of a networked box through the loaded
// library's exports, against the box simulator's boot loader on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "include/j2534/j2534_v0404.h"
#include "Src/update/FirmwareFileUpdate.h"
#include "platform/AdapterList.h"
#include "platform/IniFile.h"
#include "tests/support/FifoFile.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/LogReader.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BootLoaderModel.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"

namespace {

using boxsim::BootLoaderModel;
using boxsim::BoxModel;
using boxsim::BoxSimulator;
using boxsim::Frame;
using Bytes = std::vector<uint8_t>;

constexpr const char* kBoxAddress = "127.0.0.2";
// Status of read_info and update_alphanumeric when they fail with an error text.
// PassThruFirmwareUpdate returns 9 for its failures instead.
constexpr int kTextFailure = 250113;

// Bytes of a test image; its digest below was computed with another MD5
// implementation.
Bytes Image(size_t size) {
    // The pattern starts 7, 38, 69 and wraps at a byte: index 8 gives 255, index 9 gives 286 - 256
    // = 30. It repeats after 256 bytes, so two full 4096-byte blocks hold the same bytes and only
    // their offsets tell them apart. A change to the formula makes the three digests below wrong.
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    return bytes;
}
// The sizes sit around the 4096-byte block: 4097 leaves a last block of one byte, 8192 fills two
// blocks and 4096 fills one.
constexpr const char* kDigestOf4097 = "90af61113bbfa322fccc11b4c75f4808";
constexpr const char* kDigestOf8192 = "4448bc4b5b98051a0a8f767b1d69ebcb";
constexpr const char* kDigestOf4096 = "88c3b31b216d705c77b752990f1b55f5";

// Copies by length, so a zero byte inside the string is kept. The version list built further down
// relies on this for its terminators.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Starts a simulated box on loopback, loads the library under test and looks up its exports, so a
// test calls an export and then compares what the box received, what the boot loader stored and
// what the library wrote to disk. Received frames can be cleared, but transfers and log lines pile
// up over a whole test, so loops over cases have to pick out their own part.
class FirmwareUpdateTest : public testing::Test {
protected:
    void SetUp() override {
        // The settings file is in place before the library is loaded. Tests also rewrite it while
        // the library stays loaded and expect the next call to follow the new address.
        WriteSettings(kBoxAddress);
        BoxSimulator::Options options;
        options.address = kBoxAddress;
        sim = std::make_unique<BoxSimulator>(options);
        ASSERT_TRUE(sim->Start());
        box.Install(*sim);
        bootLoader.Install(*sim);
        lib = std::make_unique<testsupport::LoadedLibrary>(PELLORAN32_LIBRARY_PATH);
        // The signatures are written by hand and have to match the exports; the lookup goes by
        // name only, so a mismatch would show up at the call and not here.
        update = lib->Get<int(const char*, const char*)>("PassThruFirmwareUpdate");
        readInfo =
            lib->Get<int(char*, unsigned short*, char*, unsigned short*, unsigned char, unsigned char)>(
                "read_info");
        firstImage = home.Base() / "first.bin";
        secondImage = home.Base() / "second.bin";
        // The two files differ in size and digest, so a transfer shows which of them was picked.
        WriteFile(firstImage, Image(4097));
        WriteFile(secondImage, Image(8192));
    }
    void TearDown() override {
        // The library goes first, so it is unloaded while the simulator it talks to is still
        // running.
        lib.reset();
        sim->Stop();
    }

    // The box address that the exports fall back on; discovery goes to the
    // loopback broadcast address.
    void WriteSettings(const std::string& boxAddress) {
        // The whole file is written anew each time, so webSettings has to be filled before this
        // runs if its lines are to be included. The log file is switched on because the failure
        // tests search it.
        home.WriteSettings("[Settings]\nLogFile=1\nPrintf=0\nUpdateBoxAddress=" + boxAddress +
                           "\nUpdateDiscoveryAddress=127.255.255.255\n" + webSettings);
    }
    static void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
        testsupport::WriteFileText(path, std::string(bytes.begin(), bytes.end()));
    }
    std::string Info(const char* key) const {
        return platform::ReadIniString(home.DataRoot() / "config" / "config.ini", "Info", key, "<none>", 128);
    }
    std::vector<std::string> LogLines() const {
        // The log is scrambled on disk and has to be read with its key. The result holds the lines
        // of earlier calls too, so a caller that wants only new ones notes the count before its
        // call.
        return testsupport::ReadScrambledLogs(home.LogFolder() / "rotate_log", testsupport::kDefaultLogKey);
    }
    // Keeps command and subcommand in the order received. Data and target are dropped, so tests
    // that care about them look at the frames themselves.
    static std::vector<std::pair<uint8_t, uint8_t>> Commands(const std::vector<Frame>& frames) {
        std::vector<std::pair<uint8_t, uint8_t>> out;
        for (const Frame& f : frames)
            out.emplace_back(f.cmd, f.sub);
        return out;
    }

    // The commands with repeats in a row folded: read_info's immediate reads
    // may send a request again when a reply is slow.
    static std::vector<std::pair<uint8_t, uint8_t>> Folded(const std::vector<Frame>& frames) {
        auto commands = Commands(frames);
        // Only neighbours are folded: 21 05, 21 05, 24 07 becomes 21 05, 24 07, while a 21 05 that
        // came back after the 24 07 would stay.
        commands.erase(std::unique(commands.begin(), commands.end()), commands.end());
        return commands;
    }

    struct ReadResult {
        // A status that is neither success nor one of the failure codes, so a result that was not
        // filled in cannot pass for either.
        int status = -1;
        std::string out;
        std::string error;
    };
    // Calls read_info with buffers of its own. outCapacity may be at most 1024, the size of the
    // local buffer, because it is passed on as the capacity without a check.
    ReadResult ReadInfo(unsigned char system, unsigned char alphanumeric, unsigned short outCapacity = 1024) {
        char out[1024];
        char error[256];
        // The text is taken by its reported length and not up to a terminator, so a length that is
        // too large brings '#' characters into the result and the comparison fails.
        std::memset(out, '#', sizeof out);
        // Both length cells work in two directions: they carry the capacity in and the text length
        // out.
        unsigned short outLength = outCapacity;
        unsigned short errorLength = sizeof error;
        ReadResult result;
        result.status = readInfo(out, &outLength, error, &errorLength, system, alphanumeric);
        // Only the buffer that belongs to the outcome is read, since on failure the output and its
        // length are left as they were.
        if (result.status == 0)
            result.out.assign(out, outLength);
        else
            result.error.assign(error, errorLength);
        return result;
    }

    testsupport::TestHome home;
    std::string webSettings;  // further settings lines
    std::unique_ptr<BoxSimulator> sim;
    // bootLoader is constructed from box, so box has to stay declared above it.
    BoxModel box{BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Newer)};
    // The settings come from a lambda run on the spot, because one field differs from the
    // defaults. Without an answer to the identity request 21 03 the update would stop after its
    // first command.
    BootLoaderModel bootLoader{box, [] {
                                   BootLoaderModel::Settings s;
                                   s.answerIdentity = true;
                                   return s;
                               }()};
    std::unique_ptr<testsupport::LoadedLibrary> lib;
    int (*update)(const char*, const char*) = nullptr;
    int (*readInfo)(char*, unsigned short*, char*, unsigned short*, unsigned char, unsigned char) = nullptr;
    std::filesystem::path firstImage;
    std::filesystem::path secondImage;
};

// The box's family picks the file; the boot loader receives exactly that
// image, block by block in order, with its digest, and the info file records
// serial and versions.
TEST_F(FirmwareUpdateTest, FlashesTheFileOfTheBoxsFamily) {
    // Each expected block is a pair of offset and length.
    struct Case {
        const char* name;
        BoxModel::Family family;
        Bytes image;
        const char* digest;
        std::vector<std::pair<uint32_t, uint16_t>> blocks;
    };
    // The 4097 bytes split into 4096 at offset 0 and 1 at offset 4096, the 8192 bytes into two
    // full blocks. Both images thus need two 24 03 commands, and one expected command list serves
    // both cases.
    const Case cases[] = {
        {"newer family: first file",
         BoxModel::Family::Brackwell,
         Image(4097),
         kDigestOf4097,
         {{0, 4096}, {4096, 1}}},
        {"older family: second file",
         BoxModel::Family::Ostrago,
         Image(8192),
         kDigestOf8192,
         {{0, 4096}, {4096, 4096}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = BoxModel::Preset(c.family, BoxModel::Firmware::Newer);
        // The running simulator changes its family here; the next identity reply makes the library
        // choose the other file.
        box.Set(settings);
        sim->ClearReceived();

        ASSERT_EQ(update(firstImage.c_str(), secondImage.c_str()), 0);

        const auto transfers = bootLoader.Transfers();
        ASSERT_FALSE(transfers.empty());
        // Transfers are kept over both cases, so the last one belongs to this case and the first
        // one, read after the loop, to the 4097-byte image.
        const auto& transfer = transfers.back();
        EXPECT_EQ(transfer.name, "J2534.BIN");
        EXPECT_EQ(transfer.announcedSize, c.image.size());
        EXPECT_EQ(transfer.image, c.image);
        EXPECT_EQ(transfer.blocks, c.blocks);
        EXPECT_EQ(transfer.digestText, c.digest);
        EXPECT_TRUE(transfer.verified);

        const auto frames = sim->Received();
        // Identity first, since it decides the file; then 25 05 and the token exchange 25 02 and
        // 25 03, name and size, two blocks and the digest. The closing 21 05 reads the versions
        // that go into the info file.
        const std::vector<std::pair<uint8_t, uint8_t>> expected = {{0x21, 0x03}, {0x25, 0x05}, {0x25, 0x02},
                                                                   {0x25, 0x03}, {0x24, 0x02}, {0x24, 0x03},
                                                                   {0x24, 0x03}, {0x24, 0x04}, {0x21, 0x05}};
        ASSERT_EQ(Commands(frames), expected);
        EXPECT_EQ(frames[1].data, Bytes{0x02});
        EXPECT_EQ(frames[2].data, Bytes{0x02});
        const auto token = bootLoader.Get().token;
        // The client hands back the four token bytes it got in the reply to 25 02, after the same
        // leading 02.
        EXPECT_EQ(frames[3].data, (Bytes{0x02, token[0], token[1], token[2], token[3]}));
        // The length 0x0A counts the nine characters of the name and its terminating zero. The
        // four size bytes follow, highest first; the two zeros already here are the upper half,
        // which holds for images below 65536 bytes. 4097 ends as 00 00 10 01, 8192 as 00 00 20 00.
        Bytes nameAndSize = {0x00, 0x0A, 'J', '2', '5', '3', '4', '.', 'B', 'I', 'N', 0x00, 0x00, 0x00};
        nameAndSize.push_back(static_cast<uint8_t>(c.image.size() >> 8));
        nameAndSize.push_back(static_cast<uint8_t>(c.image.size() & 0xFF));
        EXPECT_EQ(frames[4].data, nameAndSize);
        for (const Frame& f : frames)
            EXPECT_EQ(f.target, 0xF0);

        // The serial is compared with the preset of the current family, so a value left over from
        // the case before would be noticed if the presets differ.
        EXPECT_EQ(Info("FirmwareSN"), settings.serial);
        EXPECT_EQ(Info("FirmwareVersion"), "23.12");  // V23.12 without its first character
        EXPECT_EQ(Info("DllVersion"), "01.16");
        EXPECT_EQ(Info("ApiVersion"), "04.04");
    }
    // The last block of 4097 bytes: offset 4096, length 1, the byte.
    const auto first = bootLoader.Transfers().front();
    EXPECT_EQ(first.blocks.back(), (std::pair<uint32_t, uint16_t>{4096, 1}));
}

// A box that answers the discovery broadcast is flashed at the address it
// answered from, not at the configured one. The system's adapter list leaves
// loopback out, so this runs the library's code in this process with a list
// that names loopback.
TEST_F(FirmwareUpdateTest, FlashesTheBoxThatAnswersDiscovery) {
    // With a dead address configured, the update can succeed only through the address that
    // discovery finds.
    WriteSettings("127.0.0.9");  // nothing listens there
    platform::SetAdapterListSource([] {
        platform::NetworkAdapter adapter;
        adapter.Name = "lo";
        adapter.Description = "lo (RNDIS stand-in)";
        adapter.Ipv4Addresses = {"127.0.0.1"};
        return std::vector<platform::NetworkAdapter>{adapter};
    });
    boxsim::DiscoveryResponder responder(kBoxAddress);
    std::string error;
    ASSERT_TRUE(responder.Start(&error)) << error;

    EXPECT_EQ(pelloran32::UpdateFirmwareFromFile(firstImage.c_str(), secondImage.c_str()), 0);
    // The test does not fix how often the library broadcasts, so one answer or more will do.
    EXPECT_GE(responder.Answered(), 1);
    ASSERT_FALSE(bootLoader.Transfers().empty());
    EXPECT_TRUE(bootLoader.Transfers().back().verified);
    // The source is global to this process. It is put back so that later tests do not get the list
    // that holds loopback only.
    platform::SetAdapterListSource(nullptr);
}

// Every failure returns 9 with its log line, and nothing more reaches the
// box after it; no info file is written.
TEST_F(FirmwareUpdateTest, FailuresReturnNineAndStopTheTransfer) {
    const std::string missing = (home.Base() / "missing.bin").string();
    // The paths are named strings because the cases keep bare pointers into them; a temporary
    // would be gone before the loop runs.
    const std::string empty = (home.Base() / "empty.bin").string();
    WriteFile(empty, {});
    const std::string first = firstImage.string();
    const std::string second = secondImage.string();
    // The file is opened only after the box has named its family, so even a missing or empty file
    // leaves one 21 03 at the box.
    const std::vector<std::pair<uint8_t, uint8_t>> untilIdentity = {{0x21, 0x03}};
    const std::vector<std::pair<uint8_t, uint8_t>> untilToken = {{0x21, 0x03}, {0x25, 0x05}, {0x25, 0x02}};

    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* path1;
        const char* path2;
        const char* logLine;
        std::vector<std::pair<uint8_t, uint8_t>> commands;
    };
    // Some log texts serve more than one failure: "connect server timeout" ends in 00 when no
    // connection was made and in 01 when the file could not be opened. The spaces after "iRet:"
    // differ between the lines and are part of the match.
    const Case cases[] = {
        {"no box at the address",
         [&] { WriteSettings("127.0.0.9"); },
         first.c_str(),
         second.c_str(),
         "PassThruFirmwareUpdate connect server timeout iRet: 00",
         {}},
        {"silent box",
         [&] {
             // The box still takes the connection and records the request but sends no reply, so
             // 21 03 appears in the expected commands, unlike in the case with no box.
             BoxSimulator::Faults faults;
             faults.silence = true;
             sim->SetFaults(faults);
         },
         first.c_str(), second.c_str(), "PassThruFirmwareUpdate RecvData timeout iRet:  00", untilIdentity},
        {"missing file", [] {}, missing.c_str(), second.c_str(),
         "PassThruFirmwareUpdate connect server timeout iRet: 01", untilIdentity},
        {"null paths", [] {}, nullptr, nullptr, "PassThruFirmwareUpdate connect server timeout iRet: 01",
         untilIdentity},
        {"empty file", [] {}, empty.c_str(), second.c_str(),
         "PassThruFirmwareUpdate read file error iRet: 00", untilIdentity},
        {"token refused (65 02 03)",
         [&] {
             // Replaces the handler of this one command. The first data byte is 03 where a good
             // reply has 02, and the same byte turns up at the end of the log line.
             sim->SetHandler(0x25, 0x02, [](const Frame& r) {
                 return std::vector<Frame>{boxsim::Reply(r, {0x03, 1, 2, 3, 4})};
             });
         },
         first.c_str(), second.c_str(), "PassThruFirmwareUpdate RecvData error iRet:  03", untilToken},
        {"second block refused",
         [&] {
             auto s = bootLoader.Get();
             s.blockFault = BootLoaderModel::BlockFault::Refuse;
             // Blocks count from 0, so 1 is the single byte at offset 4096. The expected list ends
             // with two 24 03: the first is accepted, the second is refused and not sent again.
             s.faultBlock = 1;
             bootLoader.Set(s);
         },
         first.c_str(),
         second.c_str(),
         "PassThruFirmwareUpdate RecvData error iRet:  01",
         {{0x21, 0x03}, {0x25, 0x05}, {0x25, 0x02}, {0x25, 0x03}, {0x24, 0x02}, {0x24, 0x03}, {0x24, 0x03}}},
        {"digest refused by the box",
         [&] {
             auto s = bootLoader.Get();
             // The blocks are still acknowledged and the damage shows only when the digest is
             // compared. The refusal of 24 04 then keeps the closing 21 05 from being sent.
             s.corruptStore = true;
             bootLoader.Set(s);
         },
         first.c_str(),
         second.c_str(),
         "PassThruFirmwareUpdate RecvData error iRet:  01",
         {{0x21, 0x03},
          {0x25, 0x05},
          {0x25, 0x02},
          {0x25, 0x03},
          {0x24, 0x02},
          {0x24, 0x03},
          {0x24, 0x03},
          {0x24, 0x04}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Address, faults, handlers and boot loader settings go back to normal before each case.
        // arrange has to come after them, or the reset would undo it.
        WriteSettings(kBoxAddress);
        sim->SetFaults({});
        box.Install(*sim);
        bootLoader.Install(*sim);
        BootLoaderModel::Settings fresh;
        fresh.answerIdentity = true;
        bootLoader.Set(fresh);
        c.arrange();
        sim->ClearReceived();
        // Several cases expect the same text, so only lines added by this call may count;
        // otherwise an earlier case could satisfy a later one.
        const size_t linesBefore = LogLines().size();

        EXPECT_EQ(update(c.path1, c.path2), 9);

        EXPECT_EQ(Commands(sim->Received()), c.commands);
        const auto lines = LogLines();
        bool found = false;
        for (size_t i = linesBefore; i < lines.size(); ++i)
            found = found || lines[i].find(c.logLine) != std::string::npos;
        EXPECT_TRUE(found) << c.logLine;
    }
    // Checked once at the end, which is enough because no call in this test succeeds and a file
    // written by one case would still be there.
    EXPECT_FALSE(std::filesystem::exists(home.DataRoot() / "config" / "config.ini"));
    for (const auto& transfer : bootLoader.Transfers())
        EXPECT_FALSE(transfer.verified);
}

// A named pipe in the image's place is a file that cannot be opened: the
// update fails with that line instead of waiting for a writer.
TEST_F(FirmwareUpdateTest, AFifoInPlaceOfTheImageIsNotOpened) {
    // The pipe takes the path where SetUp wrote the first image, the file that this box's family
    // selects.
    const testsupport::FifoFile fifo(firstImage);
    const std::string first = firstImage.string();
    const std::string second = secondImage.string();
    // The result is empty if the call has not returned within the limit, so a blocked open ends as
    // a failed assertion and not as a test run that hangs.
    const auto result = testsupport::ReturnsWithin(
        std::chrono::seconds(60), [&] { return update(first.c_str(), second.c_str()); }, fifo);
    ASSERT_TRUE(result.has_value()) << "the update waited on the FIFO";
    EXPECT_EQ(*result, 9);
    // The identity request is sent before the path is opened, so it is the only command to arrive.
    EXPECT_EQ(Commands(sim->Received()), (std::vector<std::pair<uint8_t, uint8_t>>{{0x21, 0x03}}));
    const auto lines = LogLines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               return line.find("PassThruFirmwareUpdate connect server timeout iRet: 01") !=
                                      std::string::npos;
                           }),
              lines.end());
}

// read_info's text: the seven keys in their order, each value quoted, from
// the system side (2C 0A on port 22400), the main unit's serial and versions
// and, after the restart with 24 07, the alphanumeric serial.
TEST_F(FirmwareUpdateTest, ReadInfoGivesQuotedPairs) {
    auto settings = box.Get();
    settings.systemVersion = "2.0.7-20240611";
    settings.systemBuild = "SYS_5.10.1.3-20240611";
    settings.snText = "ABCDEF123456";
    box.Set(settings);

    const ReadResult result = ReadInfo(1, 1);

    ASSERT_EQ(result.status, 0) << result.error;
    // The text is a run of pairs without braces and ends in a comma. Comparing it whole fixes the
    // order of the keys as well.
    EXPECT_EQ(result.out,
              "\"digit_sn\":\"987654321012\",\"alphanumeric_sn\":\"ABCDEF123456\",\"j2534_ver\":\"V23.12\","
              "\"dl_ver\":\"HW2.10\",\"app_ver\":\"2.0.7\",\"sys_ver\":\"5.10.1.3\",\"dll_ver\":\"01.16\",");
    // The system side is reached over a link of its own and with target F1, so its frames are
    // looked up apart from those of the main unit.
    const auto system = sim->Received(BoxSimulator::Link::Probe);
    ASSERT_FALSE(system.empty());
    EXPECT_EQ(system[0].target, 0xF1);
    EXPECT_EQ(Folded(system), (std::vector<std::pair<uint8_t, uint8_t>>{{0x2C, 0x0A}}));
    EXPECT_EQ(
        Folded(sim->Received(BoxSimulator::Link::Main)),
        (std::vector<std::pair<uint8_t, uint8_t>>{{0x21, 0x03}, {0x21, 0x05}, {0x24, 0x07}, {0x21, 0x33}}));
}

TEST_F(FirmwareUpdateTest, ReadInfoWithoutFlagsUsesTheMainUnitOnly) {
    // Values that were not asked for stay as empty strings; their keys are not left out.
    const std::string mainOnly =
        "\"digit_sn\":\"987654321012\",\"alphanumeric_sn\":\"\",\"j2534_ver\":\"V23.12\",\"dl_ver\":\"HW2."
        "10\","
        "\"app_ver\":\"\",\"sys_ver\":\"\",\"dll_ver\":\"01.16\",";
    struct Case {
        const char* name;
        unsigned char system;
        unsigned char alphanumeric;
        unsigned short capacity;
        std::string expected;
    };
    // A flag of 2 behaves like 0. With a capacity of 10 the text ends after "digit_sn" and its two
    // quotes, 8 + 2 characters, and the status is still 0.
    const Case cases[] = {
        {"flags 0", 0, 0, 1024, mainOnly},
        {"flags count only when 1", 2, 2, 1024, mainOnly},
        {"text cut to the capacity", 0, 0, 10, "\"digit_sn\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->ClearReceived();
        const ReadResult result = ReadInfo(c.system, c.alphanumeric, c.capacity);
        ASSERT_EQ(result.status, 0) << result.error;
        EXPECT_EQ(result.out, c.expected);
        // Without the system flag no request may go out on the system side's link.
        EXPECT_TRUE(sim->Received(BoxSimulator::Link::Probe).empty());
    }
}

// A version list of four entries leaves both versions empty after two passes.
TEST_F(FirmwareUpdateTest, ReadInfoWithAShortVersionListLeavesVersionsEmpty) {
    sim->SetHandler(0x21, 0x05, [](const Frame& r) {
        Bytes data;
        for (const char* text : {"Brackwell", "HW2.10", "BL1.07", "987654321012"}) {
            // Each entry is a zero byte, a length byte and the text with its terminator, which the
            // length includes: "HW2.10" is sent as 00 07, six characters and a zero.
            const Bytes bytes = Text(std::string(text) + '\0');
            data.push_back(0);
            data.push_back(static_cast<uint8_t>(bytes.size()));
            data.insert(data.end(), bytes.begin(), bytes.end());
        }
        return std::vector<Frame>{boxsim::Reply(r, data)};
    });

    const ReadResult result = ReadInfo(0, 0);

    ASSERT_EQ(result.status, 0) << result.error;
    // dl_ver stays empty although "HW2.10" is in the list: a list that is too short yields neither
    // version. The call still reports success.
    EXPECT_NE(result.out.find("\"j2534_ver\":\"\",\"dl_ver\":\"\","), std::string::npos) << result.out;
    const auto commands = Commands(sim->Received());
    // The first short list makes read_info ask once more, and after the second it gives up.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), std::pair<uint8_t, uint8_t>{0x21, 0x05}), 2);
}

// No box: the error text, cut to the capacity, after the connection attempts
// of 10 s; the output is not written.
TEST_F(FirmwareUpdateTest, ReadInfoWithoutBoxFails) {
    WriteSettings("127.0.0.9");
    char out[64];
    std::memset(out, '#', sizeof out);
    unsigned short outLength = sizeof out;
    char error[5];
    unsigned short errorLength = sizeof error;

    EXPECT_EQ(readInfo(out, &outLength, error, &errorLength, 0, 0), kTextFailure);
    // The capacity of 5 is used in full by the text, with no room kept for a terminator, so the
    // string has to be built from the length.
    EXPECT_EQ(std::string(error, errorLength), "get_c");
    // On failure the output's length cell still holds the capacity and is not set to 0.
    EXPECT_EQ(outLength, sizeof out);
    EXPECT_EQ(out[0], '#');

    // A null error buffer leaves its length alone.
    errorLength = 77;
    // This call goes through the connection attempts again, so the test takes their time twice.
    EXPECT_EQ(readInfo(out, &outLength, nullptr, &errorLength, 0, 0), kTextFailure);
    EXPECT_EQ(errorLength, 77);
}

// ---- update_alphanumeric: firmwares from the web into the boot loader ----

class AlphanumericUpdateTest : public FirmwareUpdateTest {
protected:
    // Twelve letters and digits, the form that the serial check accepts. The expected body of the
    // list request repeats it.
    static constexpr const char* kSerial = "ABCDEF123456";

    void SetUp() override {
        // The directory, the environment and webSettings are prepared before the base SetUp, which
        // writes the settings file and loads the library.
        std::filesystem::create_directories(home.Base() / "program");
        ::setenv("PELLORAN_PROGRAM_DIR", (home.Base() / "program").c_str(), 1);
        ::setenv("no_proxy", "*", 1);  // loopback requests never go to a proxy
        // Primary and fallback list address lead to the same server, so a fallback request shows
        // up as a second request for the same path.
        webSettings = "FirmwareListUrl=" + web.Url() + "\nFirmwareListFallbackUrl=" + web.Url() +
                      "\nFirmwareInfoUrl=" + web.Url("/info") + "\n";
        FirmwareUpdateTest::SetUp();
        updateAlphanumeric =
            lib->Get<int(const char*, const char*, int, char*, unsigned short*)>("update_alphanumeric");
        // Exactly one block, so each flashed image accounts for one 24 03.
        const Bytes image = Image(4096);
        testsupport::CannedHttpResponse info;
        // The digest has to be that of the served bytes. Both listed firmwares get this same
        // answer and image, so only the file name tells their transfers apart.
        info.body = R"({"version":"2.1","downloadUrlUS":")" + web.Url("/img.bin") + R"(","md5":")" +
                    kDigestOf4096 + R"("})";
        web.Serve("/info", info);
        testsupport::CannedHttpResponse bytes;
        bytes.body.assign(image.begin(), image.end());
        web.Serve("/img.bin", bytes);
        // The order of the list is the order of flashing: softType 3 arrives at the boot loader as
        // J2534.BIN and softType 1 as DOWNLOAD.BIN.
        ListFirmwares(
            R"({"softType":"3","firmwareDisplayName":"Main"},{"softType":"1","firmwareDisplayName":"DL"})");
    }
    // Takes the inside of the JSON array, with commas between the items; an empty string gives an
    // empty list. A later call replaces the list that SetUp served.
    void ListFirmwares(const std::string& items) {
        testsupport::CannedHttpResponse list;
        list.body = R"({"code":0,"result":[)" + items + "]}";
        web.Serve("/api/api/publicSoftInfo/getPublicSoftListBySn", list);
    }
    // Every line of the debug log.
    std::string DebugLog() const {
        std::string text;
        for (const auto& file : testsupport::FilesUnder(home.LogFolder() / "debug_log"))
            text += testsupport::ReadFileText(file);
        return text;
    }

    // Destroyed only after TearDown has unloaded the library, so the server is there for as long
    // as the library is loaded.
    testsupport::LocalHttpServer web;
    int (*updateAlphanumeric)(const char*, const char*, int, char*, unsigned short*) = nullptr;
};

// Two listed firmwares: each is downloaded and flashed after its own switch
// into the boot loader and reconnection; the progress runs over both.
TEST_F(AlphanumericUpdateTest, FlashesEveryListedFirmware) {
    char error[128] = {};
    unsigned short errorLength = sizeof error;

    ASSERT_EQ(updateAlphanumeric(kSerial, kBoxAddress, 22488, error, &errorLength), 0)
        << std::string(error, errorLength);

    const auto transfers = bootLoader.Transfers();
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].name, "J2534.BIN");
    EXPECT_EQ(transfers[1].name, "DOWNLOAD.BIN");
    for (const auto& transfer : transfers) {
        EXPECT_EQ(transfer.image, Image(4096));
        EXPECT_EQ(transfer.digestText, kDigestOf4096);
        EXPECT_TRUE(transfer.verified);
    }
    // One round per firmware: the switch 24 07, the boot check 21 14 on the new connection, the
    // token exchange, name and size, the single block and the digest. The list is doubled below
    // because the second firmware repeats all of it.
    const std::vector<std::pair<uint8_t, uint8_t>> oneImage = {
        {0x24, 0x07}, {0x21, 0x14}, {0x25, 0x02}, {0x25, 0x03}, {0x24, 0x02}, {0x24, 0x03}, {0x24, 0x04}};
    auto both = oneImage;
    both.insert(both.end(), oneImage.begin(), oneImage.end());
    EXPECT_EQ(Commands(sim->Received()), both);
    EXPECT_EQ(sim->Stats().connections, 3u);  // the first and one after each 24 07

    const auto lists = web.RequestsFor("/api/api/publicSoftInfo/getPublicSoftListBySn");
    // The primary address gave a usable list, so the fallback was not asked.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].body, R"({"sn":"ABCDEF123456"})");
    const std::string log = DebugLog();
    // The first number in the brackets carries on from image to image, 4096 and then 8192, while
    // the one after the slash stays the size of one image.
    EXPECT_NE(log.find("update: 1 (4096 / 4096 )"), std::string::npos);
    EXPECT_NE(log.find("update: 2 (8192 / 4096 )"), std::string::npos);
}

TEST_F(AlphanumericUpdateTest, FailuresGiveTheirTextCutToTheBuffer) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* serial;
        unsigned short capacity;
        std::string text;
        std::vector<std::pair<uint8_t, uint8_t>> commands;
    };
    // A bad serial is refused before any command is sent. The switch failure quotes the box's
    // reply in hex, with a space after each byte, the last one included.
    const Case cases[] = {
        {"serial of three characters", [] {}, "ABC", 128, "sn is not right", {}},
        {"text cut to a capacity of 5", [] {}, "ABC", 5, "sn is", {}},
        {"switch refused (64 07 05)",
         [&] {
             sim->SetHandler(0x24, 0x07,
                             [](const Frame& r) { return std::vector<Frame>{boxsim::Reply(r, {0x05})}; });
         },
         kSerial,
         128,
         "24 07 failure:[64 07 05 ]",
         {{0x24, 0x07}}},
        {"digest refused by the box",
         [&] {
             auto s = bootLoader.Get();
             s.corruptStore = true;
             bootLoader.Set(s);
         },
         kSerial,
         128,
         "checksum failure",
         {{0x24, 0x07}, {0x21, 0x14}, {0x25, 0x02}, {0x25, 0x03}, {0x24, 0x02}, {0x24, 0x03}, {0x24, 0x04}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the 24 07 handler that the refused switch replaced; with it still in place,
        // the digest case would stop at its first command.
        bootLoader.Install(*sim);
        c.arrange();
        sim->ClearReceived();
        char error[128];
        unsigned short errorLength = c.capacity;

        EXPECT_EQ(updateAlphanumeric(c.serial, kBoxAddress, 22488, error, &errorLength), kTextFailure);

        // The buffer is not cleared between cases, so the text may be read only as far as the
        // returned length.
        EXPECT_EQ(std::string(error, errorLength), c.text);
        EXPECT_EQ(Commands(sim->Received()), c.commands);
    }
    // A null error buffer leaves the length cell alone.
    unsigned short errorLength = 77;
    EXPECT_EQ(updateAlphanumeric("ABC", kBoxAddress, 22488, nullptr, &errorLength), kTextFailure);
    EXPECT_EQ(errorLength, 77);
}

TEST_F(AlphanumericUpdateTest, EmptyListFlashesNothing) {
    ListFirmwares("");
    // Both the error buffer and its length cell may be null here, as nothing fails.
    EXPECT_EQ(updateAlphanumeric(kSerial, kBoxAddress, 22488, nullptr, nullptr), 0);
    // Not even the switch 24 07 is sent, so the box is not restarted for nothing.
    EXPECT_TRUE(sim->Received().empty());
    EXPECT_EQ(web.RequestsFor("/api/api/publicSoftInfo/getPublicSoftListBySn").size(),
              2u);  // primary, fallback
}

}  // namespace
