// The kernel's USB device announcements as the device manager reads them.

#include <gtest/gtest.h>

#include "platform/UsbHotplugMonitor.h"

namespace {

// Builds a uevent text as the kernel lays it out: a header, then each field with a NUL in front
// and none after the last. The header stays add@/devices/x even in the remove case, so the
// expected results must come from the fields.
std::string Message(std::initializer_list<const char*> fields) {
    std::string text = "add@/devices/x";
    // Built from a count and a character, because appending the literal "\0" would add nothing.
    for (const char* field : fields)
        text += std::string(1, '\0') + field;
    return text;
}

TEST(UsbHotplug, WholeUsbDevicesArePlugEventsWithUpperCaseIds) {
    // The ids in PRODUCT are hexadecimal and padded to four digits: 45b/1127/100 gives VID_045B
    // and PID_1127, and the third number stays out of the name. 12345 is rejected for having five
    // digits.
    struct Case {
        std::string message;
        bool parsed;
        bool arrived;
        std::string name;
    } cases[] = {
        {Message({"ACTION=add", "DEVPATH=/devices/usb1/1-1", "SUBSYSTEM=usb", "DEVTYPE=usb_device",
                  "PRODUCT=45b/1127/100"}),
         true, true, "USB#VID_045B&PID_1127#/devices/usb1/1-1"},
        {Message(
             {"ACTION=remove", "DEVPATH=/d", "SUBSYSTEM=usb", "DEVTYPE=usb_device", "PRODUCT=1a86/55da/264"}),
         true, false, "USB#VID_1A86&PID_55DA#/d"},
        {Message({"ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_interface", "PRODUCT=45b/1127/100"}), false,
         false, ""},
        {Message({"ACTION=bind", "SUBSYSTEM=usb", "DEVTYPE=usb_device", "PRODUCT=45b/1127/100"}), false,
         false, ""},
        {Message({"ACTION=add", "SUBSYSTEM=tty", "DEVTYPE=usb_device", "PRODUCT=45b/1127/100"}), false, false,
         ""},
        {Message({"ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_device", "PRODUCT=zz"}), false, false, ""},
        {Message({"ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_device", "PRODUCT=12345/1/1"}), false, false,
         ""},
        {"", false, false, ""},
    };
    for (const Case& c : cases) {
        platform::UsbHotplugEvent event;
        ASSERT_EQ(platform::ParseUsbUevent(c.message, event), c.parsed) << c.name;
        if (!c.parsed)
            continue;
        EXPECT_EQ(event.arrived, c.arrived);
        EXPECT_EQ(event.interfaceName, c.name);
    }
}

}  // namespace
