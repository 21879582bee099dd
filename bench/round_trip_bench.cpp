// Round trip of one box request through the protocol layer and a device
// object to the box simulator over loopback TCP, beside a raw loopback TCP
// echo of the same bytes measured in the same run. Prints both medians and
// their ratio; it never fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "Src/J2534/DeviceIo.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Nio/CTcpSocket.h"
#include "Src/Library/LibraryState.h"
#include "tests/support/PrivateNetwork.h"
#include "tools/boxsim/BoxSimulator.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 2000;
// 21 14 as the library frames it, and its 61 14 reply with three data bytes.
const std::vector<uint8_t> kRequest = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x14, 0x3F};
// The raw echo depends on the lengths alone: 10 bytes go out and 13 come back, and neither side
// looks at the contents. Changing either vector changes how much the peer and the client wait for,
// since both size their buffers from these.
const std::vector<uint8_t> kReply = {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x06, 0x01,
                                     0x61, 0x14, 0x01, 0x02, 0x03, 0x78};

// Takes its own copy because sorting reorders it. For an even count it returns the upper of the
// two middle values, so {1, 2, 3, 4} gives 3. The input must not be empty; main checks that before
// calling.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Turns off Nagle's algorithm, which could otherwise hold back a small write until earlier data is
// acknowledged and so add waiting time to the measured round.
void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A raw echo: the server answers every request with the reply's bytes.
std::vector<double> RawEcho() {
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port. getsockname then writes the chosen port back into
    // addr, which the client uses to connect.
    addr.sin_port = 0;
    ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(server, 1);
    socklen_t len = sizeof addr;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket is already listening here, so the client's connect can complete from the backlog
    // even if this thread has not reached accept yet.
    std::thread peer([server] {
        int fd = ::accept(server, nullptr, nullptr);
        NoDelay(fd);
        std::vector<uint8_t> buf(kRequest.size());
        for (;;) {
            size_t got = 0;
            // TCP is a byte stream, so one request may arrive in pieces; if 4 bytes come first,
            // the next recv asks for the remaining 6. The reply goes out once all 10 are in.
            while (got < buf.size()) {
                ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
                // This is how the endless loop ends: recv returns 0 once the client has closed its
                // side.
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                got += size_t(n);
            }
            ::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
        }
    });
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    NoDelay(client);
    std::vector<double> times;
    std::vector<uint8_t> buf(kReply.size());
    for (int i = 0; i < kRounds; ++i) {
        auto start = Clock::now();
        ::send(client, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
        size_t got = 0;
        while (got < buf.size())
            got += size_t(::recv(client, buf.data() + got, buf.size() - got, 0));
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(client);
    // The client must be closed before the join. The peer leaves its loop when recv reports the
    // end of the stream, so joining first would wait forever.
    peer.join();
    ::close(server);
    return times;
}

std::vector<double> LibraryRoundTrip() {
    using namespace pelloran32;
    boxsim::BoxSimulator sim;
    // Three data bytes are returned so that the payload matches the one in kReply and both
    // measurements carry a like amount of data.
    sim.SetHandler(0x21, 0x14, [](const boxsim::Frame& r) {
        return std::vector<boxsim::Frame>{boxsim::Reply(r, {0x01, 0x02, 0x03})};
    });
    if (!sim.Start()) {
        std::fprintf(stderr, "simulator did not start\n");
        return {};
    }
    BoxAddress.store(0x0100007F);
    DeviceIo device(kTransportTcp, "");
    device.Transport()->SetContext(new TcpDeviceDesc{});
    if (!device.Open()) {
        std::fprintf(stderr, "device did not open\n");
        return {};
    }
    auto request = std::make_unique<BoxRequest>();
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        // The request object is reused, so its frame is cleared for every round. That also clears
        // Data, which is why the pointer is set afterwards. This preparation stays outside the
        // timed span.
        request->Frame = DiagPlatformFrame{};
        request->Frame.Cmd = 0x21;
        request->Frame.SubCmd = 0x14;
        request->Frame.Data = request->Buffer + 1;
        auto start = Clock::now();
        int32_t status = device.Protocol()->Exchange().ReqData0x2B(
            &device.Protocol()->OtherModule, &request->Frame, 2000, BoxRequest::kReplyCapacity);
        // The sample is taken before the status is looked at, so printing a message does not add
        // to that round's time.
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (status != 0)
            std::fprintf(stderr, "round %d: status %d\n", i, status);
    }
    device.Close();
    return times;
}

}  // namespace

int main() {
    testsupport::EnterPrivateNetwork();
    // Interleave the two so that a busy machine weighs on both alike.
    std::vector<double> raw, lib;
    // Each pass builds fresh sockets, a fresh simulator and a fresh device. Three passes of 2000
    // rounds give 6000 raw samples; a library pass that could not start adds none.
    for (int pass = 0; pass < 3; ++pass) {
        auto r = RawEcho();
        auto l = LibraryRoundTrip();
        raw.insert(raw.end(), r.begin(), r.end());
        lib.insert(lib.end(), l.begin(), l.end());
    }
    // Keeps Median from indexing an empty vector. One library pass that ran is enough to get past
    // this check.
    if (raw.empty() || lib.empty())
        return 1;
    const double rawMedian = Median(raw), libMedian = Median(lib);
    std::printf("raw loopback TCP echo      median %8.1f us (%zu rounds)\n", rawMedian, raw.size());
    std::printf("library request round trip median %8.1f us (%zu rounds)\n", libMedian, lib.size());
    // The target is printed for the reader and not enforced: medians of 20 and 50 us print 2.50,
    // and the exit status is still 0.
    std::printf("ratio library / raw echo   %8.2f (target: within 2)\n", libMedian / rawMedian);
    return 0;
}
