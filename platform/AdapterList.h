#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One network adapter of this machine with its IPv4 addresses.
struct NetworkAdapter {
    std::string Name;         // interface name, such as "eth0"
    std::string Description;  // shown text; USB network adapters of the RNDIS kind contain "RNDIS"
    std::vector<std::string> Ipv4Addresses;  // dotted text, in the system's order
    std::vector<std::string> Ipv4Masks;      // the mask of each address, same order; may be shorter (unknown)
    std::vector<std::string> Gateways;       // IPv4 gateways routed through this adapter, dotted text
    std::vector<uint8_t> HardwareAddress;    // link-layer address (six bytes for Ethernet); empty when none
};

// Where the adapter list comes from. Tests install their own list; an empty
// source means the system's list.
using AdapterListSource = std::function<std::vector<NetworkAdapter>()>;

// Replaces the process-wide source (empty: back to the system's list).
// Not for use while another thread lists adapters.
void SetAdapterListSource(AdapterListSource source);

// The adapters as the installed source gives them; by default
// SystemNetworkAdapters(). Never throws.
std::vector<NetworkAdapter> ListNetworkAdapters();

// The same, but nullopt when the list cannot be read: the system's list
// failed, or the installed source threw.
std::optional<std::vector<NetworkAdapter>> TryListNetworkAdapters();

// The system's adapters that are up and carry IPv4 addresses, loopback left
// out, in the order getifaddrs reports them. The description is the
// interface name and its driver (from <sysfs root>/class/net/<name>/device/
// driver); an adapter driven by rndis_host is described as "RNDIS ...".
// Gateways come from /proc/net/route, hardware addresses from the
// interface's link-layer (AF_PACKET) entry. Never throws; empty when the system
// list cannot be read.
std::vector<NetworkAdapter> SystemNetworkAdapters();

// The gateways of `interfaceName` in the text of /proc/net/route (routes
// with the gateway flag), dotted, in table order, each once.
std::vector<std::string> ParseRouteGateways(std::string_view routeText, std::string_view interfaceName);

}  // namespace platform
