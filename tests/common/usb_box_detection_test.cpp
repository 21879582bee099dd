// What the plugged-in USB devices tell both libraries about the box.
#include <gtest/gtest.h>

#include <vector>

#include "common/UsbFinder.h"
#include "tests/support/FakeUsbBus.h"
#include "tests/support/TestHome.h"

namespace {

using testsupport::FakeUsbDevice;
using namespace testsupport::usbboxes;

// A second network box ends the search, so the serial box plugged in beside it goes unreported. A
// first network box does not: the serial box next to it is still found, with its port.
TEST(UsbBoxDetection, LooksInTheOrderThatLetsTheSecondNetworkBoxWin) {
    struct Case {
        const char* name;
        std::vector<FakeUsbDevice> usb;
        bool first, second, serial;
        const char* port;
        bool known;
    } cases[] = {
        {"nothing", {}, false, false, false, "", false},
        {"stranger", {kStranger}, false, false, false, "", false},
        // The first identity is on the known list too.
        {"first network box", {kUsbNetworkFirst}, true, false, false, "", true},
        {"second network box: nothing further looked for",
         {kUsbNetworkSecond, kUsbSerialBox},
         false,
         true,
         false,
         "",
         false},
        {"first network box and a serial box",
         {kUsbNetworkFirst, kUsbSerialBox},
         true,
         false,
         true,
         "/dev/ttyUSB3",
         false},
        {"known box", {kKnownBox}, false, false, false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case gives it a bus of its own, so devices of the case before cannot
        // be found.
        testsupport::TestHome home;
        for (const auto& device : c.usb)
            testsupport::AddFakeUsbDevice(home.SysfsRoot(), device);
        const common::UsbBoxDetection usb = common::DetectUsbBox();
        EXPECT_EQ(usb.firstNetworkBox, c.first);
        EXPECT_EQ(usb.secondNetworkBox, c.second);
        EXPECT_EQ(usb.serialBox, c.serial);
        EXPECT_EQ(usb.serialPort, c.port);
        // In these cases the known list counts only if neither a second network box nor a serial
        // box was found: the first network box gives true alone, but false beside a serial box.
        EXPECT_EQ(usb.knownBox, c.known);
    }
}

}  // namespace
