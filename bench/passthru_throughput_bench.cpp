// Both J2534 libraries driven through their exports against the box
// simulator on loopback TCP, each figure beside a raw loopback TCP baseline
// measured in the same run and interleaved with it (library, raw, library,
// raw ...), so that load from elsewhere weighs on both alike:
//   - one-by-one CAN: 04.04 a confirmed write (Timeout 0 plus
//     commTxTimeoutComp) and its loopback echo, 05.00 a queued message and
//     its transmit indication; beside raw ping-pong (one request, its reply);
//   - batched CAN: 100 frames per call, then their echoes or indications;
//     beside a raw pipelined client that writes 100 requests at once and
//     reads the 100 replies, all blocking on one thread;
//   - an ISO 15765 request and its answer from the simulated ECU, beside a
//     raw echo of the same sizes;
//   - an open device with a connected channel doing nothing: CPU and
//     wake-ups of the whole process;
//   - the cost per frame of the 04.04 log file.
// The raw peer is a plain blocking echo server that answers each request
// with a write of its own, as a box does. Rates come from the wall-clock
// time of all blocks of a side, not from a median frame. Each block starts
// after a short rest and an untimed warm-up of its own side: a block run
// right after the other side is measured in that side's aftermath (a thread
// that was busy a moment ago changes where the scheduler puts the threads
// it wakes, which slowed raw ping-pong after a spinning library block to
// about half). It prints the load average, the CPUs the process may use
// and each ratio; it never fails.
//
// Run (from the build folder):
//   bench/passthru_throughput_bench [frames] [figure]
// frames: one-by-one frames per side (default 20000; batched runs twice as
// many, ISO 15765 round trips a tenth). figure: run one alone (for
// profiling): one, batched, iso, idle or logged, with a library prefix 04-
// or 50- for one library only (50-one).
// Placement: unpinned as above; one CPU `taskset -c 3 bench/...`; two CPUs
// `taskset -c 3,4 bench/...`. One-by-one figures are bound by how fast one
// thread wakes another, which depends on where the scheduler puts the
// threads (a wake-up on another, idle, CPU of a virtual machine can cost
// tens of microseconds); the thread switches per unit printed beside each
// library figure show how many wake-ups it took.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/throughput/Workloads.h"
#include "tests/support/PrivateNetwork.h"

namespace {

using throughput::kBatch;
using throughput::Session;
using throughput::WireSizes;
using throughput::Workload;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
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
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

bool SendAll(int fd, const uint8_t* buf, size_t size) {
    while (size != 0) {
        const ssize_t n = ::send(fd, buf, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        buf += n;
        size -= size_t(n);
    }
    return true;
}

// A plain blocking echo peer on its own thread: answers each request of
// requestSize bytes with replySize bytes, one write per reply, as a box
// answers each request on its own.
class RawEcho {
public:
    RawEcho(size_t requestSize, size_t replySize) : m_RequestSize(requestSize), m_ReplySize(replySize) {
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(server, 1);
        socklen_t len = sizeof addr;
        ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
        m_Client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(m_Client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        NoDelay(m_Client);
        const int peer = ::accept(server, nullptr, nullptr);
        ::close(server);
        NoDelay(peer);
        m_Peer = std::thread([this, peer] { Serve(peer); });
    }
    ~RawEcho() {
        ::shutdown(m_Client, SHUT_WR);
        m_Peer.join();
        ::close(m_Client);
    }

    // Request and reply, one at a time.
    bool PingPong(int rounds) {
        Bytes request(m_RequestSize, 0xA5), reply(m_ReplySize);
        for (int i = 0; i < rounds; ++i) {
            if (!SendAll(m_Client, request.data(), request.size()) ||
                !ReadExactly(m_Client, reply.data(), reply.size())) {
                return false;
            }
        }
        return true;
    }

    // kBatch requests in one write, then their replies, as many as come per
    // read.
    bool Pipelined(int frames) {
        Bytes requests(m_RequestSize * kBatch, 0xA5), replies(m_ReplySize * kBatch);
        for (int done = 0; done < frames; done += kBatch) {
            if (!SendAll(m_Client, requests.data(), requests.size()) ||
                !ReadExactly(m_Client, replies.data(), replies.size())) {
                return false;
            }
        }
        return true;
    }

private:
    void Serve(int fd) {
        Bytes request(m_RequestSize), reply(m_ReplySize, 0x5A);
        while (ReadExactly(fd, request.data(), request.size()) && SendAll(fd, reply.data(), reply.size())) {
        }
        ::close(fd);
    }

    const size_t m_RequestSize, m_ReplySize;
    int m_Client = -1;
    std::thread m_Peer;
};

// ---- measuring -------------------------------------------------------------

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
                std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %llu", &n) == 1) {
                total += n;
            }
        }
    }
    return total;
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A library figure and its baseline, each summed over all of its blocks.
struct Paired {
    bool ok = false;
    double libraryPerSecond = 0;  // units per second
    double rawPerSecond = 0;
    double librarySwitchesPerUnit = 0;
    double libraryMicros() const { return libraryPerSecond > 0 ? 1e6 / libraryPerSecond : 0; }
    double rawMicros() const { return rawPerSecond > 0 ? 1e6 / rawPerSecond : 0; }
};

constexpr int kRounds = 16;
constexpr std::chrono::milliseconds kSettle{50};

// `units` of the library workload and as many of the raw one, in kRounds
// alternating blocks of each. Before each block the process rests a moment
// and then runs an untimed warm-up of that side, so that neither side is
// measured in the scheduler's aftermath of the other (a thread that was busy
// a moment ago changes where the scheduler puts the threads it wakes).
Paired Interleaved(Session& library, const std::function<bool(int)>& raw, int units) {
    const int block = std::max(kBatch, units / kRounds / kBatch * kBatch);
    const int warmUp = std::max(kBatch, block / 10 / kBatch * kBatch);
    const auto settle = [] { std::this_thread::sleep_for(kSettle); };
    Paired result;
    Clock::duration libraryTime{}, rawTime{};
    uint64_t switches = 0;
    for (int round = 0; round < kRounds; ++round) {
        settle();
        if (!library.Run(warmUp))
            return result;
        const uint64_t switches0 = ContextSwitches();
        auto start = Clock::now();
        if (!library.Run(block))
            return result;
        libraryTime += Clock::now() - start;
        switches += ContextSwitches() - switches0;
        settle();
        if (!raw(warmUp))
            return result;
        start = Clock::now();
        if (!raw(block))
            return result;
        rawTime += Clock::now() - start;
    }
    const double total = double(block) * kRounds;
    result.ok = true;
    result.libraryPerSecond = total / Seconds(libraryTime);
    result.rawPerSecond = total / Seconds(rawTime);
    result.librarySwitchesPerUnit = double(switches) / total;
    return result;
}

struct Idle {
    bool ok = false;
    double cpuPercent = 0;
    double wakeupsPerSecond = 0;
};

Idle IdleDevice(Session* session, std::chrono::seconds span) {
    if (session == nullptr)
        return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the open settle
    const double cpu0 = CpuSeconds();
    const uint64_t switches0 = ContextSwitches();
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    const double wall = Seconds(Clock::now() - start);
    const double cpu = CpuSeconds() - cpu0;
    // The measuring thread's own sleep and wake count as one switch pair.
    const double switches = double(ContextSwitches() - switches0) - 2;
    return {true, 100.0 * cpu / wall, std::max(0.0, switches) / wall};
}

// ---- reporting -------------------------------------------------------------

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    file >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

// The CPUs this process may run on, as taskset lists them.
std::string Placement() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return "unknown";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set))
            continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set))
            ++last;
        list +=
            (list.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const int count = CPU_COUNT(&set);
    return "CPU " + list + (count >= online ? " (unpinned, " : " (pinned, ") + std::to_string(count) +
           " of " + std::to_string(online) + ")";
}

double Ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

void PrintRate(const char* name, const Paired& p, const char* baseline, const char* goal) {
    if (!p.ok) {
        std::printf("%-46s failed\n", name);
        return;
    }
    std::printf("%-46s %9.0f /s  %-13s %9.0f /s  ratio %.2f %-8s %5.1f switches/unit\n", name,
                p.libraryPerSecond, baseline, p.rawPerSecond, Ratio(p.libraryPerSecond, p.rawPerSecond), goal,
                p.librarySwitchesPerUnit);
}

void PrintRoundTrip(const char* name, const Paired& p, const char* goal) {
    if (!p.ok) {
        std::printf("%-46s failed\n", name);
        return;
    }
    std::printf("%-46s %9.1f us  %-13s %9.1f us  ratio %.2f %-8s %5.1f switches/unit\n", name,
                p.libraryMicros(), "raw echo", p.rawMicros(), Ratio(p.libraryMicros(), p.rawMicros()), goal,
                p.librarySwitchesPerUnit);
}

void PrintIdle(const char* name, const Idle& idle) {
    if (!idle.ok) {
        std::printf("%-46s failed\n", name);
        return;
    }
    std::printf("%-46s %9.3f %% of a core, %.1f wake-ups/s (goal: none)\n", name, idle.cpuPercent,
                idle.wakeupsPerSecond);
}

using Opener = std::unique_ptr<Session> (*)(Workload);

struct Library {
    const char* prefix;  // for the figure argument
    const char* label;
    Opener open;
    WireSizes sizes;
};

// One library figure beside its raw baseline; failed when the library's
// session does not open.
Paired Measure(const Library& lib, Workload workload, const std::function<bool(int)>& raw, int units) {
    const std::unique_ptr<Session> session = lib.open(workload);
    return session ? Interleaved(*session, raw, units) : Paired{};
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::EnterPrivateNetwork();
    const int frames = argc > 1 ? std::max(kBatch, std::atoi(argv[1])) : 20000;
    const std::string only = argc > 2 ? argv[2] : "";

    std::printf("load average %s, %s\n", LoadAverage().c_str(), Placement().c_str());
    const Library libraries[] = {
        {"04-", "04.04", &throughput::OpenPelloran32, throughput::Pelloran32WireSizes()},
        {"50-", "05.00", &throughput::OpenPelloran50, throughput::Pelloran50WireSizes()},
    };
    for (const Library& lib : libraries) {
        const auto runs = [&](const char* figure) {
            return only.empty() || only == figure || only == std::string(lib.prefix) + figure;
        };
        const bool old = lib.prefix == std::string("04-");
        RawEcho rawCan(lib.sizes.canRequest, lib.sizes.canReply);
        RawEcho rawIso(lib.sizes.isoRequest, lib.sizes.isoReply);
        const auto pingPong = [&rawCan](int n) { return rawCan.PingPong(n); };
        char name[80];
        Paired oneByOne;
        if (runs("one")) {
            oneByOne = Measure(lib, Workload::OneByOne, pingPong, frames);
            std::snprintf(name, sizeof name, "%s CAN %s, one-by-one", lib.label,
                          old ? "confirmed write + echo" : "queue + transmit indication");
            PrintRate(name, oneByOne, "raw ping-pong", "(>= 0.5)");
        }
        if (runs("batched")) {
            const Paired p = Measure(
                lib, Workload::Batched, [&rawCan](int n) { return rawCan.Pipelined(n); }, frames * 2);
            std::snprintf(name, sizeof name, "%s CAN %d per call, then read back", lib.label, kBatch);
            PrintRate(name, p, "raw pipelined", old ? "" : "(>= 0.5)");
        }
        if (runs("iso")) {
            const Paired p = Measure(
                lib, Workload::Iso15765, [&rawIso](int n) { return rawIso.PingPong(n); },
                std::max(kBatch, frames / 10));
            std::snprintf(name, sizeof name, "%s ISO 15765 request and answer", lib.label);
            PrintRoundTrip(name, p, "(<= 2)");
        }
        if (old && runs("logged")) {
            const Paired p = Measure(lib, Workload::OneByOneLogged, pingPong, frames / 4);
            std::snprintf(name, sizeof name, "%s CAN one-by-one, log file on", lib.label);
            PrintRate(name, p, "raw ping-pong", "");
            if (p.ok && oneByOne.ok)
                std::printf("%-46s %9.1f us per frame\n", "   the log file's cost",
                            p.libraryMicros() - oneByOne.libraryMicros());
        }
        if (runs("idle")) {
            const std::unique_ptr<Session> session = lib.open(Workload::Idle);
            std::snprintf(name, sizeof name, "%s idle: open device, connected channel", lib.label);
            PrintIdle(name, IdleDevice(session.get(), std::chrono::seconds(5)));
        }
    }
    return 0;
}
