// A box that stops reading its link for a while (its firmware hung, or it
// went out of radio range and came back) while the application keeps the
// link busy, through each loaded library against the box simulator, on a
// link whose TCP buffers are small. Once the buffers are full, a request
// still ends within its own time-out and never reaches the box afterwards,
// a write that does not wait returns at once (refused once the send queue
// is full, the process's memory staying flat), periodic messages do not
// pile up, and Close ends everything promptly. Once the box reads again it
// has whole frames and every accepted message once, in order, and the next
// request gets its own reply.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CanSession.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/ProcessProbes.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TcpBuffers.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Channel0500Model.h"
#include "tools/boxsim/ChannelModel.h"
#include "tools/boxsim/DeviceCommandModel.h"
#include "tools/boxsim/FilterModel.h"
#include "tools/boxsim/IoctlModel.h"
#include "tools/boxsim/VehicleModel.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testsupport::CanSession;
using testsupport::LoadedLibrary;

// The same values in both versions.
constexpr long kNoError = 0x00;
constexpr long kTimeout = 0x09;

constexpr uint16_t kBoxPort = 22488;
// A small receive window on the box's link.
constexpr const char* kTcpLimits = "4096 16384 32768";
// A call may end this much after its own time-out; the faults seen with
// boxes that stopped reading held calls ten seconds and more.
constexpr milliseconds kMargin = 1000ms;
// Close may wait out one exchange (2000 ms in 04.04) for the disconnect of a
// channel the box does not answer.
constexpr milliseconds kCloseLimit = 2500ms;
// The buffers count as full once their queues stay unchanged this long.
constexpr milliseconds kSettle = 300ms;
constexpr milliseconds kFillDeadline = 5000ms;
// What the process may grow by while the box reads nothing and the writer
// keeps trying: the send queue holds a bounded amount. The sanitizers keep
// freed memory aside for a while (ASan's quarantine takes up to 256 MB).
constexpr size_t kMegabyte = size_t{1} << 20;
constexpr size_t kGrowthLimit =
    (testsupport::kAddressSanitizer || testsupport::kThreadSanitizer ? 512 : 64) * kMegabyte;
// The writer stops itself past this growth, so that a library that queues
// without bound fails the row instead of taking the machine's memory.
constexpr size_t kWriterMemoryNet = 1024 * kMegabyte;
// A row takes 12 s at most when a call waits until the box reads again.
constexpr milliseconds kRowLimit = 30000ms;

// CAN ids: the writer's numbered messages, the timed write, the periodic
// messages (+0..9), and the filters of the stopped and of the next start.
constexpr uint32_t kWriterId = 0x6A0;
constexpr uint32_t kTimedWriteId = 0x6A1;
constexpr uint32_t kPeriodicId = 0x6B0;
constexpr uint32_t kStoppedFilterId = 0x7E8;
constexpr uint32_t kNextFilterId = 0x7E9;

Bytes CanMessage(uint32_t id, uint32_t value) {
    return {static_cast<uint8_t>(id >> 24),    static_cast<uint8_t>(id >> 16),
            static_cast<uint8_t>(id >> 8),     static_cast<uint8_t>(id),
            static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8),  static_cast<uint8_t>(value)};
}

uint32_t Be32(const Bytes& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
           uint32_t{bytes[at + 3]};
}

long long Ms(Clock::duration d) {
    return std::chrono::duration_cast<milliseconds>(d).count();
}

// Sets the MTU of the loopback interface of the test's own namespace (the
// caller has made sure it is its own), so that TCP on it behaves as on a
// link to a real box: segments of a normal size, and a receive buffer that
// fills up to its window before the sender stops.
bool SetLoopbackMtu(int mtu) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    request.ifr_mtu = mtu;
    const bool set = ::ioctl(fd, SIOCSIFMTU, &request) == 0;
    ::close(fd);
    return set;
}

// The process's resident memory now (VmRSS), 0 when it cannot be read.
size_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return static_cast<size_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;
    }
    return 0;
}

// ---- the two libraries and the box each talks to ----

enum class Version { V0404, V0500 };

class LibraryBox {
public:
    virtual ~LibraryBox() = default;
    virtual const char* Path() const = 0;
    virtual std::string Settings() const = 0;
    virtual void Install(boxsim::BoxSimulator& sim) = 0;
    virtual std::unique_ptr<CanSession> Session(const LoadedLibrary& lib) const = 0;
    // Every CAN message the box was asked to send, in order of arrival.
    virtual std::vector<Bytes> Messages() const = 0;
    // Where the box's answer to a filter start carries the filter's id.
    virtual size_t FilterIdAt() const = 0;
    virtual milliseconds VoltageTimeout() const = 0;
    virtual milliseconds FilterTimeout() const = 0;
    // The status of a write refused at once because the send queue is
    // full.
    virtual long QueueFull() const = 0;
    // How many messages the writer hands over in one call.
    virtual size_t WriteBatch() const = 0;
    // Whether a periodic message has at most one firing waiting to leave
    // while the box reads nothing.
    virtual bool OneFiringWaits() const = 0;
    // When each of Messages() reached the box; empty when not recorded.
    virtual std::vector<Clock::time_point> MessageTimes() const { return {}; }

    boxsim::IoctlModel ioctl;
};

class Box0404 : public LibraryBox {
public:
    const char* Path() const override { return PELLORAN32_LIBRARY_PATH; }
    // Writes count as sent once queued, so that time-out 0 waits for nothing.
    std::string Settings() const override {
        return "[Settings]\nTransferType=1\nAddr=16777343\nLogFile=0\nPrintf=0\ncommTxTimeoutComp=0\n";
    }
    void Install(boxsim::BoxSimulator& sim) override {
        m_Box.Install(sim);
        m_Filters.Install(sim, [c = m_Channels](const boxsim::Frame& r) { return c.Answer(r); });
        m_Vehicle.Install(sim, sim.GetHandler(0x40, 0x09));
        ioctl.Install(sim, sim.GetHandler(0x40, 0x09));
    }
    std::unique_ptr<CanSession> Session(const LoadedLibrary& lib) const override {
        return testsupport::MakeCanSession0404(lib);
    }
    std::vector<Bytes> Messages() const override {
        std::vector<Bytes> messages;
        for (const auto& sent : m_Vehicle.Sent())
            messages.push_back(sent.bytes);
        return messages;
    }
    size_t FilterIdAt() const override { return 4; }  // 03 ch phys n id status
    milliseconds VoltageTimeout() const override { return 5000ms; }
    milliseconds FilterTimeout() const override { return 2000ms; }
    long QueueFull() const override { return 0xF011; }
    size_t WriteBatch() const override { return 1; }
    bool OneFiringWaits() const override { return false; }

private:
    boxsim::BoxModel m_Box{
        boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Brackwell, boxsim::BoxModel::Firmware::Newer)};
    boxsim::ChannelModel m_Channels;
    boxsim::FilterModel m_Filters;
    boxsim::VehicleModel m_Vehicle;
};

class Box0500 : public LibraryBox {
public:
    const char* Path() const override { return PELLORAN32_5_0_LIBRARY_PATH; }
    std::string Settings() const override {
        return "[Settings]\nTransferType=1\nAddr=16777343\nPrintf=0\nLogFile=0\n";
    }
    void Install(boxsim::BoxSimulator& sim) override {
        m_Box.Install(sim);
        ioctl.Install(sim, nullptr);
        m_Device.Install(sim);
        m_Channels.Install(sim);
    }
    std::unique_ptr<CanSession> Session(const LoadedLibrary& lib) const override {
        return testsupport::MakeCanSession0500(lib);
    }
    std::vector<Bytes> Messages() const override {
        std::vector<Bytes> messages;
        for (const auto& sent : m_Channels.Messages())
            messages.push_back(sent.bytes);
        return messages;
    }
    size_t FilterIdAt() const override { return 5; }  // 03 ch code child 01 id status
    milliseconds VoltageTimeout() const override { return 1000ms; }
    milliseconds FilterTimeout() const override { return 1000ms; }
    long QueueFull() const override { return 0x11; }  // ERR_BUFFER_FULL
    // Several at once, so that a call the full queue cuts short shows the
    // count it took.
    size_t WriteBatch() const override { return 7; }
    bool OneFiringWaits() const override { return true; }
    std::vector<Clock::time_point> MessageTimes() const override { return m_Channels.MessageTimes(); }

private:
    static boxsim::BoxModel::Settings InService() {
        auto settings =
            boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Brackwell, boxsim::BoxModel::Firmware::Newer);
        settings.mode = 0;
        settings.selfResetAnswers1F = true;
        return settings;
    }
    boxsim::BoxModel m_Box{InService()};
    boxsim::DeviceCommandModel m_Device;
    boxsim::Channel0500Model m_Channels;
};

// What the box answered, seen by wrapping its handlers: the filter each
// start made (box id -> the last byte of its pattern), and the voltage of
// its last answer. The battery voltage moves by a millivolt at every read,
// so that a reply taken for another read's shows.
class BoxAnswers {
public:
    void Install(boxsim::BoxSimulator& sim, size_t filterIdAt, boxsim::IoctlModel ioctl) {
        const auto state = m_State;
        const auto channel = sim.GetHandler(0x40, 0x09);
        sim.SetHandler(0x40, 0x09, [state, channel, filterIdAt](const boxsim::Frame& request) {
            std::vector<boxsim::Frame> answer = channel(request);
            if (!request.data.empty() && request.data[0] == boxsim::FilterModel::kStartFilter &&
                !answer.empty() && answer[0].data.size() > filterIdAt) {
                std::lock_guard lock(state->mutex);
                state->filters[answer[0].data[filterIdAt]] = request.data.back();
            }
            return answer;
        });
        const auto voltage = sim.GetHandler(0x40, 0x04);
        sim.SetHandler(0x40, 0x04, [state, voltage, ioctl](const boxsim::Frame& request) mutable {
            auto settings = ioctl.Get();
            {
                std::lock_guard lock(state->mutex);
                state->millivolts = settings.pinMillivolts[kBatteryPin] = 12600 + state->voltageReads++;
            }
            ioctl.Set(settings);
            return voltage(request);
        });
    }
    // The last byte of the pattern of the filter the box gave this id, -1
    // for an id it never gave.
    int PatternEnd(unsigned long id) const {
        std::lock_guard lock(m_State->mutex);
        const auto found = m_State->filters.find(static_cast<uint8_t>(id));
        return id > 0xFF || found == m_State->filters.end() ? -1 : found->second;
    }
    // The millivolts of the box's last voltage answer.
    uint32_t LastMillivolts() const {
        std::lock_guard lock(m_State->mutex);
        return m_State->millivolts;
    }
    // How many voltage reads the box carried out.
    uint32_t VoltageReads() const {
        std::lock_guard lock(m_State->mutex);
        return m_State->voltageReads;
    }
    // Whether the box made a filter whose pattern ends in this byte.
    bool MadeFilterFor(uint8_t patternEnd) const {
        std::lock_guard lock(m_State->mutex);
        for (const auto& [id, end] : m_State->filters) {
            if (end == patternEnd)
                return true;
        }
        return false;
    }

private:
    static constexpr uint8_t kBatteryPin = 16;
    struct State {
        mutable std::mutex mutex;
        std::map<uint8_t, uint8_t> filters;
        uint32_t voltageReads = 0;
        uint32_t millivolts = 0;
    };
    std::shared_ptr<State> m_State = std::make_shared<State>();
};

// Writes numbered messages on a thread of its own, as fast as the library
// takes them, `batch` in each call; those a full send queue refused are
// written again. Keeps the longest call, how many calls the full queue cut
// short, and the first status that is neither taken nor refused (then it
// stops). Stops itself, too, when the process grew by kWriterMemoryNet.
class Writer {
public:
    Writer(CanSession& session, long queueFull, size_t batch)
        : m_Session(session), m_QueueFull(queueFull), m_Batch(batch), m_Thread([this] { Run(); }) {}
    ~Writer() { Stop(); }

    void Stop() {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
    }
    uint32_t Accepted() const { return m_Accepted.load(); }
    milliseconds Longest() const { return milliseconds(m_LongestMs.load()); }
    std::optional<long> Unexpected() const {
        const long status = m_Unexpected.load();
        return status == kNoError ? std::nullopt : std::optional(status);
    }
    uint64_t Refusals() const { return m_Refusals.load(); }
    bool MemoryNetHit() const { return m_MemoryNetHit.load(); }
    bool Finished() const { return m_Finished.load(); }
    // Whether a call begun from now on returns (or the writer ends) within
    // `timeout`.
    bool NextCallReturns(milliseconds timeout) const {
        const uint64_t done = m_Calls.load();
        // The call under way may have begun before now: the one after it.
        return testsupport::WaitUntil([&] { return m_Calls.load() >= done + 2 || Finished(); }, timeout);
    }

private:
    void Run() {
        const size_t memoryAtStart = ResidentBytes();
        uint32_t number = 0;
        std::vector<Bytes> messages;
        while (!m_Stop) {
            messages.clear();
            for (size_t n = 0; n < m_Batch; ++n)
                messages.push_back(CanMessage(kWriterId, number + static_cast<uint32_t>(n)));
            unsigned long taken = 0;
            const auto begun = Clock::now();
            const long status =
                m_Batch == 1 ? m_Session.Write(messages[0]) : m_Session.WriteSeveral(messages, &taken);
            const long long took = Ms(Clock::now() - begun);
            if (took > m_LongestMs.load())
                m_LongestMs = took;
            ++m_Calls;
            if (status == kNoError) {
                number += static_cast<uint32_t>(m_Batch);
            } else if (status == m_QueueFull) {
                ++m_Refusals;
                if (m_Batch > 1) {
                    if (taken >= m_Batch) {
                        m_Unexpected = status;  // a refusal that took them all
                        break;
                    }
                    number += static_cast<uint32_t>(taken);
                }
                m_Accepted = number;
                // Room comes only as the box reads; no need to spin.
                std::this_thread::sleep_for(1ms);
            } else {
                m_Unexpected = status;
                break;
            }
            m_Accepted = number;
            if ((m_Calls.load() & 0xFF) == 0 && ResidentBytes() > memoryAtStart + kWriterMemoryNet) {
                m_MemoryNetHit = true;
                break;
            }
        }
        m_Finished = true;
    }

    CanSession& m_Session;
    const long m_QueueFull;
    const size_t m_Batch;
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Finished{false};
    std::atomic<bool> m_MemoryNetHit{false};
    std::atomic<uint32_t> m_Accepted{0};
    std::atomic<uint64_t> m_Calls{0};
    std::atomic<uint64_t> m_Refusals{0};
    std::atomic<long long> m_LongestMs{0};
    std::atomic<long> m_Unexpected{kNoError};
    std::thread m_Thread;
};

// Ends a row that a library holds up for good (say its writer and reader
// wait on each other while the box does not read): the link to the box
// drops, which ends every call waiting on it; if even that does not end the
// row, the process ends.
class Watchdog {
public:
    explicit Watchdog(milliseconds limit) : m_Thread([this, limit] { Run(limit); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(m_Mutex);
            m_Done = true;
        }
        m_Changed.notify_all();
        m_Thread.join();
    }

private:
    void Run(milliseconds limit) {
        std::unique_lock lock(m_Mutex);
        if (m_Changed.wait_for(lock, limit, [&] { return m_Done; }))
            return;
        ADD_FAILURE() << "the row did not end within " << limit.count() << " ms; the link to the box drops";
        testsupport::ShutDownConnectionsTo(kBoxPort);
        if (m_Changed.wait_for(lock, 10s, [&] { return m_Done; }))
            return;
        std::fprintf(stderr, "the row did not end after the link dropped either\n");
        std::fflush(nullptr);
        std::_Exit(1);
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Done = false;
    std::thread m_Thread;
};

enum class Filler { Periodic, Writer };

const char* Name(Version v) {
    return v == Version::V0404 ? "V0404" : "V0500";
}
const char* Name(Filler f) {
    return f == Filler::Periodic ? "PeriodicMessages" : "WriterThread";
}

// The library loaded and the box open with a CAN channel connected, on a
// link with small buffers, kept busy by the filler.
class BoxStopsReading : public testing::Test {
protected:
    void Begin(Version version, Filler filler, const char* tcpLimits = kTcpLimits) {
        watchdog = std::make_unique<Watchdog>(kRowLimit);
        std::string why;
        if (!testsupport::CapTcpBuffers(tcpLimits, &why))
            GTEST_SKIP() << why;
        if (version == Version::V0404)
            library = std::make_unique<Box0404>();
        else
            library = std::make_unique<Box0500>();
        home.WriteSettings(library->Settings());
        library->Install(sim);
        answers.Install(sim, library->FilterIdAt(), library->ioctl);
        ASSERT_TRUE(sim.Start());
        lib = std::make_unique<LoadedLibrary>(library->Path());
        session = library->Session(*lib);
        ASSERT_EQ(session->Open(), kNoError) << session->LastError();

        if (filler == Filler::Periodic) {
            for (uint32_t n = 0; n < 10; ++n)
                ASSERT_EQ(session->StartPeriodic(CanMessage(kPeriodicId + n, n), 5), kNoError)
                    << session->LastError();
        } else {
            writer = std::make_unique<Writer>(*session, library->QueueFull(), library->WriteBatch());
        }
        ASSERT_TRUE(testsupport::WaitUntil([&] { return library->Messages().size() >= 20; }))
            << "no traffic reaches the box";
    }

    void TearDown() override {
        sim.StopReadingFor(0ms);
        writer.reset();
        if (session && !closed)
            session->Close();
        session.reset();
        lib.reset();
        sim.Stop();
        watchdog.reset();
    }

    // The box stops reading; returns once the buffers are full, and the stop
    // then lasts `hold` longer, unless ended.
    void StopReadingUntilFull(milliseconds hold) {
        sim.StopReadingFor(kFillDeadline + 1000ms);
        const auto full = testsupport::WaitUntilStalled(kBoxPort, kSettle, kFillDeadline);
        const auto now = testsupport::QueuesOfConnectionsTo(kBoxPort);
        ASSERT_TRUE(full) << "the buffers did not fill: library sends " << now.clientSend
                          << " bytes, box holds " << now.serverReceive;
        // Bytes wait in the library's socket while the box's buffer does not
        // move: the box's buffer is full. (Small segments fill it with fewer
        // bytes than its cap, the fewer the more a loaded machine splits the
        // library's writes.)
        ASSERT_GT(full->clientSend, 0u) << "the library stopped writing";
        RecordProperty("library_send_queue", static_cast<int>(full->clientSend));
        RecordProperty("box_receive_queue", static_cast<int>(full->serverReceive));
        sim.StopReadingFor(hold);
    }

    // The writer's messages the box received, by number, in order.
    std::vector<uint32_t> WriterNumbers() const {
        std::vector<uint32_t> numbers;
        for (const Bytes& m : library->Messages()) {
            if (m.size() == 8 && Be32(m, 0) == kWriterId)
                numbers.push_back(Be32(m, 4));
        }
        return numbers;
    }
    size_t Count(uint32_t canId) const {
        size_t count = 0;
        for (const Bytes& m : library->Messages())
            count += m.size() >= 4 && Be32(m, 0) == canId ? 1 : 0;
        return count;
    }

    testsupport::TestHome home;
    boxsim::BoxSimulator sim;
    std::unique_ptr<LibraryBox> library;
    BoxAnswers answers;
    std::unique_ptr<LoadedLibrary> lib;
    std::unique_ptr<CanSession> session;
    std::unique_ptr<Writer> writer;
    bool closed = false;
    std::unique_ptr<Watchdog> watchdog;
};

// ---- one call timed while the buffers are full ----

enum class Call { ReadVoltage, StartFilter, WriteAtOnce };

const char* Name(Call c) {
    static const char* const names[] = {"ReadVoltage", "StartFilter", "WriteAtOnce"};
    return names[static_cast<int>(c)];
}

struct Row {
    Version version;
    Filler filler;
    Call call;

    friend void PrintTo(const Row& r, std::ostream* os) {
        *os << Name(r.version) << " " << Name(r.filler) << " " << Name(r.call);
    }
};

std::string RowName(const testing::TestParamInfo<Row>& info) {
    return std::string(Name(info.param.version)) + "_" + Name(info.param.filler) + "_" +
           Name(info.param.call);
}

class FullLinkTest : public BoxStopsReading, public testing::WithParamInterface<Row> {};

TEST_P(FullLinkTest, TheCallEndsInTimeAndTheLinkRecoversWhole) {
    const Row& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Begin(row.version, row.filler));
    if (IsSkipped())
        return;

    const milliseconds limit = row.call == Call::ReadVoltage   ? library->VoltageTimeout()
                               : row.call == Call::StartFilter ? library->FilterTimeout()
                                                               : 0ms;
    ASSERT_NO_FATAL_FAILURE(StopReadingUntilFull(kMargin + 2000ms));
    const size_t memoryWhenFull = ResidentBytes();
    // The writer made the buffers full: its next write must not wait for
    // room either.
    if (writer) {
        EXPECT_TRUE(writer->NextCallReturns(kMargin)) << "a write with time-out 0 waits for the box";
    }
    // Long enough that a call held until the box reads again overruns its
    // limit; ended as soon as the call returns.
    sim.StopReadingFor(limit + kMargin + 2000ms);
    long status = -1;
    unsigned long value = 0;
    const auto begun = Clock::now();
    switch (row.call) {
        case Call::ReadVoltage:
            status = session->ReadBatteryVoltage(&value);
            break;
        case Call::StartFilter:
            status = session->StartPassFilter(kStoppedFilterId, &value);
            break;
        case Call::WriteAtOnce:
            status = session->Write(CanMessage(kTimedWriteId, 0));
            break;
    }
    const auto took = Clock::now() - begun;
    const size_t memoryAtTheEnd = ResidentBytes();
    sim.StopReadingFor(0ms);
    RecordProperty("call_ms", static_cast<int>(Ms(took)));
    RecordProperty("call_status", static_cast<int>(status));

    EXPECT_LE(took, limit + kMargin) << "took " << Ms(took) << " ms, status " << status;
    if (row.call == Call::WriteAtOnce) {
        EXPECT_TRUE(status == kNoError || (status != 0 && status == library->QueueFull()))
            << "status " << std::hex << status << ": " << session->LastError();
    } else {
        EXPECT_EQ(status, kTimeout) << session->LastError();
    }
    if (writer) {
        writer->Stop();
        EXPECT_LE(writer->Longest(), kMargin) << "a write with time-out 0 waited for the box";
        EXPECT_EQ(writer->Unexpected(), std::nullopt) << session->LastError();
        // The send queue filled and refused the writer, instead of taking
        // the process's memory.
        EXPECT_GT(writer->Refusals(), 0u) << "the send queue never filled";
        EXPECT_FALSE(writer->MemoryNetHit()) << "the process grew by a gigabyte";
        EXPECT_LE(memoryAtTheEnd, memoryWhenFull + kGrowthLimit)
            << "grew by " << (memoryAtTheEnd - memoryWhenFull) / kMegabyte
            << " MB while the box read nothing";
        RecordProperty("memory_growth_kb", static_cast<int>((memoryAtTheEnd - memoryWhenFull) / 1024));
    }

    // Every accepted message once, in order. What the writer queued while
    // the box read nothing goes first: the next requests queue behind it,
    // so they come once it has gone.
    if (writer) {
        const uint32_t accepted = writer->Accepted();
        RecordProperty("writer_accepted", static_cast<int>(accepted));
        testsupport::WaitUntil([&] { return WriterNumbers().size() >= accepted; }, 20000ms);
        const std::vector<uint32_t> numbers = WriterNumbers();
        std::vector<uint32_t> expected(accepted);
        for (uint32_t n = 0; n < accepted; ++n)
            expected[n] = n;
        EXPECT_EQ(numbers.size(), expected.size());
        for (size_t i = 0; i < numbers.size() && i < expected.size(); ++i) {
            if (numbers[i] != expected[i]) {
                ADD_FAILURE() << "message " << i << " of " << accepted << " accepted is number "
                              << numbers[i];
                break;
            }
        }
    }

    // What the fillers queued while the box read nothing goes before the
    // next requests, and the box answers it first (the transmit reports of
    // the messages): the next requests come once the periodic messages have
    // stopped and the link has gone quiet, so that their replies can come
    // within their time-out on a slow (instrumented) build too.
    if (row.filler == Filler::Periodic) {
        EXPECT_EQ(session->StopPeriodic(), kNoError) << session->LastError();
    }
    EXPECT_TRUE(testsupport::WaitUntilIdle(kBoxPort, kSettle, 20000ms)) << "the link never went quiet";

    // The request that timed out before it could leave never reached the
    // box: the box did not carry out what its caller was told had failed.
    if (row.call == Call::ReadVoltage) {
        EXPECT_EQ(answers.VoltageReads(), 0u) << "the read that timed out reached the box";
    }
    if (row.call == Call::StartFilter) {
        EXPECT_FALSE(answers.MadeFilterFor(kStoppedFilterId & 0xFF))
            << "the filter start that timed out reached the box";
    }

    // The next requests get their own replies. The filter start's reply
    // shows that the box has received what the library sent before, the
    // voltage read among it: its answer is then the box's last.
    unsigned long millivolts = 0;
    EXPECT_EQ(session->ReadBatteryVoltage(&millivolts), kNoError) << session->LastError();
    unsigned long filterId = 0;
    EXPECT_EQ(session->StartPassFilter(kNextFilterId, &filterId), kNoError) << session->LastError();
    EXPECT_EQ(answers.PatternEnd(filterId), static_cast<int>(kNextFilterId & 0xFF))
        << "filter id " << filterId;
    EXPECT_EQ(millivolts, answers.LastMillivolts()) << "the voltage read took another read's reply";

    // Whole frames.
    const auto stats = sim.Stats();
    EXPECT_EQ(stats.garbageBytes, 0u);
    EXPECT_EQ(stats.badXorFrames, 0u);
    if (row.call == Call::WriteAtOnce) {
        EXPECT_EQ(Count(kTimedWriteId), status == kNoError ? 1u : 0u);
    }
}

std::vector<Row> AllRows() {
    std::vector<Row> rows;
    for (Version v : {Version::V0404, Version::V0500})
        for (Filler f : {Filler::Periodic, Filler::Writer})
            for (Call c : {Call::ReadVoltage, Call::StartFilter, Call::WriteAtOnce})
                rows.push_back({v, f, c});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(BoxStopsReading, FullLinkTest, testing::ValuesIn(AllRows()), RowName);

// ---- Periodic messages while the box reads nothing ----

// Each periodic message has at most one firing waiting while the box reads
// nothing: the firings that fall due meanwhile are skipped, so that when the
// box reads again it gets what the link held and then the messages at their
// rate, not a burst of stale copies.
TEST_F(BoxStopsReading, PeriodicMessagesLeaveNoBurstOfStaleCopiesWhenTheBoxReadsAgain) {
    ASSERT_NO_FATAL_FAILURE(Begin(Version::V0500, Filler::Periodic));
    if (IsSkipped())
        return;
    ASSERT_TRUE(library->OneFiringWaits());
    constexpr milliseconds kStop = 3000ms;
    constexpr milliseconds kWindow = 200ms;
    ASSERT_NO_FATAL_FAILURE(StopReadingUntilFull(kStop + 5000ms));
    // Six hundred firings of each message fall due meanwhile.
    std::this_thread::sleep_for(kStop);
    const auto held = testsupport::QueuesOfConnectionsTo(kBoxPort);
    const auto resumed = Clock::now();
    sim.StopReadingFor(0ms);

    // Counted once the box has received a message sent after the window.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            const auto times = library->MessageTimes();
            return !times.empty() && times.back() > resumed + kWindow;
        },
        20000ms))
        << "the periodic messages did not go on";
    size_t frameBytes = 0;
    for (const boxsim::Frame& frame : sim.Received()) {
        if (frame.cmd == 0x40 && frame.sub == 0x09 && !frame.data.empty() && frame.data[0] == 0x08)
            frameBytes = frameBytes == 0 ? boxsim::EncodedSize(frame)
                                         : std::min(frameBytes, boxsim::EncodedSize(frame));
    }
    ASSERT_GT(frameBytes, 0u);
    size_t arrived = 0;
    for (const Clock::time_point at : library->MessageTimes())
        arrived += at >= resumed && at <= resumed + kWindow ? 1 : 0;
    // What the link held, one firing waiting and one being written for each
    // message, and the firings of the window at their rate.
    const size_t linkHeld = (held.clientSend + held.serverReceive) / frameBytes;
    const size_t allowed = linkHeld + 2 * 10 + 10 * (Ms(kWindow) / 5 + 1) + 10;
    RecordProperty("link_held_messages", static_cast<int>(linkHeld));
    RecordProperty("arrived_in_window", static_cast<int>(arrived));
    EXPECT_LE(arrived, allowed) << "the link held " << linkHeld << " messages";

    EXPECT_EQ(session->StopPeriodic(), kNoError) << session->LastError();
    EXPECT_TRUE(testsupport::WaitUntilIdle(kBoxPort, kSettle, 20000ms)) << "the link never went quiet";
    unsigned long millivolts = 0;
    EXPECT_EQ(session->ReadBatteryVoltage(&millivolts), kNoError) << session->LastError();
    EXPECT_EQ(millivolts, answers.LastMillivolts());
}

// ---- A request behind a backlog that the box reads only part of ----

// The box stops with the send queue full; a request waits behind it; the box
// reads part of what waits before the request and stops again, so the
// library moves on through its backlog but the request still has not left
// when its wait ends. It never reaches the box, and the next request gets
// the box's own answer.
TEST_F(BoxStopsReading, ARequestThatTimedOutBehindABacklogNeverReachesTheBox) {
    ASSERT_TRUE(SetLoopbackMtu(1500));
    ASSERT_NO_FATAL_FAILURE(Begin(Version::V0500, Filler::Writer, "4096 4096 8192"));
    if (IsSkipped())
        return;
    ASSERT_NO_FATAL_FAILURE(StopReadingUntilFull(20000ms));
    EXPECT_TRUE(writer->NextCallReturns(kMargin)) << "a queued write waits for the box";
    // The link is full before the send queue is: on a loaded machine the
    // writer may still be filling it.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return writer->Refusals() > 0; }, 10000ms))
        << "the send queue never filled";
    writer->Stop();

    auto read = std::async(std::launch::async, [&] {
        unsigned long millivolts = 0;
        return session->ReadBatteryVoltage(&millivolts);
    });
    // The request is queued behind the writer's messages.
    std::this_thread::sleep_for(100ms);
    // Twice a part of the thousand messages before it (32 KB): the library
    // moves on through its backlog, and the request is still behind the rest.
    for (int part = 0; part < 2; ++part) {
        sim.ReadBytesDuringStop(8 * 1024);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(read.get(), kTimeout) << session->LastError();
    sim.StopReadingFor(0ms);

    const uint32_t accepted = writer->Accepted();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return WriterNumbers().size() >= accepted; }, 20000ms));
    EXPECT_EQ(WriterNumbers().size(), accepted);
    EXPECT_TRUE(testsupport::WaitUntilIdle(kBoxPort, kSettle, 20000ms)) << "the link never went quiet";
    EXPECT_EQ(answers.VoltageReads(), 0u) << "the read that timed out reached the box";

    unsigned long millivolts = 0;
    EXPECT_EQ(session->ReadBatteryVoltage(&millivolts), kNoError) << session->LastError();
    EXPECT_EQ(millivolts, answers.LastMillivolts()) << "the read took another read's reply";
    EXPECT_EQ(answers.VoltageReads(), 1u);
    const auto stats = sim.Stats();
    EXPECT_EQ(stats.garbageBytes, 0u);
    EXPECT_EQ(stats.badXorFrames, 0u);
}

// ---- Close while sends wait for room ----

struct CloseRow {
    Version version;
    Filler filler;

    friend void PrintTo(const CloseRow& r, std::ostream* os) {
        *os << Name(r.version) << " " << Name(r.filler);
    }
};

class CloseOnFullLinkTest : public BoxStopsReading, public testing::WithParamInterface<CloseRow> {};

TEST_P(CloseOnFullLinkTest, EndsEverythingPromptly) {
    ASSERT_NO_FATAL_FAILURE(Begin(GetParam().version, GetParam().filler));
    if (IsSkipped())
        return;
    ASSERT_NO_FATAL_FAILURE(StopReadingUntilFull(kCloseLimit + kMargin + 2000ms));

    const auto begun = Clock::now();
    const long status = session->Close();
    const auto took = Clock::now() - begun;
    closed = true;
    EXPECT_LE(took, kCloseLimit) << "took " << Ms(took) << " ms, status " << status;
    if (writer) {
        // The write under way ends with the close, and later ones at once.
        const bool ended =
            testsupport::WaitUntil([&] { return writer->Finished(); },
                                   std::chrono::duration_cast<milliseconds>(
                                       std::max(Clock::duration(0ms), begun + kCloseLimit - Clock::now())));
        EXPECT_TRUE(ended) << "the writer still waits " << Ms(Clock::now() - begun)
                           << " ms after the close began";
    }
    sim.StopReadingFor(0ms);
}

INSTANTIATE_TEST_SUITE_P(BoxStopsReading, CloseOnFullLinkTest,
                         testing::Values(CloseRow{Version::V0404, Filler::Periodic},
                                         CloseRow{Version::V0404, Filler::Writer},
                                         CloseRow{Version::V0500, Filler::Periodic},
                                         CloseRow{Version::V0500, Filler::Writer}),
                         [](const testing::TestParamInfo<CloseRow>& info) {
                             return std::string(Name(info.param.version)) + "_" + Name(info.param.filler);
                         });

}  // namespace
