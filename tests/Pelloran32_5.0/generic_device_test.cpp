// A 05.00 device end to end over TCP against the box simulator: the open
// sequence for each box mode, routing of what the box sends, periodic
// messages, and that closing or deleting the device leaves no thread behind.
#include "passthru0500/device/GenericDevice.h"

#include <gtest/gtest.h>

#include <atomic>

#include "passthru0500/channels/BaseProtocolChannel.h"
#include "passthru0500/base/BoxFrameCodec.h"
#include "tests/Pelloran32_5.0/DeviceTestSupport.h"
#include "tests/support/PtyPair.h"

namespace {

using namespace devicetest;
using pelloran50::ByteBuffer;
using pelloran50::GenericDevice;

class GenericDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_Box.Start()); }

    Home m_Home{kTcpSettings};
    Box m_Box;
};

struct OpenCase {
    const char* name;
    uint8_t mode;
    bool selfResetAnswers1F;
    bool probeAnswers;
    int32_t status;
    std::vector<std::pair<uint8_t, uint8_t>> sent;  // requests the box must have seen
};

class OpenSequence : public GenericDeviceTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenSequence, FollowsTheBoxMode) {
    const OpenCase& c = GetParam();
    auto settings = Box::Settings(c.mode);
    settings.selfResetAnswers1F = c.selfResetAnswers1F;
    m_Box.Model().Set(settings);
    if (!c.probeAnswers)
        m_Box.Sim().SetHandler(0x21, 0x33, [](const boxsim::Frame&) { return std::vector<boxsim::Frame>{}; });

    GenericDevice device;
    EXPECT_EQ(device.Open("J2534-1:Brackwell #1", nullptr), c.status);
    for (const auto& [cmd, sub] : c.sent)
        EXPECT_FALSE(m_Box.Requests(cmd, sub).empty()) << std::hex << int(cmd) << " " << int(sub);
    if (c.status == 0) {
        EXPECT_TRUE(device.IsConnectionUp());
        // The serial comes from the probe, or from 21 03 when the probe got
        // no answer.
        EXPECT_EQ(device.Deal().GetSerialNumber(), "987654321012");
        EXPECT_EQ(device.ProbedSerial(), c.probeAnswers ? "987654321012" : "");
    }
    device.Close(0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, OpenSequence,
    ::testing::Values(OpenCase{"Mode0SwitchesIntoService", 0, false, true, 0, {{0x21, 0x33}, {0x21, 0x14}, {0x21, 0x1F}}},
                      OpenCase{"Mode1RestartsAndReconnects", 1, false, true, 0, {{0x21, 0x16}, {0x21, 0x1F}}},
                      OpenCase{"Mode2ConfirmedSelfReset", 2, true, true, 0, {{0x25, 0x05}}},
                      OpenCase{"Mode2UnconfirmedSelfResetFails", 2, false, true, 27, {{0x25, 0x05}}},
                      OpenCase{"SilentProbeTakesTheIdentityFrom2103", 0, false, false, 0, {{0x21, 0x03}, {0x21, 0x1F}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Over a serial port (a pty whose master the simulator serves): the probe
// and the transport both use the port, one after the other.
TEST(GenericDeviceSerial, OpensOverAPty) {
    testsupport::TestHome home;
    testsupport::PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    home.WriteSettings("[Settings]\nTransferType=0\nserial=" + pty.SlavePath() + "\nPrintf=0\nLogFile=0\n");
    pelloran50::LoadStartupSettings();
    Box box;
    ASSERT_TRUE(box.Start());
    ASSERT_TRUE(box.Sim().ServeFd(pty.ReleaseMaster()));
    const size_t baseline = ThreadCount();
    {
        GenericDevice device;
        ASSERT_EQ(device.Open("x", nullptr), 0);
        EXPECT_FALSE(device.ProbedSerial().empty());
        EXPECT_EQ(device.Deal().GetSerialNumber(), device.ProbedSerial());
        EXPECT_FALSE(box.Requests(0x21, 0x1F).empty());
        char firmware[80], dll[80], api[80];
        EXPECT_EQ(device.ReadVersion(0, firmware, dll, api), 0);
        EXPECT_STREQ(firmware, "23.12");
        EXPECT_EQ(device.Close(0), 0);
    }
    EXPECT_EQ(ThreadCount(), baseline);
}

TEST_F(GenericDeviceTest, WithoutTransportOpenAnswers8) {
    Home none(kNoTransportSettings);
    GenericDevice device;
    EXPECT_EQ(device.Open("x", nullptr), 8);
    EXPECT_FALSE(device.IsConnectionUp());
}

TEST_F(GenericDeviceTest, CloseJoinsEveryThreadAndTheDeviceOpensAgain) {
    const size_t baseline = ThreadCount();
    RecordingTable table;
    {
        GenericDevice device;
        device.AttachChannelTable(&table);
        EXPECT_EQ(ThreadCount(), baseline + 4);  // periodic, send, deal, repeat

        ASSERT_EQ(device.Open("x", nullptr), 0);
        device.SetOpenFlag(true);
        EXPECT_EQ(ThreadCount(), baseline + 5);  // and the transport's receive thread
        EXPECT_EQ(device.Close(0), 0);
        EXPECT_EQ(ThreadCount(), baseline);
        EXPECT_FALSE(device.IsOpen());
        EXPECT_FALSE(device.IsConnectionUp());
        EXPECT_EQ(table.Disconnects(), 1);
        EXPECT_EQ(table.ClaimsCleared(), 1);

        // Closed, the device opens again with new workers and a new
        // connection; its ChannelIDs start again at 1.
        ASSERT_EQ(device.Open("x", nullptr), 0);
        EXPECT_EQ(ThreadCount(), baseline + 5);
        EXPECT_EQ(device.AddApiChannelId(0x10000), 1u);
        EXPECT_EQ(device.Close(0), 0);
        EXPECT_EQ(ThreadCount(), baseline);
    }
    EXPECT_EQ(ThreadCount(), baseline);
}

TEST_F(GenericDeviceTest, ReceivedFramesGoToTheirRouters) {
    RecordingTable table;
    GenericDevice device;
    device.AttachChannelTable(&table);
    ASSERT_TRUE(device.OpenTransport());
    ASSERT_TRUE(m_Box.Sim().WaitConnected(3000ms));

    const Bytes data = BoxBytes(0x7E, 0x5C, {0x00, 0x00, 0x00, 0x01, 0xAB});
    const Bytes channel = BoxBytes(0x80, 0x09, {0x08, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33});
    ASSERT_TRUE(m_Box.Sim().SendRaw(data));
    const Bytes reply = BoxBytes(0x80, 0x0B, {0x03, 0x00, 0x00, 0x00, 0x00});  // a command reply
    ASSERT_TRUE(m_Box.Sim().SendRaw(reply));
    ASSERT_TRUE(m_Box.Sim().SendRaw(channel));

    ASSERT_TRUE(table.WaitForDeliveries(2));
    EXPECT_EQ(table.Deliveries(),
              (std::vector<RecordingTable::Delivery>{{'D', data}, {'R', channel}}));
    ByteBuffer request = ToBuffer({0x40, 0x0B});
    ASSERT_TRUE(device.Deal().WaitReply(request, 1000));
    // The command exchange keeps a reply from its command byte to its checksum.
    EXPECT_EQ(ToBytes(request), Bytes(reply.begin() + 7, reply.end()));
}

TEST_F(GenericDeviceTest, PeriodicMessagesGoOutOnThePassGrid) {
    // 40 0E is a request the box does not answer: only the schedule sends it.
    m_Box.Sim().SetHandler(0x40, 0x0E, [](const boxsim::Frame&) { return std::vector<boxsim::Frame>{}; });
    GenericDevice device;
    ASSERT_TRUE(device.OpenTransport());
    pelloran50::BaseProtocolChannel channel(&device, false);  // its transmit indications

    const auto periodic = [](uint8_t tag, uint32_t intervalMs, uint32_t msgId, uint32_t handle,
                             pelloran50::BaseProtocolChannel* owner) {
        pelloran50::PeriodicMsgRequest request;
        request.ChannelId = 0;
        request.Item.Frame = ToBuffer(BoxBytes(0x40, 0x0E, {tag}));
        request.Item.IntervalMs = intervalMs;
        request.Item.MsgId = msgId;
        request.Item.MsgHandle = handle;
        request.Item.Owner = owner;
        return request;
    };
    const auto sentWithTag = [&](uint8_t tag) {
        size_t n = 0;
        for (const auto& frame : m_Box.Requests(0x40, 0x0E))
            n += frame.data == Bytes{tag};
        return n;
    };

    const auto start = std::chrono::steady_clock::now();
    device.AddPeriodicMsg(periodic(1, 5, 1, 0, nullptr));
    device.AddPeriodicMsg(periodic(2, 100, 2, 7, &channel));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(device.RemovePeriodicMsg(0, 1, true));
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    // Every 5 ms at most, and with passes every 3 ms about every 6 ms: loose
    // bounds only.
    std::this_thread::sleep_for(50ms);
    const size_t fast = sentWithTag(1);
    EXPECT_LE(fast, static_cast<size_t>(elapsedMs / 5) + 1);
    EXPECT_GE(fast, static_cast<size_t>(elapsedMs / 20));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sentWithTag(1), fast) << "removed, it is sent no more";

    // The message with a handle has its transmit indication, stamped with
    // the box clock (40 08).
    EXPECT_GE(sentWithTag(2), 2u);
    EXPECT_TRUE(WaitUntil([&] { return channel.CountRxMsgs() >= 1; }));
    EXPECT_FALSE(m_Box.Requests(0x40, 0x08).empty());

    EXPECT_FALSE(device.RemovePeriodicMsg(0, 1, true));   // already gone: an unknown MsgID
    EXPECT_TRUE(device.RemovePeriodicMsg(0, 99, false));  // the whole group
    EXPECT_FALSE(device.RemovePeriodicMsg(5, 1, true));   // unknown channel
}

TEST_F(GenericDeviceTest, RepeatWorkerVisitsTheChannelsWithRepeatMessages) {
    RecordingTable table;
    GenericDevice device;
    device.AttachChannelTable(&table);
    device.RepeatChannels().Add(0x20000);
    EXPECT_TRUE(WaitUntil([&] { return table.RepeatPasses(0x20000) >= 5; }));
    device.RepeatChannels().Remove(0x20000);
    const size_t passes = table.RepeatPasses(0x20000);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(table.RepeatPasses(0x20000), passes);
}

TEST_F(GenericDeviceTest, DeletingWhileFramesFlowLeavesNothingRunning) {
    const size_t baseline = ThreadCount();
    RecordingTable table;
    std::atomic<bool> stop{false};
    Bytes burst;
    for (int i = 0; i < 50; ++i) {
        const Bytes one = BoxBytes(0x80, 0x09, {0x08, 0x00, 0x06, 0x00, static_cast<uint8_t>(i)});
        burst.insert(burst.end(), one.begin(), one.end());
        const Bytes reply = BoxBytes(0x61, 0x14, {static_cast<uint8_t>(i)});
        burst.insert(burst.end(), reply.begin(), reply.end());
    }
    std::thread pusher([&] {
        while (!stop.load()) {
            m_Box.Sim().SendRaw(burst);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int round = 0; round < 3; ++round) {
        auto device = std::make_unique<GenericDevice>();
        device->AttachChannelTable(&table);
        ASSERT_TRUE(device->OpenTransport());
        pelloran50::PeriodicMsgRequest periodic;
        periodic.Item.Frame = ToBuffer(BoxBytes(0x40, 0x0E, {}));
        periodic.Item.IntervalMs = 5;
        device->AddPeriodicMsg(periodic);
        const size_t before = table.DeliveryCount();
        EXPECT_TRUE(WaitUntil([&] { return table.DeliveryCount() > before + 100; }));
        device.reset();
    }
    stop.store(true);
    pusher.join();
    EXPECT_EQ(ThreadCount(), baseline);
}

}  // namespace
