#pragma once

// What the transport tests of the 05.00 library share: the device's place
// (an owner that records what the transport delivers) and a pusher that
// keeps the box simulator streaming while a test ends a transport.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "passthru0500/base/BoxFrameCodec.h"
#include "passthru0500/base/INioCallback.h"
#include "tests/support/ByteRecorder.h"
#include "tests/support/ProcessProbes.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Frame.h"

namespace transporttest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The read-box-mode request and its reply, as the frame format documents them.
inline const Bytes kRequest = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x14, 0x3F};
inline const Bytes kReply = {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7F};

// Has the simulator answer the read-box-mode request with kReply.
inline void AnswerReadBoxMode(boxsim::BoxSimulator& sim) {
    sim.SetHandler(0x21, 0x14, [](const boxsim::Frame& request) {
        return std::vector<boxsim::Frame>{boxsim::Reply(request)};
    });
}

// Records every chunk, and apart the executable chunks; runs while its
// workers would (running set).
class RecordingOwner : public pelloran50::INioCallback, public testsupport::ByteRecorder {
public:
    RecordingOwner() { SetRunning(true); }

    void OnReceive(const uint8_t* data, uint16_t length) override {
        m_LastThread.store(std::this_thread::get_id());
        Record(data, length);
    }
    // The thread of the last delivery.
    std::thread::id LastThread() const { return m_LastThread.load(); }
    void OnReceiveExe(const uint8_t* data, uint16_t length) override { m_Exe.Record(data, length); }

    bool WaitForExeBytes(size_t count, std::chrono::milliseconds timeout = 3000ms) {
        return m_Exe.WaitForBytes(count, timeout);
    }
    Bytes ExeReceived() const { return m_Exe.Received(); }

private:
    testsupport::ByteRecorder m_Exe;
    std::atomic<std::thread::id> m_LastThread{};
};

// The frames the simulator's own decoder finds in `bytes`.
inline std::vector<boxsim::Frame> Frames(const Bytes& bytes) {
    boxsim::Decoder decoder;
    return decoder.Feed(bytes.data(), bytes.size());
}

// Pushes box frames to every connection of the simulator, about 16 KB per
// millisecond, until destroyed.
class Pusher {
public:
    explicit Pusher(boxsim::BoxSimulator& sim) {
        Bytes chunk;
        for (int i = 0; i < 1600; ++i)
            chunk.insert(chunk.end(), kReply.begin(), kReply.end());
        m_Thread = std::thread([this, &sim, chunk] {
            while (!m_Stop.load()) {
                sim.SendRaw(chunk);
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~Pusher() {
        m_Stop.store(true);
        m_Thread.join();
    }

private:
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

using testsupport::WaitUntil;

}  // namespace transporttest
