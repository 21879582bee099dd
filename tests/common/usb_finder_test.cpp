/*
 * Checks the USB search against a fake sysfs tree: a test plugs devices into the tree of its own
 * TestHome, then asks for a device's presence, the device list, a known box or serial ports.
 * Removing the tree's bus folder leaves the finder without a device list, which the presence check
 * reports by its status and the listing by a line on standard error. The found port is kept by the
 * finder between calls and not by the fixture, so a test that reads it first sets it or makes a
 * search that succeeds.
 */
#include "common/UsbFinder.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/FakeUsbBus.h"
#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::AddFakeUsbDevice;
using testsupport::FakeUsbDevice;

class UsbFinderTest : public testing::Test {
protected:
    void Plug(const FakeUsbDevice& device) { AddFakeUsbDevice(m_Home.SysfsRoot(), device); }
    // Takes away the list itself and not just its devices: the presence check then gives 2, where
    // a search without a match gives 0.
    void RemoveDeviceList() { fs::remove_all(m_Home.SysfsRoot() / "bus"); }

    testsupport::TestHome m_Home;
};

// ---- UsbPresenceCheck ----

struct PresenceCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char* label;
    std::string vid;
    std::string pid;
    // 0 means that the search was carried out, whether it matched or not; 1 means that a text was
    // not four hexadecimal digits.
    int status;
    bool found;
};

class UsbPresenceCheckTest : public UsbFinderTest, public testing::WithParamInterface<PresenceCase> {};

TEST_P(UsbPresenceCheckTest, ChecksTextsThenSearchesPresentDevices) {
    // The tree holds lower-case ids while the cases ask in upper, lower and mixed case, so the
    // comparison must ignore case.
    Plug({.sysName = "1-1", .idVendor = "1a86", .idProduct = "55da", .bcdDevice = "0254"});
    Plug({.sysName = "1-2", .idVendor = "045b", .idProduct = "1127", .bcdDevice = "0100"});
    const PresenceCase& c = GetParam();
    bool found = true;  // must be cleared whatever the outcome
    EXPECT_EQ(common::UsbPresenceCheck(c.vid, c.pid, found), c.status);
    EXPECT_EQ(found, c.found);
}

// PidOfOtherDevice takes its vendor from 1-2 and its product from 1-1: both ids are on the bus,
// but not on one device, so nothing may be found.
INSTANTIATE_TEST_SUITE_P(Texts, UsbPresenceCheckTest,
                         testing::Values(PresenceCase{"UpperCase", "045B", "1127", 0, true},
                                         PresenceCase{"LowerCase", "045b", "1127", 0, true},
                                         PresenceCase{"MixedCase", "1A86", "55dA", 0, true},
                                         PresenceCase{"Absent", "0502", "3210", 0, false},
                                         PresenceCase{"PidOfOtherDevice", "045B", "55DA", 0, false},
                                         PresenceCase{"ThreeCharVid", "45B", "1127", 1, false},
                                         PresenceCase{"FiveCharPid", "045B", "11270", 1, false},
                                         PresenceCase{"NonHexVid", "045G", "1127", 1, false},
                                         PresenceCase{"NonHexPid", "045B", "11 7", 1, false},
                                         PresenceCase{"EmptyVid", "", "1127", 1, false}),
                         [](const testing::TestParamInfo<PresenceCase>& info) {
                             return std::string(info.param.label);
                         });

// Status 2 keeps a search that could not be made apart from one that found nothing; the flag is
// false in both.
TEST_F(UsbFinderTest, PresenceCheckWithoutDeviceListGivesTwoAndClearedFlag) {
    RemoveDeviceList();
    bool found = true;
    EXPECT_EQ(common::UsbPresenceCheck("045B", "1127", found), 2);
    EXPECT_FALSE(found);
}

// The wanted pair is spread over two devices, each lacking the other half. A missing attribute may
// neither count as a match nor turn the status into an error.
TEST_F(UsbFinderTest, PresenceCheckPassesOverDevicesWithMissingAttributes) {
    Plug({.sysName = "1-1", .idProduct = "1127"});
    Plug({.sysName = "1-2", .idVendor = "045b"});
    bool found = true;
    EXPECT_EQ(common::UsbPresenceCheck("045B", "1127", found), 0);
    EXPECT_FALSE(found);
}

// ---- ListUsbDevices ----

TEST_F(UsbFinderTest, ListsDevicesWithIdsAndNameFallbacks) {
    // A vendor id of 0000 is a real id here and must not be taken for a missing one.
    Plug({.sysName = "1-1",
          .idVendor = "0000",
          .idProduct = "0002",
          .bcdDevice = "0100",
          .product = "USB Serial",
          .manufacturer = "Maker",
          .serialTtys = {"ttyUSB0"}});
    Plug({.sysName = "1-2", .idVendor = "0525", .idProduct = "a4a7", .product = "RNDIS Gadget"});
    Plug({.sysName = "1-3", .idVendor = "045b", .idProduct = "1127"});
    // A product name alone is not enough: without ids the device is left out, so four plugged
    // devices give three entries.
    Plug({.sysName = "1-4", .product = "no ids"});

    const auto devices = common::ListUsbDevices();
    ASSERT_EQ(devices.size(), 3u);

    // The name is the product text with the tty in brackets; without a tty it is the product
    // alone, and without a product the fixed text checked for the third device.
    EXPECT_EQ(devices[0].name, "USB Serial (ttyUSB0)");
    EXPECT_EQ(devices[0].vidText, "0000");
    EXPECT_EQ(devices[0].pidText, "0002");
    EXPECT_EQ(devices[0].vid, 0x0000);
    EXPECT_EQ(devices[0].pid, 0x0002);
    EXPECT_EQ(devices[0].manufacturer, "Maker");

    EXPECT_EQ(devices[1].name, "RNDIS Gadget");
    EXPECT_EQ(devices[1].vidText, "0525");
    // The text form comes back in upper case although the tree holds a4a7.
    EXPECT_EQ(devices[1].pidText, "A4A7");
    EXPECT_EQ(devices[1].vid, 0x0525);
    EXPECT_EQ(devices[1].pid, 0xA4A7);
    EXPECT_EQ(devices[1].manufacturer, "");

    EXPECT_EQ(devices[2].name, "UnKnow");
    EXPECT_EQ(devices[2].vid, 0x045B);
    EXPECT_EQ(devices[2].pid, 0x1127);
}

// Reported once: the list is asked for at every read and write call.
TEST_F(UsbFinderTest, ListWithoutDeviceListIsEmptyAndReportsOnceOnStandardError) {
    RemoveDeviceList();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto devices = common::ListUsbDevices();
    EXPECT_THAT(common::ListUsbDevices(), IsEmpty());
    EXPECT_FALSE(common::IsKnownUsbBoxPresent());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(devices, IsEmpty());
    // Three calls ran under this capture, so a single line proves that the later ones added
    // nothing.
    EXPECT_EQ(err, "1\n");
    EXPECT_EQ(out, "");
}

// ---- IsKnownUsbBoxPresent ----

struct KnownBoxCase {
    const char* label;
    const char* vid;
    const char* pid;
    bool known;
};

class KnownBoxTest : public UsbFinderTest, public testing::WithParamInterface<KnownBoxCase> {};

TEST_P(KnownBoxTest, RecognisesTheSixKnownIdentities) {
    // A device that is not on the list comes first, so a search that judged the first entry alone
    // would miss the known box.
    Plug({.sysName = "1-1", .idVendor = "046d", .idProduct = "c52b", .product = "Receiver"});
    Plug({.sysName = "1-2", .idVendor = GetParam().vid, .idProduct = GetParam().pid});
    EXPECT_EQ(common::IsKnownUsbBoxPresent(), GetParam().known);
}

// Both ids count, each in its own place: BulkBox0525_A4A6 shares its vendor with two known boxes,
// and SwappedIds holds the numbers of the first row the other way round.
INSTANTIATE_TEST_SUITE_P(
    Identities, KnownBoxTest,
    testing::Values(KnownBoxCase{"Box1A86_55DA", "1a86", "55da", true},
                    KnownBoxCase{"Box0525_A4A7", "0525", "a4a7", true},
                    KnownBoxCase{"Box0000_0002", "0000", "0002", true},
                    KnownBoxCase{"Box045B_1127", "045b", "1127", true},
                    KnownBoxCase{"Box0502_3210", "0502", "3210", true},
                    KnownBoxCase{"Box0525_A4A2", "0525", "a4a2", true},
                    // the bulk-pipe box and the second USB-serial box are not on the list
                    KnownBoxCase{"BulkBox0525_A4A6", "0525", "a4a6", false},
                    KnownBoxCase{"Serial045B_5310", "045b", "5310", false},
                    KnownBoxCase{"SwappedIds", "55da", "1a86", false}),
    [](const testing::TestParamInfo<KnownBoxCase>& info) { return std::string(info.param.label); });

TEST_F(UsbFinderTest, NoKnownBoxOnEmptyBusOrWithoutDeviceList) {
    EXPECT_FALSE(common::IsKnownUsbBoxPresent());
    RemoveDeviceList();
    // Keeps the report about the missing list out of the test output; its text is checked in the
    // listing test above.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(common::IsKnownUsbBoxPresent());
    testing::internal::GetCapturedStderr();
}

// ---- serial ports and FindSerialDevice ----

TEST_F(UsbFinderTest, FindSerialDevicePrefersFirstIdentityOverListOrder) {
    // The second identity stands first in the list and still loses: 0000/0002 is looked for first,
    // wherever it is plugged.
    Plug({.sysName = "1-1", .idVendor = "045b", .idProduct = "5310", .serialTtys = {"ttyUSB0"}});
    Plug({.sysName = "1-2", .idVendor = "0000", .idProduct = "0002", .classTtys = {"ttyACM3"}});
    EXPECT_TRUE(common::FindSerialDevice());
    EXPECT_EQ(common::FoundComPort(), "/dev/ttyACM3");
}

TEST_F(UsbFinderTest, FindSerialDeviceFallsBackToSecondIdentity) {
    // A first-identity box without a serial port gives no port.
    Plug({.sysName = "1-1", .idVendor = "0000", .idProduct = "0002"});
    // The search must go on to this identity although a device of the first one is present,
    // because that device has no port to offer.
    Plug({.sysName = "1-2", .idVendor = "045b", .idProduct = "5310", .serialTtys = {"ttyUSB1"}});
    EXPECT_TRUE(common::FindSerialDevice());
    EXPECT_EQ(common::FoundComPort(), "/dev/ttyUSB1");
}

TEST_F(UsbFinderTest, FindSerialDeviceWithTwoBoxesTakesTheFirstInListOrder) {
    // Plugged first but named 2-1, this box comes after 1-4, so the list order follows the names
    // and ttyUSB7 wins.
    Plug({.sysName = "2-1", .idVendor = "0000", .idProduct = "0002", .serialTtys = {"ttyUSB0"}});
    Plug({.sysName = "1-4", .idVendor = "0000", .idProduct = "0002", .serialTtys = {"ttyUSB7"}});
    EXPECT_TRUE(common::FindSerialDevice());
    EXPECT_EQ(common::FoundComPort(), "/dev/ttyUSB7");
}

TEST_F(UsbFinderTest, FindSerialDeviceWithoutBoxKeepsFoundComPort) {
    // A failed search leaves the earlier port in place. A caller must therefore go by the result
    // of FindSerialDevice, since FoundComPort may still name an older find.
    common::SetFoundComPort("/dev/ttyUSB9");
    Plug({.sysName = "1-1", .idVendor = "0403", .idProduct = "6001", .serialTtys = {"ttyUSB0"}});
    EXPECT_FALSE(common::FindSerialDevice());
    EXPECT_EQ(common::FoundComPort(), "/dev/ttyUSB9");
}

TEST_F(UsbFinderTest, ComPortSearchesAppendAndSkipAbsentDevices) {
    Plug({.sysName = "1-1",
          .idVendor = "045b",
          .idProduct = "5310",
          .serialTtys = {"ttyUSB2"},
          .classTtys = {"ttyACM0"}});
    // The entry already there must survive, because the search appends and does not clear. Both
    // ttys of the one device follow it, ttyACM0 before ttyUSB2.
    std::vector<std::string> ports = {"kept"};
    common::FindComPortsByVidPid(0x045B, 0x5310, ports);
    EXPECT_THAT(ports, ElementsAre("kept", "/dev/ttyACM0", "/dev/ttyUSB2"));

    std::vector<std::string> none;
    // The two searches take their arguments in opposite order: the list comes first here and last
    // in FindComPortsByVidPid. For an absent device both leave it empty.
    common::FindComPortsOfPresentDevice(none, 0x0000, 0x0002);
    common::FindComPortsByVidPid(0x0000, 0x0002, none);
    EXPECT_THAT(none, IsEmpty());

    std::vector<std::string> present;
    common::FindComPortsOfPresentDevice(present, 0x045B, 0x5310);
    EXPECT_THAT(present, ElementsAre("/dev/ttyACM0", "/dev/ttyUSB2"));
}

// ---- registration name, hex texts ----

TEST_F(UsbFinderTest, RegisteredDeviceNameIsThe0404Registration) {
    EXPECT_EQ(common::ReadRegisteredDeviceName(), "");
    // This file has a NAME too, but the lookup must pass over it: the result stays empty until
    // pelloran32.json exists.
    testsupport::WriteFileText(m_Home.Home() / ".passthru" / "pelloran32_5.0.json",
                               R"({"NAME":"Pelloran 05.00"})");
    EXPECT_EQ(common::ReadRegisteredDeviceName(), "");
    testsupport::WriteFileText(m_Home.Home() / ".passthru" / "pelloran32.json", R"({"NAME":"Pelloran"})");
    EXPECT_EQ(common::ReadRegisteredDeviceName(), "Pelloran");
}

// Zero is also what the text "0000" stands for, so the result alone does not reveal garbage; a
// caller that must know has to check the text first.
TEST(HexTextToInt, ReadsHexadecimalAndGivesZeroForGarbage) {
    struct Case {
        const char* text;
        int value;
    };
    for (const Case& c : {Case{"045B", 0x045B}, Case{"a4a7", 0xA4A7}, Case{"0002", 2}, Case{"FFFF", 0xFFFF},
                          Case{"zz", 0}, Case{"", 0}}) {
        EXPECT_EQ(common::HexTextToInt(c.text), c.value) << c.text;
    }
}

}  // namespace
