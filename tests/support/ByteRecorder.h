#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace testsupport {

// What a transport under test delivers to its owner, chunk by chunk. A test's
// owner (the library's receive callback) passes every chunk to Record; the
// test waits for bytes without sleeping. Any thread may record and read.
class ByteRecorder {
public:
    // Appends one chunk, wakes the waiters, then runs the hook (if any) with
    // the total recorded so far, outside the lock.
    void Record(const uint8_t* bytes, std::size_t count);

    // Waits until at least `count` bytes are recorded; false at the time-out.
    bool WaitForBytes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

    std::vector<uint8_t> Received() const;
    // The bytes recorded so far; the record starts empty again.
    std::vector<uint8_t> Take();
    void Clear();
    // How many chunks came, and the largest one.
    std::size_t Calls() const;
    std::size_t MaxChunk() const;
    // Runs on the recording thread after each chunk, with the total so far.
    void SetHook(std::function<void(std::size_t total)> hook);

private:
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<uint8_t> m_Bytes;
    std::size_t m_Calls = 0;
    std::size_t m_MaxChunk = 0;
    std::function<void(std::size_t)> m_Hook;
};

}  // namespace testsupport
