// The TCP transport of the 05.00 library end to end against the box
// simulator on 127.0.0.1:22488 (each test has its own network namespace),
// and against listeners of the test's own where the box must misbehave in
// ways the simulator does not (never answering a connect, never reading).
#include "passthru0500/device/CTcpSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include "tests/support/KeptBytesChecks.h"
#include "tests/Pelloran32_5.0/TransportTestSupport.h"
#include "tests/support/ReaderInPlace.h"

namespace {

using namespace transporttest;
using pelloran50::CTcpSocket;

// 127.0.0.1 as the Addr setting stores it: first octet in the low byte.
constexpr uint32_t kLoopbackAddr = 16777343;
constexpr int32_t kTransferTcp = 4;

std::unique_ptr<CTcpSocket> MakeTransport(RecordingOwner& owner, int32_t port = 22488) {
    auto transport = std::make_unique<CTcpSocket>(&owner, kTransferTcp);
    transport->SetAddress(kLoopbackAddr, 0, port);
    return transport;
}

// A listener on 127.0.0.1:22488 that the test drives by hand.
class Listener {
public:
    // A `receiveBuffer` (bytes) other than 0 makes the box's window small, so
    // that a box which stops reading fills the connection with little.
    explicit Listener(int backlog, int receiveBuffer = 0) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (receiveBuffer != 0)
            ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address = Loopback();
        m_Ok = ::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(m_Fd, backlog) == 0;
    }
    ~Listener() {
        for (int fd : m_Others)
            ::close(fd);
        ::close(m_Fd);
    }
    bool Ok() const { return m_Ok; }
    int Accept() {
        pollfd p{m_Fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1)
            return -1;
        const int fd = ::accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
        m_Others.push_back(fd);
        return fd;
    }
    // Resets an accepted connection, as a box that restarts does.
    void Reset(int fd) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        m_Others.erase(std::find(m_Others.begin(), m_Others.end(), fd));
    }
    // Fills the accept queue, so the kernel answers no further connect.
    bool FillQueue() {
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            m_Others.push_back(fd);
            sockaddr_in address = Loopback();
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0)
                return true;  // this one is left unanswered
        }
        return false;
    }
    static sockaddr_in Loopback() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(22488);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

private:
    int m_Fd = -1;
    bool m_Ok = false;
    std::vector<int> m_Others;
};

class CTcpSocketTest : public testing::Test {
protected:
    void SetUp() override {
        AnswerReadBoxMode(sim);
        ASSERT_TRUE(sim.Start());
    }

    boxsim::BoxSimulator sim;
    RecordingOwner owner;
};

TEST(CTcpSocketAddress, SetAddressReadsTheSettingsByteOrder) {
    RecordingOwner owner;
    CTcpSocket transport(&owner, kTransferTcp);
    EXPECT_EQ(transport.AddressText(), "");
    transport.SetAddress(23374016, 0, 22488);
    EXPECT_EQ(transport.AddressText(), "192.168.100.1");
    transport.SetAddress(kLoopbackAddr, 7, 22488);
    EXPECT_EQ(transport.AddressText(), "127.0.0.1");
    transport.SetAddress(0xFFFFFFFF, 0, 22488);  // the absent setting
    EXPECT_EQ(transport.AddressText(), "");
}

// Port 0 means the box's data port, as the given 22488 does.
class CTcpSocketPorts : public CTcpSocketTest, public testing::WithParamInterface<int32_t> {};

TEST_P(CTcpSocketPorts, ExchangesFramesWithTheBox) {
    auto transport = MakeTransport(owner, GetParam());
    EXPECT_EQ(transport->Send(kRequest.data(), 10), 0) << "nothing is sent before a connect";
    EXPECT_FALSE(transport->IsConnected());

    ASSERT_TRUE(transport->Open());
    EXPECT_TRUE(transport->IsOpen());
    EXPECT_TRUE(transport->IsConnected());
    EXPECT_EQ(transport->Send(kRequest.data(), 10), 10);
    ASSERT_TRUE(owner.WaitForBytes(kReply.size()));
    EXPECT_EQ(owner.Received(), kReply);
    ASSERT_TRUE(sim.WaitForFrames(1, 3000ms));
    EXPECT_EQ(boxsim::Encode(sim.Received().at(0)), kRequest);

    // A caller's empty write fails alone; the connection stays.
    EXPECT_EQ(transport->Send(kRequest.data(), 0), -1);
    EXPECT_EQ(transport->Send(nullptr, 10), -1);
    EXPECT_TRUE(transport->IsOpen());
    EXPECT_EQ(transport->Send(kRequest.data(), 10), 10);
    EXPECT_TRUE(owner.WaitForBytes(2 * kReply.size()));
}

INSTANTIATE_TEST_SUITE_P(Ports, CTcpSocketPorts, testing::Values(22488, 0));

TEST(CTcpSocketOpen, WithoutAnAddressConnectsNowhere) {
    boxsim::BoxSimulator sim;
    ASSERT_TRUE(sim.Start());
    RecordingOwner owner;
    CTcpSocket transport(&owner, kTransferTcp);
    EXPECT_FALSE(transport.Open());
    transport.SetAddress(0xFFFFFFFF, 0, 22488);
    EXPECT_FALSE(transport.Open());
    EXPECT_FALSE(transport.IsOpen());
    EXPECT_EQ(sim.Stats().connections, 0u);
}

TEST(CTcpSocketOpen, ABoxThatDoesNotAnswerTheConnectFailsAfterOneSecond) {
    Listener box(/*backlog=*/0);
    ASSERT_TRUE(box.Ok());
    ASSERT_TRUE(box.FillQueue());
    RecordingOwner owner;
    auto transport = MakeTransport(owner);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(transport->Open());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(transport->IsOpen());
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 4s);  // the 1 s wait, not a longer one
}

TEST_F(CTcpSocketTest, ResetByTheBoxConnectsAgainAndTrafficGoesOn) {
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    boxsim::BoxSimulator::Faults faults;
    faults.disconnectAfterNextRequest = boxsim::BoxSimulator::Disconnect::Reset;
    sim.SetFaults(faults);
    ASSERT_EQ(transport->Send(kRequest.data(), 10), 10);
    ASSERT_TRUE(WaitUntil([&] { return sim.Stats().connections == 2; })) << "no reconnect";
    EXPECT_TRUE(transport->IsOpen());

    ASSERT_TRUE(WaitUntil([&] { return transport->Send(kRequest.data(), 10) == 10; }));
    ASSERT_TRUE(owner.WaitForBytes(kReply.size()));
    EXPECT_EQ(owner.Received(), kReply);
    EXPECT_TRUE(transport->IsOpen());
}

TEST_F(CTcpSocketTest, BoxClosingEndsTheConnectionAndOpenConnectsAgain) {
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    boxsim::BoxSimulator::Faults faults;
    faults.disconnectAfterNextRequest = boxsim::BoxSimulator::Disconnect::Close;
    sim.SetFaults(faults);
    ASSERT_EQ(transport->Send(kRequest.data(), 10), 10);
    ASSERT_TRUE(WaitUntil([&] { return !transport->IsOpen(); }));
    EXPECT_EQ(transport->Send(kRequest.data(), 10), 0);
    EXPECT_EQ(sim.Stats().connections, 1u) << "a close by the box is not reconnected";

    ASSERT_TRUE(transport->Open());
    EXPECT_TRUE(WaitUntil([&] { return sim.Stats().connections == 2; }));
    EXPECT_EQ(transport->Send(kRequest.data(), 10), 10);
    EXPECT_TRUE(owner.WaitForBytes(kReply.size()));
}

TEST_F(CTcpSocketTest, CloseWhileTheReceiveThreadWaitsEndsItAtOnce) {
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    ASSERT_TRUE(sim.WaitConnected(3000ms));
    EXPECT_TRUE(transport->Close());
    EXPECT_FALSE(transport->IsOpen());
    EXPECT_FALSE(transport->IsConnected());
    EXPECT_EQ(transport->Send(kRequest.data(), 10), 0);
    // Nothing is delivered after Close.
    sim.SendRaw(kReply);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(owner.Calls(), 0u);
    EXPECT_TRUE(transport->Close());
}

TEST(CTcpSocketSend, CloseEndsASendWaitingOnABoxThatDoesNotRead) {
    Listener box(/*backlog=*/4);
    ASSERT_TRUE(box.Ok());
    RecordingOwner owner;
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    ASSERT_GE(box.Accept(), 0);
    const Bytes big(32 * 1024 * 1024, 0x5A);
    auto send = std::async(std::launch::async,
                           [&] { return transport->Send(big.data(), static_cast<int32_t>(big.size())); });
    EXPECT_EQ(send.wait_for(300ms), std::future_status::timeout) << "the box reads nothing";
    transport->Close();
    ASSERT_EQ(send.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(send.get(), 0);
}

// ---- A box that stops reading ----

// The box on 127.0.0.1:22488 is the test's end of the one connection, with
// a small window; it reads only when the test says.
class CTcpSocketStalledBox : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(box.Ok());
        transport = MakeTransport(owner);
        ASSERT_TRUE(transport->Open());
        peer = box.Accept();
        ASSERT_GE(peer, 0);
    }
    // Ends what a failed check left waiting on the transport, before the
    // calls' threads are joined.
    void TearDown() override {
        if (transport != nullptr)
            transport->Close();
    }

    // Runs `call` on a thread of its own: true when it returned while the
    // box still reads nothing. A call that waited for the box (for a send's
    // room) would wait for ever; one that does not returns in far less than
    // the 10 s allowed, on a loaded machine too.
    bool ReturnsAtOnce(std::function<void()> call) {
        calls.push_back(std::async(std::launch::async, std::move(call)));
        return calls.back().wait_for(10s) == std::future_status::ready;
    }
    // Starts sending `big`, more than the connection's buffers hold, and
    // returns once the box has bytes of it: the send is then under way for
    // as long as the box reads nothing. No bigger than that: once the box
    // reads, every window of it is a wake-up of the box's thread, which a
    // loaded machine makes slow.
    void StartSendingMoreThanTheBuffersHold() {
        big.resize(keptbytes::kMoreThanTheBuffersHold);
        for (size_t n = 0; n < big.size(); ++n)
            big[n] = static_cast<uint8_t>(n % 251);
        send = std::async(std::launch::async,
                          [this] { return transport->Send(big.data(), static_cast<int32_t>(big.size())); });
        ASSERT_TRUE(WaitUntil([&] { return keptbytes::Unread(peer) > 0; }, 10000ms));
    }

    Listener box{4, 16 * 1024};
    RecordingOwner owner;
    std::unique_ptr<CTcpSocket> transport;
    int peer = -1;
    Bytes big;
    std::future<int32_t> send;
    std::vector<std::future<void>> calls;
};

// The box sends a reply once the caller holds the read turn, and the caller
// reads it in the receive thread's place; tried again while the turn is not
// to be had or the receive thread read the reply first. True once the reply
// came on this thread.
bool ReadBoxReplyInPlace(CTcpSocket& transport, RecordingOwner& owner, int peer) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        const size_t wanted = owner.Received().size() + kReply.size();
        bool sent = false;
        const bool read = transport.ReadWhileWaiting(std::chrono::steady_clock::now() + 3s, [&] {
            if (!sent)
                sent = ::send(peer, kReply.data(), kReply.size(), MSG_NOSIGNAL) == 10;
            return owner.Received().size() >= wanted;
        });
        if (!sent)
            continue;
        if (!owner.WaitForBytes(wanted))
            return false;
        if (read && owner.LastThread() == std::this_thread::get_id())
            return true;
    }
    return false;
}

// How a send that waits for room ends.
enum class WaitEnd { Close, CloseSocket, OpenAgain, BoxReadsAgain };

class CTcpSocketWaitingSend : public CTcpSocketStalledBox, public testing::WithParamInterface<WaitEnd> {};

// A send waits for room while the box reads nothing, but holds up no other
// call: the box's bytes reach the owner through the receive thread and
// through a caller reading in its place, and Close, CloseSocket or an Open
// that replaces the connection end the wait at once. A raw send meanwhile
// sends nothing, which would tear the frame.
TEST_P(CTcpSocketWaitingSend, HoldsUpNoOtherCallAndEndsWithItsConnection) {
    ASSERT_NO_FATAL_FAILURE(StartSendingMoreThanTheBuffersHold());

    std::atomic<bool> connected{false};
    EXPECT_TRUE(ReturnsAtOnce([&] { connected.store(transport->IsConnected()); })) << "IsConnected waited";
    EXPECT_TRUE(connected.load());
    std::atomic<int32_t> raw{-2};
    EXPECT_TRUE(ReturnsAtOnce([&] { raw.store(transport->SendRaw(kRequest.data(), 10)); }))
        << "SendRaw waited";
    EXPECT_EQ(raw.load(), 0);
    ASSERT_EQ(::send(peer, kReply.data(), kReply.size(), MSG_NOSIGNAL), 10);
    EXPECT_TRUE(owner.WaitForBytes(kReply.size())) << "the receive thread delivered nothing";
    EXPECT_TRUE(ReadBoxReplyInPlace(*transport, owner, peer));
    EXPECT_EQ(send.wait_for(0s), std::future_status::timeout) << "the box still reads nothing";

    switch (GetParam()) {
        case WaitEnd::Close:
            EXPECT_TRUE(ReturnsAtOnce([&] { transport->Close(); }));
            ASSERT_EQ(send.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(send.get(), 0);
            break;
        case WaitEnd::CloseSocket:
            EXPECT_TRUE(ReturnsAtOnce([&] { transport->CloseSocket(); }));
            ASSERT_EQ(send.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(send.get(), -1);
            EXPECT_FALSE(transport->IsOpen());
            break;
        case WaitEnd::OpenAgain: {
            // Ended as by Close, not as a send that failed; the next frame
            // goes on the new connection.
            std::atomic<bool> opened{false};
            EXPECT_TRUE(ReturnsAtOnce([&] { opened.store(transport->Open()); }));
            EXPECT_TRUE(opened.load());
            ASSERT_EQ(send.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(send.get(), 0);
            const int next = box.Accept();
            ASSERT_GE(next, 0);
            EXPECT_EQ(transport->Send(kRequest.data(), 10), 10);
            EXPECT_EQ(keptbytes::ReadBox(next, kRequest.size()), kRequest);
            break;
        }
        case WaitEnd::BoxReadsAgain: {
            // The frame comes a window at a time, each a wake-up of the
            // box's thread: on a loaded machine, under a sanitizer, that adds
            // up to seconds. The box reads with a bigger window now, which
            // its small one at the connect lets grow to 64 KB.
            const int window = 4 << 20;
            ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
            const Bytes received = keptbytes::ReadBox(peer, big.size(), 120000ms);
            EXPECT_EQ(received.size(), big.size());
            EXPECT_TRUE(received == big) << "the frame did not arrive whole";
            // A send left waiting is ended by TearDown's Close.
            ASSERT_EQ(send.wait_for(10s), std::future_status::ready) << "the send did not end";
            EXPECT_EQ(send.get(), static_cast<int32_t>(big.size()));
            EXPECT_TRUE(transport->IsOpen());
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, CTcpSocketWaitingSend,
                         testing::Values(WaitEnd::Close, WaitEnd::CloseSocket, WaitEnd::OpenAgain,
                                         WaitEnd::BoxReadsAgain),
                         [](const auto& info) {
                             return info.param == WaitEnd::Close         ? "Close"
                                    : info.param == WaitEnd::CloseSocket ? "CloseSocket"
                                    : info.param == WaitEnd::OpenAgain   ? "OpenAgain"
                                                                         : "BoxReadsAgain";
                         });

// A send waiting for room ends with Close, also while a delivery holds the
// receive thread; and with the connection, when the box ends it and the
// receive thread gives it up.
class CTcpSocketWaitingSendEnd : public CTcpSocketStalledBox,
                                 public testing::WithParamInterface<keptbytes::WaitEnd> {};

TEST_P(CTcpSocketWaitingSendEnd, EndsWithTheCloseOrTheConnectionGivenUp) {
    keptbytes::ExpectAWaitingWriteEnds(
        {keptbytes::WritesOf(*transport), [this] { return transport->Close(); }, owner, peer, -1},
        GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ends, CTcpSocketWaitingSendEnd,
                         testing::Values(keptbytes::WaitEnd::kCloseDuringADelivery,
                                         keptbytes::WaitEnd::kBoxEndsTheLink),
                         [](const auto& info) { return keptbytes::NameOf(info.param); });

// A send that starts on a box that reads nothing holds up no other call
// while it takes its frame, however big: IsConnected and Close answer.
class CTcpSocketStartingSend : public CTcpSocketStalledBox,
                               public testing::WithParamInterface<keptbytes::WriteKind> {};

TEST_P(CTcpSocketStartingSend, HoldsUpNoOtherCallWhileItTakesItsFrame) {
    keptbytes::ExpectCallsAnswerWhileAWriteTakesItsBytes(
        {keptbytes::WritesOf(*transport), [this] { return transport->Close(); }, owner, peer, -1},
        [this] { return transport->IsConnected(); }, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ways, CTcpSocketStartingSend,
                         testing::Values(keptbytes::WriteKind::kWaiting, keptbytes::WriteKind::kAtOnce),
                         [](const auto& info) { return keptbytes::NameOf(info.param); });

// CloseSocket from inside a delivery gives the socket up on the receive
// thread, which closes it at once rather than leave it for later: its
// shutdown first ends a send waiting for room on it.
TEST_F(CTcpSocketStalledBox, CloseSocketInsideADeliveryEndsASendWaitingForRoom) {
    ASSERT_NO_FATAL_FAILURE(StartSendingMoreThanTheBuffersHold());
    std::atomic<bool> closed{false};
    owner.SetHook([&](size_t) {
        if (!closed.exchange(true))
            transport->CloseSocket();
    });
    ASSERT_EQ(::send(peer, kReply.data(), kReply.size(), MSG_NOSIGNAL), 10);
    EXPECT_TRUE(WaitUntil([&] { return closed.load(); }, 10000ms)) << "nothing delivered";
    const bool ended = send.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the socket given up did not end the send";
    EXPECT_TRUE(WaitUntil([&] { return !transport->IsOpen(); }, 10000ms));
    transport->Close();  // ends what a fault left waiting, before the hook goes
    owner.SetHook(nullptr);
    if (ended) {
        EXPECT_EQ(send.get(), -1);
    }
}

class CTcpSocketKeptEnd : public CTcpSocketStalledBox,
                          public testing::WithParamInterface<keptbytes::KeptEnd> {};

TEST_P(CTcpSocketKeptEnd, SendsAtOnceNeverWaitAndWhatTheyKeepGoesFirst) {
    keptbytes::ExpectKeptBytesGoFirstOnceTheBoxReads(keptbytes::WritesOf(*transport), peer, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ways, CTcpSocketKeptEnd,
                         testing::Values(keptbytes::KeptEnd::kFinishKeptBytes,
                                         keptbytes::KeptEnd::kNextWrite),
                         [](const auto& info) { return keptbytes::NameOf(info.param); });

// How a connection whose socket kept the end of a frame is replaced.
enum class Replaced { Reopened, ResetByTheBox };

class CTcpSocketKeptBytesConnection : public CTcpSocketStalledBox,
                                      public testing::WithParamInterface<Replaced> {};

TEST_P(CTcpSocketKeptBytesConnection, NeverGoToALaterConnection) {
    keptbytes::WriteAtOnceUntilKept(keptbytes::WritesOf(*transport));
    ASSERT_FALSE(transport->ReadyForSendAtOnce());
    if (GetParam() == Replaced::Reopened) {
        transport->Close();
        ASSERT_TRUE(transport->Open());
    } else {
        box.Reset(peer);  // the receive thread connects again
    }
    const int next = box.Accept();
    ASSERT_GE(next, 0);
    ASSERT_TRUE(WaitUntil([&] { return transport->ReadyForSendAtOnce(); }));
    keptbytes::ExpectOnlyTheNewConnectionsFrames(keptbytes::WritesOf(*transport), next);
}

INSTANTIATE_TEST_SUITE_P(Ways, CTcpSocketKeptBytesConnection,
                         testing::Values(Replaced::Reopened, Replaced::ResetByTheBox), [](const auto& info) {
                             return info.param == Replaced::Reopened ? "Reopened" : "ResetByTheBox";
                         });

// Built for the AddressSanitizer build: the receive thread is gone before
// the transport's memory is, and nothing reaches the owner afterwards.
TEST_F(CTcpSocketTest, DeletingWhileTheBoxStreamsIsClean) {
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    ASSERT_TRUE(sim.WaitConnected(3000ms));
    {
        Pusher pusher(sim);
        ASSERT_TRUE(owner.WaitForBytes(256 * 1024, 10000ms));
        transport.reset();
    }
    EXPECT_LE(owner.MaxChunk(), 8192u);
    const size_t calls = owner.Calls();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(owner.Calls(), calls);
    // Every byte that came is whole box frames' worth, in order.
    const Bytes bytes = owner.Received();
    ASSERT_GE(bytes.size(), kReply.size());
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 10), kReply);
}

// Sends the request and reads its reply on this thread, in the receive
// thread's place; retried when the receive thread read the reply first (it
// came before this thread took the turn). True once the reply came on this
// thread.
bool ReadReplyInPlace(CTcpSocket& transport, RecordingOwner& owner) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const size_t wanted = owner.Received().size() + kReply.size();
        if (transport.Send(kRequest.data(), 10) != 10)
            return false;
        const bool read = transport.ReadWhileWaiting(std::chrono::steady_clock::now() + 3s,
                                                     [&] { return owner.Received().size() >= wanted; });
        if (!owner.WaitForBytes(wanted))
            return false;
        if (read && owner.LastThread() == std::this_thread::get_id())
            return true;
    }
    return false;
}

TEST_F(CTcpSocketTest, ACallerReadsInTheReceiveThreadsPlaceAndTheThreadTakesOverWhenCallersStop) {
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    ASSERT_TRUE(ReadReplyInPlace(*transport, owner));
    // A run of requests and answers stays on the caller's thread.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(ReadReplyInPlace(*transport, owner)) << i;

    // Nobody waits now: what the box sends unasked reaches the owner all the
    // same, on the receive thread.
    const size_t before = owner.Received().size();
    sim.SendRaw(kReply);
    ASSERT_TRUE(owner.WaitForBytes(before + kReply.size()));
    EXPECT_NE(owner.LastThread(), std::this_thread::get_id());
    EXPECT_EQ(Frames(owner.Received()).size(), owner.Received().size() / kReply.size()) << "nothing torn";
}

TEST_F(CTcpSocketTest, ACallerThatComesWhileTheReceiveThreadSleepsReadsForItselfAtOnce) {
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    ASSERT_TRUE(sim.WaitConnected(3000ms));
    std::this_thread::sleep_for(100ms);  // quiet: the receive thread sleeps in poll
    // The request leaves only once the caller holds the turn, so that the
    // answer cannot reach the receive thread first.
    const size_t wanted = owner.Received().size() + kReply.size();
    bool sent = false;
    const bool read = transport->ReadWhileWaiting(std::chrono::steady_clock::now() + 3s, [&] {
        if (!sent) {
            sent = true;
            EXPECT_EQ(transport->Send(kRequest.data(), 10), 10);
        }
        return owner.Received().size() >= wanted;
    });
    EXPECT_TRUE(read) << "the caller did not get the turn from the sleeping thread";
    ASSERT_TRUE(owner.WaitForBytes(wanted));
    EXPECT_EQ(owner.LastThread(), std::this_thread::get_id());
    // The thread, woken by the same bytes, read nothing twice and still
    // takes over once callers stop.
    EXPECT_EQ(owner.Received().size(), wanted);
    const size_t before = owner.Received().size();
    sim.SendRaw(kReply);
    ASSERT_TRUE(owner.WaitForBytes(before + kReply.size()));
    EXPECT_NE(owner.LastThread(), std::this_thread::get_id());
}

// The connection ends while a caller reads. A close by the application ends
// the read at once; an end by the box the caller leaves to the receive
// thread, which connects again after a reset and gives the open state up
// after a close, as when it reads itself.
enum class EndBy { Close, BoxReset, BoxClose };

class CTcpSocketEnds : public CTcpSocketTest, public testing::WithParamInterface<EndBy> {};

TEST_P(CTcpSocketEnds, EndsTheCallersReadAndIsHandledAsWhenTheThreadReads) {
    auto transport = MakeTransport(owner);
    ASSERT_TRUE(transport->Open());
    std::atomic<bool> inside{false};
    auto reader = testsupport::StartReaderInPlace(
        [&] { return ReadReplyInPlace(*transport, owner); },
        [&](std::chrono::steady_clock::time_point until, const std::function<bool()>& done) {
            return transport->ReadWhileWaiting(until, done);
        },
        inside);
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
    const auto start = std::chrono::steady_clock::now();
    if (GetParam() == EndBy::Close) {
        EXPECT_TRUE(transport->Close());
    } else {
        boxsim::BoxSimulator::Faults faults;
        faults.disconnectAfterNextRequest = GetParam() == EndBy::BoxReset
                                                ? boxsim::BoxSimulator::Disconnect::Reset
                                                : boxsim::BoxSimulator::Disconnect::Close;
        sim.SetFaults(faults);
        ASSERT_EQ(transport->Send(kRequest.data(), 10), 10);
    }
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the caller's read ends with the connection";
    EXPECT_TRUE(reader.get());
    if (GetParam() == EndBy::Close) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_FALSE(transport->IsOpen());
        EXPECT_FALSE(
            transport->ReadWhileWaiting(std::chrono::steady_clock::now() + 1s, [] { return false; }));
    } else if (GetParam() == EndBy::BoxReset) {
        ASSERT_TRUE(WaitUntil([&] { return sim.Stats().connections == 2; })) << "no reconnect";
        EXPECT_TRUE(transport->IsOpen());
        const size_t before = owner.Received().size();
        ASSERT_TRUE(WaitUntil([&] { return transport->Send(kRequest.data(), 10) == 10; }));
        EXPECT_TRUE(owner.WaitForBytes(before + kReply.size()));
    } else {
        ASSERT_TRUE(WaitUntil([&] { return !transport->IsOpen(); }));
        EXPECT_EQ(sim.Stats().connections, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, CTcpSocketEnds,
                         testing::Values(EndBy::Close, EndBy::BoxReset, EndBy::BoxClose));

TEST(CTcpSocketListen, HandsTheFirstBytesOfALocalConnectionToTheOwner) {
    RecordingOwner owner;
    CTcpSocket transport(&owner, kTransferTcp);
    EXPECT_EQ(transport.Listen("192.168.100.1", 22401), 1) << "only this machine may connect";
    EXPECT_EQ(transport.Listen("127.0.0.1", 0), 1);
    ASSERT_EQ(transport.Listen("127.0.0.1", 22401), 0);
    EXPECT_EQ(transport.Listen("127.0.0.1", 22401), 1) << "already listening";

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Listener::Loopback();
    address.sin_port = htons(22401);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL), 10);
    EXPECT_TRUE(owner.WaitForExeBytes(10));
    EXPECT_EQ(owner.ExeReceived(), kRequest);
    EXPECT_EQ(owner.Calls(), 0u);
    ::close(fd);
}

}  // namespace
