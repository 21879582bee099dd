#include "Src/update/LocalInfoServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "Src/Library/LibraryState.h"
#include "common/LoadLifetime.h"

namespace pelloran32 {
namespace {

constexpr int kCreateAttempts = 5;
constexpr auto kCreatePause = std::chrono::milliseconds(500);
constexpr std::size_t kRequestSize = 1024;
// A client that connects and says nothing would hold the one-at-a-time
// responder for good; it gets this long.
constexpr int kClientTimeoutMs = 2000;

std::mutex ServerMutex;
// The running responder's listening socket (-1 when none), kept here as well
// as in ResponderSocket, which an open resets before it starts a responder:
// a responder that is still running must stay stoppable.
int RunningSocket = -1;
std::thread& ServerThread() {
    // Outlives static destructors; freed at the end of the unload hook, after
    // StopLocalInfoServer joined it.
    static auto* thread = common::FreeAtUnload(new std::thread());
    return *thread;
}

void Answer(int client) {
    pollfd pfd{client, POLLIN, 0};
    if (::poll(&pfd, 1, kClientTimeoutMs) <= 0)
        return;
    uint8_t request[kRequestSize];
    const ssize_t n = ::recv(client, request, sizeof request, 0);
    if (n < 2 || request[0] != 0x80 || request[1] != 0x01)
        return;
    const std::string text = BoxSerialText.Get();
    if (text.empty())
        return;
    if (::send(client, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
        ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
    }
}

void LocalInfoServerLoop(int listening) {
    for (;;) {
        const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;  // the listening socket was shut down
        }
        Answer(client);
        ::close(client);
    }
}

void JoinFinishedThread() {
    if (ServerThread().joinable())
        ServerThread().join();
}

}  // namespace

int StartLocalInfoServer(const char* address, int port) {
    std::lock_guard<std::mutex> lock(ServerMutex);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Only a loopback address: the serial text is for programs on this PC.
    if (address == nullptr || ::inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
        (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
        return 1;
    }
    if (RunningSocket >= 0)
        return 1;  // the port is ours already: the first responder serves on
    int fd = -1;
    for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            std::this_thread::sleep_for(kCreatePause);
    }
    ResponderSocket.store(fd);
    if (fd < 0)
        return 1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        ResponderSocket.store(-1);
        return 1;
    }
    JoinFinishedThread();
    RunningSocket = fd;
    ServerThread() = std::thread(LocalInfoServerLoop, fd);
    return 0;
}

void StopLocalInfoServer() {
    std::lock_guard<std::mutex> lock(ServerMutex);
    ResponderSocket.store(-1);
    const int fd = RunningSocket;
    RunningSocket = -1;
    if (fd >= 0) {
        // shutdown wakes the accept; the thread never touches the socket
        // again, so it is closed only here.
        ::shutdown(fd, SHUT_RDWR);
        JoinFinishedThread();
        ::close(fd);
    }
    JoinFinishedThread();
}

}  // namespace pelloran32
