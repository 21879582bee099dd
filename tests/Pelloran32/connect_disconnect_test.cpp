// Opening and closing channels on the box simulator over loopback TCP: the
// exact connect, configuration and pins-and-baud requests of every protocol
// family, the box's refusals, pin clashes, CAN controller slots, and what a
// disconnect sends, frees and resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Src/J2534/ConnectBookkeeping.h"
#include "Src/J2534/ChannelSlots.h"
#include "Src/J2534/DeviceIo.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Nio/CTcpSocket.h"
#include "Src/Library/LibraryState.h"
#include "j2534/j2534_v0404.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/ChannelModel.h"

namespace {

using namespace pelloran32;
using boxsim::BoxSimulator;
using boxsim::ChannelModel;
using boxsim::Frame;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network byte order

// One configuration setting. On the wire it takes six bytes: the id in two and the value in four,
// high byte first.
struct Cell {
    uint16_t Id;
    uint32_t Value;
};

// The data of the 40 09 requests, laid out as the box reads them.
Bytes ConnectData(uint8_t ch, uint8_t phys, uint8_t kind) {
    return {0x09, ch, phys, kind, 0x00};
}
Bytes CellsData(uint8_t ch, uint8_t phys, const std::vector<Cell>& cells) {
    // The count travels in one byte, so a list may hold at most 255 cells. The cell {228, 8}
    // becomes 00 E4 00 00 00 08.
    Bytes data{0x06, ch, phys, static_cast<uint8_t>(cells.size())};
    for (const Cell& cell : cells) {
        data.insert(data.end(),
                    {static_cast<uint8_t>(cell.Id >> 8), static_cast<uint8_t>(cell.Id),
                     static_cast<uint8_t>(cell.Value >> 24), static_cast<uint8_t>(cell.Value >> 16),
                     static_cast<uint8_t>(cell.Value >> 8), static_cast<uint8_t>(cell.Value)});
    }
    return data;
}
// Both numbers go high byte first: pins 0x060E at 500000 baud give 06 0E 00 07 A1 20. The baud
// rate travels here and not in the connect request.
Bytes PinsData(uint8_t ch, uint8_t phys, uint16_t pins, uint32_t baud) {
    return {0x01,
            ch,
            phys,
            static_cast<uint8_t>(pins >> 8),
            static_cast<uint8_t>(pins),
            static_cast<uint8_t>(baud >> 24),
            static_cast<uint8_t>(baud >> 16),
            static_cast<uint8_t>(baud >> 8),
            static_cast<uint8_t>(baud),
            0x00};
}
// Close and release name the channel in the same way and differ only in the leading operation
// byte, 0x02 against 0x0A.
Bytes CloseData(uint8_t ch, uint8_t phys) {
    return {0x02, ch, phys};
}
Bytes ReleaseData(uint8_t ch, uint8_t phys) {
    return {0x0A, ch, phys};
}
// This is a configuration request with exactly one cell: id 0xF000, with the slot as the low byte
// of its 32-bit value. CellsData with {0xF000, slot} would give the same bytes.
Bytes SlotPushData(uint8_t ch, uint8_t phys, uint8_t slot) {
    return {0x06, ch, phys, 0x01, 0xF0, 0x00, 0x00, 0x00, 0x00, slot};
}

// The ISO 15765 cells of the default configuration, in its order.
const std::vector<Cell> kIsoTpDefaultCells = {
    {148, 0}, {129, 80},     {143, 15},     {52, 0}, {108, 0},      {54, 0xFFFF},  {110, 0xFFFF}, {69, 0},
    {300, 0}, {48, 1000000}, {50, 1000000}, {55, 0}, {57, 1000000}, {79, 1000000}, {81, 0},
};

// Takes the first list by value, so the shared default list stays intact. The order of the parts
// matters, because the requests are compared byte for byte.
std::vector<Cell> Join(std::vector<Cell> a, const std::vector<Cell>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// K-line defaults of ISO 9141 and ISO 14230 (W0_MIN and W5_MIN both become
// cell 232).
std::vector<Cell> KLineCells(uint32_t kLineOnly) {
    // The order is the order on the wire. Only cell 137 varies: 1 when the channel is opened with
    // the K-line-only flag, 0 otherwise.
    return {{148, 0},      {96, 20000},  {8, 50000},   {15, 55000},  {98, 20000},  {99, 5000},
            {233, 300000}, {234, 20000}, {235, 20000}, {236, 25000}, {239, 50000}, {232, 300000},
            {238, 300000}, {118, 25000}, {119, 50000}, {35, 0},      {90, 0},      {137, kLineOnly}};
}

// Runs each test against a real DeviceIo connected to a simulated box. Tests act through
// `protocol`, then compare three views of the result: the requests the box received, the host's
// channel record and shared tables, and the box model's own channel state. The stop flag and box
// address are shared by the whole process, so SetUp sets them before anything uses them.
class ConnectDisconnectTest : public testing::Test {
protected:
    void SetUp() override {
        GlobalStop.store(false);
        BoxAddress.store(kLoopback);
        // The simulator is running and has its channel model before the device opens, since Open
        // needs a box that answers.
        ASSERT_TRUE(sim.Start());
        box.Install(sim);
        device = std::make_unique<DeviceIo>(kTransportTcp, "");
        device->Transport()->SetContext(new TcpDeviceDesc{});
        ASSERT_TRUE(device->Open());
        protocol = device->Protocol();
    }

    // As PassThruConnect does it: the lowest free slot, taken and connected
    // under ChannelSlotMutex.
    int32_t Connect(uint32_t protocolId, uint32_t flags, uint32_t baud, uint8_t* channel = nullptr) {
        // The mutex is not recursive and stays held throughout the connect, so nothing called from
        // here on this thread may lock it again.
        std::lock_guard<std::mutex> lock(ChannelSlotMutex());
        uint8_t slot = 0;
        // Tries numbers from 0 upwards until one is not in the list, so with 0, 1 and 3 taken it
        // picks 2.
        while (std::count(ChannelSlots().begin(), ChannelSlots().end(), slot) != 0)
            ++slot;
        // The number is taken, and handed to the caller, before the outcome is known. A refused
        // connect therefore still occupies its slot until GiveUp, and the test can still look up
        // its record.
        ChannelSlots().push_back(slot);
        if (channel != nullptr)
            *channel = slot;
        return protocol->PassThruConnect(protocolId, flags, baud, slot);
    }

    // What the export layer does after a failed connect: the record back to
    // its unconnected state and the slot number free again.
    void GiveUp(uint8_t channel) {
        // Works only on the host's side and sends nothing to the box. The record is reset but not
        // removed from the map.
        std::lock_guard<std::mutex> lock(ChannelSlotMutex());
        if (ChannelRecordRef module = protocol->GetModuleByChannel(channel))
            module->Reset();
        auto& slots = ChannelSlots();
        slots.erase(std::remove(slots.begin(), slots.end(), channel), slots.end());
    }

    // What SET_CONFIG J1962_PINS leaves on a pass-thru channel whose pins
    // the box accepted.
    void GivePins(uint8_t channel, int32_t pins) {
        ChannelRecordRef module = protocol->GetModuleByChannel(channel);
        // A failed ASSERT leaves only this helper, not the calling test, so the test runs on with
        // the channel still lacking pins.
        ASSERT_NE(module, nullptr);
        module->Pins = pins;
        module->PinsPending = 0;
    }

    // The data of every 40 09 request the box received, in order.
    std::vector<Bytes> ChannelRequests() const {
        // Other traffic, such as what opening the device causes, is filtered out. The data starts
        // after the subcommand byte, which is how the builders above lay it out. Requests pile up
        // until ClearReceived, so a test clears them before the step it wants to examine.
        std::vector<Bytes> requests;
        for (const Frame& frame : sim.Received(BoxSimulator::Link::Main)) {
            if (frame.cmd == 0x40 && frame.sub == 0x09)
                requests.push_back(frame.data);
        }
        return requests;
    }

    // Here a slot is a channel number from ChannelSlots, not a CAN controller slot. It takes the
    // mutex itself, so the caller must not hold it.
    static bool SlotTaken(uint8_t slot) {
        std::lock_guard<std::mutex> lock(ChannelSlotMutex());
        return std::count(ChannelSlots().begin(), ChannelSlots().end(), slot) != 0;
    }

    // Maps each CAN controller slot to the channel that holds it, copied under the lock so that
    // the caller can compare it afterwards. Do not call it with ChannelMapMutex held.
    static std::map<uint8_t, uint8_t> CanSlotHolders() {
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        std::map<uint8_t, uint8_t> holders;
        for (const auto& [slot, record] : PinSlotTable)
            holders[slot] = record.Channel;
        return holders;
    }

    testsupport::TestHome home;
    BoxSimulator sim;
    ChannelModel box;
    std::unique_ptr<DeviceIo> device;  // before the simulator stops
    // Borrowed from `device` and valid only as long as that lives.
    TransformProtocol* protocol = nullptr;
};

// Phys comes back in each later request for the channel, while Kind appears only in the connect
// request.
struct FamilyCase {
    const char* Name;
    uint32_t ProtocolID;
    uint32_t Flags;
    uint32_t Baud;
    uint8_t Phys;
    uint8_t Kind;
    std::vector<Cell> Cells;  // empty: no configuration request
    int32_t Pins;             // -1: no pins-and-baud request at connect
};

// All cases share one device and run one after another, so each one relies on the disconnect
// before it having freed the slot and the pins. J1850VPW at 10400 baud, for instance, gives two
// requests: the connect and the pins 02 00 with baud 00 00 28 A0, with no cells between them.
TEST_F(ConnectDisconnectTest, EachFamilySendsItsConnectCellsAndPinsThenClosesAndReleases) {
    // clang-format off
    const std::vector<FamilyCase> cases = {
        {"J1850VPW", J1850VPW, 0, 10400, 2, 9, {}, 0x0200},
        {"CAN", CAN, 0, 500000, 4, 0,
         {{145, 0}, {228, 8}, {300, 2}, {29, 0}, {148, 0}, {129, 80}, {143, 15}}, 0x060E},
        {"ISO15765", ISO15765, 0, 500000, 4, 0,
         Join(Join({{145, 0}, {228, 8}, {64, 1}, {29, 1}}, kIsoTpDefaultCells), {{63, 0}}), 0x060E},
        {"FD_ISO15765_PS", FD_ISO15765_PS, 0, 500000, 4, 0,
         Join(Join({{64, 1}, {29, 1}}, kIsoTpDefaultCells),
              {{229, 0}, {228, 15}, {145, 0}, {79, 1000000}, {63, 0}, {63, 0}}), -1},
        {"FD_ISO15765_PS_GM", FD_ISO15765_PS_GM, 0, 500000, 4, 0,
         Join(Join({{64, 1}, {29, 1}}, kIsoTpDefaultCells),
              {{229, 2000000}, {228, 8}, {145, 0}, {79, 150000}, {63, 204}}), -1},
        {"ISO9141 K-line only", ISO9141, ISO9141_K_LINE_ONLY, 10400, 5, 3, KLineCells(1), 0x070F},
        {"ISO14230", ISO14230, 0, 10400, 6, 5, KLineCells(0), 0x070F},
        {"J1939_PS", J1939_PS, 0x100, 250000, 14, 0,
         {{55, 750000}, {57, 1250000}, {69, 1250000}, {79, 1050000}, {50, 50000}, {54, 0}, {48, 1},
          {148, 0}, {63, 255}, {64, 1}}, -1},
        {"GM_UART_PS", GM_UART_PS, 0, 8192, 11, 0, {{148, 0}}, -1},
        {"SCI_A_ENGINE", SCI_A_ENGINE, 0, 7812, 7, 0,
         {{148, 0}, {450, 20000}, {452, 100000}, {454, 50000}, {456, 20000}, {458, 100000}}, 0x0607},
        {"J1708_PS", J1708_PS, 0, 9600, 25, 11, {{148, 0}}, -1},
        {"TP2_0_PS", TP2_0_PS, 0, 500000, 17, 0,
         {{0x9020, 15}, {148, 0}, {129, 80}, {143, 15}, {0x9010, 20000}, {0x9011, 100000}, {0x9012, 10},
          {0x9013, 1100000}, {0x9014, 5}, {0x9015, 5}, {0x9016, 2}, {0x9017, 100000}, {0x9018, 100000},
          {0x9019, 0}}, -1},
    };
    // clang-format on
    for (const FamilyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        sim.ClearReceived();
        uint8_t ch = 0xFF;
        ASSERT_EQ(Connect(c.ProtocolID, c.Flags, c.Baud, &ch), 0);

        std::vector<Bytes> expected{ConnectData(ch, c.Phys, c.Kind)};
        if (!c.Cells.empty())
            expected.push_back(CellsData(ch, c.Phys, c.Cells));
        // The order is fixed: connect, cells, then pins and baud. Protocols marked -1 get their
        // pins later through SET_CONFIG, so their connect stops before this request and leaves
        // PinsPending at 1.
        if (c.Pins >= 0)
            expected.push_back(PinsData(ch, c.Phys, static_cast<uint16_t>(c.Pins), c.Baud));
        EXPECT_EQ(ChannelRequests(), expected);

        ChannelRecordRef module = protocol->GetModuleByChannel(ch);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(module->Connected, 1u);
        EXPECT_EQ(module->PinsPending, c.Pins >= 0 ? 0 : 1);
        if (c.Pins >= 0) {
            EXPECT_EQ(module->Pins, c.Pins);
            // The default pins are also recorded as the last configuration entry, as if the
            // application had set them. The list must not be empty, because back() on an empty
            // list is undefined.
            ASSERT_FALSE(module->ConfigList.empty());
            EXPECT_EQ(module->ConfigList.back().Parameter, static_cast<uint32_t>(J1962_PINS));
            EXPECT_EQ(module->ConfigList.back().Value, static_cast<uint32_t>(c.Pins));
        }
        // The same rate as cell 229 in this family's list, so the record and the box agree on the
        // data phase.
        if (c.ProtocolID == FD_ISO15765_PS_GM) {
            EXPECT_EQ(module->FdDataPhaseRate, 2000000u);
        }

        // Closed only when the box holds the channel's pins; always released.
        sim.ClearReceived();
        ASSERT_EQ(protocol->PassThruDisconnect(c.ProtocolID, ch), 0);
        expected.clear();
        if (c.Pins >= 0)
            expected.push_back(CloseData(ch, c.Phys));
        expected.push_back(ReleaseData(ch, c.Phys));
        EXPECT_EQ(ChannelRequests(), expected);
        EXPECT_FALSE(SlotTaken(ch));
        EXPECT_FALSE(box.Get(ch).has_value());
        // `module` was fetched before the disconnect, which lets the test see that the record
        // itself went back to its unconnected values.
        EXPECT_EQ(module->ProtocolID, 0u);
        EXPECT_EQ(module->Pins, -1);
        EXPECT_EQ(module->PinsPending, 1);
    }
}

TEST_F(ConnectDisconnectTest, DefaultPinsClashingWithAnOpenChannelGive20) {
    // VPW's pins 2/0 meet PWM's 2/10 on pin 2.
    uint8_t vpw = 0, pwm = 0;
    ASSERT_EQ(Connect(J1850VPW, 0, 10400, &vpw), 0);
    sim.ClearReceived();
    EXPECT_EQ(Connect(J1850PWM, 0, 41600, &pwm), ERR_CHANNEL_IN_USE);
    // The clash is found on the host: the box sees the connect request, but no pins request
    // follows.
    EXPECT_EQ(ChannelRequests(), (std::vector<Bytes>{ConnectData(pwm, 1, 8)}));
    ChannelRecordRef module = protocol->GetModuleByChannel(pwm);
    ASSERT_NE(module, nullptr);
    // The refused pins 2 and 10 stay in the record and in the configuration list, though
    // PinsPending shows that the box never got them.
    EXPECT_EQ(module->Pins, 0x020A);
    EXPECT_EQ(module->PinsPending, 1);
    EXPECT_EQ(module->ConfigList.back().Parameter, static_cast<uint32_t>(J1962_PINS));
    EXPECT_EQ(module->ConfigList.back().Value, 0x020Au);
    // The refused channel still holds its number and its wanted pins. Clearing it, and then
    // closing the VPW channel, leaves single-wire CAN as the only possible cause of the clash
    // checked last.
    GiveUp(pwm);

    // A zero pin byte clashes like any other: single-wire CAN on pin 1
    // alone (0x0100) and VPW's 2/0.
    ASSERT_EQ(protocol->PassThruDisconnect(J1850VPW, vpw), 0);
    uint8_t swcan = 0;
    ASSERT_EQ(Connect(SW_CAN_PS, 0, 33300, &swcan), 0);
    // 0x0100 is pins 1 and 0, and VPW's 0x0200 is pins 2 and 0, so the zero byte is the only value
    // they share.
    GivePins(swcan, 0x0100);
    EXPECT_EQ(Connect(J1850VPW, 0, 10400), ERR_CHANNEL_IN_USE);
}

// Refuses one step of the connect per round. The error is 0xF000 plus the box status, so status 5
// gives 0xF005, and the request count shows that nothing follows the refused step. Connected is
// set once the cells are accepted, which is why only the pins refusal leaves it at 1.
TEST_F(ConnectDisconnectTest, BoxRefusalGivesF000PlusItsStatusAndStopsThere) {
    struct Case {
        uint8_t Op;
        std::size_t Requests;  // sent up to and with the refused one
        bool Connected;
    };
    for (const Case& c : {Case{ChannelModel::kConnect, 1, false}, Case{ChannelModel::kCells, 2, false},
                          Case{ChannelModel::kPinsAndBaud, 3, true}}) {
        SCOPED_TRACE(static_cast<int>(c.Op));
        // Status settings stay in force, so without this the earlier step would be refused again
        // and the later ones never reached.
        box.ClearStatuses();
        box.SetStatus(c.Op, 5);
        sim.ClearReceived();
        uint8_t ch = 0;
        EXPECT_EQ(Connect(ISO15765, 0, 500000, &ch), 0xF005);
        EXPECT_EQ(ChannelRequests().size(), c.Requests);
        ChannelRecordRef module = protocol->GetModuleByChannel(ch);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(module->Connected, c.Connected ? 1u : 0u);
        // A refused pins command still ends the pending state.
        EXPECT_EQ(module->PinsPending, c.Op == ChannelModel::kPinsAndBaud ? 0 : 1);
        GiveUp(ch);
        // Takes the mark off by hand, so that a channel refused at the pins stage is not left
        // recorded as connected.
        module->Connected = 0;
    }
}

TEST_F(ConnectDisconnectTest, ShortOrMissingRepliesGiveF003And9) {
    sim.SetHandler(0x40, 0x09, [](const Frame& request) {
        // The channel bytes and the first status byte only.
        return std::vector<Frame>{
            boxsim::Reply(request, {request.data[0], request.data[1], request.data[2], 0})};
    });
    // The reply has four bytes: three echoed from the request and one of status. That is too short
    // to hold a whole status, hence 0xF003 and not a box status.
    EXPECT_EQ(Connect(CAN, 0, 500000), 0xF003);

    BoxSimulator::Faults silent;
    silent.silence = true;
    sim.SetFaults(silent);
    // The first attempt was not given up, so this one runs on the next free channel number. With
    // no reply at all the result is the timeout code.
    EXPECT_EQ(Connect(CAN, 0, 500000), ERR_TIMEOUT);
}

TEST_F(ConnectDisconnectTest, NewFirmwareGivesTheFirstHighSpeedCanSlot2AndARefusedConnectGivesItBack) {
    // Set after the device has opened. The slot assignment depends on this flag, and the next test
    // makes the same connect without it.
    FirmwareAtLeastV2312.store(true);
    uint8_t ch = 0;
    ASSERT_EQ(Connect(ISO15765, 0, 500000, &ch), 0);
    // Slot 2 needs no request; the pins command follows the cells.
    const std::vector<Bytes> requests = ChannelRequests();
    // Connect, cells and pins only. A slot push would have made a fourth request.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2], PinsData(ch, 4, 0x060E, 500000));
    {
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        ASSERT_EQ(PinSlotTable.size(), 1u);
        const PinSlotRecord& record = PinSlotTable.at(2);
        EXPECT_EQ(record.Channel, ch);
        EXPECT_EQ(record.ProtocolID, static_cast<uint32_t>(ISO15765));
        EXPECT_EQ(record.Pins, 0x060Eu);
        EXPECT_EQ(record.Baud, 500000u);
        // The encoder keeps the pins request as a whole frame.
        ASSERT_EQ(record.SavedLength, 20u);
        // Skips the prefix, length and counter in front and the XOR at the end, because the
        // counter, and with it the XOR, depends on how many requests went before. The total of 20
        // is 6 + 3 + 10 + 1 bytes.
        EXPECT_EQ(Bytes(record.SavedFrame + 7, record.SavedFrame + 19),
                  Bytes({0x40, 0x09, 0x01, ch, 0x04, 0x06, 0x0E, 0x00, 0x07, 0xA1, 0x20, 0x00}));
    }

    // The channel goes; its slot record is given back by the disconnect path.
    ASSERT_EQ(protocol->PassThruDisconnect(ISO15765, ch), 0);
    // The channel record has already been reset by now, so the slot is released by channel number
    // alone.
    TransformProtocol::ReleaseCanSlot(ch);
    EXPECT_TRUE(CanSlotHolders().empty());

    // A box that refuses the pins leaves no slot record behind.
    box.SetStatus(ChannelModel::kPinsAndBaud, 5);
    // The connect fails at its last step, after the channel and its cells were accepted, and must
    // not leave a slot holder.
    EXPECT_EQ(Connect(CAN, 0, 500000), 0xF005);
    EXPECT_TRUE(CanSlotHolders().empty());
}

TEST_F(ConnectDisconnectTest, OldFirmwareKeepsNoSlotRecords) {
    // Same connect as in the test above but with the firmware flag left unset, so the flag alone
    // makes the difference.
    ASSERT_EQ(Connect(ISO15765, 0, 500000), 0);
    EXPECT_TRUE(CanSlotHolders().empty());
}

// The high-speed channel first gets slot 2, and the single-wire channel has no claim while it has
// no pins. Once it asks for pin 1, slot 2 passes to it and the older channel moves to slot 1.
TEST_F(ConnectDisconnectTest, SingleWireCanMovesTheHighSpeedChannelToSlot1AndResendsItsPins) {
    FirmwareAtLeastV2312.store(true);
    uint8_t highSpeed = 0, singleWire = 0;
    ASSERT_EQ(Connect(ISO15765, 0, 500000, &highSpeed), 0);
    ASSERT_EQ(Connect(SW_CAN_PS, 0, 33300, &singleWire), 0);
    // SET_CONFIG J1962_PINS 0x0100 runs the assignment before its pins.
    ChannelRecordRef module = protocol->GetModuleByChannel(singleWire);
    ASSERT_NE(module, nullptr);
    // PinsPending is left alone, unlike in GivePins, because the assignment runs before the box
    // has accepted these pins.
    module->Pins = 0x0100;
    sim.ClearReceived();

    EXPECT_EQ(protocol->AssignCanSlot(module), 0);
    // Both requests are for the channel that moves: first its new slot, then its old pins and baud
    // once more. Nothing is sent for the single-wire channel itself.
    EXPECT_EQ(ChannelRequests(),
              (std::vector<Bytes>{SlotPushData(highSpeed, 4, 1), PinsData(highSpeed, 4, 0x060E, 500000)}));
    EXPECT_EQ(CanSlotHolders(), (std::map<uint8_t, uint8_t>{{1, highSpeed}, {2, singleWire}}));
    ASSERT_TRUE(box.Get(highSpeed).has_value());
    EXPECT_EQ(box.Get(highSpeed)->controllerSlot, 1);
}

// The four flags are all raised before the disconnect, so false here means that it cleared the
// flag and true that it left it alone.
struct FlagCase {
    const char* Name;
    uint32_t ProtocolID;
    int32_t Pins;  // given as SET_CONFIG would; -1: the connect's own, or none
    bool CanPins614, Pins6And14, Pin1, SecondCan;  // after the disconnect
};

// What is cleared depends on protocol and pins together. Pins 6 and 14 clear both flags of that
// pair, while single-wire CAN on pin 1 clears CanPins614InUse and Pin1InUse. Pins 6 and 11 clear
// nothing, so sharing one pin with a known pair is not enough.
TEST_F(ConnectDisconnectTest, DisconnectClearsThePinUseFlagsOfItsPins) {
    const FlagCase cases[] = {
        {"ISO15765 on 6/14", ISO15765, -1, false, false, true, true},
        {"CAN_PS on 6/14", CAN_PS, 0x060E, false, false, true, true},
        {"FD_CAN_PS_GM on 6/14", FD_CAN_PS_GM, 0x060E, false, false, true, true},
        {"SW_CAN_PS on pin 1", SW_CAN_PS, 0x0100, false, true, false, true},
        {"FT_CAN_PS", FT_CAN_PS, 0x030B, true, true, true, false},
        {"ISO15765_PS on 3/11", ISO15765_PS, 0x030B, true, true, true, false},
        {"ISO15765_PS on 6/11", ISO15765_PS, 0x060B, true, true, true, true},
        {"CAN_PS without pins", CAN_PS, -1, true, true, true, true},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.Name);
        uint8_t ch = 0;
        ASSERT_EQ(Connect(c.ProtocolID, 0, 500000, &ch), 0);
        if (c.Pins >= 0)
            GivePins(ch, c.Pins);
        // Raised after the connect, so whatever the connect did to the flags does not count, and
        // again in each round, as the round before has cleared some.
        CanPins614InUse.store(true);
        Pins6And14InUse.store(true);
        Pin1InUse.store(true);
        SecondCanInUse.store(true);
        ASSERT_EQ(protocol->PassThruDisconnect(c.ProtocolID, ch), 0);
        EXPECT_EQ(CanPins614InUse.load(), c.CanPins614);
        EXPECT_EQ(Pins6And14InUse.load(), c.Pins6And14);
        EXPECT_EQ(Pin1InUse.load(), c.Pin1);
        EXPECT_EQ(SecondCanInUse.load(), c.SecondCan);
    }
}

TEST_F(ConnectDisconnectTest, RefusedReleaseGivesF000PlusStatusAndLeavesFlagsAndSlot) {
    uint8_t ch = 0;
    ASSERT_EQ(Connect(CAN, 0, 500000, &ch), 0);
    CanPins614InUse.store(true);
    Pins6And14InUse.store(true);
    box.SetStatus(ChannelModel::kRelease, 7);
    // Status 7 from the release gives 0xF007. The pin flags stay up because the box has not let go
    // of the channel.
    EXPECT_EQ(protocol->PassThruDisconnect(CAN, ch), 0xF007);
    EXPECT_TRUE(CanPins614InUse.load());
    EXPECT_TRUE(Pins6And14InUse.load());
    // The box status does not keep the number: the channel is gone for the
    // application.
    EXPECT_FALSE(SlotTaken(ch));
    // No channel 6 was ever connected, so there is no record to work on, and the result is 0xF001
    // with no box status involved.
    EXPECT_EQ(protocol->PassThruDisconnect(CAN, 6), 0xF001);
}

TEST_F(ConnectDisconnectTest, PassThruChannelWithoutPinsIsOnlyReleasedAndStaysMarkedConnected) {
    uint8_t ch = 0;
    ASSERT_EQ(Connect(ISO15765_PS, 0, 500000, &ch), 0);
    sim.ClearReceived();
    ASSERT_EQ(protocol->PassThruDisconnect(ISO15765_PS, ch), 0);
    // The box never got pins for this channel, so there is nothing to close and only the release
    // goes out.
    EXPECT_EQ(ChannelRequests(), (std::vector<Bytes>{ReleaseData(ch, 4)}));
    // So that the close of the device disconnects it once more.
    EXPECT_EQ(protocol->GetModuleByChannel(ch)->Connected, 1u);
}

TEST_F(ConnectDisconnectTest, TpDisconnectRemovesEveryConnectionFilter) {
    uint8_t ch = 0;
    ASSERT_EQ(Connect(TP2_0_PS, 0, 500000, &ch), 0);
    {
        std::lock_guard<std::mutex> lock(TpConnectionMutex());
        // The list is shared by all channels and the disconnect empties it whole. The filter
        // numbers 3 and 9 come back as the last byte of the two removal requests, both sent under
        // the number of the channel being closed.
        TpConnectionList() = {{0x200, 3, 0x0102}, {0x300, 9, 0x0304}};  // the second of another channel
    }
    sim.ClearReceived();
    ASSERT_EQ(protocol->PassThruDisconnect(TP2_0_PS, ch), 0);
    // The filters go first, while the box still has the channel, and the release comes last. No
    // close is sent, as this channel has no pins.
    EXPECT_EQ(ChannelRequests(),
              (std::vector<Bytes>{{0x04, ch, 17, 0x01, 3}, {0x04, ch, 17, 0x01, 9}, ReleaseData(ch, 17)}));
    std::lock_guard<std::mutex> lock(TpConnectionMutex());
    EXPECT_TRUE(TpConnectionList().empty());
}

// Covers one channel with accepted pins and one still waiting for them. The first is closed and
// released, the second only released. Unlike PassThruDisconnect, this path keeps the protocol in
// the record, sets Pins to 0 and not -1, and leaves the pin flags alone.
TEST_F(ConnectDisconnectTest, DisconnectBySubCmdClosesAndReleasesWithoutResettingTheRecord) {
    uint8_t can = 0, pending = 0;
    ASSERT_EQ(Connect(CAN, 0, 500000, &can), 0);
    ASSERT_EQ(Connect(CAN_PS, 0, 500000, &pending), 0);
    CanPins614InUse.store(true);
    box.SetStatus(ChannelModel::kClose, 5);  // not examined
    sim.ClearReceived();

    EXPECT_EQ(protocol->DisconnectBySubCmd(5, can), 0);
    EXPECT_EQ(protocol->DisconnectBySubCmd(3, pending), 0);
    EXPECT_EQ(ChannelRequests(),
              (std::vector<Bytes>{CloseData(can, 4), ReleaseData(can, 4), ReleaseData(pending, 4)}));
    ChannelRecordRef module = protocol->GetModuleByChannel(can);
    EXPECT_EQ(module->ProtocolID, static_cast<uint32_t>(CAN));
    EXPECT_EQ(module->Pins, 0);
    EXPECT_EQ(module->PinsPending, 1);
    EXPECT_EQ(module->Connected, 0u);
    EXPECT_TRUE(CanPins614InUse.load());
    {
        // Both numbers are free again although the records remain.
        std::lock_guard<std::mutex> lock(ChannelSlotMutex());
        EXPECT_TRUE(ChannelSlots().empty());
    }

    // With no slot in use nothing is released.
    sim.ClearReceived();
    // The record still exists, so the repeated call succeeds but sends nothing. A channel that
    // never had a record gives 0xF001 instead.
    EXPECT_EQ(protocol->DisconnectBySubCmd(3, pending), 0);
    EXPECT_TRUE(ChannelRequests().empty());
    EXPECT_EQ(protocol->DisconnectBySubCmd(3, 6), 0xF001);
}

}  // namespace
