// The box command exchange of the 05.00 library: requests, their replies
// among the frames for no channel, three tries 500 ms apart, and the
// commands built on it. Against an owner that answers in place, and end to
// end through a device and the box simulator for the timing of retries.
#include "passthru0500/device/BoxCommandDataDeal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "passthru0500/device/GenericDevice.h"
#include "tests/Pelloran32_5.0/DeviceTestSupport.h"

namespace {

using namespace devicetest;
using pelloran50::BoxCommandDataDeal;
using pelloran50::ByteBuffer;
using Clock = std::chrono::steady_clock;

// A reply as the exchange keeps it: command, sub-command, data, checksum.
Bytes Reply(uint8_t cmd, uint8_t sub, Bytes data) {
    const Bytes frame = BoxBytes(cmd, sub, std::move(data));
    return Bytes(frame.begin() + 7, frame.end());
}

// Stands in for the device: running, and answering each request it is given
// to send with the replies `answer` chooses.
class AnsweringOwner : public pelloran50::INioCallback {
public:
    using Answer = std::function<std::vector<Bytes>(const boxsim::Frame& request)>;

    AnsweringOwner() { SetRunning(true); }
    void Bind(BoxCommandDataDeal* deal, Answer answer) {
        m_Deal = deal;
        m_Answer = std::move(answer);
    }
    void QueueSendFrame(pelloran50::SendFrameItem item) override {
        const auto frames = boxsim::Decoder().Feed(item.Frame.Data(), item.Frame.Size());
        ASSERT_EQ(frames.size(), 1u);
        m_Sent.push_back(frames[0]);
        if (m_Answer) {
            for (const Bytes& reply : m_Answer(frames[0]))
                m_Deal->StoreReply(ToBuffer(reply));
        }
    }
    const std::vector<boxsim::Frame>& Sent() const { return m_Sent; }

private:
    BoxCommandDataDeal* m_Deal = nullptr;
    Answer m_Answer;
    std::vector<boxsim::Frame> m_Sent;
};

class ExchangeTest : public ::testing::Test {
protected:
    void Answer(AnsweringOwner::Answer answer) { m_Owner.Bind(&m_Deal, std::move(answer)); }

    Home m_Home{kNoTransportSettings};
    AnsweringOwner m_Owner;
    BoxCommandDataDeal m_Deal{&m_Owner};
};

TEST_F(ExchangeTest, TakingAReplyRemovesOnlyThatEntry) {
    const Bytes reply = Reply(0x80, 0x04, {0x00});
    m_Deal.StoreReply(ToBuffer(reply));
    m_Deal.StoreReply(ToBuffer(Reply(0x80, 0x02, {0x00})));
    m_Deal.StoreReply(ToBuffer(reply));
    for (int wait = 0; wait < 2; ++wait) {
        ByteBuffer request = ToBuffer({0x40, 0x04, 0x01, 0x10});
        ASSERT_TRUE(m_Deal.WaitReply(request, 1000)) << wait;
        EXPECT_EQ(ToBytes(request), reply);
        EXPECT_EQ(m_Deal.PendingReplies(), 2u - wait);
    }
}

TEST_F(ExchangeTest, ReplyListKeepsTheNewest256) {
    for (uint32_t i = 0; i < 300; ++i)
        m_Deal.StoreReply(ToBuffer(Reply(0x80, 0x04, {uint8_t(i >> 8), uint8_t(i)})));
    EXPECT_EQ(m_Deal.PendingReplies(), BoxCommandDataDeal::kMaxStoredReplies);
    ByteBuffer request = ToBuffer({0x40, 0x04, 0x01, 0x10});
    ASSERT_TRUE(m_Deal.WaitReply(request, 100));
    EXPECT_EQ(ToBytes(request), Reply(0x80, 0x04, {0x00, 44}));  // 300 - 256 = 44 went first
}

TEST_F(ExchangeTest, UnclaimedReplyOlderThanTenSecondsAnswersNothing) {
    m_Deal.StoreReply(ToBuffer(Reply(0x80, 0x04, {0x00})));
    const auto stored = Clock::now();
    ByteBuffer request = ToBuffer({0x40, 0x08});
    // Waits past the age limit without an answer of its own.
    EXPECT_FALSE(m_Deal.WaitReply(request, BoxCommandDataDeal::kMaxReplyAgeMs + 200));
    EXPECT_GE(Clock::now() - stored, std::chrono::milliseconds(BoxCommandDataDeal::kMaxReplyAgeMs));
    EXPECT_EQ(m_Deal.PendingReplies(), 0u);
    ByteBuffer late = ToBuffer({0x40, 0x04, 0x01, 0x10});
    EXPECT_FALSE(m_Deal.WaitReply(late, 60));
}

TEST_F(ExchangeTest, AStoredModeConfirmationAnswersAnyRequest) {
    m_Deal.StoreReply(ToBuffer(Reply(0x80, 0x01, {0x00})));  // answers nothing asked below
    const Bytes confirmation = Reply(0x61, 0x1F, {});
    m_Deal.StoreReply(ToBuffer(confirmation));
    ByteBuffer request = ToBuffer({0x40, 0x08});
    ASSERT_TRUE(m_Deal.WaitReply(request, 1000));
    EXPECT_EQ(ToBytes(request), confirmation);
    ByteBuffer tooShort = ToBuffer({0x40});
    EXPECT_FALSE(m_Deal.WaitReply(tooShort, 100));
}

TEST_F(ExchangeTest, BoxModeIsTheReplysDataByteOrOneWithoutData) {
    for (const auto& [data, mode] :
         std::vector<std::pair<Bytes, uint8_t>>{{{0x02}, 2}, {{0x00}, 0}, {{}, 1}}) {
        Answer([&, d = data](const boxsim::Frame&) { return std::vector<Bytes>{Reply(0x61, 0x14, d)}; });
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
    Answer([&](const boxsim::Frame&) { return std::vector<Bytes>{c.reply}; });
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
        return std::vector<Bytes>{Reply(0x61, 0x1F, {}), Reply(0x61, 0x1F, {})};
    });
    EXPECT_EQ(m_Deal.SwitchBoxMode(0, 0), 0);
    EXPECT_EQ(m_Owner.Sent().size(), 1u);

    // A box that answers but never confirms: each try waits for the
    // confirmation in vain.
    Answer([](const boxsim::Frame&) { return std::vector<Bytes>{Reply(0x61, 0x1F, {})}; });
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
            return std::vector<Bytes>{Reply(0x80, 0x01, data)};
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
            return std::vector<Bytes>{Reply(0x80, 0x04, data)};
        }
        return std::vector<Bytes>{Reply(0x80, 0x0B, Bytes(4, 0x00))};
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
        return std::vector<Bytes>{Reply(0x80, 0x04, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x31, 0x38})};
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

TEST_F(ExchangeOverTcp, LateReplyAnswersTheNextRequestAtOnce) {
    auto faults = m_Box.Sim().GetFaults();
    faults.delay = 1300ms;
    m_Box.Sim().SetFaults(faults);
    uint32_t millivolts = 1;
    EXPECT_EQ(m_Device.Deal().ReadPinVoltage(16, &millivolts), 9);
    EXPECT_EQ(millivolts, 0u);
    ASSERT_TRUE(WaitUntil([&] { return m_Device.Deal().PendingReplies() == 1; }));

    faults.delay = 0ms;
    faults.silence = true;
    m_Box.Sim().SetFaults(faults);
    const auto start = Clock::now();
    EXPECT_EQ(m_Device.Deal().ReadPinVoltage(16, &millivolts), 0);
    EXPECT_LT(Clock::now() - start, 900ms) << "no wait for a reply that is already there";
    EXPECT_EQ(millivolts, 12600u);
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
