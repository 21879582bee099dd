/*
 * Turns the kernel's uevent broadcasts on a netlink socket into USB arrival and removal callbacks.
 * Start opens the socket and an eventfd and launches a thread, which sleeps in poll on both and
 * hands each message to ParseUsbUevent. The callback runs on that thread, so the destructor's join
 * also waits for a callback in progress.
 */
#include "platform/UsbHotplugMonitor.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace platform {

bool ParseUsbUevent(std::string_view message, UsbHotplugEvent& event) {
    // The keys and values are views into the caller's buffer. A piece without '=', such as the
    // leading "add@<path>" line, is skipped.
    std::map<std::string_view, std::string_view> fields;
    while (!message.empty()) {
        const std::size_t end = message.find('\0');
        const std::string_view field = message.substr(0, end);
        const std::size_t equals = field.find('=');
        if (equals != std::string_view::npos)
            fields[field.substr(0, equals)] = field.substr(equals + 1);
        if (end == std::string_view::npos)
            break;
        message.remove_prefix(end + 1);
    }
    const std::string_view action = fields["ACTION"];
    // operator[] yields an empty view for a missing field, so an incomplete message fails these
    // comparisons.
    if (fields["SUBSYSTEM"] != "usb" || fields["DEVTYPE"] != "usb_device" ||
        (action != "add" && action != "remove"))
        return false;
    // PRODUCT is "<vendor>/<product>/<release>" in hexadecimal without leading zeros.
    const std::string product(fields["PRODUCT"]);
    unsigned vendor = 0, id = 0;
    // "45b/1127/100" gives 0x45B and 0x1127, printed below as VID_045B&PID_1127.
    if (std::sscanf(product.c_str(), "%x/%x/", &vendor, &id) != 2 || vendor > 0xFFFF || id > 0xFFFF)
        return false;
    char ids[32];
    std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", vendor, id);
    event.arrived = action == "add";
    event.interfaceName = "USB#" + std::string(ids) + "#" + std::string(fields["DEVPATH"]);
    return true;
}

UsbHotplugMonitor::UsbHotplugMonitor(std::function<void(const UsbHotplugEvent&)> onEvent)
    : m_onEvent(std::move(onEvent)) {}

UsbHotplugMonitor::~UsbHotplugMonitor() {
    // The thread is joinable only after Start succeeded; the descriptors are closed after the join
    // because the thread still polls them.
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_stop, &one, sizeof one);
        m_thread.join();
    }
    if (m_socket != -1)
        ::close(m_socket);
    if (m_stop != -1)
        ::close(m_stop);
}

bool UsbHotplugMonitor::Start() {
    m_socket = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    m_stop = ::eventfd(0, EFD_CLOEXEC);
    if (m_socket == -1 || m_stop == -1)
        return false;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's own announcements
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void UsbHotplugMonitor::Run() {
    char buffer[8192];
    for (;;) {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Nothing reads the eventfd, so a stop written before poll begins still ends the loop.
        // Announcements still queued are then dropped.
        if (fds[1].revents != 0)
            return;
        const ssize_t size = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (size <= 0)
            continue;
        UsbHotplugEvent event;
        if (ParseUsbUevent(std::string_view(buffer, static_cast<std::size_t>(size)), event))
            m_onEvent(event);
    }
}

}  // namespace platform
