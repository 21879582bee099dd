#pragma once

// The box's answers to the device manager's UDP discovery probes (21 33 and
// 2C 2A), for tests: a UDP socket on a loopback address (127.0.0.0/8 only)
// and port, one thread that answers every datagram it gets and records it. By default the datagram is decoded
// as a box frame and answered as the BoxModel answers that request (61 33 serial information, 6C 2A
// identity); a test may answer with any bytes instead (short, malformed or foreign answers). Thread-safe.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/boxsim/BoxModel.h"

namespace boxsim {

class ProbeResponder {
public:
    using Bytes = std::vector<uint8_t>;
    // The datagrams to send back for one received datagram (none: silence).
    using Answer = std::function<std::vector<Bytes>(const Bytes& datagram)>;

    // `address` must be a numeric 127.0.0.0/8 address; it may be the
    // broadcast address of a loopback subnet (127.0.0.255).
    ProbeResponder(std::string address, uint16_t port, Answer answer = nullptr);
    ~ProbeResponder();  // Stop()
    ProbeResponder(const ProbeResponder&) = delete;
    ProbeResponder& operator=(const ProbeResponder&) = delete;

    // Binds and starts the thread; false with a reason for a non-loopback
    // address or a port that cannot be bound.
    bool Start(std::string* error = nullptr);
    void Stop();

    // Every datagram received, in order.
    std::vector<Bytes> Received() const;

    // The BoxModel's answers to the frames of a datagram.
    static Answer ModelAnswer(BoxModel model);

private:
    void Run();

    const std::string m_Address;
    const uint16_t m_Port;
    const Answer m_Answer;
    int m_Socket = -1;
    int m_Wake = -1;
    std::thread m_Thread;
    mutable std::mutex m_Mutex;  // guards m_Received
    std::vector<Bytes> m_Received;
};

}  // namespace boxsim
