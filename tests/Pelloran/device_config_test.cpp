// The device manager's reading and writing of the shared settings file.

#include <gtest/gtest.h>

#include <string>

#include "Kestrune/utils/DeviceConfig.h"
#include "tests/support/TestHome.h"

namespace {

using kestrune::DeviceConfig;

// Round-trips the shared settings through a real file: a test seeds the file in its own temporary
// home, calls the reader, writer or loader, and then inspects the file text, the returned
// structure or the settings table. The fixture is built anew for each test, so no file carries
// over from one to the next.
class DeviceConfigTest : public ::testing::Test {
protected:
    testsupport::TestHome m_Home;
};

TEST_F(DeviceConfigTest, AbsentIntegersReadZeroAndAbsentTextsEmpty) {
    // Only what the libraries would have written for a TCP box; no AddrEx, no Printf.
    m_Home.WriteSettings("[Settings]\r\nTransferType=1\r\nAddr=16777343\r\nName=" + std::string(200, 'N') +
                         "\r\n");
    DeviceConfig config;
    // Preset values make the later zeros and empty texts meaningful: they show the reader
    // overwrites fields whose keys are absent.
    config.AddrEx = 77;
    config.Printf = 5;
    config.serial = "stale";

    EXPECT_EQ(kestrune::ReadDeviceConfig(config), 0);

    EXPECT_EQ(config.TransferType, 1);
    EXPECT_EQ(config.Addr, 16777343u);
    EXPECT_EQ(config.AddrEx, 0u);  // the libraries' reader would say -1
    EXPECT_EQ(config.Printf, 0);
    EXPECT_EQ(config.LogFile, 0);
    EXPECT_EQ(config.Loader, 0);
    EXPECT_EQ(config.serial, "");
    EXPECT_EQ(config.LogFilePath, "");
    // The 200-character name comes back cut to its first 127 characters.
    EXPECT_EQ(config.Name, std::string(127, 'N'));
}

TEST_F(DeviceConfigTest, WriteDeviceConfigWritesAddressesUnsigned) {
    m_Home.WriteSettings("[Settings]\r\n");
    DeviceConfig config;
    config.TransferType = 4;
    config.Addr = 0xC0A86401;  // top bit set
    config.AddrEx = 0x00000011;
    config.Name = "Box";
    config.serial = "/dev/ttyUSB0";
    EXPECT_EQ(kestrune::WriteDeviceConfig(config), 0);

    const std::string text = m_Home.ReadSettings();
    // 0xC0A86401 is 3232261121 unsigned; printed as a signed 32-bit number it would be
    // -1062706175.
    EXPECT_NE(text.find("Addr=3232261121"), std::string::npos) << text;
    // None of the other values written here holds a minus sign, so one in the file would come from
    // a number.
    EXPECT_EQ(text.find('-'), std::string::npos) << text;

    DeviceConfig back;
    kestrune::ReadDeviceConfig(back);
    EXPECT_EQ(back.TransferType, 4);
    EXPECT_EQ(back.Addr, 0xC0A86401u);
    EXPECT_EQ(back.AddrEx, 0x11u);
    EXPECT_EQ(back.Name, "Box");
    EXPECT_EQ(back.serial, "/dev/ttyUSB0");
}

TEST_F(DeviceConfigTest, LoadSettingsWritesTheDefaultsOnceWithoutTheLibrariesCompensations) {
    EXPECT_EQ(kestrune::LoadSettings(), 1);
    const std::string text = m_Home.ReadSettings();
    EXPECT_NE(text.find("Addr=23374016"), std::string::npos) << text;
    EXPECT_NE(text.find("LogFilePath=C:\\Kestrune\\Log"), std::string::npos) << text;
    EXPECT_NE(text.find("TransferType=1"), std::string::npos) << text;
    EXPECT_NE(text.find("LogFile=1"), std::string::npos) << text;
    EXPECT_EQ(text.find("TimeoutComp"), std::string::npos) << text;

    // The first call returned 1 for writing the defaults; now the file exists and the result is 0.
    EXPECT_EQ(kestrune::LoadSettings(), 0);
}

TEST_F(DeviceConfigTest, LoadSettingsTakesTheFilesValuesIntoTheTable) {
    m_Home.WriteSettings("[Settings]\r\nTransferType=4\r\nName=Box 7\r\n");
    EXPECT_EQ(kestrune::LoadSettings(), 0);
    // The flags start false, so a row missing from the table fails the test just as a wrong value
    // does.
    bool sawType = false, sawName = false, sawAddr = false;
    for (const kestrune::SettingRow& row : kestrune::SettingsTable::instance().rows()) {
        if (row.key == "TransferType")
            sawType = row.intValue == 4;
        if (row.key == "Name")
            sawName = row.textValue == "Box 7";
        if (row.key == "Addr")
            sawAddr = row.intValue == 23374016;  // absent: the default stays
    }
    EXPECT_TRUE(sawType);
    EXPECT_TRUE(sawName);
    EXPECT_TRUE(sawAddr);
}

}  // namespace
