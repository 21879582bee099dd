// The Bluetooth transport of the 05.00 library over a fake RFCOMM connector:
// each connect hands out one end of a socketpair; the other end is served by
// the box simulator or held by the test.
#include "passthru0500/device/CBlueToothTcpSocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "platform/RfcommConnector.h"
#include "tests/support/FakeRfcommConnector.h"
#include "tests/support/ProcessProbes.h"
#include "tests/support/KeptBytesChecks.h"
#include "tests/Pelloran32_5.0/TransportTestSupport.h"

namespace {

using namespace transporttest;
using pelloran50::CBlueToothTcpSocket;
using testing::HasSubstr;
using testsupport::FakeRfcommConnector;
using testsupport::ProcessCpuTime;

// Addr 0x22334455 and AddrEx 0x11: the box 00:11:22:33:44:55.
constexpr uint32_t kAddrLow = 0x22334455;
constexpr uint32_t kAddrHigh = 0x11;
constexpr int32_t kTransferBluetooth = 2;

// Installs the fake connector for the whole process before a test opens anything, and takes it out
// again afterwards. The transport is declared last, so it is destroyed first, while the owner it
// delivers to and the simulator still exist.
class CBlueToothTcpSocketTest : public testing::Test {
protected:
    void SetUp() override {
        platform::SetRfcommConnectorForTesting(connector);
        transport.SetAddress(kAddrLow, kAddrHigh, 0);
    }
    void TearDown() override { platform::SetRfcommConnectorForTesting(nullptr); }

    // Opens the transport with the simulator on the box's end.
    void OpenWithBox() {
        AnswerReadBoxMode(sim);
        ASSERT_TRUE(sim.Start());
        ASSERT_TRUE(transport.Open());
        // The box's end exists only after Open has connected. Tests that keep this end close it
        // themselves, while those that serve it leave it to the simulator.
        ASSERT_TRUE(sim.ServeFd(connector->TakePeer()));
        // Without this wait a test could push bytes before the simulator counts the link among its
        // connections.
        ASSERT_TRUE(sim.WaitConnected(3000ms));
    }

    std::shared_ptr<FakeRfcommConnector> connector = std::make_shared<FakeRfcommConnector>();
    // With no listening, the simulator's only link is the descriptor given to ServeFd.
    boxsim::BoxSimulator sim{boxsim::BoxSimulator::Options{.listen = false}};
    RecordingOwner owner;
    CBlueToothTcpSocket transport{&owner, kTransferBluetooth};
};

TEST_F(CBlueToothTcpSocketTest, ExchangesFramesWithTheBoxAtItsAddress) {
    OpenWithBox();
    // The high word sits above the low one: 0x11 shifted left by 32 bits, plus 0x22334455, is
    // 0x1122334455. The single element also shows that Open connected once.
    EXPECT_THAT(connector->Addresses(), testing::ElementsAre(0x0000001122334455ull));
    EXPECT_TRUE(transport.IsOpen());
    EXPECT_TRUE(transport.Open()) << "a second Open keeps the link";
    EXPECT_EQ(connector->Addresses().size(), 1u);

    EXPECT_EQ(transport.Send(kRequest.data(), 10), 10);
    ASSERT_TRUE(owner.WaitForBytes(kReply.size()));
    EXPECT_EQ(owner.Received(), kReply);
    // The simulator's decoded frame is encoded again, so the comparison covers the whole frame,
    // checksum included.
    ASSERT_TRUE(sim.WaitForFrames(1, 3000ms));
    EXPECT_EQ(boxsim::Encode(sim.Received().at(0)), kRequest);

    // Waiting for the box costs no processor time.
    const auto cpuBefore = ProcessCpuTime();
    // A receive thread that polled without sleeping would use about 300 ms of processor time here,
    // well over the limit of 100 ms.
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(ProcessCpuTime() - cpuBefore, 100ms);

    EXPECT_TRUE(transport.Close());
    EXPECT_FALSE(transport.IsOpen());
    sim.SendRaw(kReply);
    std::this_thread::sleep_for(50ms);
    // The one call counted is the earlier reply, which also has to have arrived in a single chunk.
    EXPECT_EQ(owner.Calls(), 1u) << "nothing is delivered after Close";
}

// An address never set and an address of all zeros are refused alike, before the connector is
// asked. The test needs a transport of its own because SetUp gives the fixture's one an address.
TEST_F(CBlueToothTcpSocketTest, WithoutAnAddressNothingIsTried) {
    CBlueToothTcpSocket bare(&owner, kTransferBluetooth);
    EXPECT_FALSE(bare.Open());
    bare.SetAddress(0, 0, 0);
    EXPECT_FALSE(bare.Open());
    EXPECT_TRUE(connector->Addresses().empty());
}

TEST_F(CBlueToothTcpSocketTest, FailuresAreWrittenToStandardError) {
    testing::internal::CaptureStderr();
    // Nothing has been opened yet, so this send fails for want of a socket; the open after it then
    // fails in the connector. One capture holds both messages.
    EXPECT_EQ(transport.Send(kRequest.data(), 10), 0);
    connector->FailWith(EHOSTDOWN);
    EXPECT_FALSE(transport.Open());
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_THAT(text, HasSubstr("Socket is not valid."));
    EXPECT_THAT(text, HasSubstr("connect failed: "));
    EXPECT_FALSE(transport.IsOpen());
}

TEST_F(CBlueToothTcpSocketTest, BoxClosingTheLinkEndsTheThreadAndOpenConnectsAnew) {
    ASSERT_TRUE(transport.Open());
    const int peer = connector->TakePeer();
    // MSG_NOSIGNAL turns a write to a closed link into a failed assertion, where SIGPIPE would end
    // the whole test program.
    ASSERT_EQ(::send(peer, kReply.data(), kReply.size(), MSG_NOSIGNAL), 10);
    ASSERT_TRUE(owner.WaitForBytes(kReply.size()));
    ::close(peer);
    // The transport learns of the closed link on its receive thread, some time after the close, so
    // the state is polled.
    EXPECT_TRUE(WaitUntil([&] { return !transport.IsOpen(); })) << "the ended link must show";
    testing::internal::CaptureStderr();
    EXPECT_EQ(transport.Send(kRequest.data(), 10), 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Socket is not valid."));

    // No Close comes first: a link the box has ended must not count as open, or this Open would
    // keep it and the connector would see no second connect.
    ASSERT_TRUE(transport.Open());
    EXPECT_EQ(connector->Addresses().size(), 2u);
    const int second = connector->TakePeer();
    ASSERT_EQ(::send(second, kReply.data(), kReply.size(), MSG_NOSIGNAL), 10);
    // The recorder adds up over both links: 10 bytes from the first and 10 from the second.
    EXPECT_TRUE(owner.WaitForBytes(2 * kReply.size()));
    ::close(second);
}

TEST_F(CBlueToothTcpSocketTest, CloseEndsASendWaitingOnABoxThatDoesNotRead) {
    ASSERT_TRUE(transport.Open());
    const int peer = connector->TakePeer();
    // 16 MiB is far more than the socket buffers take, so the send has to wait for room.
    const Bytes big(16 * 1024 * 1024, 0x5A);
    auto send = std::async(std::launch::async,
                           [&] { return transport.Send(big.data(), static_cast<int32_t>(big.size())); });
    EXPECT_EQ(send.wait_for(300ms), std::future_status::timeout) << "the box reads nothing";
    // What the box sends meanwhile reaches the owner all the same.
    ASSERT_EQ(::send(peer, kReply.data(), kReply.size(), MSG_NOSIGNAL), 10);
    // Receiving must not depend on the blocked send, for instance through a lock held while it
    // waits for room.
    EXPECT_TRUE(owner.WaitForBytes(kReply.size()));
    transport.Close();
    ASSERT_EQ(send.wait_for(3s), std::future_status::ready);
    // The interrupted send reports 0, although the socket may already have taken part of the
    // bytes.
    EXPECT_EQ(send.get(), 0);
    ::close(peer);
}

// A send waiting for room ends with Close, also while a delivery holds the
// receive thread that Close joins before it shuts the socket down; and with
// the link, when the box ends it and the receive thread gives it up.
class CBlueToothWaitingSend : public CBlueToothTcpSocketTest,
                              public testing::WithParamInterface<keptbytes::WaitEnd> {};

// The test holds the box's end itself and reads nothing for the transport, so the parameter alone
// decides what ends the waiting write.
TEST_P(CBlueToothWaitingSend, EndsWithTheCloseOrTheLinkGivenUp) {
    ASSERT_TRUE(transport.Open());
    const int peer = connector->TakePeer();
    ASSERT_GE(peer, 0);
    keptbytes::ExpectAWaitingWriteEnds(
        {keptbytes::WritesOf(transport), [this] { return transport.Close(); }, owner, peer, 0}, GetParam());
    transport.Close();
    ::close(peer);
}

INSTANTIATE_TEST_SUITE_P(Ends, CBlueToothWaitingSend,
                         testing::Values(keptbytes::WaitEnd::kCloseDuringADelivery,
                                         keptbytes::WaitEnd::kBoxEndsTheLink),
                         [](const auto& info) { return keptbytes::NameOf(info.param); });

// A send that starts on a box that reads nothing holds up no Close while it
// takes its frame, however big.
class CBlueToothStartingSend : public CBlueToothTcpSocketTest,
                               public testing::WithParamInterface<keptbytes::WriteKind> {};

// Runs for a write that waits for room and for one that returns at once, since both have to take
// in the caller's bytes first.
TEST_P(CBlueToothStartingSend, HoldsUpNoCloseWhileItTakesItsFrame) {
    ASSERT_TRUE(transport.Open());
    const int peer = connector->TakePeer();
    ASSERT_GE(peer, 0);
    keptbytes::ExpectCallsAnswerWhileAWriteTakesItsBytes(
        {keptbytes::WritesOf(transport), [this] { return transport.Close(); }, owner, peer, 0}, {},
        GetParam());
    ::close(peer);
}

INSTANTIATE_TEST_SUITE_P(Ways, CBlueToothStartingSend,
                         testing::Values(keptbytes::WriteKind::kWaiting, keptbytes::WriteKind::kAtOnce),
                         [](const auto& info) { return keptbytes::NameOf(info.param); });

// A send at once may find room for only part of its frame, and the transport keeps the rest. Those
// bytes have to go out before any later frame, or the box would find a new frame in the middle of
// the cut one. The parameter picks what sends them on: finishing the kept bytes, or the next
// write.
class CBlueToothKeptEnd : public CBlueToothTcpSocketTest,
                          public testing::WithParamInterface<keptbytes::KeptEnd> {};

TEST_P(CBlueToothKeptEnd, SendsAtOnceNeverWaitAndWhatTheyKeepGoesFirst) {
    ASSERT_TRUE(transport.Open());
    const int peer = connector->TakePeer();
    keptbytes::ExpectKeptBytesGoFirstOnceTheBoxReads(keptbytes::WritesOf(transport), peer, GetParam());
    transport.Close();
    ::close(peer);
}

INSTANTIATE_TEST_SUITE_P(Ways, CBlueToothKeptEnd,
                         testing::Values(keptbytes::KeptEnd::kFinishKeptBytes,
                                         keptbytes::KeptEnd::kNextWrite),
                         [](const auto& info) { return keptbytes::NameOf(info.param); });

// How a link whose socket kept the end of a frame is replaced.
enum class Replaced { Reopened, ClosedByTheBox };

// The rest of a cut frame makes sense only on the link that carried its beginning. Sent on a new
// link, it would stand as stray bytes ahead of the first frame there.
class CBlueToothKeptBytesLink : public CBlueToothTcpSocketTest,
                                public testing::WithParamInterface<Replaced> {};

TEST_P(CBlueToothKeptBytesLink, NeverGoToALaterLink) {
    ASSERT_TRUE(transport.Open());
    const int first = connector->TakePeer();
    keptbytes::WriteAtOnceUntilKept(keptbytes::WritesOf(transport));
    // Confirms that bytes really are kept; otherwise the test would pass without trying anything.
    ASSERT_FALSE(transport.ReadyForSendAtOnce());
    if (GetParam() == Replaced::Reopened) {
        transport.Close();
    } else {
        ::shutdown(first, SHUT_RDWR);
        // The shutdown leaves the descriptor itself open, so the next link cannot get the same
        // number. The wait matters because an Open on a link still thought open would keep the old
        // one.
        ASSERT_TRUE(WaitUntil([&] { return !transport.IsOpen(); }));
    }
    ASSERT_TRUE(transport.Open());
    const int next = connector->TakePeer();
    ASSERT_GE(next, 0);
    // The first link's end stays open until the test is over, so the bytes checked here come from
    // the new link alone.
    keptbytes::ExpectOnlyTheNewConnectionsFrames(keptbytes::WritesOf(transport), next);
    transport.Close();
    ::close(first);
    ::close(next);
}

INSTANTIATE_TEST_SUITE_P(Ways, CBlueToothKeptBytesLink,
                         testing::Values(Replaced::Reopened, Replaced::ClosedByTheBox), [](const auto& info) {
                             return info.param == Replaced::Reopened ? "Reopened" : "ClosedByTheBox";
                         });

// Built for the AddressSanitizer build: the receive thread is joined before
// the transport's memory goes.
TEST_F(CBlueToothTcpSocketTest, DeletingWhileTheBoxStreamsIsClean) {
    ASSERT_TRUE(sim.Start());
    // Held by pointer so that the test can destroy it in mid-stream; the fixture's own transport
    // stays unopened.
    auto streaming = std::make_unique<CBlueToothTcpSocket>(&owner, kTransferBluetooth);
    streaming->SetAddress(kAddrLow, kAddrHigh, 0);
    ASSERT_TRUE(streaming->Open());
    ASSERT_TRUE(sim.ServeFd(connector->TakePeer()));
    ASSERT_TRUE(sim.WaitConnected(3000ms));
    {
        // The pusher outlives the transport in this block, so the box is still sending while the
        // destructor runs and after it.
        Pusher pusher(sim);
        // A push is 1600 replies of 10 bytes, 16000 in all, so 256 KiB takes about 17 pushes and
        // the stream is well under way.
        ASSERT_TRUE(owner.WaitForBytes(256 * 1024, 10000ms));
        // No Close comes before this: the destructor alone has to end the receive thread.
        streaming.reset();
    }
    // Deliveries are capped at 1024 bytes, so one push of 16000 bytes reaches the owner in 16 or
    // more pieces.
    EXPECT_LE(owner.MaxChunk(), 1024u);
    // Counted once the transport is gone; any later delivery would mean that a thread had outlived
    // it.
    const size_t calls = owner.Calls();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(owner.Calls(), calls);
}

}  // namespace
