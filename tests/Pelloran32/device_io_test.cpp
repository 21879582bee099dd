// A device object reaching the box simulator over loopback TCP: the request
// is framed as the box expects and its reply reaches the waiting caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "Src/J2534/DeviceIo.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Nio/CTcpSocket.h"
#include "Src/Library/LibraryState.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxSimulator.h"

namespace {

using namespace pelloran32;
using boxsim::BoxSimulator;
using boxsim::Frame;
using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network byte order

// Members outlive the test body, so a device declared inside a test is destroyed while the
// simulator still exists. Tests drive the box through sim and the device through
// BootStatusExchange, then compare what each side saw.
class DeviceIoTest : public testing::Test {
protected:
    void SetUp() override {
        // The flag is shared by the whole process and an engine sends nothing while it is set, so
        // a value left by an earlier test would make these exchanges time out.
        GlobalStop.store(false);
        BoxAddress.store(kLoopback);
        ASSERT_TRUE(sim.Start());
        // 21 14 (boot status) answered with 61 14 [01 02 03].
        sim.SetHandler(0x21, 0x14, [](const Frame& request) {
            // The reply is built from the request because the waiting caller matches replies by
            // sequence byte as well as by command.
            return std::vector<Frame>{boxsim::Reply(request, {0x01, 0x02, 0x03})};
        });
    }

    // A TCP device as the scan builds it: the transport holds its description.
    static std::unique_ptr<DeviceIo> MakeTcpDevice() {
        auto device = std::make_unique<DeviceIo>(kTransportTcp, "");
        device->Transport()->SetContext(new TcpDeviceDesc{});
        return device;
    }

    // Sends 21 14 on OtherModule and waits for its reply.
    int32_t BootStatusExchange(DeviceIo& device, std::vector<uint8_t>* replyData = nullptr) {
        // The frame serves both ways: it goes out as the request and, on success, comes back
        // holding the reply's command, length and data.
        auto request = std::make_unique<BoxRequest>();
        request->Frame.Cmd = 0x21;
        request->Frame.SubCmd = 0x14;
        request->Frame.Length = 0;
        // Data must point at writable space before the exchange even though the request carries no
        // data, because the reply is read back through this pointer.
        request->Frame.Data = request->Buffer + 1;
        TransformProtocol* protocol = device.Protocol();
        const int32_t status = protocol->Exchange().ReqData0x2B(&protocol->OtherModule, &request->Frame, 2000,
                                                                BoxRequest::kReplyCapacity);
        // On any other status the frame holds no reply to check. A reply's command is the
        // request's plus 0x40, so 0x21 comes back as 0x61, with the subcommand unchanged.
        if (status == 0 && replyData) {
            replyData->assign(request->Frame.Data, request->Frame.Data + request->Frame.Length);
            EXPECT_EQ(request->Frame.Cmd, 0x61);
            EXPECT_EQ(request->Frame.SubCmd, 0x14);
        }
        // The tests rely on two values: 0 for an answered request and 9 for one whose reply did
        // not arrive.
        return status;
    }

    // Declared before the simulator, so the home is destroyed after it.
    testsupport::TestHome home;
    BoxSimulator sim;
};

TEST_F(DeviceIoTest, RequestIsFramedAndItsReplyReachesTheCaller) {
    auto owned = MakeTcpDevice();
    DeviceIo& device = *owned;
    ASSERT_TRUE(device.Open());
    EXPECT_TRUE(device.IsConnected());

    std::vector<uint8_t> reply;
    ASSERT_EQ(BootStatusExchange(device, &reply), 0);
    EXPECT_EQ(reply, (std::vector<uint8_t>{0x01, 0x02, 0x03}));

    const auto received = sim.Received(BoxSimulator::Link::Main);
    // Exactly one frame also shows that opening the device put no request of its own on the main
    // link.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].target, 0xF0);
    EXPECT_EQ(received[0].source, 0xF8);
    EXPECT_EQ(received[0].cmd, 0x21);
    EXPECT_EQ(received[0].sub, 0x14);
    EXPECT_TRUE(received[0].data.empty());

    // A second request carries the next sequence number and also succeeds.
    ASSERT_EQ(BootStatusExchange(device), 0);
    const auto both = sim.Received(BoxSimulator::Link::Main);
    ASSERT_EQ(both.size(), 2u);
    // The sequence number is one byte and the addition is done in int, so the cast is needed at
    // the wrap: after 0xFF, 0xFF + 1 is 256, which the cast turns into 0x00.
    EXPECT_EQ(uint8_t(both[1].seq), uint8_t(both[0].seq + 1));
    EXPECT_TRUE(device.Close());
    EXPECT_FALSE(device.IsConnected());
}

// One connection serves all the cases, so bytes or replies left over from one fault are still
// around when the next exchange runs.
TEST_F(DeviceIoTest, RepliesSplitDelayedOrPrecededByGarbageStillArrive) {
    auto owned = MakeTcpDevice();
    DeviceIo& device = *owned;
    ASSERT_TRUE(device.Open());
    struct Case {
        const char* name;
        BoxSimulator::Faults faults;
    };
    BoxSimulator::Faults split;
    split.chunkSize = 1;
    split.chunkPause = 1ms;
    BoxSimulator::Faults garbage;
    // Frames start with 55 AA. Here 55 is followed by 13, and AA comes without a 55 before it, so
    // a reader that reacts to either byte alone would lose its place before the real reply.
    garbage.garbage = {0x00, 0x55, 0x13, 0xAA};
    BoxSimulator::Faults delayed;
    // Well inside the wait of 2000 that the exchange allows, so the reply is late but still
    // accepted.
    delayed.delay = 300ms;
    BoxSimulator::Faults duplicate;
    duplicate.duplicateReply = true;
    BoxSimulator::Faults stale;
    stale.staleReply = true;
    for (const Case& c : {Case{"split", split}, Case{"garbage", garbage}, Case{"delayed", delayed},
                          Case{"duplicate", duplicate}, Case{"stale", stale}}) {
        sim.SetFaults(c.faults);
        std::vector<uint8_t> reply;
        EXPECT_EQ(BootStatusExchange(device, &reply), 0) << c.name;
        EXPECT_EQ(reply, (std::vector<uint8_t>{0x01, 0x02, 0x03})) << c.name;
    }
}

TEST_F(DeviceIoTest, BadXorReplyIsDroppedAndTheCallTimesOut) {
    auto owned = MakeTcpDevice();
    DeviceIo& device = *owned;
    ASSERT_TRUE(device.Open());
    BoxSimulator::Faults faults;
    faults.badXor = true;
    sim.SetFaults(faults);
    EXPECT_EQ(BootStatusExchange(device), 9);
    // Default faults restore normal replies. The exchange that follows shows that the dropped
    // frame neither broke the connection nor left the reader out of step.
    sim.SetFaults({});
    EXPECT_EQ(BootStatusExchange(device), 0);
}

TEST_F(DeviceIoTest, ResetByTheBoxGivesOneReconnectAndTrafficGoesOn) {
    auto owned = MakeTcpDevice();
    DeviceIo& device = *owned;
    ASSERT_TRUE(device.Open());
    ASSERT_EQ(BootStatusExchange(device), 0);
    BoxSimulator::Faults faults;
    faults.disconnectAfterNextRequest = BoxSimulator::Disconnect::Reset;
    sim.SetFaults(faults);
    EXPECT_EQ(BootStatusExchange(device), 9);  // recorded, never answered, then reset
    // The transport reconnects once on its own; the next request is answered.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The first connection counts as 1, so 2 means the box has accepted the reconnect. Polling
    // ends as soon as that happens; the deadline merely bounds a failing run.
    while (sim.Stats().connections < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(BootStatusExchange(device), 0);
    // Still two after a further exchange, so the single reset did not lead to repeated reconnects.
    EXPECT_EQ(sim.Stats().connections, 2u);
    EXPECT_TRUE(device.IsConnected());
}

TEST_F(DeviceIoTest, BoxClosingTheConnectionLeavesTheDeviceNotConnected) {
    auto owned = MakeTcpDevice();
    DeviceIo& device = *owned;
    ASSERT_TRUE(device.Open());
    BoxSimulator::Faults faults;
    // An orderly close, unlike the reset in the test above, is not followed by a reconnect, which
    // is why the connection count stays at 1.
    faults.disconnectAfterNextRequest = BoxSimulator::Disconnect::Close;
    sim.SetFaults(faults);
    EXPECT_EQ(BootStatusExchange(device), 9);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The exchange can time out before the device has registered the close, so the state is polled
    // rather than read once.
    while (device.IsConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(device.IsConnected());
    EXPECT_EQ(sim.Stats().connections, 1u);
}

TEST_F(DeviceIoTest, OpenCloseOpenDeliversNothingOfTheEarlierConnection) {
    auto owned = MakeTcpDevice();
    DeviceIo& device = *owned;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(device.Open()) << round;
        std::vector<uint8_t> reply;
        EXPECT_EQ(BootStatusExchange(device, &reply), 0) << round;
        EXPECT_EQ(reply, (std::vector<uint8_t>{0x01, 0x02, 0x03}));
        // Half a frame left behind by the box must not survive the reopen.
        sim.SendRaw({0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x09});
        // Gives the device time to read the partial frame, so that the reopen has to discard bytes
        // already taken in. If they were kept, the next round's reply would be read as the rest of
        // this frame.
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(device.Close());
        // The simulator notices the close before the next round connects.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (sim.WaitConnected(0ms) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }
}

TEST_F(DeviceIoTest, DeletingWhileFramesFlowIsClean) {
    for (int round = 0; round < 5; ++round) {
        auto device = MakeTcpDevice();
        ASSERT_TRUE(device->Open());
        // The simulator must have the connection before the sending thread starts, or its first
        // frames would have nowhere to go.
        ASSERT_TRUE(sim.WaitConnected(2s));
        std::atomic<bool> flowing{true};
        std::thread box([&] {
            // Vehicle messages (80 09 08 ...) and replies nobody waits for.
            Frame message = boxsim::BoxFrame(0, 0x80, 0x09, std::vector<uint8_t>(40, 0x08));
            while (flowing.load()) {
                sim.Send(message);
                std::this_thread::sleep_for(200us);
            }
        });
        // The status is ignored: this thread is there to have a request in progress amid the
        // flood, and its outcome is not under test.
        std::thread caller([&] { BootStatusExchange(*device); });
        std::this_thread::sleep_for(50ms);
        // The caller uses the device by reference, so it must finish before the device is
        // destroyed. The box thread touches just the simulator and keeps sending through the
        // destruction, which is the situation being tested.
        caller.join();
        device.reset();
        flowing.store(false);
        box.join();
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (sim.WaitConnected(0ms) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }
}

TEST(DeviceIoObject, UnknownConnectionTypeHasNoTransport) {
    testsupport::TestHome home;
    DeviceIo device(7, "x");
    EXPECT_FALSE(device.Open());
    EXPECT_FALSE(device.IsConnected());
    // Turned on before the capture so that the failure text reaches stderr, and left on so that
    // the later check for silence means something.
    ConsoleOutput.store(true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(device.Close());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(" DeviceIo->Close Failed"), std::string::npos);
    SDEVICE record{};
    EXPECT_FALSE(device.GetDeviceInfo(&record));
    // Nothing to write to: no crash, no log.
    testing::internal::CaptureStderr();
    device.SendBytes(reinterpret_cast<const uint8_t*>("ab"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DeviceIoObject, NameIsCutTo99AndIdentityStartsAtZero) {
    testsupport::TestHome home;
    const std::string name(120, 'n');
    DeviceIo device(7, name.c_str());
    // 120 characters go in and 99 come out; the rest is cut off without an error.
    EXPECT_EQ(std::string(device.Name()), std::string(99, 'n'));
    EXPECT_EQ(device.GetDeviceID(), -1);
    EXPECT_EQ(device.GetSerialLow(), 0);
    EXPECT_EQ(device.GetSerialHigh(), 0);
    EXPECT_EQ(device.ProtocolEvent(), 0);
}

TEST(DeviceIoObject, TcpDeviceInfoReportsWirelessAndFalse) {
    testsupport::TestHome home;
    BoxAddress.store(kLoopback);
    DeviceIo device(kTransportTcp, "box name");
    device.Transport()->SetContext(new TcpDeviceDesc{});
    SDEVICE record{};
    // A marker value: finding 77 again afterwards shows that the call left this field alone,
    // although it filled in others and returned false.
    record.DeviceConnectSpeed = 77;
    EXPECT_FALSE(device.GetDeviceInfo(&record));
    EXPECT_STREQ(record.DeviceName, "box name");
    EXPECT_EQ(record.DeviceAvailable, 1u);
    EXPECT_EQ(record.DeviceConnectMedia, 1u);
    EXPECT_EQ(record.DeviceConnectSpeed, 77u);  // not written
}

TEST(DeviceIoObject, HexTextToBytes) {
    testsupport::TestHome home;
    DeviceIo device(7, "");
    // Whitespace is skipped and digits pair up from the right, so an odd count leaves the first
    // digit alone: "1 2 3" is the digits 123, giving 01 23. Text without hex digits gives no
    // bytes.
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"1 2 3", {0x01, 0x23}},
        {"AbC", {0x0A, 0xBC}},
        {"", {}},
        {"de\t\tad be ef", {0xDE, 0xAD, 0xBE, 0xEF}},
        {"xyz", {}},
    };
    for (const auto& c : cases) {
        uint8_t out[8] = {};
        // The return value is the number of bytes written, and the comparison below uses it as the
        // length.
        const int32_t n = device.HexTextToBytes(c.text, out, sizeof out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.text;
    }
    EXPECT_EQ(device.HexTextToBytes(nullptr, nullptr, 0), 0);
    uint8_t small[2];
    EXPECT_EQ(device.HexTextToBytes("01020304", small, sizeof small), 2);  // bounded by the output
}

TEST(DeviceIoObject, ReplaceAll) {
    testsupport::TestHome home;
    DeviceIo device(7, "");
    // Matches are taken from left to right without overlap, so "aaa" with "aa" replaced by "b"
    // gives "ba". Replaced text is not searched again, so "xx" becomes "xxxx" and the call ends.
    // An empty pattern leaves the source unchanged.
    struct Case {
        const char* source;
        const char* pattern;
        const char* replacement;
        const char* result;
    } cases[] = {
        {"a-b-c", "-", "+", "a+b+c"}, {"aaa", "aa", "b", "ba"},  {"none", "x", "y", "none"},
        {"abc", "", "z", "abc"},      {"xx", "x", "xx", "xxxx"},
    };
    for (const auto& c : cases) {
        char out[32];
        device.ReplaceAll(c.source, out, sizeof out, c.pattern, c.replacement);
        EXPECT_STREQ(out, c.result);
    }
    char tiny[4];
    // Four bytes hold three characters and the terminator, so "abcdef" is cut to "abc" even though
    // nothing is replaced.
    device.ReplaceAll("abcdef", tiny, sizeof tiny, "x", "y");
    EXPECT_STREQ(tiny, "abc");
}

}  // namespace
