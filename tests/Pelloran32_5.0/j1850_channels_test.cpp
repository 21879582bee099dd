// J1850 VPW and PWM channels: connect rules, CRC, the node address, the
// break that returns VPW to normal speed, SET_CONFIG and the functional
// lookup table.
#include "passthru0500/channels/J1850Channels.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/Pelloran32_5.0/SerialTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using namespace channeltest;

// m_Serial is built from m_Box and therefore has to be declared after it.
class J1850Test : public ::testing::Test {
protected:
    testsupport::TestHome m_Home;
    BoxStandIn m_Box;
    SerialChannels m_Serial{m_Box};
};

// One connect attempt. subs lists the request codes expected at the box, in order; keptRate is the
// rate the channel reports afterwards, which can differ from the requested rate.
struct J1850Connect {
    const char* name;
    uint32_t protocolId, flags, rate;
    std::vector<unsigned long> pins;
    int32_t status;
    uint32_t keptRate;
    std::vector<uint8_t> subs;
};

class J1850ConnectRules : public J1850Test, public ::testing::WithParamInterface<J1850Connect> {};

TEST_P(J1850ConnectRules, StatusRateAndRequests) {
    const J1850Connect& c = GetParam();
    BasePhysicalProtocolChannel& channel = m_Serial.Make(c.protocolId, c.flags);
    EXPECT_EQ(SerialChannels::Connect(channel, c.rate, c.pins), c.status);
    // A refused connect is judged by its status alone, so keptRate and subs in those rows are
    // placeholders that nothing compares.
    if (c.status == STATUS_NOERROR) {
        EXPECT_EQ(channel.BaudRate(), c.keptRate);
        EXPECT_EQ(m_Box.Subs(), c.subs);
    }
}

// A rate close to a supported one is snapped, 10450 to 10400, while 83300 on VPW is refused. Pins
// are compared in order, so {10, 2} fails where {2, 10} passes. The pin-selectable variants send
// 0x09 and stop there, without cells or setup.
INSTANTIATE_TEST_SUITE_P(
    Cases, J1850ConnectRules,
    ::testing::Values(
        J1850Connect{"VpwSnaps", J1850VPW, 0, 10450, {2}, 0, 10400, {0x09, 0x01}},
        J1850Connect{"VpwOtherPin", J1850VPW, 0, 10400, {9}, ERR_PIN_NOT_SUPPORTED, 0, {}},
        J1850Connect{"VpwTwoPins", J1850VPW, 0, 10400, {2, 10}, ERR_NULL_PARAMETER, 0, {}},
        J1850Connect{"VpwOtherRate", J1850VPW, 0, 83300, {2}, ERR_BAUDRATE_NOT_SUPPORTED, 0, {}},
        J1850Connect{"VpwPinSelectableSendsNoPins", J1850VPW_PS, 0, 41600, {2}, 0, 41600, {0x09}},
        J1850Connect{"PwmSendsNodeCells", J1850PWM, 0, 41600, {2, 10}, 0, 41600, {0x09, 0x06, 0x01}},
        J1850Connect{"PwmPinsInOrder", J1850PWM, 0, 41600, {10, 2}, ERR_PIN_NOT_SUPPORTED, 0, {}},
        J1850Connect{"PwmFlags", J1850PWM, 0x200, 41600, {2, 10}, ERR_FLAG_NOT_SUPPORTED, 0, {}},
        J1850Connect{"PwmPinSelectable", J1850PWM_PS, 0, 83300, {2, 10}, 0, 83300, {0x09}}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixes the exact connect traffic. The setup word holds two pins, 0x0202 for VPW on pin 2 and
// 0x020A for PWM on pins 2 and 10, and it carries the snapped rate 10400, not the requested 10450.
TEST_F(J1850Test, ConnectBytes) {
    BasePhysicalProtocolChannel& vpw = m_Serial.Make(J1850VPW);
    ASSERT_EQ(SerialChannels::Connect(vpw, 10450, {2}), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{{0x40, 0x09, 0x09, 0x01, 0x02, 0x09, 0x00},
                                                    SetupRequest(1, 2, 0x0202, 10400)}));
    m_Box.Forget();
    BasePhysicalProtocolChannel& pwm = m_Serial.Make(J1850PWM);
    ASSERT_EQ(SerialChannels::Connect(pwm, 41600, {2, 10}), STATUS_NOERROR);
    // PWM puts its cells between the other two requests. The first gives the node address its
    // starting value 240, which is 0xF0.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{{0x40, 0x09, 0x09, 0x01, 0x01, 0x08, 0x00},
                                                    CellsRequest(1, 1, {{0x9000, 240}, {0x9002, 0}}),
                                                    SetupRequest(1, 1, 0x020A, 41600)}));
}

TEST_F(J1850Test, PwmSourceMustBeTheNodeAddress) {
    // The third byte, 0xF1, is the source address that is checked against the node address.
    const std::vector<uint8_t> message{0x61, 0x6A, 0xF1, 0x01, 0x00};
    for (uint32_t protocolId : {J1850PWM, J1850PWM_PS}) {
        SCOPED_TRACE(protocolId);
        BasePhysicalProtocolChannel& pwm = m_Serial.Open(protocolId, 41600, {2, 10});
        // Refused because the node address is still 0xF0. The exact request list below also shows
        // that the message never reached the box.
        EXPECT_EQ(SerialChannels::Queue(pwm, protocolId, message), ERR_INVALID_MSG);
        SCONFIG node{NODE_ADDRESS, 0xF1};
        SCONFIG_LIST list{1, &node};
        ASSERT_EQ(pwm.SetConfig(&list, nullptr), STATUS_NOERROR);
        // The node-address cell goes out only on PWM; PWM_PS sends an empty list.
        EXPECT_EQ(m_Box.Requests(),
                  (std::vector<Bytes>{protocolId == J1850PWM ? CellsRequest(1, 1, {{0x9000, 0xF1}})
                                                             : CellsRequest(1, 1, {})}));
        m_Box.Forget();
        ASSERT_EQ(SerialChannels::Queue(pwm, protocolId, message), STATUS_NOERROR);
        Bytes withCrc(message.begin(), message.end());
        // The CRC is computed over the five message bytes before it is appended, since the
        // argument is evaluated before push_back runs.
        withCrc.push_back(BaseProtocolChannel::J1850Crc(Of(withCrc)));
        EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{SerialChannels::Transmit(1, withCrc)}));
        // With 0xF1 in every byte the source always matches, so the length decides: 11 bytes and
        // the CRC make 12, the longest J1850 frame, and a twelfth message byte is one too many.
        EXPECT_EQ(SerialChannels::Queue(pwm, protocolId, std::vector<uint8_t>(12, 0xF1)), ERR_INVALID_MSG);
        EXPECT_EQ(SerialChannels::Queue(pwm, protocolId, std::vector<uint8_t>(11, 0xF1)), STATUS_NOERROR);
        EXPECT_EQ(SerialChannels::Queue(pwm, protocolId, std::vector<uint8_t>(11, 0xF1), 1), ERR_INVALID_MSG);
        EXPECT_EQ(SerialChannels::Queue(pwm, J1850VPW, {0x61}), ERR_MSG_PROTOCOL_ID);
    }
}

// A node address the box refuses is not taken: the table keeps the one
// before, and a message must still carry that one as its source.
TEST_F(J1850Test, PwmKeepsTheNodeAddressWhenTheBoxRefusesANewOne) {
    BasePhysicalProtocolChannel& pwm = m_Serial.Open(J1850PWM, 41600, {2, 10});
    // Set after the channel is open, because a PWM connect sends a 0x06 request of its own that
    // must succeed.
    m_Box.Answer(0x06, StatusReply(1));
    SCONFIG node{NODE_ADDRESS, 0xF1};
    SCONFIG_LIST list{1, &node};
    ASSERT_EQ(pwm.SetConfig(&list, nullptr), ERR_RESOURCE_CONFLICT);
    // The new value is stored only once the box has accepted it, so the starting value 240 is
    // still there.
    EXPECT_EQ(SerialChannels::Get(pwm, NODE_ADDRESS), 240u);
    // Shows the same through the transmit check: source 0xF1 fails and 0xF0, the address kept,
    // passes.
    EXPECT_EQ(SerialChannels::Queue(pwm, J1850PWM, {0x61, 0x6A, 0xF1, 0x01, 0x00}), ERR_INVALID_MSG);
    EXPECT_EQ(SerialChannels::Queue(pwm, J1850PWM, {0x61, 0x6A, 0xF0, 0x01, 0x00}), STATUS_NOERROR);
}

// A break makes the channel set the box back to 10400 on its own, without a call from the
// application.
TEST_F(J1850Test, VpwBreakReturnsToNormalSpeed) {
    BasePhysicalProtocolChannel& vpw = m_Serial.Open(J1850VPW, 10400, {2});
    SCONFIG rate{DATA_RATE, 41000};
    SCONFIG_LIST list{1, &rate};
    ASSERT_EQ(vpw.SetConfig(&list, nullptr), STATUS_NOERROR);
    // The snapped rate is written back into the caller's parameter, so 41000 reads 41600 after the
    // call.
    EXPECT_EQ(rate.Value, 41600u);
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{SetupRequest(1, 2, 0x0202, 41600)}));
    m_Box.Forget();

    std::vector<uint8_t> buffer;
    // Six bytes arrive and five are reported, as the last one is the CRC.
    PASSTHRU_MSG normal = SerialChannels::ReadOne(vpw, 2, 0, {0x48, 0x6B, 0x10, 0x41, 0x00, 0x55}, buffer);
    EXPECT_EQ(normal.DataLength, 5u);  // the CRC is not counted
    // A frame with flag word 0x04000000 and no data is the break. It still reaches the reader, as
    // an empty message with RX_BREAK set.
    PASSTHRU_MSG brk = SerialChannels::ReadOne(vpw, 2, 0x04000000, {}, buffer);
    EXPECT_EQ(brk.RxStatus & RX_BREAK, static_cast<unsigned long>(RX_BREAK));
    EXPECT_EQ(brk.DataLength, 0u);
    // The record was cleared before both frames, so this one setup request belongs to the break
    // and the normal message caused none.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{SetupRequest(1, 2, 0x0202, 10400)}));
    // The stored DATA_RATE stays at 41600 although the box now runs at 10400: the parameter keeps
    // what the application set.
    EXPECT_EQ(SerialChannels::Get(vpw, DATA_RATE), 41600u);
}

// The status of a lookup reply is four bytes long, high byte first; a shorter reply takes another
// path, tested at the end.
Responder LookupReply(uint32_t status) {
    return ReplyWith(BE32(status));
}

TEST_F(J1850Test, FunctionalLookupTable) {
    // The table methods belong to the PWM class, so the base reference is cast; this holds because
    // the channel was opened as J1850PWM.
    auto& pwm = static_cast<PwmProtocolChannel&>(m_Serial.Open(J1850PWM, 41600, {2, 10}));
    uint8_t two[] = {0x6A, 0x6B};
    SBYTE_ARRAY add{2, two};
    ASSERT_EQ(pwm.AddFunctMsgLookupTable(&add), STATUS_NOERROR);
    // Each change sends the whole table, with the number of addresses in the two bytes before
    // them, here 00 02.
    const Bytes both{0x40, 0x09, 0x30, 0x01, 0x01, 0x01, 0x90, 0x01, 0x00, 0x02, 0x6A, 0x6B};
    uint8_t again[] = {0x6A};
    SBYTE_ARRAY addAgain{1, again};
    // 0x6A is already present, so the table stays as it was, but the request is sent again.
    ASSERT_EQ(pwm.AddFunctMsgLookupTable(&addAgain), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{both, both}));

    m_Box.Forget();
    uint8_t absent[] = {0x6C};
    SBYTE_ARRAY remove{1, absent};
    // An address that is not in the table makes the delete fail, with the table untouched and
    // nothing sent.
    EXPECT_EQ(pwm.DeleteFromFunctMsgLookupTable(&remove), ERR_IOCTL_VALUE_NOT_SUPPORTED);
    EXPECT_EQ(pwm.FunctTable().size(), 2u);
    // An empty list is a bad value, while a missing byte pointer is a null parameter; both are
    // caught before any request.
    SBYTE_ARRAY empty{0, two}, noBytes{2, nullptr};
    EXPECT_EQ(pwm.AddFunctMsgLookupTable(&empty), ERR_IOCTL_VALUE_NOT_SUPPORTED);
    EXPECT_EQ(pwm.AddFunctMsgLookupTable(&noBytes), ERR_NULL_PARAMETER);
    EXPECT_EQ(pwm.DeleteFromFunctMsgLookupTable(&noBytes), ERR_NULL_PARAMETER);
    EXPECT_TRUE(m_Box.Requests().empty());

    std::vector<uint8_t> many(28);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<uint8_t>(0x10 + i);
    SBYTE_ARRAY fill{many.size(), many.data()};
    ASSERT_EQ(pwm.AddFunctMsgLookupTable(&fill), STATUS_NOERROR);
    // Only 0x70 would be new, giving 31 addresses, but the check adds the list as it comes: 30 + 3
    // = 33 is over the limit of 32.
    uint8_t three[] = {0x6A, 0x6B, 0x70};  // two of them present already
    SBYTE_ARRAY tooMany{3, three};
    EXPECT_EQ(pwm.AddFunctMsgLookupTable(&tooMany), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(pwm.FunctTable().size(), 30u);

    uint8_t one[] = {0x6B};
    SBYTE_ARRAY removeOne{1, one};
    m_Box.Forget();
    ASSERT_EQ(pwm.DeleteFromFunctMsgLookupTable(&removeOne), STATUS_NOERROR);
    // Byte 9 is the low byte of the count: 30 addresses less the one removed.
    EXPECT_EQ(m_Box.Requests().back().at(9), 29);

    m_Box.Answer(0x30, LookupReply(2));
    // The box refuses with status 2 and the caller gets 0xF002, yet the local table is emptied all
    // the same.
    EXPECT_EQ(pwm.ClearFunctMsgLookupTable(), 0xF002);
    EXPECT_TRUE(pwm.FunctTable().empty());
    EXPECT_EQ(m_Box.Requests().back(), (Bytes{0x40, 0x09, 0x30, 0x01, 0x01, 0x01, 0x90, 0x01, 0x00, 0x00}));

    ASSERT_EQ(pwm.AddFunctMsgLookupTable(&add), 0xF002);  // kept whatever the box says
    // A one-byte reply is too short to hold a status. The call ends with 0xF003 and, unlike after
    // a refusal, the table keeps its two addresses.
    m_Box.Answer(0x30, ReplyWith({0x00}));
    EXPECT_EQ(pwm.ClearFunctMsgLookupTable(), 0xF003);
    EXPECT_EQ(pwm.FunctTable().size(), 2u);
}

// Two threads add addresses to the table at once, one at a time: every
// address joins it, and the last request sent carries them all.
TEST_F(J1850Test, FunctionalLookupTableFromTwoThreads) {
    auto& pwm = static_cast<PwmProtocolChannel&>(m_Serial.Open(J1850PWM, 41600, {2, 10}));
    std::vector<std::thread> threads;
    // The ranges 0x10 to 0x1F and 0x20 to 0x2F do not overlap, so the 32 adds fill the table
    // exactly to its limit and none may fail.
    for (const int first : {0x10, 0x20}) {
        // first is captured by value because the loop variable changes while the thread may still
        // be running.
        threads.emplace_back([&pwm, first] {
            for (int n = 0; n < 16; ++n) {
                uint8_t address = static_cast<uint8_t>(first + n);
                SBYTE_ARRAY add{1, &address};
                EXPECT_EQ(pwm.AddFunctMsgLookupTable(&add), STATUS_NOERROR);
            }
        });
    }
    // Both threads must have ended before the table and the record are read.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(pwm.FunctTable().size(), 32u);
    const Bytes last = m_Box.Requests().back();
    // Ten header bytes and 32 addresses. If changing the table and sending it were not one step, a
    // request built from an older table could go out last and come up short.
    ASSERT_EQ(last.size(), 10u + 32u);
    EXPECT_EQ(last.at(9), 32);
}

}  // namespace
