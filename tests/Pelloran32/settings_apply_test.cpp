// The settings file and the plugged-in USB devices decide the transport, the
// box address and the serial port of the 04.04 library.
#include <gtest/gtest.h>

#include "Src/Library/LibraryState.h"
#include "Vantrel/Vantrel.h"
#include "tests/support/FakeUsbBus.h"
#include "tests/support/TestHome.h"

namespace {

using testsupport::FakeUsbDevice;
using namespace pelloran32;

// These tests write a settings file and fake USB devices into a temporary home, call
// GetGlobalParaFromRegister, and compare the library's global state with what that input should
// give. The input has to be in place before the call, and the globals outlive each test, so every
// expectation also checks that values from an earlier read were replaced. One table covers the
// choice of transport, address and port; separate tests cover the output switches, log file naming
// and a missing device tree. This address has its first octet in the low byte: C0 A8 64 01 reads
// 192.168.100.1.
constexpr uint32_t kUsbBoxAddress = 0x0164A8C0;  // 192.168.100.1
// Expected in both address fields when a settings file exists but lacks the matching line; it is
// -1 in 32 bits, which keeps it apart from the 0 that addressEx has with the default address.
constexpr uint32_t kNoAddress = 0xFFFFFFFF;

using namespace testsupport::usbboxes;

// One row of input and the four globals it must produce. A null settings pointer differs from a
// file without Addr: the former expects the default address, the latter kNoAddress.
struct Case {
    const char* name;
    const char* settings;  // nullptr: no settings file
    std::vector<FakeUsbDevice> usb;
    int transport;
    uint32_t address;
    uint32_t addressEx;
    const char* port;
};

const Case kCases[] = {
    {"no file: defaults, TCP to the default address", nullptr, {}, kTransportTcp, kUsbBoxAddress, 0, ""},
    {"serial",
     "TransferType=0\nserial=/dev/ttyS7\nAddr=16777343\n",
     {},
     kTransportSerial,
     0x0100007F,
     kNoAddress,
     "/dev/ttyS7"},
    {"TCP 1", "TransferType=1\nAddr=33554559\n", {}, kTransportTcp, 0x0200007F, kNoAddress, ""},
    {"USB kit", "TransferType=2\n", {}, kTransportUsb, kNoAddress, kNoAddress, ""},
    {"quiet TCP 3", "TransferType=3\nAddr=16777343\n", {}, kTransportTcpQuiet, 0x0100007F, kNoAddress, ""},
    {"Bluetooth",
     "TransferType=4\nAddr=1432778632\nAddrEx=4660\n",
     {},
     kTransportBluetooth,
     1432778632u,
     4660u,
     ""},
    {"unknown type is TCP", "TransferType=9\nAddr=16777343\n", {}, kTransportTcp, 0x0100007F, kNoAddress, ""},
    {"no TransferType line is TCP", "Addr=16777343\n", {}, kTransportTcp, 0x0100007F, kNoAddress, ""},
    {"garbage type reads 0: serial",
     "TransferType=abc\nserial=/dev/ttyS1\n",
     {},
     kTransportSerial,
     kNoAddress,
     kNoAddress,
     "/dev/ttyS1"},
    {"absent Addr means no address", "TransferType=1\n", {}, kTransportTcp, kNoAddress, kNoAddress, ""},
    {"unrelated USB device changes nothing",
     "TransferType=2\n",
     {kStranger},
     kTransportUsb,
     kNoAddress,
     kNoAddress,
     ""},
    {"first USB network box: TCP to 192.168.100.1",
     "TransferType=0\nserial=/dev/ttyS1\n",
     {kUsbNetworkFirst},
     kTransportTcp,
     kUsbBoxAddress,
     0,
     "/dev/ttyS1"},
    {"second USB network box overrides the USB kit",
     "TransferType=2\n",
     {kUsbNetworkSecond},
     kTransportTcp,
     kUsbBoxAddress,
     0,
     ""},
    {"second USB network box wins over a USB-serial box",
     "TransferType=4\n",
     {kUsbNetworkSecond, kUsbSerialBox},
     kTransportTcp,
     kUsbBoxAddress,
     0,
     ""},
    {"USB-serial box: serial on its port",
     "TransferType=1\nserial=/dev/ttyS0\nAddr=16777343\n",
     {kUsbSerialBox},
     kTransportSerial,
     0x0100007F,
     kNoAddress,
     "/dev/ttyUSB3"},
    {"other USB-serial box",
     "TransferType=1\nAddr=16777343\n",
     {kUsbSerialBoxOther},
     kTransportSerial,
     0x0100007F,
     kNoAddress,
     "/dev/ttyACM1"},
    {"first USB network box and a USB-serial box: serial",
     "TransferType=1\n",
     {kUsbNetworkFirst, kUsbSerialBox},
     kTransportSerial,
     kUsbBoxAddress,
     0,
     "/dev/ttyUSB3"},
    {"known box on USB: TCP to 192.168.100.1",
     "TransferType=0\n",
     {kKnownBox},
     kTransportTcp,
     kUsbBoxAddress,
     0,
     ""},
    {"USB-serial box without a port is not used",
     "TransferType=2\n",
     {{"1-7", "0000", "0002", "0100", "No tty"}},
     kTransportTcp,
     kUsbBoxAddress,
     0,
     ""},
};

TEST(SettingsApply, TransportAddressAndPortFromSettingsAndUsb) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so a row starts from its own home and not from the previous
        // row's settings and devices.
        testsupport::TestHome home;
        if (c.settings)
            home.WriteSettings(std::string("[Settings]\n") + c.settings);
        for (const auto& device : c.usb)
            testsupport::AddFakeUsbDevice(home.SysfsRoot(), device);
        GetGlobalParaFromRegister();
        EXPECT_EQ(TransportCode.load(), c.transport);
        EXPECT_EQ(BoxAddress.load(), c.address);
        EXPECT_EQ(BoxAddressEx.load(), c.addressEx);
        // The row after "serial" expects an empty port, so a read must clear the earlier
        // /dev/ttyS7 and not just leave it.
        EXPECT_EQ(PortName.Get(), c.port);
    }
}

TEST(SettingsApply, AbsentSwitchesTurnConsoleAndFileOutputOn) {
    testsupport::TestHome home;
    home.WriteSettings("[Settings]\nTransferType=1\n");
    GetGlobalParaFromRegister();
    EXPECT_TRUE(ConsoleOutput.load());
    EXPECT_TRUE(LogToFile.load());
    // The second read must turn both switches from true to false, which shows that the values come
    // from the file and are not left over.
    home.WriteSettings("[Settings]\nPrintf=0\nLogFile=0\n");
    GetGlobalParaFromRegister();
    EXPECT_FALSE(ConsoleOutput.load());
    EXPECT_FALSE(LogToFile.load());
}

TEST(SettingsApply, EachRunNamesANewLogFileUnderTheLogFolder) {
    testsupport::TestHome home;
    GetGlobalParaFromRegister();
    const std::string first = RotatingLogPath.Get();
    // Called again at once, so two reads in quick succession must still give different names.
    GetGlobalParaFromRegister();
    const std::string second = RotatingLogPath.Get();
    EXPECT_NE(first, second);
    EXPECT_EQ(std::filesystem::path(first).parent_path(), home.LogFolder() / "rotate_log");
}

TEST(SettingsApply, UnreadableSysfsCountsAsNoUsbDevice) {
    testsupport::TestHome home;
    home.WriteSettings("[Settings]\nTransferType=2\n");
    std::filesystem::remove_all(home.SysfsRoot());
    GetGlobalParaFromRegister();
    // TCP is the fallback for a missing type, so seeing USB here shows that the file's
    // TransferType=2 was still applied.
    EXPECT_EQ(TransportCode.load(), kTransportUsb);
}

}  // namespace
