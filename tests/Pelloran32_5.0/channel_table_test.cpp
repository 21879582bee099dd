// The channel table of a 05.00 device: slots and internal ids, the
// single-use claim, resource conflicts, virtual channels, disconnects, the
// forwarders' own checks, the repeat-message IOCTLs and the routing of
// received channel frames. The channels are stand-ins that record what the
// table asks of them, so no box is needed; last, the library's own channel
// classes on a device that talks to the box simulator, for what a lookup
// finds while a connect runs.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "passthru0500/channels/IpChannels.h"
#include "passthru0500/device/DeviceChannelAPIFunc.h"
#include "passthru0500/device/GenericDevice.h"
#include "tests/Pelloran32_5.0/DeviceTestSupport.h"
#include "tools/boxsim/Channel0500Model.h"
#include "tools/boxsim/EthernetModel.h"

namespace {

using namespace devicetest;
using namespace pelloran50;

struct Script {
    int32_t connectStatus = 0;
    int32_t disconnectStatus = 0;
    int32_t txFlagsStatus = 0;
    std::vector<uint32_t> disconnected;
};

class StandInChild : public BaseLogcalProtocolChannel {
public:
    explicit StandInChild(INioCallback* device) : BaseLogcalProtocolChannel(device) {}
    int32_t Connect(uint32_t, uint32_t, void*) override { return 0; }
};

class StandInChannel : public BasePhysicalProtocolChannel {
public:
    StandInChannel(INioCallback* device, Script* script)
        : BasePhysicalProtocolChannel(device), m_Script(script) {
        SetLogicalChannelFactory(
            [](uint32_t, INioCallback* childDevice) -> std::unique_ptr<BaseLogcalProtocolChannel> {
                return std::make_unique<StandInChild>(childDevice);
            });
    }
    int32_t Connect(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t count,
                    const unsigned long* pins) override {
        SetPinWord(count >= 2 ? (pins[0] << 8) | pins[1] : count == 1 ? pins[0] : 0);
        SetConnected(m_Script->connectStatus == 0);
        return m_Script->connectStatus;
    }
    int32_t Disconnect(uint32_t id) override {
        m_Script->disconnected.push_back(id);
        return m_Script->disconnectStatus;
    }
    int32_t LogicalConnect(uint32_t protocolId, uint32_t, void*, unsigned long* id) override {
        BaseLogcalProtocolChannel* child = NewLogicalChannel(protocolId);
        if (child == nullptr)
            return ERR_PROTOCOL_ID_NOT_SUPPORTED;
        child->Publish();
        *id = child->ChannelId();
        return 0;
    }
    int32_t GetTxFlags(const PASSTHRU_MSG*, uint32_t*) override { return m_Script->txFlagsStatus; }
    ByteBuffer BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t handle) override {
        return BuildBoxTxFrame(flagWord, data, handle);
    }
    int32_t StartMsgFilter(uint32_t, uint32_t, const PASSTHRU_MSG*, const PASSTHRU_MSG*,
                           unsigned long* id) override {
        *id = 7;
        return 0;
    }
    int32_t StopMsgFilter(uint32_t, uint32_t) override { return 0; }
    int32_t QueueMsgs(uint32_t, PASSTHRU_MSG*, unsigned long*) override {
        ++queued;
        return 0;
    }
    int queued = 0;

private:
    Script* m_Script;
};

class StandInTable : public DeviceChannelAPIFunc {
public:
    StandInTable(GenericDevice* device, Script* script)
        : DeviceChannelAPIFunc(device), m_Device(device), m_Script(script) {}
    std::unique_ptr<BasePhysicalProtocolChannel> CreatePhysicalChannel(uint32_t protocolId) override {
        // 0xC000 passes the protocol check but has no class.
        return protocolId == 0xC000 ? nullptr : std::make_unique<StandInChannel>(m_Device, m_Script);
    }

private:
    INioCallback* m_Device;
    Script* m_Script;
};

class ChannelTable : public ::testing::Test {
protected:
    // The device's workers stop before the table goes, as in the library.
    ~ChannelTable() override { m_Device.StopWorkers(); }

    int32_t Connect(uint32_t protocolId, std::vector<unsigned long> pins, unsigned long* id,
                    uint32_t flags = 0) {
        return m_Table.Connect(protocolId, flags, 500000, J1962_CONNECTOR, static_cast<uint32_t>(pins.size()),
                               pins.empty() ? m_NoPins : pins.data(), id);
    }
    unsigned long MustConnect(uint32_t protocolId, std::vector<unsigned long> pins, uint32_t flags = 0) {
        unsigned long id = 0xDEAD;
        EXPECT_EQ(Connect(protocolId, pins, &id, flags), 0) << std::hex << protocolId;
        return id;
    }

    Home m_Home{kNoTransportSettings};
    GenericDevice m_Device;
    Script m_Script;
    StandInTable m_Table{&m_Device, &m_Script};
    unsigned long m_NoPins[1] = {0};
};

TEST_F(ChannelTable, SlotsGiveTheIdsAndAFreedSlotIsTakenFirst) {
    EXPECT_EQ(MustConnect(CAN, {6, 14}), 0x00000000u);
    EXPECT_EQ(MustConnect(CAN, {3, 11}), 0x00010000u);
    EXPECT_EQ(MustConnect(0x8015, {}), 0xC0000000u);  // Ethernet takes no slot
    EXPECT_EQ(MustConnect(CAN, {1, 9}), 0x00020000u);
    EXPECT_EQ(m_Table.Disconnect(0x00010000), 0);
    EXPECT_EQ(m_Table.Disconnect(0x00000000), 0);
    EXPECT_EQ(MustConnect(CAN, {6, 14}), 0x00000000u);
    EXPECT_EQ(MustConnect(CAN, {3, 11}), 0x00010000u);
    EXPECT_EQ(MustConnect(CAN, {12, 13}), 0x00030000u);
    // A failed connect leaves its slot free.
    m_Script.connectStatus = 0x19;
    unsigned long id = 0;
    EXPECT_EQ(Connect(CAN, {4, 5}, &id), 0x19);
    m_Script.connectStatus = 0;
    EXPECT_EQ(MustConnect(CAN, {4, 5}), 0x00040000u);
}

TEST_F(ChannelTable, NoSlotBeyond255) {
    for (uint32_t slot = 0; slot <= 255; ++slot)
        ASSERT_EQ(MustConnect(CAN, {0}), slot << 16);
    unsigned long id = 0;
    EXPECT_EQ(Connect(CAN, {0}, &id), ERR_EXCEEDED_LIMIT);
}

TEST_F(ChannelTable, ConnectRefusals) {
    struct Case {
        const char* name;
        uint32_t protocolId;
        std::vector<unsigned long> pins;
        int32_t status;
    };
    MustConnect(3, {7});        // ISO 9141 takes the single-use claim
    MustConnect(0x8002, {12});  // an ISO 9141 PS channel
    MustConnect(CAN, {6, 14});
    MustConnect(0x8015, {});
    const Case cases[] = {
        {"ClaimHeldWhateverThePins", 4, {15}, 20},
        {"SecondChannelOfAOneChannelProtocol", 0x8002, {13}, 20},
        {"PinInUse", CAN, {14, 3}, 20},
        {"SecondPinReadOnlyWithTwoResources", 0x8004, {3}, 0},
        {"NoResourcesWhileChannelsAreListed", CAN, {}, 20},
        {"SecondEthernet", 0x8015, {}, 20},
        {"NdisWhileEthernetIsListed", 0x8013, {}, 20},
        {"ProtocolWithoutClass", 0xC000, {5}, 3},
        {"UnknownProtocol", 0x9999, {5}, 3},
    };
    for (const Case& c : cases) {
        unsigned long id = 0;
        const uint32_t count = c.name == std::string("SecondPinReadOnlyWithTwoResources") ? 1 : c.pins.size();
        unsigned long pins[2] = {c.pins.empty() ? 0 : c.pins[0], 14};
        EXPECT_EQ(m_Table.Connect(c.protocolId, 0, 500000, J1962_CONNECTOR, count, pins, &id), c.status)
            << c.name;
    }
    unsigned long id = 0;
    EXPECT_EQ(m_Table.Connect(CAN, 0, 500000, J1962_CONNECTOR, 1, nullptr, &id), ERR_NULL_PARAMETER);
    EXPECT_EQ(m_Table.Connect(CAN, 0, 500000, J1962_CONNECTOR, 1, m_NoPins, nullptr), ERR_INVALID_CHANNEL_ID);
}

TEST_F(ChannelTable, SingleUseClaimGoesWithTheChannelOrItsFailedConnect) {
    const unsigned long kline = MustConnect(3, {7});
    unsigned long id = 0;
    EXPECT_EQ(Connect(4, {15}, &id), 20);
    EXPECT_EQ(Connect(4, {15}, &id), 20);  // the refusal left the held claim alone
    EXPECT_EQ(m_Table.Disconnect(kline), 0);
    m_Script.connectStatus = 9;
    EXPECT_EQ(Connect(4, {15}, &id), 9);  // took the claim, failed, gave it back
    m_Script.connectStatus = 0;
    MustConnect(4, {15});
}

TEST_F(ChannelTable, DisconnectTakesOnlyListedPhysicalChannels) {
    const unsigned long can = MustConnect(CAN, {6, 14});
    ISO15765_CHANNEL_DESCRIPTOR descriptor{};
    unsigned long child = 0;
    ASSERT_EQ(m_Table.LogicalConnect(can, ISO15765_LOGICAL, 0, &descriptor, &child), 0);
    EXPECT_EQ(child, can | 1);
    EXPECT_EQ(m_Table.Disconnect(child), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(m_Table.Disconnect(0x00050000), ERR_INVALID_CHANNEL_ID);
    m_Script.disconnectStatus = 9;
    EXPECT_EQ(m_Table.Disconnect(can), 9);  // the box refused: the channel stays
    EXPECT_TRUE(m_Table.FindChannel(can, false));
    m_Script.disconnectStatus = 0;
    EXPECT_EQ(m_Table.Disconnect(can), 0);
    EXPECT_FALSE(m_Table.FindChannel(can, false));
    EXPECT_FALSE(m_Table.FindChannel(child, false));
}

TEST_F(ChannelTable, FindChannelByChildIndex) {
    const unsigned long can = MustConnect(CAN, {6, 14});
    ISO15765_CHANNEL_DESCRIPTOR descriptor{};
    unsigned long child = 0;
    for (int n = 0; n < 3; ++n)
        ASSERT_EQ(m_Table.LogicalConnect(can, ISO15765_LOGICAL, 0, &descriptor, &child), 0);
    EXPECT_EQ(child, can | 3);
    EXPECT_TRUE(m_Table.FindChannel(can | 3, false));
    EXPECT_FALSE(m_Table.FindChannel(can | 4, false));
    EXPECT_EQ(m_Table.FindChannel(can | 3, true).Channel, m_Table.FindChannel(can, false).Channel);
    EXPECT_FALSE(m_Table.FindChannel(can, true));
    EXPECT_EQ(m_Table.LogicalDisconnect(can | 9), ERR_INVALID_CHANNEL_ID);
}

TEST_F(ChannelTable, ListenOnlyAndVirtualChannelRules) {
    const unsigned long listening = MustConnect(CAN, {6, 14}, 0x00800000);
    ISO15765_CHANNEL_DESCRIPTOR descriptor{};
    unsigned long id = 0;
    EXPECT_EQ(m_Table.LogicalConnect(listening, ISO15765_LOGICAL, 0, &descriptor, &id), 0x10004);
    PASSTHRU_MSG msg{};
    unsigned long one = 1;
    EXPECT_EQ(m_Table.QueueMsgs(listening, &msg, &one), 0x10004);
    EXPECT_EQ(m_Table.StartPeriodicMsg(listening, &msg, &id, 100), 0x10004);
    // J1939 needs a parent with 29-bit identifiers.
    const unsigned long can = MustConnect(CAN, {3, 11});
    EXPECT_EQ(m_Table.LogicalConnect(can, J1939_LOGICAL, 0, nullptr, &id), 0x10003);
    const unsigned long extended = MustConnect(CAN, {1, 9}, 0x100);
    unsigned long first = 0, second = 0;
    ASSERT_EQ(m_Table.LogicalConnect(extended, J1939_LOGICAL, 0, nullptr, &first), 0);
    ASSERT_EQ(m_Table.LogicalConnect(extended, J1939_LOGICAL, 0, nullptr, &second), 0);
    // Both ride on one J1939 virtual channel in the next slot.
    EXPECT_EQ(first & 0xFFFF0000, 0x00030000u);
    EXPECT_EQ(second & 0xFFFF0000, 0x00030000u);
    // Disconnecting the parent takes the virtual channel down first.
    m_Script.disconnected.clear();
    EXPECT_EQ(m_Table.Disconnect(extended), 0);
    EXPECT_EQ(m_Script.disconnected, (std::vector<uint32_t>{0x00030000, static_cast<uint32_t>(extended)}));
}

TEST_F(ChannelTable, ForwardersCheckBeforeTheChannelSeesAnything) {
    const unsigned long can = MustConnect(CAN, {6, 14});
    auto* channel = static_cast<StandInChannel*>(m_Table.FindChannel(can, false).Channel);
    PASSTHRU_MSG msg{};
    unsigned long id = 0;
    EXPECT_EQ(m_Table.StartPeriodicMsg(0x00990000, &msg, &id, 4), 11);
    EXPECT_EQ(m_Table.StartPeriodicMsg(0x00990000, &msg, &id, 65536), 11);
    EXPECT_EQ(m_Table.StartPeriodicMsg(0x00990000, &msg, &id, 100), 2);
    unsigned long zero = 0;
    EXPECT_EQ(m_Table.ReadMsgs(0x00990000, &msg, &zero, 10), 0);
    unsigned long two = 2;
    EXPECT_EQ(m_Table.ReadMsgs(0x00990000, &msg, &two, 10), 2);
    EXPECT_EQ(two, 0u);

    uint8_t data[4] = {1, 2, 3, 4};
    PASSTHRU_MSG msgs[2] = {};
    msgs[0].DataBuffer = data;
    msgs[0].DataBufferSize = 4;
    msgs[0].DataLength = 4;
    msgs[1] = msgs[0];
    msgs[1].DataLength = 0x10000;
    unsigned long count = 2;
    EXPECT_EQ(m_Table.QueueMsgs(can, msgs, &count), ERR_INVALID_MSG);
    msgs[1] = msgs[0];
    msgs[1].DataBuffer = nullptr;
    EXPECT_EQ(m_Table.QueueMsgs(can, msgs, &count), ERR_NULL_PARAMETER);
    EXPECT_EQ(channel->queued, 0);
    count = 1;
    EXPECT_EQ(m_Table.QueueMsgs(can, msgs, &count), 0);
    EXPECT_EQ(channel->queued, 1);

    PASSTHRU_MSG mask{}, pattern{};
    mask.DataLength = 4;
    pattern.DataLength = 3;
    EXPECT_EQ(m_Table.StartMsgFilter(can, PASS_FILTER, &mask, &pattern, &id), 10);
    pattern.DataLength = 13;
    mask.DataLength = 13;
    EXPECT_EQ(m_Table.StartMsgFilter(can, PASS_FILTER, &mask, &pattern, &id), 10);
    mask.DataLength = pattern.DataLength = 4;
    EXPECT_EQ(m_Table.StartMsgFilter(0x00990000, PASS_FILTER, &mask, &pattern, &id), 4);
    EXPECT_EQ(m_Table.StartMsgFilter(can, PASS_FILTER, &mask, &pattern, &id), 0);

    EXPECT_EQ(m_Table.ChannelIoctl(can, CLEAR_PERIODIC_MSGS, &id, nullptr), ERR_NULL_REQUIRED);
    EXPECT_EQ(m_Table.ChannelIoctl(0xFFFFFFFF, CLEAR_RX_BUFFER, nullptr, nullptr), 2);
    EXPECT_EQ(m_Table.ChannelIoctl(can, BUS_ON, nullptr, nullptr), 0);
    EXPECT_EQ(m_Table.ChannelIoctl(can, CLEAR_FUNCT_MSG_LOOKUP_TABLE, nullptr, nullptr), 8);
}

// The class IOCTLs for an id no channel has (the exports never hand one
// on, but a channel may go between the lookup of its ChannelID and the
// call): the checks made before the lookup come first, and a row refusing
// channels of another class refuses this too.
TEST_F(ChannelTable, ClassIoctlsForAnIdWithoutAChannel) {
    const uint32_t none = 0x00990000;
    uint8_t bytes[11] = {0x33};
    SBYTE_ARRAY one{1, bytes};
    SBYTE_ARRAY eleven{11, bytes};
    SBYTE_ARRAY out{2, bytes};
    PASSTHRU_MSG msg{};
    struct Row {
        const char* what;
        uint32_t ioctlId;
        void* input;
        void* output;
        int32_t expected;
    };
    const Row rows[] = {
        {"five-baud", FIVE_BAUD_INIT, &one, &out, ERR_INVALID_CHANNEL_ID},
        {"five-baud null", FIVE_BAUD_INIT, nullptr, &out, ERR_NULL_PARAMETER},
        {"fast", FAST_INIT, &msg, &msg, ERR_INVALID_CHANNEL_ID},
        {"lookup delete", DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, &one, nullptr, ERR_DEVICE_NOT_CONNECTED},
        {"address claim null", PROTECT_J1939_ADDR, nullptr, nullptr, ERR_NULL_PARAMETER},
        {"connection null", REQUEST_CONNECTION, nullptr, nullptr, ERR_NULL_PARAMETER},
        {"connection short", REQUEST_CONNECTION, &one, nullptr, ERR_IOCTL_VALUE_NOT_SUPPORTED},
        {"connection", REQUEST_CONNECTION, &eleven, nullptr, ERR_DEVICE_NOT_CONNECTED},
        {"auto-change", HS_AUTO_CHANGE_MSG, &msg, &msg, ERR_INVALID_CHANNEL_ID},
    };
    for (const Row& row : rows)
        EXPECT_EQ(m_Table.ChannelIoctl(none, row.ioctlId, row.input, row.output), row.expected) << row.what;
}

TEST_F(ChannelTable, RepeatMessageStartsQueriesAndStops) {
    const unsigned long can = MustConnect(CAN, {6, 14});
    uint8_t data[4] = {0x00, 0x00, 0x07, 0xE0};
    uint8_t maskBytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t patternBytes[4] = {0x00, 0x00, 0x07, 0xE8};
    REPEAT_MSG_SETUP setup{};
    setup.TimeInterval = 100;
    setup.Condition = 1;
    for (int n = 0; n < 3; ++n) {
        setup.RepeatMsgData[n].ProtocolID = CAN;
        setup.RepeatMsgData[n].DataLength = 4;
        setup.RepeatMsgData[n].DataBufferSize = 4;
    }
    setup.RepeatMsgData[0].DataBuffer = data;
    setup.RepeatMsgData[1].DataBuffer = maskBytes;
    setup.RepeatMsgData[2].DataBuffer = patternBytes;

    unsigned long id = 0;
    unsigned long status = 0;
    unsigned long unknown = 9;
    // Before any repeat message the channel is not in the repeat map.
    EXPECT_EQ(m_Table.ChannelIoctl(can, 0x8005, &unknown, &status), static_cast<int32_t>(0xFFFFFFFF));
    setup.TimeInterval = 4;
    EXPECT_EQ(m_Table.ChannelIoctl(can, 0x8004, &setup, &id), 11);
    setup.TimeInterval = 100;
    m_Script.txFlagsStatus = ERR_FLAG_NOT_SUPPORTED;
    EXPECT_EQ(m_Table.ChannelIoctl(can, 0x8004, &setup, &id), ERR_FLAG_NOT_SUPPORTED);
    m_Script.txFlagsStatus = 0;
    EXPECT_EQ(m_Table.ChannelIoctl(0x00990000, 0x8004, &setup, &id), static_cast<int32_t>(0xFFFFFFFF));
    EXPECT_EQ(m_Table.ChannelIoctl(can, 0x8004, nullptr, &id), 4);

    ASSERT_EQ(m_Table.ChannelIoctl(can, 0x8004, &setup, &id), 0);
    EXPECT_EQ(id, 1u);
    EXPECT_TRUE(m_Device.RepeatChannels().Contains(can));
    EXPECT_EQ(m_Table.ChannelIoctl(can, 0x8005, &id, &status), 0);
    EXPECT_EQ(status, 1u);  // the record's active field
    EXPECT_EQ(m_Table.ChannelIoctl(can, 0x8005, &unknown, &status), 13);
    EXPECT_EQ(m_Table.ChannelIoctl(can, 0x8006, &id, nullptr), 0);
    EXPECT_EQ(m_Table.ChannelIoctl(can, 0x8005, &id, &status), 13);
    // Repeat ids count on.
    ASSERT_EQ(m_Table.ChannelIoctl(can, 0x8004, &setup, &id), 0);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(m_Table.Disconnect(can), 0);
    EXPECT_FALSE(m_Device.RepeatChannels().Contains(can));
}

// An application's call translates its ChannelID and finds the channel
// once; meanwhile another thread disconnects that channel and connects a new
// one into its slot, which takes the same internal id. The call's lookups
// find its own channel (held, now disconnected), never the new one; a call
// begun after the disconnect finds its ChannelID unknown, and the new
// channel's ChannelID reaches the new channel.
TEST_F(ChannelTable, ACallKeepsTheChannelItsChannelIdNamedWhenItBegan) {
    const unsigned long old = MustConnect(CAN, {6, 14});
    const uint32_t oldApiId = m_Device.AddApiChannelId(static_cast<uint32_t>(old));
    const BaseProtocolChannel* oldChannel = m_Table.FindChannel(static_cast<uint32_t>(old), false).Channel;
    ASSERT_NE(oldChannel, nullptr);
    {
        uint32_t id = 0;
        std::optional<CallChannelPin> pin;
        ASSERT_EQ(TranslateAndPin(m_Device, m_Table, oldApiId, &id, &pin), 0);
        EXPECT_EQ(id, old);
        // Another thread: the disconnect forgets the ChannelID, a connect
        // takes the slot.
        ASSERT_EQ(m_Table.Disconnect(static_cast<uint32_t>(old)), 0);
        m_Device.ForgetChannelIds([&](uint32_t gone) { return gone == old; });
        EXPECT_EQ(MustConnect(CAN, {6, 14}), old);
        EXPECT_EQ(m_Table.FindChannel(id, false).Channel, oldChannel);
    }
    const BaseProtocolChannel* newChannel = m_Table.FindChannel(static_cast<uint32_t>(old), false).Channel;
    EXPECT_NE(newChannel, nullptr);
    uint32_t id = 0;
    std::optional<CallChannelPin> pin;
    EXPECT_EQ(TranslateAndPin(m_Device, m_Table, oldApiId, &id, &pin), ERR_INVALID_CHANNEL_ID);
    const uint32_t newApiId = m_Device.AddApiChannelId(static_cast<uint32_t>(old));
    ASSERT_EQ(TranslateAndPin(m_Device, m_Table, newApiId, &id, &pin), 0);
    EXPECT_EQ(m_Table.FindChannel(id, false).Channel, newChannel);
}

TEST_F(ChannelTable, ReplyFramesFindTheirChannelAndChild) {
    const unsigned long can = MustConnect(CAN, {6, 14});
    ISO15765_CHANNEL_DESCRIPTOR descriptor{};
    unsigned long child = 0;
    for (int n = 0; n < 2; ++n)
        ASSERT_EQ(m_Table.LogicalConnect(can, ISO15765_LOGICAL, 0, &descriptor, &child), 0);
    const ChannelRef physical = m_Table.FindChannel(can, false);
    const ChannelRef second = m_Table.FindChannel(can | 2, false);

    struct Case {
        const char* name;
        Bytes data;  // after 80 09
        BaseProtocolChannel* channel;
        Bytes payload;
        uint32_t handle;
    };
    const Bytes tail(8, 0xAB);
    auto with = [](Bytes head, const Bytes& rest) {
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    };
    const Case cases[] = {
        // 80 09 08 for box code 4, child 2, handle 7: five bytes go.
        {"MessageWithHandleToChild", with({0x08, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00, 0x07}, tail),
         second.Channel, with({0x80, 0x09, 0x08, 0x00, 0x04}, tail), 7},
        {"ReplyWithChildIndex", with({0x03, 0x00, 0x04, 0x02}, tail), second.Channel,
         with({0x80, 0x09, 0x03, 0x00, 0x04}, tail), 0},
        {"ConfigReplyWithChildId", with({0x06, 0x00, 0x04, 0x00, 0x11, 0x11, 0x00, 0x00, 0x00, 0x02}, tail),
         second.Channel, with({0x80, 0x09, 0x06, 0x00, 0x04}, tail), 0},
        {"OtherBoxCodeStaysWhole", with({0x08, 0x00, 0x05, 0x02}, tail), physical.Channel,
         with({0x80, 0x09, 0x08, 0x00, 0x05, 0x02}, tail), 0},
        {"ChildZeroIsThePhysicalChannel", with({0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x03}, tail),
         physical.Channel, with({0x80, 0x09, 0x08, 0x00, 0x04}, tail), 3},
        {"UnknownChild", with({0x03, 0x00, 0x04, 0x09}, tail), nullptr, {}, 0},
        {"EmptySlot", with({0x08, 0x05, 0x04, 0x00}, tail), nullptr, {}, 0},
        // Every command's reply of the CAN group carries the child index.
        {"StatusReplyOfThePhysicalChannel",
         {0x09, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x05},
         physical.Channel,
         {0x80, 0x09, 0x09, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05},
         0},
        {"FilterRemovalReplyOfAChild",
         {0x05, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00, 0x01},
         second.Channel,
         {0x80, 0x09, 0x05, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01},
         0},
        {"BaudRateReplyKeepsItsRateAtNine",
         {0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0xA1, 0x20},
         physical.Channel,
         {0x80, 0x09, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0xA1, 0x20},
         0},
        {"ConfigReplyWithoutTargetCell",
         {0x06, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00},
         second.Channel,
         {0x80, 0x09, 0x06, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00},
         0},
        {"ShortStatusReplyOtherCode",
         {0x09, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00},
         physical.Channel,
         {0x80, 0x09, 0x09, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00},
         0},
        {"NoRoomForTheHandle", {0x08, 0x00, 0x04, 0x02, 0x00}, nullptr, {}, 0},
        {"NoProtocolCode", {0x08, 0x00}, nullptr, {}, 0},
    };
    for (const Case& c : cases) {
        ByteBuffer frame = ToBuffer(BoxBytes(0x80, 0x09, c.data));
        uint32_t handle = 0;
        const ChannelRef found = m_Table.RouteReplyFrame(frame, &handle);
        EXPECT_EQ(found.Channel, c.channel) << c.name;
        if (c.channel == nullptr)
            continue;
        EXPECT_EQ(ToBytes(frame), c.payload) << c.name;
        EXPECT_EQ(handle, c.handle) << c.name;
    }
}

// A connect that takes the place of a channel that went (the same slot, the
// same child index, the one IPv4 channel) gives the new channel the internal
// id the old one had. A call that names that id while the connect still
// waits for the box (one whose application's ChannelID was translated just
// before the old channel went) finds no channel: it would reach a channel
// not yet set up. Once the connect has returned, the lookup finds the new
// channel. The box looks while it answers each connect's first request.
TEST(ChannelTableOnTheBox, AChannelIsFoundByItsIdOnlyOnceItsConnectHasCompleted) {
    Home home{kTcpSettings};
    Box box;
    boxsim::Channel0500Model channels;
    boxsim::EthernetModel ethernet;
    channels.Install(box.Sim());
    ethernet.Install(box.Sim());
    ASSERT_TRUE(box.Start());
    struct Device {
        GenericDevice device;
        DeviceChannelAPIFunc table{&device};
        // The device's workers stop before the table goes, as in the library.
        ~Device() { device.StopWorkers(); }
    } owner;
    DeviceChannelAPIFunc& table = owner.table;
    ASSERT_TRUE(owner.device.OpenTransport());
    ASSERT_TRUE(box.Sim().WaitConnected(3000ms));

    // Whether the lookup found the channel with that id while the box had
    // the connect's first request; none before it looked.
    std::mutex mutex;
    std::optional<uint32_t> lookFor;
    std::optional<bool> found;
    const auto lookIfAsked = [&] {
        std::lock_guard lock(mutex);
        if (lookFor && !found)
            found = static_cast<bool>(table.FindChannel(*lookFor, false));
    };
    // The CAN set-up (40 09 09), a logical child's configuration (40 09 06
    // with the target cell) and the IPv4 address request (3E 50) are the
    // first requests of their connects.
    box.Sim().SetHandler(0x40, 0x09, [&](const boxsim::Frame& request) {
        const auto& d = request.data;
        if ((!d.empty() && d[0] == 0x09) || (d.size() > 5 && d[0] == 0x06 && d[4] == 0x11 && d[5] == 0x11))
            lookIfAsked();
        return channels.Answer(request);
    });
    box.Sim().SetHandler(0x3E, 0x50, [&](const boxsim::Frame& request) {
        lookIfAsked();
        return ethernet.Answer(request);
    });

    unsigned long canPins[] = {6, 14};
    unsigned long ethPins[] = {3, 11, 12, 13};
    ISO15765_CHANNEL_DESCRIPTOR descriptor{
        0, 0, {0x00, 0x00, 0x07, 0xE0, 0x00}, {0x00, 0x00, 0x07, 0xE8, 0x00}};
    IP4_CHANNEL_DESCRIPTOR address{1, 0, {}, {}, {}};
    unsigned long can = 0;
    unsigned long eth = 0;
    ASSERT_EQ(table.Connect(ETHERNET, 0, 100000000, J1962_CONNECTOR, 4, ethPins, &eth), 0);
    ASSERT_TRUE(ethernet.SendLinkState(box.Sim(), true));
    ASSERT_TRUE(WaitUntil([] { return IsEthPortUp(); }));

    struct Row {
        const char* name;
        std::function<int32_t(unsigned long*)> connect;
        std::function<int32_t(uint32_t)> disconnect;
    };
    const std::vector<Row> rows = {
        {"a CAN channel in the slot of one that went",
         [&](unsigned long* id) { return table.Connect(CAN, 0, 500000, J1962_CONNECTOR, 2, canPins, id); },
         [&](uint32_t id) { return table.Disconnect(id); }},
        {"an ISO 15765 channel at the index of one that went",
         [&](unsigned long* id) {
             return table.LogicalConnect(static_cast<uint32_t>(can), ISO15765_LOGICAL, 0, &descriptor, id);
         },
         [&](uint32_t id) { return table.LogicalDisconnect(id); }},
        {"an IPv4 channel after the one that went",
         [&](unsigned long* id) {
             return table.LogicalConnect(static_cast<uint32_t>(eth), IP4_LOGICAL, 0, &address, id);
         },
         [&](uint32_t id) { return table.LogicalDisconnect(id); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unsigned long first = 0;
        ASSERT_EQ(row.connect(&first), 0);
        ASSERT_EQ(row.disconnect(static_cast<uint32_t>(first)), 0);
        {
            std::lock_guard lock(mutex);
            lookFor = static_cast<uint32_t>(first);
            found.reset();
        }
        unsigned long again = 0;
        ASSERT_EQ(row.connect(&again), 0);
        ASSERT_EQ(again, first);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(found, std::optional<bool>(false))
                << "the lookup found a channel whose connect still ran";
            lookFor.reset();
        }
        EXPECT_TRUE(table.FindChannel(static_cast<uint32_t>(again), false));
        // The CAN channel stays and carries the ISO 15765 one.
        if (&row == &rows.front())
            can = again;
    }
}

}  // namespace
