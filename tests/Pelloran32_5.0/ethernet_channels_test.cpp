// The Ethernet and IP channels against the box simulator over a real
// loopback connection: NDIS activation, the Ethernet connect bytes, MAC and
// link configuration, the link flag from the box's notifications, one IPv4
// channel, TCP and UDP traffic through the simulator's echoing peer, the
// TCP stream buffer as a reader sees it, and the ways a socket closes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "passthru0500/channels/EthernetChannels.h"
#include "passthru0500/channels/IpChannels.h"
#include "passthru0500/device/GenericDevice.h"
#include "platform/AdapterList.h"
#include "tests/Pelloran32_5.0/DeviceTestSupport.h"
#include "tools/boxsim/EthernetModel.h"

namespace {

using namespace devicetest;
using boxsim::EthernetModel;
using boxsim::Frame;
using pelloran50::EthernetNdisProtocolChannel;
using pelloran50::EthernetProtocolChannel;
using pelloran50::IpSocketChannel;
using pelloran50::Ipv4ProtocolChannel;
using pelloran50::TcpProtocolChannel;
using pelloran50::UdpProtocolChannel;

// All four pins are passed on connect. The first two on their own are one of the refused cases
// further down, because the connect also expects pins 12 and 13.
constexpr unsigned long kPins3And11[] = {3, 11, 12, 13};

// Hands the device's 7E frames to the Ethernet channel under test.
class IpTable : public pelloran50::IDeviceChannelTable {
public:
    // Atomic because the test thread sets and clears it while DeliverDataFrame reads it for frames
    // that the device's workers bring in.
    std::atomic<EthernetProtocolChannel*> ethernet{nullptr};
    void DeliverDataFrame(const pelloran50::ByteBuffer& frame) override {
        // Loads the pointer once, so the null test and the call see the same value. Frames that
        // come before the channel exists, or after TearDown has cleared the pointer, are dropped.
        if (EthernetProtocolChannel* channel = ethernet.load())
            channel->DeliverIpFrame(frame);
    }
    // The remaining table functions are stubs. These tests call the channels directly, so replies,
    // repeat messages and ioctls are not routed through the table.
    void DeliverReplyFrame(pelloran50::ByteBuffer) override {}
    void SendRepeatMsgs(uint32_t) override {}
    void DisconnectAll() override {}
    void ClearSingleUseClaim() override {}
    int32_t ReadableState(uint32_t) override { return -1; }
    int32_t ChannelIoctl(uint32_t, uint32_t, void*, void*) override { return ERR_NOT_SUPPORTED; }
};

// Runs a real device object against the simulator over loopback. Tests create the channels on
// demand through Ethernet() or m_Ndis, and then check both the status a call returns and the
// requests the box received.
class EthernetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The model goes into the simulator before the box starts, and the table is attached
        // before the transport opens. Whatever arrives first therefore already finds its handler.
        m_Eth.Install(m_Box.Sim());
        ASSERT_TRUE(m_Box.Start());
        m_Device = std::make_unique<pelloran50::GenericDevice>();
        m_Device->AttachChannelTable(&m_Table);
        ASSERT_TRUE(m_Device->OpenTransport());
        // OpenTransport covers the library's side only. The box side must also have its connection
        // before a test sends notifications from it.
        ASSERT_TRUE(m_Box.Sim().WaitConnected(3000ms));
        // The link flag is read through free functions, not through a channel object, so it
        // outlives a test. Without this reset a LinkUp from an earlier test would still show here.
        pelloran50::SetEthPortUp(false);
    }
    void TearDown() override {
        // The workers stop before the channels they feed go.
        m_Device->StopWorkers();
        // The table holds a plain pointer, so it is cleared before the channel is freed. The
        // channels then go before the device, since they were built on a raw pointer to it.
        m_Table.ethernet.store(nullptr);
        m_Ethernet.reset();
        m_Ndis.reset();
        m_Device.reset();
    }

    // Creates the channel on the first call and returns the same object afterwards, so a second
    // ConnectEthernet reconnects the existing channel. The channel id set here is the one
    // SocketsClose later passes to Disconnect.
    EthernetProtocolChannel& Ethernet() {
        if (!m_Ethernet) {
            m_Ethernet = std::make_unique<EthernetProtocolChannel>(m_Device.get());
            m_Ethernet->SetProtocolId(ETHERNET);
            m_Ethernet->SetChannelId(0xC0000000);
            m_Table.ethernet.store(m_Ethernet.get());
        }
        return *m_Ethernet;
    }
    // The defaults ask for a negotiated link: flags 0 leave the rate to the box, even though
    // 100000000 is passed. Tests that want the client's own rate set 0x10000 in the flags.
    int32_t ConnectEthernet(uint32_t flags = 0, uint32_t rate = 100000000) {
        return Ethernet().Connect(ETHERNET, flags, rate, 1, 4, kPins3And11);
    }
    // The notification travels over the connection and is handled on another thread, so the flag
    // is polled until it has the wanted value. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    void LinkUp(bool up = true) {
        ASSERT_TRUE(m_Eth.SendLinkState(m_Box.Sim(), up));
        ASSERT_TRUE(WaitUntil([&] { return pelloran50::IsEthPortUp() == up; }));
    }
    // Ethernet connected, link up, IPv4 on a static address.
    void ConnectIpv4() {
        // The order matters: an IPv4 connect is refused while the link is down, and connecting
        // Ethernet resets the link flag, so LinkUp has to come between the two.
        ASSERT_EQ(ConnectEthernet(), 0);
        LinkUp();
        IP4_CHANNEL_DESCRIPTOR d{0, 0, {192, 168, 100, 20}, {255, 255, 255, 0}, {192, 168, 100, 1}};
        unsigned long id = 0;
        ASSERT_EQ(Ethernet().LogicalConnect(IP4_LOGICAL, 0, &d, &id), 0);
        ASSERT_EQ(id, 0xA0000000u);
    }
    // Fills both descriptors and passes the one that fits; any protocol other than
    // TCP_CLIENT_LOGICAL gets the UDP one. The returned id carries the top bit, while the lookup
    // takes the id without it: 0x80000001 would be looked up as 1. A refused connect only records
    // a failure here, so callers check the pointer they get.
    std::shared_ptr<IpSocketChannel> OpenSocket(uint32_t protocolId, unsigned long* channelId) {
        // Local port, remote port and peer address. In the box request they appear as C3 50
        // (50000), 34 58 (13400) and the four address bytes.
        TCP_CLIENT_CHANNEL_DESCRIPTOR tcp{50000, 13400, {192, 168, 100, 5}};
        UDP_CHANNEL_DESCRIPTOR udp{13400};
        void* descriptor =
            protocolId == TCP_CLIENT_LOGICAL ? static_cast<void*>(&tcp) : static_cast<void*>(&udp);
        EXPECT_EQ(Ethernet().GetIpv4Channel()->LogicalConnect(protocolId, 0, descriptor, channelId), 0);
        return Ethernet().GetIpv4Channel()->GetSocketChannel(*channelId & 0x7FFFFFFF);
    }
    // Returns copies of the payloads of the matching requests seen so far, without command and
    // sub-command. A later request needs a new call, which is why tests call this again inside
    // WaitUntil.
    std::vector<Bytes> Sent(uint8_t cmd, uint8_t sub) {
        std::vector<Bytes> data;
        for (const Frame& frame : m_Box.Requests(cmd, sub))
            data.push_back(frame.data);
        return data;
    }
    // The requests in order as (command, sub-command).
    std::vector<std::pair<uint8_t, uint8_t>> Order() {
        // Drops only the 40 04 requests, whose timing is not tied to the test. Any other
        // unexpected request stays in the list and breaks the comparison.
        std::vector<std::pair<uint8_t, uint8_t>> order;
        for (const Frame& frame : m_Box.Sim().Received()) {
            if (frame.cmd != 0x40 || frame.sub != 0x04)  // battery reads between
                order.emplace_back(frame.cmd, frame.sub);
        }
        return order;
    }

    // Members are destroyed in reverse order, so the table outlives the device that points to it,
    // and the settings given to m_Home are there before SetUp builds the device.
    Home m_Home{kTcpSettings};
    Box m_Box;
    EthernetModel m_Eth;
    IpTable m_Table;
    std::unique_ptr<pelloran50::GenericDevice> m_Device;
    std::unique_ptr<EthernetProtocolChannel> m_Ethernet;
    std::unique_ptr<EthernetNdisProtocolChannel> m_Ndis;
};

// ---- NDIS ----

struct NdisCase {
    // Becomes the suffix of the generated test name, so it may hold letters and digits only.
    const char* name;
    // 0x10000 asks for the line on and 0x20000 for it off. With neither or both set, the channel
    // reads the box's state and keeps it.
    uint32_t flags;
    uint8_t boxState;               // the line state the box reports
    std::vector<Bytes> activation;  // 40 0B requests: mode and state
    uint8_t state;                  // the channel's activation state after
};

class NdisConnect : public EthernetTest, public ::testing::WithParamInterface<NdisCase> {};

// With KeepTheBoxsState the model reports 1 and the flags are 0: the channel first sends 02 00 to
// read the state, then 01 01 to set what it read. With LineOn it sends 01 01 at once, without
// reading.
TEST_P(NdisConnect, DrivesTheActivationLineByTheFlags) {
    const NdisCase& c = GetParam();
    auto settings = m_Box.Model().Get();
    settings.doipMode = c.boxState;
    // Must be in place before the connect, because the two keep cases read this state back through
    // their mode 2 request.
    m_Box.Model().Set(settings);
    m_Ndis = std::make_unique<EthernetNdisProtocolChannel>(m_Device.get());

    ASSERT_EQ(m_Ndis->Connect(ETHERNET_NDIS, c.flags, 100000000, 1, 0, nullptr), 0);
    std::vector<Bytes> activation;
    // Compares only the mode and state bytes, so whatever else a request carries has no effect on
    // the result.
    for (const Bytes& data : Sent(0x40, 0x0B))
        activation.push_back(Bytes(data.begin(), data.begin() + 2));
    EXPECT_EQ(activation, c.activation);
    EXPECT_EQ(m_Ndis->ActivationState(), c.state);

    NDIS_ADAPTER_INFO info{};
    ASSERT_EQ(m_Ndis->GetNdisAdapterInfo(&info), 0);
    // The adapter info uses its own numbers: 1 for an active line and 2 for an inactive one, so a
    // channel state of 0 has to come out as 2, not as 0.
    EXPECT_EQ(info.Activation, c.state != 0 ? 1u : 2u);

    ASSERT_EQ(m_Ndis->Disconnect(0), 0);
    EXPECT_EQ(Sent(0x40, 0x0B).back()[0], 0x00);  // mode 0 releases the line
}

// LineOn starts from a box that reports 0 and LineOff from one that reports 1, so each asks for
// the opposite of what the box has. The two keep cases use different box states to show that the
// value comes from the box.
INSTANTIATE_TEST_SUITE_P(
    Flags, NdisConnect,
    ::testing::Values(NdisCase{"LineOn", 0x10000, 0, {{0x01, 0x01}}, 1},
                      NdisCase{"LineOff", 0x20000, 1, {{0x01, 0x00}}, 0},
                      NdisCase{"KeepTheBoxsState", 0, 1, {{0x02, 0x00}, {0x01, 0x01}}, 1},
                      NdisCase{"BothKeepTheBoxsState", 0x30000, 0, {{0x02, 0x00}, {0x01, 0x00}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EthernetTest, NdisConnectFailsWhenTheBoxDoesNotSwitchTheLine) {
    // An empty list of frames means the box stays silent. The request goes out but is never
    // answered, and the connect ends with 0x10001 and the channel unconnected.
    m_Box.Sim().SetHandler(0x40, 0x0B, [](const Frame&) { return std::vector<Frame>{}; });
    m_Ndis = std::make_unique<EthernetNdisProtocolChannel>(m_Device.get());
    EXPECT_EQ(m_Ndis->Connect(ETHERNET_NDIS, 0x10000, 100000000, 1, 0, nullptr), 0x10001);
    EXPECT_FALSE(m_Ndis->IsConnected());
}

TEST_F(EthernetTest, NdisAdapterInfoNamesTheLastAdapterOnTheVehicleNetwork) {
    platform::SetAdapterListSource([] {
        return std::vector<platform::NetworkAdapter>{
            {"eth0", "eth0 e1000e", {"10.0.0.7"}, {}, {}, {1, 2, 3, 4, 5, 6}},
            {"usb0", "usb0 cdc_ether", {"192.168.100.30"}, {}, {}, {0xA, 0xB, 0xC, 0xD, 0xE, 0xF}},
            {"usb1",
             "usb1 rndis_host",
             {"192.168.100.31", "10.1.1.1"},
             {},
             {},
             {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}},
            {"wlan0", "wlan0 iwlwifi", {"10.2.0.1", "192.168.100.9"}, {}, {}, {7, 7, 7, 7, 7, 7}}};
    });
    // Never connected: the adapter lookup works without an activated line, and Activation then
    // reads 2.
    EthernetNdisProtocolChannel ndis(m_Device.get());
    NDIS_ADAPTER_INFO info{};
    ASSERT_EQ(ndis.GetNdisAdapterInfo(&info), 0);
    EXPECT_EQ(info.Found, 1u);
    EXPECT_STREQ(info.AdapterName, "usb1");
    EXPECT_EQ(std::string(info.AdapterDescription), "usb1 rndis_host");
    // The address field has room for eight bytes and a MAC fills six; the last two must be zero.
    EXPECT_EQ(Bytes(info.HardwareAddress, info.HardwareAddress + 8),
              (Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0, 0}));
    EXPECT_EQ(Bytes(info.IP4Address, info.IP4Address + 4), (Bytes{192, 168, 100, 31}));
    EXPECT_EQ(info.Activation, 2u);
    EXPECT_EQ(ndis.GetNdisAdapterInfo(nullptr), ERR_NULL_PARAMETER);

    // With the only adapter on another network the call still succeeds. Callers have to look at
    // Found to learn that there is no match.
    platform::SetAdapterListSource([] {
        return std::vector<platform::NetworkAdapter>{{"eth0", "eth0 e1000e", {"10.0.0.7"}, {}, {}, {}}};
    });
    NDIS_ADAPTER_INFO none{};
    ASSERT_EQ(ndis.GetNdisAdapterInfo(&none), 0);
    EXPECT_EQ(none.Found, 0u);
    // The adapter source is set for the whole process, so it is put back; otherwise the next test
    // would see this list.
    platform::SetAdapterListSource(nullptr);
}

// ---- Ethernet ----

TEST_F(EthernetTest, ConnectWithNegotiationSendsLinkRateThenActivation) {
    // With flags 0 the client's 100000000 does not appear in the rate request, which carries 00 00
    // 03 instead.
    ASSERT_EQ(ConnectEthernet(0), 0);
    EXPECT_EQ(Sent(0x3E, 0x5D), (std::vector<Bytes>{{0x01, 0x02}}));
    EXPECT_EQ(Sent(0x3E, 0x54), (std::vector<Bytes>{{0x00, 0x00, 0x03}}));
    const std::vector<Bytes> activation = Sent(0x40, 0x0B);
    ASSERT_EQ(activation.size(), 1u);
    EXPECT_EQ(Bytes(activation[0].begin(), activation[0].begin() + 2), (Bytes{0x01, 0x01}));
    // The list is compared as a whole, so an extra or repeated request fails the test just as a
    // wrong order does. Activation comes last, which is why a refused rate leaves the line alone.
    const std::vector<std::pair<uint8_t, uint8_t>> order{{0x3E, 0x5D}, {0x3E, 0x54}, {0x40, 0x0B}};
    EXPECT_EQ(Order(), order);
    EXPECT_TRUE(Ethernet().IsConnected());
}

TEST_F(EthernetTest, ConnectWithTheClientsRateStoresRateAndDuplex) {
    m_Eth.Set({{0x5D, 0x54}, {}, {}, true});  // each first answered as pending
    // Flags 0x30000 make the client's rate count and select full duplex; 0x10000 alone gives half
    // duplex, as the SetConfig test shows.
    ASSERT_EQ(ConnectEthernet(0x30000, 100000000), 0);
    // 100000000 is sent as 100, 00 64 in the first two bytes, and the third byte is the duplex.
    // There is exactly one entry although the box first answered pending, so the connect waits for
    // the final answer and does not send again.
    EXPECT_EQ(Sent(0x3E, 0x54), (std::vector<Bytes>{{0x00, 0x64, 0x01}}));
    SCONFIG configs[] = {{ETH_DUPLEX_STATUS, 0}, {DATA_RATE, 0}};
    SCONFIG_LIST list{2, configs};
    ASSERT_EQ(Ethernet().GetConfig(&list, nullptr), 0);
    EXPECT_EQ(configs[0].Value, 1u);
    EXPECT_EQ(configs[1].Value, 100000000u);
    EXPECT_TRUE(Sent(0x3E, 0x55).empty());  // known: the box is not asked
}

struct ConnectRefusal {
    const char* name;
    // The size of this list is passed as the pin count, so a case can be wrong in its count as
    // well as in its pins.
    std::vector<unsigned long> pins;
    uint32_t flags;
    uint32_t rate;
    int32_t status;
};

class EthernetConnectChecks : public EthernetTest, public ::testing::WithParamInterface<ConnectRefusal> {};

// The connect must refuse on its arguments alone. The missing 3E 54 request shows that it stopped
// before setting a rate.
TEST_P(EthernetConnectChecks, RefuseBeforeAnythingIsSent) {
    const ConnectRefusal& c = GetParam();
    EXPECT_EQ(
        Ethernet().Connect(ETHERNET, c.flags, c.rate, 1, static_cast<uint32_t>(c.pins.size()), c.pins.data()),
        c.status);
    EXPECT_TRUE(Sent(0x3E, 0x54).empty());
    EXPECT_FALSE(Ethernet().IsConnected());
}

// Each case spoils one argument. NoThirdOrFourthPin keeps a count of four but zeroes the last two
// pins, while TooFewPins cuts the count to two. OtherRate sets 0x10000, since the client's rate
// counts only with that flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, EthernetConnectChecks,
    ::testing::Values(
        ConnectRefusal{"OtherPins", {6, 14, 12, 13}, 0, 100000000, ERR_PIN_NOT_SUPPORTED},
        ConnectRefusal{"NoThirdOrFourthPin", {1, 9, 0, 0}, 0, 100000000, ERR_PIN_NOT_SUPPORTED},
        ConnectRefusal{"TooFewPins", {3, 11}, 0, 100000000, ERR_PIN_NOT_SUPPORTED},
        ConnectRefusal{"OtherFlags", {1, 9, 12, 13}, 0x40000, 100000000, ERR_FLAG_NOT_SUPPORTED},
        ConnectRefusal{"OtherRate", {3, 11, 12, 13}, 0x10000, 1000000, ERR_BAUDRATE_NOT_SUPPORTED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EthernetTest, ABoxStatusFailsTheConnect) {
    // Makes the box answer the rate request 54 with status 03. The connect turns that into 0x10006
    // and stops, so the activation request that would follow is never sent.
    m_Eth.Set({{}, {{0x54, 0x03}}, {}, true});
    EXPECT_EQ(ConnectEthernet(), 0x10006);
    EXPECT_TRUE(Sent(0x40, 0x0B).empty());
}

TEST_F(EthernetTest, SetConfigRefusesReadOnlyAndUnknownRates) {
    // The client's rate flag is needed here: on a negotiated link DATA_RATE cannot be written at
    // all, and the value check below would not be reached.
    ASSERT_EQ(ConnectEthernet(0x10000, 10000000), 0);
    SCONFIG linkStatus{ETH_LINK_STATUS, 1};
    SCONFIG_LIST list{1, &linkStatus};
    EXPECT_EQ(Ethernet().SetConfig(&list, nullptr), ERR_IOCTL_ID_NOT_SUPPORTED);
    SCONFIG rate{DATA_RATE, 1000000};
    // The list now points at rate, so the later change to rate.Value reaches the next call without
    // rebuilding the list.
    list.ConfigPtr = &rate;
    EXPECT_EQ(Ethernet().SetConfig(&list, nullptr), ERR_IOCTL_VALUE_NOT_SUPPORTED);
    rate.Value = 100000000;
    EXPECT_EQ(Ethernet().SetConfig(&list, nullptr), 0);
    EXPECT_EQ(Sent(0x3E, 0x54).back(), (Bytes{0x00, 0x64, 0x02}));  // half duplex kept
    SCONFIG setState{ETH_LINK_SET_STATE, 1};
    list.ConfigPtr = &setState;
    EXPECT_EQ(Ethernet().SetConfig(&list, nullptr), 0);
    // The same sub-command that the connect sends with 01 02 now carries 02 01, the last byte
    // being the requested state.
    EXPECT_EQ(Sent(0x3E, 0x5D).back(), (Bytes{0x02, 0x01}));
}

TEST_F(EthernetTest, DataRateIsTheBoxsWhileTheLinkNegotiates) {
    ASSERT_EQ(ConnectEthernet(0), 0);
    SCONFIG rate{DATA_RATE, 10000000};
    SCONFIG_LIST list{1, &rate};
    // During negotiation the parameter itself is refused, hence the ID error and not the value
    // error that a bad rate gives on a fixed link.
    EXPECT_EQ(Ethernet().SetConfig(&list, nullptr), ERR_IOCTL_ID_NOT_SUPPORTED);
    ASSERT_EQ(Ethernet().GetConfig(&list, nullptr), 0);
    // The variable held 10000000, so 100000000 can only have come from the call. The single 55
    // request shows that it was read from the box, unlike after a connect with the client's rate.
    EXPECT_EQ(rate.Value, 100000000u);
    EXPECT_EQ(Sent(0x3E, 0x55).size(), 1u);
}

TEST_F(EthernetTest, MacAddressIoctls) {
    ASSERT_EQ(ConnectEthernet(), 0);
    uint8_t five[5] = {1, 2, 3, 4, 5};
    SBYTE_ARRAY shortMac{5, five};
    bool handled = false;
    // handled says that the ioctl belongs to this channel type, not that it succeeded: a five-byte
    // address is refused and handled is still true.
    EXPECT_EQ(pelloran50::RunIpChannelIoctl(&Ethernet(), SET_MAC_ADDRESS, &shortMac, nullptr, &handled),
              ERR_IOCTL_VALUE_NOT_SUPPORTED);
    EXPECT_TRUE(handled);
    uint8_t six[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    SBYTE_ARRAY mac{6, six};
    EXPECT_EQ(pelloran50::RunIpChannelIoctl(&Ethernet(), SET_MAC_ADDRESS, &mac, nullptr, &handled), 0);
    // One entry only: the short address was turned down before anything went to the box.
    EXPECT_EQ(Sent(0x3E, 0x52), (std::vector<Bytes>{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}));

    uint8_t out[6] = {};
    // The count goes in as 0 and comes back as 6, so it is an output and not a capacity. The
    // caller's buffer must hold six bytes whatever the count says.
    SBYTE_ARRAY read{0, out};
    EXPECT_EQ(pelloran50::RunIpChannelIoctl(&Ethernet(), GET_MAC_ADDRESS, nullptr, &read, &handled), 0);
    EXPECT_EQ(read.NumOfBytes, 6u);
    EXPECT_EQ(Bytes(out, out + 6), Bytes(six, six + 6));

    LinkUp();
    // The address can be changed only while the link is down. The null call below still gets
    // ERR_NULL_PARAMETER with the link up, so the argument is checked before the link.
    EXPECT_EQ(Ethernet().SetMacAddress(&mac), 0x1000B);
    EXPECT_EQ(Ethernet().SetMacAddress(nullptr), ERR_NULL_PARAMETER);
}

TEST_F(EthernetTest, TheLinkFlagFollowsTheBoxsNotifications) {
    ASSERT_EQ(ConnectEthernet(), 0);
    // Starts at 7, a value the link status never has, so the 0 expected below must have been
    // written by the call.
    SCONFIG status{ETH_LINK_STATUS, 7};
    SCONFIG_LIST list{1, &status};
    ASSERT_EQ(Ethernet().GetConfig(&list, nullptr), 0);
    EXPECT_EQ(status.Value, 0u);
    LinkUp(true);
    ASSERT_EQ(Ethernet().GetConfig(&list, nullptr), 0);
    EXPECT_EQ(status.Value, 1u);
    LinkUp(false);
    ASSERT_EQ(Ethernet().GetConfig(&list, nullptr), 0);
    EXPECT_EQ(status.Value, 0u);
    // A connect starts from a link that is down.
    LinkUp(true);
    // Reconnects the same channel object. The flag must fall without a notification from the box,
    // or a client would take the old link for the new one.
    ASSERT_EQ(ConnectEthernet(), 0);
    EXPECT_FALSE(pelloran50::IsEthPortUp());
}

// ---- IPv4 ----

TEST_F(EthernetTest, OneIpv4ChannelWithItsAddress) {
    ASSERT_EQ(ConnectEthernet(), 0);
    IP4_CHANNEL_DESCRIPTOR d{0, 0, {192, 168, 100, 20}, {255, 255, 255, 0}, {192, 168, 100, 1}};
    unsigned long id = 0;
    // The same descriptor is accepted once the link is up, so only the link state is refused here.
    // The next line gets its protocol error while the link is still down, which puts the protocol
    // check ahead of the link check.
    EXPECT_EQ(Ethernet().LogicalConnect(IP4_LOGICAL, 0, &d, &id), 0x10005);  // link down
    EXPECT_EQ(Ethernet().LogicalConnect(UDP_LOGICAL, 0, &d, &id), ERR_PROTOCOL_ID_NOT_SUPPORTED);
    LinkUp();
    ASSERT_EQ(Ethernet().LogicalConnect(IP4_LOGICAL, 0, &d, &id), 0);
    EXPECT_EQ(id, 0xA0000000u);
    EXPECT_EQ(Sent(0x3E, 0x50), (std::vector<Bytes>{{0x01, 192, 168, 100, 20, 255, 255, 255, 0, 192, 168, 100,
                                                     1, 0, 0, 0x4E, 0x20}}));
    // The first channel still exists, and an Ethernet channel carries one IPv4 channel at a time.
    EXPECT_EQ(Ethernet().LogicalConnect(IP4_LOGICAL, 0, &d, &id), ERR_EXCEEDED_LIMIT);

    IP4_ADDRESS_INFO info{};
    bool handled = false;
    ASSERT_EQ(pelloran50::RunIpChannelIoctl(Ethernet().GetIpv4Channel().get(), IP4_GET_ADDRESS_INFO, nullptr,
                                            &info, &handled),
              0);
    EXPECT_EQ(Bytes(info.IP4HostAddress, info.IP4HostAddress + 4), (Bytes{192, 168, 100, 20}));
    EXPECT_EQ(Bytes(info.IP4DefaultGateway, info.IP4DefaultGateway + 4), (Bytes{192, 168, 100, 1}));
    EXPECT_EQ(info.AddressType, 0);
}

TEST_F(EthernetTest, Ipv4SetConfigChecksEveryValueBeforeItAppliesAny) {
    ConnectIpv4();
    auto ipv4 = Ethernet().GetIpv4Channel();
    // The first entry is valid and the second is not. Applying entries one by one would leave TOS
    // at 16 after the error; the expected 0 and 64 are the values from before the call.
    SCONFIG configs[] = {{IP4_SOCKET_TOS, 16}, {IP4_SOCKET_TTL, 300}};
    SCONFIG_LIST list{2, configs};
    EXPECT_EQ(ipv4->SetConfig(&list, nullptr), ERR_IOCTL_VALUE_NOT_SUPPORTED);
    EXPECT_EQ(ipv4->GetParamValue(IP4_SOCKET_TOS), 0u);
    EXPECT_EQ(ipv4->GetParamValue(IP4_SOCKET_TTL), 64u);
    EXPECT_TRUE(Sent(0x3E, 0x56).empty());

    SCONFIG ttl{IP4_SOCKET_TTL, 32};
    list = {1, &ttl};
    EXPECT_EQ(ipv4->SetConfig(&list, nullptr), 0);
    // The request carries both values although only TTL was set: 00 for the unchanged TOS and 20
    // hex for 32.
    EXPECT_EQ(Sent(0x3E, 0x56), (std::vector<Bytes>{{0x00, 0x20}}));

    // A box that refuses leaves the table as it was.
    m_Eth.Set({{}, {{0x56, 0x01}}, {}, true});
    ttl.Value = 100;
    // The request goes out and the box answers status 01. The table is updated only after the box
    // has accepted, so TTL stays at 32 and not 100.
    EXPECT_EQ(ipv4->SetConfig(&list, nullptr), ERR_TIMEOUT);
    EXPECT_EQ(ipv4->GetParamValue(IP4_SOCKET_TTL), 32u);
}

// ---- TCP and UDP ----

TEST_F(EthernetTest, TcpBytesGoThroughThePeerAndBack) {
    ConnectIpv4();
    unsigned long id = 0;
    auto socket = OpenSocket(TCP_CLIENT_LOGICAL, &id);
    ASSERT_TRUE(socket);
    EXPECT_EQ(id & 0x80000000u, 0x80000000u);
    EXPECT_EQ(Sent(0x3E, 0x58), (std::vector<Bytes>{{0x02, 0xC3, 0x50, 0x34, 0x58, 192, 168, 100, 5}}));
    auto* tcp = dynamic_cast<TcpProtocolChannel*>(socket.get());
    ASSERT_NE(tcp, nullptr);

    uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    PASSTHRU_MSG out{};
    out.ProtocolID = TCP_CLIENT_LOGICAL;
    out.DataBuffer = hello;
    out.DataLength = 5;
    out.DataBufferSize = 5;
    unsigned long count = 1;
    ASSERT_EQ(tcp->QueueMsgs(id, &out, &count), 0);
    // For TCP the count changes its unit: one message goes in and the number of bytes taken, 5,
    // comes out.
    EXPECT_EQ(count, 5u);
    // The peer echoes the bytes, so they reach the stream some time after QueueMsgs has returned.
    ASSERT_TRUE(WaitUntil([&] { return tcp->Stream().GetDataSize() == 5; }));
    const auto sockets = m_Eth.Sockets();
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets.begin()->second.sent, (std::vector<Bytes>{Bytes(hello, hello + 5)}));

    uint8_t small[3];
    PASSTHRU_MSG in{};
    in.DataBuffer = small;
    in.DataBufferSize = 3;
    count = 5;
    // For a TCP read count is the number of bytes wanted. Five do not fit in three, so nothing is
    // delivered and nothing is taken: the next read still finds all five.
    EXPECT_EQ(tcp->ReadMsgs(id, &in, &count, 0), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 0u);

    uint8_t buffer[16];
    in.DataBuffer = buffer;
    in.DataBufferSize = sizeof buffer;
    count = 5;
    ASSERT_EQ(tcp->ReadMsgs(id, &in, &count, 1000), 0);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(Bytes(buffer, buffer + 5), Bytes(hello, hello + 5));
    EXPECT_EQ(in.DataLength, 5u);
    EXPECT_EQ(in.Timestamp, 0x00010005u);
    count = 1;
    EXPECT_EQ(tcp->ReadMsgs(id, &in, &count, 0), ERR_BUFFER_EMPTY);
}

TEST_F(EthernetTest, ATcpStreamThatOverflowedReportsItUntilCleared) {
    ConnectIpv4();
    unsigned long id = 0;
    // The returned shared pointer ends with this statement. The plain pointer stays usable because
    // the IPv4 channel keeps the socket until it is disconnected.
    auto* tcp = dynamic_cast<TcpProtocolChannel*>(OpenSocket(TCP_CLIENT_LOGICAL, &id).get());
    ASSERT_NE(tcp, nullptr);
    // Fills the stream directly to four bytes below its capacity, so the six-byte frame from the
    // box is two bytes too long and sets the overflow flag.
    const std::vector<uint8_t> big(pelloran50::StreamDataBuffer::kCapacity - 4, 0x55);
    tcp->Stream().Write(big.data(), static_cast<uint32_t>(big.size()), 1);
    ASSERT_TRUE(m_Eth.SendData(m_Box.Sim(), tcp->SocketId(), {1, 2, 3, 4, 5, 6}, 2));
    ASSERT_TRUE(WaitUntil([&] { return tcp->Stream().IsOverflowed(); }));

    SCONFIG length{TCP_RX_DATALENGTH, 0};
    SCONFIG_LIST list{1, &length};
    ASSERT_EQ(tcp->GetConfig(&list, nullptr), 0);
    EXPECT_EQ(length.Value, pelloran50::StreamDataBuffer::kCapacity);

    std::vector<uint8_t> buffer(16);
    PASSTHRU_MSG in{};
    in.DataBuffer = buffer.data();
    in.DataBufferSize = 16;
    unsigned long count = 16;
    // An overflow takes precedence over the data still in the stream, and reading does not clear
    // it: the second read fails in the same way.
    EXPECT_EQ(tcp->ReadMsgs(id, &in, &count, 0), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(in.RxStatus, BUFFER_OVERFLOW);
    count = 16;
    EXPECT_EQ(tcp->ReadMsgs(id, &in, &count, 0), ERR_BUFFER_OVERFLOW);

    // Clears both the flag and the stored bytes, so the next read reports an empty buffer instead
    // of returning old data.
    ASSERT_EQ(tcp->ClearRxBuffer(), 0);
    count = 16;
    EXPECT_EQ(tcp->ReadMsgs(id, &in, &count, 0), ERR_BUFFER_EMPTY);
}

TEST_F(EthernetTest, AMalformedTcpDataFrameIsDropped) {
    ConnectIpv4();
    unsigned long id = 0;
    auto* tcp = dynamic_cast<TcpProtocolChannel*>(OpenSocket(TCP_CLIENT_LOGICAL, &id).get());
    ASSERT_NE(tcp, nullptr);
    // Its length field says 9 bytes where 2 follow.
    Bytes bad = EthernetModel::DataFrameData(tcp->SocketId(), 2, {1, 2}, 7);
    bad[12] = 9;
    ASSERT_TRUE(m_Box.Sim().Send(boxsim::BoxFrame(0, 0x7E, 0x5C, bad)));
    // A correct frame follows on the same connection. Dropping one frame must not stop the stream
    // from taking the next, and only this frame's two bytes may be counted.
    ASSERT_TRUE(m_Eth.SendData(m_Box.Sim(), tcp->SocketId(), {7, 8}, 9));
    ASSERT_TRUE(WaitUntil([&] { return tcp->Stream().GetDataSize() > 0; }));
    EXPECT_EQ(tcp->Stream().GetDataSize(), 2u);
}

TEST_F(EthernetTest, AUdpDatagramGoesThroughThePeerAndBack) {
    ConnectIpv4();
    unsigned long id = 0;
    auto* udp = dynamic_cast<UdpProtocolChannel*>(OpenSocket(UDP_LOGICAL, &id).get());
    ASSERT_NE(udp, nullptr);
    // The UDP descriptor has only a local port, so the remote port and address bytes are zero. The
    // peer is named in each datagram instead.
    EXPECT_EQ(Sent(0x3E, 0x58), (std::vector<Bytes>{{0x01, 0x34, 0x58, 0, 0, 0, 0, 0, 0}}));

    uint8_t datagram[] = {192, 168, 100, 5, 0x34, 0x58, 'p', 'i', 'n', 'g'};
    PASSTHRU_MSG out{};
    out.ProtocolID = UDP_LOGICAL;
    out.DataBuffer = datagram;
    // Five bytes cannot hold the six-byte address and port, so the message is refused as invalid.
    out.DataLength = 5;
    out.DataBufferSize = sizeof datagram;
    out.MsgHandle = 0x77;
    unsigned long count = 1;
    EXPECT_EQ(udp->QueueMsgs(id, &out, &count), ERR_INVALID_MSG);
    out.DataLength = sizeof datagram;
    ASSERT_EQ(udp->QueueMsgs(id, &out, &count), 0);
    ASSERT_TRUE(WaitUntil([&] { return !Sent(0x3E, 0x5B).empty(); }));
    const Bytes sent = Sent(0x3E, 0x5B).at(0);
    // Skips the first four bytes. Then come 01, the message handle 0x77 as four bytes with the
    // highest first, four zero bytes, and the length 10, again as four bytes.
    EXPECT_EQ(Bytes(sent.begin() + 4, sent.begin() + 17),
              (Bytes{0x01, 0, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, sizeof datagram}));

    ASSERT_TRUE(WaitUntil([&] { return udp->CountRxMsgs() == 1; }));
    unsigned long first = 0;
    bool handled = false;
    ASSERT_EQ(pelloran50::RunIpChannelIoctl(udp, GET_DATALENGTH_IN_FIRST_PTMSG, nullptr, &first, &handled),
              0);
    // The length includes the address and port in front of the payload, so a reader can size its
    // buffer from it directly.
    EXPECT_EQ(first, sizeof datagram);

    uint8_t buffer[32];
    PASSTHRU_MSG in{};
    in.DataBuffer = buffer;
    in.DataBufferSize = sizeof buffer;
    // Unlike TCP, UDP counts messages: 1 asks for one whole datagram, however long it is.
    count = 1;
    ASSERT_EQ(udp->ReadMsgs(id, &in, &count, 1000), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(in.DataLength, sizeof datagram);
    EXPECT_EQ(Bytes(buffer, buffer + sizeof datagram), Bytes(datagram, datagram + sizeof datagram));
    count = 1;
    EXPECT_EQ(udp->ReadMsgs(id, &in, &count, 0), ERR_BUFFER_EMPTY);
}

TEST_F(EthernetTest, SocketsClose) {
    ConnectIpv4();
    auto ipv4 = Ethernet().GetIpv4Channel();
    unsigned long tcpId = 0;
    unsigned long udpId = 0;
    auto tcpSocket = OpenSocket(TCP_CLIENT_LOGICAL, &tcpId);
    auto udpSocket = OpenSocket(UDP_LOGICAL, &udpId);
    ASSERT_EQ(ipv4->SocketCount(), 2u);

    // The peer ends the TCP connection: the socket reports it.
    ASSERT_TRUE(m_Eth.SendSocketClosed(m_Box.Sim(), tcpSocket->SocketId()));
    // The notification is handled on another thread, so the test waits for the socket to go down
    // before it checks that sending is refused.
    ASSERT_TRUE(WaitUntil([&] { return !tcpSocket->IsSocketUp(); }));
    uint8_t byte = 1;
    PASSTHRU_MSG out{};
    out.DataBuffer = &byte;
    out.DataLength = 1;
    out.DataBufferSize = 1;
    unsigned long count = 1;
    EXPECT_EQ(tcpSocket->QueueMsgs(tcpId, &out, &count), 0x1000A);
    // Starts at 9 so that the 0 expected for the closed socket must have been written. The UDP
    // socket reports 2 and is not affected by the TCP close.
    unsigned long state = 9;
    ASSERT_EQ(tcpSocket->GetSocketState(&state), 0);
    EXPECT_EQ(state, 0u);
    ASSERT_EQ(udpSocket->GetSocketState(&state), 0);
    EXPECT_EQ(state, 2u);

    // Disconnecting needs the id exactly as the connect returned it. The form without the top bit,
    // which GetSocketChannel takes, is not accepted here.
    EXPECT_EQ(ipv4->LogicalDisconnect(tcpId & 0x7FFFFFFF), ERR_INVALID_CHANNEL_ID);
    // A socket closed by its peer keeps its place until the client disconnects it, and the box is
    // still sent the close request.
    ASSERT_EQ(ipv4->LogicalDisconnect(tcpId), 0);
    Bytes close{0x13};
    // Builds the expected payload, 13 followed by the socket id with the highest byte first: an id
    // of 0x01020304 would give 13 01 02 03 04. The shared pointer held by the test keeps the id
    // readable after the disconnect.
    for (int shift = 24; shift >= 0; shift -= 8)
        close.push_back(static_cast<uint8_t>(tcpSocket->SocketId() >> shift));
    EXPECT_EQ(Sent(0x3E, 0x5A), (std::vector<Bytes>{close}));
    EXPECT_EQ(ipv4->SocketCount(), 1u);
    EXPECT_EQ(ipv4->LogicalDisconnect(tcpId), ERR_INVALID_CHANNEL_ID);

    // Closing the IPv4 layer takes the remaining socket; the Ethernet channel
    // then closes its side and releases the line.
    ASSERT_EQ(Ethernet().LogicalDisconnect(0xA0000000), 0);
    // The local ipv4 pointer keeps the object alive, so its count can be read although the
    // Ethernet channel has already let go of it.
    EXPECT_EQ(ipv4->SocketCount(), 0u);
    EXPECT_FALSE(Ethernet().GetIpv4Channel());
    ASSERT_EQ(Ethernet().Disconnect(0xC0000000), 0);
    EXPECT_EQ(Sent(0x3E, 0x5A).back(), (Bytes{0x11}));
    EXPECT_EQ(Sent(0x40, 0x0B).back()[0], 0x00);
}

TEST_F(EthernetTest, ASocketTheBoxRefusesIsNotCreated) {
    ConnectIpv4();
    m_Eth.Set({{}, {{0x58, 0x05}}, {}, true});
    unsigned long id = 0;
    TCP_CLIENT_CHANNEL_DESCRIPTOR tcp{50000, 13400, {192, 168, 100, 5}};
    // Status 05 from the box becomes 0x10008, and the half-made socket must not remain in the IPv4
    // channel's count.
    EXPECT_EQ(Ethernet().GetIpv4Channel()->LogicalConnect(TCP_CLIENT_LOGICAL, 0, &tcp, &id), 0x10008);
    EXPECT_EQ(Ethernet().GetIpv4Channel()->SocketCount(), 0u);
    EXPECT_EQ(Ethernet().GetIpv4Channel()->LogicalConnect(TCP_CLIENT_LOGICAL, 0, nullptr, &id),
              ERR_INVALID_CHANNEL_DESCRIPTOR);
    // The descriptor is a valid one, so only the protocol id can be the reason for the refusal.
    EXPECT_EQ(Ethernet().GetIpv4Channel()->LogicalConnect(0x8204, 0, &tcp, &id), ERR_MSG_PROTOCOL_ID);
}

}  // namespace
