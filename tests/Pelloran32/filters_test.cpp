// Periodic messages, message filters, programming voltage and the logical
// channel exports, through the loaded library against the box simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "include/j2534/j2534_v0404.h"
#include "tests/support/Api0404.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/LogReader.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/ChannelModel.h"
#include "tools/boxsim/FilterModel.h"

namespace {

using boxsim::BoxSimulator;
using boxsim::FilterModel;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Calls the loaded library's exports for periodic messages, filters and programming voltage, and
// checks both the returned status and the bytes that reached the simulated box. The fixture brings
// up simulator and library for each test; OpenBox and then ConnectChannel supply the IDs most
// calls need. Tests clear the simulator's record shortly before the call of interest, so that
// Requests and VoltageRequests return frames from that point on. Msg zeroes the fields it is not
// given and copies without a length check, so the bytes must fit into Data.
PASSTHRU_MSG Msg(unsigned long protocol, const Bytes& bytes, unsigned long txFlags = 0) {
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol;
    m.TxFlags = txFlags;
    m.DataSize = bytes.size();
    std::copy(bytes.begin(), bytes.end(), m.Data);
    return m;
}

class FiltersTest : public testing::Test {
protected:
    // The settings and the simulator are in place before the library is loaded. If the simulator
    // does not start, the fatal assertion ends SetUp, the test body is skipped, and TearDown still
    // runs with both pointers null.
    void SetUp() override {
        home.WriteSettings("[Settings]\nTransferType=1\nAddr=16777343\nLogFile=1\nPrintf=0\n");
        ASSERT_TRUE(sim.Start());
        box.Install(sim);
        channels.Install(sim);
        // The lambda keeps its own copy of the channel model, so it does not refer back to the
        // fixture.
        filters.Install(sim, [c = channels](const boxsim::Frame& r) { return c.Answer(r); });
        lib = std::make_unique<testsupport::LoadedLibrary>(PELLORAN32_LIBRARY_PATH);
        api = std::make_unique<api0404::Api>(*lib);
    }
    // The Api was built on the loaded library, so it goes first. The library follows while the
    // simulator is still running, and the simulator stops last.
    void TearDown() override {
        api.reset();
        lib.reset();
        sim.Stop();
    }

    // A failed assertion here returns from this helper but not from the calling test, which would
    // carry on with device still 0.
    void OpenBox() { ASSERT_EQ(api->Open(nullptr, &device), STATUS_NOERROR); }
    // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. If the
    // connect fails, the failure is recorded and the test goes on with whatever ID was left in
    // channel, initially 0.
    unsigned long ConnectChannel(unsigned long protocol, unsigned long flags = 0) {
        unsigned long channel = 0;
        EXPECT_EQ(api->Connect(device, protocol, flags, 500000, &channel), STATUS_NOERROR);
        return channel;
    }

    // The data of the 40 09 requests of one operation the box received.
    std::vector<Bytes> Requests(uint8_t op) const {
        std::vector<Bytes> out;
        for (const auto& f : sim.Received()) {
            // The operation is the first data byte, so the emptiness test has to come before
            // data[0] is read.
            if (f.cmd == 0x40 && f.sub == 0x09 && !f.data.empty() && f.data[0] == op)
                out.push_back(f.data);
        }
        return out;
    }
    std::vector<Bytes> VoltageRequests() const {
        std::vector<Bytes> out;
        for (const auto& f : sim.Received()) {
            // Voltage requests have a sub-command of their own and carry no operation byte, so
            // their data is taken whole.
            if (f.cmd == 0x40 && f.sub == 0x03)
                out.push_back(f.data);
        }
        return out;
    }
    // Reads the log files afresh on each call, so it sees what has been written up to that moment.
    // It depends on the LogFile=1 setting from SetUp.
    bool LogHas(const std::string& text) const {
        const auto lines =
            testsupport::ReadScrambledLogs(home.LogFolder() / "rotate_log", testsupport::kDefaultLogKey);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != l.npos; });
    }

    // Members are destroyed in reverse order, so the home folder, declared first, outlives the
    // simulator and the library that use it.
    testsupport::TestHome home;
    BoxSimulator sim;
    boxsim::BoxModel box{
        boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Brackwell, boxsim::BoxModel::Firmware::Newer)};
    boxsim::ChannelModel channels;
    FilterModel filters;
    std::unique_ptr<testsupport::LoadedLibrary> lib;
    std::unique_ptr<api0404::Api> api;
    unsigned long device = 0;
};

// ---- periodic messages ----

TEST_F(FiltersTest, PeriodicMessageReachesTheBoxAtItsIntervalUntilStopped) {
    OpenBox();
    const unsigned long channel = ConnectChannel(CAN);
    const Bytes bytes{0x00, 0x00, 0x07, 0xDF, 0x02, 0x01, 0x00};
    PASSTHRU_MSG msg = Msg(CAN, bytes);
    unsigned long msgId = 0;
    // Drops the frames of opening and connecting, which WaitForFrames would otherwise count among
    // the five.
    sim.ClearReceived();
    // Taken before the call, so the measured time cannot come out shorter than the real one.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(api->StartPeriodicMsg(channel, &msg, &msgId, 100), STATUS_NOERROR);
    EXPECT_NE(msgId, 0u);
    // Five firings come no sooner than five intervals after the start; the
    // upper bound only catches a message that stops firing.
    ASSERT_TRUE(sim.WaitForFrames(5, 10s));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Five intervals of 100 ms make 500 ms; the bound leaves 10 ms for timer tolerance.
    EXPECT_GE(elapsed, 490ms);
    EXPECT_LE(elapsed, 5s);
    const auto sent = Requests(0x08);
    ASSERT_GE(sent.size(), 5u);
    // 08 ch phys, flag word, length, the message.
    const Bytes& first = sent.front();
    // The nine bytes ahead of the message are the operation, two channel bytes, four flag bytes
    // and a two-byte length. With 7 message bytes the request has 16, and the length at offset 7
    // reads 00 07.
    ASSERT_EQ(first.size(), 9u + bytes.size());
    EXPECT_EQ(first[1], 0x00);
    EXPECT_EQ(first[2], 0x04);
    EXPECT_EQ(Bytes(first.begin() + 7, first.end()),
              (Bytes{0x00, 0x07, 0x00, 0x00, 0x07, 0xDF, 0x02, 0x01, 0x00}));

    ASSERT_EQ(api->StopPeriodicMsg(channel, msgId), STATUS_NOERROR);
    std::this_thread::sleep_for(50ms);  // a firing already on its way
    sim.ClearReceived();
    // Four intervals long, so a message that was still running would show up.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(Requests(0x08).empty());

    EXPECT_EQ(api->StopPeriodicMsg(channel, msgId), ERR_INVALID_MSG_ID);  // gone already
    EXPECT_EQ(api->StopPeriodicMsg(channel, 0), ERR_INVALID_MSG_ID);
    EXPECT_EQ(api->StopPeriodicMsg(channel, 4711), ERR_INVALID_MSG_ID);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

// The CRC goes to the box, not into the caller's message: starting the same
// buffer twice sends the same bytes twice.
TEST_F(FiltersTest, PeriodicMessageLeavesTheCallersMessageAsItWas) {
    OpenBox();
    unsigned long channel = 0;
    // Connects directly because ConnectChannel fixes the rate at 500000, and this channel is
    // opened at 10400.
    ASSERT_EQ(api->Connect(device, J1850VPW, 0, 10400, &channel), STATUS_NOERROR);
    const Bytes bytes{0x68, 0x6A, 0xF1, 0x01, 0x00};
    PASSTHRU_MSG msg = Msg(J1850VPW, bytes);
    sim.ClearReceived();
    unsigned long first = 0, second = 0;
    ASSERT_EQ(api->StartPeriodicMsg(channel, &msg, &first, 50), STATUS_NOERROR);
    // Still 5: the CRC has not been appended to the caller's buffer. Had it been, the second start
    // would take 6 bytes as its message and put another CRC behind them.
    EXPECT_EQ(msg.DataSize, bytes.size());
    ASSERT_EQ(api->StartPeriodicMsg(channel, &msg, &second, 50), STATUS_NOERROR);
    // Both messages run at 50 ms, so the four frames are a mixture of the two.
    ASSERT_TRUE(sim.WaitForFrames(4, 10s));
    const auto sent = Requests(0x08);
    ASSERT_GE(sent.size(), 2u);
    // The check is anchored at the end of the request. With a second CRC the last six bytes would
    // start at 6A instead of 68 and the comparison would fail.
    for (const Bytes& request : sent) {
        // ... 68 6A F1 01 00 and the J1850 CRC 0x17, once.
        EXPECT_EQ(Bytes(request.end() - 6, request.end()), (Bytes{0x68, 0x6A, 0xF1, 0x01, 0x00, 0x17}));
    }
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

TEST_F(FiltersTest, PeriodicMessageChecksAndTheSixtyFifth) {
    OpenBox();
    const unsigned long channel = ConnectChannel(CAN);
    PASSTHRU_MSG msg = Msg(CAN, {0x00, 0x00, 0x07, 0xDF, 0x3E, 0x00});
    unsigned long msgId = 0;
    struct Case {
        const char* name;
        unsigned long interval;
        unsigned long txFlags;
        long status;
    };
    // Both ends of the interval range are tried from either side: 5 and 65535 are accepted, 4 and
    // 65536 are refused.
    const Case cases[] = {
        {"interval 4", 4, 0, ERR_INVALID_TIME_INTERVAL},
        {"interval 5", 5, 0, STATUS_NOERROR},
        {"interval 65535", 65535, 0, STATUS_NOERROR},
        {"interval 65536", 65536, 0, ERR_INVALID_TIME_INTERVAL},
        {"29-bit message on an 11-bit channel", 1000, CAN_29BIT_ID, ERR_INVALID_MSG},
    };
    for (const Case& c : cases) {
        msg.TxFlags = c.txFlags;
        EXPECT_EQ(api->StartPeriodicMsg(channel, &msg, &msgId, c.interval), c.status) << c.name;
        // Accepted messages are stopped again, so that the count to 64 below starts from an empty
        // channel.
        if (c.status == STATUS_NOERROR) {
            EXPECT_EQ(api->StopPeriodicMsg(channel, msgId), STATUS_NOERROR) << c.name;
        }
    }
    // The last row left the 29-bit flag in the shared message; without this reset the starts below
    // would be refused with ERR_INVALID_MSG.
    msg.TxFlags = 0;
    EXPECT_EQ(api->StartPeriodicMsg(channel, nullptr, &msgId, 100), ERR_NULL_PARAMETER);
    EXPECT_EQ(api->StartPeriodicMsg(channel, &msg, nullptr, 100), ERR_NULL_PARAMETER);

    std::vector<unsigned long> ids;
    // The longest interval, over a minute, keeps the messages occupying their places without
    // firing during a normal run.
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(api->StartPeriodicMsg(channel, &msg, &msgId, 65535), STATUS_NOERROR) << i;
        ids.push_back(msgId);
    }
    // Sorting brings equal IDs next to each other, which adjacent_find needs in order to see a
    // duplicate.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "ids are unique";
    // 64 are running, so the 65th is refused with the library's own code 0xF019.
    EXPECT_EQ(api->StartPeriodicMsg(channel, &msg, &msgId, 65535), 0xF019);
    // One stopped makes room for one more.
    ASSERT_EQ(api->StopPeriodicMsg(channel, ids[10]), STATUS_NOERROR);
    EXPECT_EQ(api->StartPeriodicMsg(channel, &msg, &msgId, 65535), STATUS_NOERROR);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

// ---- filters ----

TEST_F(FiltersTest, FilterBytesAtTheBox) {
    OpenBox();
    // The expected bytes read: operation (03 pass or block, 0B flow control), channel 00 04,
    // number of entries, a flag byte, then two byte strings, each behind its length. Pass and
    // block filters send mask and pattern. Flow control sends pattern and flow-control message and
    // leaves the mask out.
    struct Case {
        const char* name;
        unsigned long protocol, connectFlags, type;
        PASSTHRU_MSG mask, pattern;
        std::optional<PASSTHRU_MSG> flowControl;
        Bytes expected;  // data of the 40 09 request
    };
    const Bytes anyId{0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes responseId{0x00, 0x00, 0x07, 0xE8};
    // In the rows with 5-byte messages each string grows to 6 bytes, and the added byte is the
    // mask's fifth. Mask AA BB CC DD EE becomes AA BB CC DD EE EE, and pattern 11 22 33 44 55
    // becomes 11 22 33 44 55 EE. The flow-control row likewise ends both strings in F1. Their flag
    // byte is 03, against 00 for a plain pass filter, 04 for block and 10 for padding.
    const Case cases[] = {
        {"pass on CAN",
         CAN,
         0,
         PASS_FILTER,
         Msg(CAN, anyId),
         Msg(CAN, responseId),
         std::nullopt,
         {0x03, 0x00, 0x04, 0x01, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x00, 0x00, 0x07, 0xE8}},
        {"block on CAN",
         CAN,
         0,
         BLOCK_FILTER,
         Msg(CAN, anyId),
         Msg(CAN, responseId),
         std::nullopt,
         {0x03, 0x00, 0x04, 0x01, 0x04, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x00, 0x00, 0x07, 0xE8}},
        {"padded flow control on ISO15765",
         ISO15765,
         0,
         FLOW_CONTROL_FILTER,
         Msg(ISO15765, anyId),
         Msg(ISO15765, responseId, ISO15765_FRAME_PAD),
         Msg(ISO15765, {0x00, 0x00, 0x07, 0xE0}, ISO15765_FRAME_PAD),
         {0x0B, 0x00, 0x04, 0x01, 0x10, 0x04, 0x00, 0x00, 0x07, 0xE8, 0x04, 0x00, 0x00, 0x07, 0xE0}},
        {"extended addressing, 5-byte pass filter",
         ISO15765,
         CAN_29BIT_ID,
         PASS_FILTER,
         Msg(CAN, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE}),
         Msg(CAN, {0x11, 0x22, 0x33, 0x44, 0x55}, 0x180),
         std::nullopt,
         {0x03, 0x00, 0x04, 0x01, 0x03, 0x06, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xEE, 0x06, 0x11, 0x22, 0x33,
          0x44, 0x55, 0xEE}},
        {"extended addressing, 5-byte flow control",
         ISO15765,
         CAN_29BIT_ID,
         FLOW_CONTROL_FILTER,
         Msg(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF, 0xF1}),
         Msg(ISO15765, {0x18, 0xDA, 0xF1, 0x10, 0x22}, 0x180),
         Msg(ISO15765, {0x18, 0xDA, 0x10, 0xF1, 0x33}, 0x180),
         {0x0B, 0x00, 0x04, 0x01, 0x03, 0x06, 0x18, 0xDA, 0xF1, 0x10, 0x22, 0xF1, 0x06, 0x18, 0xDA, 0x10,
          0xF1, 0x33, 0xF1}},
    };
    // Each row is copied because the table is const and the call is given the addresses of the
    // row's messages.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned long channel = ConnectChannel(c.protocol, c.connectFlags);
        sim.ClearReceived();
        unsigned long filterId = 0;
        ASSERT_EQ(api->StartMsgFilter(channel, c.type, &c.mask, &c.pattern,
                                      c.flowControl ? &*c.flowControl : nullptr, &filterId),
                  STATUS_NOERROR);
        // The first expected byte names the operation to look for, so one loop serves both 03 and
        // 0B requests.
        const auto sent = Requests(c.expected[0]);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.expected);
        // Each row expects its channel to appear as 00 04, so the channel is given up before the
        // next row connects.
        ASSERT_EQ(api->Disconnect(channel), STATUS_NOERROR);
    }
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

TEST_F(FiltersTest, FilterRefusalsSendNothing) {
    OpenBox();
    const unsigned long iso = ConnectChannel(ISO15765);
    const Bytes mask{0xFF, 0xFF, 0xFF, 0xFF}, id{0x00, 0x00, 0x07, 0xE8};
    const Bytes thirteen(13, 0x00);
    struct Case {
        const char* name;
        unsigned long type;
        PASSTHRU_MSG mask, pattern;
        std::optional<PASSTHRU_MSG> flowControl;
        long status;
    };
    // The rows also pin the order of the checks. A 13-byte mask with a 4-byte pattern breaks two
    // rules, yet it answers ERR_EXCEEDED_LIMIT and not the 0xF00A of differing lengths, so the
    // size limit is tested first.
    const Case cases[] = {
        {"ISO15765 frames without flow control", PASS_FILTER, Msg(ISO15765, mask), Msg(ISO15765, id),
         std::nullopt, ERR_MSG_PROTOCOL_ID},
        {"flow control without an ISO15765 message", FLOW_CONTROL_FILTER, Msg(CAN, mask), Msg(CAN, id),
         Msg(CAN, id), ERR_MSG_PROTOCOL_ID},
        {"mask of 0 bytes", PASS_FILTER, Msg(CAN, {}), Msg(CAN, id), std::nullopt, ERR_EXCEEDED_LIMIT},
        {"mask of 13 bytes", PASS_FILTER, Msg(CAN, thirteen), Msg(CAN, id), std::nullopt, ERR_EXCEEDED_LIMIT},
        {"pattern of 13 bytes", PASS_FILTER, Msg(CAN, mask), Msg(CAN, thirteen), std::nullopt,
         ERR_EXCEEDED_LIMIT},
        {"type 0", 0, Msg(CAN, mask), Msg(CAN, id), std::nullopt, 0xF005},
        {"mask and pattern lengths differ", PASS_FILTER, Msg(CAN, mask), Msg(CAN, {0x00, 0x00, 0x07}),
         std::nullopt, 0xF00A},
        {"flow control without its message", FLOW_CONTROL_FILTER, Msg(CAN, mask), Msg(CAN, id), std::nullopt,
         ERR_NULL_PARAMETER},
        {"29-bit pattern on an 11-bit channel", PASS_FILTER, Msg(CAN, mask), Msg(CAN, id, CAN_29BIT_ID),
         std::nullopt, ERR_INVALID_FLAGS},
    };
    // Cleared once for the whole table and the null-pointer calls after it; the two empty checks
    // further down cover them together.
    sim.ClearReceived();
    for (Case c : cases) {
        // A marker value: if it is still there after the refusal, the call has not written an ID.
        unsigned long filterId = 0xDEAD;
        EXPECT_EQ(api->StartMsgFilter(iso, c.type, &c.mask, &c.pattern,
                                      c.flowControl ? &*c.flowControl : nullptr, &filterId),
                  c.status)
            << c.name;
        EXPECT_EQ(filterId, 0xDEADu) << c.name;
    }
    PASSTHRU_MSG m = Msg(CAN, mask), p = Msg(CAN, id);
    unsigned long filterId = 0;
    EXPECT_EQ(api->StartMsgFilter(iso, PASS_FILTER, nullptr, &p, nullptr, &filterId), ERR_NULL_PARAMETER);
    EXPECT_EQ(api->StartMsgFilter(iso, PASS_FILTER, &m, &p, nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_TRUE(Requests(0x03).empty());
    EXPECT_TRUE(Requests(0x0B).empty());
    // CAN frames on the ISO15765 channel go to the box.
    EXPECT_EQ(api->StartMsgFilter(iso, PASS_FILTER, &m, &p, nullptr, &filterId), STATUS_NOERROR);
    EXPECT_EQ(Requests(0x03).size(), 1u);

    // On another channel the messages carry the channel's own protocol.
    ASSERT_EQ(api->Disconnect(iso), STATUS_NOERROR);
    const unsigned long can = ConnectChannel(CAN);
    // Mask and pattern agree with each other here, so what is refused is their mismatch with the
    // CAN channel.
    PASSTHRU_MSG km = Msg(ISO9141, mask), kp = Msg(ISO9141, id);
    EXPECT_EQ(api->StartMsgFilter(can, PASS_FILTER, &km, &kp, nullptr, &filterId), ERR_MSG_PROTOCOL_ID);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

TEST_F(FiltersTest, FilterIdsAndStoppingFilters) {
    OpenBox();
    // Starting the box's IDs at 0x40 keeps them apart from the channel's own numbers, which start
    // at 1. With equal numbering a mix-up of the two would go unnoticed.
    filters.SetNextFilterId(0x40);
    const Bytes mask{0xFF, 0xFF, 0xFF, 0xFF};
    auto pattern = [](uint8_t low) { return Bytes{0x00, 0x00, 0x07, low}; };

    // CAN: the FilterID is the box's id.
    const unsigned long can = ConnectChannel(CAN);
    PASSTHRU_MSG m = Msg(CAN, mask), p = Msg(CAN, pattern(0xE8));
    unsigned long filterId = 0;
    ASSERT_EQ(api->StartMsgFilter(can, PASS_FILTER, &m, &p, nullptr, &filterId), STATUS_NOERROR);
    EXPECT_EQ(filterId, 0x40u);
    sim.ClearReceived();
    ASSERT_EQ(api->StopMsgFilter(can, filterId), STATUS_NOERROR);
    // The stop request holds operation 04, channel 00 04, a count of 1 and the box's ID 40.
    EXPECT_EQ(Requests(0x04), (std::vector<Bytes>{{0x04, 0x00, 0x04, 0x01, 0x40}}));
    EXPECT_TRUE(filters.Filters(0).empty());
    ASSERT_EQ(api->Disconnect(can), STATUS_NOERROR);

    // ISO15765: the channel numbers its filters itself.
    const unsigned long iso = ConnectChannel(ISO15765);
    // The box assigns 0x41 and 0x42 to these two, while the caller sees 1 and 2. The library has
    // to keep the pairing in order to stop them later.
    for (unsigned long expected = 1; expected <= 2; ++expected) {
        ASSERT_EQ(api->StartMsgFilter(iso, PASS_FILTER, &m, &p, nullptr, &filterId), STATUS_NOERROR);
        EXPECT_EQ(filterId, expected);
    }
    sim.ClearReceived();
    EXPECT_EQ(api->StopMsgFilter(iso, 7), ERR_INVALID_FILTER_ID);
    // An unknown ID is refused from the library's own list, without asking the box.
    EXPECT_TRUE(sim.Received().empty());
    ASSERT_EQ(api->StopMsgFilter(iso, 2), STATUS_NOERROR);
    EXPECT_EQ(Requests(0x04),
              (std::vector<Bytes>{{0x04, 0x00, 0x04, 0x01, 0x42}}));  // the box's id of filter 2
    EXPECT_EQ(api->StopMsgFilter(iso, 2), ERR_INVALID_FILTER_ID);

    // Three flow-control filters; removing the middle one empties the box's
    // list and sends the other two back in one request.
    std::vector<unsigned long> flowIds;
    // The flow-control ID lies 8 below the response ID: E8 gives E0, E9 gives E1, EA gives E2.
    for (uint8_t low : {0xE8, 0xE9, 0xEA}) {
        PASSTHRU_MSG fm = Msg(ISO15765, mask), fp = Msg(ISO15765, pattern(low)),
                     fc = Msg(ISO15765, pattern(static_cast<uint8_t>(low - 8)));
        ASSERT_EQ(api->StartMsgFilter(iso, FLOW_CONTROL_FILTER, &fm, &fp, &fc, &filterId), STATUS_NOERROR);
        flowIds.push_back(filterId);
    }
    // Numbering goes on at 3 although filter 2 has been stopped, so its number is not reused here.
    EXPECT_EQ(flowIds, (std::vector<unsigned long>{3, 4, 5}));
    ASSERT_EQ(filters.FlowControl(0).size(), 3u);
    sim.ClearReceived();
    ASSERT_EQ(api->StopMsgFilter(iso, 4), STATUS_NOERROR);
    // An entry is its flag byte, here 00, then pattern and flow-control message, each behind a
    // length of 4. The entry for E9 is absent because filter 4 is the one being stopped.
    const Bytes entryE8{0x00, 0x04, 0x00, 0x00, 0x07, 0xE8, 0x04, 0x00, 0x00, 0x07, 0xE0};
    const Bytes entryEA{0x00, 0x04, 0x00, 0x00, 0x07, 0xEA, 0x04, 0x00, 0x00, 0x07, 0xE2};
    // The fourth byte is the number of entries that follow, here 2.
    Bytes resend{0x0B, 0x00, 0x04, 0x02};
    resend.insert(resend.end(), entryE8.begin(), entryE8.end());
    resend.insert(resend.end(), entryEA.begin(), entryEA.end());
    // The order matters: the request with count 00 clears the list, and the second one fills it
    // again. The other way round the box would end up with no flow-control filters.
    EXPECT_EQ(Requests(0x0B), (std::vector<Bytes>{{0x0B, 0x00, 0x04, 0x00}, resend}));
    const auto list = filters.FlowControl(0);
    ASSERT_EQ(list.size(), 2u);
    // The remaining filters keep their relative order at the box.
    EXPECT_EQ(list[0].first, pattern(0xE8));
    EXPECT_EQ(list[1].first, pattern(0xEA));
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

// ---- programming voltage, logical channels ----

// Every voltage goes to the box (40 03 [mV, 01, pin]) or is refused with the
// reason; none is answered 0 without being set.
TEST_F(FiltersTest, ProgrammingVoltage) {
    OpenBox();
    struct Case {
        const char* name;
        unsigned long pin, voltage;
        long status;
        // Expected data of the 40 03 requests; an empty list means the refusal must come without
        // anything being sent.
        std::vector<Bytes> requests;
    };
    // The voltage travels as four bytes, highest first: 12000 mV is 00 00 2E E0. 5000 and 20000
    // are accepted, 4999 and 20001 are refused. The two special values 0xFFFFFFFF and 0xFFFFFFFE
    // lie far above that range and still pass, but they do not escape the pin check, as the row
    // for pin 16 shows.
    const Case cases[] = {
        {"12 V on pin 15", 15, 12000, STATUS_NOERROR, {{0x00, 0x00, 0x2E, 0xE0, 0x01, 0x0F}}},
        {"lowest on pin 0", 0, 5000, STATUS_NOERROR, {{0x00, 0x00, 0x13, 0x88, 0x01, 0x00}}},
        {"highest on pin 6", 6, 20000, STATUS_NOERROR, {{0x00, 0x00, 0x4E, 0x20, 0x01, 0x06}}},
        {"voltage off", 15, 0xFFFFFFFF, STATUS_NOERROR, {{0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x0F}}},
        {"short to ground", 15, 0xFFFFFFFE, STATUS_NOERROR, {{0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0x0F}}},
        {"pin 7 cannot carry it", 7, 12000, ERR_PIN_INVALID, {}},
        {"pin 16 cannot carry it", 16, 0xFFFFFFFF, ERR_PIN_INVALID, {}},
        {"below 5 V", 15, 4999, 0xF00A, {}},
        {"above 20 V", 15, 20001, 0xF00A, {}},
        {"no voltage", 12, 0, 0xF00A, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.ClearReceived();
        EXPECT_EQ(api->SetProgrammingVoltage(device, c.pin, c.voltage), c.status);
        // Comparing the whole list catches a repeated request as well as a missing or wrong one.
        EXPECT_EQ(VoltageRequests(), c.requests);
    }
    EXPECT_EQ(api->SetProgrammingVoltage(device + 5, 15, 12000), ERR_INVALID_DEVICE_ID);
    // The simulator now answers the voltage request with status 05, which the caller receives as
    // 0xF005. The arguments are acceptable, so the refusal comes from the box.
    filters.SetStatus(FilterModel::kSetVoltage, 0x05);
    EXPECT_EQ(api->SetProgrammingVoltage(device, 12, 12000), 0xF005);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

TEST_F(FiltersTest, ClosedLibraryAndLogicalChannelExports) {
    PASSTHRU_MSG m = Msg(CAN, {0xFF}), p = Msg(CAN, {0x00});
    unsigned long id = 0;
    // With no device open, the calls on channel 0 answer ERR_DEVICE_NOT_OPEN rather than
    // ERR_INVALID_CHANNEL_ID, so the open check comes before the channel lookup.
    EXPECT_EQ(api->StartPeriodicMsg(0, &m, &id, 100), ERR_DEVICE_NOT_OPEN);
    EXPECT_EQ(api->StopPeriodicMsg(0, 1), ERR_DEVICE_NOT_OPEN);
    EXPECT_EQ(api->StartMsgFilter(0, PASS_FILTER, &m, &p, nullptr, &id), ERR_DEVICE_NOT_OPEN);
    EXPECT_EQ(api->StopMsgFilter(0, 1), ERR_DEVICE_NOT_OPEN);
    EXPECT_EQ(api->SetProgrammingVoltage(0, 15, 0xFFFFFFFF), ERR_DEVICE_NOT_OPEN);
    // These three answer 0 without reading anything.
    EXPECT_EQ(api->LogicalConnect(0, 0, 0, nullptr, nullptr), STATUS_NOERROR);
    EXPECT_EQ(api->LogicalDisconnect(0), STATUS_NOERROR);
    EXPECT_EQ(api->Select(nullptr, 0, 0), STATUS_NOERROR);
    // Their status tells nothing about whether they ran, so the log entry serves as the evidence.
    // The log is read while the library is still loaded.
    for (const char* name : {"PassThruLogicalConnect", "PassThruLogicalDisconnect", "PassThruSelect"}) {
        EXPECT_TRUE(LogHas(name)) << name;
    }
    // A ChannelID of no device.
    OpenBox();
    // The device is open now, so the same exports get as far as the channel lookup and refuse the
    // ID there.
    EXPECT_EQ(api->StopPeriodicMsg(0x05000005, 1), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(api->StopMsgFilter(0x05000005, 1), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

}  // namespace
