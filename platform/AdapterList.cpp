/*
 * Builds the list of IPv4 network adapters, either from an installed source function or from the
 * operating system. The system path walks the getifaddrs list, groups addresses by interface name,
 * then adds gateways from the routing table and hardware addresses from the link-layer entries.
 * ListNetworkAdapters turns a failure into an empty list, whereas TryListNetworkAdapters reports
 * it as nullopt. The installed source is shared by the whole process and is read and replaced
 * under SourceMutex.
 */
#include "platform/AdapterList.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/UsbDeviceList.h"

namespace platform {

namespace {

std::mutex SourceMutex;

// Callers hold SourceMutex while they use the returned reference.
AdapterListSource& Source() {
    static AdapterListSource source;
    return source;
}

std::string DriverOf(const std::string& interfaceName) {
    std::error_code error;
    // The link's target is a path whose last component is the driver's name. An interface without
    // a device link, such as a purely virtual one, gives an error and so an empty name.
    const auto link = std::filesystem::read_symlink(
        SysfsRoot() / "class" / "net" / interfaceName / "device" / "driver", error);
    return error ? std::string() : link.filename().string();
}

std::string DescriptionOf(const std::string& interfaceName) {
    const std::string driver = DriverOf(interfaceName);
    if (driver == "rndis_host")
        return "RNDIS " + interfaceName + " (" + driver + ")";
    return driver.empty() ? interfaceName : interfaceName + " (" + driver + ")";
}

std::string ReadRouteTable() {
    std::ifstream file("/proc/net/route");
    std::ostringstream text;
    // If the file cannot be opened, nothing is copied and the text stays empty, which later yields
    // no gateways.
    text << file.rdbuf();
    return text.str();
}

}  // namespace

void SetAdapterListSource(AdapterListSource source) {
    std::lock_guard<std::mutex> lock(SourceMutex);
    Source() = std::move(source);
}

std::vector<NetworkAdapter> ListNetworkAdapters() {
    AdapterListSource source;
    {
        std::lock_guard<std::mutex> lock(SourceMutex);
        // The source is copied so that it runs without the lock; a slow source then holds up
        // nobody, and one that calls back into this module does not deadlock.
        source = Source();
    }
    try {
        return source ? source() : SystemNetworkAdapters();
    } catch (...) {
        return {};
    }
}

namespace {

// Fills `adapters` and tells whether the system list could be read. True with an empty vector
// means that no interface qualified.
bool ReadSystemAdapters(std::vector<NetworkAdapter>& adapters) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool ok = true;
    // Exceptions are caught here so that the list from getifaddrs is freed on every path.
    try {
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            // An entry may come without an address, so the pointer is tested before its family is
            // read.
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
                entry->ifa_name == nullptr)
                continue;
            if ((entry->ifa_flags & IFF_LOOPBACK) != 0 || (entry->ifa_flags & IFF_UP) == 0)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr)
                continue;
            // getifaddrs reports one entry per address, so an interface with two IPv4 addresses
            // appears twice and must end up as one adapter with two addresses.
            auto it = std::find_if(adapters.begin(), adapters.end(),
                                   [entry](const NetworkAdapter& a) { return a.Name == entry->ifa_name; });
            if (it == adapters.end()) {
                NetworkAdapter adapter;
                adapter.Name = entry->ifa_name;
                adapter.Description = DescriptionOf(adapter.Name);
                adapters.push_back(std::move(adapter));
                // push_back may have moved the elements, so the iterator is taken anew.
                it = adapters.end() - 1;
            }
            it->Ipv4Addresses.emplace_back(text);
            char mask[INET_ADDRSTRLEN] = {};
            const auto* netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
            // Storing a host mask when none can be read keeps masks and addresses paired by index.
            if (netmask == nullptr || ::inet_ntop(AF_INET, &netmask->sin_addr, mask, sizeof mask) == nullptr)
                std::strcpy(mask, "255.255.255.255");
            it->Ipv4Masks.emplace_back(mask);
        }
        const std::string routes = ReadRouteTable();
        for (auto& adapter : adapters)
            adapter.Gateways = ParseRouteGateways(routes, adapter.Name);
        // A second pass is needed because a link-layer entry may precede the IPv4 entry that
        // creates its adapter. Interfaces that the first pass left out get no adapter here.
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
                entry->ifa_name == nullptr)
                continue;
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            // The reported length is capped at the size of the address array, so the copy cannot
            // run past it.
            const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
            for (auto& adapter : adapters) {
                if (adapter.Name == entry->ifa_name)
                    adapter.HardwareAddress.assign(link->sll_addr, link->sll_addr + length);
            }
        }
    } catch (...) {
        // A half-built list is dropped, so a failure never looks like a shorter but complete
        // result.
        adapters.clear();
        ok = false;
    }
    ::freeifaddrs(list);
    return ok;
}

}  // namespace

std::vector<NetworkAdapter> SystemNetworkAdapters() {
    std::vector<NetworkAdapter> adapters;
    // The result is ignored on purpose: on failure the vector is empty, which is what this
    // function promises.
    ReadSystemAdapters(adapters);
    return adapters;
}

std::optional<std::vector<NetworkAdapter>> TryListNetworkAdapters() {
    AdapterListSource source;
    {
        std::lock_guard<std::mutex> lock(SourceMutex);
        source = Source();
    }
    try {
        if (source)
            return source();
        std::vector<NetworkAdapter> adapters;
        if (!ReadSystemAdapters(adapters))
            return std::nullopt;
        return adapters;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<std::string> ParseRouteGateways(std::string_view routeText, std::string_view interfaceName) {
    std::vector<std::string> gateways;
    std::istringstream lines{std::string(routeText)};
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags;
        // Blank or cut-off lines lack the four leading columns and are skipped.
        if (!(fields >> name >> destination >> gateway >> flags))
            continue;
        if (name != interfaceName)
            continue;
        unsigned long flagBits = 0;
        unsigned long gatewayBits = 0;
        try {
            // Both columns are hexadecimal without a prefix. Flags of "0003" contain the gateway
            // bit (0x2), while "0001" describes a directly connected network and is dropped below.
            flagBits = std::stoul(flags, nullptr, 16);
            gatewayBits = std::stoul(gateway, nullptr, 16);
        } catch (...) {
            continue;
        }
        // The upper limit matters where unsigned long has 64 bits, since the cast below would
        // otherwise cut the value down silently.
        if ((flagBits & RTF_GATEWAY) == 0 || gatewayBits == 0 || gatewayBits > UINT32_MAX)
            continue;
        // The kernel prints the address as the host-order view of its
        // network-order bytes, so the value goes back into s_addr unchanged.
        in_addr address{};
        // On a little-endian machine "0101A8C0" is stored as the bytes C0 A8 01 01 and so prints
        // as 192.168.1.1.
        address.s_addr = static_cast<uint32_t>(gatewayBits);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr)
            continue;
        // Several routes may share a gateway; keeping the first preserves table order.
        if (std::find(gateways.begin(), gateways.end(), text) == gateways.end())
            gateways.emplace_back(text);
    }
    return gateways;
}

}  // namespace platform
