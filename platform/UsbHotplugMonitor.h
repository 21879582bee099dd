#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

// One USB device plugged in or out, as the kernel announces it.
struct UsbHotplugEvent {
    bool arrived = false;
    // "USB#VID_045B&PID_1127#<device path>": upper-case hexadecimal ids of
    // four digits, as device-interface names carry them.
    std::string interfaceName;
};

// Reads one kernel uevent message (NUL-separated "ACTION=add" ... fields):
// true with the event for the add or remove of a whole USB device (not of
// one of its interfaces), false for anything else.
bool ParseUsbUevent(std::string_view message, UsbHotplugEvent& event);

// Listens to the kernel's device announcements on a thread of its own and
// calls `onEvent` there for each USB device plugged in or out. Start fails
// (false) where the announcements cannot be received; the program then
// goes on without them. The destructor stops and joins the thread.
class UsbHotplugMonitor {
public:
    explicit UsbHotplugMonitor(std::function<void(const UsbHotplugEvent&)> onEvent);
    ~UsbHotplugMonitor();
    UsbHotplugMonitor(const UsbHotplugMonitor&) = delete;
    UsbHotplugMonitor& operator=(const UsbHotplugMonitor&) = delete;

    bool Start();

private:
    void Run();

    std::function<void(const UsbHotplugEvent&)> m_onEvent;
    int m_socket = -1;
    int m_stop = -1;  // eventfd that wakes the thread to end
    std::thread m_thread;
};

}  // namespace platform
