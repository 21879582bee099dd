// The device-level information IOCTLs of the 05.00 library: answered from the
// box identity the device keeps and from fixed tables, without box traffic
// (the exchange here has no owner that could send anything).
#include <gtest/gtest.h>

#include <cstring>

#include "passthru0500/device/BoxCommandDataDeal.h"
#include "tests/Pelloran32_5.0/DeviceTestSupport.h"

namespace {

using namespace devicetest;
using pelloran50::BoxCommandDataDeal;
using pelloran50::ResourceQuery;

// Small parameter lists and queries go into the information IOCTLs of one deal object, and the
// tests compare the values, support flags and statuses that come back with tables of expected
// rows. The deal object is built on a null pointer, so its answers rest on its own tables and on
// the serial number and registered name a test sets. Those texts stay in the object between calls,
// so a test sets them before it asks. Result fields start at marker values that show whether a
// call wrote them.
class InfoIoctls : public ::testing::Test {
protected:
    // Supported starts at 7, which is neither of the two answers 0 and 1, so a call that skipped
    // the entry would show up in the comparison.
    SPARAM DeviceInfo(uint32_t parameter, uint32_t value) {
        SPARAM p{parameter, value, 7};
        SPARAM_LIST list{1, &p};
        EXPECT_EQ(m_Deal.IoctlGetDeviceInfo(0x80000001, nullptr, &list), 0);
        return p;
    }
    // The id is taken by value so that its address can serve as the IOCTL's input pointer.
    SPARAM ProtocolInfo(unsigned long protocolId, uint32_t parameter, uint32_t value) {
        SPARAM p{parameter, value, 7};
        SPARAM_LIST list{1, &p};
        EXPECT_EQ(m_Deal.IoctlGetProtocolInfo(0x80000001, &protocolId, &list), 0);
        return p;
    }

    Home m_Home{kTcpSettings};
    BoxCommandDataDeal m_Deal{nullptr};
};

TEST_F(InfoIoctls, DeviceInfoFollowsItsTable) {
    m_Deal.SetSerialNumber("123456789012");
    struct Case {
        uint32_t parameter, value, expectedValue, supported;
    };
    // The serial is read as hex text: parameter 1 takes the last seven characters (6789012),
    // parameter 73 the first five (12345). The incoming value matters in some rows: 0x10 for
    // parameter 22 becomes 0x1A, while 5 for parameter 85 is replaced by 36000. Unsupported rows
    // keep the value they came with.
    const Case cases[] = {
        {1, 0, 0x6789012, 1}, {73, 0, 0x12345, 1}, {2, 0x1, 0x10001, 1}, {82, 0, 0x10000, 1},
        {6, 0, 0x40000, 1},   {76, 0, 0x40000, 1}, {22, 0x10, 0x1A, 1},  {84, 0, 1, 1},
        {85, 5, 36000, 1},    {86, 1, 0x10001, 1}, {86, 0, 0, 0},        {87, 0x100, 0x104, 1},
        {0, 3, 3, 0},         {88, 3, 3, 0},       {7, 3, 3, 0},
    };
    for (const Case& c : cases) {
        const SPARAM p = DeviceInfo(c.parameter, c.value);
        EXPECT_EQ(p.Value, c.expectedValue) << c.parameter << " from " << c.value;
        EXPECT_EQ(p.Supported, c.supported) << c.parameter << " from " << c.value;
    }
    EXPECT_EQ(m_Deal.IoctlGetDeviceInfo(0, nullptr, nullptr), 4);
}

TEST_F(InfoIoctls, SerialFieldsThatAreNotHexOrTooShortGiveZero) {
    // In the first serial both fields hold a character that is not hex: G in the first five, Z in
    // the last seven.
    for (const char* serial : {"12G45ABCDEFZ", "1234", ""}) {
        m_Deal.SetSerialNumber(serial);
        EXPECT_EQ(DeviceInfo(1, 0).Value, 0u) << serial;
        EXPECT_EQ(DeviceInfo(73, 0).Value, 0u) << serial;
    }
    // Lower-case digits count as hex too: the first five characters, abcde, give 0xABCDE.
    m_Deal.SetSerialNumber("abcdeF123456");
    EXPECT_EQ(DeviceInfo(73, 0).Value, 0xABCDEu);
}

TEST_F(InfoIoctls, ProtocolInfoFollowsTheProtocolsTable) {
    struct Case {
        unsigned long protocolId;
        uint32_t parameter, value, expectedValue, supported;
    };
    // Three outcomes differ here. Supported still at 7 means the entry was left alone; 0 means it
    // was answered as unsupported, with the value kept (0x8008) or cleared (0x8015); 1 means
    // supported, where the value may also stay at 9.
    const Case cases[] = {
        {5, 104, 0, 64, 1},    {5, 27, 0, 1, 1},       {5, 26, 9, 9, 1},       {5, 1, 9, 9, 7},
        {5, 16, 9, 9, 1},      {0x8008, 106, 9, 9, 0}, {0x8015, 113, 9, 0, 0}, {0x8013, 110, 0, 1, 1},
        {0x200, 100, 9, 9, 1}, {0x200, 6, 0, 11, 1},   {3, 35, 9, 9, 1},       {0x8009, 1, 0, 4128, 1},
        {0x8201, 75, 9, 9, 1}, {0x8201, 76, 9, 9, 7},  {6, 2, 9, 9, 7},
    };
    for (const Case& c : cases) {
        const SPARAM p = ProtocolInfo(c.protocolId, c.parameter, c.value);
        EXPECT_EQ(p.Value, c.expectedValue)
            << std::hex << c.protocolId << " parameter " << std::dec << c.parameter;
        EXPECT_EQ(p.Supported, c.supported)
            << std::hex << c.protocolId << " parameter " << std::dec << c.parameter;
    }
    SPARAM_LIST list{0, nullptr};
    EXPECT_EQ(m_Deal.IoctlGetProtocolInfo(0, nullptr, &list), 4);
    unsigned long can = 5;
    EXPECT_EQ(m_Deal.IoctlGetProtocolInfo(0, &can, nullptr), 4);
}

TEST_F(InfoIoctls, ResourceInfoByKind) {
    struct Case {
        unsigned long kind, protocolId, connector;
        std::vector<unsigned long> pins;
        int32_t status;
        unsigned long answer;
    };
    // Pin order and count matter: for protocol 2, pins 2, 10 give 1 but 10, 2 give 0, and a third
    // pin turns the 1 of protocol 5 into 0. Status and answer are separate, so 0x8206 returns 36
    // and still answers 1.
    const Case cases[] = {
        {0, 2, 1, {10, 2}, 0, 0},
        {0, 2, 1, {2, 10}, 0, 1},
        {0, 1, 1, {2}, 0, 1},
        {0, 1, 1, {3}, 0, 0},
        {0, 5, 1, {6, 14}, 0, 1},
        {0, 5, 1, {6, 14, 3}, 0, 0},
        {0, 0x8015, 1, {1, 2, 3, 4}, 0, 1},
        {0, 0x8015, 1, {1}, 0, 0},
        {0, 0x8206, 1, {}, 36, 1},
        {0, 0x8205, 1, {}, 36, 1},
        {0, 0x8013, 1, {}, 1, 1},
        {1, 5, 1, {}, 0, 1},
        {2, 0, 1, {0}, 0, 0},
        {2, 0, 1, {6}, 0, 1},
        {2, 0, 1, {16}, 0, 0},
        {2, 0, 2, {6}, 0, 0},
        {3, 0, 1, {}, 0, 1},
    };
    for (const Case& c : cases) {
        std::vector<unsigned long> pins = c.pins;
        // Answer starts at 9, so a 0 or 1 afterwards was written by the call.
        ResourceQuery q{c.protocolId, c.connector, pins.size(), pins.empty() ? nullptr : pins.data(), 9};
        unsigned long kind = c.kind;
        EXPECT_EQ(m_Deal.IoctlGetResourceInfo(0, &kind, &q), c.status)
            << c.kind << " " << std::hex << c.protocolId;
        EXPECT_EQ(q.Answer, c.answer) << c.kind << " " << std::hex << c.protocolId;
    }
    ResourceQuery q{};
    // Kind 4 is one past the highest kind in the table. It gets the same 5 as a missing kind
    // pointer, while a missing query gives 4.
    unsigned long kind = 4;
    EXPECT_EQ(m_Deal.IoctlGetResourceInfo(0, nullptr, &q), 5);
    EXPECT_EQ(m_Deal.IoctlGetResourceInfo(0, &kind, &q), 5);
    kind = 0;
    EXPECT_EQ(m_Deal.IoctlGetResourceInfo(0, &kind, nullptr), 4);
}

TEST_F(InfoIoctls, VciTextsAreBoundedToTheCallersBuffer) {
    // The guard lies directly behind the 80 characters, so a write past the end of the text
    // changes it.
    struct Buffer {
        char text[80];
        char guard[8];
    } out;
    // The first serial fits; the second has 200 characters and must be cut to 79 so that the
    // terminator still fits into 80.
    for (const std::string& serial : {std::string("123456789012"), std::string(200, 'S')}) {
        std::memset(&out, 'g', sizeof out);
        m_Deal.SetSerialNumber(serial);
        EXPECT_EQ(m_Deal.IoctlGetVciSerialNo(0, nullptr, out.text), 0);
        EXPECT_EQ(std::string(out.text), serial.substr(0, 79));
        EXPECT_EQ(std::string(out.guard, 8), std::string(8, 'g'));
    }
    std::memset(&out, 'g', sizeof out);
    m_Deal.SetRegisteredName(std::string(100, 'N'));
    EXPECT_EQ(m_Deal.IoctlGetVciType(0, nullptr, out.text), 0);
    EXPECT_EQ(std::string(out.text), std::string(79, 'N'));
    EXPECT_EQ(std::string(out.guard, 8), std::string(8, 'g'));
    EXPECT_EQ(m_Deal.IoctlGetVciSerialNo(0, nullptr, nullptr), 4);
    EXPECT_EQ(m_Deal.IoctlGetVciType(0, nullptr, nullptr), 4);
}

// The call succeeds on a list of two entries and leaves the caller's first value at 5.
TEST_F(InfoIoctls, DeviceConfigOnlyReadsItsList) {
    SCONFIG configs[] = {{1, 5}, {2, 6}};
    SCONFIG_LIST list{2, configs};
    EXPECT_EQ(m_Deal.IoctlGetDeviceConfig(0, &list, nullptr), 0);
    EXPECT_EQ(configs[0].Value, 5u);
    EXPECT_EQ(m_Deal.IoctlGetDeviceConfig(0, nullptr, nullptr), 4);
}

}  // namespace
