// A close or a scan on one thread while other threads are inside
// PassThruReadMsgs, PassThruWriteMsgs and PassThruIoctl: every call begun
// after the close answers what a closed library answers, every call begun
// after the scan what a ChannelID of no device answers, a call cut short
// answers no more than that or a refusal of its own, and nothing crashes;
// after a close, also the one that follows a scan, the library works again.
// Run under the address and thread sanitizer builds as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "include/j2534/j2534_v0404.h"
#include "tests/support/Api0404.h"
#include "tests/support/CallsAroundAnEvent.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/ChannelModel.h"
#include "tools/boxsim/VehicleModel.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CallsAroundAnEvent;

enum class Interruption { Close, Scan };

class CloseDuringCalls : public testing::TestWithParam<Interruption> {
protected:
    void SetUp() override {
        home.WriteSettings(
            "[Settings]\nTransferType=1\nAddr=16777343\nLogFile=0\nPrintf=0\ncommTxTimeoutComp=50\n");
        ASSERT_TRUE(sim.Start());
        box.Install(sim);
        vehicle.Install(sim, [channels = channels](const boxsim::Frame& r) { return channels.Answer(r); });
        lib = std::make_unique<testsupport::LoadedLibrary>(PELLORAN32_LIBRARY_PATH);
        api = std::make_unique<api0404::Api>(*lib);
    }
    void TearDown() override {
        api.reset();
        lib.reset();
        sim.Stop();
    }

    unsigned long OpenChannel(unsigned long& device) {
        EXPECT_EQ(api->Open(nullptr, &device), STATUS_NOERROR);
        unsigned long channel = 0;
        EXPECT_EQ(api->Connect(device, CAN, 0, 500000, &channel), STATUS_NOERROR);
        return channel;
    }

    testsupport::TestHome home;
    boxsim::BoxSimulator sim;
    boxsim::BoxModel box{
        boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Brackwell, boxsim::BoxModel::Firmware::Newer)};
    boxsim::ChannelModel channels;
    boxsim::VehicleModel vehicle;
    std::unique_ptr<testsupport::LoadedLibrary> lib;
    std::unique_ptr<api0404::Api> api;
};

// The refusal of a message by the send queue (PassThruWriteMsgs).
constexpr long kSendRefused = 0xF011;

// What each call may answer around the event. Before it: a read of four
// messages finds them, times out with fewer or finds the buffer empty; a
// write succeeds, or times out when the box's confirmation takes longer than
// the transmit compensation (50 ms) on a loaded machine; the IOCTLs succeed.
// After it: a closed library refuses every call as not open
// (ERR_DEVICE_NOT_OPEN); after a scan the ChannelID names no device
// (ERR_INVALID_CHANNEL_ID). A call that the event cut short may give its
// answer of before or of after, or find its channel gone
// (ERR_INVALID_CHANNEL_ID) or the box gone (ERR_DEVICE_NOT_CONNECTED); a
// write fails when the transport no longer took the message (ERR_FAILED);
// an IOCTL whose box exchange the event ended times out (ERR_TIMEOUT).
// A close stops the send queue before it turns calls away: writes that got
// in before that fill the queue, which nothing drains any more, and the one
// that finds it full is refused (0xF011) with the count of the messages that
// went before it. A scan stops no queue, so there a refusal is a fault.
std::map<std::string, CallsAroundAnEvent::Rule> Rules(Interruption event) {
    const bool close = event == Interruption::Close;
    const long after = close ? ERR_DEVICE_NOT_OPEN : ERR_INVALID_CHANNEL_ID;
    const std::set<long> gone = {ERR_INVALID_CHANNEL_ID, ERR_DEVICE_NOT_CONNECTED};
    std::set<long> writeCutShort = {ERR_INVALID_CHANNEL_ID, ERR_DEVICE_NOT_CONNECTED, ERR_FAILED};
    if (close)
        writeCutShort.insert(kSendRefused);
    return {
        {"PassThruReadMsgs", {{STATUS_NOERROR, ERR_TIMEOUT, ERR_BUFFER_EMPTY}, after, gone}},
        {"PassThruWriteMsgs", {{STATUS_NOERROR, ERR_TIMEOUT}, after, writeCutShort}},
        {"PassThruIoctl GET_CONFIG",
         {{STATUS_NOERROR}, after, {ERR_INVALID_CHANNEL_ID, ERR_DEVICE_NOT_CONNECTED, ERR_TIMEOUT}}},
        {"PassThruIoctl CLEAR_RX_BUFFER", {{STATUS_NOERROR}, after, gone}},
    };
}

TEST_P(CloseDuringCalls, CallsBegunAfterTheEventAnswerWhatItLeftAndTheLibraryOpensAgain) {
    // After a close, or a scan and the close that finds its device gone, the
    // library opens again, and the channel gets the pins it had.
    const bool close = GetParam() == Interruption::Close;
    const int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        unsigned long device = 0;
        const unsigned long channel = OpenChannel(device);
        ASSERT_NE(channel, 0u);

        // A write of one message that the send queue refused counts 0 sent.
        std::atomic<int> refusalsCountingAMessage{0};
        CallsAroundAnEvent calls;
        calls.StartCaller({{"PassThruReadMsgs", [&] {
                                PASSTHRU_MSG msgs[4] = {};
                                unsigned long count = 4;
                                return api->ReadMsgs(channel, msgs, &count, 20);
                            }}});
        calls.StartCaller({{"PassThruWriteMsgs", [&] {
                                PASSTHRU_MSG msg{};
                                msg.ProtocolID = CAN;
                                msg.DataSize = 6;
                                const uint8_t bytes[] = {0x00, 0x00, 0x07, 0xDF, 0x3E, 0x00};
                                std::memcpy(msg.Data, bytes, sizeof bytes);
                                unsigned long count = 1;
                                const long status = api->WriteMsgs(channel, &msg, &count, 0);
                                if (status == kSendRefused && count != 0)
                                    ++refusalsCountingAMessage;
                                return status;
                            }}});
        calls.StartCaller({{"PassThruIoctl GET_CONFIG",
                            [&] {
                                SCONFIG config{DATA_RATE, 0};
                                SCONFIG_LIST list{1, &config};
                                return api->Ioctl(channel, GET_CONFIG, &list, nullptr);
                            }},
                           {"PassThruIoctl CLEAR_RX_BUFFER",
                            [&] { return api->Ioctl(channel, CLEAR_RX_BUFFER, nullptr, nullptr); }}});

        // Every caller is inside its calls before the device goes away.
        const auto deadline = CallsAroundAnEvent::Clock::now() + 10s;
        EXPECT_TRUE(calls.WaitForCalls(30, deadline));
        if (close) {
            EXPECT_EQ(calls.Event([&] { return api->Close(device); }), STATUS_NOERROR);
        } else {
            unsigned long count = 0;
            EXPECT_EQ(calls.Event([&] { return api->ScanForDevices(&count); }), STATUS_NOERROR);
        }
        // The calls keep coming after the event, and each is answered.
        EXPECT_TRUE(calls.WaitForCallsAfter(10, deadline));
        calls.Stop();
        EXPECT_EQ(calls.Breaches(Rules(GetParam())), "");
        EXPECT_EQ(refusalsCountingAMessage.load(), 0);

        if (!close) {
            // The scan took the device object the DeviceID named.
            EXPECT_EQ(api->Close(device), ERR_INVALID_DEVICE_ID);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Interruptions, CloseDuringCalls,
                         testing::Values(Interruption::Close, Interruption::Scan),
                         [](const testing::TestParamInfo<Interruption>& info) {
                             return info.param == Interruption::Close ? "Close" : "Scan";
                         });

}  // namespace
