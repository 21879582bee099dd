#pragma once

// What the transport tests of the 05.00 library share: the device's place
// (an owner that records what the transport delivers) and a pusher that
// keeps the box simulator streaming while a test ends a transport.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "passthru0500/base/BoxFrameCodec.h"
#include "passthru0500/base/INioCallback.h"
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

// Records every chunk; runs while its workers would (running set).
class RecordingOwner : public pelloran50::INioCallback {
public:
    RecordingOwner() { SetRunning(true); }

    void OnReceive(const uint8_t* data, uint16_t length) override {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Bytes.insert(m_Bytes.end(), data, data + length);
            ++m_Calls;
            if (length > m_MaxChunk)
                m_MaxChunk = length;
        }
        m_Changed.notify_all();
    }
    void OnReceiveExe(const uint8_t* data, uint16_t length) override {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_ExeBytes.insert(m_ExeBytes.end(), data, data + length);
        }
        m_Changed.notify_all();
    }

    bool WaitForBytes(size_t count, std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_Bytes.size() >= count; });
    }
    bool WaitForExeBytes(size_t count, std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_ExeBytes.size() >= count; });
    }
    Bytes Received() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Bytes;
    }
    Bytes ExeReceived() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_ExeBytes;
    }
    size_t Calls() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls;
    }
    size_t MaxChunk() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_MaxChunk;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Bytes.clear();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    Bytes m_Bytes;
    Bytes m_ExeBytes;
    size_t m_Calls = 0;
    size_t m_MaxChunk = 0;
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

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace transporttest
