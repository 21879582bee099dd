// The session functions and the device context: which transport each open
// chooses, and the box questions asked over them, against the box simulator
// on loopback (the box address and ports are settings pointed at it).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Kestrune/task/DeviceContext.h"
#include "Kestrune/task/Notifiers.h"
#include "Kestrune/task/SessionApi.h"
#include "tests/support/FakeUsbBus.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/IoctlModel.h"

namespace {

using namespace std::chrono_literals;
using kestrune::DeviceContext;
using testsupport::FakeUsbDevice;

// On a little-endian machine the low byte 7F (127) comes first in memory. The settings file holds
// the same value in decimal, 16777343.
constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network byte order, as Addr stores it

// Runs one simulated box per case on loopback and points the program at it through the settings
// file. A case calls Settings before it opens anything, since the ports differ from run to run.
class SessionApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PELLORAN_DEV_ROOT", (m_Home.Base() / "dev").c_str(), 1);
        boxsim::BoxSimulator::Options options;
        // Port 0 lets the system pick a free port; the real numbers are known only after Start,
        // through MainPort and ProbePort.
        options.mainPort = 0;
        options.probePort = 0;
        m_Box = std::make_unique<boxsim::BoxSimulator>(options);
        m_Model.Install(*m_Box);
        boxsim::IoctlModel::Settings volts;
        // In millivolts, so the voltage read has to give 12.5.
        volts.pinMillivolts[16] = 12500;
        m_Ioctl = boxsim::IoctlModel(volts);
        m_Ioctl.Install(*m_Box, nullptr);
        std::string error;
        // A fatal failure here skips the test body, while TearDown still runs.
        ASSERT_TRUE(m_Box->Start(&error)) << error;
    }
    // The fixture's members are destroyed after TearDown, so the sessions are closed while the box
    // is still there. Sessions left open would also be found again by a later case in the same
    // process.
    void TearDown() override { kestrune::sessionCloseAll(); }

    // The settings file with the box's address and ports on the simulator.
    void Settings(int transferType, uint32_t addr = kLoopback) {
        // A second call puts new values in effect at once: TransferTypeInEffect goes from 1 to 4
        // this way.
        m_Home.WriteSettings("[Settings]\r\nTransferType=" + std::to_string(transferType) +
                             "\r\nAddr=" + std::to_string(addr) +
                             "\r\nBoxAddress=127.0.0.1\r\nBoxDataPort=" + std::to_string(m_Box->MainPort()) +
                             "\r\nBoxSystemPort=" + std::to_string(m_Box->ProbePort()) + "\r\n");
    }

    testsupport::TestHome m_Home;
    boxsim::BoxModel m_Model;
    boxsim::IoctlModel m_Ioctl;
    std::unique_ptr<boxsim::BoxSimulator> m_Box;
};

TEST_F(SessionApiTest, OpensChooseTheirTransportAndReuseSessions) {
    Settings(1);
    ASSERT_EQ(kestrune::sessionInit(), 0);
    EXPECT_EQ(kestrune::sessionOpenByType(2), -1);  // no rule: no session made
    const int id = kestrune::sessionOpenByType(1);
    // The first session gets id 1, so the refused type 2 has used up no number.
    EXPECT_EQ(id, 1);
    // A session is found again by its address and port, so a second open of the same endpoint
    // gives the same id instead of a new connection.
    EXPECT_EQ(kestrune::sessionOpenNetwork(kLoopback, m_Box->MainPort(), 0), id);
    EXPECT_EQ(kestrune::sessionOpenByType(3), id);      // Addr is the same box
    EXPECT_NE(kestrune::sessionOpenDefault(), id);      // the system port
    // The default open took id + 1, so this serial session is id + 2. An id is given even though
    // the port cannot be opened; the last check of this case shows it unconnected.
    EXPECT_EQ(kestrune::sessionOpenByType(0), id + 2);  // no adapter found yet: an empty port

    kestrune::BoxFrame request;
    ASSERT_TRUE(
        request.build(kestrune::kFrameTargetMainUnit, kestrune::kFrameSourcePc, 0x21, 0x33, nullptr, 0));
    const auto end = std::chrono::steady_clock::now() + 5s;
    // An open returns before the connection is made, and writes fail until then, so the write is
    // repeated for up to five seconds. If it never succeeds, the receive below fails the case.
    while (kestrune::sessionWriteFrame(id, request) != 0 && std::chrono::steady_clock::now() < end) {
    }
    kestrune::BoxFrame reply;
    // The answer to 21 33 comes as 61 33: the command plus 0x40, with the same sub-command.
    EXPECT_EQ(kestrune::sessionRecvFrame(id, reply, 0x61, 0x33, 3000), 0);
    EXPECT_FALSE(kestrune::sessionIsConnected(id + 2));
}

TEST_F(SessionApiTest, BluetoothAddressTexts) {
    EXPECT_EQ(kestrune::bluetoothAddressText(0, 0x1A2B), "0x1a2b");
    // With a high part, the low part is padded to eight digits: 0x11 and 0x22 give 11 and
    // 00000022. Without the zeros the result would be 0x1122, another address. With a high part of
    // 0 there is no padding, as in 0x1a2b.
    EXPECT_EQ(kestrune::bluetoothAddressText(0x11, 0x22), "0x1100000022");
    EXPECT_EQ(kestrune::bluetoothAddressText(0x0011, 0x22334455), "0x1122334455");
    EXPECT_EQ(kestrune::bluetoothAddressText(0, 0), "0x0");
}

TEST_F(SessionApiTest, ConnectionTestsAndTheVoltageRead) {
    Settings(3);
    DeviceContext& context = DeviceContext::instance();
    EXPECT_FALSE(context.testConnection(2));
    EXPECT_TRUE(context.testConnection(3));
    EXPECT_TRUE(context.testConnection(1));
    // 0x0030D4 is 12500 millivolts, and divided by 1000 that is 12.5.
    EXPECT_FLOAT_EQ(context.readVoltage(3), 12.5f);  // bytes 19 to 21: 00 30 D4

    // A box that answers nothing: after the serial information (whose write may
    // come before the session has connected) the identity is asked for.
    boxsim::BoxSimulator::Faults faults;
    faults.silence = true;
    m_Box->SetFaults(faults);
    // The successful tests above left their requests in the list; only those sent to the silent
    // box may count below.
    m_Box->ClearReceived();
    EXPECT_FALSE(context.testConnection(3));
    std::vector<std::pair<int, int>> asked;
    for (const boxsim::Frame& f : m_Box->Received())
        asked.emplace_back(f.cmd, f.sub);
    // Calling back() on an empty vector is undefined, so the case stops here if nothing was asked.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), std::make_pair(0x21, 0x03));
    // No answer gives 0, which a caller cannot tell from a measured 0 volts.
    EXPECT_EQ(context.readVoltage(3), 0.0f);
}

TEST_F(SessionApiTest, TransferTypeInEffect) {
    // The devices are added one at a time to show the order of precedence: a serial adapter wins
    // over a USB box, and a USB box over the TransferType setting. The same context gives a new
    // answer after each change, so the result is not kept between calls.
    const FakeUsbDevice networkBox{"1-1", "045b", "1127", "0100", "Net box"};
    const FakeUsbDevice serialAdapter{"1-3", "0000", "0002", "0100", "Serial box", "", {"ttyUSB3"}};
    DeviceContext& context = DeviceContext::instance();

    Settings(1);
    EXPECT_EQ(context.getTransferType(), 3);  // no USB box: TransferType, 1 read as 3
    Settings(4);
    EXPECT_EQ(context.getTransferType(), 4);

    testsupport::AddFakeUsbDevice(m_Home.SysfsRoot(), networkBox);
    EXPECT_EQ(context.getTransferType(), 1);  // a USB box without a serial adapter
    testsupport::AddFakeUsbDevice(m_Home.SysfsRoot(), serialAdapter);
    EXPECT_EQ(context.getTransferType(), 0);
    // Asking for the transfer type also stores the port of the adapter it found, so the call
    // changes the context.
    EXPECT_EQ(context.comPort(), (m_Home.Base() / "dev" / "ttyUSB3").string());
}

TEST(KnownUsbDevice, PresenceOfTheSevenIdPairs) {
    struct Case {
        const char* name;
        std::vector<FakeUsbDevice> usb;
        bool present;
    } cases[] = {
        {"none", {}, false},
        {"a stranger", {{"1-6", "1234", "5678", "0100", "Mouse"}}, false},
        {"first pair", {{"1-1", "045b", "1127", "0100", "Net box"}}, true},
        {"fifth pair, listed with a lower-case product id",
         {{"1-2", "1a86", "55da", "0100", "Adapter"}},
         true},
        {"seventh pair only", {{"1-4", "045b", "5310", "0100", "Serial"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each row starts with an empty sysfs tree, so a device of an earlier row
        // cannot make a later one pass.
        testsupport::TestHome home;
        for (const auto& device : c.usb)
            testsupport::AddFakeUsbDevice(home.SysfsRoot(), device);
        EXPECT_EQ(kestrune::WindowNotifier::isKnownUsbDevicePresent(), c.present);
    }
}

// The families of the tests' own prefix file beside the test programs.
TEST(DeviceFamily, FromTheSerialNumber) {
    // Serials of 0, 11 and 13 characters give 10, as only twelve are accepted. QMK01PA00001 and
    // QMK010000001 share their first five characters but give 5 and 0, so the longer prefix has to
    // win. A serial of the right length with an unknown start, ABC000000001, gives 10 too.
    const struct {
        const char* serial;
        int family;
        bool systemPage;
    } cases[] = {
        {"", 10, false},
        {"98765432101", 10, false},
        {"9876543210123", 10, false},
        {"987654321012", 1, true},
        {"965300000001", 3, true},
        {"123456789012", 0, true},
        {"QMK01PA00001", 5, false},
        {"QMK010000001", 0, true},
        {"FWD020000001", 4, false},
        {"QMK030000001", 9, true},
        {"TZS020000001", 8, false},
        {"ABC000000001", 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(kestrune::deviceFamilyOf(c.serial), c.family);
        // The two questions below take no argument and answer for the serial stored here, so it
        // has to be set first in each round.
        DeviceContext::instance().setSerialNumber(c.serial);
        EXPECT_EQ(DeviceContext::instance().hasSystemUpgradePage(), c.systemPage);
        EXPECT_EQ(DeviceContext::instance().isFamily4Or5(), c.family == 4 || c.family == 5);
    }
}

TEST(DeviceEdition, FromTheRegisteredName) {
    // The name must match exactly: a trailing space already makes it neither edition. A NAME that
    // is a number also gives false for both instead of an error.
    const struct {
        const char* json;
        bool wexo, morvik;
    } cases[] = {
        {R"({"NAME": "Wexo"})", true, false},
        {R"({"NAME": "Morvik J2534"})", false, true},
        {R"({"NAME": "Wexo "})", false, false},
        {R"({"NAME": 5})", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Each row writes its file into a new home, and the one shared context has to follow, so
        // the edition is not remembered from the row before.
        testsupport::TestHome home;
        testsupport::WriteFileText(home.Home() / ".passthru" / "pelloran32.json", c.json);
        EXPECT_EQ(DeviceContext::instance().isWexoEdition(), c.wexo);
        EXPECT_EQ(DeviceContext::instance().isMorvikEdition(), c.morvik);
    }
}

}  // namespace
