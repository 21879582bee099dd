// A J2534 session through the loaded library against the box simulator over
// loopback: the open sequence for each kind of box, connect and disconnect
// through the exports, close, and the local responder.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "include/j2534/j2534_v0404.h"
#include "tests/support/Api0404.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/OwnProcess.h"
#include "tests/support/PtyPair.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/ChannelModel.h"
#include "tools/boxsim/FilterModel.h"
#include "tools/boxsim/IoctlModel.h"
#include "tools/boxsim/VehicleModel.h"

namespace {

using boxsim::BoxModel;
using boxsim::BoxSimulator;
using boxsim::ChannelModel;
using Command = std::pair<uint8_t, uint8_t>;
using namespace std::chrono_literals;

class SessionTest : public testing::Test {
protected:
    void SetUp() override {
        home.WriteSettings("[Settings]\nTransferType=1\nAddr=16777343\nLogFile=0\nPrintf=0\n");
        ASSERT_TRUE(sim.Start());
        box.Install(sim);
        channels.Install(sim);
        lib = std::make_unique<testsupport::LoadedLibrary>(PELLORAN32_LIBRARY_PATH);
        api = std::make_unique<api0404::Api>(*lib);
    }
    void TearDown() override {
        api.reset();
        lib.reset();  // unloads: deletes the device objects before the simulator stops
        sim.Stop();
    }

    void UseBox(BoxModel::Settings settings) { box.Set(std::move(settings)); }

    static std::vector<Command> Commands(const std::vector<boxsim::Frame>& frames) {
        std::vector<Command> out;
        for (const auto& f : frames)
            out.emplace_back(f.cmd, f.sub);
        return out;
    }

    testsupport::TestHome home;
    BoxSimulator sim;
    BoxModel box{BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Newer)};
    ChannelModel channels;
    std::unique_ptr<testsupport::LoadedLibrary> lib;
    std::unique_ptr<api0404::Api> api;
};

// Which box commands the full open sends, by the box's mode and firmware.
TEST_F(SessionTest, FullOpenSendsTheSequenceOfTheBoxsMode) {
    struct Case {
        const char* name;
        BoxModel::Family family;
        BoxModel::Firmware firmware;
        uint8_t mode;
        std::vector<Command> main;  // after the probe's 21 33
    };
    const Case cases[] = {
        {"mode 0: firmware info, no reset",
         BoxModel::Family::Brackwell,
         BoxModel::Firmware::Newer,
         0,
         {{0x21, 0x14}, {0x21, 0x05}, {0x21, 0x33}, {0x21, 0x05}, {0x21, 0x1F}}},
        {"mode 1: reset, serial, mode command",
         BoxModel::Family::Brackwell,
         BoxModel::Firmware::Newer,
         1,
         {{0x21, 0x14}, {0x25, 0x05}, {0x21, 0x33}, {0x21, 0x05}, {0x21, 0x1F}}},
        {"mode 2, new firmware: identity then self reset",
         BoxModel::Family::Brackwell,
         BoxModel::Firmware::Newer,
         2,
         {{0x21, 0x14}, {0x40, 0x01}, {0x25, 0x05}}},
        {"mode 2, older firmware: identity, reset, serial, mode command",
         BoxModel::Family::Ostrago,
         BoxModel::Firmware::Older,
         2,
         {{0x21, 0x14}, {0x40, 0x01}, {0x25, 0x05}, {0x21, 0x33}, {0x21, 0x05}, {0x21, 0x16}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = BoxModel::Preset(c.family, c.firmware);
        settings.mode = c.mode;
        settings.modeAfterReset = 1;
        UseBox(settings);
        sim.ClearReceived();
        unsigned long id = 0;
        ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR) << api->LastErrorText();
        EXPECT_EQ(id, 1u);
        auto main = Commands(sim.Received(BoxSimulator::Link::Main));
        ASSERT_FALSE(main.empty());
        EXPECT_EQ(main.front(), Command(0x21, 0x33));  // the serial probe
        main.erase(main.begin());
        EXPECT_EQ(main, c.main);
        EXPECT_EQ(Commands(sim.Received(BoxSimulator::Link::Probe)), (std::vector<Command>{{0x2C, 0x2F}}));
        ASSERT_EQ(api->Close(id), STATUS_NOERROR);
    }
}

TEST_F(SessionTest, FamilyFourSerialTakesTheShortOpen) {
    auto settings = BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Newer);
    settings.snText = "9ML1E0012345";
    UseBox(settings);
    unsigned long id = 0;
    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR);
    // The identity read only: no boot status, reset or mode command, no
    // diagnosis query and no responder.
    EXPECT_EQ(Commands(sim.Received(BoxSimulator::Link::Main)),
              (std::vector<Command>{{0x21, 0x33}, {0x40, 0x01}}));
    EXPECT_TRUE(sim.Received(BoxSimulator::Link::Probe).empty());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{AF_INET, htons(22401), {htonl(INADDR_LOOPBACK)}, {}};
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_EQ(api->Close(id), STATUS_NOERROR);
}

TEST_F(SessionTest, ArgumentAndStateErrors) {
    EXPECT_EQ(api->Open(nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(api->Close(1), ERR_DEVICE_NOT_OPEN);
    unsigned long id = 0;
    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR);
    unsigned long again = 0;
    EXPECT_EQ(api->Open(nullptr, &again), ERR_DEVICE_IN_USE);
    EXPECT_EQ(api->LastErrorText(), "Device is currently open.");
    EXPECT_EQ(api->LastErrorText(), "USER_ERR_NO_ERROR");
    char fw[80], dll[80], apiVersion[80];
    EXPECT_EQ(api->ReadVersion(id, nullptr, dll, apiVersion), ERR_NULL_PARAMETER);
    EXPECT_EQ(api->ReadVersion(id + 5, fw, dll, apiVersion), ERR_INVALID_DEVICE_ID);
    // Closing another DeviceID: 26, and the open session goes on until its
    // own close.
    EXPECT_EQ(api->Close(0), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(api->Close(id), STATUS_NOERROR);
    EXPECT_EQ(api->Close(id), ERR_DEVICE_NOT_OPEN);
    EXPECT_EQ(api->Connect(id, CAN, 0, 500000, &again), ERR_DEVICE_NOT_OPEN);
}

TEST_F(SessionTest, ReadVersionReportsTheBoxOnceAndTheLibraryVersions) {
    unsigned long id = 0;
    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR);
    char fw[80] = {}, dll[80] = {}, apiVersion[80] = {};
    sim.ClearReceived();
    ASSERT_EQ(api->ReadVersion(id, fw, dll, apiVersion), STATUS_NOERROR);
    EXPECT_STREQ(dll, "01.16");
    EXPECT_STREQ(apiVersion, "04.04");
    EXPECT_STREQ(fw, "23.12");  // five characters from data byte 12 of the 40 01 reply
    ASSERT_EQ(api->ReadVersion(id, fw, dll, apiVersion), STATUS_NOERROR);
    EXPECT_EQ(Commands(sim.Received(BoxSimulator::Link::Main)), (std::vector<Command>{{0x40, 0x01}}));
    EXPECT_EQ(api->Close(id), STATUS_NOERROR);
}

// A version read the box leaves unanswered is not kept: the next read asks
// the box again. What a read keeps serves only the rest of its session; the
// next session asks its own box, which may carry another firmware.
TEST_F(SessionTest, ReadVersionKeepsOnlyAnAnswerAndOnlyForItsSession) {
    auto versionRequests = [this] {
        const auto main = Commands(sim.Received(BoxSimulator::Link::Main));
        return std::count(main.begin(), main.end(), Command(0x40, 0x01));
    };
    char fw[80] = {}, dll[80] = {}, apiVersion[80] = {};
    unsigned long id = 0;
    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR) << api->LastErrorText();
    BoxSimulator::Faults silent;
    silent.silence = true;
    sim.SetFaults(silent);
    EXPECT_EQ(api->ReadVersion(id, fw, dll, apiVersion), ERR_TIMEOUT);
    EXPECT_STREQ(fw, "V00.00");
    sim.SetFaults({});

    struct Session {
        const char* firmware;  // what the box carries
        const char* reported;  // five characters from data byte 12 of the 40 01 reply
    };
    const Session sessions[] = {{"V23.12", "23.12"}, {"V24.01", "24.01"}};
    for (const Session& session : sessions) {
        SCOPED_TRACE(session.firmware);
        if (id == 0) {  // the sessions after the first
            BoxModel::Settings settings = box.Get();
            settings.firmwareVersion = session.firmware;
            UseBox(settings);
            ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR) << api->LastErrorText();
        }
        sim.ClearReceived();
        for (int read = 0; read < 2; ++read) {
            ASSERT_EQ(api->ReadVersion(id, fw, dll, apiVersion), STATUS_NOERROR) << read;
            EXPECT_STREQ(fw, session.reported) << read;
        }
        EXPECT_EQ(versionRequests(), 1);
        ASSERT_EQ(api->Close(id), STATUS_NOERROR);
        id = 0;
    }
}

TEST_F(SessionTest, SilentBoxFailsTheOpen) {
    BoxSimulator::Faults silent;
    silent.silence = true;
    sim.SetFaults(silent);
    unsigned long id = 0;
    const auto start = std::chrono::steady_clock::now();
    const long status = api->Open(nullptr, &id);
    EXPECT_EQ(status, 9);  // three boot-status reads time out
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // The failed open left the library closed: a new open may follow.
    sim.SetFaults({});
    EXPECT_EQ(api->Open(nullptr, &id), STATUS_NOERROR);
    EXPECT_EQ(api->Close(id), STATUS_NOERROR);
}

// An open that fails because the box stalls leaves nothing that refuses the
// next one: once the box answers again, an open with *pDeviceID 0 (as a
// plain application's variable holds) starts a session as a first one does.
struct StalledOpenCase {
    const char* name;
    enum class Stall {
        // Silent from the serial probe on.
        SilentFromTheStart,
        // Silent from the request after the boot status of a box in mode 0
        // (its firmware information) on.
        SilentPartWay,
        // Stopped there for longer than the open waits, then going on: the
        // held answers go out late, the retry's behind them.
        StoppedPartWay,
    } stall;
    long status;

    friend void PrintTo(const StalledOpenCase& c, std::ostream* os) { *os << c.name; }
};

class StalledOpenTest : public SessionTest, public testing::WithParamInterface<StalledOpenCase> {};

TEST_P(StalledOpenTest, ARetryOpensOnceTheBoxAnswers) {
    using Stall = StalledOpenCase::Stall;
    const StalledOpenCase& c = GetParam();
    BoxSimulator::Faults silent;
    silent.silence = true;
    if (c.stall == Stall::SilentFromTheStart) {
        sim.SetFaults(silent);
    } else {
        BoxModel::Settings settings =
            BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Newer);
        settings.mode = 0;
        UseBox(settings);
        auto stalled = std::make_shared<std::atomic<bool>>(false);
        sim.SetHandler(0x21, 0x14, [this, stalled, silent, stall = c.stall](const boxsim::Frame& request) {
            // This answer still goes out.
            if (!stalled->exchange(true)) {
                if (stall == Stall::SilentPartWay)
                    sim.SetFaults(silent);
                else
                    sim.StallFor(2500ms);
            }
            return box.Answer(request);
        });
    }
    unsigned long id = 0;
    EXPECT_EQ(api->Open(nullptr, &id), c.status);
    sim.SetFaults({});

    unsigned long retry = 0, can = 0;
    ASSERT_EQ(api->Open(nullptr, &retry), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_EQ(retry, 1u);
    ASSERT_EQ(api->Connect(retry, CAN, 0, 500000, &can), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_EQ(can, 0x01000005u);
    EXPECT_EQ(api->Close(retry), STATUS_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Retries, StalledOpenTest,
    testing::Values(
        StalledOpenCase{"StalledFromTheStart", StalledOpenCase::Stall::SilentFromTheStart, ERR_TIMEOUT},
        StalledOpenCase{"StalledPartWay", StalledOpenCase::Stall::SilentPartWay, ERR_FAILED},
        StalledOpenCase{"StoppedPartWayAndGoingOn", StalledOpenCase::Stall::StoppedPartWay, ERR_FAILED}),
    [](const testing::TestParamInfo<StalledOpenCase>& info) { return std::string(info.param.name); });

TEST_F(SessionTest, BootStatusIsRetriedAndAFailingResetEndsTheOpenAfterThreeTries) {
    // The first two boot-status reads go unanswered; the third is answered.
    std::atomic<int> bootReads{0};
    sim.SetHandler(0x21, 0x14, [&bootReads, this](const boxsim::Frame& request) {
        return ++bootReads < 3 ? std::vector<boxsim::Frame>{} : box.Answer(request);
    });
    // The reset is never answered.
    std::atomic<int> resets{0};
    sim.SetHandler(0x25, 0x05, [&resets](const boxsim::Frame&) {
        ++resets;
        return std::vector<boxsim::Frame>{};
    });
    unsigned long id = 0;
    EXPECT_EQ(api->Open(nullptr, &id), 9);
    EXPECT_EQ(bootReads, 3);
    EXPECT_EQ(resets, 3);
    EXPECT_EQ(api->Close(id), ERR_DEVICE_NOT_OPEN);  // the failed open left the library closed
}

// The diagnosis-mode answer never fails the open; "remote" makes the box
// refuse the Ethernet channel, the other answers leave it available.
TEST_F(SessionTest, DiagnosisAnswers) {
    struct Case {
        const char* name;
        BoxModel::Diagnosis diagnosis;
        long ethernet;
    };
    const Case cases[] = {
        {"local", BoxModel::Diagnosis::Local, STATUS_NOERROR},
        {"not J2534", BoxModel::Diagnosis::NotJ2534, STATUS_NOERROR},
        {"remote", BoxModel::Diagnosis::Remote, ERR_NOT_SUPPORTED},
        // A refused answer leaves the mode as the last answer set it.
        {"not J2534 after remote", BoxModel::Diagnosis::NotJ2534, ERR_NOT_SUPPORTED},
        {"older local answer 08", BoxModel::Diagnosis::LocalShort, STATUS_NOERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Newer);
        settings.diagnosis = c.diagnosis;
        UseBox(settings);
        unsigned long id = 0, channel = 0;
        ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR);
        EXPECT_EQ(api->Connect(id, 0x8013, 0, 0, &channel), c.ethernet);
        EXPECT_EQ(api->Close(id), STATUS_NOERROR);
    }
}

TEST_F(SessionTest, RemoteDiagnosisRefusesTheEthernetChannel) {
    auto settings = BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Newer);
    settings.diagnosis = BoxModel::Diagnosis::Remote;
    UseBox(settings);
    unsigned long id = 0, channel = 0;
    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR);
    EXPECT_EQ(api->Connect(id, 0x8013, 0, 0, &channel), ERR_NOT_SUPPORTED);
    EXPECT_EQ(api->Close(id), STATUS_NOERROR);
}

TEST_F(SessionTest, ConnectChecksAndSlots) {
    unsigned long id = 0;
    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR);
    struct Refusal {
        const char* name;
        unsigned long protocol, flags, baud;
        long status;
    };
    const Refusal refusals[] = {
        {"J2610_PS is not supported", 0x8006, 0, 10400, ERR_NOT_SUPPORTED},
        {"unknown protocol", 0x9000, 0, 500000, ERR_NOT_SUPPORTED},
        {"CAN flags outside the list", CAN, 0x200, 500000, ERR_INVALID_FLAGS},
        {"J1939 needs the 29-bit flag", 0x800C, 0, 250000, ERR_INVALID_FLAGS},
        {"J1939 baud rate", 0x800C, 0x100, 125000, ERR_INVALID_BAUDRATE},
        {"J1708 baud rate", 0x800D, 0, 100, ERR_INVALID_BAUDRATE},
    };
    for (const auto& r : refusals) {
        unsigned long channel = 0xDEAD;
        EXPECT_EQ(api->Connect(id, r.protocol, r.flags, r.baud, &channel), r.status) << r.name;
        EXPECT_EQ(channel, 0xDEADu) << r.name;
    }
    unsigned long channel = 0;
    EXPECT_EQ(api->Connect(id, CAN, 0, 500000, nullptr), ERR_NULL_PARAMETER);

    // The first channel takes slot 0, the next slot 1.
    unsigned long iso9141 = 0, iso15765 = 0;
    ASSERT_EQ(api->Connect(id, ISO15765, 0, 500000, &iso15765), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_EQ(iso15765, 0x01000006u);
    ASSERT_EQ(api->Connect(id, ISO9141, 0, 10400, &iso9141), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_EQ(iso9141, 0x11000003u);
    EXPECT_EQ(api->Connect(id, ISO15765, 0, 500000, &channel), ERR_CHANNEL_IN_USE);
    EXPECT_EQ(api->Connect(id, ISO14230, 0, 10400, &channel), ERR_CHANNEL_IN_USE);
    // A second ISO9141 channel passes the export's checks but would share
    // the K-line pins with the first.
    EXPECT_EQ(api->Connect(id, ISO9141, 0, 10400, &channel), ERR_CHANNEL_IN_USE);

    // Disconnecting slot 0 lets the next connect take it again.
    ASSERT_EQ(api->Disconnect(iso15765), STATUS_NOERROR);
    ASSERT_EQ(api->Connect(id, CAN, 0, 500000, &channel), STATUS_NOERROR);
    EXPECT_EQ(channel >> 28, 0u);
    EXPECT_EQ(api->Close(id), STATUS_NOERROR);
}

// A connect the box refuses frees its slot; with all seven slots open the
// next connect gives 12.
TEST_F(SessionTest, RefusedConnectFreesItsSlotAndTheEighthGivesTwelve) {
    unsigned long id = 0;
    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR);
    channels.SetStatus(ChannelModel::kConnect, 0x05);
    unsigned long channel = 0;
    EXPECT_EQ(api->Connect(id, J1850VPW, 0, 10400, &channel), 0xF005);
    channels.ClearStatuses();
    ASSERT_EQ(api->Connect(id, J1850VPW, 0, 10400, &channel), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_EQ(channel >> 28, 0u);
    // Pin-switched channels take no pins at connect, so six of them fit.
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(api->Connect(id, CAN_PS, 0, 500000, &channel), STATUS_NOERROR) << i;
    EXPECT_EQ(channel >> 28, 6u);
    EXPECT_EQ(api->Connect(id, CAN_PS, 0, 500000, &channel), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(api->Close(id), STATUS_NOERROR);
}

// A connect the box refuses hands out no ChannelID and holds no pins: the
// ChannelID it would have had reaches no later channel of its slot, and pins
// 6 and 14 stay free for a pins request.
TEST_F(SessionTest, RefusedConnectLeavesNoChannelIdAndNoPinsInUse) {
    UseBox(BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Older));
    unsigned long id = 0;
    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR);
    for (const uint8_t refused : {ChannelModel::kConnect, ChannelModel::kPinsAndBaud}) {
        SCOPED_TRACE(static_cast<int>(refused));
        channels.SetStatus(refused, 0x05);
        unsigned long channel = 0xDEAD;
        EXPECT_EQ(api->Connect(id, CAN, 0, 500000, &channel), 0xF005);
        EXPECT_EQ(channel, 0xDEADu);
        channels.ClearStatuses();

        // A channel of another protocol takes slot 0; the refused channel's
        // ChannelID (slot 0, CAN) does not disconnect it.
        unsigned long kLine = 0;
        ASSERT_EQ(api->Connect(id, ISO9141, 0, 10400, &kLine), STATUS_NOERROR) << api->LastErrorText();
        ASSERT_EQ(kLine >> 28, 0u);
        EXPECT_EQ(api->Disconnect(0x01000000 | CAN), ERR_INVALID_CHANNEL_ID);
        sim.ClearReceived();
        SCONFIG p1{P1_MAX, 20};
        SCONFIG_LIST list{1, &p1};
        EXPECT_EQ(api->Ioctl(kLine, SET_CONFIG, &list, nullptr), STATUS_NOERROR);
        EXPECT_EQ(sim.Received(BoxSimulator::Link::Main).size(), 1u);

        // Pins 6/14 are free: an older box refuses them only while a CAN
        // channel holds them.
        unsigned long canPs = 0;
        ASSERT_EQ(api->Connect(id, CAN_PS, 0, 500000, &canPs), STATUS_NOERROR);
        SCONFIG pins{J1962_PINS, 0x060E};
        SCONFIG_LIST pinsList{1, &pins};
        EXPECT_EQ(api->Ioctl(canPs, SET_CONFIG, &pinsList, nullptr), STATUS_NOERROR);

        EXPECT_EQ(api->Disconnect(canPs), STATUS_NOERROR);
        EXPECT_EQ(api->Disconnect(kLine), STATUS_NOERROR);
        EXPECT_EQ(api->Disconnect(kLine), ERR_INVALID_CHANNEL_ID);
    }
    EXPECT_EQ(api->Close(id), STATUS_NOERROR);
}

// Close disconnects every channel at the box, and the library opens again.
TEST_F(SessionTest, CloseDisconnectsEverythingAndOpenCloseScanOpenWorks) {
    unsigned long id = 0, channel = 0;
    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR);
    ASSERT_EQ(api->Connect(id, CAN, 0, 500000, &channel), STATUS_NOERROR);
    ASSERT_EQ(api->Connect(id, J1850PWM, 0, 41600, &channel), STATUS_NOERROR);
    EXPECT_EQ(channels.Channels().size(), 2u);
    ASSERT_EQ(api->Close(id), STATUS_NOERROR);
    EXPECT_TRUE(channels.Channels().empty());

    unsigned long count = 0;
    ASSERT_EQ(api->ScanForDevices(&count), STATUS_NOERROR);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(api->Connect(id, CAN, 0, 500000, &channel), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_EQ(channel, 0x01000005u);
    EXPECT_EQ(api->Close(id), STATUS_NOERROR);
}

std::string AskResponder(const std::vector<uint8_t>& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{AF_INET, htons(22401), {htonl(INADDR_LOOPBACK)}, {}};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "<refused>";
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[256];
    pollfd pfd{fd, POLLIN, 0};
    while (::poll(&pfd, 1, 3000) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, std::size_t(n));
    }
    ::close(fd);
    return answer;
}

TEST_F(SessionTest, LocalResponderAnswersAfterAFullOpenAndIsGoneAfterClose) {
    EXPECT_EQ(AskResponder({0x80, 0x01}), "<refused>");
    unsigned long id = 0;
    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR);
    const std::string serial = box.Get().serial;
    EXPECT_EQ(AskResponder({0x80, 0x01}), serial);
    EXPECT_EQ(AskResponder({0x80, 0x01, 0x55, 0x66}), serial);
    EXPECT_EQ(AskResponder({0x80, 0x02}), "");
    EXPECT_EQ(AskResponder({0x80}), "");
    ASSERT_EQ(api->Close(id), STATUS_NOERROR);
    EXPECT_EQ(AskResponder({0x80, 0x01}), "<refused>");
}

// A box lost while channels hold pins: the close reports the loss, and the
// next session on the box that came back finds every pin, slot and ChannelID
// free, as after a close the box answered.
struct LostBoxCase {
    const char* name;
    // A newer box in mode 0 reports its firmware at open, and the library
    // then gives CAN channels controller slots; an older box has one CAN
    // controller on pins 6/14 and one more CAN resource.
    bool controllerSlots;
    unsigned long protocol;
    // The pins the channel takes at the box: a pass-thru protocol's through
    // J1962_PINS after the connect, CAN's own at the connect.
    uint16_t pins;

    friend void PrintTo(const LostBoxCase& c, std::ostream* os) { *os << c.name; }
};

class LostBoxCloseTest : public SessionTest, public testing::WithParamInterface<LostBoxCase> {};

TEST_P(LostBoxCloseTest, TheNextSessionConnectsOnThePinsTheLostOneHeld) {
    const LostBoxCase& c = GetParam();
    BoxModel::Settings settings =
        BoxModel::Preset(BoxModel::Family::Brackwell,
                         c.controllerSlots ? BoxModel::Firmware::Newer : BoxModel::Firmware::Older);
    if (c.controllerSlots)
        settings.mode = 0;
    UseBox(settings);
    unsigned long id = 0, can = 0, isoPs = 0;
    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR);
    ASSERT_EQ(api->Connect(id, CAN, 0, 500000, &can), STATUS_NOERROR) << api->LastErrorText();
    ASSERT_EQ(api->Connect(id, ISO15765_PS, 0, 500000, &isoPs), STATUS_NOERROR) << api->LastErrorText();
    SCONFIG pins311{J1962_PINS, 0x030B};
    SCONFIG_LIST pins311List{1, &pins311};
    ASSERT_EQ(api->Ioctl(isoPs, SET_CONFIG, &pins311List, nullptr), STATUS_NOERROR) << api->LastErrorText();

    // The box goes away: its listeners and connections close.
    sim.Stop();
    EXPECT_EQ(api->Close(id), ERR_DEVICE_NOT_CONNECTED);

    // It comes back on the same ports, freshly started: no channel open.
    box = BoxModel(settings);
    channels = ChannelModel();
    ASSERT_TRUE(sim.Start());
    box.Install(sim);
    channels.Install(sim);

    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_EQ(id, 1u);
    unsigned long channel = 0;
    ASSERT_EQ(api->Connect(id, c.protocol, 0, 500000, &channel), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_EQ(channel, 0x01000000u | c.protocol);  // slot 0, as in a new session
    if (c.protocol >= J1850VPW_PS) {
        SCONFIG pins{J1962_PINS, c.pins};
        SCONFIG_LIST pinsList{1, &pins};
        EXPECT_EQ(api->Ioctl(channel, SET_CONFIG, &pinsList, nullptr), STATUS_NOERROR)
            << api->LastErrorText();
    }
    const auto atBox = channels.Get(0);
    ASSERT_TRUE(atBox.has_value());
    EXPECT_TRUE(atBox->pinsSet);
    EXPECT_EQ(atBox->pins, c.pins);
    EXPECT_EQ(api->Close(id), STATUS_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Reconnects, LostBoxCloseTest,
    testing::Values(LostBoxCase{"CanOnAnOlderBox", false, CAN, 0x060E},
                    LostBoxCase{"CanPsOn3And11OnAnOlderBox", false, CAN_PS, 0x030B},
                    LostBoxCase{"CanWithControllerSlots", true, CAN, 0x060E},
                    LostBoxCase{"CanPsOn3And11WithControllerSlots", true, CAN_PS, 0x030B}),
    [](const testing::TestParamInfo<LostBoxCase>& info) { return std::string(info.param.name); });

// A box that stops answering while its link stays up (a stalled Wi-Fi box)
// makes each disconnect of the close wait out its time-out, and the close
// still answers 0. It ends its session whole all the same: session after
// session, with the box answering again, the channels get the ChannelIDs of
// a first session, also after more such closes than there are channel slots.
struct SilentCloseCase {
    const char* name;
    int sessions;
    // ISO15765_PS on pins 3/11 beside the CAN channel.
    bool secondChannel;

    friend void PrintTo(const SilentCloseCase& c, std::ostream* os) { *os << c.name; }
};

class SilentBoxCloseTest : public SessionTest, public testing::WithParamInterface<SilentCloseCase> {};

TEST_P(SilentBoxCloseTest, EverySessionGetsTheChannelIdsOfAFirstOne) {
    const SilentCloseCase& c = GetParam();
    BoxModel::Settings settings = BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Newer);
    settings.mode = 0;  // reports its firmware: CAN channels take controller slots
    UseBox(settings);
    for (int session = 1; session <= c.sessions; ++session) {
        SCOPED_TRACE(testing::Message() << "session " << session);
        unsigned long id = 0, can = 0;
        ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR) << api->LastErrorText();
        ASSERT_EQ(api->Connect(id, CAN, 0, 500000, &can), STATUS_NOERROR) << api->LastErrorText();
        EXPECT_EQ(can, 0x01000000u | CAN);
        if (c.secondChannel) {
            unsigned long isoPs = 0;
            ASSERT_EQ(api->Connect(id, ISO15765_PS, 0, 500000, &isoPs), STATUS_NOERROR)
                << api->LastErrorText();
            EXPECT_EQ(isoPs, 0x11000000u | ISO15765_PS);
            SCONFIG pins{J1962_PINS, 0x030B};
            SCONFIG_LIST pinsList{1, &pins};
            ASSERT_EQ(api->Ioctl(isoPs, SET_CONFIG, &pinsList, nullptr), STATUS_NOERROR)
                << api->LastErrorText();
        }
        BoxSimulator::Faults silent;
        silent.silence = true;
        sim.SetFaults(silent);
        EXPECT_EQ(api->Close(id), STATUS_NOERROR);
        sim.SetFaults({});  // the box answers again
    }
}

INSTANTIATE_TEST_SUITE_P(Reconnects, SilentBoxCloseTest,
                         testing::Values(SilentCloseCase{"OneCanChannel", 8, false},
                                         SilentCloseCase{"CanAndIsoPsOn3And11", 4, true}),
                         [](const testing::TestParamInfo<SilentCloseCase>& info) {
                             return std::string(info.param.name);
                         });

// The session fixture with the box's filters, its vehicle and its IOCTL
// commands beside the box and its channels.
class ModelledBoxTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        InstallModels();
    }
    void InstallModels() {
        filters.Install(sim, vehicle.Handler([this](const boxsim::Frame& r) { return channels.Answer(r); }));
        ioctl.Install(sim, sim.GetHandler(0x40, 0x09));
    }

    static PASSTHRU_MSG CanMessage(const std::vector<uint8_t>& bytes) {
        PASSTHRU_MSG msg{};
        msg.ProtocolID = CAN;
        msg.DataSize = bytes.size();
        std::memcpy(msg.Data, bytes.data(), bytes.size());
        return msg;
    }
    // Whether the ECU's answer (from 7E8) is read on the channel before a
    // read waits a second for nothing.
    bool ReadsEcuAnswer(unsigned long channel) {
        for (int i = 0; i < 8; ++i) {
            PASSTHRU_MSG msg{};
            unsigned long count = 1;
            api->ReadMsgs(channel, &msg, &count, 1000);
            if (count == 0)
                return false;
            if (msg.DataSize >= 4 && msg.Data[2] == 0x07 && msg.Data[3] == 0xE8)
                return true;
        }
        return false;
    }

    boxsim::FilterModel filters;
    boxsim::VehicleModel vehicle;
    boxsim::IoctlModel ioctl;
};

// A close with a DeviceID of no device object while the box is open under
// its own leaves that session whole: its channel and filter, its threads and
// the local responder work on, until the close that names it ends the
// session as usual, and the next session starts as a first one.
TEST_F(ModelledBoxTest, CloseOfAnotherDeviceIdLeavesTheOpenSessionWhole) {
    // The responder's port stays taken a while by the connections that a
    // test before this one in the same process made to it.
    if (testsupport::RanInOwnProcess())
        return;
    unsigned long id = 0, can = 0, filterId = 0;
    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR) << api->LastErrorText();
    ASSERT_EQ(id, 1u);
    ASSERT_EQ(api->Connect(id, CAN, 0, 500000, &can), STATUS_NOERROR) << api->LastErrorText();
    PASSTHRU_MSG mask = CanMessage({0xFF, 0xFF, 0xFF, 0xFF});
    PASSTHRU_MSG pattern = CanMessage({0x00, 0x00, 0x07, 0xE8});
    ASSERT_EQ(api->StartMsgFilter(can, PASS_FILTER, &mask, &pattern, nullptr, &filterId), STATUS_NOERROR)
        << api->LastErrorText();

    for (const unsigned long other : {2ul, 0ul}) {
        SCOPED_TRACE(testing::Message() << "DeviceID " << other);
        EXPECT_EQ(api->Close(other), ERR_INVALID_DEVICE_ID);
        PASSTHRU_MSG request =
            CanMessage({0x00, 0x00, 0x07, 0xDF, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        unsigned long count = 1;
        EXPECT_EQ(api->WriteMsgs(can, &request, &count, 500), STATUS_NOERROR) << api->LastErrorText();
        EXPECT_TRUE(ReadsEcuAnswer(can));
        EXPECT_EQ(AskResponder({0x80, 0x01}), box.Get().serial);
    }
    EXPECT_EQ(api->StopMsgFilter(can, filterId), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_TRUE(filters.Filters(0).empty());
    EXPECT_EQ(api->Close(id), STATUS_NOERROR);
    EXPECT_TRUE(channels.Channels().empty());  // disconnected at the box
    EXPECT_EQ(api->Close(id), ERR_DEVICE_NOT_OPEN);

    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(api->Connect(id, CAN, 0, 500000, &can), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_EQ(can, 0x01000005u);
    EXPECT_EQ(api->Close(id), STATUS_NOERROR);
}

// A box that numbers the 61 1F confirmations of its switch and of its self
// reset itself (here 0) rather than echoing the request's sequence byte. The
// open takes them at once: each of the box commands goes once, not again
// after a time-out, and the session then works.
struct OwnSequenceBox {
    const char* name;
    BoxModel::Settings box;
    Command confirmed;  // the command the box confirms
};

void PrintTo(const OwnSequenceBox& c, std::ostream* os) {
    *os << c.name;
}

BoxModel::Settings BoxNumberingItsConfirmations(BoxModel::Firmware firmware, uint8_t mode,
                                                const char* version = nullptr) {
    auto box = BoxModel::Preset(BoxModel::Family::Brackwell, firmware);
    box.mode = mode;
    if (version != nullptr)
        box.firmwareVersion = version;
    box.selfResetAnswers1F = true;
    box.confirmationSequence = 0;
    return box;
}

class OwnSequenceConfirmationTest : public ModelledBoxTest,
                                    public testing::WithParamInterface<OwnSequenceBox> {};

TEST_P(OwnSequenceConfirmationTest, OpenTakesThemAtOnceAndTheSessionWorks) {
    UseBox(GetParam().box);
    sim.ClearReceived();
    unsigned long id = 0, can = 0, filterId = 0;
    ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR) << api->LastErrorText();
    const auto sent = Commands(sim.Received(BoxSimulator::Link::Main));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), GetParam().confirmed), 1);
    EXPECT_EQ(box.Mode(), 2);

    ASSERT_EQ(api->Connect(id, CAN, 0, 500000, &can), STATUS_NOERROR) << api->LastErrorText();
    PASSTHRU_MSG mask = CanMessage({0xFF, 0xFF, 0xFF, 0xFF});
    PASSTHRU_MSG pattern = CanMessage({0x00, 0x00, 0x07, 0xE8});
    ASSERT_EQ(api->StartMsgFilter(can, PASS_FILTER, &mask, &pattern, nullptr, &filterId), STATUS_NOERROR)
        << api->LastErrorText();
    PASSTHRU_MSG request =
        CanMessage({0x00, 0x00, 0x07, 0xDF, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    unsigned long count = 1;
    EXPECT_EQ(api->WriteMsgs(can, &request, &count, 500), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_TRUE(ReadsEcuAnswer(can));
    EXPECT_EQ(api->Close(id), STATUS_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(
    BoxesNumberingTheirConfirmations, OwnSequenceConfirmationTest,
    testing::Values(OwnSequenceBox{"ModeCommandFromMode0",
                                   BoxNumberingItsConfirmations(BoxModel::Firmware::Newer, 0),
                                   {0x21, 0x1F}},
                    OwnSequenceBox{"ModeCommandOfFirmwareBelow23_1",
                                   BoxNumberingItsConfirmations(BoxModel::Firmware::Older, 1, "V23.00"),
                                   {0x21, 0x16}},
                    OwnSequenceBox{"SelfResetInMode2",
                                   BoxNumberingItsConfirmations(BoxModel::Firmware::Newer, 2),
                                   {0x25, 0x05}}),
    [](const testing::TestParamInfo<OwnSequenceBox>& info) { return std::string(info.param.name); });

// What a session's channels set up library-wide ends with the session,
// however it ended: a TP 2.0 connection (kept by connection key) and the
// J1850 functional addresses (one table the box holds a copy of). The next
// session makes the same connection and sends the box only its own
// addresses.
enum class SessionEnd { CloseWithoutDisconnect, BoxSilentAtClose, BoxLost, ScanWhileOpen };

std::string SessionEndName(SessionEnd end) {
    switch (end) {
        case SessionEnd::CloseWithoutDisconnect:
            return "CloseWithoutDisconnect";
        case SessionEnd::BoxSilentAtClose:
            return "BoxSilentAtClose";
        case SessionEnd::BoxLost:
            return "BoxLost";
        case SessionEnd::ScanWhileOpen:
            return "ScanWhileOpen";
    }
    return "?";
}

void PrintTo(SessionEnd end, std::ostream* os) {
    *os << SessionEndName(end);
}

class NextSessionTest : public ModelledBoxTest, public testing::WithParamInterface<SessionEnd> {
protected:
    void SetUp() override {
        ModelledBoxTest::SetUp();
        vehicle.SetEcu(false);
    }

    // Opens the box, connects TP2_0_PS on pins 6/14 and J1850PWM, requests
    // the TP 2.0 connection and adds `address` to the functional table.
    void StartSession(uint8_t address) {
        ASSERT_EQ(api->Open(nullptr, &device), STATUS_NOERROR) << api->LastErrorText();
        ASSERT_EQ(api->Connect(device, TP2_0_PS, 0, 500000, &tp20), STATUS_NOERROR) << api->LastErrorText();
        EXPECT_EQ(tp20, 0x01000000u | TP2_0_PS);
        SCONFIG pins{J1962_PINS, 0x060E};
        SCONFIG_LIST pinsList{1, &pins};
        ASSERT_EQ(api->Ioctl(tp20, SET_CONFIG, &pinsList, nullptr), STATUS_NOERROR) << api->LastErrorText();
        ASSERT_EQ(api->Connect(device, J1850PWM, 0, 41600, &j1850), STATUS_NOERROR) << api->LastErrorText();
        EXPECT_EQ(j1850, 0x11000000u | J1850PWM);

        std::vector<uint8_t> setup{0x00, 0x00, 0x02, 0x00, 0x05, 0xC0, 0x00, 0x10, 0x00, 0x03, 0x01};
        SBYTE_ARRAY connection{setup.size(), setup.data()};
        EXPECT_EQ(api->Ioctl(tp20, REQUEST_CONNECTION, &connection, nullptr), STATUS_NOERROR);
        SBYTE_ARRAY addresses{1, &address};
        EXPECT_EQ(api->Ioctl(j1850, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &addresses, nullptr), STATUS_NOERROR);
    }

    unsigned long device = 0, tp20 = 0, j1850 = 0;
};

TEST_P(NextSessionTest, FindsNoConnectionNorFunctionalAddressOfTheOneBefore) {
    ASSERT_NO_FATAL_FAILURE(StartSession(0x6A));
    EXPECT_EQ(ioctl.LookupTable(1), std::vector<uint8_t>{0x6A});
    switch (GetParam()) {
        case SessionEnd::CloseWithoutDisconnect:
            EXPECT_EQ(api->Close(device), STATUS_NOERROR);
            break;
        case SessionEnd::BoxSilentAtClose: {
            BoxSimulator::Faults silent;
            silent.silence = true;
            sim.SetFaults(silent);
            EXPECT_EQ(api->Close(device), STATUS_NOERROR);
            sim.SetFaults({});
            break;
        }
        case SessionEnd::BoxLost:
            sim.Stop();
            EXPECT_EQ(api->Close(device), ERR_DEVICE_NOT_CONNECTED);
            // A fresh box on the same ports.
            channels = ChannelModel();
            filters = boxsim::FilterModel();
            ioctl = boxsim::IoctlModel();
            ASSERT_TRUE(sim.Start());
            box.Install(sim);
            InstallModels();
            break;
        case SessionEnd::ScanWhileOpen: {
            // The scan deletes the open device object: the close finds no
            // device of its DeviceID and leaves the library closed.
            unsigned long count = 0;
            EXPECT_EQ(api->ScanForDevices(&count), STATUS_NOERROR);
            EXPECT_EQ(api->Close(device), ERR_INVALID_DEVICE_ID);
            break;
        }
    }

    // The box numbers the next filters from here on: a filter the session
    // before left on the channel (a close the box did not answer removed
    // none) does not pass for the new connection's.
    constexpr uint8_t kNextSessionFilterId = 0x40;
    filters.SetNextFilterId(kNextSessionFilterId);
    ASSERT_NO_FATAL_FAILURE(StartSession(0x6B));
    const auto boxFilters = filters.Filters(0);
    ASSERT_EQ(boxFilters.size(), 1u);
    EXPECT_EQ(boxFilters.begin()->first, kNextSessionFilterId);  // the connection's filter, installed anew
    EXPECT_EQ(ioctl.LookupTable(1), std::vector<uint8_t>{0x6B});
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(Reconnects, NextSessionTest,
                         testing::Values(SessionEnd::CloseWithoutDisconnect, SessionEnd::BoxSilentAtClose,
                                         SessionEnd::BoxLost, SessionEnd::ScanWhileOpen),
                         [](const testing::TestParamInfo<SessionEnd>& info) {
                             return SessionEndName(info.param);
                         });

// A host that loads, opens, connects, closes and unloads again and again
// keeps a flat heap: each load gives back what it took, the objects that
// live for a load included. (AddressSanitizer's allocator is not counted
// here; its leak check covers the same under that build.)
TEST_F(SessionTest, ReloadCyclesGiveBackTheirMemory) {
    // The heap counter takes the blocks that the C library keeps in its
    // per-thread caches for reuse as in use, and how many sit there depends
    // on which thread freed what and when: the cycles run with those caches
    // off.
    if (testsupport::RanInOwnProcessWith("GLIBC_TUNABLES=glibc.malloc.tcache_count=0"))
        return;
    auto cycle = [&] {
        unsigned long id = 0, channel = 0;
        ASSERT_EQ(api->Open(nullptr, &id), STATUS_NOERROR);
        ASSERT_EQ(api->Connect(id, CAN, 0, 500000, &channel), STATUS_NOERROR);
        ASSERT_EQ(api->Close(id), STATUS_NOERROR);
        api.reset();
        lib.reset();
        sim.ClearReceived();
        lib = std::make_unique<testsupport::LoadedLibrary>(PELLORAN32_LIBRARY_PATH);
        api = std::make_unique<api0404::Api>(*lib);
    };
    // Whatever the process sets up once (thread stacks, the loader's
    // records) is in place after the first cycles. A kilobyte a cycle is
    // room for the allocator's and the threads' own noise; a load that keeps
    // its registries and loggers costs many times that.
    for (int i = 0; i < 8; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle());
    const std::size_t before = ::mallinfo2().uordblks;
    constexpr int kCycles = 10;
    for (int i = 0; i < kCycles; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle());
    const std::size_t after = ::mallinfo2().uordblks;
    if (before == 0 && after == 0)
        GTEST_SKIP() << "the heap counter sees no allocation in this build";
    EXPECT_LE(after, before + kCycles * 1024) << "bytes in use grew from " << before << " to " << after;
}

// An application that exits with the box open and a channel connected,
// without PassThruClose or dlclose: the unload at exit ends cleanly and
// marks the unload. The application is forked before the simulator starts,
// so that it has no thread but its own (a leak check at its exit then sees
// all it holds).
TEST(SessionExit, ExitWithTheBoxOpenEndsCleanly) {
    testsupport::TestHome home;
    home.WriteSettings("[Settings]\nTransferType=1\nAddr=16777343\nLogFile=0\nPrintf=0\n");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[1]);
        char go = 0;
        if (::read(ready[0], &go, 1) != 1)
            ::_exit(2);
        void* handle = ::dlopen(PELLORAN32_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        auto open = reinterpret_cast<long (*)(void*, unsigned long*)>(::dlsym(handle, "PassThruOpen"));
        auto connect = reinterpret_cast<long (*)(unsigned long, unsigned long, unsigned long, unsigned long,
                                                 unsigned long*)>(::dlsym(handle, "PassThruConnect"));
        unsigned long id = 0, channel = 0;
        if (open(nullptr, &id) != 0 || connect(id, CAN, 0, 500000, &channel) != 0)
            ::_exit(3);
        std::exit(0);
    }
    ::close(ready[0]);
    BoxSimulator sim;
    BoxModel box{BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Newer)};
    ChannelModel channels;
    const bool started = sim.Start();
    if (started) {
        box.Install(sim);
        channels.Install(sim);
    }
    EXPECT_EQ(::write(ready[1], started ? "g" : "", started ? 1 : 0), started ? 1 : 0);
    ::close(ready[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    sim.Stop();
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(home.ReadSettings().find("Loader=0"), std::string::npos);
}

// The same session with the box on a serial line (a pty the simulator
// serves).
TEST(SerialSession, OpenConnectDisconnectCloseOverAPty) {
    testsupport::TestHome home;
    testsupport::PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    home.WriteSettings("[Settings]\nTransferType=0\nserial=" + pty.SlavePath() + "\nLogFile=0\nPrintf=0\n");
    BoxSimulator::Options options;
    options.listen = false;
    BoxSimulator sim(options);
    ASSERT_TRUE(sim.Start());
    BoxModel box{BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Newer)};
    box.Install(sim);
    ChannelModel channels;
    channels.Install(sim);
    ASSERT_TRUE(sim.ServeFd(pty.ReleaseMaster()));
    {
        testsupport::LoadedLibrary lib(PELLORAN32_LIBRARY_PATH);
        api0404::Api api(lib);
        unsigned long id = 0, channel = 0;
        ASSERT_EQ(api.Open(nullptr, &id), STATUS_NOERROR) << api.LastErrorText();
        ASSERT_EQ(api.Connect(id, ISO15765, 0, 500000, &channel), STATUS_NOERROR) << api.LastErrorText();
        EXPECT_EQ(channel, 0x01000006u);
        EXPECT_TRUE(channels.Get(0).has_value());
        ASSERT_EQ(api.Disconnect(channel), STATUS_NOERROR);
        EXPECT_FALSE(channels.Get(0).has_value());
        ASSERT_EQ(api.Close(id), STATUS_NOERROR);
    }
    // The serial variant of the diagnosis query and the open sequence all
    // went over the one line.
    const auto received = sim.Received(BoxSimulator::Link::Fd);
    auto has = [&](uint8_t cmd, uint8_t sub) {
        for (const auto& f : received) {
            if (f.cmd == cmd && f.sub == sub)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(has(0x21, 0x33));
    EXPECT_TRUE(has(0x2C, 0x2F));
    EXPECT_TRUE(has(0x21, 0x14));
    EXPECT_TRUE(has(0x40, 0x09));
    sim.Stop();
}

}  // namespace
