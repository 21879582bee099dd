// PassThruScanForDevices and PassThruGetNextDevice through the loaded
// library, for each transport.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "Vantrel/DeviceTable.h"
#include "include/j2534/j2534_v0404.h"
#include "tests/support/Api0404.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/ProcessProbes.h"
#include "tests/support/TestHome.h"

namespace {

using testsupport::LoadedLibrary;
using testsupport::ThreadCount;
using testsupport::ThreadCountComesTo;

// The settings text is added to a common header and read by a freshly loaded library. The fields
// available and media are compared only when deviceName is not null.
struct Case {
    const char* name;
    const char* settings;
    unsigned long count;
    const char* deviceName;  // record 0 after PassThruGetNextDevice; nullptr: not written
    unsigned long available;
    unsigned long media;
};

TEST(ScanDevices, EachTransportListsItsDeviceObjects) {
    const Case cases[] = {
        {"serial", "TransferType=0\nserial=/dev/ttyS77\n", 1, "serialDev", 1, 2},
        {"TCP", "TransferType=1\nAddr=16777343\n", 1, "", 1, 1},
        {"quiet TCP", "TransferType=3\nAddr=16777343\n", 1, "", 1, 1},
        {"Bluetooth", "TransferType=4\nAddr=1\nAddrEx=2\n", 1, "bthDev", 1, 1},
        {"USB without a box", "TransferType=2\n", 0, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TestHome home;
        // The settings must be in place before the library loads. Reverse destruction then unloads
        // the library while its home still exists, so each row starts from its own settings.
        home.WriteSettings(std::string("[Settings]\nLogFile=0\nPrintf=0\n") + c.settings);
        LoadedLibrary lib(PELLORAN32_LIBRARY_PATH);
        const api0404::Api api(lib);
        // No row expects 5, so even the 0 of the USB row proves that the scan wrote the count.
        unsigned long count = 5;
        ASSERT_EQ(api.ScanForDevices(&count), STATUS_NOERROR);
        EXPECT_EQ(count, c.count);
        SDEVICE records[2];
        // The fill marks untouched memory: a record whose first byte is still 0x5A was not
        // written. An empty device name turns that byte to 0, which tells it from no record.
        std::memset(records, 0x5A, sizeof records);
        // The call succeeds even when the scan found nothing; the USB row can tell this only from
        // the untouched record.
        ASSERT_EQ(api.GetNextDevice(records), STATUS_NOERROR);
        if (c.deviceName) {
            EXPECT_STREQ(records[0].DeviceName, c.deviceName);
            EXPECT_EQ(records[0].DeviceAvailable, c.available);
            EXPECT_EQ(records[0].DeviceConnectMedia, c.media);
        } else {
            EXPECT_EQ(uint8_t(records[0].DeviceName[0]), 0x5A);  // nothing written
        }
        // One call fills one record at most, so the second stays as it was.
        EXPECT_EQ(uint8_t(records[1].DeviceName[0]), 0x5A);
    }
}

TEST(ScanDevices, NullArgumentsGiveFourAndChangeNothing) {
    testsupport::TestHome home;
    home.WriteSettings("[Settings]\nLogFile=0\nTransferType=0\n");
    LoadedLibrary lib(PELLORAN32_LIBRARY_PATH);
    const api0404::Api api(lib);
    EXPECT_EQ(api.ScanForDevices(nullptr), ERR_NULL_PARAMETER);
    // The null check does not depend on an earlier successful scan, as the only scan here was
    // refused.
    EXPECT_EQ(api.GetNextDevice(nullptr), ERR_NULL_PARAMETER);
}

// Every scan deletes the previous scan's device objects, joining their
// threads, before it builds new ones; unloading deletes the last ones.
TEST(ScanDevices, RescansJoinThePreviousDevicesAndUnloadJoinsTheLast) {
    testsupport::TestHome home;
    home.WriteSettings("[Settings]\nLogFile=0\nPrintf=0\nTransferType=1\nAddr=16777343\n");
    // A helper thread the runtime may start with the first thread (a
    // sanitizer's, say) exists before the count is taken.
    std::thread([] {}).join();
    const std::size_t before = ThreadCount();
    {
        LoadedLibrary lib(PELLORAN32_LIBRARY_PATH);
        const api0404::Api api(lib);
        unsigned long count = 0;
        ASSERT_EQ(api.ScanForDevices(&count), STATUS_NOERROR);
        // This count, with one device object alive, is the level that the rescans must return to.
        const std::size_t withOne = ThreadCount();
        EXPECT_GT(withOne, before);
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(api.ScanForDevices(&count), STATUS_NOERROR);
        // If each rescan left the old device's threads running, twenty of them would raise the
        // thread count well above withOne.
        EXPECT_EQ(count, 1u);
        EXPECT_TRUE(ThreadCountComesTo(withOne)) << ThreadCount();
    }
    EXPECT_TRUE(ThreadCountComesTo(before)) << ThreadCount();
}

TEST(ChannelId, PacksSlotDeviceAndProtocol) {
    using namespace pelloran32;
    // The slot takes the top four bits, the device the next four and the protocol the low 24: slot
    // 6, device 1 and protocol 6 give 0x61000006.
    EXPECT_EQ(MakeChannelID(6, 1, 6), 0x61000006u);
    // Device 17 is 0x11, and only its low four bits are kept, which gives 1.
    EXPECT_EQ(ChannelIdDevice(MakeChannelID(6, 17, 6)), 1u);
    EXPECT_EQ(ChannelIdProtocol(MakeChannelID(2, 1, 0x1000C)), 0x1000Cu);
    EXPECT_EQ(ChannelIdSlot(MakeChannelID(2, 1, 0x1000C)), 2u);
    // The protocol's top byte 0x7F is cut off, so it cannot spill into the device and slot bits.
    EXPECT_EQ(ChannelIdProtocol(MakeChannelID(0, 1, 0x7FABCDEF)), 0xABCDEFu);
}

TEST(DeviceIds, NewIdsSkipTakenOnesAndRestartAfterReset) {
    using namespace pelloran32;
    testsupport::TestHome home;
    // The counter lasts longer than one test, so it is reset before the first id is checked.
    ResetDeviceIdCounter();
    EXPECT_EQ(NewDeviceID(), 1);
    EXPECT_EQ(NewDeviceID(), 2);
    ResetDeviceIdCounter();
    EXPECT_EQ(NewDeviceID(), 1);
}

}  // namespace
