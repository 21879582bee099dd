// The settings file and the plugged-in USB devices decide the transport, the
// box address, the serial port and the log of the 05.00 library.
#include "passthru0500/base/StartupSettings.h"

#include <gtest/gtest.h>

#include <regex>

#include "passthru0500/base/LogWrite.h"
#include "tests/support/FakeUsbBus.h"
#include "tests/support/TestHome.h"

namespace {

using testsupport::FakeUsbDevice;
using namespace pelloran50;

// Prepares a temporary home with a settings file and fake USB devices, calls LoadStartupSettings
// and reads the outcome through the getters. The getters take no arguments and report state shared
// by the whole process, so values last from one test to the next until another load replaces them.
// File and devices must therefore be in place before the load. Addresses have their first octet in
// the lowest byte: 23374016 is 0x0164A8C0, or 192, 168, 100, 1 from the low end.
constexpr uint32_t kUsbBoxAddress = 23374016;  // 192.168.100.1
// Result for an Addr or AddrEx key missing from an existing file. With no file at all the defaults
// apply instead, the box address and 0.
constexpr uint32_t kNoAddress = 0xFFFFFFFF;

using namespace testsupport::usbboxes;

// Holds only while nothing in the process has called LoadStartupSettings, so it must stay ahead of
// the tests that load. Both logs are off here, although a load that finds no file turns the file
// log on.
TEST(StartupSettings, ValuesBeforeTheFirstLoad) {
    EXPECT_EQ(GetTransferType(), 1);
    EXPECT_EQ(GetUsbRxTimeoutComp(), 50);
    EXPECT_EQ(GetWifiRxTimeoutComp(), 100);
    EXPECT_EQ(GetBtRxTimeoutComp(), 100);
    EXPECT_EQ(GetAddrSetting(), kUsbBoxAddress);
    EXPECT_EQ(GetAddrExSetting(), 0u);
    EXPECT_EQ(GetSerialPortSetting(), "");
    EXPECT_EQ(GetLogFilePath(), "");
    EXPECT_FALSE(IsConsoleLogOn());
    EXPECT_FALSE(IsFileLogOn());
}

struct Case {
    const char* name;
    const char* settings;  // nullptr: no settings file
    std::vector<FakeUsbDevice> usb;
    int32_t transfer;
    uint32_t addr;
    uint32_t addrEx;
    // Filled from the serial key even when the transport is TCP; a USB-serial box in use replaces
    // it with its own device node.
    const char* port;
};

// Values 2 and 4 both select Bluetooth, 3 selects none, and 7 and -1 fall back to TCP. USB boxes
// then override the file. When a network box and a serial box are both present, the result depends
// on which network box it is: the first yields serial but keeps the USB box address, the second
// stays on TCP.
const Case kCases[] = {
    {"no file: defaults, TCP to the default address", nullptr, {}, kTransferTcp, kUsbBoxAddress, 0, ""},
    {"0 serial",
     "TransferType=0\nserial=/dev/ttyS7\nAddr=16777343\n",
     {},
     kTransferSerial,
     16777343,
     kNoAddress,
     "/dev/ttyS7"},
    {"1 TCP", "TransferType=1\nAddr=16777343\n", {}, kTransferTcp, 16777343, kNoAddress, ""},
    {"2 Bluetooth",
     "TransferType=2\nAddr=1432778632\nAddrEx=4660\n",
     {},
     kTransferBluetooth,
     1432778632,
     4660,
     ""},
    {"3 no transport", "TransferType=3\n", {}, kTransferNone, kNoAddress, kNoAddress, ""},
    {"4 Bluetooth", "TransferType=4\nAddr=1\nAddrEx=2\n", {}, kTransferBluetooth, 1, 2, ""},
    {"7 TCP", "TransferType=7\n", {}, kTransferTcp, kNoAddress, kNoAddress, ""},
    {"-1 TCP", "TransferType=-1\n", {}, kTransferTcp, kNoAddress, kNoAddress, ""},
    {"absent TransferType TCP", "Addr=16777343\n", {}, kTransferTcp, 16777343, kNoAddress, ""},
    {"unrelated USB device changes nothing",
     "TransferType=2\n",
     {kStranger},
     kTransferBluetooth,
     kNoAddress,
     kNoAddress,
     ""},
    {"first USB network box: TCP to 192.168.100.1 whatever the file says",
     "TransferType=0\nserial=/dev/ttyS1\nAddr=16777343\nAddrEx=5\n",
     {kUsbNetworkFirst},
     kTransferTcp,
     kUsbBoxAddress,
     0,
     "/dev/ttyS1"},
    {"second USB network box", "TransferType=2\n", {kUsbNetworkSecond}, kTransferTcp, kUsbBoxAddress, 0, ""},
    {"second USB network box wins over a USB-serial box",
     "TransferType=4\n",
     {kUsbNetworkSecond, kUsbSerialBox},
     kTransferTcp,
     kUsbBoxAddress,
     0,
     ""},
    // The second presence check clears the flag before the serial search.
    {"first USB network box and a USB-serial box: serial",
     "TransferType=1\nserial=/dev/ttyS0\n",
     {kUsbNetworkFirst, kUsbSerialBox},
     kTransferSerial,
     kUsbBoxAddress,
     0,
     "/dev/ttyUSB3"},
    {"USB-serial box: serial on its port",
     "TransferType=1\nserial=/dev/ttyS0\nAddr=16777343\n",
     {kUsbSerialBox},
     kTransferSerial,
     16777343,
     kNoAddress,
     "/dev/ttyUSB3"},
    {"other USB-serial box",
     "TransferType=2\n",
     {kUsbSerialBoxOther},
     kTransferSerial,
     kNoAddress,
     kNoAddress,
     "/dev/ttyACM1"},
    {"known box on USB", "TransferType=0\n", {kKnownBox}, kTransferTcp, kUsbBoxAddress, 0, ""},
    {"USB-serial box without a port is not used",
     "TransferType=2\n",
     {{"1-7", "0000", "0002", "0100", "No tty"}},
     kTransferTcp,
     kUsbBoxAddress,
     0,
     ""},
};

TEST(StartupSettings, TransferTypeAddressAndPortFromSettingsAndUsb) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        testsupport::TestHome home;
        // A null entry leaves the file out altogether, which is a different case from a file
        // lacking the keys.
        if (c.settings)
            home.WriteSettings(std::string("[Settings]\n") + c.settings);
        for (const auto& device : c.usb)
            testsupport::AddFakeUsbDevice(home.SysfsRoot(), device);
        // The previous row's values are still held at this point, so the load must also reset what
        // this row leaves out: after the Bluetooth row with both addresses, the row for type 3
        // expects kNoAddress twice.
        LoadStartupSettings();
        EXPECT_EQ(GetTransferType(), c.transfer);
        EXPECT_EQ(GetAddrSetting(), c.addr);
        EXPECT_EQ(GetAddrExSetting(), c.addrEx);
        EXPECT_EQ(GetSerialPortSetting(), c.port);
    }
}

TEST(StartupSettings, MissingFileIsWrittenWithDefaultsAndAnExistingOneIsNeverCompleted) {
    testsupport::TestHome home;
    LoadStartupSettings();
    const std::string written = home.ReadSettings();
    for (const char* line :
         {"TransferType=1\n", "Printf=0\n", "LogFile=1\n", "Loader=0\n", "commTxTimeoutComp=500\n"}) {
        EXPECT_NE(written.find(line), std::string::npos) << line;
    }
    // The key must not show up in a file that the library writes by itself.
    EXPECT_EQ(written.find("LogScrambleKey"), std::string::npos);
    EXPECT_FALSE(IsConsoleLogOn());
    EXPECT_TRUE(IsFileLogOn());

    // Covers a key with a value, a key with nothing after the equals sign and missing keys. The
    // first gives 7; the empty btRxTimeoutComp and the absent wifiRxTimeoutComp both give 100.
    const std::string partial = "[Settings]\nTransferType=2\nusbRxTimeoutComp=7\nbtRxTimeoutComp=\n";
    home.WriteSettings(partial);
    LoadStartupSettings();
    // Byte for byte the same, so the defaults used for missing keys exist in memory only.
    EXPECT_EQ(home.ReadSettings(), partial);
    // Absent switches count as on, absent compensations take their defaults.
    EXPECT_TRUE(IsConsoleLogOn());
    EXPECT_TRUE(IsFileLogOn());
    EXPECT_EQ(GetUsbRxTimeoutComp(), 7);
    EXPECT_EQ(GetWifiRxTimeoutComp(), 100);
    EXPECT_EQ(GetBtRxTimeoutComp(), 100);
}

TEST(StartupSettings, LoadingLogsNothing) {
    testsupport::TestHome home;
    home.WriteSettings("[Settings]\nPrintf=1\nLogFile=0\n");
    LoadStartupSettings();
    // The first load switches the console log on, otherwise silence in the second would prove
    // nothing. The check comes before the capture starts, so a failure here cannot return with
    // stderr still captured.
    ASSERT_TRUE(IsConsoleLogOn());
    testing::internal::CaptureStderr();
    home.WriteSettings("[Settings]\nPrintf=1\nLogFile=0\nTransferType=9\n");
    // Together with TransferType=9 this takes the load through an unlisted value and a USB
    // override, not just the plain path.
    testsupport::AddFakeUsbDevice(home.SysfsRoot(), kUsbSerialBox);
    LoadStartupSettings();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(StartupSettings, LogFileLiesInTheLogFilePathFolderWithANewStampAtEachLoad) {
    testsupport::TestHome home;
    // The space in the folder name shows that the setting is taken whole.
    const auto custom = home.Base() / "my logs";
    // The last six digits are a fraction of a second, which lets two loads within the same second
    // get different names.
    const std::regex name(R"(J2534_LOG_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{6}\.txt)");
    // A Windows-style path leads to the default log folder, as do an empty value and a missing
    // key; only the custom path is used as written.
    struct LogCase {
        std::string setting;
        std::filesystem::path folder;
    } cases[] = {
        {"LogFilePath=C:\\Kestrune\\Log\n", home.LogFolder()},
        {"LogFilePath=" + custom.string() + "\n", custom},
        // Empty: the default folder, never the root of the file system.
        {"LogFilePath=\n", home.LogFolder()},
        {"", home.LogFolder()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        home.WriteSettings("[Settings]\n" + c.setting);
        LoadStartupSettings();
        // Kept as a copy, since the next load replaces the path it is compared with.
        const std::filesystem::path first = GetLogFilePath();
        EXPECT_EQ(first.parent_path(), c.folder);
        EXPECT_TRUE(std::regex_match(first.filename().string(), name)) << first;
        LoadStartupSettings();
        EXPECT_NE(GetLogFilePath(), first.string());
    }
}

}  // namespace
