// The Ethernet and IP channels and the firmware update through the exports
// of libPelloran32_5.0.so, loaded with dlopen, against the box simulator over
// loopback TCP: an Ethernet channel with one IPv4 channel, a TCP exchange and
// a UDP datagram through the simulator's echoing peer, the socket and MAC
// IOCTLs, the close paths; and a whole firmware update.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/Pelloran32_5.0/Api50.h"
#include "tests/Pelloran32_5.0/DeviceTestSupport.h"
#include "tests/support/LogReader.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BootLoaderModel.h"
#include "tools/boxsim/EthernetModel.h"

namespace {

using namespace devicetest;
using api50::kDeviceId;
using testsupport::LoadedLibrary;

class IpExports : public ::testing::Test {
protected:
    void SetUp() override {
        m_Home.WriteSettings(Settings());
        m_Eth.Install(m_Box.Sim());
        ASSERT_TRUE(m_Box.Start());
        m_Lib = std::make_unique<LoadedLibrary>(PELLORAN32_5_0_LIBRARY_PATH);
        m_Api = std::make_unique<api50::Api>(*m_Lib);
    }
    void TearDown() override {
        m_Api.reset();
        m_Lib.reset();
    }
    virtual std::string Settings() const { return kTcpSettings; }
    const api50::Api& A() const { return *m_Api; }
    void Open() {
        unsigned long id = 0;
        ASSERT_EQ(A().Open("J2534-1:Brackwell #1", &id), 0);
    }
    // The box opened, an Ethernet channel on it and its link reported up.
    unsigned long OpenEthernetWithLinkUp() {
        Open();
        unsigned long pins[] = {3, 11, 12, 13};
        unsigned long eth = 0;
        EXPECT_EQ(
            A().Connect(kDeviceId, ETHERNET, 0, 100000000, RESOURCE_STRUCT{J1962_CONNECTOR, 4, pins}, &eth),
            0);
        EXPECT_TRUE(m_Eth.SendLinkState(m_Box.Sim(), true));
        EXPECT_TRUE(WaitUntil([&] { return LinkStatus(eth) == 1; }));
        return eth;
    }
    // The box in mode 0, staying so after its resets, with its boot loader.
    boxsim::BootLoaderModel InstallBootLoader() {
        auto settings = Box::Settings(0);
        settings.modeAfterReset = 0;
        m_Box.Model().Set(settings);
        boxsim::BootLoaderModel bootLoader(m_Box.Model());
        bootLoader.Install(m_Box.Sim());
        return bootLoader;
    }
    unsigned long LinkStatus(unsigned long channelId) {
        SCONFIG status{ETH_LINK_STATUS, 9};
        SCONFIG_LIST list{1, &status};
        EXPECT_EQ(A().Ioctl(channelId, GET_CONFIG, &list, nullptr), 0);
        return status.Value;
    }

    testsupport::TestHome m_Home;
    Box m_Box;
    boxsim::EthernetModel m_Eth;
    std::unique_ptr<LoadedLibrary> m_Lib;
    std::unique_ptr<api50::Api> m_Api;
};

TEST_F(IpExports, TcpAndUdpThroughAnEthernetChannel) {
    Open();
    unsigned long pins[] = {3, 11, 12, 13};
    unsigned long eth = 0;
    ASSERT_EQ(A().Connect(kDeviceId, ETHERNET, 0, 100000000, RESOURCE_STRUCT{J1962_CONNECTOR, 4, pins}, &eth),
              0);
    EXPECT_EQ(LinkStatus(eth), 0u);
    SCONFIG notHeld{LOOPBACK, 9};
    SCONFIG_LIST notHeldList{1, &notHeld};
    EXPECT_EQ(A().Ioctl(eth, GET_CONFIG, &notHeldList, nullptr), ERR_IOCTL_PARAM_ID_NOT_SUPPORTED);
    EXPECT_EQ(notHeld.Value, 9u);
    ASSERT_TRUE(m_Eth.SendLinkState(m_Box.Sim(), true));
    ASSERT_TRUE(WaitUntil([&] { return LinkStatus(eth) == 1; }));

    uint8_t macBytes[6] = {};
    SBYTE_ARRAY mac{0, macBytes};
    ASSERT_EQ(A().Ioctl(eth, GET_MAC_ADDRESS, nullptr, &mac), 0);
    EXPECT_EQ(Bytes(macBytes, macBytes + 6), (Bytes{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30}));
    mac.NumOfBytes = 6;
    EXPECT_EQ(A().Ioctl(eth, SET_MAC_ADDRESS, &mac, nullptr), 0x1000B);  // the link is up

    IP4_CHANNEL_DESCRIPTOR address{1, 0, {}, {}, {}};
    unsigned long ipv4 = 0;
    ASSERT_EQ(A().LogicalConnect(eth, IP4_LOGICAL, 0, &address, &ipv4), 0);
    unsigned long second = 0;
    EXPECT_EQ(A().LogicalConnect(eth, IP4_LOGICAL, 0, &address, &second), ERR_EXCEEDED_LIMIT);

    TCP_CLIENT_CHANNEL_DESCRIPTOR tcpAt{50000, 13400, {192, 168, 100, 5}};
    unsigned long tcp = 0;
    ASSERT_EQ(A().LogicalConnect(ipv4, TCP_CLIENT_LOGICAL, 0, &tcpAt, &tcp), 0);
    Bytes request = {0x02, 0xFD, 0x80, 0x01, 0x00, 0x00, 0x00, 0x04, 0x0E, 0x00, 0x10, 0x01};
    PASSTHRU_MSG out{};
    out.ProtocolID = TCP_CLIENT_LOGICAL;
    out.DataBuffer = request.data();
    out.DataBufferSize = static_cast<unsigned long>(request.size());
    out.DataLength = out.DataBufferSize;
    unsigned long count = 1;
    ASSERT_EQ(A().QueueMsgs(tcp, &out, &count), 0);
    EXPECT_EQ(count, request.size());
    uint8_t buffer[64];
    PASSTHRU_MSG in{};
    in.DataBuffer = buffer;
    in.DataBufferSize = sizeof buffer;
    count = request.size();
    ASSERT_EQ(A().ReadMsgs(tcp, &in, &count, 2000), 0);
    EXPECT_EQ(Bytes(buffer, buffer + count), request);
    unsigned long state = 9;
    ASSERT_EQ(A().Ioctl(tcp, GET_SOCKET_STATE, nullptr, &state), 0);
    EXPECT_EQ(state, 2u);

    UDP_CHANNEL_DESCRIPTOR udpAt{13400};
    unsigned long udp = 0;
    ASSERT_EQ(A().LogicalConnect(ipv4, UDP_LOGICAL, 0, &udpAt, &udp), 0);
    Bytes datagram = {192, 168, 100, 5, 0x34, 0x58, 0xAA, 0xBB};
    out.ProtocolID = UDP_LOGICAL;
    out.DataBuffer = datagram.data();
    out.DataBufferSize = out.DataLength = static_cast<unsigned long>(datagram.size());
    count = 1;
    ASSERT_EQ(A().QueueMsgs(udp, &out, &count), 0);
    count = 1;
    ASSERT_EQ(A().ReadMsgs(udp, &in, &count, 2000), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(Bytes(buffer, buffer + in.DataLength), datagram);

    // A socket goes on its own, the IPv4 channel with the rest, then the
    // Ethernet channel.
    EXPECT_EQ(A().LogicalDisconnect(tcp), 0);
    EXPECT_EQ(A().LogicalDisconnect(tcp), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(A().LogicalDisconnect(ipv4), 0);
    EXPECT_EQ(A().QueueMsgs(udp, &out, &count), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(A().Disconnect(eth), 0);
    EXPECT_EQ(A().Close(kDeviceId), 0);
}

// The Ethernet channel's own ChannelID names itself as the parent of a
// logical disconnect: that takes its IPv4 channel (and the sockets) down and
// leaves the Ethernet channel in place; the ChannelIDs that went name
// nothing, also once a new IPv4 channel is there.
TEST_F(IpExports, LogicalDisconnectOfTheEthernetChannelTakesItsIpv4ChannelDown) {
    const unsigned long eth = OpenEthernetWithLinkUp();
    EXPECT_EQ(A().LogicalDisconnect(eth), ERR_INVALID_CHANNEL_ID);  // no IPv4 channel yet
    IP4_CHANNEL_DESCRIPTOR address{1, 0, {}, {}, {}};
    unsigned long ipv4 = 0;
    ASSERT_EQ(A().LogicalConnect(eth, IP4_LOGICAL, 0, &address, &ipv4), 0);
    TCP_CLIENT_CHANNEL_DESCRIPTOR tcpAt{50000, 13400, {192, 168, 100, 5}};
    unsigned long tcp = 0;
    ASSERT_EQ(A().LogicalConnect(ipv4, TCP_CLIENT_LOGICAL, 0, &tcpAt, &tcp), 0);

    EXPECT_EQ(A().LogicalDisconnect(eth), 0);
    EXPECT_EQ(LinkStatus(eth), 1u);  // the Ethernet channel and its ChannelID stay
    unsigned long again = 0;
    ASSERT_EQ(A().LogicalConnect(eth, IP4_LOGICAL, 0, &address, &again), 0);
    unsigned long newTcp = 0;
    ASSERT_EQ(A().LogicalConnect(again, TCP_CLIENT_LOGICAL, 0, &tcpAt, &newTcp), 0);
    unsigned long state = 9;
    EXPECT_EQ(A().Ioctl(tcp, GET_SOCKET_STATE, nullptr, &state), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(A().LogicalDisconnect(tcp), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(A().LogicalDisconnect(ipv4), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(A().Ioctl(newTcp, GET_SOCKET_STATE, nullptr, &state), 0);
    EXPECT_EQ(A().LogicalDisconnect(again), 0);
    EXPECT_EQ(A().Disconnect(eth), 0);
}

// With the log on, PassThruLogicalConnect writes each field of the IPv4, TCP
// and UDP descriptors it is given.
class IpExportsLogged : public IpExports {
protected:
    std::string Settings() const override {
        return "[Settings]\nTransferType=1\nAddr=16777343\nPrintf=0\nLogFile=1\nLogFilePath=C:"
               "\\Kestrune\\Log\n";
    }
};

TEST_F(IpExportsLogged, LogicalConnectLogsTheFieldsOfEachDescriptor) {
    const unsigned long eth = OpenEthernetWithLinkUp();
    IP4_CHANNEL_DESCRIPTOR address{1, 700, {192, 168, 100, 7}, {255, 255, 255, 0}, {192, 168, 100, 1}};
    unsigned long ipv4 = 0;
    ASSERT_EQ(A().LogicalConnect(eth, IP4_LOGICAL, 0, &address, &ipv4), 0);
    TCP_CLIENT_CHANNEL_DESCRIPTOR tcpAt{50000, 13400, {192, 168, 100, 5}};
    unsigned long tcp = 0;
    ASSERT_EQ(A().LogicalConnect(ipv4, TCP_CLIENT_LOGICAL, 0, &tcpAt, &tcp), 0);
    UDP_CHANNEL_DESCRIPTOR udpAt{13401};
    unsigned long udp = 0;
    ASSERT_EQ(A().LogicalConnect(ipv4, UDP_LOGICAL, 0, &udpAt, &udp), 0);
    EXPECT_EQ(A().Close(kDeviceId), 0);
    m_Api.reset();
    m_Lib.reset();  // the log is complete once the library is gone

    const std::vector<std::string> lines =
        testsupport::ReadScrambledLogs(m_Home.LogFolder(), testsupport::kDefaultLogKey);
    for (const char* field :
         {"AddressType :0x00000001", "TimeoutMs :0x000002bc", "IPHostAddress :c0 a8 64 07 ",
          "IPSubnetMask :ff ff ff 00 ", "IPDefaultGateway :c0 a8 64 01 ", "LocalPort :0x0000c350",
          "RemotePort :0x00003458", "IP4RemoteAddress :c0 a8 64 05 ", "SourcePort :0x00003459"}) {
        const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= std::strlen(field) &&
                   line.compare(line.size() - std::strlen(field), std::string::npos, field) == 0;
        });
        EXPECT_TRUE(logged) << field;
    }
}

TEST_F(IpExports, NdisConnectSwitchesTheActivationLine) {
    Open();
    unsigned long pins[] = {3, 11, 12, 13};
    unsigned long ndis = 0;
    ASSERT_EQ(A().Connect(kDeviceId, ETHERNET_NDIS, 0x10000, 100000000,
                          RESOURCE_STRUCT{J1962_CONNECTOR, 4, pins}, &ndis),
              0);
    NDIS_ADAPTER_INFO info{};
    ASSERT_EQ(A().Ioctl(ndis, GET_NDIS_ADAPTER_INFO, nullptr, &info), 0);
    EXPECT_EQ(info.Activation, 1u);
    EXPECT_EQ(m_Box.Model().DoipMode(), 1u);
    EXPECT_EQ(A().Disconnect(ndis), 0);
}

TEST_F(IpExports, FirmwareUpdateFlashesTheBox) {
    const boxsim::BootLoaderModel bootLoader = InstallBootLoader();
    const std::string image(4097, 'x');
    const auto first = m_Home.Base() / "first.bin";
    testsupport::WriteFileText(first, image);
    testsupport::WriteFileText(m_Home.DataRoot() / "config" / "config.ini",
                               "[Info]\nFirmwareSN=\nFirmwareVersion=\n");

    EXPECT_EQ(A().FirmwareUpdate(first.c_str(), "/nonexistent"), 0);

    const auto transfers = bootLoader.Transfers();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].image, Bytes(image.begin(), image.end()));
    EXPECT_TRUE(transfers[0].verified);
    EXPECT_EQ(testsupport::ReadFileText(m_Home.DataRoot() / "config" / "config.ini"),
              "[Info]\nFirmwareSN=987654321012\nFirmwareVersion=23.12\n");
    // Nothing of the update outlives the call; a missing image says so.
    EXPECT_EQ(A().FirmwareUpdate("/nonexistent", nullptr), 3);
}

// The boot loader's token reply must hold the five token bytes and its
// checksum; one byte short, the checksum would go back as the token's last
// byte, so the update stops at the token read.
TEST_F(IpExports, FirmwareUpdateStopsAtATokenReplyWithoutItsLastByte) {
    InstallBootLoader();
    m_Box.Sim().SetHandler(0x25, 0x02, [](const boxsim::Frame& request) {
        return std::vector<boxsim::Frame>{boxsim::Reply(request, {0x02, 0x3A, 0x5C, 0x7E})};
    });
    const auto first = m_Home.Base() / "first.bin";
    testsupport::WriteFileText(first, std::string(100, 'x'));

    EXPECT_EQ(A().FirmwareUpdate(first.c_str(), "/nonexistent"), 0x2502);
    EXPECT_FALSE(m_Box.Requests(0x25, 0x02).empty());
    EXPECT_TRUE(m_Box.Requests(0x25, 0x03).empty());
}

}  // namespace
