// A box that stalls for a moment and then goes on answers a request after
// the library stopped waiting for it. That late reply must answer nothing
// else: every later request gets the box's answer to itself, through the
// loaded library against the box simulator, which stalls as a box process
// that was stopped and then continued (the answers of the requests that came
// meanwhile go out in order, and those of later requests behind them).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/Pelloran32_5.0/SessionTestSupport.h"
#include "tools/boxsim/Channel0500Model.h"

namespace {

using namespace devicetest;
using namespace std::chrono_literals;

// Longer than the library's wait for a reply (1000 ms).
constexpr auto kStall = 1600ms;
constexpr unsigned long kBatteryPin = 16;

class LateReply : public LibrarySession {
protected:
    void InstallModels(boxsim::BoxSimulator& simulator) override {
        m_Channels.Install(simulator);
        // The battery voltage the box reads rises by a millivolt with every
        // read it answers: each answer tells which read it answers.
        simulator.SetHandler(0x40, 0x04, [this](const boxsim::Frame& request) {
            if (m_StrayConfirmation.load())
                return std::vector<boxsim::Frame>{m_OwnNumbering.load()
                                                      ? boxsim::BoxFrame(0xC7, 0x61, 0x1F)
                                                      : boxsim::BoxFrame(request.seq, 0x61, 0x1F)};
            std::vector<boxsim::Frame> answer;
            // A reply that no request waits for, with the byte of the read
            // after this one, comes just before this read's answer.
            if (m_StrayBeforeNext.exchange(false))
                answer.push_back(boxsim::BoxFrame(static_cast<uint8_t>(request.seq + 1), 0x80, 0x04,
                                                  VoltageData(kStrayMillivolts)));
            answer.push_back(boxsim::Reply(request, VoltageData(12000 + m_Reads.fetch_add(1))));
            return answer;
        });
    }
    static std::vector<uint8_t> VoltageData(uint32_t millivolts) {
        std::vector<uint8_t> data(9, 0x00);
        for (int shift : {24, 16, 8, 0})
            data.push_back(static_cast<uint8_t>(millivolts >> shift));
        return data;
    }
    static constexpr uint32_t kStrayMillivolts = 9999;

    long ReadBattery(unsigned long* millivolts) const {
        unsigned long pin = kBatteryPin;
        RESOURCE_STRUCT battery{J1962_CONNECTOR, 1, &pin};
        return A().Ioctl(api0500::kDeviceId, READ_PIN_VOLTAGE, &battery, millivolts);
    }
    // A pass filter for CAN id 07 xx.
    long StartFilter(unsigned long channel, uint8_t idLowByte, unsigned long* filterId) const {
        Bytes mask = {0x00, 0x00, 0x07, 0xFF};
        Bytes pattern = {0x00, 0x00, 0x07, idLowByte};
        PASSTHRU_MSG maskMsg = Message(CAN, mask);
        PASSTHRU_MSG patternMsg = Message(CAN, pattern);
        return A().StartMsgFilter(channel, PASS_FILTER, &maskMsg, &patternMsg, filterId);
    }
    // The last byte of the pattern of the box's filter of that id on the
    // channel's box channel; -1 when the box holds no such filter.
    int PatternEnd(uint8_t boxChannel, unsigned long filterId) const {
        const auto held = m_Channels.Filters(boxChannel);
        const auto found = held.find(static_cast<uint8_t>(filterId));
        if (found == held.end() || found->second.empty())
            return -1;
        return found->second.back();
    }

    // Connects a CAN channel and learns its box channel from the box's
    // side of a filter's start; the filter goes again.
    void ConnectCan() {
        ASSERT_EQ(Connect(CAN, 0, 500000, {6, 14}, &m_Can), STATUS_NOERROR);
        unsigned long id = 0;
        ASSERT_EQ(StartFilter(m_Can, 0xD0, &id), STATUS_NOERROR);
        m_BoxChannel = ChannelRequests().back().at(1);
        ASSERT_EQ(PatternEnd(m_BoxChannel, id), 0xD0);
        ASSERT_EQ(A().StopMsgFilter(m_Can, id), STATUS_NOERROR);
    }

    boxsim::Channel0500Model m_Channels;
    unsigned long m_Can = 0;
    uint8_t m_BoxChannel = 0;
    std::atomic<uint32_t> m_Reads{0};
    std::atomic<bool> m_StrayConfirmation{false};
    std::atomic<bool> m_OwnNumbering{false};
    std::atomic<bool> m_StrayBeforeNext{false};
};

// The read that gave up has its answer come late; each later read returns
// the value the box read for it, not the one before.
TEST_F(LateReply, EachReadAfterOneThatGaveUpReturnsItsOwnValue) {
    m_Box.Sim().StallFor(kStall);
    unsigned long millivolts = 0;
    EXPECT_EQ(ReadBattery(&millivolts), ERR_TIMEOUT);
    // Sent while the box is still stalled: the late answer comes first.
    for (uint32_t read = 1; read <= 4; ++read) {
        ASSERT_EQ(ReadBattery(&millivolts), STATUS_NOERROR) << read;
        EXPECT_EQ(millivolts, 12000 + read) << "read " << read << " took the answer to another read";
    }
}

// A filter start that gave up still made its filter in the box; the next
// start gets the id of the filter made for its own pattern, and a stop of
// that id removes that filter.
TEST_F(LateReply, EveryFilterStartGetsTheIdOfItsOwnFilter) {
    ConnectCan();
    ASSERT_FALSE(HasFatalFailure());
    const unsigned long can = m_Can;
    const uint8_t boxChannel = m_BoxChannel;
    unsigned long id = 0;

    m_Box.Sim().StallFor(kStall);
    unsigned long late = 0;
    EXPECT_EQ(StartFilter(can, 0xE1, &late), ERR_TIMEOUT);
    for (uint8_t pattern = 0xE2; pattern < 0xE6; ++pattern) {
        SCOPED_TRACE(testing::Message() << "pattern " << int(pattern));
        ASSERT_EQ(StartFilter(can, pattern, &id), STATUS_NOERROR);
        EXPECT_EQ(PatternEnd(boxChannel, id), pattern) << "the start took the id of another start's filter";
        ASSERT_EQ(A().StopMsgFilter(can, id), STATUS_NOERROR);
        EXPECT_EQ(PatternEnd(boxChannel, id), -1) << "the stop removed another filter";
    }
}

// A reply that no request waits for is dropped where it arrives: a request
// that takes its byte afterwards, while a kept reply would still be kept,
// gets its own answer.
TEST_F(LateReply, AReplyNoRequestWaitsForAnswersNoLaterRequestWithItsByte) {
    m_StrayBeforeNext = true;
    unsigned long millivolts = 0;
    ASSERT_EQ(ReadBattery(&millivolts), STATUS_NOERROR);
    EXPECT_EQ(millivolts, 12000u);
    const uint8_t stray = static_cast<uint8_t>(m_Box.Requests(0x40, 0x04).back().seq + 1);
    ASSERT_EQ(ReadBattery(&millivolts), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests(0x40, 0x04).back().seq, stray);
    EXPECT_EQ(millivolts, 12001u) << "the read took the reply that no request waited for";
}

// The box numbers its 61 1F confirmations itself; a stray one answers a
// mode command or a reset, never a voltage read, whatever byte it carries.
TEST_F(LateReply, AStrayModeConfirmationAnswersNoVoltageRead) {
    m_StrayConfirmation = true;
    for (const bool ownNumbering : {false, true}) {
        SCOPED_TRACE(ownNumbering ? "a byte of the box's own" : "the read's byte");
        m_OwnNumbering = ownNumbering;
        unsigned long millivolts = 7;
        EXPECT_EQ(ReadBattery(&millivolts), ERR_TIMEOUT);
        EXPECT_EQ(millivolts, 7u);
    }
    m_StrayConfirmation = false;
    unsigned long millivolts = 0;
    ASSERT_EQ(ReadBattery(&millivolts), STATUS_NOERROR);
    EXPECT_EQ(millivolts, 12000u);
}

// The box stalls now and then while one thread floods the send queue with
// messages, one reads the battery and three start and stop filters, each
// with a pattern of its own: every call that succeeds got the box's answer
// to itself (a read a higher value than the read before it, a start the id
// of the filter the box made for its pattern).
TEST_F(LateReply, CallersOnSeveralThreadsThroughStallsEachGetTheirOwnAnswers) {
    ConnectCan();
    ASSERT_FALSE(HasFatalFailure());
    const unsigned long can = m_Can;
    const uint8_t boxChannel = m_BoxChannel;

    std::atomic<bool> stop{false};
    std::atomic<int> wrongAnswers{0};
    std::vector<std::thread> callers;
    callers.emplace_back([&] {
        Bytes data = {0x00, 0x00, 0x07, 0xDF, 0x01, 0x00};
        std::vector<PASSTHRU_MSG> messages(16, Message(CAN, data));
        while (!stop.load()) {
            unsigned long count = messages.size();
            if (A().QueueMsgs(can, messages.data(), &count) != STATUS_NOERROR)
                std::this_thread::sleep_for(1ms);  // a full queue: the box is stalled
        }
    });
    std::atomic<int> reads{0};
    callers.emplace_back([&] {
        unsigned long last = 0;
        while (!stop.load()) {
            unsigned long millivolts = 0;
            if (ReadBattery(&millivolts) != STATUS_NOERROR)
                continue;
            reads.fetch_add(1);
            if (millivolts <= last)
                wrongAnswers.fetch_add(1);
            last = millivolts;
        }
    });
    std::atomic<int> starts{0};
    for (uint8_t pattern : {0xE1, 0xE2, 0xE3}) {
        callers.emplace_back([&, pattern] {
            while (!stop.load()) {
                unsigned long id = 0;
                if (StartFilter(can, pattern, &id) != STATUS_NOERROR)
                    continue;
                starts.fetch_add(1);
                if (PatternEnd(boxChannel, id) != pattern)
                    wrongAnswers.fetch_add(1);
                A().StopMsgFilter(can, id);
            }
        });
    }
    for (int stall = 0; stall < 4; ++stall) {
        m_Box.Sim().StallFor(std::chrono::milliseconds(500 + 400 * stall));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500 + 400 * stall));
    }
    stop = true;
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(wrongAnswers.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(starts.load(), 0);
}

}  // namespace
