// Links that logical channels set up on a CAN bus, through the exports of the
// 05.00 library loaded with dlopen, against the box simulator over loopback
// TCP: J1939 address claims that are won and lost, TP 2.0 connections set
// up, refused and torn down.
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
    }
    void TearDown() override {
        m_Api.reset();
        m_Lib.reset();
    }
    const api50::Api& A() const { return *m_Api; }
    long ConnectCan(unsigned long flags, unsigned long rate) {
        unsigned long pins[] = {6, 14};
        RESOURCE_STRUCT resources{J1962_CONNECTOR, 2, pins};
        return A().Connect(kDeviceId, CAN, flags, rate, resources, &m_Can);
    }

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
    ASSERT_EQ(ConnectCan(CAN_29BIT_ID, 250000), 0);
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

TEST_F(LogicalLinks, Tp20ConnectionIsSetUpAndTornDown) {
    ASSERT_EQ(ConnectCan(0, 500000), 0);
    unsigned long tp20 = 0;
    ASSERT_EQ(A().LogicalConnect(m_Can, TP2_0_LOGICAL, 0, nullptr, &tp20), 0);
    Bytes request{0x00, 0x00, 0x02, 0x00, 0x01, 0xC0, 0x00, 0x10, 0x00, 0x03, 0x01};
    SBYTE_ARRAY setup{request.size(), request.data()};
    ASSERT_EQ(A().Ioctl(tp20, REQUEST_CONNECTION, &setup, nullptr), 0);
    const auto [established, data] = ReadIndication(tp20, CONNECTION_ESTABLISHED | CONNECTION_LOST);
    EXPECT_EQ(established & (CONNECTION_ESTABLISHED | CONNECTION_LOST), CONNECTION_ESTABLISHED);
    // The identifier bytes, then the ECU's set-up answer (led by the
    // identifier the tester sends on).
    EXPECT_EQ(data, (Bytes{0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07, 0x40, 0xD0, 0x01}));
    // One connection per channel while it lasts.
    EXPECT_EQ(A().Ioctl(tp20, REQUEST_CONNECTION, &setup, nullptr), ERR_NOT_UNIQUE);

    Bytes wrong{0x00, 0x00, 0x03, 0x01};
    SBYTE_ARRAY wrongId{wrong.size(), wrong.data()};
    EXPECT_EQ(A().Ioctl(tp20, TEARDOWN_CONNECTION, &wrongId, nullptr), ERR_IOCTL_VALUE_NOT_SUPPORTED);
    Bytes identifier{0x00, 0x00, 0x03, 0x00};
    SBYTE_ARRAY teardown{identifier.size(), identifier.data()};
    ASSERT_EQ(A().Ioctl(tp20, TEARDOWN_CONNECTION, &teardown, nullptr), 0);
    const auto [closed, closedData] = ReadIndication(tp20, CONNECTION_ESTABLISHED | CONNECTION_LOST);
    EXPECT_EQ(closed & (CONNECTION_ESTABLISHED | CONNECTION_LOST), CONNECTION_LOST);
    EXPECT_EQ(m_Links.ConnectionRequests(), (std::vector<Bytes>{request, {0x00, 0x00, 0x07, 0x40}}));

    // Closed, the channel takes a new connection.
    ASSERT_EQ(A().Ioctl(tp20, REQUEST_CONNECTION, &setup, nullptr), 0);
    EXPECT_EQ(ReadIndication(tp20, CONNECTION_ESTABLISHED).first & CONNECTION_ESTABLISHED, CONNECTION_ESTABLISHED);
    ASSERT_EQ(A().LogicalDisconnect(tp20), 0);
}

TEST_F(LogicalLinks, RefusedTp20SetUpIsReportedLost) {
    m_Links.RefuseConnections(true);
    ASSERT_EQ(ConnectCan(0, 500000), 0);
    unsigned long tp20 = 0;
    ASSERT_EQ(A().LogicalConnect(m_Can, TP2_0_LOGICAL, 0, nullptr, &tp20), 0);
    Bytes request{0x00, 0x00, 0x02, 0x00, 0x01, 0xC0, 0x00, 0x10, 0x00, 0x03, 0x01};
    SBYTE_ARRAY setup{request.size(), request.data()};
    ASSERT_EQ(A().Ioctl(tp20, REQUEST_CONNECTION, &setup, nullptr), 0);
    const auto [status, data] = ReadIndication(tp20, CONNECTION_ESTABLISHED | CONNECTION_LOST);
    EXPECT_EQ(status & (CONNECTION_ESTABLISHED | CONNECTION_LOST), CONNECTION_LOST);
    // Nothing is open: a teardown asks the box for nothing.
    Bytes identifier{0x00, 0x00, 0x03, 0x00};
    SBYTE_ARRAY teardown{identifier.size(), identifier.data()};
    EXPECT_EQ(A().Ioctl(tp20, TEARDOWN_CONNECTION, &teardown, nullptr), 0);
    EXPECT_EQ(m_Links.ConnectionRequests(), (std::vector<Bytes>{request}));
}

}  // namespace
