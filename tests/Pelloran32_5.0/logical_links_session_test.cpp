// Links that logical channels set up on a CAN bus, through the exports of the
// 05.00 library loaded with dlopen, against the box simulator over loopback
// TCP: J1939 address claims that are won and lost.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/Pelloran32_5.0/Api50.h"
#include "tests/Pelloran32_5.0/DeviceTestSupport.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/LogicalLinkModel.h"

namespace {

using namespace devicetest;
using api50::kDeviceId;
using testsupport::LoadedLibrary;

constexpr unsigned long kClaimed = 0x10000;
constexpr unsigned long kLost = 0x20000;

class LogicalLinks : public ::testing::Test {
protected:
    void SetUp() override {
        m_Home.WriteSettings(kTcpSettings);
        m_Links.Install(m_Box.Sim());
        ASSERT_TRUE(m_Box.Start());
        m_Lib = std::make_unique<LoadedLibrary>(PELLORAN32_5_0_LIBRARY_PATH);
        m_Api = std::make_unique<api50::Api>(*m_Lib);
        unsigned long id = 0;
        ASSERT_EQ(A().Open("J2534-1:Brackwell #1", &id), 0);
        unsigned long pins[] = {6, 14};
        RESOURCE_STRUCT resources{J1962_CONNECTOR, 2, pins};
        ASSERT_EQ(A().Connect(kDeviceId, CAN, CAN_29BIT_ID, 250000, resources, &m_Can), 0);
    }
    void TearDown() override {
        m_Api.reset();
        m_Lib.reset();
    }
    const api50::Api& A() const { return *m_Api; }

    // Reads until a message with one of `statusBits` comes; its RxStatus and
    // data, or 0 and nothing after a few empty reads.
    std::pair<unsigned long, Bytes> ReadIndication(unsigned long channelId, unsigned long statusBits) {
        uint8_t buffer[64];
        for (int reads = 0; reads < 10; ++reads) {
            PASSTHRU_MSG in{};
            in.DataBuffer = buffer;
            in.DataBufferSize = sizeof buffer;
            unsigned long count = 1;
            if (A().ReadMsgs(channelId, &in, &count, 500) != 0 || count == 0)
                continue;
            if ((in.RxStatus & statusBits) != 0)
                return {in.RxStatus, Bytes(buffer, buffer + in.DataLength)};
        }
        return {0, {}};
    }

    testsupport::TestHome m_Home;
    Box m_Box;
    boxsim::LogicalLinkModel m_Links;
    std::unique_ptr<LoadedLibrary> m_Lib;
    std::unique_ptr<api50::Api> m_Api;
    unsigned long m_Can = 0;
};

TEST_F(LogicalLinks, J1939AddressClaimIsWonOrLost) {
    struct Claim {
        const char* what;
        uint8_t address;
        bool held;  // another node holds the address
        unsigned long status;
    };
    const Claim claims[] = {{"free address", 0xF9, false, kClaimed}, {"held address", 0x80, true, kLost}};
    const Bytes name{0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    for (const Claim& claim : claims) {
        SCOPED_TRACE(claim.what);
        if (claim.held)
            m_Links.HoldAddress(claim.address);
        unsigned long j1939 = 0;
        ASSERT_EQ(A().LogicalConnect(m_Can, J1939_LOGICAL, CAN_29BIT_ID, nullptr, &j1939), 0);
        Bytes array{claim.address};
        array.insert(array.end(), name.begin(), name.end());
        SBYTE_ARRAY input{array.size(), array.data()};
        ASSERT_EQ(A().Ioctl(j1939, PROTECT_J1939_ADDR, &input, nullptr), 0);
        const auto [status, data] = ReadIndication(j1939, kClaimed | kLost);
        EXPECT_EQ(status & (kClaimed | kLost), claim.status);
        EXPECT_EQ(data, Bytes{claim.address});
        EXPECT_EQ(m_Links.Claims().back(), claim.address);
        ASSERT_EQ(A().LogicalDisconnect(j1939), 0);
    }
}

}  // namespace
