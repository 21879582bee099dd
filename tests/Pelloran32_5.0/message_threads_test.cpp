// One channel of libPelloran32_5.0.so written on one thread and read on
// another, as an application with a receive thread uses it; a channel's
// parameters set and read from several threads at once; and periodic
// messages while the application keeps the send queue full; against the box
// simulator over loopback TCP. Under ThreadSanitizer this also shows that
// the threads share the channels' state safely.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/Pelloran32_5.0/SessionTestSupport.h"
#include "tests/support/TcpBuffers.h"
#include "tools/boxsim/Channel0500Model.h"
#include "tools/boxsim/EthernetModel.h"

namespace {

using namespace devicetest;

class MessageThreads : public LibrarySession {
protected:
    void InstallModels(boxsim::BoxSimulator& simulator) override { m_Channels.Install(simulator); }

    boxsim::Channel0500Model m_Channels;
};

// Every message written gets its transmit indication, carrying its handle,
// and the ECU's answer; none is lost or doubled while the two threads work.
TEST_F(MessageThreads, WriterAndReaderOnOneChannel) {
    unsigned long can = 0;
    ASSERT_EQ(Connect(CAN, 0, 500000, {6, 14}, &can), 0);
    constexpr unsigned long kMessages = 60;
    std::atomic<bool> writing{true};
    std::vector<long> statuses;
    std::thread writer([&] {
        for (unsigned long n = 0; n < kMessages; ++n) {
            // A tester-present request, which the simulated ECU answers.
            Bytes data = {0x00, 0x00, 0x07, 0xE0, 0x02, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
            PASSTHRU_MSG msg = Message(CAN, data, 0, n + 1);
            unsigned long count = 1;
            statuses.push_back(A().QueueMsgs(can, &msg, &count));
        }
        writing = false;
    });

    std::vector<unsigned long> indicated;
    std::vector<Bytes> answers;
    Bytes buffer(64);
    while (indicated.size() < kMessages || answers.size() < kMessages) {
        PASSTHRU_MSG in{};
        in.DataBuffer = buffer.data();
        in.DataBufferSize = static_cast<unsigned long>(buffer.size());
        unsigned long count = 1;
        const long status = A().ReadMsgs(can, &in, &count, 1000);
        if (count == 0) {
            if (writing.load())
                continue;
            ADD_FAILURE() << "read ended with " << indicated.size() << " indications and " << answers.size()
                          << " answers: status " << status;
            break;
        }
        if ((in.RxStatus & TX_INDICATION_SUCCESS) != 0) {
            indicated.push_back(in.MsgHandle);
        } else {
            answers.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(in.DataLength));
        }
    }
    writer.join();

    EXPECT_EQ(statuses, std::vector<long>(kMessages, 0));
    std::vector<unsigned long> handles;
    for (unsigned long n = 1; n <= kMessages; ++n)
        handles.push_back(n);
    EXPECT_EQ(indicated, handles);
    const Bytes answer = {0x00, 0x00, 0x07, 0xE8, 0x02, 0x7E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(answers, std::vector<Bytes>(kMessages, answer));
    EXPECT_EQ(m_Channels.Messages().size(), kMessages);
}

// ---- Parameters set and read from several threads ----

// The CAN echo parameter as this library numbers it.
constexpr unsigned long kEchoPhysicalChannelTx = 0x32;
// Connect Flags of an Ethernet channel whose rate the application sets.
constexpr unsigned long kEthernetRateSet = 0x10000;

struct ConfigRow {
    const char* name;
    unsigned long protocolId;
    unsigned long flags;
    unsigned long rate;
    std::vector<unsigned long> pins;
    // The parameters the setting threads take turns with, each with the
    // values it takes turns with; the first is its value after the connect.
    std::vector<std::pair<unsigned long, std::vector<unsigned long>>> parameters;
    // A message the reading threads also queue, whose check reads a setting
    // that those parameters change: accepted (0) or refused (10) by the
    // setting of the moment. None when empty.
    Bytes message = {};
    friend void PrintTo(const ConfigRow& row, std::ostream* os) { *os << row.name; }
};

class ConfigThreads : public LibrarySession, public ::testing::WithParamInterface<ConfigRow> {
protected:
    void InstallModels(boxsim::BoxSimulator& simulator) override {
        m_Channels.Install(simulator);
        m_Ethernet.Install(simulator);
    }

    boxsim::Channel0500Model m_Channels;
    boxsim::EthernetModel m_Ethernet;
};

INSTANTIATE_TEST_SUITE_P(
    Channels, ConfigThreads,
    ::testing::Values(ConfigRow{"Ethernet",
                                ETHERNET,
                                kEthernetRateSet,
                                100000000,
                                {3, 11, 12, 13},
                                {{ETH_LINK_SET_STATE, {0, 1}}, {DATA_RATE, {100000000, 10000000}}}},
                      ConfigRow{"Can", CAN, 0, 500000, {6, 14}, {{kEchoPhysicalChannelTx, {0, 1}}}},
                      ConfigRow{"CanDataRate", CAN, 0, 500000, {6, 14}, {{DATA_RATE, {500000, 250000}}}},
                      // The message's source must be the node address.
                      ConfigRow{"J1850PwmNodeAddress",
                                J1850PWM,
                                0,
                                41600,
                                {2, 10},
                                {{NODE_ADDRESS, {240, 241}}},
                                {0x61, 0x6A, 0xF0, 0x01}}),
    [](const ::testing::TestParamInfo<ConfigRow>& info) { return std::string(info.param.name); });

// Two threads set the channel's parameters while two read them all (and
// queue the row's message), some hundreds of calls at once, as an
// application's tester-present and diagnostic threads do: every call answers
// 0 (a message 0 or 10), and every value read is one that was written.
TEST_P(ConfigThreads, SetAndGetOnOneChannelAtOnce) {
    const ConfigRow& row = GetParam();
    unsigned long channel = 0;
    ASSERT_EQ(Connect(row.protocolId, row.flags, row.rate, row.pins, &channel), 0);
    constexpr size_t kThreadsOfEachKind = 2;
    constexpr size_t kCallsPerThread = 150;
    const size_t kinds = row.parameters.size();
    // What each thread met that it should not have.
    std::vector<std::vector<std::string>> wrong(2 * kThreadsOfEachKind);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreadsOfEachKind; ++t) {
        threads.emplace_back([&, t] {
            for (size_t n = 0; n < kCallsPerThread; ++n) {
                const auto& [parameter, values] = row.parameters[(n + t) % kinds];
                SCONFIG config{parameter, values[(n / kinds + t) % values.size()]};
                SCONFIG_LIST list{1, &config};
                const long status = A().Ioctl(channel, SET_CONFIG, &list, nullptr);
                if (status != STATUS_NOERROR)
                    wrong[t].push_back("SET_CONFIG of " + std::to_string(parameter) + ": status " +
                                       std::to_string(status));
            }
        });
        threads.emplace_back([&, t] {
            for (size_t n = 0; n < kCallsPerThread; ++n) {
                std::vector<SCONFIG> configs;
                for (const auto& [parameter, values] : row.parameters)
                    configs.push_back(SCONFIG{parameter, 0xDEAD});
                SCONFIG_LIST list{static_cast<unsigned long>(configs.size()), configs.data()};
                const long status = A().Ioctl(channel, GET_CONFIG, &list, nullptr);
                if (status != STATUS_NOERROR)
                    wrong[kThreadsOfEachKind + t].push_back("GET_CONFIG: status " + std::to_string(status));
                for (size_t k = 0; status == STATUS_NOERROR && k < kinds; ++k) {
                    const std::vector<unsigned long>& values = row.parameters[k].second;
                    if (std::find(values.begin(), values.end(), configs[k].Value) == values.end())
                        wrong[kThreadsOfEachKind + t].push_back("GET_CONFIG of " +
                                                                std::to_string(configs[k].Parameter) + ": " +
                                                                std::to_string(configs[k].Value));
                }
                if (row.message.empty())
                    continue;
                Bytes data = row.message;
                PASSTHRU_MSG msg = Message(row.protocolId, data);
                unsigned long count = 1;
                const long queued = A().QueueMsgs(channel, &msg, &count);
                if (queued != STATUS_NOERROR && queued != ERR_INVALID_MSG)
                    wrong[kThreadsOfEachKind + t].push_back("QueueMsgs: status " + std::to_string(queued));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (size_t t = 0; t < wrong.size(); ++t)
        EXPECT_EQ(wrong[t], std::vector<std::string>{}) << "thread " << t;
    EXPECT_EQ(A().Disconnect(channel), 0);
}

// ---- Periodic messages while the application keeps the send queue full ----

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Tester-present style messages on the CAN channel: a firing that waits
// behind the application's queue misses dozens of intervals, while a loaded
// machine, which wakes a thread some milliseconds late, misses few.
constexpr uint32_t kPeriodicIds[] = {0x6B0, 0x6B1, 0x6B2, 0x6B3};
constexpr unsigned long kIntervalMs = 20;
// As on a link to a box with a small receive window; the library's send
// buffer holds about two of the application's blocks.
constexpr const char* kTcpLimits = "4096 8192 8192";

// Queues `message` on a thread of its own, 16 in each call, as fast as the
// library takes them; what a full send queue refuses is queued again, so
// that the queue stays at its bound while the box reads.
class QueueFiller {
public:
    QueueFiller(const api0500::Api& api, unsigned long channel, unsigned long protocolId, Bytes message)
        : m_Api(api),
          m_Channel(channel),
          m_ProtocolId(protocolId),
          m_Message(std::move(message)),
          m_Thread([this] { Run(); }) {}
    ~QueueFiller() {
        m_Stop = true;
        m_Thread.join();
    }
    uint64_t Refusals() const { return m_Refusals.load(); }
    long Unexpected() const { return m_Unexpected.load(); }

private:
    void Run() {
        constexpr unsigned long kBatch = 16;
        std::vector<PASSTHRU_MSG> msgs(kBatch, Message(m_ProtocolId, m_Message));
        unsigned long first = 0;  // the first message of the batch not taken yet
        while (!m_Stop) {
            unsigned long taken = kBatch - first;
            const long status = m_Api.QueueMsgs(m_Channel, msgs.data() + first, &taken);
            if (status == STATUS_NOERROR) {
                first = 0;
            } else if (status == ERR_BUFFER_FULL && taken < kBatch - first) {
                first += taken;
                ++m_Refusals;
                // Room comes back only as the box reads.
                std::this_thread::sleep_for(1ms);
            } else {
                m_Unexpected = status;
                return;
            }
        }
    }

    const api0500::Api& m_Api;
    const unsigned long m_Channel;
    const unsigned long m_ProtocolId;
    Bytes m_Message;
    std::atomic<bool> m_Stop{false};
    std::atomic<uint64_t> m_Refusals{0};
    std::atomic<long> m_Unexpected{STATUS_NOERROR};
    std::thread m_Thread;
};

// The box reads 2 KB a millisecond, less than the application writes,
// whatever the machine's speed: the application's 4 KB blocks in a queue at
// its bound then take it two seconds to read, one write of them two
// milliseconds.
class BoxPace {
public:
    static constexpr size_t kBytesPerMs = 2048;

    explicit BoxPace(boxsim::BoxSimulator& sim) : m_Sim(sim), m_Thread([this] { Run(); }) {}
    ~BoxPace() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Stop = true;
        }
        m_Changed.notify_all();
        m_Thread.join();
        m_Sim.StopReadingFor(0ms);
    }

private:
    void Run() {
        m_Sim.StopReadingFor(std::chrono::hours(1));
        std::unique_lock<std::mutex> lock(m_Mutex);
        for (auto last = Clock::now(); !m_Stop;) {
            // What the time since the last turn allows, so that a late turn
            // does not slow the box down.
            const auto now = Clock::now();
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
            last = now;
            m_Sim.ReadBytesDuringStop(
                std::min(kBytesPerMs * static_cast<size_t>(us) / 1000, 8 * kBytesPerMs));
            m_Changed.wait_for(lock, 1ms, [this] { return m_Stop; });
        }
    }

    boxsim::BoxSimulator& m_Sim;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Stop = false;
    std::thread m_Thread;
};

// When the box received each periodic message. The box keeps no other
// record: a record of every message of the flood would have it pause now
// and then to grow, which is not what the test measures.
class PeriodicArrivals {
public:
    // A 40 09 08 request of the CAN group: 08 ch code child handle32 flag32
    // length16, then the message, its CAN id first.
    void Note(const boxsim::Frame& request) {
        const Bytes& d = request.data;
        if (d.size() < 18 || d[0] != 0x08)
            return;
        const uint32_t id = uint32_t{d[14]} << 24 | uint32_t{d[15]} << 16 | uint32_t{d[16]} << 8 | d[17];
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Last = now;
        if (std::find(std::begin(kPeriodicIds), std::end(kPeriodicIds), id) != std::end(kPeriodicIds))
            m_Periodic.push_back(now);
    }
    // The periodic messages that came in [from, to).
    size_t Between(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return static_cast<size_t>(
            std::count_if(m_Periodic.begin(), m_Periodic.end(),
                          [&](Clock::time_point at) { return at >= from && at < to; }));
    }
    // When the last message came.
    Clock::time_point Last() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Last;
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<Clock::time_point> m_Periodic;
    Clock::time_point m_Last{};
};

// A flashing application's session: periodic messages on the CAN channel
// while 4 KB blocks go through an ISO 15765 channel on top of it.
class PeriodicMessagesUnderLoad : public MessageThreads {
protected:
    void SetUp() override {
        std::string why;
        if (!testsupport::CapTcpBuffers(kTcpLimits, &why))
            GTEST_SKIP() << why;
        MessageThreads::SetUp();
    }
    void InstallModels(boxsim::BoxSimulator& simulator) override {
        MessageThreads::InstallModels(simulator);
        simulator.SetRecording(false);
        m_Channels.SetRecording(false);
        const boxsim::BoxSimulator::Handler channel = simulator.GetHandler(0x40, 0x09);
        simulator.SetHandler(0x40, 0x09, [channel, arrivals = m_Arrivals](const boxsim::Frame& request) {
            arrivals->Note(request);
            return channel(request);
        });
    }
    // The periodic messages that reached the box within `window` from now,
    // per second; counted once the box has a message that came after the
    // window.
    double PeriodicRate(std::chrono::milliseconds window) {
        const auto begun = Clock::now();
        std::this_thread::sleep_for(window);
        const auto ended = begun + window;
        EXPECT_TRUE(WaitUntil([&] { return m_Arrivals->Last() > ended; }, 20000ms))
            << "nothing reached the box after the window";
        return static_cast<double>(m_Arrivals->Between(begun, ended)) /
               std::chrono::duration<double>(window).count();
    }

    std::shared_ptr<PeriodicArrivals> m_Arrivals = std::make_shared<PeriodicArrivals>();
};

// The box reads everything, at its pace; the application keeps the send
// queue at its bound. The periodic messages still reach the box at about the
// rate they have without the application's traffic: a firing does not wait
// behind the messages the application queued before it.
TEST_F(PeriodicMessagesUnderLoad, KeepTheirRateWhileTheApplicationKeepsTheSendQueueFull) {
    unsigned long can = 0;
    ASSERT_EQ(Connect(CAN, 0, 500000, {6, 14}, &can), 0);
    ISO15765_CHANNEL_DESCRIPTOR link{};
    link.LocalAddress[2] = 0x07;
    link.LocalAddress[3] = 0xE0;
    link.RemoteAddress[2] = 0x07;
    link.RemoteAddress[3] = 0xE8;
    unsigned long iso = 0;
    ASSERT_EQ(A().LogicalConnect(can, ISO15765_LOGICAL, 0, &link, &iso), 0);
    for (uint32_t id : kPeriodicIds) {
        Bytes data = {0x00, 0x00, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x3E, 0x80};
        PASSTHRU_MSG msg = Message(CAN, data);
        unsigned long msgId = 0;
        ASSERT_EQ(A().StartPeriodicMsg(can, &msg, &msgId, kIntervalMs), 0);
    }
    const BoxPace pace(m_Box.Sim());
    const auto window = 1000ms;
    const double alone = PeriodicRate(window);
    RecordProperty("firings_per_second_alone", static_cast<int>(alone));
    ASSERT_GT(alone, 0.0);

    Bytes block(4000, 0x55);  // a transfer block, after the tester's address
    block[2] = 0x07;
    block[3] = 0xE0;
    QueueFiller filler(A(), iso, ISO15765_LOGICAL, block);
    ASSERT_TRUE(WaitUntil([&] { return filler.Refusals() > 0 || filler.Unexpected() != 0; }, 20000ms))
        << "the send queue never filled";
    const uint64_t refusedBefore = filler.Refusals();
    const double busy = PeriodicRate(window);
    RecordProperty("firings_per_second_busy", static_cast<int>(busy));
    EXPECT_EQ(filler.Unexpected(), STATUS_NOERROR);
    EXPECT_GT(filler.Refusals(), refusedBefore) << "the send queue did not stay full";
    EXPECT_GE(busy, alone / 2) << "alone " << alone << " firings a second, " << busy
                               << " with the queue full";
}

}  // namespace
