// J1708, J2610 and SCI channels: connect rules, rates, cells, checksums and
// SET_CONFIG.
#include "passthru0500/channels/SerialBusChannels.h"

#include <gtest/gtest.h>

#include "tests/Pelloran32_5.0/SerialTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using namespace channeltest;

class SerialBusTest : public ::testing::Test {
protected:
    testsupport::TestHome m_Home;
    BoxStandIn m_Box;
    // Has to follow m_Box, from which it is initialised: members are built in declaration order
    // and destroyed in reverse, so the box outlives the channels.
    SerialChannels m_Serial{m_Box};
};

struct BusConnect {
    // Used as the gtest case name, so it must be unique in the table and free of spaces and
    // punctuation.
    const char* name;
    uint32_t protocolId, flags, rate, connector;
    std::vector<unsigned long> pins;
    int32_t status;
    // Compared only when status is STATUS_NOERROR; refused rows put 0 in both. On connector 1 the
    // pin word has the first pin in the high byte, so pins 12 and 13 give 0x0C0D.
    uint32_t keptRate, pinWord;
};

class BusConnectRules : public SerialBusTest, public ::testing::WithParamInterface<BusConnect> {};

TEST_P(BusConnectRules, StatusRateAndPins) {
    const BusConnect& c = GetParam();
    BasePhysicalProtocolChannel& channel = m_Serial.Make(c.protocolId, c.flags);
    EXPECT_EQ(SerialChannels::Connect(channel, c.rate, c.pins, c.connector), c.status);
    if (c.status == STATUS_NOERROR) {
        // The kept rate can differ from the requested one: J1708 asked for 19000 settles on 19200,
        // and the setup request below must carry 19200 as well.
        EXPECT_EQ(channel.BaudRate(), c.keptRate);
        EXPECT_EQ(channel.PinWord(), c.pinWord);
        EXPECT_EQ(m_Box.Requests().back(), SetupRequest(1, static_cast<uint8_t>(channel.BoxProtocolCode()),
                                                        static_cast<uint16_t>(c.pinWord), c.keptRate));
    }
}

// Rows sit next to their near misses. Flag 0x200 is accepted for J1708 but refused for J2610, and
// J2610 takes pins 7 and 6 only in that order. On connector 0x10004 the pin numbers are
// translated, not copied: pins 3 and 4 become 0x02 and 0x0F.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusConnectRules,
    ::testing::Values(
        BusConnect{"J1708AuxConnector", J1708_PS, 0, 9600, 0x10004, {3, 4}, 0, 9600, 0x020F},
        BusConnect{"J1708J1962", J1708_PS, 0x200, 19000, 1, {12, 13}, 0, 19200, 0x0C0D},
        BusConnect{"J1708OnePin", J1708_PS, 0, 9600, 1, {12}, ERR_NULL_PARAMETER, 0, 0},
        BusConnect{"J1708OtherRate", J1708_PS, 0, 10400, 1, {12, 13}, ERR_BAUDRATE_NOT_SUPPORTED, 0, 0},
        BusConnect{"J2610Pins", J2610, 0, 62500, 1, {7, 6}, 0, 62500, 0x0706},
        BusConnect{"J2610PinsSwapped", J2610, 0, 62500, 1, {6, 7}, ERR_RESOURCE_CONFLICT, 0, 0},
        BusConnect{"J2610SamePin", J2610, 0, 62500, 1, {15, 15}, ERR_RESOURCE_CONFLICT, 0, 0},
        BusConnect{"J2610TooSlow", J2610, 0, 5, 1, {7, 6}, ERR_BAUDRATE_NOT_SUPPORTED, 0, 0},
        BusConnect{"J2610Flags", J2610, 0x200, 62500, 1, {7, 6}, ERR_FLAG_NOT_SUPPORTED, 0, 0},
        BusConnect{"SciB", 9, 0, 7812, 1, {14, 12}, 0, 7812, 0x0E0C}),
    [](const auto& info) { return std::string(info.param.name); });

// The checksum byte makes the whole message add up to zero modulo 256: 0x80 + 0x00 + 0x05 is 0x85,
// and its negation is 0x7B. Sending appends that byte and reading checks and removes it.
TEST_F(SerialBusTest, J1708NegatedSumBothWays) {
    BasePhysicalProtocolChannel& bus = m_Serial.Open(J1708_PS, 9600, {12, 13});
    ASSERT_EQ(SerialChannels::Queue(bus, J1708_PS, {0x80, 0x00, 0x05}), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{SerialChannels::Transmit(25, {0x80, 0x00, 0x05, 0x7B})}));
    EXPECT_EQ(SerialChannels::Queue(bus, J1708_PS, {}), ERR_INVALID_MSG);
    EXPECT_EQ(SerialChannels::Queue(bus, J2610, {0x80}), ERR_MSG_PROTOCOL_ID);

    std::vector<uint8_t> buffer;
    // Four bytes arrive but the length is 3, because the checksum is not handed to the caller.
    EXPECT_EQ(SerialChannels::ReadOne(bus, 25, 0, {0x80, 0x00, 0x05, 0x7B}, buffer).DataLength, 3u);
    // With 0x7C the sum is 0x101 rather than 0x100, so the message is dropped and the helper shows
    // 0xFFFF in place of a length.
    EXPECT_EQ(SerialChannels::ReadOne(bus, 25, 0, {0x80, 0x00, 0x05, 0x7C}, buffer).DataLength, 0xFFFFu);
}

struct BusConfig {
    const char* name;
    uint32_t protocolId, rate;
    std::vector<unsigned long> pins;
    std::vector<SCONFIG> params;
    int32_t status;
    std::vector<Bytes> sent;
    // Read back after SetConfig, also when it was refused: a collision delay of 9 is rejected and
    // the value stays 0.
    uint32_t readId, readValue;
};

class BusSetConfig : public SerialBusTest, public ::testing::WithParamInterface<BusConfig> {};

TEST_P(BusSetConfig, SendsAndStores) {
    // Copied because SCONFIG_LIST takes a pointer to mutable SCONFIG entries, while GetParam
    // returns a const reference. The copy must live as long as the list that points into it.
    BusConfig c = GetParam();
    BasePhysicalProtocolChannel& channel = m_Serial.Open(c.protocolId, c.rate, c.pins);
    SCONFIG_LIST list{static_cast<unsigned long>(c.params.size()), c.params.data()};
    EXPECT_EQ(channel.SetConfig(&list, nullptr), c.status);
    // Compares the full record in order, so an extra request fails too. An empty list means that
    // the setting is kept in the library or refused without asking the box.
    EXPECT_EQ(m_Box.Requests(), c.sent);
    EXPECT_EQ(SerialChannels::Get(channel, c.readId), c.readValue);
}

// Timings are multiplied by 1000 on the way to the box: T1_MAX 30 goes out as cell 0x01C2 (450)
// with value 0x7530 (30000), yet reads back as 30. Where a timing and a rate are set together, the
// cells request is expected before the setup request.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusSetConfig,
    ::testing::Values(BusConfig{"J1708CollisionDelayStaysHere",
                                J1708_PS,
                                9600,
                                {12, 13},
                                {{COLLISION_DELAY, 8}},
                                0,
                                {},
                                COLLISION_DELAY,
                                8},
                      BusConfig{"J1708CollisionDelayTooLong",
                                J1708_PS,
                                9600,
                                {12, 13},
                                {{COLLISION_DELAY, 9}},
                                ERR_IOCTL_VALUE_NOT_SUPPORTED,
                                {},
                                COLLISION_DELAY,
                                0},
                      BusConfig{"J1708Rate",
                                J1708_PS,
                                9600,
                                {12, 13},
                                {{DATA_RATE, 38000}},
                                0,
                                {SetupRequest(1, 25, 0x0C0D, 38400)},
                                DATA_RATE,
                                38400},
                      BusConfig{"J2610T1",
                                J2610,
                                62500,
                                {7, 6},
                                {{T1_MAX, 30}},
                                0,
                                {{0x40, 0x09, 0x06, 0x01, 0x07, 0x01, 0x01, 0xC2, 0x00, 0x00, 0x75, 0x30}},
                                T1_MAX,
                                30},
                      BusConfig{"J2610RateAndTiming",
                                J2610,
                                62500,
                                {7, 6},
                                {{T5_MIN, 200}, {DATA_RATE, 10000}},
                                0,
                                {CellsRequest(1, 7, {{458, 200000}}), SetupRequest(1, 7, 0x0706, 10000)},
                                DATA_RATE,
                                10000},
                      BusConfig{"SciRate",
                                8,
                                62500,
                                {7, 6},
                                {{DATA_RATE, 7812}},
                                0,
                                {SetupRequest(1, 8, 0x0706, 7812)},
                                DATA_RATE,
                                7812},
                      BusConfig{"SciLoopbackFixed",
                                10,
                                62500,
                                {7, 6},
                                {{LOOPBACK, 1}},
                                ERR_IOCTL_VALUE_NOT_SUPPORTED,
                                {},
                                LOOPBACK,
                                0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialBusTest, SciAnswersItsConnectRateAndSendsItsTimings) {
    BasePhysicalProtocolChannel& sci = m_Serial.Make(8);
    ASSERT_EQ(SerialChannels::Connect(sci, 62500, {7, 6}), STATUS_NOERROR);
    // The request at index 1 carries all six cells together, and their order counts because whole
    // requests are compared.
    EXPECT_EQ(m_Box.Requests().at(1),
              CellsRequest(
                  1, 8, {{148, 0}, {450, 20000}, {452, 100000}, {454, 50000}, {456, 20000}, {458, 100000}}));
    EXPECT_EQ(SerialChannels::Get(sci, DATA_RATE), 62500u);
}

}  // namespace
