// The serial transport of the 05.00 library over a pseudo-terminal: the
// `serial` setting names the slave, the box simulator serves the master.
#include "passthru0500/device/CSerialComm.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "passthru0500/base/StartupSettings.h"
#include "tests/Pelloran32_5.0/TransportTestSupport.h"
#include "tests/support/PtyPair.h"
#include "tests/support/TestHome.h"

namespace {

using namespace transporttest;
using pelloran50::CSerialComm;

constexpr int32_t kTransferSerial = 0;

class CSerialCommTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Valid());
        UsePort(pty.SlavePath());
    }
    void UsePort(const std::string& port) {
        home.WriteSettings("[Settings]\nTransferType=0\nserial=" + port + "\n");
        pelloran50::LoadStartupSettings();
    }
    // Opens the transport with the simulator on the master.
    void OpenWithBox() {
        AnswerReadBoxMode(sim);
        ASSERT_TRUE(sim.Start());
        ASSERT_TRUE(transport->Open());
        ASSERT_TRUE(sim.ServeFd(pty.ReleaseMaster()));
        ASSERT_TRUE(sim.WaitConnected(3000ms));
    }

    testsupport::TestHome home;
    testsupport::PtyPair pty;
    boxsim::BoxSimulator sim{boxsim::BoxSimulator::Options{.listen = false}};
    RecordingOwner owner;
    std::unique_ptr<CSerialComm> transport = std::make_unique<CSerialComm>(&owner, kTransferSerial);
};

TEST_F(CSerialCommTest, ExchangesFramesWithTheBox) {
    OpenWithBox();
    EXPECT_TRUE(transport->IsOpen());
    EXPECT_TRUE(transport->Open()) << "a second Open keeps the port";
    EXPECT_EQ(transport->Send(kRequest.data(), 10), 10);
    ASSERT_TRUE(owner.WaitForBytes(kReply.size()));
    EXPECT_EQ(owner.Received(), kReply);
    ASSERT_TRUE(sim.WaitForFrames(1, 3000ms));
    EXPECT_EQ(boxsim::Encode(sim.Received().at(0)), kRequest);
    EXPECT_EQ(transport->Send(kRequest.data(), 0), 0);
}

// Input is not thrown away between two reads: a burst longer than one read
// arrives whole.
TEST_F(CSerialCommTest, ALongBurstArrivesWhole) {
    OpenWithBox();
    Bytes burst;
    for (int i = 0; i < 400; ++i)
        burst.insert(burst.end(), kReply.begin(), kReply.end());
    ASSERT_TRUE(sim.SendRaw(burst));
    ASSERT_TRUE(owner.WaitForBytes(burst.size(), 5000ms)) << owner.Received().size();
    EXPECT_EQ(owner.Received(), burst);
    EXPECT_LE(owner.MaxChunk(), 1024u);
}

TEST_F(CSerialCommTest, PortsThatDoNotOpen) {
    for (const char* port : {"", "/dev/nonexistent-tty", "/dev/null"}) {
        UsePort(port);
        CSerialComm other(&owner, kTransferSerial);
        EXPECT_FALSE(other.Open()) << port;
        EXPECT_FALSE(other.IsOpen()) << port;
        EXPECT_EQ(other.Send(kRequest.data(), 10), 0) << port;
    }
}

TEST_F(CSerialCommTest, CloseWhileTheReadWaitsIsPromptAndEndsTheSends) {
    OpenWithBox();
    std::this_thread::sleep_for(100ms);  // the receive thread waits for input now
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(transport->Close());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(transport->Send(kRequest.data(), 10), 0);
    sim.SendRaw(kReply);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(owner.Calls(), 0u);

    // The port opens again with a new reader.
    ASSERT_TRUE(transport->Open());
    EXPECT_EQ(transport->Send(kRequest.data(), 10), 10);
    EXPECT_TRUE(owner.WaitForBytes(kReply.size()));
}

TEST_F(CSerialCommTest, LineHangUpEndsTheReaderAndShows) {
    ASSERT_TRUE(transport->Open());
    pty.WriteMaster(kReply);
    ASSERT_TRUE(owner.WaitForBytes(kReply.size()));
    pty.CloseMaster();
    EXPECT_TRUE(WaitUntil([&] { return !transport->IsOpen(); }));
    EXPECT_EQ(transport->Send(kRequest.data(), 10), 0);
}

// Built for the AddressSanitizer build: the receive thread is joined before
// the transport's memory goes.
TEST_F(CSerialCommTest, DeletingWhileTheBoxStreamsIsClean) {
    OpenWithBox();
    {
        Pusher pusher(sim);
        ASSERT_TRUE(owner.WaitForBytes(64 * 1024, 10000ms));
        transport.reset();
    }
    const size_t calls = owner.Calls();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(owner.Calls(), calls);
}

}  // namespace
