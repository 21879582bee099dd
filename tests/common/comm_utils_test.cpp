// The probe connections: TCP against a listener of the test's own on
// loopback, serial over a pseudo-terminal, Bluetooth through a fake RFCOMM
// connector that hands out one end of a socketpair.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/CommUtils.h"
#include "platform/RfcommConnector.h"
#include "tests/support/PtyPair.h"

namespace {

using namespace common;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The 21 33 request with sequence 5 that QuerySerialInfo has to send byte for byte. Its last byte
// is the XOR of everything after 55 AA: F0^F8^00^03^05^21^33 = 1C.
const Bytes kRequest = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x05, 0x21, 0x33, 0x1C};

// A 61 33 answer whose data is the length byte `announced` and `text`.
Bytes SerialAnswer(uint8_t announced, const Bytes& text) {
    // L counts the sequence byte, command, sub-command, the length byte and the text, so twelve
    // characters give 16 (00 10). It follows the real text and not `announced`, which lets a case
    // announce more or less than it carries.
    const size_t length = 3 + 1 + text.size();
    Bytes frame(10 + text.size());
    const uint8_t header[10] = {
        0x55, 0xAA, 0xF8, 0xF0,     static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
        0x05, 0x61, 0x33, announced};
    std::copy(std::begin(header), std::end(header), frame.begin());
    std::copy(text.begin(), text.end(), frame.begin() + 10);
    // The XOR skips the two sync bytes and has to be complete before it is appended, or it would
    // cover itself.
    uint8_t x = 0;
    for (size_t i = 2; i < frame.size(); ++i)
        x ^= frame[i];
    frame.push_back(x);
    return frame;
}

Bytes TextBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Cuts to whole milliseconds on a clock that does not jump with the system time, so the limits in
// the tests measure elapsed time only.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Reads exactly `count` bytes from a blocking descriptor within 3 s.
Bytes ReadExactly(int fd, size_t count) {
    // The result may be shorter than `count`: the deadline, a closed peer and a read error each
    // end the loop with what has come so far. Listeners below use this to hold a connection open
    // by asking for more than they will get.
    Bytes bytes;
    const auto deadline = Clock::now() + 3s;
    while (bytes.size() < count && Clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        // Polling in slices of 100 ms brings the loop back to its deadline even when nothing
        // arrives.
        if (::poll(&pfd, 1, 100) <= 0)
            continue;
        uint8_t chunk[256];
        // Asking for no more than the missing bytes leaves later input in the descriptor.
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, count - bytes.size()));
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

// The text ends at whichever comes first: the announced count, the end of the received bytes or a
// zero byte. Anything that is not a 61 33 answer with a length byte gives an empty text.
TEST(SerialInfoText, TakesTheAnnouncedCharacters) {
    struct Case {
        const char* name;
        Bytes answer;
        std::string text;
    } cases[] = {
        {"twelve characters", SerialAnswer(12, TextBytes("98765ABCDEFG")), "98765ABCDEFG"},
        // The old reading ran to the first zero and took the XOR byte along.
        {"stops before the XOR byte", SerialAnswer(3, TextBytes("XYZ")), "XYZ"},
        {"fewer announced than sent", SerialAnswer(5, TextBytes("ABCDEFGH")), "ABCDE"},
        {"a zero byte ends it early", SerialAnswer(8, Bytes{'A', 'B', 0, 'C', 'D', 'E', 'F', 'G'}), "AB"},
        {"nothing announced", SerialAnswer(0, TextBytes("ABC")), ""},
        {"not a 61 33 answer", {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7F}, ""},
        {"too short for the length byte", {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x05, 0x61, 0x33}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SerialInfoText(c.answer.data(), static_cast<int32_t>(c.answer.size())), c.text) << c.name;
    }
    EXPECT_EQ(SerialInfoText(nullptr, 20), "");

    // More announced than received: bounded by what came.
    Bytes cut = SerialAnswer(200, TextBytes("ABCDEFGHIJ"));
    // The whole frame had 21 bytes and announces 200 characters. After the cut the text can only
    // be the four bytes at indexes 10 to 13.
    cut.resize(14);  // header, length byte and four characters
    EXPECT_EQ(SerialInfoText(cut.data(), static_cast<int32_t>(cut.size())), "ABCD");
    EXPECT_EQ(SerialInfoText(cut.data(), 0), "");
}

// ---- TCP ----

// A listener on 127.0.0.1 (an ephemeral port) that serves one connection
// with `serve`, on a thread.
class Listener {
public:
    // Once this returns, the socket is bound and listening, so a probe can connect at once even if
    // the thread has not reached accept4. `serve` runs on that thread, so whatever it captures by
    // reference must outlive the listener.
    explicit Listener(std::function<void(int)> serve) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, which makes bind pick a free one. getsockname then has to follow bind
        // to learn which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_Fd, 4), 0);
        socklen_t size = sizeof address;
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &size);
        m_Port = ntohs(address.sin_port);
        m_Thread = std::thread([this, serve] {
            const int fd = ::accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            serve(fd);
            ::close(fd);
        });
    }
    // The shutdown wakes a thread still blocked in accept4 when no probe ever connected; without
    // it the join would hang. The descriptor is closed only after the join, because the thread
    // uses it until then.
    ~Listener() {
        ::shutdown(m_Fd, SHUT_RDWR);
        m_Thread.join();
        ::close(m_Fd);
    }
    uint16_t Port() const { return m_Port; }

private:
    int m_Fd = -1;
    uint16_t m_Port = 0;
    std::thread m_Thread;
};

// A free port with nothing listening on it.
uint16_t ClosedPort() {
    // The socket is bound to get a free port number but never listens, and closing it leaves a
    // port where a connect is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(TcpProbe, ReadsTheSerialText) {
    // Declared before the listener, so it is still alive when the listener's destructor joins the
    // thread that writes it.
    Bytes request;
    Listener box([&](int fd) {
        request = ReadExactly(fd, kRequest.size());
        const Bytes answer = SerialAnswer(12, TextBytes("98765ABCDEFG"));
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        // The connection is closed as soon as this function returns; the pause keeps it open while
        // the probe collects the answer.
        std::this_thread::sleep_for(200ms);
    });
    CTcpSocketUtils probe("127.0.0.1", box.Port());
    ASSERT_TRUE(probe.IsOpen());
    EXPECT_EQ(QuerySerialInfo(probe), "98765ABCDEFG");
    EXPECT_EQ(request, kRequest);
}

TEST(TcpProbe, OverLongAnswersAreBounded) {
    Listener box([&](int fd) {
        ReadExactly(fd, kRequest.size());
        // 255 is the most the one length byte can announce. The frame proper has 266 bytes and the
        // rest up to 3000 is filler, so a `B` or the XOR byte in the result would show reading
        // past the announced text.
        Bytes answer = SerialAnswer(255, Bytes(255, 'A'));
        answer.resize(3000, 'B');  // far more than the probe's buffer
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(200ms);
    });
    CTcpSocketUtils probe("127.0.0.1", box.Port());
    ASSERT_TRUE(probe.IsOpen());
    EXPECT_EQ(QuerySerialInfo(probe), std::string(255, 'A'));
}

TEST(TcpProbe, RefusedAddressesAndPorts) {
    struct Case {
        const char* address;
        uint16_t port;
    } cases[] = {
        {"box.local", 22488},  // not dotted IPv4
        {"", 22488},
        {nullptr, 22488},
        {"255.255.255.255", 22488},  // the settings' absent address
        {"127.0.0.1", ClosedPort()},
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        CTcpSocketUtils probe(c.address, c.port);
        // The time is taken right after the constructor, so a refused address may not cost a long
        // connect timeout.
        EXPECT_LT(MsSince(start), 1000) << (c.address ? c.address : "null");
        EXPECT_FALSE(probe.IsOpen());
        // A probe that never opened answers 0 here, unlike the -1 that a broken TCP connection
        // gives further down.
        EXPECT_EQ(probe.Send(kRequest.data(), 10), 0);
        uint8_t buffer[16];
        EXPECT_EQ(probe.Recv(buffer, sizeof buffer, 1), 0);
        EXPECT_EQ(QuerySerialInfo(probe), "");
    }
}

TEST(TcpProbe, RecvWaitsForSilenceAndSeesAClose) {
    // A box that never answers: 0 after the given seconds.
    {
        // The box gets ten bytes and goes on waiting for the other 990, which keeps the connection
        // open and silent for longer than the one second that Recv is given.
        Listener box([&](int fd) { ReadExactly(fd, 1000); });
        CTcpSocketUtils probe("127.0.0.1", box.Port());
        ASSERT_TRUE(probe.IsOpen());
        EXPECT_EQ(probe.Send(kRequest.data(), static_cast<int32_t>(kRequest.size())), 10);
        uint8_t buffer[64];
        const auto start = Clock::now();
        EXPECT_EQ(probe.Recv(buffer, sizeof buffer, 1), 0);
        EXPECT_GE(MsSince(start), 950);
        // Closing ends the box's read, so the listener's destructor need not wait out the 3 s of
        // ReadExactly.
        probe.Close();
    }
    // A box that closes the connection: 0 at once.
    {
        Listener box([](int) {});
        CTcpSocketUtils probe("127.0.0.1", box.Port());
        ASSERT_TRUE(probe.IsOpen());
        uint8_t buffer[64];
        const auto start = Clock::now();
        // With 3 s allowed, a return within 1.5 s shows that the close ended the wait and not the
        // timeout.
        EXPECT_EQ(probe.Recv(buffer, sizeof buffer, 3), 0);
        EXPECT_LT(MsSince(start), 1500);
        // Sending into the closed connection fails without a SIGPIPE.
        std::this_thread::sleep_for(50ms);
        int32_t result = 0;
        // The first send after the peer's close can still succeed, since the kernel learns of the
        // reset only from the reply to it. Hence up to five tries until -1 appears.
        for (int i = 0; i < 5 && result != -1; ++i)
            result = probe.Send(kRequest.data(), 10);
        EXPECT_EQ(result, -1);
    }
}

TEST(TcpProbe, OpenTcpConnectsAnew) {
    // No byte is ever sent here, so this connection is just held open until the probe drops it or
    // 3 s pass. The text "OK" can therefore come only from the second listener.
    Listener first([](int fd) { ReadExactly(fd, 1); });
    Listener second([](int fd) {
        const Bytes answer = SerialAnswer(2, TextBytes("OK"));
        ReadExactly(fd, kRequest.size());
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(200ms);
    });
    CTcpSocketUtils probe("127.0.0.1", first.Port());
    ASSERT_TRUE(probe.IsOpen());
    probe.OpenTcp("127.0.0.1", second.Port());
    ASSERT_TRUE(probe.IsOpen());
    EXPECT_EQ(QuerySerialInfo(probe), "OK");
}

// ---- serial ----

class SerialProbeTest : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running without a usable pseudo-terminal.
    void SetUp() override { ASSERT_TRUE(pty.Valid()); }
    testsupport::PtyPair pty;
};

TEST_F(SerialProbeTest, EmptiesStaleInputThenWaitsForTheAnswer) {
    CSerialUtils probe(pty.SlavePath().c_str());
    ASSERT_TRUE(probe.IsOpen());
    // A late answer to an earlier request, still in the port's input.
    const Bytes stale = SerialAnswer(4, TextBytes("OLD!"));
    pty.WriteMaster(stale);
    // The stale bytes must have reached the slave side before the query starts; otherwise they
    // could arrive after the probe has emptied its input and be taken for the answer.
    ASSERT_TRUE(pty.WaitSlaveInput(static_cast<int>(stale.size()), 2s));

    Bytes request;
    std::thread box([&] {
        request = pty.ReadMaster(kRequest.size(), 3s);
        // The answer comes late and in two pieces.
        const Bytes answer = SerialAnswer(12, TextBytes("98765ABCDEFG"));
        std::this_thread::sleep_for(300ms);
        // The 23-byte answer is split after the header, the length byte and the first two
        // characters, so a probe that stops at the first piece would lose most of the text.
        pty.WriteMaster(Bytes(answer.begin(), answer.begin() + 12));
        std::this_thread::sleep_for(20ms);
        pty.WriteMaster(Bytes(answer.begin() + 12, answer.end()));
    });
    const auto start = Clock::now();
    EXPECT_EQ(QuerySerialInfo(probe), "98765ABCDEFG");
    // The answer starts 300 ms after the request, so an earlier return would mean that the probe
    // did not wait for it.
    EXPECT_GE(MsSince(start), 250);
    // The box thread writes `request`, so it is joined before the comparison.
    box.join();
    EXPECT_EQ(request, kRequest);
}

TEST_F(SerialProbeTest, RecvGivesUpAfterTheGivenSeconds) {
    CSerialUtils probe(pty.SlavePath().c_str());
    ASSERT_TRUE(probe.IsOpen());
    EXPECT_EQ(probe.Send(kRequest.data(), static_cast<int32_t>(kRequest.size())), 10);
    // Reading the request back at the master shows that Send really put it on the line, and that
    // the silence which follows is the box's.
    EXPECT_EQ(pty.ReadMaster(kRequest.size(), 2s), kRequest);
    uint8_t buffer[64];
    const auto start = Clock::now();
    EXPECT_EQ(probe.Recv(buffer, sizeof buffer, 1), 0);
    EXPECT_GE(MsSince(start), 950);
    EXPECT_LT(MsSince(start), 2500);
}

TEST_F(SerialProbeTest, MissingOrNonTerminalPortsAreNotOpen) {
    // The cast gives the null entry the type of the others; a bare nullptr would keep the list
    // from having one element type.
    for (const char* name :
         {"/dev/no-such-serial-port", "/dev/null", "", static_cast<const char*>(nullptr)}) {
        CSerialUtils probe(name);
        EXPECT_FALSE(probe.IsOpen());
        EXPECT_EQ(probe.Send(kRequest.data(), 10), 0);
        uint8_t buffer[16];
        EXPECT_EQ(probe.Recv(buffer, sizeof buffer, 1), 0);
    }
}

// ---- Bluetooth ----

class FakeConnector : public platform::RfcommConnector {
public:
    int Connect(uint64_t address, int& error) override {
        // Recorded before the failure check, so failed attempts are listed too.
        addresses.push_back(address);
        if (failWith != 0) {
            error = failWith;
            return -1;
        }
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            error = errno;
            return -1;
        }
        // The fixture or the test closes this end, while pair[0] passes to the caller. `probeEnd`
        // only remembers its number, for looking at its flags.
        boxEnd = pair[1];
        probeEnd = pair[0];
        return pair[0];
    }
    std::vector<uint64_t> addresses;
    int failWith = 0;
    int boxEnd = -1;
    int probeEnd = -1;  // owned by the probe
};

class BluetoothProbeTest : public testing::Test {
protected:
    void SetUp() override { platform::SetRfcommConnectorForTesting(connector); }
    // A test that closes `boxEnd` itself must set it to -1, or it would be closed a second time
    // here.
    void TearDown() override {
        platform::SetRfcommConnectorForTesting(nullptr);
        if (connector->boxEnd >= 0)
            ::close(connector->boxEnd);
    }
    std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
};

TEST_F(BluetoothProbeTest, ReadsTheSerialTextOverTheConnectorsSocket) {
    // The first argument is the low half of the address and the second the high half: 0x11 above
    // 0x22334455 gives 0x0000001122334455.
    CBluToothSocketUtils probe(0x22334455, 0x00000011, true);
    ASSERT_TRUE(probe.IsOpen());
    ASSERT_EQ(connector->addresses.size(), 1u);
    EXPECT_EQ(connector->addresses[0], 0x0000001122334455ull);

    Bytes request;
    // QuerySerialInfo blocks this thread until the answer comes, so the box's side needs a thread
    // of its own.
    std::thread box([&] {
        request = ReadExactly(connector->boxEnd, kRequest.size());
        const Bytes answer = SerialAnswer(12, TextBytes("98765ABCDEFG"));
        ::send(connector->boxEnd, answer.data(), answer.size(), MSG_NOSIGNAL);
    });
    EXPECT_EQ(QuerySerialInfo(probe), "98765ABCDEFG");
    box.join();
    EXPECT_EQ(request, kRequest);
}

TEST_F(BluetoothProbeTest, BlockingModeFollowsTheFlag) {
    for (bool keepBlocking : {true, false}) {
        CBluToothSocketUtils probe(1, 0, keepBlocking);
        ASSERT_TRUE(probe.IsOpen());
        // socketpair creates blocking sockets, so O_NONBLOCK can be set here only if the probe did
        // it.
        EXPECT_EQ((::fcntl(connector->probeEnd, F_GETFL) & O_NONBLOCK) != 0, !keepBlocking) << keepBlocking;
        probe.Close();
        ::close(connector->boxEnd);
        // The next round's connect stores a new descriptor here, so this round's end is closed
        // first and marked as gone.
        connector->boxEnd = -1;
    }
}

TEST_F(BluetoothProbeTest, FailedConnectIsReportedOnStandardError) {
    // Set before the probe is built, because the constructor already connects.
    connector->failWith = EHOSTDOWN;
    testing::internal::CaptureStderr();
    CBluToothSocketUtils probe(0x22334455, 0x11, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(probe.IsOpen());
    EXPECT_EQ(err, "connect failed: " + std::to_string(EHOSTDOWN) + "\n");
    EXPECT_EQ(probe.Send(kRequest.data(), 10), 0);
    uint8_t buffer[16];
    EXPECT_EQ(probe.Recv(buffer, sizeof buffer, 1), 0);
    EXPECT_EQ(QuerySerialInfo(probe), "");
}

TEST_F(BluetoothProbeTest, SendOnABrokenLinkReturnsMinusTwo) {
    CBluToothSocketUtils probe(1, 0, true);
    ASSERT_TRUE(probe.IsOpen());
    ::close(connector->boxEnd);
    connector->boxEnd = -1;
    // A closed socketpair end fails the very first send, so no retries are needed as with TCP. The
    // value also differs from TCP's -1.
    EXPECT_EQ(probe.Send(kRequest.data(), static_cast<int32_t>(kRequest.size())), -2);
    uint8_t buffer[16];
    EXPECT_EQ(probe.Recv(buffer, sizeof buffer, 1), 0);  // the box closed
}

}  // namespace
