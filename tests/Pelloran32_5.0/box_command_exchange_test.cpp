// The box command exchange of the 05.00 library: requests, their replies
// among the frames for no channel, three tries 500 ms apart, and the
// commands built on it. Against an owner that answers in place, and end to
// end through a device and the box simulator for the timing of retries.
#include "passthru0500/device/BoxCommandDataDeal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/RequestSequence.h"
#include "passthru0500/device/GenericDevice.h"
#include "tests/Pelloran32_5.0/DeviceTestSupport.h"

namespace {

using namespace devicetest;
using pelloran50::BoxCommandDataDeal;
using pelloran50::ByteBuffer;
using Clock = std::chrono::steady_clock;

// A reply from its command byte on: command, sub-command, data (the
// exchange keeps it with the frame's checksum byte after them).
Bytes Reply(uint8_t cmd, uint8_t sub, Bytes data) {
    data.insert(data.begin(), {cmd, sub});
    return data;
}

// What the box sends in answer to one request: a reply and the sequence
// byte it carries.
struct Answered {
    Bytes reply;                 // command, sub-command, data (no checksum)
    int seqOffset = 0;           // added to the request's byte
    std::optional<uint8_t> seq;  // a byte of the box's own instead
};

// Stands in for the device: running, and answering each request it is given
// to send with the frames `answer` chooses, through the exchange's receive
// path.
class AnsweringOwner : public pelloran50::INioCallback {
public:
    using Answer = std::function<std::vector<Answered>(const boxsim::Frame& request)>;

    AnsweringOwner() { SetRunning(true); }
    void Bind(BoxCommandDataDeal* deal, Answer answer) {
        m_Deal = deal;
        m_Answer = std::move(answer);
    }
    void QueueSendFrame(pelloran50::SendFrameItem item) override {
        const auto frames = boxsim::Decoder().Feed(item.Frame.Data(), item.Frame.Size());
        ASSERT_EQ(frames.size(), 1u);
        m_Sent.push_back(frames[0]);
        if (!m_Answer)
            return;
        for (const Answered& a : m_Answer(frames[0])) {
            const uint8_t seq = a.seq ? *a.seq : static_cast<uint8_t>(frames[0].seq + a.seqOffset);
            const Bytes data(a.reply.begin() + 2, a.reply.end());
            m_Deal->OnFrame(ToBuffer(BoxBytes(a.reply[0], a.reply[1], data, seq)));
        }
    }
    const std::vector<boxsim::Frame>& Sent() const { return m_Sent; }

private:
    BoxCommandDataDeal* m_Deal = nullptr;
    Answer m_Answer;
    std::vector<boxsim::Frame> m_Sent;
};

// The answer of a box that replies `reply` with the request's byte.
std::vector<Answered> With(Bytes reply) {
    return {Answered{std::move(reply), 0, std::nullopt}};
}

class ExchangeTest : public ::testing::Test {
protected:
    void Answer(AnsweringOwner::Answer answer) { m_Owner.Bind(&m_Deal, std::move(answer)); }

    Home m_Home{kNoTransportSettings};
    AnsweringOwner m_Owner;
    BoxCommandDataDeal m_Deal{&m_Owner};
};

// A reply answers the call whose request's bytes it carries: command +
// 0x40, sub-command and sequence byte. The box numbers its 61 1F
// confirmations itself; they answer the mode commands and the self reset,
// and nothing else. What answers no waiting call is dropped as it arrives.
TEST_F(ExchangeTest, AReplyAnswersOnlyTheCallWhoseBytesItCarries) {
    const auto readVoltage = [](BoxCommandDataDeal& deal) {
        uint32_t millivolts = 0;
        return deal.ReadPinVoltage(16, &millivolts);
    };
    const auto selfReset = [](BoxCommandDataDeal& deal) { return deal.SelfResetBox(); };
    struct Case {
        const char* name;
        std::function<int32_t(BoxCommandDataDeal&)> call;
        std::vector<Answered> answer;
        int32_t status;
        uint64_t dropped;
    } cases[] = {
        {"its own reply", readVoltage, With({0x80, 0x04, 0x00}), 0, 0},
        {"its reply with the byte of another request",
         readVoltage,
         {Answered{{0x80, 0x04, 0x00}, 1, std::nullopt}},
         9,
         1},
        {"a reply of another kind with its byte", readVoltage, With({0x80, 0x02, 0x00}), 9, 1},
        {"a 61 1F with its byte", readVoltage, With({0x61, 0x1F}), 9, 1},
        {"the self reset, a 61 1F of the box's own numbering",
         selfReset,
         {Answered{{0x61, 0x1F}, 0, uint8_t{0xC3}}},
         0,
         0},
        {"the self reset refused with its own reply", selfReset, With({0x65, 0x05}), 27, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringOwner owner;
        BoxCommandDataDeal deal(&owner);
        owner.Bind(&deal, [&](const boxsim::Frame&) { return c.answer; });
        // One try is enough to tell: a wrong answer is never taken.
        deal.SetReplyTimeoutMs(c.status == 0 ? 1000 : 50);
        EXPECT_EQ(c.call(deal), c.status);
        EXPECT_EQ(deal.DroppedReplies(), c.dropped * owner.Sent().size());
    }
}

// Within one call the tries share a byte: the reply to an earlier try
// answers a later one, which asks the same question.
TEST_F(ExchangeTest, TheTriesOfOneCallShareTheirByte) {
    std::vector<uint8_t> bytes;
    Answer([&](const boxsim::Frame& request) {
        bytes.push_back(request.seq);
        if (bytes.size() < 2)
            return std::vector<Answered>{};
        return With({0x61, 0x14, 0x02});
    });
    uint8_t boot = 0;
    EXPECT_EQ(m_Deal.ReadBoxMode(&boot), 0);
    EXPECT_EQ(boot, 2);
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], bytes[1]);
    // The next call takes a byte of its own.
    Answer([&](const boxsim::Frame& request) {
        bytes.push_back(request.seq);
        return With({0x61, 0x14, 0x01});
    });
    EXPECT_EQ(m_Deal.ReadBoxMode(&boot), 0);
    EXPECT_NE(bytes[2], bytes[0]);
}

// Another thread's request goes out during the first try of a read of the
// box mode, which is tried again. How long a byte stays held past the hold
// time depends on which of the call's tries counts:
//   - the read's hold counts from its last try: a request answered between
//     its tries does not end the hold with the time;
//   - an answer to the read may be the late answer to its first try, so only
//     that try counts as answered: a request that gave up between the tries
//     stays held past the time.
TEST(RetriedCall, AHoldCountsFromTheLastTryAndAnAnswerFromTheFirst) {
    struct Case {
        const char* name;
        bool betweenAnswered;  // the request between the tries
        int answeredTry;       // of the read; 0: none
        bool readsByteHeld;    // which byte stays held: the read's, or the request's between
    };
    const Case cases[] = {
        {"a request answered between the tries of a read that gives up", true, 0, true},
        {"a request that gave up between the tries of a read answered at last", false, 2, false},
    };
    struct Row {
        AnsweringOwner owner;
        BoxCommandDataDeal deal{&owner};
        int tries = 0;
        uint8_t readsByte = 0;
        uint8_t betweenByte = 0;
        int32_t read = -1;
        int32_t between = -1;
    };
    Home home{kNoTransportSettings};
    std::vector<std::unique_ptr<Row>> rows;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rows.push_back(std::make_unique<Row>());
        Row& row = *rows.back();
        row.deal.SetReplyTimeoutMs(50);
        row.owner.Bind(&row.deal, [&c, &row](const boxsim::Frame& request) {
            if (request.cmd == 0x40) {
                row.betweenByte = request.seq;
                return c.betweenAnswered ? With({0x80, 0x04, 0x00}) : std::vector<Answered>{};
            }
            row.readsByte = request.seq;
            if (++row.tries == 1) {
                uint32_t millivolts = 0;
                row.between = row.deal.ReadPinVoltage(16, &millivolts);
            }
            return row.tries == c.answeredTry ? With({0x61, 0x14, 0x02}) : std::vector<Answered>{};
        });
        uint8_t boot = 0;
        row.read = row.deal.ReadBoxMode(&boot);
        EXPECT_EQ(row.between, c.betweenAnswered ? 0 : 9);
        EXPECT_EQ(row.read, c.answeredTry != 0 ? 0 : 34);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(common::RequestSequence::kHoldMs) + 300ms);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Row& row = *rows[i];
        const uint8_t held = cases[i].readsByteHeld ? row.readsByte : row.betweenByte;
        int handedOut = 0;
        for (int n = 0; n < 256; ++n)
            handedOut += row.owner.MainUnitRequests().Next() == held;
        EXPECT_EQ(handedOut, 0) << "byte " << int{held} << " is no longer held";
    }
}

TEST_F(ExchangeTest, BoxModeIsTheReplysDataByteOrOneWithoutData) {
    for (const auto& [data, mode] :
         std::vector<std::pair<Bytes, uint8_t>>{{{0x02}, 2}, {{0x00}, 0}, {{}, 1}}) {
        Answer([&, d = data](const boxsim::Frame&) { return With(Reply(0x61, 0x14, d)); });
        uint8_t boot = 9;
        EXPECT_EQ(m_Deal.ReadBoxMode(&boot), 0);
        EXPECT_EQ(boot, mode);
    }
}

struct IdentityCase {
    const char* name;
    int form;
    Bytes reply;
    std::string serial;
    uint8_t family;
};

// 61 03 reply bytes: the serial at 31 to 42; n bytes in all with the
// checksum.
Bytes SerialReply(size_t n, const std::string& serial) {
    Bytes data(n - 3, 0x20);
    std::memcpy(data.data() + 29, serial.data(), std::min<size_t>(12, data.size() - 29));
    return Reply(0x61, 0x03, data);
}

class Identity : public ExchangeTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(Identity, SerialAndFamilyFromTheReply) {
    const IdentityCase& c = GetParam();
    Answer([&](const boxsim::Frame&) { return With(c.reply); });
    uint8_t family = 9;
    std::string serial;
    EXPECT_EQ(m_Deal.DetectBoxType(&family, &serial, c.form), 0);
    EXPECT_EQ(serial, c.serial);
    EXPECT_EQ(family, c.family);
    EXPECT_EQ(m_Deal.GetSerialNumber(), c.serial);
}

Bytes SnReply(const std::string& text, uint8_t count) {
    Bytes data{count};
    data.insert(data.end(), text.begin(), text.end());
    return Reply(0x61, 0x33, data);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Identity,
    ::testing::Values(IdentityCase{"Form0With45BytesKeepsNoSerial", 0, SerialReply(45, "987654321012"), "",
                                   0},
                      IdentityCase{"Form0With46Bytes", 0, SerialReply(46, "987654321012"), "987654321012", 0},
                      IdentityCase{"Form0OlderFamily", 0, SerialReply(60, "911210000417"), "911210000417", 1},
                      IdentityCase{"Form1Partner", 1, SnReply("965300000001", 13), "965300000001", 2},
                      IdentityCase{"Form1TooShortAText", 1, SnReply("9653000000", 10), "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, ModeSwitchNeedsTheBoxsConfirmation) {
    Answer([](const boxsim::Frame&) {
        return std::vector<Answered>{{Reply(0x61, 0x1F, {}), 0, std::nullopt},
                                     {Reply(0x61, 0x1F, {}), 0, std::nullopt}};
    });
    EXPECT_EQ(m_Deal.SwitchBoxMode(0, 0), 0);
    EXPECT_EQ(m_Owner.Sent().size(), 1u);

    // A box that answers but never confirms: each try waits for the
    // confirmation in vain.
    Answer([](const boxsim::Frame&) { return With(Reply(0x61, 0x1F, {})); });
    const auto start = Clock::now();
    EXPECT_EQ(m_Deal.SwitchBoxMode(0, 0), 9);
    EXPECT_GE(Clock::now() - start, 3 * (1000ms + 500ms));
    EXPECT_EQ(m_Owner.Sent().size(), 4u);
    EXPECT_EQ(m_Owner.Sent().back().cmd, 0x21);
    EXPECT_EQ(m_Owner.Sent().back().sub, 0x1F);
}

// The identity text runs from reply byte 10 up to the checksum and is cut
// to the 79 characters the caller's buffer holds.
TEST_F(ExchangeTest, FirmwareTextFromByte10ToTheChecksumAtMost79Characters) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string(100, 'x'), std::string(79, 'x')},
        {"V03.17", "V03.17"},
    };
    for (const auto& [text, expected] : cases) {
        Answer([&, t = text](const boxsim::Frame&) {
            Bytes data(8, 0x00);
            data.insert(data.end(), t.begin(), t.end());
            return With(Reply(0x80, 0x01, data));
        });
        char firmware[80];
        char dll[80];
        char api[80];
        std::memset(firmware, 'z', sizeof firmware);
        EXPECT_EQ(m_Deal.ReadFirmwareVersion(firmware, dll, api), 0);
        EXPECT_EQ(std::string(firmware), expected);
        EXPECT_STREQ(api, "05.00");
    }
}

struct LineCase {
    uint32_t batteryMillivolts;
    uint32_t status;
    std::optional<uint32_t> resistor;  // none: nothing sent
};

class EthernetLine : public ExchangeTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(EthernetLine, ResistorFollowsTheBattery) {
    const LineCase& c = GetParam();
    Answer([&](const boxsim::Frame& request) {
        if (request.sub == 0x04) {
            Bytes data(9, 0x00);
            for (int shift : {24, 16, 8, 0})
                data.push_back(static_cast<uint8_t>(c.batteryMillivolts >> shift));
            return With(Reply(0x80, 0x04, data));
        }
        return With(Reply(0x80, 0x0B, Bytes(4, 0x00)));
    });
    uint8_t state = 1;
    EXPECT_EQ(m_Deal.SetEthActivation(&state, 1), c.status);
    const auto& sent = m_Owner.Sent();
    ASSERT_FALSE(sent.empty());
    if (!c.resistor) {
        EXPECT_EQ(sent.back().sub, 0x04);
        return;
    }
    ASSERT_EQ(sent.back().sub, 0x0B);
    const uint32_t r = *c.resistor;
    EXPECT_EQ(sent.back().data,
              (Bytes{0x01, 0x01, uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)}));
}

INSTANTIATE_TEST_SUITE_P(Battery, EthernetLine,
                         ::testing::Values(LineCase{17000, 0, 510u}, LineCase{18000, 0, 510u},
                                           LineCase{18600, 0, 510u}, LineCase{19000, 0, 1000u},
                                           LineCase{0, 9, std::nullopt}));

TEST_F(ExchangeTest, VoltageIoctlReadsOnePinOfTheJ1962Connector) {
    Answer([](const boxsim::Frame&) {
        return With(Reply(0x80, 0x04, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x31, 0x38}));
    });
    unsigned long pins[] = {16};
    RESOURCE_STRUCT resources{J1962_CONNECTOR, 1, pins};
    unsigned long millivolts = 0;
    EXPECT_EQ(m_Deal.IoctlReadVoltage(READ_PIN_VOLTAGE, &resources, &millivolts), 0);
    EXPECT_EQ(millivolts, 12600u);
    EXPECT_EQ(m_Owner.Sent().back().data, (Bytes{0x01, 0x10}));

    RESOURCE_STRUCT noList{J1962_CONNECTOR, 1, nullptr};
    EXPECT_EQ(m_Deal.IoctlReadVoltage(READ_PIN_VOLTAGE, &noList, &millivolts), 19);
    EXPECT_EQ(m_Deal.IoctlReadVoltage(READ_PIN_VOLTAGE, nullptr, &millivolts), 4);
}

// ---- Through a device and the simulator ----

class ExchangeOverTcp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Box.Start());
        ASSERT_TRUE(m_Device.OpenTransport());
    }

    Home m_Home{kTcpSettings};
    Box m_Box;
    pelloran50::GenericDevice m_Device;
};

TEST_F(ExchangeOverTcp, SilentBoxGetsThreeTries500msApart) {
    auto faults = m_Box.Sim().GetFaults();
    faults.silence = true;
    m_Box.Sim().SetFaults(faults);
    uint8_t boot = 0;
    const auto start = Clock::now();
    EXPECT_EQ(m_Device.Deal().ReadBoxMode(&boot), 34);
    EXPECT_GE(Clock::now() - start, 3 * (1000ms + 500ms));
    EXPECT_EQ(boot, 1);
    EXPECT_EQ(m_Box.Requests(0x21, 0x14).size(), 3u);
}

TEST_F(ExchangeOverTcp, RetriesStopAtTheFirstAnswer) {
    std::atomic<int> seen{0};
    m_Box.Sim().SetHandler(0x21, 0x14, [&](const boxsim::Frame& request) {
        if (seen.fetch_add(1) == 0)
            return std::vector<boxsim::Frame>{};
        return std::vector<boxsim::Frame>{boxsim::Reply(request, {0x02})};
    });
    uint8_t boot = 0;
    EXPECT_EQ(m_Device.Deal().ReadBoxMode(&boot), 0);
    EXPECT_EQ(boot, 2);
    EXPECT_EQ(m_Box.Requests(0x21, 0x14).size(), 2u);
}

// The box answers a read after the read gave up: the late answer is
// dropped, and the next read gets the box's answer to itself.
TEST_F(ExchangeOverTcp, ALateReplyAnswersNoLaterRequest) {
    std::atomic<uint32_t> reads{0};
    m_Box.Sim().SetHandler(0x40, 0x04, [&](const boxsim::Frame& request) {
        const uint32_t millivolts = 12000 + reads.fetch_add(1);
        Bytes data(9, 0x00);
        for (int shift : {24, 16, 8, 0})
            data.push_back(static_cast<uint8_t>(millivolts >> shift));
        return std::vector<boxsim::Frame>{boxsim::Reply(request, data)};
    });
    auto faults = m_Box.Sim().GetFaults();
    faults.delay = 1300ms;
    m_Box.Sim().SetFaults(faults);
    uint32_t millivolts = 1;
    EXPECT_EQ(m_Device.Deal().ReadPinVoltage(16, &millivolts), 9);
    EXPECT_EQ(millivolts, 0u);
    ASSERT_TRUE(WaitUntil([&] { return m_Device.Deal().DroppedReplies() == 1; }));

    faults.delay = 0ms;
    m_Box.Sim().SetFaults(faults);
    EXPECT_EQ(m_Device.Deal().ReadPinVoltage(16, &millivolts), 0);
    EXPECT_EQ(millivolts, 12001u);
}

TEST_F(ExchangeOverTcp, ClosingEndsAWaitingRequest) {
    auto faults = m_Box.Sim().GetFaults();
    faults.silence = true;
    m_Box.Sim().SetFaults(faults);
    std::atomic<int32_t> status{-1};
    std::thread asker([&] {
        uint8_t boot = 0;
        status.store(m_Device.Deal().ReadBoxMode(&boot));
    });
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    m_Device.StopWorkers();
    asker.join();
    EXPECT_EQ(status.load(), 34);
    EXPECT_LT(Clock::now() - start, 2000ms) << "no further tries once the device stops";
}

}  // namespace
