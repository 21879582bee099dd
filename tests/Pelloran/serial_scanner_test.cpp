// The serial scanner: the serial ports of the known USB-serial adapters (a
// fake sysfs tree, ports that are pseudo-terminals served by the box
// simulator) and the serial number each box gives.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Kestrune/scanner/SerialScanner.h"
#include "Kestrune/task/DeviceContext.h"
#include "tests/support/FakeUsbBus.h"
#include "tests/support/PtyPair.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kestrune::ScanResult;
using testsupport::FakeUsbDevice;

// A scan needs two things that meet in the tty name: an adapter in the fake sysfs tree, which each
// case adds, and a device node of that name under m_Dev, which PELLORAN_DEV_ROOT makes the scanner
// use in place of the real device folder.
class SerialScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Dev = m_Home.Base() / "dev";
        // The links made by BoxOn need this directory to exist.
        std::filesystem::create_directories(m_Dev);
        ::setenv("PELLORAN_DEV_ROOT", m_Dev.c_str(), 1);
    }

    // A box behind the tty name: a pty whose master the simulator serves.
    std::unique_ptr<boxsim::BoxSimulator> BoxOn(const std::string& ttyName, testsupport::PtyPair& pty) {
        boxsim::BoxSimulator::Options options;
        // No TCP ports are wanted; the box talks only over the descriptor given to ServeFd.
        options.listen = false;
        auto box = std::make_unique<boxsim::BoxSimulator>(options);
        m_Model.Install(*box);
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns one.
        EXPECT_TRUE(box->Start());
        EXPECT_TRUE(box->ServeFd(pty.ReleaseMaster()));
        // The simulator holds the master end, and the scanner opens the slave end through this
        // link. The caller must keep the returned box for as long as answers are needed, since
        // dropping it destroys the simulator.
        std::filesystem::create_symlink(pty.SlavePath(), m_Dev / ttyName);
        return box;
    }
    std::string Port(const std::string& ttyName) const { return (m_Dev / ttyName).string(); }

    testsupport::TestHome m_Home;
    std::filesystem::path m_Dev;
    boxsim::BoxModel m_Model;
};

TEST_F(SerialScannerTest, ABoxAnsweringTheSerialInformation) {
    testsupport::PtyPair pty;
    auto box = BoxOn("ttyUSB0", pty);
    testsupport::AddFakeUsbDevice(m_Home.SysfsRoot(),
                                  {"1-1", "1a86", "55da", "0100", "USB-SERIAL CH340", "", {"ttyUSB0"}});

    kestrune::SerialScanner scanner;
    std::vector<ScanResult> rows;
    EXPECT_EQ(scanner.ScanJ2534Device(rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, Port("ttyUSB0"));
    EXPECT_EQ(rows[0].kind, 0u);
    EXPECT_EQ(rows[0].name, m_Model.Get().serial);
    ASSERT_EQ(box->Received().size(), 1u);  // no second probe needed
    // The length 00 03 counts the bytes 05 21 33, and the last byte is the XOR of everything after
    // 55 AA: F0^F8^00^03^05^21^33 = 1C.
    EXPECT_EQ(boxsim::Encode(box->Received()[0]),
              (Bytes{0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x05, 0x21, 0x33, 0x1C}));
}

TEST_F(SerialScannerTest, ABoxAnsweringOnlyTheIdentity) {
    testsupport::PtyPair pty;
    auto box = BoxOn("ttyUSB1", pty);
    // An empty list of frames leaves 21 33 unanswered, which forces the scanner on to its second
    // question. This has to follow BoxOn, where the model installs its own handlers.
    box->SetHandler(0x21, 0x33, [](const boxsim::Frame&) { return std::vector<boxsim::Frame>{}; });
    // The identity layout: ... 00 00 0D, twelve bytes, 00 00 ...
    const Bytes identity = {0x00, 0x05, 'B', 'o', 'x', 0x00, 0x00, 0x00, 0x0D, '9',  '8', '7', '6', '5',
                            '4',  '3',  '2', '1', '0', '1',  '2',  0x00, 0x00, 0x04, 'V', '2', '3', '.'};
    // The handler holds its own copy of the bytes. The scanner has to pick out the twelve
    // characters after 00 00 0D and leave the rest, such as "Box" and "V23.", alone.
    box->SetHandler(0x21, 0x03, [identity](const boxsim::Frame& request) {
        return std::vector<boxsim::Frame>{boxsim::Reply(request, identity)};
    });
    testsupport::AddFakeUsbDevice(m_Home.SysfsRoot(),
                                  {"1-2", "0525", "a4a7", "0100", "Gadget", "", {"ttyUSB1"}});

    kestrune::SerialScanner scanner;
    std::vector<ScanResult> rows;
    EXPECT_EQ(scanner.ScanJ2534Device(rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "987654321012");
    ASSERT_EQ(box->Received().size(), 2u);
    // The second question is 21 03 and carries 00 where the first has 05, so its XOR is
    // F0^F8^00^03^00^21^03 = 29.
    EXPECT_EQ(boxsim::Encode(box->Received()[1]),
              (Bytes{0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x00, 0x21, 0x03, 0x29}));
}

TEST_F(SerialScannerTest, ASilentPortStillGivesARow) {
    testsupport::PtyPair pty;
    // The master end stays with pty and nobody serves it, so the port can be opened but never
    // answers.
    std::filesystem::create_symlink(pty.SlavePath(), m_Dev / "ttyUSB2");
    testsupport::AddFakeUsbDevice(m_Home.SysfsRoot(),
                                  {"1-3", "0000", "0002", "0100", "Serial box", "", {"ttyUSB2"}});
    // The missing ttyUSB9 node is not what keeps this port out, since a port that fails to open
    // still gives a row, as the next case shows. The id pair decides.
    testsupport::AddFakeUsbDevice(m_Home.SysfsRoot(),
                                  {"1-4", "1234", "5678", "0100", "Other", "", {"ttyUSB9"}});

    kestrune::SerialScanner scanner;
    std::vector<ScanResult> rows;
    EXPECT_EQ(scanner.ScanJ2534Device(rows), 0);
    ASSERT_EQ(rows.size(), 1u);  // the unknown adapter is not probed
    EXPECT_EQ(rows[0].text, Port("ttyUSB2"));
    EXPECT_EQ(rows[0].name, "");
}

TEST_F(SerialScannerTest, TwoAdaptersOfTheSameIdsListTheirPortsTwice) {
    // No device files: the opens fail at once, the rows stay without names.
    testsupport::AddFakeUsbDevice(m_Home.SysfsRoot(), {"1-5", "045b", "5310", "0100", "A", "", {"ttyUSB5"}});
    testsupport::AddFakeUsbDevice(m_Home.SysfsRoot(), {"1-6", "045b", "5310", "0100", "B", "", {"ttyUSB6"}});
    kestrune::SerialScanner scanner;
    std::vector<ScanResult> rows;
    EXPECT_EQ(scanner.ScanJ2534Device(rows), 0);
    std::vector<std::string> ports;
    for (const ScanResult& row : rows)
        ports.push_back(row.text);
    // The ports are looked up by id pair, once for each matching adapter, so two adapters with two
    // ports give 2 x 2 = 4 rows. Users of the list must expect repeated ports.
    EXPECT_EQ(ports,
              (std::vector<std::string>{Port("ttyUSB5"), Port("ttyUSB6"), Port("ttyUSB5"), Port("ttyUSB6")}));

    // The device context takes the first port of its adapter.
    EXPECT_TRUE(kestrune::DeviceContext::instance().findSecondarySerialPort());
    // The context is one object for the whole process, so this port stays set for later cases that
    // run in the same process.
    EXPECT_EQ(kestrune::DeviceContext::instance().comPort(), Port("ttyUSB5"));
    EXPECT_FALSE(kestrune::DeviceContext::instance().findPrimarySerialPort());
    EXPECT_EQ(kestrune::DeviceContext::instance().comPort(), Port("ttyUSB5"));  // a failed search keeps it
}

TEST(SerialReplyPatterns, FindTheSerialInTheHexDump) {
    // The patterns are matched against this text form, so its shape matters: two upper-case digits
    // per byte, single spaces, none at the end. FF also shows that a high byte is not
    // sign-extended.
    EXPECT_EQ(kestrune::SerialScanner::hexDump(reinterpret_cast<const uint8_t*>("\x61\x0a\xff"), 3),
              "61 0A FF");
    const Bytes reply33 = {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x11, 0x05, 0x61, 0x33, 0x0D, 'Q',  'M',
                           'K',  '0',  '1',  '0',  '0',  '0',  '0',  '0',  '0',  '1',  0x00, 0x4C};
    EXPECT_EQ(kestrune::SerialScanner::serialFrom61_33(
                  kestrune::SerialScanner::hexDump(reply33.data(), reply33.size())),
              "QMK010000001");
    // Dropping the last two bytes, 00 and 4C, leaves the twelve characters complete but without
    // the 00 that must follow them, so nothing is found.
    const Bytes noNul(reply33.begin(), reply33.end() - 2);
    EXPECT_EQ(kestrune::SerialScanner::serialFrom61_33(
                  kestrune::SerialScanner::hexDump(noNul.data(), noNul.size())),
              "");
    // The 00 00 0D mark is there, but only two characters follow instead of twelve.
    EXPECT_EQ(kestrune::SerialScanner::serialFrom61_03("61 03 00 00 0D 31 32"), "");
}

}  // namespace
