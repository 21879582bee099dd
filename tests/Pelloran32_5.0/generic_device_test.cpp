// A 05.00 device end to end over TCP against the box simulator: the open
// sequence for each box mode, routing of what the box sends, periodic
// messages, and that closing or deleting the device leaves no thread behind;
// and, with a recording transport fitted, which thread writes each frame and
// in what order the frames leave.
#include "passthru0500/device/GenericDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "passthru0500/channels/BaseProtocolChannel.h"
#include "passthru0500/base/BoxFrameCodec.h"
#include "tests/Pelloran32_5.0/DeviceTestSupport.h"
#include "tests/support/PtyPair.h"

namespace pelloran50 {

// A transport that records each write with the thread that made it. While
// held, a write waits until the transport is let go. While the link has no
// room, a write at once keeps its frame (once let go), and a waiting write
// (or the finish of the kept frame) waits until the link has room or the
// transport closes.
class RecordingTransport : public NioBase {
public:
    struct Write {
        std::thread::id thread;
        std::vector<uint8_t> bytes;
    };

    RecordingTransport() : NioBase(nullptr, 4) {}
    bool Open() override { return true; }
    bool Close() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Closed = true;
        m_Changed.notify_all();
        return true;
    }
    int32_t Send(const uint8_t* bytes, int32_t length) override {
        std::unique_lock<std::mutex> lock(m_Mutex);
        ++m_Entered;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return !m_Held; });
        if (!AwaitRoom(lock))
            return 0;
        WriteKept();
        m_Writes.push_back({std::this_thread::get_id(), std::vector<uint8_t>(bytes, bytes + length)});
        m_Changed.notify_all();
        return length;
    }
    bool ReadyForSendAtOnce() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Kept.empty();
    }
    AtOnce SendAtOnce(const uint8_t* bytes, int32_t length) override {
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            if (m_NoRoom) {
                ++m_Entered;
                m_Changed.notify_all();
                m_Changed.wait(lock, [this] { return !m_Held; });
                m_Kept.assign(bytes, bytes + length);
                return AtOnce::kKept;
            }
        }
        return NioBase::SendAtOnce(bytes, length);
    }
    bool WaitForRoom(bool wait) override {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (!wait)
            return !m_NoRoom && m_Kept.empty();
        return AwaitRoom(lock);
    }
    bool FinishKeptBytes() override {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (!AwaitRoom(lock))
            return false;
        WriteKept();
        return true;
    }
    void SetAddress(uint32_t, uint32_t, int32_t) override {}
    int32_t Listen(const char*, int32_t) override { return 1; }
    int32_t SendRaw(const uint8_t*, int32_t) override { return 0; }
    void CloseSocket() override {}

    void Hold() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Held = true;
    }
    // As a box that stops reading: the link takes nothing.
    void TakeNothing() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_NoRoom = true;
    }
    void GiveRoom() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_NoRoom = false;
        }
        m_Changed.notify_all();
    }
    // Waits until a writer waits for room.
    bool WaitWaitingForRoom() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_WaitingForRoom > 0; });
    }
    // How many writers have waited for room so far.
    int RoomWaits() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_RoomWaits;
    }
    bool WaitRoomWaits(int count) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_RoomWaits >= count; });
    }
    void LetGo() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Held = false;
        }
        m_Changed.notify_all();
    }
    bool WaitEntered(int count) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_Entered >= count; });
    }
    std::vector<Write> WaitWrites(size_t count) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_Writes.size() >= count; });
        return m_Writes;
    }
    // Every byte written so far, in order, once there are `count` of them
    // (or after 5 s).
    std::vector<uint8_t> WaitStream(size_t count) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        std::vector<uint8_t> stream;
        m_Changed.wait_for(lock, std::chrono::seconds(5), [&] {
            stream.clear();
            for (const Write& write : m_Writes)
                stream.insert(stream.end(), write.bytes.begin(), write.bytes.end());
            return stream.size() >= count;
        });
        return stream;
    }

private:
    // Under the lock: false when the transport closed first.
    bool AwaitRoom(std::unique_lock<std::mutex>& lock) {
        ++m_WaitingForRoom;
        ++m_RoomWaits;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return !m_NoRoom || m_Closed; });
        --m_WaitingForRoom;
        return !m_NoRoom;
    }
    void WriteKept() {
        if (!m_Kept.empty())
            m_Writes.push_back({std::this_thread::get_id(), std::move(m_Kept)});
        m_Kept.clear();
        m_Changed.notify_all();
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Held = false;
    bool m_NoRoom = false;
    bool m_Closed = false;
    int m_WaitingForRoom = 0;
    int m_RoomWaits = 0;
    std::vector<uint8_t> m_Kept;
    int m_Entered = 0;
    std::vector<Write> m_Writes;
};

struct GenericDeviceTestPeer {
    // Replaces the device's transport (before any frame is handed over).
    static std::shared_ptr<RecordingTransport> FitRecordingTransport(GenericDevice& device) {
        auto transport = std::make_shared<RecordingTransport>();
        std::lock_guard<std::mutex> lock(device.m_TransportLock);
        device.m_Transport = transport;
        device.m_AltTransport = transport.get();
        return transport;
    }
    // The frames waiting in the send queue.
    static size_t QueuedFrames(GenericDevice& device) {
        std::lock_guard<std::mutex> lock(device.m_TxLock);
        return device.m_TxQueue.size();
    }
};

}  // namespace pelloran50

namespace {

using namespace devicetest;
using pelloran50::ByteBuffer;
using pelloran50::GenericDevice;
using pelloran50::GenericDeviceTestPeer;
using pelloran50::RecordingTransport;
using pelloran50::SendFrameItem;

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
    ::testing::Values(
        OpenCase{"Mode0SwitchesIntoService", 0, false, true, 0, {{0x21, 0x33}, {0x21, 0x14}, {0x21, 0x1F}}},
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
    EXPECT_TRUE(ThreadCountComesTo(baseline)) << ThreadCount();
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
        EXPECT_EQ(ThreadCount(), baseline + 3);  // periodic, send, repeat

        ASSERT_EQ(device.Open("x", nullptr), 0);
        device.SetOpenFlag(true);
        EXPECT_EQ(ThreadCount(), baseline + 4);  // and the transport's receive thread
        EXPECT_EQ(device.Close(0), 0);
        EXPECT_TRUE(ThreadCountComesTo(baseline)) << ThreadCount();
        EXPECT_FALSE(device.IsOpen());
        EXPECT_FALSE(device.IsConnectionUp());
        EXPECT_EQ(table.Disconnects(), 1);
        EXPECT_EQ(table.ClaimsCleared(), 1);

        // Closed, the device opens again with new workers and a new
        // connection; its ChannelIDs start again at 1.
        ASSERT_EQ(device.Open("x", nullptr), 0);
        EXPECT_EQ(ThreadCount(), baseline + 4);
        EXPECT_EQ(device.AddApiChannelId(0x10000), 1u);
        EXPECT_EQ(device.Close(0), 0);
        EXPECT_TRUE(ThreadCountComesTo(baseline)) << ThreadCount();
    }
    EXPECT_TRUE(ThreadCountComesTo(baseline)) << ThreadCount();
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
    EXPECT_EQ(table.Deliveries(), (std::vector<RecordingTable::Delivery>{{'D', data}, {'R', channel}}));
    // The reply reached the command exchange, where no call waits for it.
    EXPECT_TRUE(WaitUntil([&] { return device.Deal().DroppedReplies() == 1; }));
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
    EXPECT_TRUE(ThreadCountComesTo(baseline)) << ThreadCount();
}

// ---- Which thread writes a frame ----

class SendPathTest : public ::testing::Test {
protected:
    static SendFrameItem Item(Bytes bytes, bool alternate = false) {
        SendFrameItem item;
        item.Frame = ToBuffer(bytes);
        item.UseAltTransport = alternate ? 1 : 0;
        return item;
    }
    static Bytes Join(std::initializer_list<Bytes> parts) {
        Bytes joined;
        for (const Bytes& part : parts)
            joined.insert(joined.end(), part.begin(), part.end());
        return joined;
    }

    Home m_Home{kTcpSettings};
    GenericDevice m_Device;
    std::shared_ptr<RecordingTransport> m_Transport = GenericDeviceTestPeer::FitRecordingTransport(m_Device);
};

TEST_F(SendPathTest, FrameLeavesOnTheCallersThreadWhenNothingWaits) {
    m_Device.QueueSendFrame(Item({0x01, 0x02}));
    // Written before the call returned, by the caller.
    const auto writes = m_Transport->WaitWrites(1);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].thread, std::this_thread::get_id());
    EXPECT_EQ(writes[0].bytes, (Bytes{0x01, 0x02}));
}

TEST_F(SendPathTest, FramesHandedOverTogetherShareWritesPerTransportAndSize) {
    struct Case {
        const char* name;
        std::vector<std::pair<Bytes, bool>> frames;  // bytes, alternate path
        std::vector<Bytes> writes;
    };
    const Bytes a(10, 0xA1), b(20, 0xB2), c(30, 0xC3), big(3000, 0xD4);
    const Case cases[] = {
        {"OneTransportOneWrite", {{a, false}, {b, false}, {c, false}}, {Join({a, b, c})}},
        {"EachPathItsOwnWrite", {{a, false}, {b, true}, {c, false}}, {a, b, c}},
        {"NoWriteOverFourKilobytes", {{big, false}, {big, false}, {a, false}}, {big, Join({big, a})}},
    };
    size_t done = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SendFrameItem> items;
        for (const auto& [bytes, alternate] : c.frames)
            items.push_back(Item(bytes, alternate));
        m_Device.QueueSendFrames(std::move(items));
        const auto writes = m_Transport->WaitWrites(done + c.writes.size());
        ASSERT_EQ(writes.size(), done + c.writes.size());
        for (size_t n = 0; n < c.writes.size(); ++n) {
            EXPECT_EQ(writes[done + n].bytes, c.writes[n]);
            EXPECT_EQ(writes[done + n].thread, std::this_thread::get_id());
        }
        done = writes.size();
    }
}

TEST_F(SendPathTest, FramesHandedOverDuringAWriteFollowItInOrderFromTheSendThread) {
    m_Transport->Hold();
    std::thread writer([&] { m_Device.QueueSendFrame(Item({0x0A})); });
    ASSERT_TRUE(m_Transport->WaitEntered(1));
    // These return at once: queued behind the write under way, not written
    // (a write here would wait for the held transport).
    m_Device.QueueSendFrame(Item({0x0B}));
    std::vector<SendFrameItem> more;
    more.push_back(Item({0x0C}));
    more.push_back(Item({0x0D}));
    m_Device.QueueSendFrames(std::move(more));
    const std::thread::id writerId = writer.get_id();
    m_Transport->LetGo();
    writer.join();

    const auto writes = m_Transport->WaitWrites(2);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].bytes, (Bytes{0x0A}));
    EXPECT_EQ(writes[0].thread, writerId);
    // What waited went out together, from the send thread.
    EXPECT_EQ(writes[1].bytes, (Bytes{0x0B, 0x0C, 0x0D}));
    EXPECT_NE(writes[1].thread, std::this_thread::get_id());
    EXPECT_NE(writes[1].thread, writes[0].thread);
}

TEST_F(SendPathTest, FrameHandedOverWhileReceivedBytesAreRoutedGoesToTheSendThread) {
    // A table that answers a channel frame with a frame of its own, from
    // inside the routing.
    class AnsweringTable : public RecordingTable {
    public:
        explicit AnsweringTable(GenericDevice& device) : m_Device(device) {}
        void DeliverReplyFrame(pelloran50::ByteBuffer frame) override {
            RecordingTable::DeliverReplyFrame(frame);
            SendFrameItem item;
            item.Frame = ToBuffer({0x0E});
            m_Device.QueueSendFrame(std::move(item));
        }

    private:
        GenericDevice& m_Device;
    } table(m_Device);
    m_Device.AttachChannelTable(&table);
    const Bytes frame = BoxBytes(0x80, 0x09, {0x08, 0x00, 0x06});
    m_Device.OnReceive(frame.data(), static_cast<uint16_t>(frame.size()));
    EXPECT_EQ(table.DeliveryCount(), 1u);  // routed before OnReceive returned
    const auto writes = m_Transport->WaitWrites(1);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].bytes, (Bytes{0x0E}));
    EXPECT_NE(writes[0].thread, std::this_thread::get_id());
    m_Device.AttachChannelTable(nullptr);
}

TEST_F(SendPathTest, PeriodicFramesGoThroughTheSendThread) {
    // The send thread, seen writing a frame queued behind a held write.
    m_Transport->Hold();
    std::thread writer([&] { m_Device.QueueSendFrame(Item({0x0A})); });
    ASSERT_TRUE(m_Transport->WaitEntered(1));
    m_Device.QueueSendFrame(Item({0x0B}));
    m_Transport->LetGo();
    writer.join();
    const auto writes = m_Transport->WaitWrites(2);
    ASSERT_EQ(writes.size(), 2u);
    const std::thread::id sendThread = writes[1].thread;

    // The periodic thread holds the schedule through its pass: it never
    // writes a frame itself.
    pelloran50::PeriodicMsgRequest periodic;
    periodic.Item.Frame = ToBuffer({0x0F});
    periodic.Item.IntervalMs = 5;
    m_Device.AddPeriodicMsg(periodic);
    const auto firings = m_Transport->WaitWrites(4);
    m_Device.RemovePeriodicMsg(0, 0, false);
    ASSERT_GE(firings.size(), 4u);
    for (size_t n = 2; n < firings.size(); ++n)
        EXPECT_EQ(firings[n].thread, sendThread);
}

// ---- A box that stops reading ----

// Gives the link room when the test ends, so that a write a failed check
// left waiting ends before its thread is joined.
class RoomAtTheEnd {
public:
    explicit RoomAtTheEnd(std::shared_ptr<RecordingTransport> transport)
        : m_Transport(std::move(transport)) {}
    ~RoomAtTheEnd() { m_Transport->GiveRoom(); }
    RoomAtTheEnd(const RoomAtTheEnd&) = delete;
    RoomAtTheEnd& operator=(const RoomAtTheEnd&) = delete;

private:
    std::shared_ptr<RecordingTransport> m_Transport;
};

TEST_F(SendPathTest, FramesHandedOverWhileTheLinkHasNoRoomReturnAtOnceAndLeaveInOrderOnceItHas) {
    m_Transport->TakeNothing();
    auto handOver = std::async(std::launch::async, [&] {
        m_Device.QueueSendFrame(Item({0x0A}));
        m_Device.QueueSendFrame(Item({0x0B}));
        std::vector<SendFrameItem> more;
        more.push_back(Item({0x0C}));
        more.push_back(Item({0x0D}));
        m_Device.QueueSendFrames(std::move(more));
        return std::this_thread::get_id();
    });
    const RoomAtTheEnd room(m_Transport);
    ASSERT_EQ(handOver.wait_for(2s), std::future_status::ready) << "a caller waited for room";
    const std::thread::id caller = handOver.get();
    EXPECT_TRUE(m_Transport->WaitWrites(0).empty());

    m_Transport->GiveRoom();
    EXPECT_EQ(m_Transport->WaitStream(4), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));

    // A lone frame the link keeps is not left behind for want of a later one.
    m_Transport->TakeNothing();
    m_Device.QueueSendFrame(Item({0x0E}));
    m_Transport->GiveRoom();
    EXPECT_EQ(m_Transport->WaitStream(5), (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x0E}));
    for (const RecordingTransport::Write& write : m_Transport->WaitWrites(0)) {
        EXPECT_NE(write.thread, caller) << "the send thread writes what waited for room";
        EXPECT_NE(write.thread, std::this_thread::get_id());
    }
}

// The send thread waits for room that a box which stopped reading never
// gives: stopping the workers ends its wait.
TEST_F(SendPathTest, StoppingTheWorkersEndsASendThreadWaitingForRoom) {
    m_Transport->TakeNothing();
    auto handOver = std::async(std::launch::async, [&] { m_Device.QueueSendFrame(Item({0x0A})); });
    std::future<void> stop;
    const RoomAtTheEnd room(m_Transport);
    ASSERT_TRUE(m_Transport->WaitWaitingForRoom());
    stop = std::async(std::launch::async, [&] { m_Device.StopWorkers(); });
    EXPECT_EQ(stop.wait_for(3s), std::future_status::ready) << "the workers waited for the box";
    EXPECT_EQ(handOver.wait_for(0s), std::future_status::ready);
}

// Threads racing to hand frames over: every frame leaves whole, once, and
// each thread's frames in the order it handed them over.
TEST_F(SendPathTest, FramesFromRacingThreadsLeaveWholeAndInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kFrames = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kFrames; n += 3) {
                if (n % 2 == 0) {
                    for (int k = 0; k < 3; ++k)
                        m_Device.QueueSendFrame(
                            Item({0x55, static_cast<uint8_t>(t), static_cast<uint8_t>((n + k) >> 8),
                                  static_cast<uint8_t>(n + k)}));
                } else {
                    std::vector<SendFrameItem> items;
                    for (int k = 0; k < 3; ++k)
                        items.push_back(
                            Item({0x55, static_cast<uint8_t>(t), static_cast<uint8_t>((n + k) >> 8),
                                  static_cast<uint8_t>(n + k)}));
                    m_Device.QueueSendFrames(std::move(items));
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const Bytes stream = m_Transport->WaitStream(size_t(kThreads) * kFrames * 4);
    ASSERT_EQ(stream.size(), size_t(kThreads) * kFrames * 4);
    std::vector<int> next(kThreads, 0);
    for (size_t at = 0; at < stream.size(); at += 4) {
        ASSERT_EQ(stream[at], 0x55);
        const int t = stream[at + 1];
        ASSERT_LT(t, kThreads);
        EXPECT_EQ((stream[at + 2] << 8) | stream[at + 3], next[t]++);
    }
}

// ---- What a box that stops reading leaves waiting ----

// The application's messages fill the send queue up to its bound and are
// then refused, while the library's own requests and periodic firings still
// go; once the box reads again, every accepted frame leaves once and in
// order, and the room comes back.
TEST_F(SendPathTest, TheApplicationsFramesStopAtTheQueuesBoundAndItsRoomComesBackAsTheyLeave) {
    m_Transport->TakeNothing();
    const RoomAtTheEnd room(m_Transport);
    const auto frame = [](uint32_t n) {
        return Bytes{0x55, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n)};
    };
    uint32_t accepted = 0;
    const uint32_t most = GenericDevice::kSendQueueFrames * 4;
    for (; accepted < most && m_Device.TakeSendRoom(1); ++accepted) {
        SendFrameItem item = Item(frame(accepted));
        item.Bounded = true;
        m_Device.QueueSendFrame(std::move(item));
    }
    // The queue holds its bound; one write's worth more is with the send
    // thread and the link.
    EXPECT_GE(accepted, GenericDevice::kSendQueueFrames);
    EXPECT_LE(accepted, GenericDevice::kSendQueueFrames + 4096 / 4 + 1);
    EXPECT_EQ(GenericDeviceTestPeer::QueuedFrames(m_Device), GenericDevice::kSendQueueFrames);
    EXPECT_FALSE(m_Device.TakeSendRoom(1));
    // A request is not refused for the application's messages.
    SendFrameItem request = Item({0x66, 0x77});
    request.AwaitsReply = true;
    request.Ticket = std::make_shared<pelloran50::SendTicket>();
    m_Device.QueueSendFrame(request);

    m_Transport->GiveRoom();
    Bytes expected;
    for (uint32_t n = 0; n < accepted; ++n) {
        const Bytes bytes = frame(n);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    expected.insert(expected.end(), {0x66, 0x77});
    EXPECT_EQ(m_Transport->WaitStream(expected.size()), expected);
    EXPECT_FALSE(m_Device.WithdrawFrame(request)) << "a request that went cannot be taken back";
    EXPECT_TRUE(m_Device.TakeSendRoom(GenericDevice::kSendQueueFrames));
}

// A request whose caller stops waiting before any of its bytes went never
// reaches the link, wherever it waited; the frames around it still go.
TEST_F(SendPathTest, ARequestWithdrawnBeforeItsFirstByteWentNeverReachesTheLink) {
    struct Case {
        const char* name;
        // Before the request: one frame that the link keeps (the send
        // thread then takes the request into the write that finishes it),
        // or nothing (the send thread waits for room for the request
        // itself), or a frame that holds the send thread in its write (the
        // request waits in the queue).
        enum { kBehindAKeptFrame, kWaitingForRoomItself, kQueuedBehindAWrite } where;
    };
    const Case cases[] = {
        {"InTheSendThreadsWriteBehindAKeptFrame", Case::kBehindAKeptFrame},
        {"AtTheHeadOfTheSendThreadsWrite", Case::kWaitingForRoomItself},
        {"InTheQueue", Case::kQueuedBehindAWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenericDevice device;
        const auto transport = GenericDeviceTestPeer::FitRecordingTransport(device);
        const RoomAtTheEnd room(transport);
        std::thread holder;
        transport->TakeNothing();
        if (c.where == Case::kQueuedBehindAWrite) {
            transport->GiveRoom();
            transport->Hold();
            holder = std::thread([&] { device.QueueSendFrame(Item({0x0A})); });
            ASSERT_TRUE(transport->WaitEntered(1));
        }
        SendFrameItem request = Item({0x66, 0x77});
        request.AwaitsReply = true;
        request.Ticket = std::make_shared<pelloran50::SendTicket>();
        // Handed over together, so that the send thread takes them together.
        std::vector<SendFrameItem> items;
        if (c.where == Case::kBehindAKeptFrame)
            items.push_back(Item({0x0A}));  // kept by the link
        items.push_back(request);
        items.push_back(Item({0x0B}));
        device.QueueSendFrames(std::move(items));
        if (c.where != Case::kQueuedBehindAWrite) {
            // The send thread holds the request: it waits for room, for the
            // kept frame or for the request itself.
            ASSERT_TRUE(transport->WaitRoomWaits(1));
            EXPECT_EQ(GenericDeviceTestPeer::QueuedFrames(device), 0u);
        }
        EXPECT_TRUE(device.WithdrawFrame(request));
        transport->GiveRoom();
        transport->LetGo();
        if (holder.joinable())
            holder.join();
        const Bytes expected = c.where == Case::kWaitingForRoomItself ? Bytes{0x0B} : Bytes{0x0A, 0x0B};
        EXPECT_EQ(transport->WaitStream(expected.size()), expected);
        device.QueueSendFrame(Item({0x0C}));
        Bytes after = expected;
        after.push_back(0x0C);
        EXPECT_EQ(transport->WaitStream(after.size()), after);
    }
}

// A periodic firing goes ahead of the application's messages that wait in
// the queue, but never between the frames of one message (the long one here
// is cut into three frames, more than one write takes), and never ahead of
// the library's own frames queued before it.
TEST_F(SendPathTest, AFiringGoesAheadOfTheApplicationsWaitingMessagesButNeverIntoOne) {
    struct Case {
        const char* name;
        // Where the long message was cut when the firing comes: the caller's
        // write at once kept its first frame and the send thread took the
        // second into a write that waits for room; or the caller's write at
        // once is still under way with its first frame.
        enum { kBySendThreadsWrite, kByCallersWrite } cut;
        bool requestBefore;    // a request is queued before the firing
        const char* expected;  // the order at the box
    };
    const Case cases[] = {
        {"BehindTheRestOfAMessageTheSendThreadCut", Case::kBySendThreadsWrite, false, "abcFBC"},
        {"BehindARequestQueuedBeforeIt", Case::kBySendThreadsWrite, true, "abcBRFC"},
        {"BehindTheRestOfAMessageACallersWriteCut", Case::kByCallersWrite, false, "abcFBC"},
    };
    // The long message's three frames (a, b, c), the messages handed over
    // with it (B) and after it (C), a request (R) and the firing (F).
    const std::map<char, Bytes> frames = {
        {'a', Bytes(3000, 0xA1)},
        {'b', Bytes(3000, 0xA2)},
        {'c', Bytes(3000, 0xA3)},
        {'B', {0xB0}},
        {'C', {0xC0}},
        {'R', {0x66, 0x77}},
        {'F', {0x0F}},
    };
    // The labels of the frames in the stream, in order ('?' for bytes that
    // begin none).
    const auto labelsOf = [&](const Bytes& stream) {
        std::string labels;
        for (size_t at = 0; at < stream.size();) {
            const auto found = std::find_if(frames.begin(), frames.end(), [&](const auto& frame) {
                return stream.size() - at >= frame.second.size() &&
                       std::equal(frame.second.begin(), frame.second.end(), stream.begin() + at);
            });
            if (found == frames.end())
                return labels + "?";
            labels += found->first;
            at += found->second.size();
        }
        return labels;
    };
    const auto message = [&](GenericDevice& device, const char* labels) {
        std::vector<SendFrameItem> items;
        for (const char* label = labels; *label != 0; ++label) {
            items.push_back(Item(frames.at(*label)));
            items.back().Bounded = true;
            items.back().ContinuesMessage = *label == 'b' || *label == 'c';
        }
        EXPECT_TRUE(device.TakeSendRoom(items.size()));
        return items;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenericDevice device;
        const auto transport = GenericDeviceTestPeer::FitRecordingTransport(device);
        const RoomAtTheEnd room(transport);
        transport->TakeNothing();
        std::thread caller;
        size_t queued = 0;  // before the firing
        if (c.cut == Case::kBySendThreadsWrite) {
            device.QueueSendFrames(message(device, "abcB"));
            ASSERT_TRUE(transport->WaitRoomWaits(1));
            queued = 2;  // c and B
        } else {
            transport->Hold();
            caller = std::thread([&] { device.QueueSendFrames(message(device, "abcB")); });
            EXPECT_TRUE(transport->WaitEntered(1));  // the thread is let go below
        }
        if (c.requestBefore) {
            SendFrameItem request = Item(frames.at('R'));
            request.AwaitsReply = true;
            request.Ticket = std::make_shared<pelloran50::SendTicket>();
            device.QueueSendFrame(request);
            ++queued;
        }
        device.QueueSendFrames(message(device, "C"));
        ++queued;
        pelloran50::PeriodicMsgRequest periodic;
        periodic.Item.Frame = ToBuffer(frames.at('F'));
        periodic.Item.IntervalMs = 60000;  // one firing
        device.AddPeriodicMsg(periodic);
        EXPECT_TRUE(WaitUntil([&] { return GenericDeviceTestPeer::QueuedFrames(device) == queued + 1; }));
        transport->LetGo();
        if (caller.joinable())
            caller.join();
        transport->GiveRoom();

        size_t bytes = 0;
        for (const char* label = c.expected; *label != 0; ++label)
            bytes += frames.at(*label).size();
        EXPECT_EQ(labelsOf(transport->WaitStream(bytes)), c.expected);
        device.RemovePeriodicMsg(0, 0, false);
    }
}

// A periodic message whose box does not report its transmissions gets its
// indication from a box clock read on the periodic worker, which waits for
// the reply: the read goes with the firing, ahead of the application's
// waiting messages, not behind them.
TEST_F(SendPathTest, TheClockReadOfAFiringsIndicationGoesAheadOfTheApplicationsMessages) {
    const Bytes before = {0xB0};   // the caller's write keeps it: the link takes nothing
    const Bytes waiting = {0xC0};  // waits in the queue behind it
    const Bytes firing = {0x0F};
    m_Transport->TakeNothing();
    const RoomAtTheEnd room(m_Transport);
    for (const Bytes* bytes : {&before, &waiting}) {
        std::vector<SendFrameItem> items{Item(*bytes)};
        items[0].Bounded = true;
        ASSERT_TRUE(m_Device.TakeSendRoom(1));
        m_Device.QueueSendFrames(std::move(items));
        // The send thread waits to finish the kept frame, with nothing else.
        if (bytes == &before) {
            ASSERT_TRUE(m_Transport->WaitRoomWaits(1));
        }
    }
    pelloran50::BaseProtocolChannel channel(&m_Device, false);
    channel.SetBoxProtocolCode(5);  // a K-line channel: no reports from the box
    pelloran50::PeriodicMsgRequest periodic;
    periodic.Item.Frame = ToBuffer(firing);
    periodic.Item.IntervalMs = 60000;  // one firing
    periodic.Item.MsgHandle = 7;
    periodic.Item.Owner = &channel;
    m_Device.AddPeriodicMsg(periodic);
    // The firing and the clock read (40 08) join the waiting message.
    ASSERT_TRUE(WaitUntil([&] { return GenericDeviceTestPeer::QueuedFrames(m_Device) == 3; }));
    m_Transport->GiveRoom();

    const Bytes stream = m_Transport->WaitStream(before.size() + waiting.size() + firing.size() + 10);
    const Bytes clockRead = {0x40, 0x08};
    const auto at = [&](const Bytes& bytes) {
        return std::search(stream.begin(), stream.end(), bytes.begin(), bytes.end()) - stream.begin();
    };
    EXPECT_EQ(at(before), 0);
    EXPECT_LT(at(firing), at(waiting));
    EXPECT_LT(at(clockRead), at(waiting)) << "the clock read waited behind the application's message";
    m_Device.RemovePeriodicMsg(0, 0, false);
}

// While the link takes nothing, a periodic message has one firing waiting at
// most: the firings that fall due meanwhile are skipped, not stored up.
TEST_F(SendPathTest, APeriodicMessageHasAtMostOneFiringWaitingWhileTheLinkTakesNothing) {
    m_Transport->TakeNothing();
    const RoomAtTheEnd room(m_Transport);
    pelloran50::PeriodicMsgRequest periodic;
    periodic.Item.Frame = ToBuffer({0x0F});
    periodic.Item.IntervalMs = 1;
    m_Device.AddPeriodicMsg(periodic);
    // The first firing holds the send thread; dozens of passes fall due
    // while it waits.
    ASSERT_TRUE(m_Transport->WaitRoomWaits(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(GenericDeviceTestPeer::QueuedFrames(m_Device), 1u);
    m_Device.RemovePeriodicMsg(0, 0, false);
    m_Transport->GiveRoom();
    // The one that wrote and the one that waited, then nothing more.
    const Bytes stream = m_Transport->WaitStream(2);
    EXPECT_LE(stream.size(), 2u);
}

}  // namespace
