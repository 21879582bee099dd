// The exports of libPelloran32_5.0.so, loaded with dlopen and called as a
// diagnostic application calls them, against the box simulator over
// loopback TCP: the refusals, the device registry, the IOCTL split between
// device and channel, close and reopen.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/Pelloran32_5.0/DeviceTestSupport.h"
#include "tests/support/Api0500.h"
#include "tests/support/TestHome.h"

namespace {

using namespace devicetest;
using api0500::Api;
using api0500::kDeviceId;
using testsupport::LoadedLibrary;

// Drives the library only through its exported functions. Each test loads it for itself, and the
// refusal table relies on starting with an empty registry.
class Exports : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings and the box must both be there before the library is loaded and opened,
        // since they decide which transport it uses and whom it reaches.
        m_Home.WriteSettings(kTcpSettings);
        ASSERT_TRUE(m_Box.Start());
        m_Lib = std::make_unique<LoadedLibrary>(PELLORAN32_5_0_LIBRARY_PATH);
        m_Api = std::make_unique<api0500::Api>(*m_Lib);
    }
    void TearDown() override {
        // The Api is built on the loaded library, so it goes first. Both go before the box, which
        // lives until the fixture is destroyed.
        m_Api.reset();
        m_Lib.reset();
    }

    std::string LastErrorText() {
        char text[80] = {};
        EXPECT_EQ(A().GetLastError(text), 0);
        return text;
    }
    // Failure is only recorded, and the id then stays as it was, 0 unless the call wrote to it.
    // Tests that depend on the device compare the result with kDeviceId in an ASSERT.
    unsigned long OpenBox(const char* name = "J2534-1:Brackwell #1") {
        unsigned long id = 0;
        EXPECT_EQ(A().Open(name, &id), 0);
        return id;
    }
    const api0500::Api& A() const { return *m_Api; }

    testsupport::TestHome m_Home;
    Box m_Box;
    std::unique_ptr<LoadedLibrary> m_Lib;
    std::unique_ptr<api0500::Api> m_Api;
};

struct Refusal {
    const char* name;
    // The states build on each other, and the loop only moves forward through them. Rows must stay
    // grouped in this order, and a new row belongs in its own state's group.
    enum State { Empty, Scanned, Open } state;
    std::function<long(const Api&)> call;
    long status;
};

// Every refusal of the exports, each in the registry state that gives it.
TEST_F(Exports, RefusalsInEachRegistryState) {
    // The lambdas capture these locals by reference, so every row shares them.
    unsigned long out = 0;
    unsigned long one = 1;
    SDEVICE device{};
    char text[80];
    // An empty pin list. Most rows using it must fail for an earlier reason, while
    // ConnectNullPins, with the device open, is refused for the list itself.
    RESOURCE_STRUCT noPins{J1962_CONNECTOR, 0, nullptr};
    PASSTHRU_MSG mask{}, pattern{};
    // Some rows show the order of the checks. Channel 1 is never connected, yet FilterType3 gives
    // 29 and not the 2 of an unknown channel, so the filter type is checked first.
    // LogicalConnectNullChannelId has a null descriptor too and gives 4, so the output pointer is
    // checked before the descriptor, which alone would give 39.
    const Refusal refusals[] = {
        {"ScanNullCount", Refusal::Empty, [](const Api& a) { return a.ScanForDevices(nullptr); }, 4},
        {"NextDeviceNull", Refusal::Empty, [](const Api& a) { return a.GetNextDevice(nullptr); }, 4},
        {"NextDeviceOfEmptyRegistry", Refusal::Empty, [&](const Api& a) { return a.GetNextDevice(&device); },
         16},
        {"OpenNullName", Refusal::Empty, [&](const Api& a) { return a.Open(nullptr, &out); }, 4},
        {"OpenNullId", Refusal::Empty, [](const Api& a) { return a.Open("x", nullptr); }, 4},
        {"CloseUnknownDevice", Refusal::Empty, [](const Api& a) { return a.Close(5); }, 8},
        {"DisconnectWithoutDevice", Refusal::Empty, [](const Api& a) { return a.Disconnect(1); }, 8},
        {"ReadMsgsWithoutDevice", Refusal::Empty, [&](const Api& a) { return a.ReadMsgs(1, &mask, &one, 0); },
         8},
        {"ChannelIoctlWithoutDevice", Refusal::Empty,
         [](const Api& a) { return a.Ioctl(1, GET_CONFIG, nullptr, nullptr); }, 26},
        {"DeviceIoctlWithoutDevice", Refusal::Empty,
         [&](const Api& a) { return a.Ioctl(kDeviceId, 0x30000, nullptr, text); }, 26},
        {"VoltageWithoutDevice", Refusal::Empty,
         [&](const Api& a) { return a.SetProgrammingVoltage(kDeviceId, noPins, 12000); }, 26},
        {"VersionWithoutDevice", Refusal::Empty,
         [&](const Api& a) { return a.ReadVersion(kDeviceId, text, text, text); }, 26},
        {"SelectBeforeOpen", Refusal::Empty,
         [](const Api& a) {
             SCHANNELSET set{0, 0, nullptr};
             return a.Select(&set, READABLE_TYPE, 0);
         },
         34},
        {"LastErrorNullBuffer", Refusal::Empty, [](const Api& a) { return a.GetLastError(nullptr); }, 4},
        {"UnknownIoctlId6", Refusal::Empty, [](const Api& a) { return a.Ioctl(1, 0x06, nullptr, nullptr); },
         15},
        {"UnknownIoctlId800E", Refusal::Empty,
         [](const Api& a) { return a.Ioctl(1, 0x800E, nullptr, nullptr); }, 15},

        {"ConnectBeforeOpen", Refusal::Scanned,
         [&](const Api& a) { return a.Connect(kDeviceId, CAN, 0, 500000, noPins, &out); }, 8},
        {"ConnectNullChannelId", Refusal::Scanned,
         [&](const Api& a) { return a.Connect(kDeviceId, CAN, 0, 500000, noPins, nullptr); }, 4},
        {"VersionBeforeOpen", Refusal::Scanned,
         [&](const Api& a) { return a.ReadVersion(kDeviceId, text, text, text); }, 27},
        {"ChannelIoctlBeforeOpenMapsFirst", Refusal::Scanned,
         [](const Api& a) { return a.Ioctl(7, GET_CONFIG, nullptr, nullptr); }, 2},
        {"QueueBeforeOpen", Refusal::Scanned, [&](const Api& a) { return a.QueueMsgs(1, &mask, &one); }, 8},
        {"SelectBeforeOpenWithDevice", Refusal::Scanned,
         [](const Api& a) {
             // Gives the same 34 as with an empty registry: a scan alone is not enough for Select,
             // and the empty set is never judged.
             SCHANNELSET set{0, 0, nullptr};
             return a.Select(&set, READABLE_TYPE, 0);
         },
         34},

        {"SecondOpen", Refusal::Open, [&](const Api& a) { return a.Open("x", &out); }, 14},
        {"UnknownChannelDisconnect", Refusal::Open, [](const Api& a) { return a.Disconnect(9); }, 2},
        {"UnknownChannelLogicalDisconnect", Refusal::Open,
         [](const Api& a) { return a.LogicalDisconnect(9); }, 2},
        {"UnknownChannelStopFilter", Refusal::Open, [](const Api& a) { return a.StopMsgFilter(9, 1); }, 2},
        {"UnknownChannelStopPeriodic", Refusal::Open, [](const Api& a) { return a.StopPeriodicMsg(9, 1); },
         2},
        {"UnknownChannelQueue", Refusal::Open, [&](const Api& a) { return a.QueueMsgs(9, &mask, &one); }, 2},
        {"UnknownChannelRead", Refusal::Open, [&](const Api& a) { return a.ReadMsgs(9, &mask, &one, 0); }, 2},
        {"UnknownChannelPeriodic", Refusal::Open,
         [&](const Api& a) { return a.StartPeriodicMsg(9, &mask, &out, 100); }, 2},
        {"UnknownChannelIoctl", Refusal::Open,
         [](const Api& a) { return a.Ioctl(9, GET_CONFIG, nullptr, nullptr); }, 2},
        {"UnknownPhysicalChannelLogicalConnect", Refusal::Open,
         [&](const Api& a) {
             // The descriptor is only there to get past the null check; the answer 2 is about
             // physical channel 9, which does not exist.
             ISO15765_CHANNEL_DESCRIPTOR d{};
             return a.LogicalConnect(9, ISO15765_LOGICAL, 0, &d, &out);
         },
         2},
        {"FilterType3", Refusal::Open,
         [&](const Api& a) { return a.StartMsgFilter(1, 3, &mask, &pattern, &out); }, 29},
        {"FilterNullId", Refusal::Open,
         [&](const Api& a) { return a.StartMsgFilter(1, PASS_FILTER, &mask, &pattern, nullptr); }, 4},
        {"LogicalConnectNullDescriptor", Refusal::Open,
         [&](const Api& a) { return a.LogicalConnect(1, ISO15765_LOGICAL, 0, nullptr, &out); }, 39},
        {"LogicalConnectNullChannelId", Refusal::Open,
         [&](const Api& a) { return a.LogicalConnect(1, ISO15765_LOGICAL, 0, nullptr, nullptr); }, 4},
        {"DeviceIoctlOfAnotherDevice", Refusal::Open,
         [&](const Api& a) { return a.Ioctl(5, 0x30000, nullptr, text); }, 26},
        {"VersionOfAnotherDevice", Refusal::Open,
         [&](const Api& a) { return a.ReadVersion(5, text, text, text); }, 26},
        {"VoltageOnPin16", Refusal::Open,
         [&](const Api& a) {
             // The same voltage value is accepted on pin 15 in the programming voltage test, so it
             // is the pin that is refused here.
             unsigned long pin = 16;
             return a.SetProgrammingVoltage(kDeviceId, RESOURCE_STRUCT{J1962_CONNECTOR, 1, &pin}, 0xFFFFFFFF);
         },
         19},
        {"VoltageOutOfRange", Refusal::Open,
         [&](const Api& a) {
             unsigned long pin = 6;
             return a.SetProgrammingVoltage(kDeviceId, RESOURCE_STRUCT{J1962_CONNECTOR, 1, &pin}, 4999);
         },
         31},
        {"UnsupportedProtocol", Refusal::Open,
         [&](const Api& a) {
             // Real pins are given so that the answer is 3 for the protocol and not 4 for a
             // missing pin list.
             unsigned long pins[] = {6, 14};
             return a.Connect(kDeviceId, 0xC000, 0, 500000, RESOURCE_STRUCT{J1962_CONNECTOR, 2, pins}, &out);
         },
         3},
        {"ConnectNullPins", Refusal::Open,
         [&](const Api& a) { return a.Connect(kDeviceId, CAN, 0, 500000, noPins, &out); }, 4},
    };

    Refusal::State state = Refusal::Empty;
    for (const Refusal& r : refusals) {
        // Moves the registry on only when the group changes: a scan leads to Scanned, an open to
        // Open. The refused rows must leave the state alone, for instance SecondOpen, after which
        // the remaining rows still need the open device.
        if (r.state != state) {
            if (r.state == Refusal::Scanned) {
                unsigned long count = 0;
                ASSERT_EQ(A().ScanForDevices(&count), 0);
                ASSERT_EQ(count, 1u);
            } else {
                ASSERT_EQ(OpenBox(), kDeviceId);
            }
            state = r.state;
        }
        // Restores the shared locals before each call, so no row sees a value left by the one
        // before it.
        out = 0x5A5A;
        one = 1;
        EXPECT_EQ(r.call(A()), r.status) << r.name;
        // Each refusal must also leave an error text behind. The row that passes GetLastError a
        // null buffer is exempt.
        if (r.status != 0 && std::string(r.name) != "LastErrorNullBuffer") {
            char errorText[80] = {};
            ASSERT_EQ(A().GetLastError(errorText), 0);
            EXPECT_STRNE(errorText, "") << r.name;
        }
    }
    // A refused call writes no output.
    EXPECT_EQ(out, 0x5A5Au);
}

TEST_F(Exports, ScanAndNextDeviceDescribeTheOneDevice) {
    unsigned long count = 0;
    ASSERT_EQ(A().ScanForDevices(&count), 0);
    EXPECT_EQ(count, 1u);
    // No box traffic before the open.
    EXPECT_TRUE(m_Box.Sim().Received().empty());
    // Repeated calls keep returning the one device; the enumeration does not run to an end and
    // answer 16.
    for (int call = 0; call < 3; ++call) {
        SDEVICE d{};
        ASSERT_EQ(A().GetNextDevice(&d), 0);
        // The name comes without the J2534-1: prefix that the open accepts.
        EXPECT_STREQ(d.DeviceName, "Brackwell #1");
        EXPECT_EQ(d.DeviceAvailable, 1u);
        EXPECT_EQ(d.DeviceConnectMedia, 2u);
        EXPECT_EQ(d.DeviceConnectSpeed, 100000000u);
        EXPECT_EQ(d.DeviceSignalQuality, 100u);
        EXPECT_EQ(d.DeviceSignalStrength, 100u);
        EXPECT_EQ(d.DeviceDLLFWStatus, 1u);
    }
    ASSERT_EQ(OpenBox(), kDeviceId);
    SDEVICE d{};
    ASSERT_EQ(A().GetNextDevice(&d), 0);
    // Availability goes from 1 to 2 while this application holds the device.
    EXPECT_EQ(d.DeviceAvailable, 2u);
    // A scan while the device is open leaves it open.
    ASSERT_EQ(A().ScanForDevices(&count), 0);
    EXPECT_EQ(count, 1u);
    char text[80];
    // ReadVersion answers 26 or 27 when no device is open, so a 0 shows that the scan left it
    // open.
    EXPECT_EQ(A().ReadVersion(kDeviceId, text, text, text), 0);
}

TEST_F(Exports, EveryNameOpensTheDeviceAndCloseAndReopenWork) {
    for (const char* name : {"J2534-1:Brackwell #1", "Brackwell #1", "anything"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(OpenBox(name), kDeviceId);
        EXPECT_EQ(A().Close(kDeviceId), 0);
        // Closed: the registry is empty again.
        SDEVICE d{};
        EXPECT_EQ(A().GetNextDevice(&d), 16);
    }
    // Close(0) closes the current device.
    EXPECT_EQ(OpenBox(), kDeviceId);
    EXPECT_EQ(A().Close(0), 0);
    // The first Close(0) left no current device, so the second has nothing to close.
    EXPECT_EQ(A().Close(0), 8);
    EXPECT_EQ(OpenBox(), kDeviceId);
    EXPECT_EQ(A().Close(kDeviceId), 0);
}

// A box already in service (mode 2) resets itself: its 61 1F opens it, any
// other answer ends the open at once; only silence is asked again.
TEST_F(Exports, SelfResetOfABoxInServiceIsAskedAgainOnlyWhenUnanswered) {
    struct Case {
        const char* name;
        // False makes the box ignore the 25 05 request altogether.
        bool answers;
        // With an answer, selects between the confirming 61 1F and the refusal 65 05.
        bool confirms;
        long status;
        // All 25 05 requests of one open: silence gives 3, the first and two repeats, while any
        // answer gives 1.
        size_t requests;
    };
    const Case cases[] = {
        {"confirmed", true, true, 0, 1},
        {"refused with 65 05", true, false, ERR_DEVICE_NOT_OPEN, 1},
        {"silent", false, false, ERR_DEVICE_NOT_OPEN, 3},
    };
    // Taken once, before the cases change the settings, so the handler relies on copies of the
    // model sharing their settings.
    const boxsim::BoxModel model = m_Box.Model();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = Box::Settings(2);
        settings.selfResetAnswers1F = c.confirms;
        m_Box.Model().Set(settings);
        // Captures by value because the handler stays installed after this pass of the loop, when
        // c is gone.
        m_Box.Sim().SetHandler(0x25, 0x05, [model, c](const boxsim::Frame& request) {
            return c.answers ? model.Answer(request) : std::vector<boxsim::Frame>{};
        });
        // The count below must hold only this case's requests.
        m_Box.Sim().ClearReceived();
        unsigned long id = 0;
        EXPECT_EQ(A().Open("J2534-1:Brackwell #1", &id), c.status);
        EXPECT_EQ(m_Box.Requests(0x25, 0x05).size(), c.requests);
        // Only a successful open leaves a device to close, and the next case needs to start with
        // none open.
        if (c.status == 0) {
            EXPECT_EQ(A().Close(kDeviceId), 0);
        }
    }
}

// A box in mode 1 restarts during the open and comes back on a new
// connection: a frame it had begun when its link went holds none of the new
// connection's replies back.
TEST_F(Exports, AFrameCutByTheRestartHoldsNothingOfTheNewConnectionBack) {
    m_Box.Model().Set(Box::Settings(1));
    const boxsim::BoxModel model = m_Box.Model();
    boxsim::BoxSimulator& sim = m_Box.Sim();
    sim.SetHandler(0x21, 0x16, [model, &sim](const boxsim::Frame& request) {
        // The head of a frame of 1024 bytes, the rest lost in the restart.
        sim.SendRaw({0x55, 0xAA, 0xF8, 0xF0, 0x04, 0x00, 0x01, 0x80});
        return model.Answer(request);
    });
    EXPECT_EQ(OpenBox(), kDeviceId);
    // One request of each kind: had the cut frame held back a reply on the new connection, the
    // open would have had to ask again or fail.
    EXPECT_EQ(m_Box.Requests(0x21, 0x16).size(), 1u);
    EXPECT_EQ(m_Box.Requests(0x21, 0x1F).size(), 1u);
}

TEST_F(Exports, IoctlsGoToTheDeviceOrToAChannel) {
    ASSERT_EQ(OpenBox(), kDeviceId);
    // Device-level: the DeviceID (0 for the current device).
    unsigned long pin = 16;
    RESOURCE_STRUCT battery{J1962_CONNECTOR, 1, &pin};
    unsigned long millivolts = 0;
    EXPECT_EQ(A().Ioctl(kDeviceId, READ_PIN_VOLTAGE, &battery, &millivolts), 0);
    EXPECT_EQ(millivolts, 12600u);
    char serial[80] = {};
    // Device id 0 stands for the current device, as it does for Close.
    EXPECT_EQ(A().Ioctl(0, 0x30000, nullptr, serial), 0);
    EXPECT_EQ(std::strlen(serial), 12u);
    SPARAM param{85, 0, 0};
    SPARAM_LIST params{1, &param};
    EXPECT_EQ(A().Ioctl(kDeviceId, GET_DEVICE_INFO, nullptr, &params), 0);
    EXPECT_EQ(param.Value, 36000u);
    EXPECT_EQ(A().Ioctl(kDeviceId, 0x8008, nullptr, nullptr), 5);  // SET_DEVICE_CONFIG: no handler
    // Channel-level: the ChannelID, which must name a channel.
    EXPECT_EQ(A().Ioctl(kDeviceId, GET_CONFIG, nullptr, nullptr), 2);
    EXPECT_EQ(A().Ioctl(1, CLEAR_TX_BUFFER, nullptr, nullptr), 2);
}

TEST_F(Exports, ProgrammingVoltageReachesTheBoxOnlyForAVoltageItSets) {
    ASSERT_EQ(OpenBox(), kDeviceId);
    unsigned long pin = 15;
    EXPECT_EQ(A().SetProgrammingVoltage(kDeviceId, RESOURCE_STRUCT{J1962_CONNECTOR, 1, &pin}, 0xFFFFFFFF), 0);
    pin = 12;
    EXPECT_EQ(A().SetProgrammingVoltage(kDeviceId, RESOURCE_STRUCT{J1962_CONNECTOR, 1, &pin}, 12000), 0);
    using V = boxsim::DeviceCommandModel::Voltage;
    // The box records voltage and pin in the order of the calls, so this checks that both arrived
    // unchanged and that nothing else was set.
    EXPECT_EQ(m_Box.Device().Voltages(), (std::vector<V>{{0xFFFFFFFF, 15}, {12000, 12}}));
}

TEST_F(Exports, AnotherDeviceIdLeavesTheCurrentDevice) {
    ASSERT_EQ(OpenBox(), kDeviceId);
    char text[80];
    EXPECT_EQ(A().ReadVersion(0x1234, text, text, text), 26);
    // The device is still the current one.
    EXPECT_EQ(A().Ioctl(0, 0x30000, nullptr, text), 0);
    // The answer is 2, an unknown channel, and not 8 as without a device, so the wrong id has not
    // closed the current one.
    EXPECT_EQ(A().Disconnect(1), 2);
}

TEST_F(Exports, FirmwareUpdateOfAMissingImageAnswers3) {
    // The path lies in the test's own home and is never created. No device is opened either, so
    // the answer 3 comes from the missing image alone.
    const std::string missing = (m_Home.Base() / "missing.bin").string();
    EXPECT_EQ(A().FirmwareUpdate(missing.c_str(), missing.c_str()), 3);
}

// A stored transfer type 3 selects no transport: no device to describe or
// open.
TEST(ExportsWithoutTransport, ScanFindsNothingAndOpenFails) {
    testsupport::TestHome home;
    home.WriteSettings(kNoTransportSettings);
    // Loaded only after the settings are written. The locals are destroyed in reverse order, so
    // the Api goes before the library and the library before the home.
    LoadedLibrary lib(PELLORAN32_5_0_LIBRARY_PATH);
    const Api api(lib);
    // Starts at 7 so that the 0 must have been written. Finding no device is not an error for the
    // scan: it returns 0, and the count tells the caller.
    unsigned long count = 7;
    EXPECT_EQ(api.ScanForDevices(&count), 0);
    EXPECT_EQ(count, 0u);
    SDEVICE d{};
    EXPECT_EQ(api.GetNextDevice(&d), 16);
    unsigned long id = 0;
    EXPECT_EQ(api.Open("x", &id), 8);
}

}  // namespace
