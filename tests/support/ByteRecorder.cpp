/*
 * Collects chunks from a delivering thread and lets a test wait for them, with one mutex guarding
 * all the state. Take and Clear empty only the bytes, so a later wait counts from zero while the
 * chunk count and largest size carry on.
 */
#include "tests/support/ByteRecorder.h"

#include <algorithm>

namespace testsupport {

void ByteRecorder::Record(const uint8_t* bytes, std::size_t count) {
    // Copied under the lock and run after it, so a hook may call back into the recorder without
    // deadlock, and SetHook may replace it meanwhile.
    std::function<void(std::size_t)> hook;
    std::size_t total = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (bytes != nullptr)
            m_Bytes.insert(m_Bytes.end(), bytes, bytes + count);
        // A null chunk adds no bytes but still counts as a call.
        ++m_Calls;
        m_MaxChunk = std::max(m_MaxChunk, count);
        hook = m_Hook;
        total = m_Bytes.size();
    }
    m_Changed.notify_all();
    if (hook)
        hook(total);
}

bool ByteRecorder::WaitForBytes(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, timeout, [&] { return m_Bytes.size() >= count; });
}

std::vector<uint8_t> ByteRecorder::Received() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Bytes;
}

std::vector<uint8_t> ByteRecorder::Take() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<uint8_t> bytes;
    bytes.swap(m_Bytes);
    return bytes;
}

void ByteRecorder::Clear() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Bytes.clear();
}

std::size_t ByteRecorder::Calls() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Calls;
}

std::size_t ByteRecorder::MaxChunk() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_MaxChunk;
}

void ByteRecorder::SetHook(std::function<void(std::size_t total)> hook) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Hook = std::move(hook);
}

}  // namespace testsupport
