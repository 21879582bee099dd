// The IOCTLs that only channels of one class answer: which channel answers,
// and the refusal each other channel gets.
#include "passthru0500/channels/ChannelClassIoctls.h"

#include <gtest/gtest.h>

#include "passthru0500/channels/TP20Channels.h"
#include "tests/Pelloran32_5.0/SerialTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using namespace channeltest;

// One row asks one IOCTL of one kind of channel. nullInput makes both pointers null, so a row with
// it shows whether the null check or another rule decides; status is the exact return value
// expected, and 0 also stands for calls that are accepted without doing anything.
struct ClassCase {
    const char* name;
    uint32_t protocolId;  // the channel asked
    uint32_t ioctlId;
    bool nullInput;
    int32_t status;
};

// Each row gets a fresh box and fresh channels, so no row sees the state another one left.
class ChannelClassIoctls : public ::testing::TestWithParam<ClassCase> {
protected:
    // The body of a destructor runs before the members are destroyed, so the release by box
    // address happens while m_Box and the channels of m_Serial still exist.
    ~ChannelClassIoctls() override { ReleaseDeviceCanChannels(&m_Box); }

    testsupport::TestHome m_Home;
    BoxStandIn m_Box;
    // Has to stay below m_Box: members are built in order of declaration, and this one takes the
    // box in its initialiser.
    SerialChannels m_Serial{m_Box};
};

TEST_P(ChannelClassIoctls, RefusalOrAnswer) {
    const ClassCase& c = GetParam();
    BasePhysicalProtocolChannel& channel = m_Serial.Make(c.protocolId);
    // The J1850PWM rows run on a channel connected at 41600 on pins 2 and 10. The other protocols
    // are asked straight after Make, as their expected results need no connect here.
    if (c.protocolId == J1850PWM)
        SerialChannels::Connect(channel, 41600, {2, 10});
    uint8_t bytes[11] = {};
    // The length of 1 matters: it is what RequestWrongLength is refused for, while the TP 2.0 test
    // below passes 11 bytes and gets past that check.
    SBYTE_ARRAY array{1, bytes};
    SBYTE_ARRAY out{2, bytes};
    std::vector<uint8_t> data{0x00, 0x00, 0x01, 0x00};
    PASSTHRU_MSG msg{};
    msg.DataBuffer = data.data();
    msg.DataLength = msg.DataBufferSize = data.size();
    void* input = nullptr;
    void* output = nullptr;
    if (!c.nullInput) {
        // The pointers go in as void*, so the compiler can't catch a wrong type. FAST_INIT and
        // NS_AUTO_CHANGE_MSG get a PASSTHRU_MSG, the other IOCTLs an SBYTE_ARRAY.
        const bool message = c.ioctlId == FAST_INIT || c.ioctlId == NS_AUTO_CHANGE_MSG;
        input = message ? static_cast<void*>(&msg) : static_cast<void*>(&array);
        output = message ? static_cast<void*>(&msg) : static_cast<void*>(&out);
    }
    EXPECT_EQ(RunChannelClassIoctl(channel, c.ioctlId, input, output), c.status);
}

// Pairs of rows fix the order of the checks: PROTECT_J1939_ADDR on CAN gives ERR_NULL_PARAMETER
// for null but ERR_DEVICE_NOT_CONNECTED for an array, so null is tested before the class.
// LookupTableClear passes null and still gets 0, as clearing needs no input. The names become test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelClassIoctls,
    ::testing::Values(
        ClassCase{"FiveBaudOnCanDoesNothing", CAN, FIVE_BAUD_INIT, false, 0},
        ClassCase{"FiveBaudNull", ISO9141, FIVE_BAUD_INIT, true, ERR_NULL_PARAMETER},
        ClassCase{"FastInitOnPinSelectableDoesNothing", ISO9141_PS, FAST_INIT, false, 0},
        ClassCase{"LookupTableOnPwmPs", J1850PWM_PS, CLEAR_FUNCT_MSG_LOOKUP_TABLE, false,
                  ERR_DEVICE_NOT_CONNECTED},
        ClassCase{"LookupTableOnVpw", J1850VPW, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, false,
                  ERR_DEVICE_NOT_CONNECTED},
        ClassCase{"LookupTableNullArray", J1850PWM, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, true, ERR_NULL_PARAMETER},
        ClassCase{"LookupTableClear", J1850PWM, CLEAR_FUNCT_MSG_LOOKUP_TABLE, true, 0},
        ClassCase{"ProtectOnCan", CAN, PROTECT_J1939_ADDR, false, ERR_DEVICE_NOT_CONNECTED},
        ClassCase{"ProtectNull", CAN, PROTECT_J1939_ADDR, true, ERR_NULL_PARAMETER},
        ClassCase{"RequestWrongLength", CAN, REQUEST_CONNECTION, false, ERR_IOCTL_VALUE_NOT_SUPPORTED},
        ClassCase{"TeardownOnCan", CAN, TEARDOWN_CONNECTION, false, ERR_DEVICE_NOT_CONNECTED},
        ClassCase{"AutoChangeOnCan", CAN, NS_AUTO_CHANGE_MSG, false, ERR_INVALID_CHANNEL_ID},
        ClassCase{"AutoChangeOnSingleWire", SW_CAN_PS, NS_AUTO_CHANGE_MSG, false, 0},
        ClassCase{"OtherIoctl", CAN, 0x8888, false, ERR_NOT_SUPPORTED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelClassIoctlsTp20, RequestConnectionChecksTheCarrierAndItsConnections) {
    testsupport::TestHome home;
    BoxStandIn box;
    CanChannels channels(box);
    CanGeneralParameConfig& can = channels.Open(CAN, 1, 500000, 6, 14);
    auto& carrier = static_cast<TP20VirtualChannel&>(channels.Make(TP2_0_LOGICAL, 2));
    // The carrier is given slot 0 of the open CAN channel before its own connect, which uses the
    // same rate and pins.
    carrier.SetCanTableSlot(0, can.CanTableSlot(0));
    ASSERT_EQ(CanChannels::Connect(carrier, 500000, 6, 14), STATUS_NOERROR);
    unsigned long first = 0, second = 0;
    ASSERT_EQ(carrier.LogicalConnect(TP2_0_LOGICAL, 0, nullptr, &first), STATUS_NOERROR);
    ASSERT_EQ(carrier.LogicalConnect(TP2_0_LOGICAL, 0, nullptr, &second), STATUS_NOERROR);
    // The low 16 bits of the ID from LogicalConnect select the logical channel within its carrier.
    BaseProtocolChannel& one = *carrier.GetLogicalChannel(first & 0xFFFF);
    BaseProtocolChannel& two = *carrier.GetLogicalChannel(second & 0xFFFF);

    uint8_t request[11] = {0x00, 0x00, 0x02, 0x00, 0x01, 0xC0, 0x00, 0x10, 0x00, 0x03, 0x01};
    SBYTE_ARRAY array{11, request};
    // The same well-formed request is refused by the CAN channel and taken by a logical channel,
    // so the class of the channel makes the difference, not the bytes.
    EXPECT_EQ(RunChannelClassIoctl(can, REQUEST_CONNECTION, &array, nullptr), ERR_DEVICE_NOT_CONNECTED);
    ASSERT_EQ(RunChannelClassIoctl(one, REQUEST_CONNECTION, &array, nullptr), STATUS_NOERROR);
    // The sibling channel repeats the request that the first one already holds, hence
    // ERR_NOT_UNIQUE.
    EXPECT_EQ(RunChannelClassIoctl(two, REQUEST_CONNECTION, &array, nullptr), ERR_NOT_UNIQUE);
    // array points at this buffer, so changing byte 9 from 0x03 to 0x04 alters the next request.
    // That one byte is enough for the second channel to be accepted.
    request[9] = 0x04;
    EXPECT_EQ(RunChannelClassIoctl(two, REQUEST_CONNECTION, &array, nullptr), STATUS_NOERROR);
    // There is no fixture here to do it, and box is a local: the release has to come before the
    // end of the scope.
    ReleaseDeviceCanChannels(&box);
}

}  // namespace
