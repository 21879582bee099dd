// PassThruIoctl through the loaded library against the box simulator:
// configuration, pins, voltages, K-line initialisation, clearing, the
// functional lookup table, bus and single-wire CAN switches, poll response
// and master, and the export's id rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "include/j2534/j2534_v0404.h"
#include "tests/support/Api0404.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/ChannelModel.h"
#include "tools/boxsim/IoctlModel.h"

namespace {

using boxsim::BoxModel;
using boxsim::BoxSimulator;
using boxsim::ChannelModel;
using boxsim::IoctlModel;
using Bytes = std::vector<uint8_t>;
using Op = IoctlModel::Op;

// Sentinel for output values. A result that still holds it after a call was not written by the
// library, so a field left alone can be told from one set to 0.
constexpr unsigned long kUntouched = 0xABCD1234;
// The slot sits in the top four bits, which is why the tests get it with channel >> 28, and the
// device in the next four.
constexpr unsigned long kNoModuleChannel = 0x51000005;  // slot 5, device 1, CAN: never connected here

// Each test loads the library afresh and runs it against its own box simulator. The models answer
// the library's requests and can be told to fail, while the recorded requests show what reached
// the box. SetUp opens no device, so a test calls OpenBox, or Open itself, before connecting
// channels.
class IoctlTest : public testing::Test {
protected:
    // The settings are written and the simulator is running before the library is loaded. A fatal
    // failure here skips the test body, but TearDown still runs, so api and lib may be null there.
    void SetUp() override {
        home.WriteSettings("[Settings]\nTransferType=1\nAddr=16777343\nLogFile=0\nPrintf=0\n");
        ASSERT_TRUE(sim.Start());
        box.Install(sim);
        channels.Install(sim);
        // Both models serve command 0x40 0x09: pins and cells belong to the channel model,
        // initialisation and lookup table to this one. The handler installed at this point is
        // passed on to the second model, so channels.Install has to come first.
        ioctl.Install(sim, sim.GetHandler(0x40, 0x09));
        lib = std::make_unique<testsupport::LoadedLibrary>(PELLORAN32_LIBRARY_PATH);
        api = std::make_unique<api0404::Api>(*lib);
    }
    // Takes things down in the reverse order of SetUp. The api object was built on *lib and goes
    // before it, and the library is unloaded while the simulator still runs.
    void TearDown() override {
        api.reset();
        lib.reset();
        sim.Stop();
    }

    // The preset must be in place before Open, because the library talks to the box during it. A
    // failed ASSERT leaves just this helper: the calling test goes on with device still 0.
    void OpenBox(BoxModel::Firmware firmware = BoxModel::Firmware::Newer) {
        box.Set(BoxModel::Preset(BoxModel::Family::Brackwell, firmware));
        ASSERT_EQ(api->Open(nullptr, &device), STATUS_NOERROR);
    }
    // The baud rate comes before the flags here, the other way round from the API call. EXPECT is
    // used because ASSERT cannot appear in a function that returns a value, so a failed connect is
    // reported and the test continues.
    unsigned long Connect(unsigned long protocol, unsigned long baud, unsigned long flags = 0) {
        unsigned long channel = 0;
        EXPECT_EQ(api->Connect(device, protocol, flags, baud, &channel), STATUS_NOERROR)
            << std::hex << protocol;
        return channel;
    }
    long Ioctl(unsigned long id, unsigned long ioctlId, void* in = nullptr, void* out = nullptr) {
        return api->Ioctl(id, ioctlId, in, out);
    }
    // Takes the parameters by value because SCONFIG_LIST needs a pointer to writable entries. An
    // empty vector gives a count of 0 and a pointer that may be null.
    long SetConfig(unsigned long channel, std::vector<SCONFIG> params) {
        SCONFIG_LIST list{params.size(), params.data()};
        return Ioctl(channel, SET_CONFIG, &list);
    }
    // The values GET_CONFIG gives; kUntouched where it left the caller's.
    std::vector<unsigned long> GetConfig(unsigned long channel, const std::vector<unsigned long>& ids) {
        // Every entry starts as kUntouched, so a parameter the channel does not have, or has no
        // value for yet, shows up as that sentinel. The call as a whole is still expected to
        // succeed.
        std::vector<SCONFIG> params;
        for (unsigned long id : ids)
            params.push_back({id, kUntouched});
        SCONFIG_LIST list{params.size(), params.data()};
        EXPECT_EQ(Ioctl(channel, GET_CONFIG, &list), STATUS_NOERROR);
        std::vector<unsigned long> values;
        for (const SCONFIG& p : params)
            values.push_back(p.Value);
        return values;
    }
    // The data of every request with this command and sub-command since the
    // last ClearReceived.
    std::vector<Bytes> Sent(uint8_t cmd, uint8_t sub) const {
        // Keeps the order of arrival, so comparing the whole result also checks the number and
        // sequence of requests, not just their content.
        std::vector<Bytes> out;
        for (const auto& f : sim.Received(BoxSimulator::Link::Main)) {
            if (f.cmd == cmd && f.sub == sub)
                out.push_back(f.data);
        }
        return out;
    }
    // Narrows the 0x40 0x09 requests to one operation, which is the first data byte: 0x01 for pins
    // and baud, 0x06 for cells. This lets a test ignore other traffic under the same command.
    std::vector<Bytes> ChannelOps(uint8_t op) const {
        std::vector<Bytes> out;
        for (const Bytes& d : Sent(0x40, 0x09)) {
            if (!d.empty() && d[0] == op)
                out.push_back(d);
        }
        return out;
    }
    // Counts every request on the main link, whatever its command. Connecting talks to the box as
    // well, so call ClearReceived after the last Connect or the check says nothing about the
    // IOCTL.
    bool NothingSent() const { return sim.Received(BoxSimulator::Link::Main).empty(); }

    testsupport::TestHome home;
    BoxSimulator sim;
    BoxModel box;
    ChannelModel channels;
    IoctlModel ioctl;
    // Declared after the simulator and before api, so that even without TearDown the members would
    // be destroyed in a workable order: api, library, then the models and the simulator.
    std::unique_ptr<testsupport::LoadedLibrary> lib;
    std::unique_ptr<api0404::Api> api;
    unsigned long device = 0;
};

// ---- GET_CONFIG / SET_CONFIG ----------------------------------------------------

TEST_F(IoctlTest, GetConfigReportsTheChannelsDefaultsWithoutAskingTheBox) {
    struct Case {
        const char* name;
        unsigned long protocol, baud;
        std::vector<unsigned long> ids;
        std::vector<unsigned long> values;
    };
    // The values line up with the ids by position. Pins are packed as one byte each, so 0x060E is
    // pins 6 and 14 and 0x070F is pins 7 and 15. NODE_ADDRESS on CAN stays kUntouched, and so do
    // the pins of the _PS channel until they are set.
    const Case cases[] = {
        {"CAN",
         CAN,
         500000,
         {LOOPBACK, BIT_SAMPLE_POINT, SYNC_JUMP_WIDTH, DATA_RATE, J1962_PINS, NODE_ADDRESS},
         {0, 80, 15, 500000, 0x060E, kUntouched}},
        {"ISO15765",
         ISO15765,
         500000,
         {BS_TX, STMIN_TX, ISO15765_WFT_MAX, CAN_MIXED_FORMAT, N_CR_MAX, ISO15765_PAD_VALUE},
         {0xFFFF, 0xFFFF, 0, 0, 1000, 0}},
        {"ISO9141",
         ISO9141,
         10400,
         {P1_MAX, P3_MIN, P4_MIN, W0_MIN, W4_MAX, TWUP, DATA_RATE, J1962_PINS},
         {40, 110, 10, 300, 50, 50, 10400, 0x070F}},
        {"SW_CAN_PS: rate rounded to 33300, pins not yet chosen",
         SW_CAN_PS,
         33333,
         {SW_CAN_HS_DATA_RATE, SW_CAN_SPEEDCHANGE_ENABLE, DATA_RATE, J1962_PINS},
         {83333, 0, 33300, kUntouched}},
    };
    OpenBox();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned long channel = Connect(c.protocol, c.baud);
        // Drops the connect traffic, so that the check below covers GET_CONFIG alone.
        sim.ClearReceived();
        EXPECT_EQ(GetConfig(channel, c.ids), c.values);
        EXPECT_TRUE(NothingSent());
        ASSERT_EQ(api->Disconnect(channel), STATUS_NOERROR);
    }
}

TEST_F(IoctlTest, SetConfigSendsTheBoxCellsInOrderAndGetConfigReadsThemBack) {
    struct Case {
        const char* name;
        unsigned long protocol, baud;
        uint8_t phys;
        std::vector<SCONFIG> params;
        Bytes cells;  // 40 09 06 data after ch phys n
    };
    // A cell is six bytes: a two-byte box id, then the value as four bytes, high byte first.
    // N_CR_MAX 150 ms becomes 150000 us, or 00 02 49 F0. P1_MAX 20 counts half milliseconds, so it
    // becomes 10000 us, or 00 00 27 10.
    const Case cases[] = {
        {"ISO15765: copy, STmin F1 = 100 us, ms to us",
         ISO15765,
         500000,
         4,
         {{ISO15765_BS, 8}, {ISO15765_STMIN, 0xF1}, {N_CR_MAX, 150}, {LOOPBACK, 1}},
         {0x00, 0x34, 0, 0,    0,    8,    0x00, 0x6C, 0, 0, 0, 0x64,
          0x00, 0x4F, 0, 0x02, 0x49, 0xF0, 0x00, 0x94, 0, 0, 0, 1}},
        {"ISO9141: half ms and ms to us",
         ISO9141,
         10400,
         5,
         {{P1_MAX, 20}, {W1_MAX, 250}},
         {0x00, 0x60, 0, 0, 0x27, 0x10, 0x00, 0xE9, 0, 0x03, 0xD0, 0x90}},
    };
    OpenBox();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned long channel = Connect(c.protocol, c.baud);
        // The slot in the channel id is also the channel number the box sees in its requests.
        const uint8_t slot = static_cast<uint8_t>(channel >> 28);
        sim.ClearReceived();
        ASSERT_EQ(SetConfig(channel, c.params), STATUS_NOERROR);
        // The fourth byte is the number of cells, not of bytes: the ISO15765 row has 4 here and 24
        // bytes after it.
        Bytes expected = {0x06, slot, c.phys, static_cast<uint8_t>(c.params.size())};
        expected.insert(expected.end(), c.cells.begin(), c.cells.end());
        // The whole list travels as one request, with the cells in the caller's order.
        EXPECT_EQ(Sent(0x40, 0x09), std::vector<Bytes>{expected});
        std::vector<unsigned long> ids, values;
        for (const SCONFIG& p : c.params) {
            ids.push_back(p.Parameter);
            values.push_back(p.Value);
        }
        // The caller gets back its own units, not those of the box: STmin reads as 0xF1, not 100,
        // and P1_MAX as 20, not 10000.
        EXPECT_EQ(GetConfig(channel, ids), values);
        ASSERT_EQ(api->Disconnect(channel), STATUS_NOERROR);
    }

    // A new baud rate goes with the pins, not as a cell.
    const unsigned long can = Connect(CAN, 500000);
    sim.ClearReceived();
    ASSERT_EQ(SetConfig(can, {{DATA_RATE, 250000}}), STATUS_NOERROR);
    // Slot 0, phys 4, the pins 06 0E that the channel already had, then 250000 as 00 03 D0 90. The
    // last byte is 0 because no channel is on pin 1.
    EXPECT_EQ(Sent(0x40, 0x09),
              (std::vector<Bytes>{{0x01, 0x00, 0x04, 0x06, 0x0E, 0x00, 0x03, 0xD0, 0x90, 0x00}}));
    EXPECT_EQ(channels.Get(0)->baud, 250000u);
    EXPECT_EQ(GetConfig(can, {DATA_RATE}), std::vector<unsigned long>{250000});

    sim.ClearReceived();
    // A list with no entries succeeds without any traffic. It is the count that decides this: a
    // list that claims one entry but has a null array is refused in SetConfigRefusals.
    EXPECT_EQ(SetConfig(can, {}), STATUS_NOERROR);
    EXPECT_TRUE(NothingSent());
}

TEST_F(IoctlTest, SetConfigRefusals) {
    OpenBox();
    const unsigned long can = Connect(CAN, 500000);
    const unsigned long j1708 = Connect(J1708_PS, 9600);
    const unsigned long tp20 = Connect(TP2_0_PS, 500000);
    struct Case {
        const char* name;
        unsigned long channel;
        std::vector<SCONFIG> params;
        long status;
    };
    // 0xF00C follows the 0xF000 + status pattern of box errors, yet nothing was sent, so the
    // library itself produces it. The second row shows that the list is converted completely
    // before any request goes out: a bad last entry holds back the good ones too.
    const Case cases[] = {
        {"parameter without a box cell", can, {{0x9999, 1}}, 0xF00C},
        {"refused after a good one: nothing sent", can, {{LOOPBACK, 1}, {0x9999, 1}}, 0xF00C},
        {"TP2.0 identifier below 0x200", tp20, {{TP2_0_IDENTIFER, 0x1FF}}, ERR_INVALID_IOCTL_VALUE},
        {"TP2.0 passive id above 0x7FF", tp20, {{TP2_0_RXIDPASSIVE, 0x800}}, ERR_INVALID_IOCTL_VALUE},
        {"J1708 rate 200", j1708, {{DATA_RATE, 200}}, ERR_INVALID_IOCTL_VALUE},
        {"J1708 rate above 115200", j1708, {{DATA_RATE, 115201}}, ERR_INVALID_IOCTL_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.ClearReceived();
        EXPECT_EQ(SetConfig(c.channel, c.params), c.status);
        EXPECT_TRUE(NothingSent());
    }
    // What came before the refused parameter stays stored.
    EXPECT_EQ(GetConfig(can, {LOOPBACK}), std::vector<unsigned long>{1});
    // The accepted side of the limits: 201 is the first J1708 rate above the refused 200, and an
    // identifier of 0 is allowed although other values below 0x200, such as 0x1FF, are not.
    EXPECT_EQ(SetConfig(j1708, {{DATA_RATE, 201}}), STATUS_NOERROR);
    EXPECT_EQ(SetConfig(tp20, {{TP2_0_IDENTIFER, 0}}), STATUS_NOERROR);

    // TP2_0_T_CTA 50 ms is 150000 us at the box.
    sim.ClearReceived();
    // The factor is 3000 here, where N_CR_MAX has 1000: 50 * 3000 = 150000, or 00 02 49 F0.
    ASSERT_EQ(SetConfig(tp20, {{TP2_0_T_CTA, 50}}), STATUS_NOERROR);
    const uint8_t tpSlot = static_cast<uint8_t>(tp20 >> 28);
    EXPECT_EQ(Sent(0x40, 0x09),
              (std::vector<Bytes>{{0x06, tpSlot, 17, 1, 0x90, 0x13, 0x00, 0x02, 0x49, 0xF0}}));

    // The box refuses the cells: its status comes back as 0xF000 + s.
    channels.SetStatus(ChannelModel::kCells, 3);
    EXPECT_EQ(SetConfig(can, {{LOOPBACK, 0}}), 0xF003);
    channels.ClearStatuses();

    // Claims one entry but has no array. Both directions must refuse it before reading an entry.
    SCONFIG_LIST empty{1, nullptr};
    EXPECT_EQ(Ioctl(can, SET_CONFIG, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(Ioctl(can, SET_CONFIG, &empty), ERR_NULL_PARAMETER);
    EXPECT_EQ(Ioctl(can, GET_CONFIG, &empty), ERR_NULL_PARAMETER);
    SCONFIG one{LOOPBACK, 0};
    SCONFIG_LIST list{1, &one};
    // An id that names no channel never reaches the protocol layer.
    EXPECT_EQ(Ioctl(kNoModuleChannel, GET_CONFIG, &list), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(Ioctl(kNoModuleChannel, SET_CONFIG, &list), ERR_INVALID_CHANNEL_ID);
    // The CAN, J1708 and TP2.0 channels are still connected: Close succeeds without a Disconnect
    // for each.
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

// A successful status does not prove that a value took effect. This parameter is accepted and
// dropped, unlike one without a box cell, which gives 0xF00C, so the test reads the value back.
TEST_F(IoctlTest, CanFdTypeOfTheGmFdChannelIsNeitherSentNorStored) {
    OpenBox();
    const unsigned long fd = Connect(0x1000D, 500000);
    sim.ClearReceived();
    ASSERT_EQ(SetConfig(fd, {{CAN_FD_TYPE, 1}}), STATUS_NOERROR);
    EXPECT_TRUE(NothingSent());
    EXPECT_EQ(GetConfig(fd, {CAN_FD_TYPE}), std::vector<unsigned long>{0});  // the connect default stays
}

// ---- J1962 pins ------------------------------------------------------------------

// An older box has one high-speed controller (pins 6/14, shared with
// single-wire CAN) and one second CAN resource; the library keeps track of
// both through the pins that the channels set.
TEST_F(IoctlTest, J1962PinsOnAnOlderBoxFollowThePinUse) {
    OpenBox(BoxModel::Firmware::Older);
    const unsigned long canPs = Connect(CAN_PS, 500000);
    const unsigned long swCan = Connect(SW_CAN_PS, 33333);
    const unsigned long isoPs = Connect(ISO15765_PS, 500000);
    const unsigned long ftCan = Connect(FT_CAN_PS, 125000);

    // No channel has chosen pins yet, so this refusal comes from the pin number itself and not
    // from a conflict.
    EXPECT_EQ(SetConfig(swCan, {{J1962_PINS, 0x0200}}), ERR_PIN_IN_USE);  // single-wire CAN is pin 1 only

    sim.ClearReceived();
    ASSERT_EQ(SetConfig(canPs, {{J1962_PINS, 0x060E}}), STATUS_NOERROR);
    // The _PS channel was connected without pins, so its rate from Connect goes out with them now:
    // 500000 is 00 07 A1 20.
    EXPECT_EQ(ChannelOps(0x01),
              (std::vector<Bytes>{{0x01, 0x00, 0x04, 0x06, 0x0E, 0x00, 0x07, 0xA1, 0x20, 0x00}}));
    // A connected channel gets its pins once. Even the same pair again is refused with a status of
    // its own, and the stored pins stay as they were.
    EXPECT_EQ(SetConfig(canPs, {{J1962_PINS, 0x060E}}), ERR_CHANNEL_IN_USE);
    EXPECT_EQ(GetConfig(canPs, {J1962_PINS}), std::vector<unsigned long>{0x060E});

    // Pins 6/14 in use: single-wire CAN cannot have pin 1.
    EXPECT_EQ(SetConfig(swCan, {{J1962_PINS, 0x0100}}), ERR_PIN_IN_USE);
    // ISO15765_PS on 3/11 takes the second CAN resource from fault-tolerant CAN.
    ASSERT_EQ(SetConfig(isoPs, {{J1962_PINS, 0x030B}}), STATUS_NOERROR);
    // Pins 12 and 13 are free here. The refusal comes from the second CAN resource, which
    // ISO15765_PS holds through pins 3/11.
    EXPECT_EQ(SetConfig(ftCan, {{J1962_PINS, 0x0C0D}}), ERR_PIN_IN_USE);
    // Pins another channel holds.
    const unsigned long iso9141 = Connect(ISO9141_PS, 10400);
    // One shared pin is enough: 15 is free, but 3 belongs to the ISO15765_PS channel.
    EXPECT_EQ(SetConfig(iso9141, {{J1962_PINS, 0x030F}}), ERR_PIN_IN_USE);

    // Disconnects give the resources back.
    ASSERT_EQ(api->Disconnect(isoPs), STATUS_NOERROR);
    // The same request as before the disconnect, now accepted. From here fault-tolerant CAN holds
    // the second CAN resource, which does not stand in the way of single-wire CAN below.
    EXPECT_EQ(SetConfig(ftCan, {{J1962_PINS, 0x0C0D}}), STATUS_NOERROR);
    ASSERT_EQ(api->Disconnect(canPs), STATUS_NOERROR);
    sim.ClearReceived();
    ASSERT_EQ(SetConfig(swCan, {{J1962_PINS, 0x0100}}), STATUS_NOERROR);
    // The box knows single-wire CAN as 1/1.
    EXPECT_EQ(ChannelOps(0x01),
              (std::vector<Bytes>{{0x01, 0x01, 0x04, 0x01, 0x01, 0x00, 0x00, 0x82, 0x14, 0x00}}));
    EXPECT_EQ(GetConfig(swCan, {J1962_PINS}), std::vector<unsigned long>{0x0100});
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

TEST_F(IoctlTest, J1962PinsThatNoChannelMayUse) {
    OpenBox();
    const unsigned long iso9141 = Connect(ISO9141_PS, 10400);
    // The low byte is the L line: 0x0710 names pin 16 and 0x0703 pin 3, which a CAN channel may
    // use but an L line may not. The accepted pair must stay last, since a channel that has its
    // pins refuses another choice for a different reason.
    const struct {
        unsigned long pins;
        long status;
    } cases[] = {
        {0x0710, ERR_PIN_INVALID},  // 16 is battery power
        {0x0407, ERR_PIN_INVALID},  // 4 is ground
        {0x0703, ERR_PIN_INVALID},  // the L line is 15 or absent
        {0x070F, STATUS_NOERROR},
    };
    for (const auto& c : cases) {
        sim.ClearReceived();
        EXPECT_EQ(SetConfig(iso9141, {{J1962_PINS, c.pins}}), c.status) << std::hex << c.pins;
        // A pair the library rejects produces no request, so the box is not asked to judge it.
        EXPECT_EQ(ChannelOps(0x01).size(), c.status == STATUS_NOERROR ? 1u : 0u) << std::hex << c.pins;
    }
    // A pins request the box refuses leaves the pins free for another try.
    const unsigned long canPs = Connect(CAN_PS, 500000);
    // Status 7 comes back as 0xF007. The library must not book the pins or mark the channel as
    // placed before the box agrees, or the identical second request would fail with a pin or
    // channel error.
    channels.SetStatus(ChannelModel::kPinsAndBaud, 0x07);
    EXPECT_EQ(SetConfig(canPs, {{J1962_PINS, 0x030B}}), 0xF007);
    channels.ClearStatuses();
    EXPECT_EQ(SetConfig(canPs, {{J1962_PINS, 0x030B}}), STATUS_NOERROR);
}

// A newer box gives single-wire CAN its own slot: the 6/14 channel moves.
TEST_F(IoctlTest, J1962PinsOnANewerBoxMoveTheHighSpeedChannel) {
    // The box reports its firmware version at open in mode 0.
    auto settings = BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Newer);
    // OpenBox is not used here because the mode has to change between choosing the preset and
    // opening the device.
    settings.mode = 0;
    box.Set(settings);
    ASSERT_EQ(api->Open(nullptr, &device), STATUS_NOERROR);
    const unsigned long canPs = Connect(CAN_PS, 500000);
    const unsigned long swCan = Connect(SW_CAN_PS, 33333);
    ASSERT_EQ(SetConfig(canPs, {{J1962_PINS, 0x060E}}), STATUS_NOERROR);
    ASSERT_EQ(SetConfig(swCan, {{J1962_PINS, 0x0100}}), STATUS_NOERROR);
    // Slot 0 is the CAN_PS channel. It was on pins 6/14 first and is moved to controller slot 1
    // when single-wire CAN takes pin 1. An older box refuses the same sequence with
    // ERR_PIN_IN_USE.
    EXPECT_EQ(channels.Get(0)->controllerSlot, 1u);
    EXPECT_EQ(channels.Get(1)->pins, 0x0101u);
}

// Every pins-and-baud request (40 09 01 ch phys pins baud last [FD rate]) ends
// its pins-and-baud part with 1 while one channel sits on pins 6/14 and one on
// pin 1, else with 0.
TEST_F(IoctlTest, PinsAndBaudRequestsMarkPins6And14AndPin1BothInUse) {
    auto settings = BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Newer);
    settings.mode = 0;
    box.Set(settings);
    struct Channels {
        unsigned long can, swCan, fd;
    };
    // One way of making the library send a pins-and-baud request. The same byte is checked for
    // each, so a new path that sends this request belongs in the table.
    struct Kind {
        const char* name;
        std::function<long(const Channels&)> send;
        // The common part is 1 + 1 + 1 + 2 + 4 + 1 = 10 bytes: operation, channel, phys, pins,
        // baud and the last byte. A four-byte data-phase rate makes it 14.
        std::size_t length;  // of the request data; the FD channel's carry its data-phase rate
    };
    // The entries run in this order on the same channels. J1962_PINS works once per connection, so
    // it relies on a fresh FD channel in each pass.
    const Kind kinds[] = {
        {"J1962_PINS",
         [&](const Channels& c) {
             return SetConfig(c.fd, {{J1962_PINS, 0x0C0D}});
         },
         14},
        {"FD_CAN_DATA_PHASE_RATE",
         [&](const Channels& c) {
             return SetConfig(c.fd, {{FD_CAN_DATA_PHASE_RATE, 1000000}});
         },
         14},
        {"DATA_RATE",
         [&](const Channels& c) {
             return SetConfig(c.can, {{DATA_RATE, 250000}});
         },
         10},
        {"SW_CAN_HS", [&](const Channels& c) { return Ioctl(c.swCan, SW_CAN_HS); }, 10},
        {"SW_CAN_NS", [&](const Channels& c) { return Ioctl(c.swCan, SW_CAN_NS); }, 10},
    };
    // CAN is on 6/14 from its connect; single-wire CAN takes pin 1 only when asked.
    for (const bool pin1InUse : {true, false}) {
        ASSERT_EQ(api->Open(nullptr, &device), STATUS_NOERROR);
        Channels c{};
        c.can = Connect(CAN, 500000);
        c.swCan = Connect(SW_CAN_PS, 33333);
        if (pin1InUse) {
            ASSERT_EQ(SetConfig(c.swCan, {{J1962_PINS, 0x0100}}), STATUS_NOERROR);
        }
        c.fd = Connect(FD_CAN_PS, 500000);
        // Gives the FD channel its data-phase rate before the table runs. The table entry then
        // changes it to 1000000, so that request carries a new value.
        ASSERT_EQ(SetConfig(c.fd, {{FD_CAN_DATA_PHASE_RATE, 2000000}}), STATUS_NOERROR);
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) + (pin1InUse ? " with pin 1 in use" : " without pin 1"));
            sim.ClearReceived();
            ASSERT_EQ(kind.send(c), STATUS_NOERROR);
            const std::vector<Bytes> requests = ChannelOps(0x01);
            ASSERT_EQ(requests.size(), 1u);
            // Must be fatal, as the next line reads index 9 without a bounds check. That index is
            // the last byte of the common part, also when an FD rate follows it.
            ASSERT_EQ(requests[0].size(), kind.length);
            EXPECT_EQ(requests[0][9], pin1InUse ? 1 : 0);
        }
        // Close forgets the pins in use.
        ASSERT_EQ(api->Close(device), STATUS_NOERROR);
    }
}

// ---- voltages ------------------------------------------------------------------

TEST_F(IoctlTest, ReadVbattAndReadProgVoltage) {
    auto settings = ioctl.Get();
    settings.pinMillivolts = {{16, 12600}, {15, 5000}};
    settings.progMillivolts = {{0, 13500}};
    ioctl.Set(settings);
    OpenBox();

    unsigned long mv = kUntouched;
    sim.ClearReceived();
    // Without an input structure the voltage is that of pin 16. The RESOURCE_STRUCT below picks
    // pin 15 instead, and the two requests differ in just that byte.
    ASSERT_EQ(Ioctl(device, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
    EXPECT_EQ(mv, 12600u);
    unsigned long pins[] = {15};
    RESOURCE_STRUCT resource{J1962_CONNECTOR, 1, pins};
    ASSERT_EQ(Ioctl(device, READ_VBATT, &resource, &mv), STATUS_NOERROR);
    EXPECT_EQ(mv, 5000u);
    EXPECT_EQ(Sent(0x40, 0x04), (std::vector<Bytes>{{0x01, 16}, {0x01, 15}}));

    // Before any programming voltage was set the box is asked for pin 0.
    ASSERT_EQ(Ioctl(device, READ_PROG_VOLTAGE, nullptr, &mv), STATUS_NOERROR);
    EXPECT_EQ(mv, 13500u);
    EXPECT_EQ(Sent(0x40, 0x02), std::vector<Bytes>{{0x00}});

    mv = kUntouched;
    ioctl.SetStatus(Op::ProgVoltage, 3);
    EXPECT_EQ(Ioctl(device, READ_PROG_VOLTAGE, nullptr, &mv), 0xF003);
    // A reply too short to read is reported as 0xF003, the same value a box status of 3 gives. The
    // caller cannot tell the two apart, but in both cases its variable keeps the old value.
    ioctl.SetShortReply(Op::PinVoltage, 12);
    EXPECT_EQ(Ioctl(device, READ_VBATT, nullptr, &mv), 0xF003);
    EXPECT_EQ(mv, kUntouched);

    sim.ClearReceived();
    // The missing output is noticed before the box is asked.
    EXPECT_EQ(Ioctl(device, READ_VBATT, nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_TRUE(NothingSent());
}

// ---- K-line initialisation ---------------------------------------------------------

TEST_F(IoctlTest, FiveBaudInitReturnsTheKeyBytes) {
    auto settings = ioctl.Get();
    settings.key1 = 0xE9;
    settings.key2 = 0x8F;
    ioctl.Set(settings);
    OpenBox();
    const unsigned long kline = Connect(ISO9141, 10400);
    uint8_t address = 0x33;
    SBYTE_ARRAY in{1, &address};
    uint8_t keys[2] = {0xEE, 0xEE};
    SBYTE_ARRAY out{2, keys};
    sim.ClearReceived();
    ASSERT_EQ(Ioctl(kline, FIVE_BAUD_INIT, &in, &out), STATUS_NOERROR);
    EXPECT_EQ(out.NumOfBytes, 2u);
    EXPECT_EQ(Bytes(keys, keys + 2), (Bytes{0xE9, 0x8F}));
    // Operation 0C, slot 0, phys 5, 01 for five-baud, the length 00 01 and the address 33. Fast
    // initialisation uses the same layout with 02 in the fourth place.
    EXPECT_EQ(Sent(0x40, 0x09), (std::vector<Bytes>{{0x0C, 0x00, 0x05, 0x01, 0x00, 0x01, 0x33}}));

    // A failed initialisation is 7, whatever the box said.
    const struct {
        const char* name;
        uint32_t status;
        // How many bytes of the reply are let through; nullopt leaves the reply whole.
        std::optional<size_t> cut;
    } failures[] = {{"box status", 5, std::nullopt}, {"reply without the count", 0, 12}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        // Both faults are set in every round. The second row thus resets the status to 0, and its
        // failure can come from the cut reply alone.
        ioctl.SetStatus(Op::FiveBaud, f.status);
        ioctl.SetShortReply(Op::FiveBaud, f.cut);
        // Refilled each round, so that the check below shows this call left the key bytes alone.
        keys[0] = keys[1] = 0xEE;
        EXPECT_EQ(Ioctl(kline, FIVE_BAUD_INIT, &in, &out), ERR_FAILED);
        EXPECT_EQ(Bytes(keys, keys + 2), (Bytes{0xEE, 0xEE}));
    }
    ioctl.ClearFaults();

    // The pointer is valid but the count is 0: an address is required, and the count is what gets
    // checked.
    SBYTE_ARRAY none{0, &address};
    EXPECT_EQ(Ioctl(kline, FIVE_BAUD_INIT, &none, &out), ERR_INVALID_IOCTL_VALUE);
    const unsigned long can = Connect(CAN, 500000);
    sim.ClearReceived();
    EXPECT_EQ(Ioctl(can, FIVE_BAUD_INIT, &in, &out), ERR_NOT_SUPPORTED);
    EXPECT_TRUE(NothingSent());
}

TEST_F(IoctlTest, FastInitAddsAndChecksTheIso14230Checksum) {
    auto settings = ioctl.Get();
    // StartCommunication positive response with its checksum E6.
    settings.fastInitResponse = {0x83, 0xF1, 0x33, 0xC1, 0xEF, 0x8F, 0xE6};
    ioctl.Set(settings);
    OpenBox();
    const unsigned long kwp = Connect(ISO14230, 10400);

    PASSTHRU_MSG request{};
    request.ProtocolID = ISO14230;
    const Bytes startCommunication = {0xC1, 0x33, 0xF1, 0x81};
    std::copy(startCommunication.begin(), startCommunication.end(), request.Data);
    // The length is given without a checksum. The library appends the low byte of the sum: C1 + 33
    // + F1 + 81 = 266, so 66 is sent as the fifth byte.
    request.DataSize = 4;
    PASSTHRU_MSG response{};
    sim.ClearReceived();
    ASSERT_EQ(Ioctl(kwp, FAST_INIT, &request, &response), STATUS_NOERROR);
    EXPECT_EQ(Sent(0x40, 0x09),
              (std::vector<Bytes>{{0x0C, 0x00, 0x06, 0x02, 0x00, 0x05, 0xC1, 0x33, 0xF1, 0x81, 0x66}}));
    EXPECT_EQ(request.DataSize, 5u);  // the caller's message carries the checksum now
    EXPECT_EQ(response.ProtocolID, static_cast<unsigned long>(ISO14230));
    // The box returned seven bytes. The checksum E6, the low byte of 83 + F1 + 33 + C1 + EF + 8F =
    // 3E6, is checked and cut off, which leaves six.
    ASSERT_EQ(response.DataSize, 6u);
    EXPECT_EQ(Bytes(response.Data, response.Data + 6), (Bytes{0x83, 0xF1, 0x33, 0xC1, 0xEF, 0x8F}));
    // Stamped with the low 32 bits of the milliseconds since 1970.
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Unsigned 32-bit subtraction stays right when the millisecond count wraps: now 5 minus a
    // stamp of 0xFFFFFFFB gives 10. A stamp ahead of the clock gives a huge age and fails the
    // check.
    const uint32_t age =
        static_cast<uint32_t>(sinceEpoch.count()) - static_cast<uint32_t>(response.Timestamp);
    EXPECT_LE(age, 1000u) << response.Timestamp;

    ioctl.SetStatus(Op::FastInit, 0x10);
    // A null request is allowed: the call still reaches the box, as its status 0x10 comes back as
    // 0xF010. An unreadable reply, in contrast, is ERR_FAILED here and not 0xF003.
    EXPECT_EQ(Ioctl(kwp, FAST_INIT, nullptr, &response), 0xF010);
    ioctl.ClearFaults();
    ioctl.SetShortReply(Op::FastInit, 10);
    EXPECT_EQ(Ioctl(kwp, FAST_INIT, nullptr, &response), ERR_FAILED);
    EXPECT_EQ(Ioctl(kwp, FAST_INIT, nullptr, nullptr), ERR_FAILED);
    ioctl.ClearFaults();

    ASSERT_EQ(api->Disconnect(kwp), STATUS_NOERROR);
    const unsigned long iso15765 = Connect(ISO15765, 500000);
    sim.ClearReceived();
    EXPECT_EQ(Ioctl(iso15765, FAST_INIT, &request, &response), ERR_NOT_SUPPORTED);
    EXPECT_TRUE(NothingSent());
}

// ---- clearing ----------------------------------------------------------------------

TEST_F(IoctlTest, ClearingIoctls) {
    OpenBox();
    const unsigned long can = Connect(CAN, 500000);
    const unsigned long isoPs = Connect(ISO15765_PS, 500000);
    sim.ClearReceived();
    // These three are settled inside the library, here with no periodic message running, yet the
    // channel id is still checked first.
    for (unsigned long id : {CLEAR_TX_BUFFER, CLEAR_RX_BUFFER, CLEAR_PERIODIC_MSGS}) {
        EXPECT_EQ(Ioctl(can, id), STATUS_NOERROR) << id;
        EXPECT_EQ(Ioctl(kNoModuleChannel, id), ERR_INVALID_CHANNEL_ID) << id;
    }
    EXPECT_TRUE(NothingSent());

    ASSERT_EQ(Ioctl(can, CLEAR_MSG_FILTERS), STATUS_NOERROR);
    EXPECT_EQ(Sent(0x40, 0x09), (std::vector<Bytes>{{0x05, 0x00, 0x04}}));
    sim.ClearReceived();
    ASSERT_EQ(Ioctl(isoPs, CLEAR_MSG_FILTERS), STATUS_NOERROR);
    // An ISO15765 channel needs a second request, operation 0B, after the one that plain CAN
    // sends. Both carry slot 1, the second channel connected.
    EXPECT_EQ(Sent(0x40, 0x09), (std::vector<Bytes>{{0x05, 0x01, 0x04}, {0x0B, 0x01, 0x04, 0x00}}));
}

TEST_F(IoctlTest, FunctionalLookupTable) {
    OpenBox();
    const unsigned long pwm = Connect(J1850PWM, 41600);
    // The fixed start of every lookup-table request; the count and the addresses follow. The
    // library sends the complete new table each time and not the change.
    const Bytes header = {0x30, 0x00, 0x01, 0x01, 0x90, 0x01, 0x00};
    auto request = [&header](Bytes addresses) {
        Bytes r = header;
        r.push_back(static_cast<uint8_t>(addresses.size()));
        r.insert(r.end(), addresses.begin(), addresses.end());
        return r;
    };
    // The vector is a copy, so its bytes stay alive and writable for the length of the call.
    auto change = [this, pwm](unsigned long id, Bytes bytes) {
        SBYTE_ARRAY list{bytes.size(), bytes.data()};
        return Ioctl(pwm, id, &list);
    };

    struct Step {
        const char* name;
        unsigned long id;
        Bytes input;
        Bytes table;
    };
    // Each step starts from the table the previous one left, so the order matters. Duplicates
    // collapse to the first occurrence, and deleting an absent address succeeds and sends the
    // unchanged table again.
    const Step steps[] = {
        {"add with a duplicate", ADD_TO_FUNCT_MSG_LOOKUP_TABLE, {0x6A, 0x6B, 0x6A}, {0x6A, 0x6B}},
        {"delete an address not in it", DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, {0x6C}, {0x6A, 0x6B}},
        {"delete one", DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, {0x6A}, {0x6B}},
        {"clear", CLEAR_FUNCT_MSG_LOOKUP_TABLE, {}, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        sim.ClearReceived();
        // A clear is called without any list, while add and delete need one and refuse null.
        ASSERT_EQ(s.id == CLEAR_FUNCT_MSG_LOOKUP_TABLE ? Ioctl(pwm, s.id) : change(s.id, s.input),
                  STATUS_NOERROR);
        EXPECT_EQ(Sent(0x40, 0x09), std::vector<Bytes>{request(s.table)});
        EXPECT_EQ(ioctl.LookupTable(0), s.table);
    }

    // 32 addresses fit one request; a 33rd is refused and changes nothing.
    Bytes full;
    // 0x40 to 0x5F makes exactly 32 addresses, and the table is empty after the last step. 0x10 is
    // not among them, so adding it really would be a 33rd entry.
    for (uint8_t a = 0x40; a < 0x60; ++a)
        full.push_back(a);
    ASSERT_EQ(change(ADD_TO_FUNCT_MSG_LOOKUP_TABLE, full), STATUS_NOERROR);
    sim.ClearReceived();
    EXPECT_EQ(change(ADD_TO_FUNCT_MSG_LOOKUP_TABLE, {0x10}), ERR_EXCEEDED_LIMIT);
    EXPECT_TRUE(NothingSent());

    // A clear whose answer cannot be read keeps the table; one the box
    // answers empties it, whatever the box's status.
    ioctl.SetShortReply(Op::LookupTable, 5);
    EXPECT_EQ(Ioctl(pwm, CLEAR_FUNCT_MSG_LOOKUP_TABLE), 0xF003);
    ioctl.ClearFaults();
    sim.ClearReceived();
    // Deleting the absent 0x10 serves as a probe: it changes nothing but makes the library send
    // its stored table, which shows whether the clear took effect on the library's side.
    ASSERT_EQ(change(DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, {0x10}), STATUS_NOERROR);
    EXPECT_EQ(Sent(0x40, 0x09), std::vector<Bytes>{request(full)});
    ioctl.SetStatus(Op::LookupTable, 4);
    EXPECT_EQ(Ioctl(pwm, CLEAR_FUNCT_MSG_LOOKUP_TABLE), 0xF004);
    ioctl.ClearFaults();
    sim.ClearReceived();
    ASSERT_EQ(change(DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, {0x10}), STATUS_NOERROR);
    EXPECT_EQ(Sent(0x40, 0x09), std::vector<Bytes>{request({})});

    EXPECT_EQ(Ioctl(pwm, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, nullptr), ERR_NULL_PARAMETER);
    const unsigned long can = Connect(CAN, 500000);
    SBYTE_ARRAY one{1, full.data()};
    EXPECT_EQ(Ioctl(can, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &one), ERR_NOT_SUPPORTED);
}

// ---- bus, single-wire CAN, poll response, master ---------------------------------

TEST_F(IoctlTest, BusOnAndSingleWireCanSpeed) {
    OpenBox();
    const unsigned long vpw = Connect(J1850VPW, 10400);
    const unsigned long can = Connect(CAN, 500000);
    const unsigned long swCan = Connect(SW_CAN_PS, 33333);
    const uint8_t sw = static_cast<uint8_t>(swCan >> 28);
    sim.ClearReceived();
    // J1850 VPW does not know this IOCTL, while CAN accepts it as a no-op without a request.
    EXPECT_EQ(Ioctl(vpw, BUS_ON), ERR_INVALID_IOCTL_ID);
    EXPECT_EQ(Ioctl(can, BUS_ON), STATUS_NOERROR);
    EXPECT_TRUE(NothingSent());

    ASSERT_EQ(Ioctl(swCan, SW_CAN_HS), STATUS_NOERROR);
    ASSERT_EQ(SetConfig(swCan, {{SW_CAN_HS_DATA_RATE, 100000}}), STATUS_NOERROR);
    ASSERT_EQ(Ioctl(swCan, SW_CAN_HS), STATUS_NOERROR);
    ASSERT_EQ(Ioctl(swCan, SW_CAN_NS), STATUS_NOERROR);
    // Four calls give three requests: setting SW_CAN_HS_DATA_RATE sends nothing by itself and is
    // used at the next switch. The rates are 83333 by default, then 100000, then 33300 again for
    // normal speed. The pins are 00 00 because none were chosen.
    EXPECT_EQ(Sent(0x40, 0x09),
              (std::vector<Bytes>{{0x01, sw, 0x04, 0x00, 0x00, 0x00, 0x01, 0x45, 0x85, 0x00},
                                  {0x01, sw, 0x04, 0x00, 0x00, 0x00, 0x01, 0x86, 0xA0, 0x00},
                                  {0x01, sw, 0x04, 0x00, 0x00, 0x00, 0x00, 0x82, 0x14, 0x00}}));

    // Each switch shows as one message without data bytes.
    PASSTHRU_MSG messages[3] = {};
    unsigned long count = 3;
    // The count is both input and output: room for three goes in, the number read comes back. It
    // is checked before the loop uses it.
    ASSERT_EQ(api->ReadMsgs(swCan, messages, &count, 500), STATUS_NOERROR);
    ASSERT_EQ(count, 3u);
    // In the order of the switches: twice to high speed, then back to normal. The configuration
    // call between them leaves no message.
    const unsigned long rx[] = {0x20000, 0x20000, 0x40000};
    for (unsigned long i = 0; i < count; ++i) {
        EXPECT_EQ(messages[i].DataSize, 0u) << i;
        EXPECT_EQ(messages[i].RxStatus, rx[i]) << i;
    }
}

TEST_F(IoctlTest, PollResponseAndBecomeMaster) {
    OpenBox();
    const unsigned long uart = Connect(GM_UART_PS, 8192);
    Bytes poll = {0x01, 0x02, 0x03};
    SBYTE_ARRAY pollList{poll.size(), poll.data()};
    uint8_t master = 0x5A;
    sim.ClearReceived();
    ASSERT_EQ(Ioctl(uart, SET_POLL_RESPONSE, &pollList), STATUS_NOERROR);
    ASSERT_EQ(Ioctl(uart, BECOME_MASTER, &master), STATUS_NOERROR);
    // These go out under command 0x2B to the UART module, not under 0x40 0x09. The poll response
    // carries a two-byte length, 00 03, before its data; the master request has just its one byte.
    EXPECT_EQ(Sent(0x2B, IoctlModel::kGmUartModule),
              (std::vector<Bytes>{{0x10, 0x00, 0x03, 0x01, 0x02, 0x03}, {0x11, 0x5A}}));
    EXPECT_EQ(ioctl.PollResponse(IoctlModel::kGmUartModule), poll);
    EXPECT_EQ(ioctl.MasterByte(IoctlModel::kGmUartModule), std::optional<uint8_t>(0x5A));

    ioctl.SetStatus(Op::PollResponse, 4);
    EXPECT_EQ(Ioctl(uart, SET_POLL_RESPONSE, &pollList), 0xF004);
    ioctl.SetShortReply(Op::BecomeMaster, 3);
    // Again the value for an unreadable reply, not a status from the box.
    EXPECT_EQ(Ioctl(uart, BECOME_MASTER, &master), 0xF003);
    EXPECT_EQ(Ioctl(uart, BECOME_MASTER, nullptr), ERR_NULL_PARAMETER);

    const unsigned long can = Connect(CAN, 500000);
    EXPECT_EQ(Ioctl(can, SET_POLL_RESPONSE, &pollList), ERR_NOT_SUPPORTED);
    EXPECT_EQ(Ioctl(can, BECOME_MASTER, &master), ERR_NOT_SUPPORTED);
}

// ---- the export ----------------------------------------------------------------------

TEST_F(IoctlTest, ExportIdRules) {
    unsigned long mv = 0;
    // No device is open yet, so there is no box that could answer. With one open, the same IOCTL
    // works even for an id that names no device, as checked at the end.
    EXPECT_EQ(Ioctl(1, READ_VBATT, nullptr, &mv), ERR_DEVICE_NOT_OPEN);
    OpenBox();
    sim.ClearReceived();
    EXPECT_EQ(Ioctl(device, 0x100000), STATUS_NOERROR);
    // On a device id an unknown IOCTL gives ERR_INVALID_IOCTL_ID, whereas on a channel id, below,
    // it gives ERR_INVALID_IOCTL_VALUE.
    EXPECT_EQ(Ioctl(device, 0x20000), ERR_INVALID_IOCTL_ID);
    // Unknown IOCTLs do not reach the box.
    const unsigned long can = Connect(CAN, 500000);
    sim.ClearReceived();
    EXPECT_EQ(Ioctl(can, 0x06), ERR_INVALID_IOCTL_VALUE);
    EXPECT_EQ(Ioctl(can, 0x800E), ERR_INVALID_IOCTL_VALUE);
    EXPECT_TRUE(NothingSent());
    // The ChannelID's device must exist, except for the battery voltage,
    // which the first box of the table answers.
    EXPECT_EQ(Ioctl(0x05000005, CLEAR_TX_BUFFER), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(Ioctl(device + 8, READ_PROG_VOLTAGE, nullptr, &mv), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(Ioctl(device + 8, READ_VBATT, nullptr, &mv), STATUS_NOERROR);
    EXPECT_EQ(mv, 12600u);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

}  // namespace
