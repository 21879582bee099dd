/*
 * Checks the listing of USB devices against a fake sysfs tree built under the test home. Each test
 * adds entries with AddFakeUsbDevice, calls the lister through the fixture and compares the
 * records. Entries that cannot be read as devices are left out without failing the call, whereas a
 * missing devices folder changes the returned status.
 */
#include "platform/UsbDeviceList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/FakeUsbBus.h"
#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;
using platform::ListPresentUsbDevices;
using platform::UsbDeviceRecord;
using platform::UsbListStatus;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::AddFakeUsbDevice;

class UsbDeviceListTest : public testing::Test {
protected:
    // Checks the status and hands back the records in one step. Tests that expect something other
    // than Ok pass it in. A wrong status is recorded but does not stop the test.
    std::vector<UsbDeviceRecord> List(UsbListStatus expected = UsbListStatus::Ok) {
        std::vector<UsbDeviceRecord> devices;
        EXPECT_EQ(ListPresentUsbDevices(devices), expected);
        return devices;
    }

    testsupport::TestHome m_Home;
};

TEST_F(UsbDeviceListTest, ReadsIdsNamesAndSerialPortsOfEachKindOfDriver) {
    // This device and the next expose their ports in different ways, through serialTtys and
    // classTtys. Both must end up as /dev paths.
    AddFakeUsbDevice(m_Home.SysfsRoot(), {.sysName = "1-1",
                                          .idVendor = "045b",
                                          .idProduct = "1127",
                                          .bcdDevice = "0100",
                                          .product = "USB Serial",
                                          .manufacturer = "Maker",
                                          .serialTtys = {"ttyUSB0"}});
    // Zero is a valid id and a valid revision here, so 0000 must be kept and not be taken for a
    // missing value.
    AddFakeUsbDevice(m_Home.SysfsRoot(), {.sysName = "1-2",
                                          .idVendor = "0000",
                                          .idProduct = "0002",
                                          .bcdDevice = "0000",
                                          .product = "Box",
                                          .classTtys = {"ttyACM0"}});
    // A device with a port and no product text, and one with a product and no port.
    AddFakeUsbDevice(m_Home.SysfsRoot(),
                     {.sysName = "1-3", .idVendor = "1a86", .idProduct = "55da", .serialTtys = {"ttyUSB4"}});
    // The spaces and the newline around the product text must be trimmed from the description.
    AddFakeUsbDevice(m_Home.SysfsRoot(), {.sysName = "1-4",
                                          .idVendor = "0525",
                                          .idProduct = "a4a7",
                                          .bcdDevice = "0333",
                                          .product = "  RNDIS Gadget \n"});

    const auto devices = List();
    ASSERT_EQ(devices.size(), 4u);

    EXPECT_EQ(devices[0].sysName, "1-1");
    // Ids use upper-case hex digits, and the more specific one comes first: 045b, 1127 and 0100
    // give the id with REV_0100, then the same id without a revision.
    EXPECT_THAT(devices[0].hardwareIds,
                ElementsAre("USB\\VID_045B&PID_1127&REV_0100", "USB\\VID_045B&PID_1127"));
    EXPECT_EQ(devices[0].friendlyName, "USB Serial (ttyUSB0)");
    EXPECT_EQ(devices[0].description, "USB Serial");
    EXPECT_EQ(devices[0].manufacturer, "Maker");
    EXPECT_THAT(devices[0].ports, ElementsAre("/dev/ttyUSB0"));

    EXPECT_THAT(devices[1].hardwareIds,
                ElementsAre("USB\\VID_0000&PID_0002&REV_0000", "USB\\VID_0000&PID_0002"));
    EXPECT_EQ(devices[1].friendlyName, "Box (ttyACM0)");
    EXPECT_EQ(devices[1].manufacturer, "");
    EXPECT_THAT(devices[1].ports, ElementsAre("/dev/ttyACM0"));

    // Without bcdDevice there is no revision id.
    EXPECT_THAT(devices[2].hardwareIds, ElementsAre("USB\\VID_1A86&PID_55DA"));
    // A friendly name is the product text followed by the port in brackets, so it needs both. This
    // device has no product text and the next has no port, so both names stay empty.
    EXPECT_EQ(devices[2].friendlyName, "");
    EXPECT_EQ(devices[2].description, "");
    EXPECT_THAT(devices[2].ports, ElementsAre("/dev/ttyUSB4"));

    EXPECT_THAT(devices[3].hardwareIds,
                ElementsAre("USB\\VID_0525&PID_A4A7&REV_0333", "USB\\VID_0525&PID_A4A7"));
    EXPECT_EQ(devices[3].friendlyName, "");
    EXPECT_EQ(devices[3].description, "RNDIS Gadget");
    EXPECT_THAT(devices[3].ports, IsEmpty());
}

TEST_F(UsbDeviceListTest, ListsInEntryNameOrderWhateverTheOrderOfCreation) {
    // The names are created out of order on purpose. In the sorted result 1-1 precedes 1-1.2,
    // because a string sorts before a longer one that starts with it.
    for (const char* name : {"3-1", "1-1.2", "2-4", "1-1"}) {
        AddFakeUsbDevice(m_Home.SysfsRoot(), {.sysName = name, .idVendor = "0000", .idProduct = "0002"});
    }
    std::vector<std::string> names;
    for (const auto& device : List())
        names.push_back(device.sysName);
    EXPECT_THAT(names, ElementsAre("1-1", "1-1.2", "2-4", "3-1"));
}

TEST_F(UsbDeviceListTest, PassesOverEntriesThatAreNotReadableDevices) {
    const fs::path root = m_Home.SysfsRoot();
    // The first four entries each have one defect: no vendor id, no product id, a vendor id that
    // is not hex, and one with five digits instead of four.
    AddFakeUsbDevice(root, {.sysName = "1-1", .idProduct = "0002", .product = "no vendor"});
    AddFakeUsbDevice(root, {.sysName = "1-2", .idVendor = "0000", .product = "no product id"});
    AddFakeUsbDevice(root, {.sysName = "1-3", .idVendor = "zz00", .idProduct = "0002"});
    AddFakeUsbDevice(root, {.sysName = "1-4", .idVendor = "12345", .idProduct = "0002"});
    // Both ids are well formed here, yet the entry is still passed over. Linux gives names of the
    // form usbN to root hubs.
    AddFakeUsbDevice(root, {.sysName = "usb1", .idVendor = "1d6b", .idProduct = "0002"});
    const fs::path links = root / "bus" / "usb" / "devices";
    fs::create_symlink(root / "devices" / "gone", links / "1-5");  // dangling link
    testsupport::WriteFileText(links / "1-6", "a file, not a folder");
    fs::create_directories(links / "1-7");  // empty folder
    // The one good device sorts after the broken 1-x entries, so finding it shows that they do not
    // end the scan.
    AddFakeUsbDevice(root,
                     {.sysName = "1-9", .idVendor = "045b", .idProduct = "5310", .serialTtys = {"ttyUSB1"}});

    const auto devices = List();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].sysName, "1-9");
    EXPECT_THAT(devices[0].ports, ElementsAre("/dev/ttyUSB1"));
}

TEST_F(UsbDeviceListTest, GivesNoListWhenTheDevicesFolderIsMissing) {
    // Without the folder the status is NoList, which lets a caller tell "no list could be made"
    // from "no devices are present".
    fs::remove_all(m_Home.SysfsRoot() / "bus");
    EXPECT_THAT(List(UsbListStatus::NoList), IsEmpty());
}

// The folder exists but holds no devices, so the status stays Ok, the default that List checks.
TEST_F(UsbDeviceListTest, EmptyBusIsAnEmptyList) {
    EXPECT_THAT(List(), IsEmpty());
}

// A variable that is set but empty counts as unset. The second check expects the new value at
// once, so the root must be read from the environment on each call and not be cached.
TEST_F(UsbDeviceListTest, RootFallsBackToSysWhenTheVariableIsEmpty) {
    ::setenv("PELLORAN_SYSFS_ROOT", "", 1);
    EXPECT_EQ(platform::SysfsRoot(), fs::path("/sys"));
    ::setenv("PELLORAN_SYSFS_ROOT", m_Home.SysfsRoot().c_str(), 1);
    EXPECT_EQ(platform::SysfsRoot(), m_Home.SysfsRoot());
}

}  // namespace
