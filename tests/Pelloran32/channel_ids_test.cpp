// Which ChannelIDs the channel exports answer, through the loaded library
// against the box simulator: a channel that was disconnected, or an id that
// was never handed out, is refused as an invalid channel by every channel
// call before anything reaches the box, and a later connect that gets the
// same ChannelID answers again. The device-level IOCTLs are no channel calls
// and keep answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "include/j2534/j2534_v0404.h"
#include "tests/Pelloran32/OpenBoxFixture.h"

namespace {

using boxsim::BoxSimulator;
using Bytes = std::vector<uint8_t>;

constexpr unsigned long kUntouched = 0xA5A5A5A5;
// The interval of the periodic messages here: none fires while a test runs.
constexpr unsigned long kQuietIntervalMs = 65000;

PASSTHRU_MSG Msg(unsigned long protocol, const Bytes& bytes) {
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol;
    m.DataSize = bytes.size();
    std::copy(bytes.begin(), bytes.end(), m.Data);
    return m;
}

unsigned long WithSlot(unsigned long channelId, unsigned long slot) {
    return (channelId & 0x0FFFFFFFul) | (slot << 28);
}

unsigned long WithProtocol(unsigned long channelId, unsigned long protocol) {
    return (channelId & 0xFF000000ul) | protocol;
}

// The messages a channel takes: its own protocol's, CAN frames on an
// ISO 15765 channel. Calls made with them pass the protocol tests that come
// before the channel is looked at.
unsigned long MessageProtocol(unsigned long channelId) {
    const unsigned long protocol = channelId & 0x00FFFFFFul;
    return protocol == ISO15765 || protocol == ISO15765_PS ? CAN : protocol;
}

class ChannelIdsTest : public testsupport::OpenBoxTest {
protected:
    unsigned long Connect(unsigned long protocol) {
        unsigned long channel = 0;
        EXPECT_EQ(api->Connect(device, protocol, 0, 500000, &channel), STATUS_NOERROR);
        return channel;
    }

    // What each channel call writes for its caller; filled with kUntouched
    // before every call.
    struct Outputs {
        unsigned long filterId = kUntouched;
        unsigned long msgId = kUntouched;
        unsigned long count = kUntouched;
        SCONFIG config{DATA_RATE, kUntouched};
        PASSTHRU_MSG read{};
    };

    struct Call {
        const char* name;
        std::function<long(unsigned long channel, Outputs& out)> call;
        // What the message calls leave in the count on a refusal.
        bool zeroesCount = false;
    };

    // Every channel export and the channel IOCTLs that reach the box or a
    // channel record; the stops name these filter and periodic-message ids.
    std::vector<Call> ChannelCalls(unsigned long filterId, unsigned long msgId) {
        auto& a = *api;
        return {
            {"PassThruStartMsgFilter",
             [&a](unsigned long ch, Outputs& out) {
                 PASSTHRU_MSG mask = Msg(MessageProtocol(ch), {0xFF, 0xFF, 0xFF, 0xFF});
                 PASSTHRU_MSG pattern = Msg(MessageProtocol(ch), {0x00, 0x00, 0x07, 0xE8});
                 return a.StartMsgFilter(ch, PASS_FILTER, &mask, &pattern, nullptr, &out.filterId);
             }},
            {"PassThruStopMsgFilter",
             [&a, filterId](unsigned long ch, Outputs&) { return a.StopMsgFilter(ch, filterId); }},
            {"PassThruStartPeriodicMsg",
             [&a](unsigned long ch, Outputs& out) {
                 PASSTHRU_MSG msg = Msg(MessageProtocol(ch), {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x00});
                 return a.StartPeriodicMsg(ch, &msg, &out.msgId, kQuietIntervalMs);
             }},
            {"PassThruStopPeriodicMsg",
             [&a, msgId](unsigned long ch, Outputs&) { return a.StopPeriodicMsg(ch, msgId); }},
            {"PassThruIoctl GET_CONFIG",
             [&a](unsigned long ch, Outputs& out) {
                 SCONFIG_LIST list{1, &out.config};
                 return a.Ioctl(ch, GET_CONFIG, &list, nullptr);
             }},
            {"PassThruIoctl SET_CONFIG",
             [&a](unsigned long ch, Outputs&) {
                 SCONFIG loopback{LOOPBACK, 1};
                 SCONFIG_LIST list{1, &loopback};
                 return a.Ioctl(ch, SET_CONFIG, &list, nullptr);
             }},
            {"PassThruIoctl CLEAR_TX_BUFFER",
             [&a](unsigned long ch, Outputs&) { return a.Ioctl(ch, CLEAR_TX_BUFFER, nullptr, nullptr); }},
            {"PassThruIoctl CLEAR_RX_BUFFER",
             [&a](unsigned long ch, Outputs&) { return a.Ioctl(ch, CLEAR_RX_BUFFER, nullptr, nullptr); }},
            {"PassThruIoctl CLEAR_PERIODIC_MSGS",
             [&a](unsigned long ch, Outputs&) { return a.Ioctl(ch, CLEAR_PERIODIC_MSGS, nullptr, nullptr); }},
            {"PassThruIoctl CLEAR_MSG_FILTERS",
             [&a](unsigned long ch, Outputs&) { return a.Ioctl(ch, CLEAR_MSG_FILTERS, nullptr, nullptr); }},
            {"PassThruWriteMsgs",
             [&a](unsigned long ch, Outputs& out) {
                 PASSTHRU_MSG msg = Msg(MessageProtocol(ch), {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x00});
                 out.count = 1;
                 return a.WriteMsgs(ch, &msg, &out.count, 0);
             },
             true},
            {"PassThruQueueMsgs",
             [&a](unsigned long ch, Outputs& out) {
                 PASSTHRU_MSG msg = Msg(MessageProtocol(ch), {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x00});
                 out.count = 1;
                 return a.QueueMsgs(ch, &msg, &out.count);
             },
             true},
            {"PassThruReadMsgs",
             [&a](unsigned long ch, Outputs& out) {
                 out.count = 1;
                 return a.ReadMsgs(ch, &out.read, &out.count, 0);
             },
             true},
        };
    }

    // Every call of the table on `channel` is refused as an invalid channel,
    // writes nothing for its caller (but the zero count the message calls
    // give on a refusal) and sends the box nothing.
    void ExpectRefusedWithoutBox(unsigned long channel, const std::vector<Call>& calls) {
        for (const Call& c : calls) {
            SCOPED_TRACE(c.name);
            Outputs out;
            std::memset(&out.read, 0xA5, sizeof out.read);
            sim.ClearReceived();
            EXPECT_EQ(c.call(channel, out), ERR_INVALID_CHANNEL_ID);
            EXPECT_TRUE(sim.Received(BoxSimulator::Link::Main).empty());
            EXPECT_EQ(out.filterId, kUntouched);
            EXPECT_EQ(out.msgId, kUntouched);
            EXPECT_EQ(out.config.Value, kUntouched);
            EXPECT_EQ(out.count, c.zeroesCount ? 0u : kUntouched);
            PASSTHRU_MSG pristine;
            std::memset(&pristine, 0xA5, sizeof pristine);
            EXPECT_EQ(std::memcmp(&out.read, &pristine, sizeof pristine), 0);
        }
    }
};

TEST_F(ChannelIdsTest, DisconnectedChannelAnswersNoCallUntilConnectedAgain) {
    const unsigned long can = Connect(CAN);
    PASSTHRU_MSG mask = Msg(CAN, {0xFF, 0xFF, 0xFF, 0xFF});
    PASSTHRU_MSG pattern = Msg(CAN, {0x00, 0x00, 0x07, 0xE8});
    PASSTHRU_MSG periodic = Msg(CAN, {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x00});
    unsigned long filterId = 0, msgId = 0;
    ASSERT_EQ(api->StartMsgFilter(can, PASS_FILTER, &mask, &pattern, nullptr, &filterId), STATUS_NOERROR);
    ASSERT_EQ(api->StartPeriodicMsg(can, &periodic, &msgId, kQuietIntervalMs), STATUS_NOERROR);
    ASSERT_EQ(api->Disconnect(can), STATUS_NOERROR);

    std::vector<Call> calls = ChannelCalls(filterId, msgId);
    calls.push_back(
        {"PassThruDisconnect", [this](unsigned long ch, Outputs&) { return api->Disconnect(ch); }});
    ExpectRefusedWithoutBox(can, calls);

    // The IOCTLs about the box itself still answer, whatever id they name.
    unsigned long mv = 0;
    sim.ClearReceived();
    EXPECT_EQ(api->Ioctl(device, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
    EXPECT_EQ(mv, 12600u);
    EXPECT_EQ(api->Ioctl(can, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
    EXPECT_FALSE(sim.Received(BoxSimulator::Link::Main).empty());
    SPARAM rxBuffer{1, 0, 0};  // MAX_RX_BUFFER_SIZE
    SPARAM_LIST protocolInfo{1, &rxBuffer};
    EXPECT_EQ(api->Ioctl(can, GET_PROTOCOL_INFO, nullptr, &protocolInfo), STATUS_NOERROR);
    EXPECT_EQ(rxBuffer.Value, 1024u);

    // Connected again, the channel has the same id and answers.
    ASSERT_EQ(Connect(CAN), can);
    EXPECT_EQ(api->StartMsgFilter(can, PASS_FILTER, &mask, &pattern, nullptr, &filterId), STATUS_NOERROR);
    EXPECT_EQ(api->StopMsgFilter(can, filterId), STATUS_NOERROR);
    EXPECT_EQ(api->StartPeriodicMsg(can, &periodic, &msgId, kQuietIntervalMs), STATUS_NOERROR);
    EXPECT_EQ(api->StopPeriodicMsg(can, msgId), STATUS_NOERROR);
    SCONFIG rate{DATA_RATE, kUntouched};
    SCONFIG_LIST list{1, &rate};
    EXPECT_EQ(api->Ioctl(can, GET_CONFIG, &list, nullptr), STATUS_NOERROR);
    EXPECT_EQ(rate.Value, 500000u);
    EXPECT_EQ(api->Ioctl(can, CLEAR_MSG_FILTERS, nullptr, nullptr), STATUS_NOERROR);
    PASSTHRU_MSG read{};
    unsigned long count = 1;
    EXPECT_EQ(api->ReadMsgs(can, &read, &count, 0), ERR_BUFFER_EMPTY);
    EXPECT_EQ(api->Disconnect(can), STATUS_NOERROR);
}

// Ids no connect handed out: they must not reach the channel that holds the
// slot, nor a record that a disconnect left behind.
TEST_F(ChannelIdsTest, IdsOfNoConnectedChannelAnswerNoCall) {
    const unsigned long can = Connect(CAN);
    const unsigned long isoPs = Connect(ISO15765_PS);
    // A pass-thru channel disconnected before it got its pins leaves its
    // record in the slot.
    const unsigned long canPs = Connect(CAN_PS);
    ASSERT_EQ(api->Disconnect(canPs), STATUS_NOERROR);
    ASSERT_EQ(isoPs, WithProtocol(WithSlot(can, 1), ISO15765_PS));
    ASSERT_EQ(canPs, WithProtocol(WithSlot(can, 2), CAN_PS));

    struct Case {
        const char* name;
        unsigned long channel;
    };
    const Case cases[] = {
        {"another protocol in an open channel's slot", WithProtocol(can, ISO15765)},
        {"an open channel's protocol in another open channel's slot", WithSlot(can, 1)},
        {"a slot never taken", WithSlot(can, 5)},
        {"the pass-thru channel disconnected before its pins", canPs},
        {"no protocol in the slot that channel left", WithProtocol(canPs, 0)},
        {"an Ethernet id with a slot", WithProtocol(WithSlot(can, 3), ETHERNET_PS)},
        {"the Ethernet id before its channel is connected", WithProtocol(can, ETHERNET_PS)},
    };
    const std::vector<Call> calls = ChannelCalls(1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefusedWithoutBox(c.channel, calls);
    }

    // The open channels kept what they had, and the Ethernet channel, which
    // takes no slot, still answers.
    SCONFIG loopback{LOOPBACK, kUntouched};
    SCONFIG_LIST list{1, &loopback};
    EXPECT_EQ(api->Ioctl(can, GET_CONFIG, &list, nullptr), STATUS_NOERROR);
    EXPECT_EQ(loopback.Value, 0u);
    unsigned long ethernet = 0;
    ASSERT_EQ(api->Connect(device, ETHERNET_PS, 0, 0, &ethernet), STATUS_NOERROR);
    EXPECT_EQ(ethernet, WithProtocol(can, ETHERNET_PS));
    EXPECT_EQ(api->Ioctl(ethernet, GET_CONFIG, &list, nullptr), STATUS_NOERROR);
    EXPECT_EQ(api->Disconnect(ethernet), STATUS_NOERROR);
    // Disconnected, it answers no call either, a second disconnect included
    // (which would ask the box for its family again).
    std::vector<Call> withDisconnect = calls;
    withDisconnect.push_back(
        {"PassThruDisconnect", [this](unsigned long ch, Outputs&) { return api->Disconnect(ch); }});
    {
        SCOPED_TRACE("the disconnected Ethernet channel");
        ExpectRefusedWithoutBox(ethernet, withDisconnect);
    }
    ASSERT_EQ(api->Connect(device, ETHERNET_PS, 0, 0, &ethernet), STATUS_NOERROR);
    EXPECT_EQ(api->Disconnect(ethernet), STATUS_NOERROR);
    EXPECT_EQ(api->Disconnect(isoPs), STATUS_NOERROR);
    EXPECT_EQ(api->Disconnect(can), STATUS_NOERROR);
}

}  // namespace
