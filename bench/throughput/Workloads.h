#pragma once

// What the throughput bench asks of each library: a session with the box
// simulator on loopback TCP, the library loaded with dlopen, its device open
// and the channel of one workload connected, driven through the exports.
// Each library has its own translation unit, because the two J2534 headers
// cannot be included in one.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace throughput {

enum class Workload {
    // One CAN frame per call, its confirmation read back before the next
    // (04.04: a write with the transmit confirmation wait and the loopback
    // echo; 05.00: a queued message and its transmit indication).
    OneByOne,
    // kBatch CAN frames per call, then their echoes or indications read back.
    Batched,
    // An ISO 15765 request (22 F1 90) and the simulated ECU's answer.
    Iso15765,
    // A CAN channel connected and nothing asked.
    Idle,
    // OneByOne with the library's log file on.
    OneByOneLogged,
};

inline constexpr int kBatch = 100;

// Box-protocol bytes on the wire per unit of work, for raw baselines of the
// same size: a CAN request and its confirmation, an ISO 15765 request and
// its answer.
struct WireSizes {
    size_t canRequest;
    size_t canReply;
    size_t isoRequest;
    size_t isoReply;
};

// A library's session: the simulator with its box, the library loaded and
// its device open with the workload's channel connected.
class Session {
public:
    explicit Session(Workload workload) : m_Workload(workload) {}
    virtual ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the device and connects the channel; false when either fails.
    virtual bool Connect() = 0;
    // Runs `units` of the workload (frames, or round trips for ISO 15765;
    // a multiple of kBatch for Batched). False when a call failed.
    bool Run(int units) {
        switch (m_Workload) {
            case Workload::OneByOne:
            case Workload::OneByOneLogged:
                return OneByOne(units);
            case Workload::Batched:
                return Batched(units);
            case Workload::Iso15765:
                return Iso15765(units);
            case Workload::Idle:
                return true;
        }
        return false;
    }

protected:
    virtual bool OneByOne(int frames) = 0;
    virtual bool Batched(int frames) = 0;
    virtual bool Iso15765(int rounds) = 0;

    const Workload m_Workload;
};

// A connected session of the library's class; null (with the reason on
// standard error) when it does not connect.
template <class LibrarySession>
std::unique_ptr<Session> OpenConnected(Workload workload, const char* label) {
    auto session = std::make_unique<LibrarySession>(workload);
    if (session->Connect())
        return session;
    std::fprintf(stderr, "%s: the device or its channel did not open\n", label);
    return nullptr;
}

// Null (with the reason on standard error) when the device does not open or
// the channel does not connect.
std::unique_ptr<Session> OpenPelloran32(Workload workload);
std::unique_ptr<Session> OpenPelloran50(Workload workload);

WireSizes Pelloran32WireSizes();
WireSizes Pelloran50WireSizes();

}  // namespace throughput
