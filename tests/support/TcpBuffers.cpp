/*
 * Shrinks the TCP buffers of this network namespace through /proc/sys and reads the kernel's
 * socket tables to see how full they are. Both tables go into one list, from which the queue sums,
 * the waits and the shutdown pick their sockets by port. A connection with both ends in this
 * namespace is listed twice, once for each end; the client's end is the one whose remote port is
 * the server's. The waits only sample, so a state counts once it has held for the settle time.
 */
#include "tests/support/TcpBuffers.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

// Decides whether the settings may be touched: an interface not named "lo" makes it false, and so
// does a list that cannot be had. The entry with index 0 ends the list.
bool OnlyLoopback() {
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr)
        return false;
    bool only = true;
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n)
        only = only && std::strcmp(n->if_name, "lo") == 0;
    ::if_freenameindex(names);
    return only;
}

bool WriteSetting(const char* path, const std::string& value, std::string* error) {
    std::ofstream out(path);
    out << value << '\n';
    // Pushes the value to the kernel now, so that a refused write shows in the stream's state
    // tested next, not first at the close.
    out.flush();
    if (!out) {
        *error = std::string("cannot write ") + path;
        return false;
    }
    return true;
}

// "0100007F:5738" -> 0x5738; tcp6 addresses end the same way.
uint16_t PortOf(const std::string& address) {
    // The digits are hexadecimal, so "5738" gives port 22328 in the form callers compare with.
    // Without a colon the port is 0.
    const size_t colon = address.rfind(':');
    return colon == std::string::npos
               ? 0
               : static_cast<uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

void ReadTable(const char* path, std::vector<TcpSocketQueues>& sockets) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues))
            continue;
        const size_t colon = queues.find(':');
        if (colon == std::string::npos)
            continue;
        TcpSocketQueues socket;
        socket.localPort = PortOf(local);
        socket.remotePort = PortOf(remote);
        socket.state = static_cast<int>(std::stoul(state, nullptr, 16));
        // Both queues share one field, send first: "00000010:00000200" gives 16 bytes to send and
        // 512 to read.
        socket.sendQueue = static_cast<uint32_t>(std::stoul(queues.substr(0, colon), nullptr, 16));
        socket.receiveQueue = static_cast<uint32_t>(std::stoul(queues.substr(colon + 1), nullptr, 16));
        std::string timer, retransmits, uid, timeout;
        // The inode is the tenth field; the four before it are read only to get past them.
        fields >> timer >> retransmits >> uid >> timeout >> socket.inode;
        sockets.push_back(socket);
    }
}

}  // namespace

bool CapTcpBuffers(const std::string& limits, std::string* error) {
    if (!OnlyLoopback()) {
        *error = "not in a network namespace of the test's own";
        return false;
    }
    std::istringstream fields(limits);
    std::string least, initial, most;
    if (!(fields >> least >> initial >> most)) {
        *error = "limits are not \"min default max\": " + limits;
        return false;
    }
    // A receive buffer that may still grow when a segment inside its window
    // does not fit; autotuning off, so that it grows for nothing else.
    constexpr const char* kReceiveMost = "4194304";
    // Each setting is written only if the one before it took, so *error names the first that
    // failed. Limits of "4096 8192 16384" make the receive setting "4096 8192 4194304".
    return WriteSetting("/proc/sys/net/ipv4/tcp_wmem", limits, error) &&
           WriteSetting("/proc/sys/net/ipv4/tcp_rmem", least + " " + initial + " " + kReceiveMost, error) &&
           WriteSetting("/proc/sys/net/ipv4/tcp_moderate_rcvbuf", "0", error);
}

std::vector<TcpSocketQueues> TcpSockets() {
    std::vector<TcpSocketQueues> sockets;
    ReadTable("/proc/net/tcp", sockets);
    ReadTable("/proc/net/tcp6", sockets);
    return sockets;
}

ConnectionQueues QueuesOfConnectionsTo(uint16_t serverPort) {
    constexpr int kEstablished = 1;
    ConnectionQueues queues;
    for (const TcpSocketQueues& socket : TcpSockets()) {
        if (socket.state != kEstablished)
            continue;
        // Two separate tests, because each end has its own entry: client ends carry the server's
        // port as remote, server ends as local. Several connections add up.
        if (socket.remotePort == serverPort)
            queues.clientSend += socket.sendQueue;
        if (socket.localPort == serverPort)
            queues.serverReceive += socket.receiveQueue;
    }
    return queues;
}

std::optional<ConnectionQueues> WaitUntilStalled(uint16_t serverPort, std::chrono::milliseconds settle,
                                                 std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    ConnectionQueues last = QueuesOfConnectionsTo(serverPort);
    auto since = Clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const ConnectionQueues now = QueuesOfConnectionsTo(serverPort);
        const auto at = Clock::now();
        // An empty queue on either side restarts the time as a change does, so a quiet connection
        // is not taken for a stalled one. With a settle of 100 ms and the last change seen at 250
        // ms, the first look at 350 ms or later returns.
        if (now != last || now.clientSend == 0 || now.serverReceive == 0) {
            last = now;
            since = at;
        } else if (at - since >= settle) {
            return now;
        }
        if (at >= deadline)
            return std::nullopt;
    }
}

bool WaitUntilIdle(uint16_t serverPort, std::chrono::milliseconds settle, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    constexpr int kEstablished = 1;
    const auto deadline = Clock::now() + timeout;
    auto since = Clock::now();
    for (;;) {
        // Stays true when no established connection matches, so a port without connections counts
        // as idle once `settle` has passed.
        bool idle = true;
        for (const TcpSocketQueues& socket : TcpSockets()) {
            if (socket.state == kEstablished &&
                (socket.localPort == serverPort || socket.remotePort == serverPort))
                idle = idle && socket.sendQueue == 0 && socket.receiveQueue == 0;
        }
        const auto at = Clock::now();
        if (!idle)
            since = at;
        else if (at - since >= settle)
            return true;
        if (at >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ShutDownConnectionsTo(uint16_t serverPort) {
    // Descriptors are found by inode: /proc/self/fd shows a socket as a link to "socket:[12345]".
    // An inode of 0 belongs to no open descriptor, as in TIME_WAIT, and is left out.
    std::set<std::string> links;
    for (const TcpSocketQueues& socket : TcpSockets()) {
        if (socket.remotePort == serverPort && socket.inode != 0)
            links.insert("socket:[" + std::to_string(socket.inode) + "]");
    }
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(entry.path(), linkError);
        // The tables cover the whole namespace, but only this process's descriptors are searched,
        // so other processes keep their connections. An entry whose link cannot be read is passed
        // over. Shutting down leaves the descriptor open, so its owner still has to close it.
        if (!linkError && links.count(target.string()) != 0 &&
            ::shutdown(std::stoi(entry.path().filename().string()), SHUT_RDWR) == 0)
            ++count;
    }
    return count;
}

}  // namespace testsupport
