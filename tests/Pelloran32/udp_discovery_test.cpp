// Discovery of the box by a UDP broadcast, on the loopback network of the
// test's own network namespace: the "broadcast" goes to 127.255.255.255 and
// fake boxes answer from other loopback addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Src/update/MySocket.h"
#include "platform/AdapterList.h"

namespace {

using namespace pelloran32;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kPort = 22536;
constexpr const char* kLoopbackBroadcast = "127.255.255.255";
constexpr uint32_t kTimeoutMs = 50;

// The firmware update's discovery request: 2C 29 to the box's system side.
const Bytes kRequest = {0x55, 0xAA, 0xF1, 0xF8, 0x00, 0x03, 0x00, 0x2C, 0x29, 0x0F};
// A box frame to the PC: 6C 29 with status 00 (L = 4, XOR of F8..00).
const Bytes kAnswer = {0x55, 0xAA, 0xF8, 0xF1, 0x00, 0x04, 0x00, 0x6C, 0x29, 0x00, 0x48};

// Returns a descriptor the caller must close, or -1 with nothing left open. Port 0 lets the kernel
// pick a free port, which is how the answering sockets are made.
int BoundUdpSocket(const char* address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Has to be set before bind, because that is the call it influences.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The port goes on the wire high byte first: 22536 is 0x5808, so the bytes are 58 08.
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The buffer has room for the longest dotted form and its terminator. It starts zeroed, so a
// failed conversion yields an empty string.
std::string TextOf(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

std::string TextOf(const uint8_t address[4]) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) +
           "." + std::to_string(address[3]);
}

// Boxes on loopback: one listener on the discovery port of every local
// address receives the broadcasts; for each request the handler names the
// datagrams to send back and the loopback address each comes from.
class FakeBoxes {
public:
    struct Reply {
        // Must match, as text, one of the addresses opened in the constructor; a reply from any
        // other address is dropped without an error.
        std::string From;  // 127.x.y.z
        Bytes Datagram;
    };
    // Given the requester's address and the request, the replies in order.
    using Handler = std::function<std::vector<Reply>(const std::string& requester, const Bytes& request)>;

    // The handler runs on the serving thread, so anything it captures by reference must be
    // declared before the boxes and be fit for use from two threads.
    explicit FakeBoxes(Handler handler) : m_Handler(std::move(handler)) {
        // Bound to the wildcard address because on Linux a socket bound to one specific address
        // does not receive datagrams sent to the broadcast address.
        m_Listener = BoundUdpSocket("0.0.0.0", kPort);
        // The answering sockets stay open for the boxes' lifetime, so the
        // test's descriptor count never sees one of them come or go.
        for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
            m_Senders.push_back({from, BoundUdpSocket(from, 0)});
        // Started last: Serve() reads m_Senders without a lock, so that list must be complete
        // before the thread exists and stay unchanged afterwards.
        if (m_Listener >= 0)
            m_Thread = std::thread([this] { Serve(); });
    }
    // Stop, join, then close. Closing a descriptor before the join would leave the thread polling
    // or sending on a number that may already belong to another file. The join waits for the
    // current poll, 20 ms at most, and for replies still being sent.
    ~FakeBoxes() {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
        if (m_Listener >= 0)
            ::close(m_Listener);
        for (const auto& sender : m_Senders) {
            if (sender.second >= 0)
                ::close(sender.second);
        }
    }
    // Tests assert this first. Without a listener no thread runs, and a test that expects no
    // answer would pass for the wrong reason.
    bool Listening() const { return m_Listener >= 0; }
    // Hands out a copy made under the lock, since the serving thread may append while the test is
    // comparing.
    std::vector<std::string> Requesters() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Requesters;
    }
    std::vector<Bytes> Requests() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Requests;
    }

private:
    void Serve() {
        std::vector<uint8_t> buffer(2048);
        while (!m_Stop) {
            // The 20 ms limit lets the loop notice m_Stop when no datagram arrives. A timeout (0)
            // and an error (-1) both just go round again.
            pollfd entry{m_Listener, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0)
                continue;
            sockaddr_in requester{};
            socklen_t size = sizeof requester;
            const ssize_t got = ::recvfrom(m_Listener, buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&requester), &size);
            if (got < 0)
                continue;
            const std::string who = TextOf(requester);
            // Only the received bytes are kept, not the whole 2048 byte buffer, so that tests can
            // compare the request exactly.
            const Bytes request(buffer.begin(), buffer.begin() + got);
            {
                // Recorded before any reply is sent, so a search that returns with an answer is
                // sure to find its request listed. The lock ends with this block and is not held
                // during the handler or the pauses between replies.
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Requesters.push_back(who);
                m_Requests.push_back(request);
            }
            for (const auto& reply : m_Handler(who, request)) {
                // Stays -1 when the address is unknown or its socket could not be bound; that
                // reply is then skipped and the next one tried.
                int fd = -1;
                for (const auto& sender : m_Senders) {
                    if (sender.first == reply.From)
                        fd = sender.second;
                }
                if (fd < 0)
                    continue;
                ::sendto(fd, reply.Datagram.data(), reply.Datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&requester), sizeof requester);
                // Spaces the datagrams out so that they arrive in the handler's order, which the
                // tests with an echo or garbage ahead of the real answer depend on.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    Handler m_Handler;
    int m_Listener = -1;
    // Atomic because the destructor sets it while the serving thread reads it.
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
    // Guards m_Requesters and m_Requests, which grow together: the same index in both belongs to
    // one datagram.
    std::mutex m_Mutex;
    std::vector<std::string> m_Requesters;
    std::vector<Bytes> m_Requests;
    // Address text and descriptor, the latter -1 if the bind failed.
    std::vector<std::pair<std::string, int>> m_Senders;
};

platform::NetworkAdapter Adapter(const std::string& description, std::vector<std::string> addresses) {
    platform::NetworkAdapter adapter;
    adapter.Name = description;
    adapter.Description = description;
    adapter.Ipv4Addresses = std::move(addresses);
    return adapter;
}

class UdpDiscovery : public testing::Test {
protected:
    void UseAdapters(std::vector<platform::NetworkAdapter> adapters) {
        // The lambda holds its own copy of the list, so the source stays usable after this call
        // returns.
        platform::SetAdapterListSource([adapters] { return adapters; });
    }
    // Runs even after a failed ASSERT, so no test's adapter list is carried into the next test.
    void TearDown() override { platform::SetAdapterListSource(nullptr); }

    // Runs one search with the standard request. The reply buffer goes in zeroed and must come
    // back zeroed, whether or not a box was found.
    bool Discover(uint8_t address[4], const char* broadcast = kLoopbackBroadcast) {
        uint8_t reply[16] = {};
        const bool found = MySocket::RequestByUdpSocket(
            address, kPort, kRequest.data(), static_cast<int>(kRequest.size()), reply, kTimeoutMs, broadcast);
        for (uint8_t byte : reply)
            EXPECT_EQ(byte, 0) << "the reply buffer is not written";
        return found;
    }
};

TEST_F(UdpDiscovery, AnswerFromAnotherHostGivesItsAddress) {
    UseAdapters({Adapter("Loopback", {"127.0.0.1"})});
    FakeBoxes boxes([](const std::string&, const Bytes&) {
        return std::vector<FakeBoxes::Reply>{{"127.0.0.2", kAnswer}};
    });
    ASSERT_TRUE(boxes.Listening());
    uint8_t address[4] = {};
    ASSERT_TRUE(Discover(address));
    EXPECT_EQ(TextOf(address), "127.0.0.2");
    EXPECT_EQ(boxes.Requests(), std::vector<Bytes>{kRequest});
    // The request's source is the adapter's own address, which is how the handlers can tell the
    // adapters apart.
    EXPECT_EQ(boxes.Requesters(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(UdpDiscovery, OwnEchoIsNoAnswer) {
    UseAdapters({Adapter("Loopback", {"127.0.0.1"})});
    // The request is itself a well-formed frame: only its origin marks it.
    FakeBoxes echo([](const std::string&, const Bytes& request) {
        // Both datagrams are well formed, but they come from the adapter's own address, so even
        // the proper box answer must not count.
        return std::vector<FakeBoxes::Reply>{{"127.0.0.1", request}, {"127.0.0.1", kAnswer}};
    });
    ASSERT_TRUE(echo.Listening());
    uint8_t address[4] = {};
    EXPECT_FALSE(Discover(address));
}

TEST_F(UdpDiscovery, EchoBeforeTheBoxAnswerDoesNotWin) {
    UseAdapters({Adapter("Loopback", {"127.0.0.1"})});
    FakeBoxes boxes([](const std::string&, const Bytes& request) {
        // The search has to discard the echo and keep listening, not give up on the first
        // datagram.
        return std::vector<FakeBoxes::Reply>{{"127.0.0.1", request}, {"127.0.0.2", kAnswer}};
    });
    ASSERT_TRUE(boxes.Listening());
    uint8_t address[4] = {};
    ASSERT_TRUE(Discover(address));
    EXPECT_EQ(TextOf(address), "127.0.0.2");
}

TEST_F(UdpDiscovery, MalformedAnswersAreIgnored) {
    Bytes badXor = kAnswer;
    // The checksum turns from 48 into 49; everything else stays valid.
    badXor.back() ^= 0x01;
    Bytes badSync = kAnswer;
    // The XOR starts after the sync bytes, so the checksum still fits and only the sync is wrong.
    badSync[1] = 0xAB;
    // With L = 4 a frame takes 2 + 2 + 2 + 4 + 1 = 11 bytes; this one has 12.
    Bytes longer = kAnswer;
    longer.push_back(0x00);  // the length field no longer covers the datagram
    Bytes shorter(kAnswer.begin(), kAnswer.end() - 1);
    // The length fits the 8 bytes and the checksum is right (F8 ^ F1 ^ 00 ^ 01 ^ 00 = 08), so only
    // the absent command can cause the rejection.
    Bytes noCommand = {0x55, 0xAA, 0xF8, 0xF1, 0x00, 0x01, 0x00, 0x08};  // L = 1
    const struct {
        const char* name;
        Bytes datagram;
    } cases[] = {
        {"bad XOR", badXor},    {"bad sync", badSync},     {"trailing byte", longer},
        {"cut short", shorter}, {"no command", noCommand}, {"text", Bytes{'B', 'O', 'X'}},
    };
    UseAdapters({Adapter("Loopback", {"127.0.0.1"})});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new set of boxes for each case; the previous one has joined its thread and released
        // the port by the end of its iteration.
        FakeBoxes boxes([&](const std::string&, const Bytes&) {
            return std::vector<FakeBoxes::Reply>{{"127.0.0.2", c.datagram}};
        });
        ASSERT_TRUE(boxes.Listening());
        uint8_t address[4] = {};
        EXPECT_FALSE(Discover(address));
    }
}

TEST_F(UdpDiscovery, WellFormedAnswerAfterAMalformedOneWins) {
    Bytes garbage = {0x00, 0x01, 0x02};
    UseAdapters({Adapter("Loopback", {"127.0.0.1"})});
    FakeBoxes boxes([&](const std::string&, const Bytes&) {
        // The garbage comes from a different address, so the result also shows that the ignored
        // sender's address is not the one reported.
        return std::vector<FakeBoxes::Reply>{{"127.0.0.3", garbage}, {"127.0.0.2", kAnswer}};
    });
    ASSERT_TRUE(boxes.Listening());
    uint8_t address[4] = {};
    ASSERT_TRUE(Discover(address));
    EXPECT_EQ(TextOf(address), "127.0.0.2");
}

TEST_F(UdpDiscovery, BoxAnsweringOnTheSecondAdapterOnly) {
    UseAdapters({Adapter("LAN", {"127.0.0.3"}), Adapter("Wi-Fi", {"127.0.0.4"})});
    FakeBoxes boxes([](const std::string& requester, const Bytes&) {
        // Silence towards the first adapter makes the search run out its wait there and move on to
        // the second.
        if (requester != "127.0.0.4")
            return std::vector<FakeBoxes::Reply>{};
        return std::vector<FakeBoxes::Reply>{{"127.0.0.2", kAnswer}};
    });
    ASSERT_TRUE(boxes.Listening());
    uint8_t address[4] = {};
    ASSERT_TRUE(Discover(address));
    EXPECT_EQ(TextOf(address), "127.0.0.2");
    EXPECT_EQ(boxes.Requesters(), (std::vector<std::string>{"127.0.0.3", "127.0.0.4"}));
}

TEST_F(UdpDiscovery, RndisAdaptersAreAskedFirst) {
    UseAdapters({Adapter("Intel(R) Ethernet", {"127.0.0.3"}),
                 Adapter("Remote NDIS based Internet Sharing Device (RNDIS)", {"127.0.0.4"}),
                 Adapter("Wireless", {"127.0.0.5", "127.0.0.6"}),
                 Adapter("USB RNDIS Gadget", {"127.0.0.7"})});
    std::vector<AdapterAddress> list;
    // RNDIS adapters come ahead of the rest, the later listed one first (.7 before .4). The others
    // keep their listed order, and an adapter with two addresses contributes both.
    ASSERT_TRUE(ListAdapterAddresses(list));
    std::vector<std::string> order;
    for (const auto& entry : list)
        order.push_back(entry.Address);
    EXPECT_EQ(order,
              (std::vector<std::string>{"127.0.0.7", "127.0.0.4", "127.0.0.3", "127.0.0.5", "127.0.0.6"}));
    EXPECT_EQ(list.front().Description, "USB RNDIS Gadget");

    // Nobody answers, so the search must go through the whole list; its requests then show that it
    // follows the same order and asks each address once.
    FakeBoxes silent([](const std::string&, const Bytes&) { return std::vector<FakeBoxes::Reply>{}; });
    ASSERT_TRUE(silent.Listening());
    uint8_t address[4] = {};
    EXPECT_FALSE(Discover(address));
    EXPECT_EQ(silent.Requesters(), order);
}

TEST_F(UdpDiscovery, FailuresEndTheSearch) {
    FakeBoxes boxes([](const std::string&, const Bytes&) {
        return std::vector<FakeBoxes::Reply>{{"127.0.0.2", kAnswer}};
    });
    ASSERT_TRUE(boxes.Listening());
    uint8_t address[4] = {};
    // An address this machine does not have cannot be bound: the search
    // stops there, the later adapter is not asked.
    UseAdapters({Adapter("Gone", {"10.99.0.1"}), Adapter("Loopback", {"127.0.0.1"})});
    EXPECT_FALSE(Discover(address));
    EXPECT_TRUE(boxes.Requesters().empty());
    UseAdapters({});
    EXPECT_FALSE(Discover(address));
    UseAdapters({Adapter("Loopback", {"127.0.0.1"})});
    EXPECT_FALSE(Discover(address, "not an address"));
    EXPECT_FALSE(
        MySocket::RequestByUdpSocket(address, kPort, nullptr, 10, nullptr, kTimeoutMs, kLoopbackBroadcast));
}

// The directory iterator's own descriptor is counted too, but equally in each call, so two counts
// can be compared.
std::size_t OpenDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST_F(UdpDiscovery, HundredSearchesLeakNoDescriptor) {
    // Written by the test and read on the serving thread, hence atomic; declared before the boxes
    // because their handler refers to it.
    std::atomic<int> mode{0};
    FakeBoxes boxes([&](const std::string&, const Bytes& request) {
        switch (mode.load()) {
            case 0:
                return std::vector<FakeBoxes::Reply>{{"127.0.0.2", kAnswer}};
            case 1:
                return std::vector<FakeBoxes::Reply>{{"127.0.0.1", request}, {"127.0.0.2", Bytes{1, 2}}};
            default:
                return std::vector<FakeBoxes::Reply>{};
        }
    });
    ASSERT_TRUE(boxes.Listening());
    uint8_t address[4] = {};
    // One search of each kind first, so that whatever the library or the
    // test opens once is open before counting.
    UseAdapters({Adapter("Loopback", {"127.0.0.1"})});
    Discover(address);
    const std::size_t before = OpenDescriptorCount();
    int found = 0;
    // The two remainders combine adapter kind and reply kind in a cycle of 15. For example, i = 2
    // meets silence, i = 3 an answer, i = 4 an echo followed by a malformed datagram, and i = 5 a
    // failing bind.
    for (int i = 0; i < 100; ++i) {
        mode = i % 3;
        switch (i % 5) {
            case 0:
                UseAdapters({Adapter("Gone", {"10.99.0.1"})});
                break;  // bind fails
            case 1:
                UseAdapters({Adapter("Bad", {"not-an-address"})});
                break;  // unusable address
            default:
                UseAdapters({Adapter("Loopback", {"127.0.0.1"})});
                break;  // answered, echo, silence
        }
        uint8_t reply[16] = {};
        // Called directly and not through Discover() to use a 5 ms wait, which keeps the many
        // unanswered searches short.
        if (MySocket::RequestByUdpSocket(address, kPort, kRequest.data(), static_cast<int>(kRequest.size()),
                                         reply, 5, kLoopbackBroadcast)) {
            ++found;
        }
    }
    // Twenty searches are set up to be answered (i = 3, 9, 12, 18 and so on), but an answer may
    // miss the short wait, so no exact number is required.
    EXPECT_GT(found, 0);
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(AdapterList, SystemListLeavesLoopbackOut) {
    // The test's network namespace has only loopback.
    for (const auto& adapter : platform::SystemNetworkAdapters()) {
        for (const auto& address : adapter.Ipv4Addresses)
            EXPECT_NE(address.rfind("127.", 0), 0u) << address;
    }
}

// The table prints addresses as hex in little-endian order: 0101A8C0 is C0 A8 01 01 read
// backwards, or 192.168.1.1. For eth0 the result must hold that gateway once although two rows
// name it, leave out the zero gateway, and leave out FE01A8C0, whose flags 0001 lack the gateway
// bit 0002.
TEST(AdapterList, GatewaysComeFromTheRouteTable) {
    const std::string routes =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "eth0\t0000000A\t0101A8C0\t0003\t0\t0\t100\t000000FF\t0\t0\t0\n"
        "usb0\t00000000\t0164A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
        "eth0\t0000000B\tFE01A8C0\t0001\t0\t0\t100\t000000FF\t0\t0\t0\n";
    EXPECT_EQ(platform::ParseRouteGateways(routes, "eth0"), std::vector<std::string>{"192.168.1.1"});
    EXPECT_EQ(platform::ParseRouteGateways(routes, "usb0"), std::vector<std::string>{"192.168.100.1"});
    // An interface without rows, and a text without even the heading line, both give an empty
    // list.
    EXPECT_TRUE(platform::ParseRouteGateways(routes, "wlan0").empty());
    EXPECT_TRUE(platform::ParseRouteGateways("", "eth0").empty());
}

}  // namespace
