/*
 * Talks to the box in single request and reply rounds over a TCP socket. A caller gets the socket
 * from get_connected_socket and hands it to send_recv or send_recv_immediate; both run the same
 * Exchange, which frames the request, sends it and takes the reply from the first chunk that
 * brings bytes. Silence from the box gives an empty result, while a bad request or a malformed
 * reply throws. The frames go to the debug log as hex in both directions.
 */
#include "Src/update/UpdateExchange.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "Src/DiagPlatform/DiagPlatformStack.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "Src/update/UpdateReply.h"
#include "common/SettingsStore.h"

namespace pelloran32 {

namespace {

constexpr const char* kDefaultBoxAddress = "192.168.100.1";
constexpr auto kConnectTrying = std::chrono::seconds(10);
constexpr auto kConnectPause = std::chrono::seconds(1);
constexpr int kReceivePasses = 2;
// Chunks are not joined: the reply frame has to be whole in what one receive returns, or the
// exchange fails at the whole-frame check.
constexpr int kReceiveCapacity = 1024;
constexpr auto kNoDataPause = std::chrono::milliseconds(50);

// Source line numbers that the failure texts carry; log readers know the
// failures by them.
constexpr int kLineDataSize = 4390;
constexpr int kLineMinimumSize = 4414;
constexpr int kLineWholeFrame = 4418;

std::string CheckText(const char* condition, int line) {
    return std::string("check for \"") + condition + "\" in " + "send_recv" + " failed in line " +
           std::to_string(line);
}

// Exchange passes !waiting as logFirst, so the immediate variant logs the text before throwing and
// the waiting one leaves it to the exception. As this never returns, the switch in Exchange needs
// no break after it.
[[noreturn]] void FailCheck(const char* condition, int line, bool logFirst) {
    const std::string text = CheckText(condition, line);
    if (logFirst)
        debug_log((text + "\n").c_str());
    throw std::runtime_error(text);
}

// The frame of `request` (command, sub-command, data) to `target`, or false
// when it does not fit the box's frame buffer.
bool EncodeExchangeFrame(uint8_t target, const uint8_t* request, std::size_t n, std::vector<uint8_t>& frame) {
    // Fewer than two bytes would make n - 2 wrap around below. The added 1 is the sequence byte,
    // which the frame length counts along with the request.
    if (n < 2 || n + 1 > common::kFrameMaxLength)
        return false;
    // The encoder needs the full buffer to write into; the second resize then cuts it to the bytes
    // produced. A result of 0 leaves the frame empty, which is reported as false.
    frame.resize(kFrameRingSize);
    const common::FrameHead head{target, kSourcePc, NextFrameCounter()};
    frame.resize(
        common::EncodeRequest(head, request[0], request[1], request + 2, n - 2, frame.data(), frame.size()));
    return !frame.empty();
}

// An empty result has two meanings: no bytes came in either pass, or a frame came whose length was
// 0 or 1.
std::vector<uint8_t> Exchange(const std::shared_ptr<MySocket>& socket, const uint8_t* request, std::size_t n,
                              bool toMainUnit, bool waiting) {
    // Tested before the socket, so a bad request is reported as data_size even when there is no
    // connection.
    if (request == nullptr || n <= 1)
        FailCheck("data_size", kLineDataSize, !waiting);
    if (!socket)
        throw std::runtime_error("send_recv: no connection");
    std::vector<uint8_t> frame;
    if (!EncodeExchangeFrame(toMainUnit ? kTargetMainUnit : kTargetSystemSide, request, n, frame))
        FailCheck("data_size", kLineDataSize, !waiting);
    LogHexDump("send", frame.data(), frame.data() + frame.size());
    socket->Send(frame.data(), static_cast<int>(frame.size()), 0);

    for (int pass = 0; pass < kReceivePasses; ++pass) {
        ReceivedChunk chunk =
            waiting ? socket->WaitReceive(kReceiveCapacity) : socket->Receive(kReceiveCapacity, 0);
        // errno is taken right after the receive, since the logging calls that follow may change
        // it. It counts only for a negative Count.
        const int error = chunk.Count < 0 ? errno : 0;
        LOG_PRINT("------------ WSAGetLastError : %d", error);
        // A Count of 0 and a negative one are handled alike: pause, then the next pass. The first
        // chunk with bytes ends the loop, by return or by exception.
        if (chunk.Count > 0) {
            const uint8_t* bytes = chunk.Bytes.get();
            const std::size_t count = static_cast<std::size_t>(chunk.Count);
            LogHexDump("recv", bytes, bytes + count);
            std::vector<uint8_t> reply;
            switch (ReplyOfChunk(bytes, count, reply)) {
                case UpdateReplyCheck::ShorterThanHeader:
                    FailCheck("response.size >= 7", kLineMinimumSize, !waiting);
                case UpdateReplyCheck::ShorterThanFrame:
                    FailCheck("(7 + size) <= response.size", kLineWholeFrame, !waiting);
                case UpdateReplyCheck::Ok:
                    break;
            }
            return reply;
        }
        // The pause also follows the last pass, so a silent box costs at least 2 x 50 ms even in
        // the immediate variant.
        std::this_thread::sleep_for(kNoDataPause);
        debug_log("Retry...\n");
    }
    return {};
}

// Three characters a byte plus the line end: 21 05 becomes "21 05 " and a newline, with the last
// space kept. The 4-byte buffer holds two digits, the space and the terminator.
std::string HexLine(const uint8_t* first, const uint8_t* last) {
    std::string line;
    line.reserve(static_cast<std::size_t>(last - first) * 3 + 1);
    char byte[4];
    for (const uint8_t* p = first; p < last; ++p) {
        std::snprintf(byte, sizeof byte, "%02X ", *p);
        line += byte;
    }
    line += '\n';
    return line;
}

}  // namespace

std::string UpdateBoxAddress() {
    const std::string text = common::ReadConfigString("UpdateBoxAddress");
    return text.empty() ? kDefaultBoxAddress : text;
}

std::string UpdateDiscoveryAddress() {
    const std::string text = common::ReadConfigString("UpdateDiscoveryAddress");
    return text.empty() ? kDiscoveryBroadcastAddress : text;
}

// The deadline is tested only before an attempt, so one that starts just under 10 s still runs to
// its end. The steady clock keeps the span unaffected by changes of the system time.
std::shared_ptr<MySocket> get_connected_socket(const std::string& address, int port) {
    const auto deadline = std::chrono::steady_clock::now() + kConnectTrying;
    while (std::chrono::steady_clock::now() < deadline) {
        auto socket = std::make_shared<MySocket>(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket->ConnectNonBlocking(address.c_str(), port))
            return socket;
        debug_log("get_connected_socket: Wait and retry...\n");
        // Each attempt uses a new socket; the failed one is let go before the pause instead of
        // being held through it.
        socket.reset();
        std::this_thread::sleep_for(kConnectPause);
    }
    debug_log("get_connected_socket: failed\n");
    throw std::runtime_error("get_connected_socket failed");
}

std::vector<uint8_t> send_recv(const std::shared_ptr<MySocket>& socket, const uint8_t* request, std::size_t n,
                               bool toMainUnit) {
    return Exchange(socket, request, n, toMainUnit, true);
}

std::vector<uint8_t> send_recv_immediate(const std::shared_ptr<MySocket>& socket, const uint8_t* request,
                                         std::size_t n, bool toMainUnit) {
    return Exchange(socket, request, n, toMainUnit, false);
}

std::string LogHexDump(const char* name, const uint8_t* first, const uint8_t* last) {
    debug_log((std::string(name != nullptr ? name : "") + ": ").c_str());
    // A null or reversed range logs and returns a bare line end.
    const std::string line =
        first != nullptr && last != nullptr && first <= last ? HexLine(first, last) : "\n";
    debug_log(line.c_str());
    return line;
}

std::string LogHexDump(const char* name, std::vector<uint8_t>::const_iterator first,
                       std::vector<uint8_t>::const_iterator last) {
    // An end iterator must not be dereferenced, so an empty range goes to the pointer overload as
    // null.
    if (first == last)
        return LogHexDump(name, static_cast<const uint8_t*>(nullptr), nullptr);
    return LogHexDump(name, &*first, &*first + (last - first));
}

}  // namespace pelloran32
