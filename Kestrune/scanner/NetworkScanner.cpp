/*
 * Discovers boxes by UDP broadcast. A scan turns the adapters' addresses into broadcast targets,
 * sends two kinds of probe to each distinct target and merges the answers into the caller's list.
 * Both kinds run through probe(), which opens a socket for one request, collects answers until
 * enough silence has passed and closes it again. The kinds differ in the frame sent and in the
 * check that an answer must pass. Apart from the list of results, nothing is carried from one
 * probe to the next.
 */
#include "Kestrune/scanner/NetworkScanner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Kestrune/connection/DeviceConnection.h"
#include "Kestrune/session/BoxFrame.h"
#include "Kestrune/utils/DeviceConfig.h"
#include "Kestrune/utils/LogUtils.h"
#include "Kestrune/utils/TextNotifier.h"
#include "platform/AdapterList.h"

namespace kestrune {
namespace {

constexpr auto kPartnerProbe = common::RequestFrame(kFrameTargetMainUnit, 0, 0x21, 0x33);
constexpr auto kOwnBoxProbe = common::RequestFrame(kFrameTargetSystemSide, 0, 0x2C, 0x2A);
// With steps of 50 ms, ten steps without a valid answer use up the window of 500 ms.
constexpr int kProbeWindowMs = 500;
constexpr int kStepMs = 50;
constexpr std::size_t kAnswerBuffer = 128;
const wchar_t* const kScanErrorPrefix = L"ERR_SCAN_J2534_DEVICE: ";

// Diagnostics without a place in the log; standard error, as the program has no console.
void Diagnose(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Empty text fails here too, which findNetworkPorts relies on for an address without a mask.
bool ParseDotted(const std::string& text, in_addr& address) {
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string Dotted(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The caller owns the returned socket and must close it; every failing path here closes it first.
// Without SO_BROADCAST the system refuses to send to a broadcast address.
int CreateBroadcastSocket() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        Diagnose("create socket error :" + std::to_string(errno));
        return -1;
    }
    const int on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        Diagnose("SO_BROADCAST socket error :" + std::to_string(errno));
        ::close(s);
        return -1;
    }
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        Diagnose("SO_REUSEADDR socket error :" + std::to_string(errno));
        ::close(s);
        return -1;
    }
    return s;
}

// One datagram: its size (a datagram longer than the buffer counts as
// `truncated`), 0 when none came within waitMs, -1 on a receive error.
int ReceiveOne(int s, uint32_t& from, uint8_t* buffer, std::size_t size, int waitMs, bool& truncated) {
    truncated = false;
    pollfd p{s, POLLIN, 0};
    const int ready = ::poll(&p, 1, waitMs);
    if (ready == 0)
        return 0;
    // A wait interrupted by a signal counts as a step without an answer, so it does not end the
    // probe.
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    sockaddr_in peer{};
    iovec io{buffer, size};
    msghdr message{};
    message.msg_name = &peer;
    message.msg_namelen = sizeof peer;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    // recvmsg is used because its msg_flags tell whether the datagram was cut; the returned size
    // alone counts just the bytes that fitted.
    const ssize_t n = ::recvmsg(s, &message, MSG_DONTWAIT);
    if (n < 0) {
        // A readable socket can still have nothing to deliver, for instance after a datagram with
        // a bad checksum was dropped. That is treated as silence.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        Diagnose("recvfrom socket error :" + std::to_string(errno));
        return -1;
    }
    truncated = (message.msg_flags & MSG_TRUNC) != 0;
    from = peer.sin_addr.s_addr;
    return static_cast<int>(n);
}

// The row listed first wins. It runs twice on the way to the caller: within one probe's list, and
// again when a port's finds join the overall results, which may already hold rows.
void AppendUnlessListed(std::vector<ScanResult>& results, const ScanResult& row) {
    for (const ScanResult& listed : results) {
        if (listed.sameDevice(row))
            return;
    }
    results.push_back(row);
}

}  // namespace

std::string gatewayBroadcastAddress(const std::string& dotted) {
    std::vector<std::string> parts(1);
    for (const char c : dotted) {
        if (c == '.')
            parts.emplace_back();
        else
            parts.back().push_back(c);
    }
    if (parts.size() != 4)
        return {};
    return parts[0] + "." + parts[1] + "." + parts[2] + ".255";
}

int NetworkScanner::findNetworkPorts(std::vector<NetworkPort>& ports) {
    const std::optional<std::vector<platform::NetworkAdapter>> adapters = platform::TryListNetworkAdapters();
    // An unreadable list is an error, but a readable list without adapters is not: it leaves ports
    // as it was and returns 0.
    if (!adapters)
        return -1;
    for (const platform::NetworkAdapter& adapter : *adapters) {
        for (std::size_t i = 0; i < adapter.Ipv4Addresses.size(); ++i) {
            const std::string& ip = adapter.Ipv4Addresses[i];
            // The masks are matched to the addresses by index. An address beyond the end of the
            // masks gets "", fails to parse below and is skipped with a warning.
            const std::string mask = i < adapter.Ipv4Masks.size() ? adapter.Ipv4Masks[i] : "";
            in_addr address{}, netmask{};
            if (!ParseDotted(ip, address)) {
                LogMessage(kLogWarn, __FILE__, __LINE__, "NetworkScanner::findNetworkPorts",
                           "parse ip : %s error", ip.c_str());
                continue;
            }
            if (!ParseDotted(mask, netmask)) {
                LogMessage(kLogWarn, __FILE__, __LINE__, "NetworkScanner::findNetworkPorts",
                           "parse mask ip : %s error", ip.c_str());
                continue;
            }
            in_addr broadcast{};
            broadcast.s_addr = (address.s_addr & netmask.s_addr) | ~netmask.s_addr;
            NetworkPort port;
            port.description = adapter.Description;
            port.ip = ip;
            port.broadcast = Dotted(broadcast);
            if (!adapter.Gateways.empty() && adapter.Gateways.front() != "0.0.0.0") {
                port.gatewayBroadcast = gatewayBroadcastAddress(adapter.Gateways.front());
            }
            LogMessage(kLogWarn, __FILE__, __LINE__, "NetworkScanner::findNetworkPorts",
                       "find network :%s, ip : %s, boardcaseAddr:%s", port.description.c_str(),
                       port.ip.c_str(), port.broadcast.c_str());
            ports.push_back(port);
        }
    }
    return 0;
}

int NetworkScanner::ScanJ2534Device(std::vector<ScanResult>& results) {
    std::vector<NetworkPort> ports;
    if (findNetworkPorts(ports) != 0) {
        TextNotifier::instance().postText(kScanErrorPrefix, L" FindNetworkPorts error", 0);
        LogMessage(kLogWarn, __FILE__, __LINE__, "NetworkScanner::ScanJ2534Device", "some thing err");
        return -1;
    }
    std::vector<std::string> probed;
    for (const NetworkPort& port : ports) {
        bool seen = false;
        for (const std::string& address : probed)
            seen = seen || address == port.broadcast;
        // Two addresses in one subnet share a broadcast address; probing it again would cost
        // another two windows for the same boxes.
        if (seen)
            continue;
        probed.push_back(port.broadcast);
        const bool gateway = !port.gatewayBroadcast.empty() && port.gatewayBroadcast != port.broadcast;

        std::vector<ScanResult> found;
        // A failure is reported but does not stop the scan, and rows collected before it are still
        // merged below. A last answer that was invalid also arrives here as -1.
        if (ScanMorvikDevice(found, port.broadcast, kProbeWindowMs) != 0) {
            TextNotifier::instance().postText(kScanErrorPrefix, L" ScanMorvikDevice error", 0);
            LogMessage(kLogWarn, __FILE__, __LINE__, "NetworkScanner::ScanJ2534Device",
                       "some thing err when ScanMorvikDevice");
        }
        // The return value is dropped: a failing gateway probe leaves no status line, and the scan
        // goes on.
        if (gateway)
            ScanMorvikDevice(found, port.gatewayBroadcast, kProbeWindowMs);
        if (ScanUlmeraDevice(found, port.broadcast, kProbeWindowMs) != 0) {
            TextNotifier::instance().postText(kScanErrorPrefix, L" ScanUlmeraDevice error", 0);
            LogMessage(kLogWarn, __FILE__, __LINE__, "NetworkScanner::ScanJ2534Device",
                       "some thing err when ScanUlmeraDevice");
        }
        if (gateway)
            ScanUlmeraDevice(found, port.gatewayBroadcast, kProbeWindowMs);
        for (const ScanResult& row : found)
            AppendUnlessListed(results, row);
    }
    return 0;
}

int NetworkScanner::ScanMorvikDevice(std::vector<ScanResult>& results, const std::string& address,
                                     int windowMs) {
    return probe(Probe::Partner, results, address, windowMs);
}

int NetworkScanner::ScanUlmeraDevice(std::vector<ScanResult>& results, const std::string& address,
                                     int windowMs) {
    return probe(Probe::OwnBox, results, address, windowMs);
}

int NetworkScanner::sendBoardCast(int socket, const std::string& address, int port, const uint8_t* bytes,
                                  std::size_t count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // Nothing is sent for an address that does not parse, and probe() then gives up before
    // listening.
    if (!ParseDotted(address, to.sin_addr)) {
        Diagnose("inet_pton socket error :" + std::to_string(errno));
        return -1;
    }
    Diagnose("dest addr : " + address);
    const ssize_t sent =
        ::sendto(socket, bytes, count, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (sent < 0) {
        Diagnose("sendto socket error :" + std::to_string(errno));
        return -1;
    }
    Diagnose("socket :" + std::to_string(socket) + ", send msg " + toHexText(bytes, count) + ", rlt " +
             std::to_string(sent));
    return 0;
}

int NetworkScanner::probe(Probe kind, std::vector<ScanResult>& results, const std::string& address,
                          int windowMs) {
    const char* function =
        kind == Probe::Partner ? "NetworkScanner::ScanMorvikDevice" : "NetworkScanner::ScanUlmeraDevice";
    const int s = CreateBroadcastSocket();
    if (s < 0) {
        Diagnose("createBoardcastSocket error");
        return -1;
    }
    const auto& frame = kind == Probe::Partner ? kPartnerProbe : kOwnBoxProbe;
    if (sendBoardCast(s, address, discoveryPort(), frame.data(), frame.size()) != 0) {
        Diagnose("sendBoardCast error, " + address);
        ::close(s);
        return -1;
    }
    int result = 0;
    // elapsed counts steps, not clock time. An empty wait or an invalid answer adds 50, a valid
    // one adds nothing, so a stream of valid answers keeps the probe going beyond windowMs.
    for (int elapsed = 0; elapsed < windowMs;) {
        uint8_t buffer[kAnswerBuffer] = {};
        uint32_t from = 0;
        bool truncated = false;
        const int n = ReceiveOne(s, from, buffer, sizeof buffer, kStepMs, truncated);
        if (n < 0) {
            if (kind == Probe::Partner)
                Diagnose("recvBoardCast error");
            else
                LogMessage(kLogWarn, __FILE__, __LINE__, function, "recvBoardCast error");
            // Rows appended before the receive error stay in results although -1 is returned.
            result = -1;
            break;
        }
        if (n == 0) {
            elapsed += kStepMs;
            continue;
        }
        in_addr sender{};
        sender.s_addr = from;
        LogMessage(kLogInfo, __FILE__, __LINE__, function, "find dev ip : %s", Dotted(sender).c_str());
        std::string text;
        const std::size_t count = static_cast<std::size_t>(n);
        // The truncation test comes first, so a cut answer never reaches the checks; its last byte
        // would not be the sender's checksum. The two checks report success differently, one as
        // true and the other as 0.
        const bool valid = !truncated && (kind == Probe::Partner ? isSerialInfoReply(buffer, count, text)
                                                                 : readUlmeraReply(buffer, count, text) == 0);
        if (!valid) {
            result = -1;  // an invalid or oversized answer is skipped, not an error of the socket
            elapsed += kStepMs;
            continue;
        }
        // The last datagram decides: invalid then valid ends with 0, valid then invalid with -1.
        // Silence afterwards changes neither.
        result = 0;
        ScanResult row;
        row.name = text;
        row.addrLow = from;
        row.kind = kScanNetwork;
        AppendUnlessListed(results, row);
    }
    ::close(s);
    return result;
}

bool NetworkScanner::verifyReply(const uint8_t* bytes, std::size_t count) {
    // The length test has to come first, as the lines below read bytes 0 to 2 and count - 3 would
    // wrap for a tiny count.
    if (bytes == nullptr || count < 12) {
        Diagnose("len : " + std::to_string(count));
        return false;
    }
    if (bytes[0] != common::kFrameSync1 || bytes[1] != common::kFrameSync2 || bytes[2] != kFrameSourcePc) {
        Diagnose("msg : " + toHexText(bytes, count));
        return false;
    }
    // For a 12-byte answer this covers the nine bytes 2 to 10, and byte 11 holds the expected XOR.
    const uint8_t sum = frameXor(bytes + 2, count - 3);
    if (sum != bytes[count - 1]) {
        Diagnose("sum " + std::to_string(sum));
        return false;
    }
    return true;
}

int NetworkScanner::readUlmeraReply(const uint8_t* bytes, std::size_t count, std::string& text) {
    if (!verifyReply(bytes, count)) {
        Diagnose("invalid msg");
        return -1;
    }
    // The check above guarantees count >= 12, so the subtraction cannot wrap. Twelve bytes give an
    // empty text; twenty give the eight bytes 11 to 18.
    text.assign(reinterpret_cast<const char*>(bytes) + 11, count - 12);
    return 0;
}

}  // namespace kestrune
