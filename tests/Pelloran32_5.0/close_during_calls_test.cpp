// A close on one thread while four other threads are inside
// PassThruQueueMsgs, PassThruReadMsgs and PassThruIoctl on a CAN channel and
// its ISO 15765 logical channel: every call begun after the close answers
// what a call without a device answers, a call cut short answers no more
// than that or a refusal of its own, and nothing crashes or uses what the
// close freed; after a close the library opens again. The same for the
// channels of an Ethernet tree (the IPv4 channel, its sockets, the Ethernet
// channel) taken down by a disconnect or a close while calls on them wait
// for answers the box holds back.
// Run under the address and thread sanitizer builds as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/Pelloran32_5.0/SessionTestSupport.h"
#include "tests/support/CallsAroundAnEvent.h"
#include "tools/boxsim/Channel0500Model.h"
#include "tools/boxsim/EthernetModel.h"

namespace {

using namespace devicetest;
using api0500::kDeviceId;
using testsupport::CallsAroundAnEvent;

// The box answers the channel requests and the Ethernet and IP ones.
class CloseDuringCalls : public ::testing::Test {
protected:
    void SetUp() override {
        m_Home.WriteSettings(kTcpSettings);
        m_Channels.Install(m_Box.Sim());
        m_Ethernet.Install(m_Box.Sim());
        ASSERT_TRUE(m_Box.Start());
        m_Lib = std::make_unique<testsupport::LoadedLibrary>(PELLORAN32_5_0_LIBRARY_PATH);
        m_Api = std::make_unique<api0500::Api>(*m_Lib);
    }
    void TearDown() override {
        m_Api.reset();
        m_Lib.reset();
    }
    const api0500::Api& A() const { return *m_Api; }

    testsupport::TestHome m_Home;
    Box m_Box;
    boxsim::Channel0500Model m_Channels;
    boxsim::EthernetModel m_Ethernet;
    std::unique_ptr<testsupport::LoadedLibrary> m_Lib;
    std::unique_ptr<api0500::Api> m_Api;
};

// What each call may answer around the close. Before it: a queued message
// is taken, or refused because the callers fill the send queue faster than
// the box reads it (ERR_BUFFER_FULL); a read of one message finds one, finds the buffer empty, or
// finds one and reports that the flooded receive queue overflowed
// (ERR_BUFFER_OVERFLOW); the IOCTLs succeed. After it there is no device: a
// call on a channel is refused as not connected (ERR_DEVICE_NOT_CONNECTED),
// a channel IOCTL finds no device (ERR_INVALID_DEVICE_ID). A call that the
// close cut short may give its answer of before or of after, or find its
// ChannelID forgotten (ERR_INVALID_CHANNEL_ID) or the box gone
// (ERR_DEVICE_NOT_CONNECTED); an IOCTL whose box exchange the close ended
// times out (ERR_TIMEOUT).
std::map<std::string, CallsAroundAnEvent::Rule> Rules() {
    const std::set<long> queued = {STATUS_NOERROR, ERR_BUFFER_FULL};
    const std::set<long> read = {STATUS_NOERROR, ERR_BUFFER_EMPTY, ERR_BUFFER_OVERFLOW};
    const std::set<long> gone = {ERR_INVALID_CHANNEL_ID, ERR_DEVICE_NOT_CONNECTED};
    return {
        {"PassThruQueueMsgs CAN", {queued, ERR_DEVICE_NOT_CONNECTED, gone}},
        {"PassThruReadMsgs CAN", {read, ERR_DEVICE_NOT_CONNECTED, gone}},
        {"PassThruIoctl GET_CONFIG",
         {{STATUS_NOERROR},
          ERR_INVALID_DEVICE_ID,
          {ERR_INVALID_CHANNEL_ID, ERR_DEVICE_NOT_CONNECTED, ERR_TIMEOUT}}},
        {"PassThruIoctl CLEAR_RX_BUFFER", {{STATUS_NOERROR}, ERR_INVALID_DEVICE_ID, gone}},
        {"PassThruQueueMsgs ISO 15765", {queued, ERR_DEVICE_NOT_CONNECTED, gone}},
        {"PassThruReadMsgs ISO 15765", {read, ERR_DEVICE_NOT_CONNECTED, gone}},
    };
}

TEST_F(CloseDuringCalls, CallsBegunAfterTheCloseAnswerThatThereIsNoDeviceAndTheLibraryOpensAgain) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        unsigned long device = 0;
        ASSERT_EQ(A().Open("J2534-1:Brackwell #1", &device), 0);
        unsigned long pins[] = {6, 14};
        unsigned long can = 0;
        ASSERT_EQ(A().Connect(device, CAN, 0, 500000, RESOURCE_STRUCT{J1962_CONNECTOR, 2, pins}, &can), 0);
        ISO15765_CHANNEL_DESCRIPTOR descriptor{
            0, 0, {0x00, 0x00, 0x07, 0xE0, 0x00}, {0x00, 0x00, 0x07, 0xE8, 0x00}};
        unsigned long iso = 0;
        ASSERT_EQ(A().LogicalConnect(can, ISO15765_LOGICAL, 0, &descriptor, &iso), 0);

        const auto read = [&](unsigned long channel) {
            std::vector<uint8_t> buffer(4128);
            PASSTHRU_MSG in{};
            in.DataBuffer = buffer.data();
            in.DataBufferSize = static_cast<unsigned long>(buffer.size());
            unsigned long count = 1;
            return A().ReadMsgs(channel, &in, &count, 20);
        };
        const auto queue = [&](unsigned long channel, unsigned long protocolId, Bytes data) {
            PASSTHRU_MSG out = Message(protocolId, data);
            unsigned long count = 1;
            return A().QueueMsgs(channel, &out, &count);
        };
        CallsAroundAnEvent calls;
        calls.StartCaller({{"PassThruQueueMsgs CAN", [&] {
                                return queue(can, CAN, {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x00});
                            }}});
        calls.StartCaller({{"PassThruReadMsgs CAN", [&] { return read(can); }}});
        calls.StartCaller({{"PassThruIoctl GET_CONFIG",
                            [&] {
                                SCONFIG rate{DATA_RATE, 0};
                                SCONFIG_LIST list{1, &rate};
                                return A().Ioctl(can, GET_CONFIG, &list, nullptr);
                            }},
                           {"PassThruIoctl CLEAR_RX_BUFFER",
                            [&] { return A().Ioctl(can, CLEAR_RX_BUFFER, nullptr, nullptr); }}});
        calls.StartCaller(
            {{"PassThruQueueMsgs ISO 15765",
              [&] {
                  return queue(iso, ISO15765_LOGICAL, {0x00, 0x00, 0x07, 0xE0, 0x22, 0xF1, 0x90});
              }},
             {"PassThruReadMsgs ISO 15765", [&] { return read(iso); }}});

        // Every caller is inside its calls before the device goes away.
        const auto deadline = CallsAroundAnEvent::Clock::now() + 10s;
        EXPECT_TRUE(calls.WaitForCalls(40, deadline));
        EXPECT_EQ(calls.Event([&] { return A().Close(device); }), 0);
        // The calls keep coming after the close, and each is answered.
        EXPECT_TRUE(calls.WaitForCallsAfter(10, deadline));
        calls.Stop();
        EXPECT_EQ(calls.Breaches(Rules()), "");
    }
    EXPECT_EQ(A().Close(kDeviceId), ERR_DEVICE_NOT_CONNECTED);
}

// A SET_CONFIG of the CAN rate, whose answer the box holds back, holds its
// channel past the channel's disconnect, while a new connect puts a channel
// into the same slot (the same internal id) and starts a periodic message
// there. The held channel goes once the call has given up; the new
// channel's periodic message keeps firing.
TEST_F(CloseDuringCalls, AChannelThatGoesLateLeavesThePeriodicMessagesOfTheChannelInItsPlace) {
    std::atomic<bool> holdRate{false};
    m_Box.Sim().SetHandler(0x40, 0x09, [&](const boxsim::Frame& request) {
        if (!request.data.empty() && request.data[0] == 0x01 && holdRate.exchange(false))
            return std::vector<boxsim::Frame>{};
        return m_Channels.Answer(request);
    });
    unsigned long device = 0;
    ASSERT_EQ(A().Open("J2534-1:Brackwell #1", &device), 0);
    unsigned long pins[] = {6, 14};
    unsigned long first = 0;
    ASSERT_EQ(A().Connect(kDeviceId, CAN, 0, 500000, RESOURCE_STRUCT{J1962_CONNECTOR, 2, pins}, &first), 0);
    holdRate = true;
    // The channel requests (40 09) of one operation the box received: 01
    // pins and rate, 08 a message.
    const auto requests = [&](uint8_t operation) {
        size_t count = 0;
        for (const boxsim::Frame& frame : m_Box.Requests(0x40, 0x09))
            count += !frame.data.empty() && frame.data[0] == operation ? 1 : 0;
        return count;
    };
    const size_t connectRates = requests(0x01);
    long rateStatus = -1;
    std::thread caller([&] {
        SCONFIG rate{DATA_RATE, 250000};
        SCONFIG_LIST list{1, &rate};
        rateStatus = A().Ioctl(first, SET_CONFIG, &list, nullptr);
    });
    // The call waits for the box.
    EXPECT_TRUE(WaitUntil([&] { return requests(0x01) > connectRates; }));
    ASSERT_EQ(A().Disconnect(first), 0);
    unsigned long second = 0;
    ASSERT_EQ(A().Connect(kDeviceId, CAN, 0, 500000, RESOURCE_STRUCT{J1962_CONNECTOR, 2, pins}, &second), 0);
    Bytes data = {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x80};
    PASSTHRU_MSG periodic = Message(CAN, data);
    unsigned long msgId = 0;
    ASSERT_EQ(A().StartPeriodicMsg(second, &periodic, &msgId, 20), 0);
    caller.join();
    EXPECT_NE(rateStatus, STATUS_NOERROR);  // its answer never came
    const size_t before = requests(0x08);
    EXPECT_TRUE(WaitUntil([&] { return requests(0x08) >= before + 5; }))
        << "the new channel's periodic message stopped when the old channel went";
    EXPECT_EQ(A().Close(kDeviceId), 0);
}

// What takes an Ethernet tree's channel down while calls on it wait.
enum class TakenDown { Ipv4Channel, Socket, EthernetChannel, Device };

struct TakeDownRow {
    const char* name;
    TakenDown what;
    // What an IPv4 SET_CONFIG and a socket's GET_SOCKET_STATE answer once the
    // event has returned.
    long setConfigAfter;
    long socketStateAfter;
    friend void PrintTo(const TakeDownRow& row, std::ostream* os) { *os << row.name; }
};

// An Ethernet channel with its link up, an IPv4 channel and a TCP socket on
// it, and a box that holds back its answers to the IPv4 channel's TOS and TTL
// (3E 56) and to the socket state (3E 59).
class TakeDownDuringIpCalls : public CloseDuringCalls, public ::testing::WithParamInterface<TakeDownRow> {
protected:
    void SetUp() override {
        CloseDuringCalls::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(A().Open("J2534-1:Brackwell #1", &m_Device), 0);
        unsigned long pins[] = {3, 11, 12, 13};
        ASSERT_EQ(
            A().Connect(m_Device, ETHERNET, 0, 100000000, RESOURCE_STRUCT{J1962_CONNECTOR, 4, pins}, &m_Eth),
            0);
        ASSERT_TRUE(m_Ethernet.SendLinkState(m_Box.Sim(), true));
        ASSERT_TRUE(WaitUntil([&] {
            SCONFIG status{ETH_LINK_STATUS, 0};
            SCONFIG_LIST list{1, &status};
            return A().Ioctl(m_Eth, GET_CONFIG, &list, nullptr) == 0 && status.Value == 1;
        }));
        IP4_CHANNEL_DESCRIPTOR address{1, 0, {}, {}, {}};
        ASSERT_EQ(A().LogicalConnect(m_Eth, IP4_LOGICAL, 0, &address, &m_Ipv4), 0);
        TCP_CLIENT_CHANNEL_DESCRIPTOR tcpAt{50000, 13400, {192, 168, 100, 5}};
        ASSERT_EQ(A().LogicalConnect(m_Ipv4, TCP_CLIENT_LOGICAL, 0, &tcpAt, &m_Tcp), 0);

        auto settings = m_Ethernet.Get();
        settings.silent = {0x56, 0x59};
        m_Ethernet.Set(settings);
    }

    long Event(TakenDown what) const {
        switch (what) {
            case TakenDown::Ipv4Channel:
                return A().LogicalDisconnect(m_Ipv4);
            case TakenDown::Socket:
                return A().LogicalDisconnect(m_Tcp);
            case TakenDown::EthernetChannel:
                return A().Disconnect(m_Eth);
            case TakenDown::Device:
                return A().Close(m_Device);
        }
        return -1;
    }

    unsigned long m_Device = 0;
    unsigned long m_Eth = 0;
    unsigned long m_Ipv4 = 0;
    unsigned long m_Tcp = 0;
};

INSTANTIATE_TEST_SUITE_P(
    Channels, TakeDownDuringIpCalls,
    ::testing::Values(TakeDownRow{"Ipv4LogicalDisconnect", TakenDown::Ipv4Channel, ERR_INVALID_CHANNEL_ID,
                                  ERR_INVALID_CHANNEL_ID},
                      TakeDownRow{"SocketLogicalDisconnect", TakenDown::Socket, ERR_TIMEOUT,
                                  ERR_INVALID_CHANNEL_ID},
                      TakeDownRow{"EthernetDisconnect", TakenDown::EthernetChannel, ERR_INVALID_CHANNEL_ID,
                                  ERR_INVALID_CHANNEL_ID},
                      TakeDownRow{"Close", TakenDown::Device, ERR_INVALID_DEVICE_ID, ERR_INVALID_DEVICE_ID}),
    [](const ::testing::TestParamInfo<TakeDownRow>& info) { return std::string(info.param.name); });

// Two threads set the IPv4 channel's TOS and two read the socket's state,
// each call waiting for an answer that does not come (ERR_TIMEOUT; for the
// state, the socket is reported not connected), when another thread takes
// a channel they reach down. The event succeeds; every call that was
// waiting ends within its time-out with its own answer, or finds its
// channel or the box gone; every call begun after the event answers what a
// channel that went answers; nothing uses what the event freed.
TEST_P(TakeDownDuringIpCalls, CallsThatWaitEndAndLaterCallsFindTheChannelGone) {
    const TakeDownRow& row = GetParam();
    constexpr long kSocketNotConnected = 0x10007;
    const std::set<long> gone = {ERR_INVALID_CHANNEL_ID, ERR_DEVICE_NOT_CONNECTED};
    const std::map<std::string, CallsAroundAnEvent::Rule> rules = {
        {"PassThruIoctl SET_CONFIG IPv4", {{ERR_TIMEOUT}, row.setConfigAfter, gone}},
        {"PassThruIoctl GET_SOCKET_STATE", {{kSocketNotConnected}, row.socketStateAfter, gone}},
    };
    CallsAroundAnEvent calls;
    for (int thread = 0; thread < 2; ++thread) {
        calls.StartCaller({{"PassThruIoctl SET_CONFIG IPv4", [&, thread] {
                                SCONFIG tos{IP4_SOCKET_TOS, static_cast<unsigned long>(thread + 1)};
                                SCONFIG_LIST list{1, &tos};
                                return A().Ioctl(m_Ipv4, SET_CONFIG, &list, nullptr);
                            }}});
        calls.StartCaller({{"PassThruIoctl GET_SOCKET_STATE", [&] {
                                unsigned long state = 9;
                                return A().Ioctl(m_Tcp, GET_SOCKET_STATE, nullptr, &state);
                            }}});
    }
    // The calls wait for the box, which has their requests.
    EXPECT_TRUE(WaitUntil(
        [&] { return !m_Box.Requests(0x3E, 0x56).empty() && m_Box.Requests(0x3E, 0x59).size() >= 2; }));
    EXPECT_EQ(calls.Event([&] { return Event(row.what); }), STATUS_NOERROR);
    // Each waiting call ends, and the callers go on: a call that never ended
    // would keep its caller from answering after the event.
    EXPECT_TRUE(calls.WaitForCallsAfter(2, CallsAroundAnEvent::Clock::now() + 20s));
    calls.Stop();
    EXPECT_EQ(calls.Breaches(rules), "");
}

}  // namespace
