// libPelloran32.so driven through its exports against the box simulator on
// loopback TCP, beside raw loopback TCP baselines measured in the same run:
//   - CAN frames written and read back as loopback echoes, with the
//     confirmation wait (Timeout 0 plus commTxTimeoutComp) and without it;
//   - an ISO 15765 request and its answer from the simulated ECU;
//   - an open device with a connected channel doing nothing: CPU and
//     wake-ups of the process;
//   - the cost per frame of the log file.
// Prints each figure with its ratio to the baseline; it never fails.
//
// One-by-one figures are bound by how fast one thread wakes another, which
// depends on where the scheduler puts the threads: on a virtual machine a
// wake-up on another (idle) processor can cost tens of microseconds, one on
// the same processor a few. The raw one-by-one baseline has two wake-ups per
// frame, the data path with a receive thread three; the switches per frame
// printed beside those figures show which. For figures that do not depend
// on placement, run it on fixed processors: taskset -c 3 (one) or -c 3,4.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/j2534/j2534_v0404.h"
#include "tests/support/Api0404.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/ChannelModel.h"
#include "tools/boxsim/VehicleModel.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- raw loopback TCP ------------------------------------------------------

void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool ReadExactly(int fd, uint8_t* buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, buf + got, size - got, 0);
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

// A trivial echo peer: answers every request of requestSize bytes with
// replySize bytes. Connect() gives a connected client socket.
class RawEcho {
public:
    RawEcho(size_t requestSize, size_t replySize) : m_RequestSize(requestSize), m_ReplySize(replySize) {
        m_Server = ::socket(AF_INET, SOCK_STREAM, 0);
        m_Addr.sin_family = AF_INET;
        m_Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Server, reinterpret_cast<sockaddr*>(&m_Addr), sizeof m_Addr);
        ::listen(m_Server, 1);
        socklen_t len = sizeof m_Addr;
        ::getsockname(m_Server, reinterpret_cast<sockaddr*>(&m_Addr), &len);
        m_Peer = std::thread([this] {
            const int fd = ::accept(m_Server, nullptr, nullptr);
            NoDelay(fd);
            Bytes request(m_RequestSize), reply(m_ReplySize, 0x5A);
            while (ReadExactly(fd, request.data(), request.size()))
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(fd);
        });
        m_Client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(m_Client, reinterpret_cast<sockaddr*>(&m_Addr), sizeof m_Addr);
        NoDelay(m_Client);
    }
    ~RawEcho() {
        ::shutdown(m_Client, SHUT_WR);
        m_Peer.join();
        ::close(m_Client);
        ::close(m_Server);
    }
    int Client() const { return m_Client; }

    // Microseconds of each of `rounds` request-reply exchanges.
    std::vector<double> RoundTrips(int rounds) {
        Bytes request(m_RequestSize, 0xA5), reply(m_ReplySize);
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            ::send(m_Client, request.data(), request.size(), MSG_NOSIGNAL);
            ReadExactly(m_Client, reply.data(), reply.size());
            times.push_back(Micros(Clock::now() - start));
        }
        return times;
    }

    // Microseconds of each of `rounds` exchanges whose replies a receive
    // thread reads (poll, then recv) and hands to the sender through a
    // condition variable: the least any design with a receive thread adds
    // to a round trip.
    std::vector<double> RoundTripsThroughReceiveThread(int rounds) {
        std::mutex mutex;
        std::condition_variable replied;
        int answered = 0;
        std::thread receiver([&] {
            Bytes reply(m_ReplySize);
            for (int i = 0; i < rounds; ++i) {
                pollfd fd{m_Client, POLLIN, 0};
                ::poll(&fd, 1, -1);
                ReadExactly(m_Client, reply.data(), reply.size());
                std::lock_guard<std::mutex> lock(mutex);
                answered = i + 1;
                replied.notify_all();
            }
        });
        Bytes request(m_RequestSize, 0xA5);
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            ::send(m_Client, request.data(), request.size(), MSG_NOSIGNAL);
            std::unique_lock<std::mutex> lock(mutex);
            replied.wait(lock, [&] { return answered > i; });
            times.push_back(Micros(Clock::now() - start));
        }
        receiver.join();
        return times;
    }

    // Exchanges per second with `rounds` requests streamed by one thread
    // while another reads the replies, at most `window` outstanding.
    double Pipelined(int rounds, int window) {
        std::atomic<int> answered{0};
        const auto start = Clock::now();
        std::thread reader([&] {
            Bytes reply(m_ReplySize);
            for (int i = 0; i < rounds; ++i) {
                ReadExactly(m_Client, reply.data(), reply.size());
                answered.store(i + 1, std::memory_order_release);
            }
        });
        Bytes request(m_RequestSize, 0xA5);
        for (int i = 0; i < rounds; ++i) {
            while (i - answered.load(std::memory_order_acquire) >= window) std::this_thread::yield();
            ::send(m_Client, request.data(), request.size(), MSG_NOSIGNAL);
        }
        reader.join();
        return rounds / Seconds(Clock::now() - start);
    }

private:
    size_t m_RequestSize, m_ReplySize;
    int m_Server = -1, m_Client = -1;
    sockaddr_in m_Addr{};
    std::thread m_Peer;
};

// ---- the library -----------------------------------------------------------

PASSTHRU_MSG Message(unsigned long protocolId, const Bytes& bytes) {
    PASSTHRU_MSG msg{};
    msg.ProtocolID = protocolId;
    msg.DataSize = bytes.size();
    std::memcpy(msg.Data, bytes.data(), bytes.size());
    return msg;
}

// The simulator with a box and its vehicle, the test home with the settings,
// and the library loaded after both.
class Session {
public:
    explicit Session(const std::string& extraSettings) {
        m_Home.WriteSettings("[Settings]\nTransferType=1\nAddr=16777343\nPrintf=0\n" + extraSettings);
        m_Sim.Start();
        m_Box.Install(m_Sim);
        m_Vehicle.Install(m_Sim, [channels = m_Channels](const boxsim::Frame& r) { return channels.Answer(r); });
        m_Lib = std::make_unique<testsupport::LoadedLibrary>(PELLORAN32_LIBRARY_PATH);
        api = std::make_unique<api0404::Api>(*m_Lib);
    }
    ~Session() {
        if (m_Device != 0) api->Close(m_Device);
        api.reset();
        m_Lib.reset();
        m_Sim.Stop();
    }

    // Opens the device and connects one channel; 0 on failure.
    unsigned long OpenChannel(unsigned long protocolId, bool loopback) {
        unsigned long device = 0, channel = 0;
        if (api->Open(nullptr, &device) != STATUS_NOERROR) return 0;
        m_Device = device;
        if (api->Connect(device, protocolId, 0, 500000, &channel) != STATUS_NOERROR) return 0;
        if (loopback) {
            SCONFIG config{LOOPBACK, 1};
            SCONFIG_LIST list{1, &config};
            if (api->Ioctl(channel, SET_CONFIG, &list, nullptr) != STATUS_NOERROR) return 0;
        }
        return channel;
    }

    std::unique_ptr<api0404::Api> api;

private:
    testsupport::TestHome m_Home;
    boxsim::BoxSimulator m_Sim;
    boxsim::BoxModel m_Box{
        boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Brackwell, boxsim::BoxModel::Firmware::Newer)};
    boxsim::ChannelModel m_Channels;
    boxsim::VehicleModel m_Vehicle;
    std::unique_ptr<testsupport::LoadedLibrary> m_Lib;
    unsigned long m_Device = 0;
};

const Bytes kCanFrame = {0x00, 0x00, 0x01, 0x23, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Thread switches of the whole process (library, simulator and bench
// threads alike), voluntary and not, summed over its live threads.
uint64_t ContextSwitches() {
    uint64_t total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            unsigned long long n = 0;
            if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %llu", &n) == 1 ||
                std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %llu", &n) == 1)
                total += n;
        }
    }
    return total;
}

// A one-by-one figure: frames per second from the median frame, and the
// thread switches the process made per frame.
struct OneByOne {
    double perSecond = 0;
    double switchesPerFrame = 0;
};

// Frames per second of a raw client that writes the library's message
// request for kCanFrame (40 09 on channel 0, CAN) to the simulator and reads
// its transmit confirmation: the simulator's share of a confirmed write, no
// library involved. With `receiveThread` a thread of its own reads the
// confirmations (poll, then recv) and hands each to the writer through a
// condition variable: the shape of the library's data path without its work.
OneByOne SimulatorOneByOne(int frames, bool receiveThread) {
    testsupport::TestHome home;
    boxsim::BoxSimulator sim;
    if (!sim.Start()) return {};
    boxsim::VehicleModel vehicle;
    vehicle.Install(sim);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(sim.MainPort());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    NoDelay(fd);
    boxsim::Frame request;
    request.cmd = 0x40;
    request.sub = 0x09;
    // 08, channel 0, physical layer 1 (CAN), flag word 0, length (2), message.
    request.data.assign(9 + kCanFrame.size(), 0);
    request.data[0] = 0x08;
    request.data[2] = 0x01;
    request.data[8] = static_cast<uint8_t>(kCanFrame.size());
    std::memcpy(request.data.data() + 9, kCanFrame.data(), kCanFrame.size());
    const Bytes bytes = boxsim::Encode(request);
    // The header tells the length: 55 AA target source L(2), L + 7 bytes in all.
    auto readFrame = [fd](Bytes& reply) {
        if (!ReadExactly(fd, reply.data(), 6)) return false;
        const size_t length = ((size_t{reply[4]} << 8) | reply[5]) + 7;
        return ReadExactly(fd, reply.data() + 6, length - 6);
    };
    std::mutex mutex;
    std::condition_variable replied;
    int answered = 0;
    std::thread receiver;
    if (receiveThread) {
        receiver = std::thread([&] {
            Bytes reply(8192);
            for (int i = 0; i < frames; ++i) {
                pollfd wait{fd, POLLIN, 0};
                ::poll(&wait, 1, -1);
                if (!readFrame(reply)) break;
                std::lock_guard<std::mutex> lock(mutex);
                answered = i + 1;
                replied.notify_all();
            }
        });
    }
    Bytes reply(8192);
    std::vector<double> times;
    const uint64_t switches0 = ContextSwitches();
    for (int i = 0; i < frames; ++i) {
        const auto start = Clock::now();
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (receiveThread) {
            std::unique_lock<std::mutex> lock(mutex);
            replied.wait(lock, [&] { return answered > i; });
        } else if (!readFrame(reply)) {
            break;
        }
        times.push_back(Micros(Clock::now() - start));
    }
    const double switches = double(ContextSwitches() - switches0);
    if (receiver.joinable()) receiver.join();
    ::close(fd);
    sim.Stop();
    if (times.empty()) return {};
    return {1e6 / Median(times), switches / double(times.size())};
}

// Frames per second: one frame written per call, its echo read back before
// the next is written; from the median time of a frame, as the raw one
// round trip per frame, so that load spikes weigh on both alike.
OneByOne CanOneByOne(const std::string& settings, int frames) {
    Session s(settings);
    const unsigned long channel = s.OpenChannel(CAN, true);
    if (channel == 0) return {};
    PASSTHRU_MSG out = Message(CAN, kCanFrame), in{};
    std::vector<double> times;
    const uint64_t switches0 = ContextSwitches();
    for (int i = 0; i < frames; ++i) {
        const auto start = Clock::now();
        unsigned long count = 1;
        if (s.api->WriteMsgs(channel, &out, &count, 0) != STATUS_NOERROR) return {};
        count = 1;
        if (s.api->ReadMsgs(channel, &in, &count, 1000) != STATUS_NOERROR || count != 1) return {};
        times.push_back(Micros(Clock::now() - start));
    }
    return {1e6 / Median(times), double(ContextSwitches() - switches0) / frames};
}

// Frames per second: a writer thread writes one frame per call, the main
// thread reads the echoes, at most `window` frames in flight.
double CanPipelined(const std::string& settings, int frames, int window) {
    Session s(settings);
    const unsigned long channel = s.OpenChannel(CAN, true);
    if (channel == 0) return 0;
    std::atomic<int> readBack{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::thread writer([&] {
        PASSTHRU_MSG out = Message(CAN, kCanFrame);
        for (int i = 0; i < frames && !failed.load(); ++i) {
            while (i - readBack.load(std::memory_order_acquire) >= window && !failed.load())
                std::this_thread::yield();
            unsigned long count = 1;
            if (s.api->WriteMsgs(channel, &out, &count, 0) != STATUS_NOERROR) failed.store(true);
        }
    });
    std::vector<PASSTHRU_MSG> in(64);
    int got = 0;
    while (got < frames && !failed.load()) {
        unsigned long count = std::min<unsigned long>(in.size(), frames - got);
        const long status = s.api->ReadMsgs(channel, in.data(), &count, 200);
        if (status != STATUS_NOERROR && status != ERR_TIMEOUT && status != ERR_BUFFER_EMPTY) failed.store(true);
        if (status == ERR_BUFFER_EMPTY) {
            std::fprintf(stderr, "pipelined: no echo for 200 ms after %d frames\n", got);
            failed.store(true);
        }
        got += int(count);
        readBack.store(got, std::memory_order_release);
    }
    writer.join();
    if (failed.load()) return 0;
    return frames / Seconds(Clock::now() - start);
}

// Microseconds of each ISO 15765 request (22 F1 90) and its answer.
std::vector<double> Iso15765Requests(int rounds) {
    Session s("LogFile=0\n");
    const unsigned long channel = s.OpenChannel(ISO15765, false);
    if (channel == 0) return {};
    PASSTHRU_MSG request = Message(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x22, 0xF1, 0x90});
    PASSTHRU_MSG in[2] = {};
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        unsigned long count = 1;
        if (s.api->WriteMsgs(channel, &request, &count, 0) != STATUS_NOERROR) return {};
        // The transmit indication, then the answer.
        count = 2;
        if (s.api->ReadMsgs(channel, in, &count, 1000) != STATUS_NOERROR || count != 2) return {};
        times.push_back(Micros(Clock::now() - start));
    }
    return times;
}

// Context switches of every thread of this process.

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Idle {
    double cpuPercent = 0;
    double wakeupsPerSecond = 0;
};

Idle IdleDevice(std::chrono::seconds span) {
    Session s("LogFile=0\n");
    if (s.OpenChannel(CAN, false) == 0) return {-1, -1};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the open settle
    const double cpu0 = CpuSeconds();
    const uint64_t switches0 = ContextSwitches();
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    const double wall = Seconds(Clock::now() - start);
    // The measuring thread's own sleep and wake count as one switch pair.
    const double switches = double(ContextSwitches() - switches0) - 2;
    return {100.0 * (CpuSeconds() - cpu0) / wall, std::max(0.0, switches) / wall};
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::EnterPrivateNetwork();
    const int frames = argc > 1 ? std::atoi(argv[1]) : 20000;
    // An optional second argument runs one figure alone (for profiling):
    // raw, floor (the simulator through a receive thread only), confirmed,
    // unconfirmed, iso, logged or idle.
    const std::string only = argc > 2 ? argv[2] : "";
    auto runs = [&only](const char* name) { return only.empty() || only == name; };

    // Raw baselines: a library message request (a 12-byte CAN frame in a
    // 40 09 request) is about 30 bytes, its confirmation about 28.
    double rawOneByOne = 0, rawHandedOver = 0, rawPipelined = 0, rawEcho = 0;
    OneByOne simulator, simulatorHandedOver;
    if (runs("raw")) {
        RawEcho rawCan(30, 28);
        rawOneByOne = 1e6 / Median(rawCan.RoundTrips(frames));
        rawHandedOver = 1e6 / Median(rawCan.RoundTripsThroughReceiveThread(frames));
        rawPipelined = rawCan.Pipelined(frames * 4, 256);
        // The ISO 15765 request and answer carry 7 and 24 bytes of message.
        RawEcho rawIso(26, 43);
        rawEcho = Median(rawIso.RoundTrips(2000));
        simulator = SimulatorOneByOne(frames, false);
        simulatorHandedOver = SimulatorOneByOne(frames, true);
    } else if (only == "floor") {
        simulatorHandedOver = SimulatorOneByOne(frames, true);
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

    const OneByOne confirmed = runs("confirmed") || runs("logged") ? CanOneByOne("LogFile=0\n", frames) : OneByOne{};
    const double unconfirmed = runs("unconfirmed") ? CanPipelined("LogFile=0\ncommTxTimeoutComp=0\n", frames * 2, 256) : 0;
    const std::vector<double> iso = runs("iso") ? Iso15765Requests(2000) : std::vector<double>{};
    const double isoMedian = Median(iso);
    const OneByOne logged = runs("logged") ? CanOneByOne("LogFile=1\n", frames / 4) : OneByOne{};
    const Idle idle = runs("idle") ? IdleDevice(std::chrono::seconds(5)) : Idle{};

    std::printf("raw loopback TCP, one round trip per frame   %10.0f frames/s\n", rawOneByOne);
    std::printf("raw loopback TCP, reply via a receive thread %10.0f frames/s  ratio %.2f of raw one-by-one\n",
                rawHandedOver, ratio(rawHandedOver, rawOneByOne));
    std::printf("raw client, simulator's confirmation         %10.0f frames/s  ratio %.2f of raw one-by-one, %.1f switches/frame\n",
                simulator.perSecond, ratio(simulator.perSecond, rawOneByOne), simulator.switchesPerFrame);
    std::printf("raw client, simulator, via a receive thread  %10.0f frames/s  ratio %.2f of raw one-by-one, %.1f switches/frame\n",
                simulatorHandedOver.perSecond, ratio(simulatorHandedOver.perSecond, rawOneByOne),
                simulatorHandedOver.switchesPerFrame);
    std::printf("raw loopback TCP, pipelined                  %10.0f frames/s\n", rawPipelined);
    std::printf("raw loopback TCP echo (ISO 15765 size)       %10.1f us median\n", rawEcho);
    std::printf("CAN write + loopback read, confirmed         %10.0f frames/s  ratio %.2f of raw one-by-one (goal >= 0.5), "
                "%.1f switches/frame\n",
                confirmed.perSecond, ratio(confirmed.perSecond, rawOneByOne), confirmed.switchesPerFrame);
    std::printf("CAN write + loopback read, commTxTimeoutComp=0 %8.0f frames/s  ratio %.2f of raw pipelined (goal >= 36000 and >= 0.4)\n",
                unconfirmed, ratio(unconfirmed, rawPipelined));
    std::printf("ISO 15765 request and answer                 %10.1f us median  ratio %.2f of raw echo (goal <= 3)\n",
                isoMedian, ratio(isoMedian, rawEcho));
    std::printf("CAN confirmed with the log file on           %10.0f frames/s  log cost %.1f us per frame\n",
                logged.perSecond,
                logged.perSecond > 0 && confirmed.perSecond > 0 ? 1e6 / logged.perSecond - 1e6 / confirmed.perSecond
                                                                : 0.0);
    std::printf("idle: open device, connected channel         %10.2f %% of a core, %.1f wake-ups/s (goal <= 0.5 %%, none)\n",
                idle.cpuPercent, idle.wakeupsPerSecond);
    return 0;
}
