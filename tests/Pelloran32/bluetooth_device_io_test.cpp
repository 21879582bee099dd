// The Bluetooth transport over a fake RFCOMM connector: one end of a socketpair stands for the RFCOMM
// socket, the other is served by the box simulator or held by the test.
#include "Vantrel/BlueToothDeviceIo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Src/Library/LibraryState.h"
#include "common/LateJoin.h"
#include "platform/RfcommConnector.h"
#include "tests/support/ByteRecorder.h"
#include "tests/support/KeptBytesChecks.h"
#include "tests/support/FakeRfcommConnector.h"
#include "tests/support/ProcessProbes.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Frame.h"

namespace {

using namespace std::chrono_literals;
using pelloran32::BlueToothDeviceIo;
using testing::HasSubstr;
using testsupport::FakeRfcommConnector;
using testsupport::ProcessCpuTime;
using testsupport::ThreadCount;
using testsupport::ThreadCountComesTo;
using testsupport::WaitUntil;

// A serial-information request and the reply frame of the frame codec's examples.
const std::vector<uint8_t> kRequest = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x14, 0x3F};
const std::vector<uint8_t> kReply = {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7F};

// Addr 0x22334455, AddrEx 0x11: the box 00:11:22:33:44:55.
constexpr uint64_t kAddress = 0x0000001122334455ull;

class Collector : public pelloran32::INioCallback, public testsupport::ByteRecorder {
public:
    void OnReceive(const uint8_t* bytes, uint16_t count) override { Record(bytes, count); }
};

class BlueToothDeviceIoTest : public testing::Test {
protected:
    void SetUp() override {
        platform::SetRfcommConnectorForTesting(m_Connector);
        // A sanitizer's helper thread starts with the first thread: let it be there before a count.
        std::thread([] {}).join();
    }
    void TearDown() override { platform::SetRfcommConnectorForTesting(nullptr); }

    testsupport::TestHome m_Home;
    std::shared_ptr<FakeRfcommConnector> m_Connector = std::make_shared<FakeRfcommConnector>();
    Collector m_Owner;
};

TEST_F(BlueToothDeviceIoTest, ExchangesFramesWithTheBoxAndJoinsItsThreadOnClose) {
    boxsim::BoxSimulator box(boxsim::BoxSimulator::Options{.listen = false});
    ASSERT_TRUE(box.Start());
    box.SetHandler(0x21, 0x14, [](const boxsim::Frame& request) {
        return std::vector<boxsim::Frame>{boxsim::Reply(request)};
    });
    const size_t threadsBefore = ThreadCount();

    BlueToothDeviceIo transport(&m_Owner);
    transport.SetContext(new pelloran32::BluetoothDeviceDesc());
    transport.SetIp(kAddress);
    ASSERT_TRUE(transport.Open());
    EXPECT_TRUE(transport.IsOpen());
    EXPECT_THAT(m_Connector->Addresses(), testing::ElementsAre(kAddress));
    ASSERT_TRUE(box.ServeFd(m_Connector->TakePeer()));

    EXPECT_EQ(transport.Write(kRequest.data(), static_cast<int32_t>(kRequest.size())),
              static_cast<int32_t>(kRequest.size()));
    ASSERT_TRUE(box.WaitForFrames(1, 2s));
    const auto received = box.Received();
    EXPECT_EQ(received[0].cmd, 0x21);
    EXPECT_EQ(received[0].sub, 0x14);
    EXPECT_EQ(received[0].seq, 0x01);
    ASSERT_TRUE(m_Owner.WaitForBytes(kReply.size(), 2s));
    EXPECT_EQ(m_Owner.Received(), kReply);
    EXPECT_EQ(ThreadCount(), threadsBefore + 1);  // the receive thread

    EXPECT_TRUE(transport.Close());
    EXPECT_FALSE(transport.IsOpen());
    EXPECT_TRUE(ThreadCountComesTo(threadsBefore)) << ThreadCount();  // joined, not left behind
    EXPECT_EQ(transport.Write(kRequest.data(), static_cast<int32_t>(kRequest.size())), 0);
}

// An owner that deletes its transport from inside OnReceive, on the receive thread.
class DeletingOwner : public pelloran32::INioCallback {
public:
    void OnReceive(const uint8_t*, uint16_t) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        delete Transport;
        Transport = nullptr;
        m_Deleted.notify_all();
    }
    bool WaitDeleted(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Deleted.wait_for(lock, timeout, [&] { return Transport == nullptr; });
    }
    BlueToothDeviceIo* Transport = nullptr;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Deleted;
};

TEST_F(BlueToothDeviceIoTest, TransportDeletedByItsOwnerOnTheReceiveThreadEndsThatThread) {
    const size_t threadsBefore = ThreadCount();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        DeletingOwner owner;
        owner.Transport = new BlueToothDeviceIo(&owner);
        owner.Transport->SetIp(kAddress);
        ASSERT_TRUE(owner.Transport->Open());
        const int peer = m_Connector->TakePeer();
        ASSERT_GE(peer, 0);
        ASSERT_EQ(::write(peer, kReply.data(), kReply.size()), static_cast<ssize_t>(kReply.size()));
        ASSERT_TRUE(owner.WaitDeleted(2s));
        // The thread leaves on its own once the owner's call returned; the next hand-over or the
        // unload joins it.
        EXPECT_TRUE(ThreadCountComesTo(threadsBefore));
        ::close(peer);
    }
    // No unload follows in this process: the next hand-over joins the last thread, which has ended.
    common::JoinWhenEnded(std::thread(), nullptr);
}

TEST_F(BlueToothDeviceIoTest, BoxClosingTheLinkEndsTheThreadWithoutSpinningAndOpenConnectsAnew) {
    const size_t threadsBefore = ThreadCount();
    BlueToothDeviceIo transport(&m_Owner);
    transport.SetIp(kAddress);
    ASSERT_TRUE(transport.Open());
    const int peer = m_Connector->TakePeer();
    ASSERT_EQ(::write(peer, kReply.data(), kReply.size()), static_cast<ssize_t>(kReply.size()));
    ASSERT_TRUE(m_Owner.WaitForBytes(kReply.size(), 2s));
    ::close(peer);

    ASSERT_TRUE(ThreadCountComesTo(threadsBefore)) << "the receive thread lives on";
    EXPECT_FALSE(transport.IsOpen());
    const auto cpuBefore = ProcessCpuTime();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(ProcessCpuTime() - cpuBefore, 50ms) << "something spins after the box closed the link";

    testing::internal::CaptureStderr();
    EXPECT_EQ(transport.Write(kRequest.data(), static_cast<int32_t>(kRequest.size())), 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Socket is not valid."));

    // The link is gone, so the next open connects again and has a reader again.
    ASSERT_TRUE(transport.Open());
    EXPECT_EQ(m_Connector->Addresses().size(), 2u);
    const int peer2 = m_Connector->TakePeer();
    ASSERT_EQ(::write(peer2, kReply.data(), kReply.size()), static_cast<ssize_t>(kReply.size()));
    EXPECT_TRUE(m_Owner.WaitForBytes(2 * kReply.size(), 2s));
    EXPECT_TRUE(transport.Close());
    EXPECT_TRUE(ThreadCountComesTo(threadsBefore)) << ThreadCount();
    ::close(peer2);
}

TEST_F(BlueToothDeviceIoTest, CloseEndsAWriteStuckOnABoxThatDoesNotRead) {
    BlueToothDeviceIo transport(&m_Owner);
    transport.SetIp(kAddress);
    ASSERT_TRUE(transport.Open());
    const int peer = m_Connector->TakePeer();  // never read: the socket fills up

    std::vector<uint8_t> big(8 * 1024 * 1024, 0x5A);
    auto writer = std::async(std::launch::async,
                             [&] { return transport.Write(big.data(), static_cast<int32_t>(big.size())); });
    EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout);  // waiting for room
    EXPECT_TRUE(transport.Close());
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready) << "Close did not end the write";
    EXPECT_EQ(writer.get(), 0);
    ::close(peer);
}

// A write waiting for room on a box that reads nothing ends with Close, also while a delivery
// holds the receive thread that Close joins before it shuts the socket down; and with the link,
// when the box ends it and the receive thread gives it up.
class BlueToothWaitingWrite : public BlueToothDeviceIoTest,
                              public testing::WithParamInterface<keptbytes::WaitEnd> {};

TEST_P(BlueToothWaitingWrite, EndsWithTheCloseOrTheLinkGivenUp) {
    BlueToothDeviceIo transport(&m_Owner);
    transport.SetIp(kAddress);
    ASSERT_TRUE(transport.Open());
    const int peer = m_Connector->TakePeer();
    ASSERT_GE(peer, 0);
    keptbytes::ExpectAWaitingWriteEnds(
        {keptbytes::WritesOf(transport), [&] { return transport.Close(); }, m_Owner, peer, 0}, GetParam());
    EXPECT_TRUE(transport.Close());
    ::close(peer);
}

INSTANTIATE_TEST_SUITE_P(Ends, BlueToothWaitingWrite,
                         testing::Values(keptbytes::WaitEnd::kCloseDuringADelivery,
                                         keptbytes::WaitEnd::kBoxEndsTheLink),
                         [](const auto& info) { return keptbytes::NameOf(info.param); });

// A write that starts on a box that reads nothing holds up no other call while it takes its frame,
// however big: a caller's Read (nothing there) and Close answer.
class BlueToothStartingWrite : public BlueToothDeviceIoTest,
                               public testing::WithParamInterface<keptbytes::WriteKind> {};

TEST_P(BlueToothStartingWrite, HoldsUpNoOtherCallWhileItTakesItsFrame) {
    BlueToothDeviceIo transport(&m_Owner);
    transport.SetIp(kAddress);
    ASSERT_TRUE(transport.Open());
    const int peer = m_Connector->TakePeer();
    ASSERT_GE(peer, 0);
    keptbytes::ExpectCallsAnswerWhileAWriteTakesItsBytes(
        {keptbytes::WritesOf(transport), [&] { return transport.Close(); }, m_Owner, peer, 0},
        [&] {
            uint8_t byte = 0;
            return transport.Read(&byte, 1) < 0 && errno == EAGAIN;
        },
        GetParam());
    ::close(peer);
}

INSTANTIATE_TEST_SUITE_P(Ways, BlueToothStartingWrite,
                         testing::Values(keptbytes::WriteKind::kWaiting, keptbytes::WriteKind::kAtOnce),
                         [](const auto& info) { return keptbytes::NameOf(info.param); });

// A box that stops reading: a caller's write never waits; the end of a frame
// the socket had no room for goes before the next, once the box reads again;
// and it never goes to a later connection.
TEST_F(BlueToothDeviceIoTest, WritesAtOnceNeverWaitAndWhatTheyKeepGoesFirstOnThatLinkOnly) {
    BlueToothDeviceIo transport(&m_Owner);
    transport.SetIp(kAddress);
    ASSERT_TRUE(transport.Open());
    const int peer = m_Connector->TakePeer();
    const keptbytes::Writes writes = keptbytes::WritesOf(transport);
    keptbytes::ExpectKeptBytesGoFirstOnceTheBoxReads(writes, peer, keptbytes::KeptEnd::kFinishKeptBytes);

    keptbytes::WriteAtOnceUntilKept(writes);
    EXPECT_TRUE(transport.Close());
    ASSERT_TRUE(transport.Open());
    const int next = m_Connector->TakePeer();
    keptbytes::ExpectOnlyTheNewConnectionsFrames(writes, next);
    EXPECT_TRUE(transport.Close());
    ::close(peer);
    ::close(next);
}

TEST_F(BlueToothDeviceIoTest, OpenWithoutAddressTouchesNothingAndASecondOpenKeepsTheLink) {
    BlueToothDeviceIo transport(&m_Owner);
    EXPECT_FALSE(transport.Open());  // both words 0
    EXPECT_TRUE(m_Connector->Addresses().empty());

    transport.SetIp(kAddress);
    const size_t threadsBefore = ThreadCount();
    ASSERT_TRUE(transport.Open());
    EXPECT_TRUE(transport.Open());
    EXPECT_EQ(m_Connector->Addresses().size(), 1u);
    EXPECT_EQ(ThreadCount(), threadsBefore + 1);
}

TEST_F(BlueToothDeviceIoTest, WriteBeforeOpenReportsAnInvalidSocket) {
    BlueToothDeviceIo transport(&m_Owner);
    testing::internal::CaptureStderr();
    EXPECT_EQ(transport.Write(kRequest.data(), static_cast<int32_t>(kRequest.size())), 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Socket is not valid.\n"));
}

TEST_F(BlueToothDeviceIoTest, FailedConnectLeavesTheTransportClosedAndSaysWhy) {
    m_Connector->FailWith(EHOSTDOWN);
    pelloran32::ConsoleOutput.store(true);  // log lines go to standard error too
    BlueToothDeviceIo transport(&m_Owner);
    transport.SetIp(kAddress);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(transport.Open());
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(transport.IsOpen());
    EXPECT_THAT(text, HasSubstr("connect bth addr : 22334455"));
    EXPECT_THAT(text, HasSubstr("connect failed: " + std::to_string(EHOSTDOWN)));
    EXPECT_THAT(text, HasSubstr("connect failed addr : 22334455, error: " + std::to_string(EHOSTDOWN)));
    EXPECT_THAT(text, HasSubstr("init blue tooth io error"));
}

TEST_F(BlueToothDeviceIoTest, ConnectRfcommSocketKeepsBlockingOnlyWhenAsked) {
    struct Case {
        bool keepBlocking;
        bool expectNonBlocking;
    };
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        const int socket = pelloran32::ConnectRfcommSocket(0x22334455u, 0x11u, c.keepBlocking);
        ASSERT_GE(socket, 0);
        EXPECT_EQ((::fcntl(socket, F_GETFL) & O_NONBLOCK) != 0, c.expectNonBlocking) << c.keepBlocking;
        ::close(socket);
        ::close(m_Connector->TakePeer());
    }
    EXPECT_THAT(m_Connector->Addresses(), testing::ElementsAre(kAddress, kAddress));
}

// Without a fake, the transport reaches BlueZ; this machine has no radio, so the open must fail
// with an error, in bounded time.
TEST(BlueToothDeviceIoRealStackTest, OpenFailsCleanlyWithoutARadio) {
    testsupport::TestHome home;
    platform::SetRfcommConnectorForTesting(nullptr);
    Collector owner;
    BlueToothDeviceIo transport(&owner);
    transport.SetIp(kAddress);
    testing::internal::CaptureStderr();
    auto opened = std::async(std::launch::async, [&] { return transport.Open(); });
    const bool finished = opened.wait_for(60s) == std::future_status::ready;
    const std::string text = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finished) << "the open hung";
    EXPECT_FALSE(opened.get());
    EXPECT_FALSE(transport.IsOpen());
    EXPECT_THAT(text, HasSubstr("connect failed: "));
}

}  // namespace
