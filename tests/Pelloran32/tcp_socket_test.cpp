// The TCP transport against a box stand-in of the test's own: a listening
// socket on 127.0.0.1:22488 that the test accepts on and drives by hand, so
// resets, orderly closes and silent peers happen exactly when a test says.
// The transport knows nothing of frames, so no frame-aware simulator is
// needed here. Every test runs in its own network namespace (test main).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Src/Nio/CTcpSocket.h"
#include "Src/Nio/NioBase.h"
#include "Src/Library/LibraryState.h"
#include "common/DeliveryWakes.h"
#include "tests/support/KeptBytesChecks.h"
#include "tests/support/ByteRecorder.h"
#include "tests/support/ProcessProbes.h"
#include "tests/support/ReaderInPlace.h"
#include "tests/support/TcpBuffers.h"

namespace {

using namespace pelloran32;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// 127.0.0.1 as the settings store an address: first octet in the low byte.
constexpr uint64_t kLoopbackAddr = 0x0100007F;
// The settings' absent address (-1).
constexpr uint64_t kAbsentAddr = 0xFFFFFFFF;
// A box frame from the frame codec's documentation.
const Bytes kFrame = {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7F};

using testsupport::WaitUntil;

// The device object's place: records every chunk; a hook may run on the
// receive thread inside the delivery.
class RecordingOwner : public INioCallback, public testsupport::ByteRecorder {
public:
    void OnReceive(const uint8_t* bytes, uint16_t count) override {
        m_LastThread.store(std::this_thread::get_id());
        Record(bytes, count);
    }
    // The thread of the last delivery.
    std::thread::id LastThread() const { return m_LastThread.load(); }

private:
    std::atomic<std::thread::id> m_LastThread{};
};

// The box's side: a listener on 127.0.0.1:22488; connections are taken
// with Accept, one at a time, so the test counts every connect.
class LoopbackBox {
public:
    explicit LoopbackBox(int backlog = 8) {
        m_Listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(CTcpSocket::kBoxDataPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_Bound = ::bind(m_Listen, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(m_Listen, backlog) == 0;
    }
    ~LoopbackBox() {
        for (int fd : m_Connections)
            ::close(fd);
        StopListening();
    }
    LoopbackBox(const LoopbackBox&) = delete;
    LoopbackBox& operator=(const LoopbackBox&) = delete;

    bool Bound() const { return m_Bound; }

    // The next connection, or -1 when none came within the time.
    int Accept(std::chrono::milliseconds timeout = 3000ms) {
        if (!HasPendingConnection(timeout))
            return -1;
        const int fd = ::accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            m_Connections.push_back(fd);
        return fd;
    }
    // A connect has reached the listener and waits to be accepted.
    bool HasPendingConnection(std::chrono::milliseconds timeout = 0ms) const {
        pollfd p{m_Listen, POLLIN, 0};
        return m_Listen >= 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    }
    void StopListening() {
        if (m_Listen >= 0)
            ::close(m_Listen);
        m_Listen = -1;
    }
    int ListenFd() const { return m_Listen; }

    static bool Send(int fd, const Bytes& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until `count` bytes arrived, the peer closed, or the time passed.
    static Bytes Read(int fd, size_t count, std::chrono::milliseconds timeout = 3000ms) {
        return keptbytes::ReadBox(fd, count, timeout);
    }
    // True when the peer closed its side (end of stream) within the time.
    static bool SeesEndOfStream(int fd, std::chrono::milliseconds timeout = 3000ms) {
        pollfd p{fd, POLLIN, 0};
        uint8_t byte = 0;
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::recv(fd, &byte, 1, 0) == 0;
    }
    // Aborts an accepted connection: the peer gets a reset, not an end of
    // stream.
    void Reset(int fd) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        std::erase(m_Connections, fd);
        ::close(fd);
    }

private:
    int m_Listen = -1;
    bool m_Bound = false;
    std::vector<int> m_Connections;
};

// Streams bytes to one connection from a thread of its own until stopped or
// the peer goes away.
class Streamer {
public:
    explicit Streamer(int fd) : m_Thread([this, fd] { Run(fd); }) {}
    ~Streamer() {
        m_Stop = true;
        m_Thread.join();
    }
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

private:
    void Run(int fd) {
        Bytes chunk(4096);
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<uint8_t>(i);
        while (!m_Stop) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
                return;
        }
    }

    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

std::unique_ptr<CTcpSocket> MakeTransport(RecordingOwner& owner, int32_t type = kTransportTcp,
                                          uint64_t address = kLoopbackAddr, bool withContext = true) {
    auto transport = std::make_unique<CTcpSocket>(&owner, type);
    transport->SetIp(address);
    if (withContext)
        transport->SetContext(new TcpDeviceDesc);
    return transport;
}

// Log lines of the connect step; any of them means a connect was tried.
bool LogShowsConnectAttempt(const std::string& log) {
    for (const char* line :
         {"Connect A7 success", "Socket connect faild", "Connect error", "Connect no error"}) {
        if (log.find(line) != std::string::npos)
            return true;
    }
    return false;
}

// Caps the TCP buffers of this test's own network namespace, as on a link
// to a box with a small receive window: a box that stops reading fills them
// with little.
void CapTcpBuffers() {
    std::string why;
    ASSERT_TRUE(testsupport::CapTcpBuffers("4096 16384 32768", &why)) << why;
}

class TcpTransportTest : public testing::Test {
protected:
    void SetUp() override {
        ConsoleOutput.store(true);  // the transport's log lines help read a failure
        ASSERT_TRUE(box.Bound());
    }

    RecordingOwner owner;  // outlives the transport, as the device object does
    LoopbackBox box;
};

// ---- Connected traffic ----

TEST_F(TcpTransportTest, WritesReachTheBoxAndBoxBytesReachTheOwnerUntilClose) {
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    EXPECT_TRUE(transport->IsOpen());
    const int conn = box.Accept();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(LocalIpText(), "127.0.0.1");

    EXPECT_EQ(transport->Write(kFrame.data(), static_cast<int32_t>(kFrame.size())),
              static_cast<int32_t>(kFrame.size()));
    EXPECT_EQ(LoopbackBox::Read(conn, kFrame.size()), kFrame);

    // Two writes by the box arrive in order, whatever the chunking.
    ASSERT_TRUE(LoopbackBox::Send(conn, {kFrame.begin(), kFrame.begin() + 4}));
    ASSERT_TRUE(LoopbackBox::Send(conn, {kFrame.begin() + 4, kFrame.end()}));
    ASSERT_TRUE(owner.WaitForBytes(kFrame.size(), 3000ms));
    EXPECT_EQ(owner.Received(), kFrame);
    EXPECT_EQ(transport->Read(nullptr, 0), 0);

    // A write of nothing fails and marks the transport not open.
    EXPECT_EQ(transport->Write(kFrame.data(), 0), -1);
    EXPECT_FALSE(transport->IsOpen());

    EXPECT_TRUE(transport->Close());
    EXPECT_FALSE(transport->IsOpen());
    EXPECT_TRUE(LoopbackBox::SeesEndOfStream(conn));
    EXPECT_EQ(transport->Write(kFrame.data(), static_cast<int32_t>(kFrame.size())), 0);
}

// A thread woken from inside a delivery (a writer by its confirmation) is woken
// only once the delivery is over and the transport has let go of its lock, so
// its next write does not wait for the receive thread.
TEST_F(TcpTransportTest, WakeUpsGivenDuringADeliveryComeAfterIt) {
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    const int conn = box.Accept();
    ASSERT_GE(conn, 0);

    std::mutex mutex;
    // Owned as the library's records own theirs: the hold keeps it until it
    // is notified, whenever the waiter has gone.
    auto confirmed = std::make_shared<std::condition_variable>();
    bool waiting = false;
    bool signalled = false;
    std::atomic<bool> deliveryOver{false};
    owner.SetHook([&](std::size_t) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            signalled = true;
        }
        common::DeliveryWakes::Notify(confirmed, *confirmed);
        // Long enough for an early wake-up to be seen before the delivery ends.
        std::this_thread::sleep_for(50ms);
        deliveryOver.store(true);
    });
    bool overWhenWoken = false;
    int32_t written = 0;
    std::thread writer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        waiting = true;
        confirmed->wait(lock, [&] { return signalled; });
        overWhenWoken = deliveryOver.load();
        lock.unlock();
        written = transport->Write(kFrame.data(), static_cast<int32_t>(kFrame.size()));
    });
    for (;;) {
        // The writer lets go of the mutex only by waiting.
        std::lock_guard<std::mutex> lock(mutex);
        if (waiting)
            break;
    }
    ASSERT_TRUE(LoopbackBox::Send(conn, kFrame));
    writer.join();
    EXPECT_TRUE(overWhenWoken);
    EXPECT_EQ(written, static_cast<int32_t>(kFrame.size()));
    EXPECT_EQ(LoopbackBox::Read(conn, kFrame.size()), kFrame);
    owner.SetHook(nullptr);
}

// ---- Open outcomes ----

struct OpenCase {
    const char* name;
    int32_t type;
    uint64_t address;
    bool context;
    bool opens;
    bool connects;
};

void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.name;
}

class TcpTransportOpen : public TcpTransportTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(TcpTransportOpen, OpensAndConnectsOnlyWhenItShould) {
    const OpenCase& c = GetParam();
    ConsoleOutput.store(true);
    auto transport = MakeTransport(owner, c.type, c.address, c.context);

    testing::internal::CaptureStderr();
    const bool opened = transport->Open();
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(opened, c.opens);
    EXPECT_EQ(transport->IsOpen(), c.opens);
    // A finished connect is already in the listener's queue when Open returns.
    EXPECT_EQ(box.HasPendingConnection(), c.connects);
    EXPECT_EQ(LogShowsConnectAttempt(log), c.connects) << log;
    if (!c.connects) {
        // Nothing to talk to: the write sends nothing and says so.
        EXPECT_EQ(transport->Write(kFrame.data(), static_cast<int32_t>(kFrame.size())), 0);
        EXPECT_FALSE(box.HasPendingConnection());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpTransportOpen,
    testing::Values(OpenCase{"Connects", kTransportTcp, kLoopbackAddr, true, true, true},
                    OpenCase{"HighWordIgnored", kTransportTcp, 0x123456780100007Full, true, true, true},
                    OpenCase{"NoContext", kTransportTcp, kLoopbackAddr, false, false, false},
                    OpenCase{"AbsentAddress", kTransportTcp, kAbsentAddr, true, false, false},
                    OpenCase{"AbsentAddressHighWordSet", kTransportTcp, ~0ull, true, false, false},
                    OpenCase{"QuietTypeNeverConnects", kTransportTcpQuiet, kLoopbackAddr, true, true, false},
                    OpenCase{"QuietTypeNeedsNothing", kTransportTcpQuiet, kAbsentAddr, false, true, false}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// A box that never answers the connect: a listener whose accept queue is
// full drops every further SYN (the kernel does not answer it), so the
// connect stays pending on loopback just as towards a silent host.
TEST(TcpTransportSilentBox, ConnectGivesUpAfterFiveSeconds) {
    LoopbackBox box(/*backlog=*/0);
    ASSERT_TRUE(box.Bound());
    std::vector<int> fillers;
    bool queueFull = false;
    for (int i = 0; i < 16 && !queueFull; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fillers.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(CTcpSocket::kBoxDataPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        pollfd p{fd, POLLOUT, 0};
        queueFull = ::poll(&p, 1, 300) == 0;  // this one is left unanswered
    }
    ASSERT_TRUE(queueFull) << "could not fill the listener's queue";

    RecordingOwner owner;
    auto transport = MakeTransport(owner);
    ConsoleOutput.store(true);
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const bool opened = transport->Open();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(opened);
    EXPECT_FALSE(transport->IsOpen());
    EXPECT_NE(log.find("Socket connect faild,Timeout!"), std::string::npos) << log;
    EXPECT_GE(elapsed, 4900ms);
    EXPECT_LT(elapsed, 15s);  // bounded, not left hanging
    for (int fd : fillers)
        ::close(fd);
}

// ---- Losing the connection ----

TEST_F(TcpTransportTest, ResetByTheBoxReconnectsOnceAndTrafficGoesOn) {
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    const int first = box.Accept();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(LoopbackBox::Send(first, {0x01}));
    ASSERT_TRUE(owner.WaitForBytes(1, 3000ms));

    box.Reset(first);
    const int second = box.Accept();
    ASSERT_GE(second, 0) << "no reconnect after the reset";

    // The owner keeps receiving without a new Open, and writes take the new
    // connection.
    ASSERT_TRUE(LoopbackBox::Send(second, kFrame));
    ASSERT_TRUE(owner.WaitForBytes(1 + kFrame.size(), 3000ms));
    Bytes expected = {0x01};
    expected.insert(expected.end(), kFrame.begin(), kFrame.end());
    EXPECT_EQ(owner.Received(), expected);
    EXPECT_EQ(transport->Write(kFrame.data(), static_cast<int32_t>(kFrame.size())),
              static_cast<int32_t>(kFrame.size()));
    EXPECT_EQ(LoopbackBox::Read(second, kFrame.size()), kFrame);
    EXPECT_TRUE(transport->IsOpen());
    // Exactly one reconnect: no further connect has reached the box.
    EXPECT_FALSE(box.HasPendingConnection(200ms));
}

TEST_F(TcpTransportTest, ResetWithTheBoxGoneEndsTheConnectionAfterOneTry) {
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    const int first = box.Accept();
    ASSERT_GE(first, 0);
    box.StopListening();  // the reconnect is refused

    box.Reset(first);
    EXPECT_TRUE(WaitUntil([&] { return !transport->IsOpen(); }, 3000ms));
    EXPECT_EQ(transport->Write(kFrame.data(), static_cast<int32_t>(kFrame.size())), 0);
    EXPECT_TRUE(transport->Close());
}

TEST_F(TcpTransportTest, BoxClosingLeavesItNotOpenAndAnOpenConnectsAgain) {
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    const int first = box.Accept();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(LoopbackBox::Send(first, {0x01}));
    ASSERT_TRUE(owner.WaitForBytes(1, 3000ms));

    ::shutdown(first, SHUT_WR);  // orderly close: end of stream, no reset
    EXPECT_TRUE(WaitUntil([&] { return !transport->IsOpen(); }, 3000ms));
    EXPECT_EQ(transport->Write(kFrame.data(), static_cast<int32_t>(kFrame.size())), 0);
    EXPECT_FALSE(box.HasPendingConnection(200ms)) << "an orderly close must not reconnect";
    EXPECT_TRUE(LoopbackBox::SeesEndOfStream(first));

    // The ended receive thread does not block a new connection: a later
    // Open gets a reader again, even without a Close in between.
    ASSERT_TRUE(transport->Open());
    const int second = box.Accept();
    ASSERT_GE(second, 0);
    ASSERT_TRUE(LoopbackBox::Send(second, kFrame));
    ASSERT_TRUE(owner.WaitForBytes(1 + kFrame.size(), 3000ms));
    EXPECT_TRUE(transport->IsOpen());
}

// ---- A caller reading in the receive thread's place ----

// The box's side of one connection on a thread of its own: echoes what
// comes, and ends the connection (reset or orderly close) when told.
class EchoingBox {
public:
    enum class End { None, Reset, Close };

    EchoingBox(LoopbackBox& box, int fd) : m_Box(box), m_Thread([this, fd] { Run(fd); }) {}
    ~EchoingBox() { Stop(); }
    EchoingBox(const EchoingBox&) = delete;
    EchoingBox& operator=(const EchoingBox&) = delete;

    void EndConnection(End how) { m_End.store(how); }
    // Stops the box's thread (after an end it has stopped on its own).
    void Stop() {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
    }

private:
    void Run(int fd) {
        uint8_t buffer[4096];
        while (!m_Stop) {
            const End how = m_End.exchange(End::None);
            if (how == End::Reset) {
                m_Box.Reset(fd);
                return;
            }
            if (how == End::Close) {
                ::shutdown(fd, SHUT_WR);
                return;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) != 1)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0 || ::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                return;
        }
    }

    LoopbackBox& m_Box;
    std::atomic<bool> m_Stop{false};
    std::atomic<End> m_End{End::None};
    std::thread m_Thread;
};

// Writes the frame and reads its echo on this thread, in the receive
// thread's place; retried when the receive thread read the echo first (it
// came before this thread took the turn). True once the echo came on this
// thread.
bool EchoReadInPlace(CTcpSocket& transport, RecordingOwner& owner) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const size_t wanted = owner.Received().size() + kFrame.size();
        if (transport.Write(kFrame.data(), static_cast<int32_t>(kFrame.size())) !=
            static_cast<int32_t>(kFrame.size())) {
            return false;
        }
        const bool read = ReadFromBoxWhileWaiting(std::chrono::steady_clock::now() + 3s,
                                                  [&] { return owner.Received().size() >= wanted; });
        if (!owner.WaitForBytes(wanted, 3000ms))
            return false;
        if (read && owner.LastThread() == std::this_thread::get_id())
            return true;
    }
    return false;
}

// Writes the frame only once this thread holds the read turn, so that the
// echo cannot reach the receive thread first. True when this thread got the
// turn at once and read the echo, once, itself.
bool EchoReadAtOnce(CTcpSocket& transport, RecordingOwner& owner) {
    const size_t wanted = owner.Received().size() + kFrame.size();
    bool sent = false;
    const bool read = ReadFromBoxWhileWaiting(std::chrono::steady_clock::now() + 3s, [&] {
        if (!sent) {
            sent = true;
            EXPECT_EQ(transport.Write(kFrame.data(), static_cast<int32_t>(kFrame.size())),
                      static_cast<int32_t>(kFrame.size()));
        }
        return owner.Received().size() >= wanted;
    });
    return read && owner.WaitForBytes(wanted, 3000ms) && owner.LastThread() == std::this_thread::get_id() &&
           owner.Received().size() == wanted;
}

TEST_F(TcpTransportTest, ACallerReadsInTheReceiveThreadsPlaceAndTheThreadTakesOverWhenCallersStop) {
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    const int conn = box.Accept();
    ASSERT_GE(conn, 0);
    {
        EchoingBox echo(box, conn);
        ASSERT_TRUE(EchoReadInPlace(*transport, owner));
        // A run of requests and answers stays on the caller's thread.
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(EchoReadInPlace(*transport, owner)) << i;
    }
    // Nobody waits now: what the box sends unasked reaches the owner all the
    // same, on the receive thread.
    const size_t before = owner.Received().size();
    ASSERT_TRUE(LoopbackBox::Send(conn, kFrame));
    ASSERT_TRUE(owner.WaitForBytes(before + kFrame.size(), 3000ms));
    EXPECT_NE(owner.LastThread(), std::this_thread::get_id());

    // The thread sleeps in poll again: the next caller takes the turn from
    // it and reads for itself at once.
    {
        EchoingBox echo(box, conn);
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(EchoReadAtOnce(*transport, owner));
    }
    EXPECT_TRUE(transport->Close());
}

// ---- A box that stops reading ----

// A write waits for room while the box reads nothing, but holds up nothing
// else: the box's bytes reach the owner through the receive thread and
// through a caller reading in its place. Close ends the write at once.
TEST_F(TcpTransportTest, AWriteWaitingForRoomHoldsUpNoReadingAndCloseEndsIt) {
    CapTcpBuffers();
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    const int conn = box.Accept();
    ASSERT_GE(conn, 0);
    const Bytes block(1 << 20, 0x5A);
    auto writer = std::async(std::launch::async, [&] {
        return transport->Write(block.data(), static_cast<int32_t>(block.size()));
    });

    ASSERT_TRUE(LoopbackBox::Send(conn, kFrame));
    EXPECT_TRUE(owner.WaitForBytes(kFrame.size(), 3000ms)) << "the receive thread delivered nothing";
    ASSERT_TRUE(LoopbackBox::Send(conn, kFrame));
    auto reader = std::async(std::launch::async, [&] {
        ReadFromBoxWhileWaiting(std::chrono::steady_clock::now() + 2s,
                                [&] { return owner.Received().size() >= 2 * kFrame.size(); });
    });
    // A read or a Close that waited for the write would wait for ever: the
    // bounds are far above what a loaded machine needs.
    EXPECT_EQ(reader.wait_for(10s), std::future_status::ready) << "a caller's read waited for the write";
    EXPECT_TRUE(owner.WaitForBytes(2 * kFrame.size(), 3000ms));
    EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout);  // the box still reads nothing

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(transport->Close());
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready) << "Close did not end the write";
    EXPECT_EQ(writer.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "Close waited for the write";
}

TEST_F(TcpTransportTest, WritesAtOnceNeverWaitAndWhatTheyKeepGoesFirstOnThatConnectionOnly) {
    CapTcpBuffers();
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    const int conn = box.Accept();
    ASSERT_GE(conn, 0);
    const keptbytes::Writes writes = keptbytes::WritesOf(*transport);
    keptbytes::ExpectKeptBytesGoFirstOnceTheBoxReads(writes, conn, keptbytes::KeptEnd::kFinishKeptBytes);

    keptbytes::WriteAtOnceUntilKept(writes);
    EXPECT_TRUE(transport->Close());
    ASSERT_TRUE(transport->Open());
    const int next = box.Accept();
    ASSERT_GE(next, 0);
    keptbytes::ExpectOnlyTheNewConnectionsFrames(writes, next);
    EXPECT_TRUE(transport->Close());
}

// A write waiting for room on a box that reads nothing ends with Close, also
// while a delivery holds the receive thread and the TCP mutex that Close
// takes before it shuts the socket down; and with the connection, when the
// box ends it and the receive thread gives it up.
class TcpTransportWaitingWrite : public TcpTransportTest,
                                 public testing::WithParamInterface<keptbytes::WaitEnd> {};

TEST_P(TcpTransportWaitingWrite, EndsWithTheCloseOrTheConnectionGivenUp) {
    CapTcpBuffers();
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    const int conn = box.Accept();
    ASSERT_GE(conn, 0);
    keptbytes::ExpectAWaitingWriteEnds(
        {keptbytes::WritesOf(*transport), [&] { return transport->Close(); }, owner, conn, -1}, GetParam());
    EXPECT_TRUE(transport->Close());
}

INSTANTIATE_TEST_SUITE_P(Ends, TcpTransportWaitingWrite,
                         testing::Values(keptbytes::WaitEnd::kCloseDuringADelivery,
                                         keptbytes::WaitEnd::kBoxEndsTheLink),
                         [](const auto& info) { return keptbytes::NameOf(info.param); });

// The owner writes from inside a delivery, which holds the TCP mutex, while
// another thread writes and waits for that mutex: neither waits for the
// other, and both frames reach the box.
TEST_F(TcpTransportTest, AWriteInsideADeliveryAndOneFromAnotherThreadBothGo) {
    auto transport = MakeTransport(owner);
    CTcpSocket* raw = transport.get();
    const auto size = static_cast<int32_t>(kFrame.size());
    std::promise<void> delivering;
    std::atomic<bool> hooked{false};
    std::atomic<int32_t> inside{-2};
    owner.SetHook([&](size_t) {
        if (hooked.exchange(true))
            return;
        delivering.set_value();
        // Time for the other writer to reach the TCP mutex, which this
        // delivery holds; it still holds the writers' lock if it took that
        // first.
        std::this_thread::sleep_for(300ms);
        inside.store(raw->Write(kFrame.data(), size));
    });
    ASSERT_TRUE(transport->Open());
    const int conn = box.Accept();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(LoopbackBox::Send(conn, kFrame));
    ASSERT_EQ(delivering.get_future().wait_for(10s), std::future_status::ready);
    std::atomic<int32_t> outside{-2};
    std::thread other([&] { outside.store(raw->Write(kFrame.data(), size)); });
    if (!WaitUntil([&] { return inside.load() != -2 && outside.load() != -2; }, 20000ms)) {
        // Neither thread can be ended: the test process cannot go on.
        std::fputs("the two writes wait for each other for ever\n", stderr);
        std::_Exit(1);
    }
    other.join();
    EXPECT_EQ(inside.load(), size);
    EXPECT_EQ(outside.load(), size);
    Bytes both = kFrame;
    both.insert(both.end(), kFrame.begin(), kFrame.end());
    EXPECT_EQ(LoopbackBox::Read(conn, both.size()), both);
    owner.SetHook(nullptr);
    EXPECT_TRUE(transport->Close());
}

// A write that starts on a box that reads nothing holds up nothing else
// while it takes its frame, however big: what the box sends reaches the
// owner (the receive thread delivers under the TCP mutex) and Close answers.
class TcpTransportStartingWrite : public TcpTransportTest,
                                  public testing::WithParamInterface<keptbytes::WriteKind> {};

TEST_P(TcpTransportStartingWrite, HoldsUpNothingElseWhileItTakesItsFrame) {
    CapTcpBuffers();
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    const int conn = box.Accept();
    ASSERT_GE(conn, 0);
    keptbytes::ExpectCallsAnswerWhileAWriteTakesItsBytes(
        {keptbytes::WritesOf(*transport), [&] { return transport->Close(); }, owner, conn, -1},
        [&] { return LoopbackBox::Send(conn, kFrame) && owner.WaitForBytes(kFrame.size(), 10000ms); },
        GetParam());
    EXPECT_TRUE(transport->Close());
}

INSTANTIATE_TEST_SUITE_P(Ways, TcpTransportStartingWrite,
                         testing::Values(keptbytes::WriteKind::kWaiting, keptbytes::WriteKind::kAtOnce),
                         [](const auto& info) { return keptbytes::NameOf(info.param); });

// The connection ends while a caller reads. A close by the application ends
// the read at once; an end by the box the caller leaves to the receive
// thread, which connects again after a reset and ends the connection after
// an orderly close, as when it reads itself.
enum class EndBy { Close, BoxReset, BoxOrderlyClose };

struct CallerEndCase {
    const char* name;
    EndBy by;
};

void PrintTo(const CallerEndCase& c, std::ostream* os) {
    *os << c.name;
}

class TcpTransportCallerEnd : public TcpTransportTest, public testing::WithParamInterface<CallerEndCase> {};

TEST_P(TcpTransportCallerEnd, EndsTheCallersReadAndIsHandledAsWhenTheThreadReads) {
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    const int conn = box.Accept();
    ASSERT_GE(conn, 0);
    EchoingBox echo(box, conn);
    std::atomic<bool> inside{false};
    auto reader = testsupport::StartReaderInPlace([&] { return EchoReadInPlace(*transport, owner); },
                                                  ReadFromBoxWhileWaiting, inside);
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }, 3000ms));
    const EndBy by = GetParam().by;
    const auto start = std::chrono::steady_clock::now();
    if (by == EndBy::Close)
        EXPECT_TRUE(transport->Close());
    else
        echo.EndConnection(by == EndBy::BoxReset ? EchoingBox::End::Reset : EchoingBox::End::Close);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the caller's read ends with the connection";
    EXPECT_TRUE(reader.get());
    echo.Stop();
    if (by == EndBy::Close) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_FALSE(transport->IsOpen());
        EXPECT_FALSE(ReadFromBoxWhileWaiting(std::chrono::steady_clock::now() + 1s, [] { return false; }));
    } else if (by == EndBy::BoxReset) {
        const int second = box.Accept();
        ASSERT_GE(second, 0) << "no reconnect after the reset";
        const size_t before = owner.Received().size();
        ASSERT_TRUE(LoopbackBox::Send(second, kFrame));
        EXPECT_TRUE(owner.WaitForBytes(before + kFrame.size(), 3000ms));
        EXPECT_TRUE(transport->IsOpen());
    } else {
        EXPECT_TRUE(WaitUntil([&] { return !transport->IsOpen(); }, 3000ms));
        EXPECT_FALSE(box.HasPendingConnection(200ms)) << "an orderly close must not reconnect";
    }
    EXPECT_TRUE(transport->Close());
}

INSTANTIATE_TEST_SUITE_P(Ends, TcpTransportCallerEnd,
                         testing::Values(CallerEndCase{"Close", EndBy::Close},
                                         CallerEndCase{"BoxReset", EndBy::BoxReset},
                                         CallerEndCase{"BoxOrderlyClose", EndBy::BoxOrderlyClose}),
                         [](const testing::TestParamInfo<CallerEndCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Ending the transport while bytes flow ----
// Built for the sanitizer builds: the receive thread must be gone before
// anything it uses is freed, and the owner's callback may call back in.

enum class Ending { DeleteFromAnotherThread, CloseInsideOnReceive, WriteInsideOnReceiveThenDelete };

struct EndingCase {
    const char* name;
    Ending how;
};

void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.name;
}

class TcpTransportEnding : public TcpTransportTest, public testing::WithParamInterface<EndingCase> {};

TEST_P(TcpTransportEnding, EndsCleanlyWhileTheBoxStreams) {
    constexpr size_t kEnough = 256 * 1024;
    auto transport = MakeTransport(owner);
    CTcpSocket* raw = transport.get();
    std::atomic<int> hookResult{-2};
    std::atomic<bool> hookRan{false};
    if (GetParam().how == Ending::CloseInsideOnReceive) {
        owner.SetHook([&](size_t total) {
            if (total >= kEnough && !hookRan.exchange(true))
                hookResult = raw->Close() ? 1 : 0;
        });
    } else if (GetParam().how == Ending::WriteInsideOnReceiveThenDelete) {
        owner.SetHook([&](size_t total) {
            if (total >= kEnough && !hookRan.exchange(true)) {
                hookResult = raw->Write(kFrame.data(), static_cast<int32_t>(kFrame.size()));
            }
        });
    }
    ASSERT_TRUE(transport->Open());
    const int conn = box.Accept();
    ASSERT_GE(conn, 0);
    Streamer streamer(conn);
    ASSERT_TRUE(owner.WaitForBytes(kEnough, 10000ms));
    EXPECT_LE(owner.MaxChunk(), 8192u);

    switch (GetParam().how) {
        case Ending::DeleteFromAnotherThread:
            break;
        case Ending::CloseInsideOnReceive:
            ASSERT_TRUE(WaitUntil([&] { return hookResult.load() != -2; }, 3000ms));
            EXPECT_EQ(hookResult.load(), 1);
            EXPECT_TRUE(WaitUntil([&] { return !transport->IsOpen(); }, 3000ms));
            break;
        case Ending::WriteInsideOnReceiveThenDelete:
            ASSERT_TRUE(WaitUntil([&] { return hookResult.load() != -2; }, 3000ms));
            EXPECT_EQ(hookResult.load(), static_cast<int>(kFrame.size()));
            EXPECT_EQ(LoopbackBox::Read(conn, kFrame.size()), kFrame);
            break;
    }
    transport.reset();
    // Nothing reaches the owner once the transport is gone.
    const size_t calls = owner.Calls();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(owner.Calls(), calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpTransportEnding,
    testing::Values(EndingCase{"DeleteFromAnotherThread", Ending::DeleteFromAnotherThread},
                    EndingCase{"CloseInsideOnReceive", Ending::CloseInsideOnReceive},
                    EndingCase{"WriteInsideOnReceiveThenDelete", Ending::WriteInsideOnReceiveThenDelete}),
    [](const testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// ---- The base's delivery ----

class BareTransport : public NioBase {
public:
    using NioBase::NioBase;
    bool Open() override { return false; }
    bool Close() override { return MarkClosed(); }
    void SetContext(void*) override {}
    int32_t Write(const uint8_t*, int32_t) override { return 0; }
    int32_t Read(uint8_t*, int32_t) override { return 0; }
};

TEST(NioBaseDelivery, PassesEveryByteInCallsTheOwnerCanCount) {
    RecordingOwner owner;
    BareTransport transport(&owner);
    Bytes run(70000);
    for (size_t i = 0; i < run.size(); ++i)
        run[i] = static_cast<uint8_t>(i * 7);

    transport.DeliverReceived(run.data(), 0);
    EXPECT_EQ(owner.Calls(), 0u);
    transport.DeliverReceived(run.data(), static_cast<int32_t>(run.size()));
    EXPECT_EQ(owner.Received(), run);  // nothing lost past 65535 bytes
    EXPECT_EQ(owner.Calls(), 2u);

    BareTransport ownerless(nullptr);
    ownerless.DeliverReceived(run.data(), 10);  // no owner: dropped, no crash
}

}  // namespace
