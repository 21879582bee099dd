// The repeat-message, device-configuration, J1939 address-protection,
// information and TP2.0 IOCTLs of the protocol layer, on the box simulator
// over loopback TCP: the exact requests, the box's good, short and refused
// answers, and what each leaves in the channel's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Src/J2534/ChannelSlots.h"
#include "Src/J2534/DeviceIo.h"
#include "Src/J2534/IoctlHandlers.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Nio/CTcpSocket.h"
#include "Src/Library/LibraryState.h"
#include "j2534/j2534_v0404.h"
#include "platform/AdapterList.h"
#include "tests/support/Api0404.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/BusPeerModel.h"
#include "tools/boxsim/ChannelModel.h"
#include "tools/boxsim/FilterModel.h"
#include "tools/boxsim/VehicleModel.h"

namespace {

using namespace pelloran32;
using boxsim::BoxSimulator;
using boxsim::ChannelModel;
using boxsim::FilterModel;
using boxsim::Frame;
using boxsim::VehicleModel;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network byte order
// Connect hands out the lowest free slot and these tests open at most two channels, so slot 6 has
// no module. Handlers answer such a channel with 0xF001.
constexpr uint8_t kNoChannel = 6;

// High byte first, as the box requests carry 32-bit values: 0x00040000 becomes 00 04 00 00.
Bytes Be32(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A box cell list request: 06 ch phys n, n x (id16, value32).
Bytes CellsData(uint8_t ch, uint8_t phys, const std::vector<std::pair<uint16_t, uint32_t>>& cells) {
    // The count is one byte. Each cell adds six bytes, so the two cells {0x1111, 1} and {0x0034,
    // 253} make a request of 4 + 2 * 6 = 16 bytes.
    Bytes data{0x06, ch, phys, static_cast<uint8_t>(cells.size())};
    for (const auto& [id, value] : cells)
        data = Cat({data, {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}, Be32(value)});
    return data;
}

// Fields not set here stay zero. The bytes are copied without a length check, so they must fit the
// message's Data array.
PASSTHRU_MSG Message(unsigned long protocolId, unsigned long txFlags, const Bytes& bytes) {
    PASSTHRU_MSG message{};
    message.ProtocolID = protocolId;
    message.TxFlags = txFlags;
    message.DataSize = bytes.size();
    std::copy(bytes.begin(), bytes.end(), message.Data);
    return message;
}

// Runs the protocol layer in this process against a simulated box. A test calls an IOCTL handler
// directly, then compares the 40 09 requests the simulator received and the state left in the
// channel's module.
class IoctlInfoTest : public testing::Test {
protected:
    void SetUp() override {
        // The stop flag and the box address are globals, so they are set for each test, and the
        // address must be in place before the device opens.
        GlobalStop.store(false);
        BoxAddress.store(kLoopback);
        ASSERT_TRUE(sim.Start());
        vehicle.SetEcu(false);
        // 40 09: the bus's answers after the box's; the box answers filters,
        // then messages, then the channel commands.
        filters.Install(sim, vehicle.Handler([this](const Frame& r) { return channels.Answer(r); }));
        // Wraps whatever handler is installed for 40 09 at this moment, so it has to come after
        // the filter model's Install.
        peers.Install(sim, sim.GetHandler(0x40, 0x09));
        device = std::make_unique<DeviceIo>(kTransportTcp, "");
        // The transport needs its context before Open makes the connection.
        device->Transport()->SetContext(new TcpDeviceDesc{});
        ASSERT_TRUE(device->Open());
        protocol = device->Protocol();
    }
    // The adapter source is shared by the whole process, so a test's own list must not reach the
    // next test.
    void TearDown() override { platform::SetAdapterListSource(nullptr); }

    // As PassThruConnect does it: the lowest free slot.
    uint8_t Connect(uint32_t protocolId, uint32_t flags = 0, uint32_t baud = 500000) {
        // The lock is held from the search to the end of the connect, so no one else can take the
        // slot found. With slots 0 and 1 in use the loop stops at 2.
        std::lock_guard<std::mutex> lock(ChannelSlotMutex());
        uint8_t slot = 0;
        while (std::count(ChannelSlots().begin(), ChannelSlots().end(), slot) != 0)
            ++slot;
        ChannelSlots().push_back(slot);
        EXPECT_EQ(protocol->PassThruConnect(protocolId, flags, baud, slot), 0);
        return slot;
    }

    // Dereferences the lookup, so it may be used just for a channel that is connected.
    ProtocolModule& Module(uint8_t channel) { return *protocol->GetModuleByChannel(channel); }

    // The data of every 40 09 request since the last ClearReceived, once
    // at least `count` frames arrived (messages leave without a reply, so
    // the call that sent them may return first).
    std::vector<Bytes> Requests(std::size_t count = 0) const {
        // The result of the wait is not checked: after a timeout the list is simply shorter, and
        // the caller's comparison fails and shows what did arrive.
        sim.WaitForFrames(count, 3s);
        std::vector<Bytes> requests;
        for (const Frame& frame : sim.Received(BoxSimulator::Link::Main)) {
            if (frame.cmd == 0x40 && frame.sub == 0x09)
                requests.push_back(frame.data);
        }
        return requests;
    }

    // Every received message waiting for the channel's reader, taken out.
    std::vector<Bytes> DrainReceived(uint8_t channel) {
        std::vector<Bytes> messages;
        // The loop ends at the first null entry. Each entry owns its data, so the bytes are copied
        // before it is released at the end of the turn.
        while (const std::unique_ptr<FrameEntry> entry =
                   protocol->Queue().TakeReceiveMessage(&Module(channel), 0))
            messages.emplace_back(entry->Data, entry->Data + entry->Length);
        return messages;
    }

    testsupport::TestHome home;
    BoxSimulator sim;
    ChannelModel channels;
    FilterModel filters;
    VehicleModel vehicle;
    boxsim::BusPeerModel peers;
    // Members are destroyed in reverse order, so standing below the simulator and its models makes
    // the device go first, while they still exist.
    std::unique_ptr<DeviceIo> device;  // before the simulator stops
    // Borrowed from the device, and valid no longer than it.
    TransformProtocol* protocol = nullptr;
};

// ---- repeat messages -------------------------------------------------------------

struct RepeatSetup {
    // Kept on the heap because the setup holds three complete PASSTHRU_MSG structures, each with a
    // data array of several kilobytes.
    std::unique_ptr<REPEAT_MSG_SETUP> Setup = std::make_unique<REPEAT_MSG_SETUP>();
    // Entry 0 is the message to repeat, entry 1 the mask and entry 2 the pattern. All three take
    // the message's protocol, while the extra flags go to the pattern alone.
    RepeatSetup(unsigned long interval, unsigned long condition, const PASSTHRU_MSG& message,
                const Bytes& mask, const Bytes& pattern, unsigned long patternFlags = 0) {
        *Setup = REPEAT_MSG_SETUP{};
        Setup->TimeInterval = interval;
        Setup->Condition = condition;
        Setup->RepeatMsgData[0] = message;
        Setup->RepeatMsgData[1] = Message(message.ProtocolID, 0, mask);
        Setup->RepeatMsgData[2] = Message(message.ProtocolID, patternFlags, pattern);
    }
};

// Four identifier bytes, 00 00 07 E0, and three data bytes. The total of 7 shows up as the length
// 00 07 in the box requests.
const Bytes kRequestBytes{0x00, 0x00, 0x07, 0xE0, 0x02, 0x01, 0x00};

// Each case departs from a valid call in one respect, so the expected code belongs to that one
// check. The interval cases sit on both sides of the limits: 4 and 65536 are refused, 5 and 65535
// accepted.
TEST_F(IoctlInfoTest, StartRepeatMessageRefusesWhatTheChannelCannotRepeat) {
    const uint8_t can = Connect(CAN);
    // Connected with 29-bit identifiers, so that the flag rule can be tried in both directions:
    // the CAN channel refuses messages with the bit, this one refuses messages without it.
    const uint8_t fd = Connect(FD_CAN_PS, CAN_29BIT_ID);
    const PASSTHRU_MSG good = Message(CAN, 0, kRequestBytes);
    const Bytes four{0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char* Name;
        uint8_t Channel;
        unsigned long Interval;
        PASSTHRU_MSG Msg;
        Bytes Mask, Pattern;
        long Expected;
    };
    // An 11-bit identifier fits in bytes 2 and 3, so 18 DB in bytes 0 and 1 is refused on the CAN
    // channel. The last FD case sets 0x40 beside the 29-bit bit, which shows that the bit is
    // tested and not the whole flag word.
    const Case cases[] = {
        {"interval 4", can, 4, good, four, four, ERR_INVALID_TIME_INTERVAL},
        {"interval 5", can, 5, good, four, four, STATUS_NOERROR},
        {"interval 65535", can, 65535, good, four, four, STATUS_NOERROR},
        {"interval 65536", can, 65536, good, four, four, ERR_INVALID_TIME_INTERVAL},
        {"mask and pattern lengths differ", can, 100, good, four, {0xFF, 0xFF, 0xFF}, ERR_INVALID_MSG},
        {"13-byte mask and pattern", can, 100, good, Bytes(13, 0xFF), Bytes(13, 0), ERR_INVALID_MSG},
        {"11-bit channel, identifier bytes 0-1 set", can, 100, Message(CAN, 0, {0x18, 0xDB, 0x33, 0xF1}),
         four, four, ERR_INVALID_MSG},
        {"11-bit channel, 29-bit TxFlags", can, 100, Message(CAN, CAN_29BIT_ID, kRequestBytes), four, four,
         ERR_INVALID_MSG},
        {"FD 29-bit channel, TxFlags without the 29-bit bit", fd, 100,
         Message(FD_CAN_PS, 0x40, {0x18, 0xDB, 0x33, 0xF1}), four, four, ERR_INVALID_MSG},
        {"FD 29-bit channel, 29-bit bit among others", fd, 100,
         Message(FD_CAN_PS, 0x40 | CAN_29BIT_ID, {0x18, 0xDB, 0x33, 0xF1}), four, four, STATUS_NOERROR},
        {"no record", kNoChannel, 100, good, four, four, 0xF001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RepeatSetup setup(c.Interval, 0, c.Msg, c.Mask, c.Pattern);
        // A marker value: a refused start must leave the caller's id as it was.
        unsigned long id = 0xDEAD;
        EXPECT_EQ(
            IOCTLStartRepeatMessage(*protocol, c.Channel, 0, START_REPEAT_MESSAGE, setup.Setup.get(), &id),
            c.Expected);
        if (c.Expected != STATUS_NOERROR) {
            EXPECT_EQ(id, 0xDEADu);
        }
    }
    // With every other argument valid, a null input and a null output are each refused.
    RepeatSetup setup(100, 0, good, four, four);
    unsigned long id = 0;
    EXPECT_EQ(IOCTLStartRepeatMessage(*protocol, can, 0, START_REPEAT_MESSAGE, nullptr, &id),
              ERR_NULL_PARAMETER);
    EXPECT_EQ(IOCTLStartRepeatMessage(*protocol, can, 0, START_REPEAT_MESSAGE, setup.Setup.get(), nullptr),
              ERR_NULL_PARAMETER);
}

// Follows one repeat message through its life: the stored entry, the repeated sending, the end
// through a matching message, and the removal. The entry outlives its sending, so a query can
// report it as inactive until it is stopped.
TEST_F(IoctlInfoTest, RepeatMessageIsStoredWithItsConditionAndRepeatsUntilAMessageMatches) {
    const uint8_t ch = Connect(CAN);
    // Until a message from 7E9 arrives (Condition 0); the pattern's 29-bit
    // flag becomes the box flag byte 0x10 of the condition block.
    RepeatSetup setup(20, 0, Message(CAN, 0, kRequestBytes), {0xFF, 0xFF, 0xFF, 0xFF},
                      {0x00, 0x00, 0x07, 0xE9}, CAN_29BIT_ID);
    unsigned long id = 0;
    ASSERT_EQ(IOCTLStartRepeatMessage(*protocol, ch, CAN, START_REPEAT_MESSAGE, setup.Setup.get(), &id), 0);
    EXPECT_NE(id, 0u);

    // Looks into the channel's queue directly, because the condition block cannot be seen through
    // the IOCTLs.
    Module(ch).RepeatQueue.WalkIgnoringStop([&](SyncQueue&, DiagPlatformFrame* entry) {
        const auto* repeat = static_cast<RepeatEntry*>(entry);
        EXPECT_EQ(repeat->MessageId, id);
        EXPECT_EQ(repeat->IntervalMs, 20u);
        EXPECT_EQ(repeat->Cmd, 0x40);
        EXPECT_EQ(repeat->SubCmd, 0x09);
        // The stored frame is ready to send: 08, channel and 04, four bytes of TxFlags, the length
        // 00 07, then the message bytes.
        EXPECT_EQ(Bytes(repeat->Data, repeat->Data + repeat->Length),
                  Cat({{0x08, ch, 0x04}, Be32(0), {0x00, 0x07}, kRequestBytes}));
        const RepeatCondition& condition = repeat->Condition;
        // Condition 0, repeat until a match, is stored as mode 2. Other conditions are stored as
        // mode 1, as the next test shows.
        EXPECT_EQ(condition.Mode, 2);
        EXPECT_EQ(condition.Spare, 0x10);
        EXPECT_EQ(condition.MaskLength, 4);
        EXPECT_EQ(Bytes(condition.Mask, condition.Mask + 4), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(condition.PatternLength, 4);
        EXPECT_EQ(Bytes(condition.Pattern, condition.Pattern + 4), Bytes({0x00, 0x00, 0x07, 0xE9}));
        // False lets the walk go on to the next entry. The next test relies on this to collect
        // twenty of them.
        return false;
    });

    // The box sees the message again and again.
    ASSERT_TRUE(vehicle.WaitForSent(2, 3s));
    EXPECT_EQ(vehicle.Sent()[0].bytes, kRequestBytes);
    // Starts as neither 0 nor 1, so the check proves that the query wrote the answer.
    unsigned long active = 7;
    ASSERT_EQ(IOCTLQueryRepeatMessage(*protocol, ch, CAN, QUERY_REPEAT_MESSAGE, &id, &active), 0);
    EXPECT_EQ(active, 1u);

    // A message from 7E8 does not stop it; one from 7E9 does.
    ASSERT_TRUE(sim.Send(VehicleModel::MessageFrame(ch, 4, 0, 0, {0x00, 0x00, 0x07, 0xE8, 0x06, 0x41})));
    ASSERT_TRUE(sim.Send(VehicleModel::MessageFrame(ch, 4, 0, 0, {0x00, 0x00, 0x07, 0xE9, 0x06, 0x41})));
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // The box's message is handled apart from this thread, so the state is polled up to a
    // deadline. Each query must still succeed, since a finished repetition keeps its entry.
    while (active != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        ASSERT_EQ(IOCTLQueryRepeatMessage(*protocol, ch, CAN, QUERY_REPEAT_MESSAGE, &id, &active), 0);
    }
    EXPECT_EQ(active, 0u);

    EXPECT_EQ(IOCTLStopRepeatMessage(*protocol, ch, CAN, STOP_REPEAT_MESSAGE, &id, nullptr), 0);
    // The stop took the entry out, so the id that was valid a moment ago is now unknown to the
    // query.
    EXPECT_EQ(IOCTLQueryRepeatMessage(*protocol, ch, CAN, QUERY_REPEAT_MESSAGE, &id, &active),
              ERR_INVALID_MSG_ID);
    // Stopping an id that is not there is no error.
    EXPECT_EQ(IOCTLStopRepeatMessage(*protocol, ch, CAN, STOP_REPEAT_MESSAGE, &id, nullptr), 0);
    EXPECT_EQ(IOCTLStopRepeatMessage(*protocol, ch, CAN, STOP_REPEAT_MESSAGE, nullptr, nullptr),
              ERR_NULL_PARAMETER);
    EXPECT_EQ(IOCTLQueryRepeatMessage(*protocol, ch, CAN, QUERY_REPEAT_MESSAGE, &id, nullptr),
              ERR_NULL_PARAMETER);
    EXPECT_EQ(IOCTLQueryRepeatMessage(*protocol, kNoChannel, CAN, QUERY_REPEAT_MESSAGE, &id, &active),
              0xF001);
}

// The loop counter doubles as the condition: 0 gives one entry of mode 2, and 1 to 19 give
// nineteen of mode 1. A channel holds twenty repeat messages, and one more is refused with 0xF01A.
TEST_F(IoctlInfoTest, ConditionOtherThanZeroRepeatsWhileMessagesMatchAndTheTwentyFirstIsRefused) {
    const uint8_t ch = Connect(CAN);
    for (int i = 0; i < 20; ++i) {
        // With an interval of over a minute the messages do not repeat while the test runs.
        RepeatSetup setup(65535, i, Message(CAN, 0, kRequestBytes), {0xFF}, {0x00});
        unsigned long id = 0;
        ASSERT_EQ(IOCTLStartRepeatMessage(*protocol, ch, CAN, START_REPEAT_MESSAGE, setup.Setup.get(), &id),
                  0);
    }
    std::vector<int> modes;
    Module(ch).RepeatQueue.WalkIgnoringStop([&](SyncQueue&, DiagPlatformFrame* entry) {
        modes.push_back(static_cast<RepeatEntry*>(entry)->Condition.Mode);
        return false;
    });
    EXPECT_EQ(modes.front(), 2);
    EXPECT_EQ(std::count(modes.begin(), modes.end(), 1), 19);

    RepeatSetup setup(65535, 1, Message(CAN, 0, kRequestBytes), {0xFF}, {0x00});
    unsigned long id = 0;
    EXPECT_EQ(IOCTLStartRepeatMessage(*protocol, ch, CAN, START_REPEAT_MESSAGE, setup.Setup.get(), &id),
              0xF01A);
}

// ---- device configuration and J1939 address protection -------------------------

TEST_F(IoctlInfoTest, DeviceConfigurationIsOnlyLogged) {
    SCONFIG configs[] = {{NON_VOLATILE_STORE_1, 17}, {0x1234, 5}};
    SCONFIG_LIST list{2, configs};
    // Drops the traffic of the set-up, so the empty list at the end speaks for these three calls.
    sim.ClearReceived();
    EXPECT_EQ(IOCTLGetDeviceConfig(*protocol, 0, 0, GET_DEVICE_CONFIG, &list, nullptr), 0);
    EXPECT_EQ(IOCTLSetDeviceConfig(*protocol, 0, 0, SET_DEVICE_CONFIG, &list, nullptr), 0);
    // Even a null list is accepted here, unlike in the other IOCTLs of this suite that take a
    // list.
    EXPECT_EQ(IOCTLGetDeviceConfig(*protocol, 0, 0, GET_DEVICE_CONFIG, nullptr, nullptr), 0);
    // The get call succeeds without filling anything in: both values are still the ones put there
    // above.
    EXPECT_EQ(configs[0].Value, 17u);
    EXPECT_EQ(configs[1].Value, 5u);
    EXPECT_TRUE(sim.Received().empty());
}

// None of the eight bytes is zero. That matters, because a name with a zero byte makes the claim
// skip a step.
const Bytes kName{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// The J1939 configuration cells of a channel with the connect's defaults.
const std::vector<std::pair<uint16_t, uint32_t>> kJ1939Cells = {
    {0x37, 750000}, {0x39, 1250000}, {0x45, 1250000}, {0x4F, 1050000}, {0x32, 50000},
    {0x36, 0},      {0x30, 1},       {0x94, 0},       {0x3F, 255},     {0x40, 1},
};

// Adds a connected 29-bit J1939 channel, a helper that makes the claim, and builders for the
// frames a claim should cause.
class J1939ClaimTest : public IoctlInfoTest {
protected:
    void SetUp() override {
        IoctlInfoTest::SetUp();
        ch = Connect(J1939_PS, CAN_29BIT_ID, 250000);
        // The watch filter gets id 7, so the request that removes it can be written out in full.
        // Clearing afterwards drops the connect's own traffic.
        filters.SetNextFilterId(7);
        sim.ClearReceived();
    }

    // The input is the address byte followed by the name, nine bytes for a complete claim. The
    // name is a parameter so that tests can pass a short one or one with a zero byte.
    long Protect(uint8_t address, Bytes name = kName) {
        Bytes input = Cat({{address}, name});
        SBYTE_ARRAY bytes{input.size(), input.data()};
        return IOCTLProtectJ1939Addr(*protocol, ch, J1939_PS, PROTECT_J1939_ADDR, &bytes, nullptr);
    }

    // The length 00 12 is 18: ten bytes from the slot to the FF after the address, then the eight
    // of the name. The identifier bytes 0C EE FF and the address form the J1939 address-claimed
    // message, sent to everyone from the claimed address.
    Bytes ClaimData(uint8_t slot, uint8_t address, const Bytes& name = kName) const {
        return Cat({{0x08, ch, 0x0E},
                    Be32(0x00040000),
                    {0x00, 0x12},
                    {slot, 0x33, 0x44, 0x55, 0x66, 0x0C, 0xEE, 0xFF, address, 0xFF},
                    name});
    }
    Bytes WatchData() const {
        // The four mask bytes 00 FF FF FF leave the first identifier byte open and compare the
        // other three with EE FF FE.
        return {0x03, ch, 0x0E, 0x01, 0x01, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0x04, 0x00, 0xEE, 0xFF, 0xFE};
    }
    // The message the channel's reader gets once the address is held.
    Bytes ClaimedData() const {
        // The bytes are the same whatever the address, so tests count this message and take the
        // address itself from the module's ClaimedAddress.
        return {0x08, ch, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
    }

    uint8_t ch = 0;
};

// A claim makes five requests in a fixed order: slot and address, the channel's configuration, the
// watch filter, the claim, and the filter's removal. The filter goes in before the claim, so an
// answer to the claim finds it in place.
TEST_F(J1939ClaimTest, UncontestedClaimSendsSlotConfigurationWatchAndClaimThenReportsTheAddressHeld) {
    ASSERT_EQ(Protect(253), 0);
    // The configuration request repeats the slot in cell 0x1111, ahead of the ten default cells.
    std::vector<std::pair<uint16_t, uint32_t>> configCells{{0x1111, 1}};
    configCells.insert(configCells.end(), kJ1939Cells.begin(), kJ1939Cells.end());
    EXPECT_EQ(Requests(), (std::vector<Bytes>{
                              CellsData(ch, 0x0E, {{0x1111, 1}, {0x0034, 253}}),
                              CellsData(ch, 0x0E, configCells),
                              WatchData(),
                              ClaimData(1, 253),
                              {0x04, ch, 0x0E, 0x01, 7},
                          }));
    // State 1 stands for an address that is held. A lost or impossible claim leaves 2.
    EXPECT_EQ(Module(ch).ClaimState.load(), 1);
    EXPECT_EQ(Module(ch).ClaimedAddress, 253);
    // The table maps an address to its slot: 253 has slot 1.
    EXPECT_EQ(Module(ch).J1939AddressTable, (std::map<uint8_t, uint8_t>{{253, 1}}));
    const std::vector<Bytes> received = DrainReceived(ch);
    EXPECT_EQ(std::count(received.begin(), received.end(), ClaimedData()), 1);
    EXPECT_TRUE(filters.Filters(ch).empty());

    // The same address keeps its slot; a new one takes the next.
    sim.ClearReceived();
    ASSERT_EQ(Protect(253), 0);
    ASSERT_FALSE(Requests().empty());
    // Claiming 253 again finds it in the table, so slot 1 is sent once more and no second slot is
    // used up.
    EXPECT_EQ(Requests().front(), CellsData(ch, 0x0E, {{0x1111, 1}, {0x0034, 253}}));
    sim.ClearReceived();
    ASSERT_EQ(Protect(0x80), 0);
    const std::vector<Bytes> requests = Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0], CellsData(ch, 0x0E, {{0x1111, 2}, {0x0034, 0x80}}));
    // The default cells stay as they were; just the slot in front changes from 1 to 2 for the new
    // address 0x80.
    configCells.front().second = 2;
    EXPECT_EQ(requests[1], CellsData(ch, 0x0E, configCells));
    EXPECT_EQ(requests[3], ClaimData(2, 0x80));
    EXPECT_EQ(Module(ch).J1939AddressTable, (std::map<uint8_t, uint8_t>{{0x80, 2}, {253, 1}}));
}

TEST_F(J1939ClaimTest, ArgumentsAndNameWithAZeroByte) {
    // 254 and 255 are refused, while 253 is accepted in the test above. In J1939 these two are the
    // null and the global address, which no device can claim.
    EXPECT_EQ(Protect(254), ERR_INVALID_IOCTL_VALUE);
    EXPECT_EQ(Protect(255), ERR_INVALID_IOCTL_VALUE);
    // Seven name bytes make an input of eight instead of nine.
    EXPECT_EQ(Protect(1, Bytes(7, 0x11)), ERR_INVALID_IOCTL_VALUE);
    EXPECT_EQ(IOCTLProtectJ1939Addr(*protocol, ch, J1939_PS, PROTECT_J1939_ADDR, nullptr, nullptr),
              ERR_NULL_PARAMETER);
    Bytes input = Cat({{1}, kName});
    SBYTE_ARRAY bytes{input.size(), input.data()};
    EXPECT_EQ(IOCTLProtectJ1939Addr(*protocol, kNoChannel, J1939_PS, PROTECT_J1939_ADDR, &bytes, nullptr),
              0xF001);
    // None of the refused calls above may have reached the box.
    EXPECT_TRUE(Requests().empty());

    // The slot is still given, but the channel is not configured for the
    // claim.
    const Bytes zeroName{0x11, 0x22, 0x00, 0x44, 0x55, 0x66, 0x77, 0x88};
    ASSERT_EQ(Protect(0x21, zeroName), 0);
    // Four requests instead of five: the configuration is missing, the others are as for a
    // complete name.
    EXPECT_EQ(Requests(), (std::vector<Bytes>{CellsData(ch, 0x0E, {{0x1111, 1}, {0x0034, 0x21}}),
                                              WatchData(),
                                              ClaimData(1, 0x21, zeroName),
                                              {0x04, ch, 0x0E, 0x01, 7}}));
}

TEST_F(J1939ClaimTest, ContestedClaimLeavesTheAddressLostAndReportsNothingHeld) {
    // Makes another participant on the simulated bus dispute this address.
    peers.Contest(0x42);
    // Losing the address is no error of the call. The status is still 0, and the loss shows in the
    // claim state and in the missing report.
    ASSERT_EQ(Protect(0x42), 0);
    EXPECT_EQ(Module(ch).ClaimState.load(), 2);
    const std::vector<Bytes> received = DrainReceived(ch);
    EXPECT_EQ(std::count(received.begin(), received.end(), ClaimedData()), 0);
}

TEST_F(J1939ClaimTest, WithAllSlotsGivenALostAddressLendsItsSlot) {
    ProtocolModule& module = Module(ch);
    // Sets the channel's slot counter to 16, so no fresh slot can be given and the claim has to
    // look through the table.
    module.ConfigList.front() = {0xF0008002, 16};
    // Adding 128 to a slot marks its address as lost. Address 0x10 therefore offers slot 3, while
    // 0x11 still holds slot 4 and must keep it.
    module.J1939AddressTable = {{0x10, 3 + 128}, {0x11, 4}};
    ASSERT_EQ(Protect(0x20), 0);
    ASSERT_FALSE(Requests().empty());
    EXPECT_EQ(Requests().front(), CellsData(ch, 0x0E, {{0x1111, 3}, {0x0034, 0x20}}));
    // The slot is the new address's alone now.
    EXPECT_EQ(module.J1939AddressTable, (std::map<uint8_t, uint8_t>{{0x11, 4}, {0x20, 3}}));

    // No slot left: nothing is sent and the address cannot be claimed.
    sim.ClearReceived();
    // Both slots in the table now belong to held addresses. The call still returns 0, so a caller
    // learns of the failure from the claim state.
    EXPECT_EQ(Protect(0x30), 0);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(module.ClaimState.load(), 2);
}

TEST_F(J1939ClaimTest, RefusedShortAndMissingAnswers) {
    channels.SetStatus(ChannelModel::kCells, 5);
    // A box status is returned as 0xF000 plus the status, here 5, and the claim ends after its
    // first request.
    EXPECT_EQ(Protect(0x21), 0xF005);
    EXPECT_EQ(Requests().size(), 1u);
    channels.ClearStatuses();

    // A watch-filter answer without the filter id and status.
    const BoxSimulator::Handler box = sim.GetHandler(0x40, 0x09);
    sim.SetHandler(0x40, 0x09, [box](const Frame& request) {
        if (request.data.size() >= 3 && request.data[0] == 0x03)
            return std::vector<Frame>{boxsim::Reply(request, {0x03, request.data[1], request.data[2], 0x01})};
        return box(request);
    });
    sim.ClearReceived();
    EXPECT_EQ(Protect(0x21), 0xF003);
    // The filter start is the third request, so the claim got that far and sent nothing after the
    // short answer.
    EXPECT_EQ(Requests().size(), 3u);

    // With the simulator silent the first request gets no reply, and the call reports a timeout.
    BoxSimulator::Faults silent;
    silent.silence = true;
    sim.SetFaults(silent);
    EXPECT_EQ(Protect(0x21), ERR_TIMEOUT);
}

// ---- device and protocol information -------------------------------------------

struct ParamCase {
    unsigned long Parameter;
    // What the caller puts in. Some parameters keep it, some add bits to it and some replace it.
    unsigned long Value;  // in
    unsigned long Expected;
    unsigned long Supported;
};

// Sends the cases as one list and compares the results by position. Supported starts at 99, so
// both 0 and 1 have to be written by the handler. The list is the output argument, and the input
// stays null.
void ExpectParams(TransformProtocol& protocol, uint32_t ioctlId, const std::vector<ParamCase>& cases) {
    std::vector<SPARAM> params;
    for (const ParamCase& c : cases)
        params.push_back({c.Parameter, c.Value, 99});
    SPARAM_LIST list{params.size(), params.data()};
    const long status = ioctlId == GET_DEVICE_INFO
                            ? IOCTLGetDeviceInfo(protocol, 0, 0, ioctlId, nullptr, &list)
                            : IOCTLGetProtocolInfo(protocol, 0, 0, ioctlId, nullptr, &list);
    ASSERT_EQ(status, 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].Parameter);
        EXPECT_EQ(params[i].Value, cases[i].Expected);
        EXPECT_EQ(params[i].Supported, cases[i].Supported);
    }
}

TEST_F(IoctlInfoTest, DeviceInfoFollowsItsTable) {
    SerialHighPart.store(12345);
    SerialLowPart.store(678901);
    // Parameters 1 and 73 are replaced by the two serial parts. Others gain bits and keep those
    // passed in: for 4, 0x10 becomes 0x111, and for 75, 2 becomes 0x102. Parameters 30 and 52 are
    // supported but leave the value alone, and unsupported ones leave it alone too.
    ExpectParams(*protocol, GET_DEVICE_INFO,
                 {
                     {1, 0xFFFF, 678901, 1},
                     {73, 0, 12345, 1},
                     {4, 0x10, 0x111, 1},
                     {67, 0, 0x101, 1},
                     {9, 0x10, 0x11, 1},
                     {66, 0, 0x100, 1},
                     {75, 2, 0x102, 1},
                     {30, 7, 7, 1},
                     {52, 7, 7, 1},
                     {17, 7, 7, 0},
                     {72, 7, 7, 0},
                     {76, 7, 7, 0},
                 });
    EXPECT_EQ(IOCTLGetDeviceInfo(*protocol, 0, 0, GET_DEVICE_INFO, nullptr, nullptr), ERR_NULL_PARAMETER);
}

TEST_F(IoctlInfoTest, ProtocolInfoGivesTheLibrarysLimits) {
    // The zeros passed in are replaced by the limits. Parameters 7, 16 and 26 count as supported
    // although their 55 is kept; 28 and 0 keep it as unsupported.
    ExpectParams(*protocol, GET_PROTOCOL_INFO,
                 {
                     {1, 0, 1024, 1}, {2, 0, 20, 1},   {3, 0, 20, 1},   {4, 0, 12, 1},  {5, 0, 64, 1},
                     {6, 0, 4128, 1}, {8, 0, 20, 1},   {9, 0, 4128, 1}, {11, 0, 20, 1}, {12, 0, 6, 1},
                     {13, 0, 3, 1},   {14, 0, 15, 1},  {18, 0, 64, 1},  {27, 0, 1, 1},  {7, 55, 55, 1},
                     {16, 55, 55, 1}, {26, 55, 55, 1}, {28, 55, 55, 0}, {0, 55, 55, 0},
                 });
    EXPECT_EQ(IOCTLGetProtocolInfo(*protocol, 0, 0, GET_PROTOCOL_INFO, nullptr, nullptr), ERR_NULL_PARAMETER);
}

platform::NetworkAdapter Adapter(std::string name, std::string address, Bytes mac) {
    platform::NetworkAdapter adapter;
    adapter.Name = std::move(name);
    // Built from the field, because the parameter has been moved from on the line above.
    adapter.Description = adapter.Name + " (test driver)";
    adapter.Ipv4Addresses = {std::move(address)};
    adapter.HardwareAddress = std::move(mac);
    return adapter;
}

TEST_F(IoctlInfoTest, EthernetInfoNamesTheAdapterOfTheBoxConnection) {
    // The adapter is chosen by the local address of the box connection, so the test rests on that
    // address being the loopback one.
    ASSERT_EQ(LocalIpText(), "127.0.0.1");
    // Longer than both text fields, so that the cut can be seen in each.
    const std::string longName(200, 'n');
    platform::SetAdapterListSource([longName] {
        return std::vector<platform::NetworkAdapter>{
            Adapter("other", "127.0.0.2", {1, 2, 3, 4, 5, 6}),
            Adapter("first", "127.0.0.1", {9, 9, 9, 9, 9, 9}),
            Adapter(longName, "127.0.0.1", {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30, 0x40, 0x50}),
        };
    });
    DoipMode.store(1);
    NDIS_ADAPTER_INFO info;
    // The fill pattern shows afterwards which bytes the handler wrote and which it left alone.
    std::memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(IOCTLGetEthernetInfo(*protocol, 0, 0, GET_NDIS_ADAPTER_INFO, nullptr, &info), 0);
    EXPECT_EQ(info.Found, 1u);
    // The later matching adapter wins; texts are cut to their fields.
    EXPECT_EQ(std::string(info.AdapterName), std::string(127, 'n'));
    EXPECT_EQ(std::string(info.Description), (longName + " (test driver)").substr(0, 63));
    // The adapter reports eight address bytes, of which the first six are taken.
    EXPECT_EQ(Bytes(info.HardwareAddress, info.HardwareAddress + 6),
              Bytes({0x02, 0x00, 0x5E, 0x10, 0x20, 0x30}));
    EXPECT_EQ(Bytes(info.Ipv4Address, info.Ipv4Address + 4), Bytes({127, 0, 0, 1}));
    // The state is one more than the mode: mode 1 gives 2, and mode 0 further down gives 1.
    EXPECT_EQ(info.DoipState, 2u);
    // Bytes between the fields are not written.
    EXPECT_EQ(Bytes(info.Reserved1, info.Reserved1 + 16), Bytes(16, 0xAA));
    EXPECT_EQ(Bytes(info.Reserved2, info.Reserved2 + 2), Bytes(2, 0xAA));

    platform::SetAdapterListSource([] {
        return std::vector<platform::NetworkAdapter>{Adapter("other", "127.0.0.2", {1, 2, 3, 4, 5, 6})};
    });
    DoipMode.store(0);
    std::memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(IOCTLGetEthernetInfo(*protocol, 0, 0, GET_NDIS_ADAPTER_INFO, nullptr, &info), 0);
    EXPECT_EQ(info.Found, 0u);
    EXPECT_EQ(info.DoipState, 1u);
    // Without a matching adapter the call still succeeds and sets Found and DoipState, but the
    // name field keeps the fill pattern. Callers must look at Found before they read it.
    EXPECT_EQ(static_cast<uint8_t>(info.AdapterName[0]), 0xAA);
    EXPECT_EQ(IOCTLGetEthernetInfo(*protocol, 0, 0, GET_NDIS_ADAPTER_INFO, nullptr, nullptr),
              ERR_NULL_PARAMETER);
}

TEST(IoctlInfoWithoutBox, AnswersWithoutATcpConnection) {
    testsupport::TestHome home;
    // Built without a device: the two queries below are answered from process-wide state and never
    // talk to a box.
    TransformProtocol protocol(nullptr);
    // No TCP connection was ever made in this process.
    platform::SetAdapterListSource([] {
        return std::vector<platform::NetworkAdapter>{Adapter("any", "", {1, 2, 3, 4, 5, 6})};
    });
    NDIS_ADAPTER_INFO info{};
    DoipMode.store(1);
    ASSERT_EQ(IOCTLGetEthernetInfo(protocol, 0, 0, GET_NDIS_ADAPTER_INFO, nullptr, &info), 0);
    // An adapter exists, but with no box connection there is no local address to match it with.
    EXPECT_EQ(info.Found, 0u);
    EXPECT_EQ(info.DoipState, 2u);
    platform::SetAdapterListSource(nullptr);

    // The serial's low part before any box was read.
    ExpectParams(protocol, GET_DEVICE_INFO, {{1, 5, 0, 1}});
}

TEST_F(IoctlInfoTest, VciSerialAndTypeCopyTheStoredTextsIntoEightyCharacters) {
    BoxSerialText.Set("123456789012");
    BoxModelText.Set("Ostrago3.0");
    char text[100];
    // Filled with x beyond the 80 characters the handler may write, so a write past the end would
    // show.
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(IOCTLGetVciSN(*protocol, 0, 0, GET_VCI_SERIAL_NO, nullptr, text), 0);
    EXPECT_STREQ(text, "123456789012");
    ASSERT_EQ(IOCTLGetVciType(*protocol, 0, 0, GET_VCI_TYPE, nullptr, text), 0);
    EXPECT_STREQ(text, "Ostrago3.0");

    BoxModelText.Set(std::string(200, 'M'));
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(IOCTLGetVciType(*protocol, 0, 0, GET_VCI_TYPE, nullptr, text), 0);
    // 79 characters and the terminator fill the 80 bytes exactly, and index 80 still holds the x.
    EXPECT_EQ(std::string(text), std::string(79, 'M'));
    EXPECT_EQ(text[80], 'x');

    EXPECT_EQ(IOCTLGetVciSN(*protocol, 0, 0, GET_VCI_SERIAL_NO, nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(IOCTLGetVciType(*protocol, 0, 0, GET_VCI_TYPE, nullptr, nullptr), ERR_NULL_PARAMETER);
}

// ---- TP2.0 connections -------------------------------------------------------------

class Tp20Test : public IoctlInfoTest {
protected:
    void SetUp() override {
        IoctlInfoTest::SetUp();
        {
            // The connection list is shared by the process. An entry left by an earlier test would
            // make the same key be refused with 0xF018.
            std::lock_guard<std::mutex> lock(TpConnectionMutex());
            TpConnectionList().clear();
        }
        ch = Connect(TP2_0_PS);
        filters.SetNextFilterId(7);
        sim.ClearReceived();
    }

    // The input is taken by value because the byte array structure points to data that is not
    // const; the copy lives until the call returns.
    long Request(Bytes input) {
        SBYTE_ARRAY bytes{input.size(), input.data()};
        return IOCTLRequestConnection(*protocol, ch, TP2_0_PS, REQUEST_CONNECTION, &bytes, nullptr);
    }
    long Teardown(Bytes input) {
        SBYTE_ARRAY bytes{input.size(), input.data()};
        return IOCTLTeardownConnection(*protocol, ch, TP2_0_PS, TEARDOWN_CONNECTION, &bytes, nullptr);
    }
    // Returns a copy made under the lock, so a polling test does not hold the mutex while the
    // box's closing report removes an entry.
    static std::vector<TpConnection> Connections() {
        std::lock_guard<std::mutex> lock(TpConnectionMutex());
        return TpConnectionList();
    }

    uint8_t ch = 0;
};

// Identifier 00 00 02 00 plus 05; key 03 00 (bytes 8-9, low byte first).
const Bytes kSetup{0x00, 0x00, 0x02, 0x00, 0x05, 0xC0, 0x00, 0x10, 0x00, 0x03, 0x01};

// Walks one connection from request to close. The request installs a filter for the answering
// identifier, sends the setup as a message and records the connection. The teardown sends a
// message, and the record goes when the box reports the close.
TEST_F(Tp20Test, RequestInstallsTheIdentifierFilterSendsTheSetupAndRecordsTheConnection) {
    ASSERT_EQ(Request(kSetup), 0);
    // Waits for two frames, because the setup message leaves without a reply and may arrive after
    // the call has returned.
    EXPECT_EQ(Requests(2),
              (std::vector<Bytes>{
                  {0x03, ch, 0x11, 0x01, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x00, 0x00, 0x02, 0x05},
                  Cat({{0x08, ch, 0x11}, Be32(0x20001000), {0x00, 0x0B}, kSetup}),
              }));
    const std::vector<TpConnection> connections = Connections();
    ASSERT_EQ(connections.size(), 1u);
    // Identifier 0x200 plus the fifth setup byte, 05. The same sum is the filter's pattern 00 00
    // 02 05 above.
    EXPECT_EQ(connections[0].CanId, 0x205u);
    EXPECT_EQ(connections[0].BoxFilterId, 7u);
    // Byte 8 is 00 and byte 9 is 03, which read with the low byte first gives 0x0300.
    EXPECT_EQ(connections[0].Key, 0x0300);

    // The same key again: refused before any traffic.
    sim.ClearReceived();
    Bytes again = kSetup;
    // Changes the identifier but not the key, so the refusal shows that the key alone decides what
    // counts as the same connection.
    again[0] = 0x01;
    EXPECT_EQ(Request(again), 0xF018);
    // Ten bytes instead of eleven: a setup cut short is refused with 0xF020.
    EXPECT_EQ(Request(Bytes(kSetup.begin(), kSetup.end() - 1)), 0xF020);
    EXPECT_EQ(IOCTLRequestConnection(*protocol, ch, TP2_0_PS, REQUEST_CONNECTION, nullptr, nullptr),
              ERR_NULL_PARAMETER);
    EXPECT_TRUE(Requests().empty());

    // The teardown message; the box then reports the connection closed,
    // which removes it from the list.
    const Bytes close{0x00, 0x00, 0x03, 0xA8};
    EXPECT_EQ(Teardown({0x00, 0x00, 0x03}), 0xF020);
    ASSERT_EQ(Teardown(close), 0);
    // Framed like the setup message, but with 0x20002000 in the flags where the setup has
    // 0x20001000.
    EXPECT_EQ(Requests(1),
              (std::vector<Bytes>{Cat({{0x08, ch, 0x11}, Be32(0x20002000), {0x00, 0x04}, close})}));
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // The call returns before the box's report has been handled, so the list is polled for up to
    // three seconds.
    while (!Connections().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(Connections().empty());
    // The input is null as well, yet the answer is 0xF001: the channel is checked before the
    // input.
    EXPECT_EQ(IOCTLTeardownConnection(*protocol, kNoChannel, TP2_0_PS, TEARDOWN_CONNECTION, nullptr, nullptr),
              0xF001);
}

// The pins are checked when the message is to be sent, after the filter request. The filter
// therefore stays in the box, while no connection is recorded.
TEST_F(Tp20Test, ChannelWithoutPinsRefusesTheSetupAfterItsFilterIsInstalled) {
    Module(ch).Pins = 0;
    EXPECT_EQ(Request(kSetup), ERR_PIN_INVALID);
    EXPECT_EQ(Requests().size(), 1u);  // the filter only
    EXPECT_EQ(filters.Filters(ch).size(), 1u);
    EXPECT_TRUE(Connections().empty());
    EXPECT_EQ(Teardown({0x00, 0x00, 0x03, 0xA8}), ERR_PIN_INVALID);
}

TEST_F(Tp20Test, FilterAnswersDecideTheRequest) {
    struct Case {
        uint32_t BoxStatus;
        long Expected;
    };
    // A status of 1 counts as success.
    for (const Case& c : {Case{1, 0}, Case{5, 0xF005}}) {
        SCOPED_TRACE(c.BoxStatus);
        {
            std::lock_guard<std::mutex> lock(TpConnectionMutex());
            // Both rounds use the same key, so the list must be emptied or the second would be
            // refused before the box is asked.
            TpConnectionList().clear();
        }
        filters.SetStatus(FilterModel::kStartFilter, c.BoxStatus);
        sim.ClearReceived();
        EXPECT_EQ(Request(kSetup), c.Expected);
        // A success sends the filter and the setup. A refusal ends after the filter, with nothing
        // recorded.
        EXPECT_EQ(Requests(c.Expected == 0 ? 2 : 1).size(), c.Expected == 0 ? 2u : 1u);
        EXPECT_EQ(Connections().size(), c.Expected == 0 ? 1u : 0u);
    }

    const BoxSimulator::Handler box = sim.GetHandler(0x40, 0x09);
    sim.SetHandler(0x40, 0x09, [box](const Frame& request) {
        if (request.data.size() >= 3 && request.data[0] == 0x03)
            return std::vector<Frame>{
                boxsim::Reply(request, {0x03, request.data[1], request.data[2], 0x01, 0x07, 0, 0, 0})};
        return box(request);
    });
    {
        std::lock_guard<std::mutex> lock(TpConnectionMutex());
        TpConnectionList().clear();
    }
    EXPECT_EQ(Request(kSetup), 0xF003);
    EXPECT_TRUE(Connections().empty());
}

TEST_F(Tp20Test, StopFilterAndStopPeriodicMessage) {
    ASSERT_EQ(Request(kSetup), 0);
    // Waits for the setup message too, since it could otherwise arrive after the clear and be
    // taken for part of the stop request.
    ASSERT_TRUE(sim.WaitForFrames(2, 3s));
    sim.ClearReceived();
    EXPECT_EQ(protocol->TP20_StopMsgFilter(ch, 7), 0);
    EXPECT_EQ(Requests(), (std::vector<Bytes>{{0x04, ch, 0x11, 0x01, 7}}));
    // The box holds no such filter any more.
    EXPECT_EQ(protocol->TP20_StopMsgFilter(ch, 7),
              static_cast<long>(0xF000 + FilterModel::kBadRequestStatus));
    EXPECT_EQ(protocol->TP20_StopMsgFilter(kNoChannel, 7), 0xF001);

    // A message frame with no flags, length 2 and the bytes 01 02, in the same layout as the other
    // 08 requests.
    uint8_t data[] = {0x08, ch, 0x11, 0, 0, 0, 0, 0, 2, 0x01, 0x02};
    DiagPlatformFrame frame;
    frame.Cmd = 0x40;
    frame.SubCmd = 0x09;
    frame.Length = sizeof data;
    frame.Data = data;
    // With a period of 60000 the message stays in the queue without repeating during the test.
    const uint32_t id = protocol->Queue().AddPeriodicMessage(&Module(ch), &frame, 60000);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(protocol->StopPeriodicMessage(ch, 0), ERR_INVALID_MSG_ID);
    // An unknown id is no error and leaves the queue as it was, while id 0 is refused as invalid.
    EXPECT_EQ(protocol->StopPeriodicMessage(ch, id + 1), 0);
    EXPECT_EQ(Module(ch).PeriodicQueue.Size(), 1u);
    EXPECT_EQ(protocol->StopPeriodicMessage(ch, id), 0);
    EXPECT_TRUE(Module(ch).PeriodicQueue.Empty());
    EXPECT_EQ(protocol->StopPeriodicMessage(kNoChannel, id), 0xF001);
}

// ---- through the loaded library's PassThruIoctl ------------------------------------

class IoctlExportTest : public testing::Test {
protected:
    void SetUp() override {
        // Written before the library is loaded, so that it finds them. 16777343 is 0x0100007F, the
        // same loopback address as kLoopback.
        home.WriteSettings("[Settings]\nTransferType=1\nAddr=16777343\nLogFile=0\nPrintf=0\n");
        ASSERT_TRUE(sim.Start());
        box.Install(sim);
        vehicle.SetEcu(false);
        filters.Install(sim, vehicle.Handler([this](const Frame& r) { return channels.Answer(r); }));
        // As in the other fixture, the bus peers wrap the handler installed on the line before.
        peers.Install(sim, sim.GetHandler(0x40, 0x09));
        lib = std::make_unique<testsupport::LoadedLibrary>(PELLORAN32_LIBRARY_PATH);
        api = std::make_unique<api0404::Api>(*lib);
    }
    void TearDown() override {
        // The api object was built on the loaded library, so it goes before the library does.
        api.reset();
        lib.reset();  // unloads: deletes the device objects before the simulator stops
        sim.Stop();
    }

    // Uses the handle that the test's own Open stored in `device`, so a test has to open the
    // device first. A failed connect is reported and returns 0.
    unsigned long Connect(unsigned long protocolId, unsigned long flags = 0) {
        unsigned long channel = 0;
        EXPECT_EQ(api->Connect(device, protocolId, flags, 500000, &channel), STATUS_NOERROR);
        return channel;
    }
    std::vector<Bytes> Requests(std::size_t count) const {
        sim.WaitForFrames(count, 3s);
        std::vector<Bytes> requests;
        for (const Frame& frame : sim.Received(BoxSimulator::Link::Main)) {
            if (frame.cmd == 0x40 && frame.sub == 0x09)
                requests.push_back(frame.data);
        }
        return requests;
    }

    testsupport::TestHome home;
    BoxSimulator sim;
    boxsim::BoxModel box;
    ChannelModel channels;
    FilterModel filters;
    VehicleModel vehicle;
    boxsim::BusPeerModel peers;
    std::unique_ptr<testsupport::LoadedLibrary> lib;
    std::unique_ptr<api0404::Api> api;
    unsigned long device = 0;
};

// The same life of a repeat message as above, but through the exported functions, which shows that
// PassThruIoctl leads to these handlers with input and output in the right places.
TEST_F(IoctlExportTest, RepeatMessageStartQueryStop) {
    ASSERT_EQ(api->Open(nullptr, &device), STATUS_NOERROR);
    const unsigned long channel = Connect(CAN);
    RepeatSetup setup(20, 0, Message(CAN, 0, kRequestBytes), {0xFF, 0xFF, 0xFF, 0xFF},
                      {0x00, 0x00, 0x07, 0xE9});
    unsigned long id = 0;
    ASSERT_EQ(api->Ioctl(channel, START_REPEAT_MESSAGE, setup.Setup.get(), &id), STATUS_NOERROR);
    ASSERT_TRUE(vehicle.WaitForSent(2, 3s));
    unsigned long active = 7;
    EXPECT_EQ(api->Ioctl(channel, QUERY_REPEAT_MESSAGE, &id, &active), STATUS_NOERROR);
    EXPECT_EQ(active, 1u);
    EXPECT_EQ(api->Ioctl(channel, STOP_REPEAT_MESSAGE, &id, nullptr), STATUS_NOERROR);
    EXPECT_EQ(api->Ioctl(channel, QUERY_REPEAT_MESSAGE, &id, &active), ERR_INVALID_MSG_ID);
    // Only the interval changes, from 20 to 4, so the refusal comes from the lower limit.
    setup.Setup->TimeInterval = 4;
    EXPECT_EQ(api->Ioctl(channel, START_REPEAT_MESSAGE, setup.Setup.get(), &id), ERR_INVALID_TIME_INTERVAL);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

TEST_F(IoctlExportTest, DeviceAndProtocolInfoAndTheBoxTextsOfAnOlderBox) {
    // An older box in mode 2 is identified by 40 01: serial 911200000417.
    auto settings =
        boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Ostrago, boxsim::BoxModel::Firmware::Older);
    settings.mode = 2;
    // The settings must reach the box model before Open, which reads the serial and the type from
    // it.
    box.Set(settings);
    ASSERT_EQ(api->Open(nullptr, &device), STATUS_NOERROR);

    char text[80] = {};
    ASSERT_EQ(api->Ioctl(device, GET_VCI_SERIAL_NO, nullptr, text), STATUS_NOERROR);
    EXPECT_STREQ(text, "911200000417");
    ASSERT_EQ(api->Ioctl(device, GET_VCI_TYPE, nullptr, text), STATUS_NOERROR);
    EXPECT_STREQ(text, "Ostrago3.0");

    SPARAM deviceParams[] = {{1, 0, 0}, {73, 0, 0}, {4, 0x10, 0}, {17, 0, 1}};
    SPARAM_LIST deviceList{4, deviceParams};
    ASSERT_EQ(api->Ioctl(device, GET_DEVICE_INFO, nullptr, &deviceList), STATUS_NOERROR);
    // The twelve digits are split into the first five and the last seven: 91120 and 0000417, so
    // the low part is 417.
    EXPECT_EQ(deviceParams[0].Value, 417u);
    EXPECT_EQ(deviceParams[1].Value, 91120u);
    EXPECT_EQ(deviceParams[2].Value, 0x111u);
    EXPECT_EQ(deviceParams[3].Supported, 0u);

    const unsigned long channel = Connect(ISO15765);
    // Parameter 28 starts as supported with the value 5. The answer must clear the mark and leave
    // the value.
    SPARAM protocolParams[] = {{1, 0, 0}, {28, 5, 1}};
    SPARAM_LIST protocolList{2, protocolParams};
    ASSERT_EQ(api->Ioctl(channel, GET_PROTOCOL_INFO, nullptr, &protocolList), STATUS_NOERROR);
    EXPECT_EQ(protocolParams[0].Value, 1024u);
    EXPECT_EQ(protocolParams[0].Supported, 1u);
    EXPECT_EQ(protocolParams[1].Value, 5u);
    EXPECT_EQ(protocolParams[1].Supported, 0u);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

TEST_F(IoctlExportTest, Tp20RequestAndTeardownConnection) {
    ASSERT_EQ(api->Open(nullptr, &device), STATUS_NOERROR);
    const unsigned long channel = Connect(TP2_0_PS);
    // The top four bits of the channel handle are the channel number used in box requests, so a
    // handle of 0x10000000 would give 1.
    const uint8_t ch = static_cast<uint8_t>(channel >> 28);
    filters.SetNextFilterId(9);
    sim.ClearReceived();

    Bytes setup = kSetup;
    SBYTE_ARRAY request{setup.size(), setup.data()};
    ASSERT_EQ(api->Ioctl(channel, REQUEST_CONNECTION, &request, nullptr), STATUS_NOERROR);
    // The connection from the first request is still open, so its key is refused.
    EXPECT_EQ(api->Ioctl(channel, REQUEST_CONNECTION, &request, nullptr), 0xF018);
    Bytes close{0x00, 0x00, 0x03, 0xA8};
    SBYTE_ARRAY teardown{close.size(), close.data()};
    ASSERT_EQ(api->Ioctl(channel, TEARDOWN_CONNECTION, &teardown, nullptr), STATUS_NOERROR);
    // Three requests for three successful steps: the refused request in between sent nothing to
    // the box.
    EXPECT_EQ(Requests(3),
              (std::vector<Bytes>{
                  {0x03, ch, 0x11, 0x01, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x00, 0x00, 0x02, 0x05},
                  Cat({{0x08, ch, 0x11}, Be32(0x20001000), {0x00, 0x0B}, kSetup}),
                  Cat({{0x08, ch, 0x11}, Be32(0x20002000), {0x00, 0x04}, close}),
              }));
    // The teardown does not take the filter away: id 9 is still installed in the box.
    EXPECT_EQ(filters.Filters(ch).count(9), 1u);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

}  // namespace
