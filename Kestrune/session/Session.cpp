/*
 * Turns the byte stream of a Bluetooth, network or serial connection into frames that callers wait
 * for by command. readData appends to m_Buffer, parseFrame cuts one frame out and files it in
 * m_Frames under its serial, and waitFrame removes a match. Buffer and frame store have separate
 * mutexes, the buffer's taken first where both are needed, so a waiting caller does not block
 * reading. A read error makes the session invalid, and connect refuses while it is.
 */
#include "Kestrune/session/Session.h"

#include <algorithm>
#include <chrono>

#include "Kestrune/connection/BluetoothConnection.h"
#include "Kestrune/utils/LogUtils.h"

namespace kestrune {

Session::Session(const std::string& bluetoothAddress)
    : m_Kind(kConnectionBluetooth),
      m_BluetoothAddress(bluetoothAddress),
      m_Connection(std::make_unique<BluetoothConnection>(bluetoothAddress)) {
    m_Buffer.reserve(kReadBlock);
}

Session::Session(const NetworkEndpoint& endpoint)
    : m_Kind(kConnectionNetwork),
      m_NetworkEndpoint(endpoint),
      m_Connection(std::make_unique<NetworkConnection>(endpoint)) {
    m_Buffer.reserve(kReadBlock);
}

Session::Session(const SerialSettings& settings)
    : m_Kind(kConnectionSerial),
      m_SerialSettings(settings),
      m_Connection(std::make_unique<SerialConnection>(settings)) {
    m_Buffer.reserve(kReadBlock);
}

// Accepts null: the kind falls back to network, and connect, readData and writeFrame report
// failure. The type is read before the pointer is moved, so m_Kind must be declared ahead of
// m_Connection.
Session::Session(std::unique_ptr<DeviceConnection> connection)
    : m_Kind(connection ? connection->type() : kConnectionNetwork), m_Connection(std::move(connection)) {
    m_Buffer.reserve(kReadBlock);
}

Session::~Session() {
    if (m_Connection)
        m_Connection->Close();
}

bool Session::connect() {
    if (!m_Connection || m_State.load() == kStateInvalid)
        return false;
    const auto started = std::chrono::steady_clock::now();
    // Inside the pause the call returns at once without an attempt, so connect can be polled in a
    // loop.
    if (started < m_NextAttempt)
        return false;
    if (m_Connection->Connect()) {
        m_State.store(kStateConnected);
        m_FailureLogged = false;
        LogMessage(kLogInfo, __FILE__, __LINE__, "Session::connect", "connect successed.");
        return true;
    }
    // Only the first failure of a series is logged; a success rearms the message.
    if (!m_FailureLogged) {
        LogMessage(kLogWarn, __FILE__, __LINE__, "Session::connect", "connect fail, retry..");
        m_FailureLogged = true;
    }
    m_Connection->Close();
    // Counted from the attempt's start: a TCP attempt that waited out its own
    // pause goes again at once.
    m_NextAttempt = started + kRetryPause;
    return false;
}

void Session::disconnect() {
    if (m_Connection)
        m_Connection->Close();
}

bool Session::isConnected() const {
    return m_Connection && m_Connection->isConnected();
}

int Session::pollFd() const {
    return m_Connection ? m_Connection->pollFd() : -1;
}

int Session::readData() {
    std::lock_guard<std::mutex> lock(m_BufferMutex);
    if (!isConnected())
        return -1;
    std::vector<uint8_t> block(kReadBlock);
    int total = 0;
    for (;;) {
        const int got = m_Connection->readData(block.data(), static_cast<int>(block.size()));
        if (got < 0) {
            m_State.store(kStateInvalid);
            // Bytes that arrived before the error are still reported, so the caller can parse
            // them; the state is already invalid by then.
            return total > 0 ? total : -1;
        }
        if (got == 0)
            break;
        m_Buffer.insert(m_Buffer.end(), block.begin(), block.begin() + got);
        total += got;
        // A block that was not filled means the waiting bytes are used up; a full one may have
        // more behind it.
        if (static_cast<std::size_t>(got) < block.size())
            break;
    }
    return total;
}

// The caller must hold m_BufferMutex.
int Session::extractFrame(BoxFrame& frame) {
    return cutFrame(m_Buffer, frame) ? 0 : -1;
}

int Session::parseFrame() {
    std::lock_guard<std::mutex> lock(m_BufferMutex);
    if (m_Buffer.size() < kFrameMinSize)
        return -1;
    BoxFrame frame;
    // Takes one frame per call, so after a large read the caller repeats until -1.
    if (extractFrame(frame) != 0)
        return -1;
    // Read before the move below empties the frame.
    const uint8_t serial = frame.serial();
    {
        std::lock_guard<std::mutex> frames(m_FrameMutex);
        // A frame with the same serial that nobody has collected is replaced.
        m_Frames[serial] = std::move(frame);
    }
    // Wakes all waiters, since each looks for its own command and a single wake-up could reach the
    // wrong one.
    m_FrameStored.notify_all();
    LogMessage(kLogInfo, __FILE__, __LINE__, "Session::parseFrame", "insert frame serial : %02x", serial);
    return 0;
}

int Session::waitFrame(BoxFrame& frame, uint8_t command, uint8_t subCommand, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_FrameMutex);
    auto match = m_Frames.end();
    const auto found = [&] {
        for (auto it = m_Frames.begin(); it != m_Frames.end(); ++it) {
            if (it->second.command() == command && it->second.subCommand() == subCommand) {
                match = it;
                return true;
            }
        }
        return false;
    };
    // The predicate is tested before any waiting, so a stored frame is returned at once and a
    // timeout of 0 or less is a single look. The iterator it sets stays valid because the lock is
    // held until the erase.
    if (!m_FrameStored.wait_for(lock, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0), found))
        return -1;
    frame = std::move(match->second);
    m_Frames.erase(match);
    return 0;
}

int Session::writeFrame(const BoxFrame& frame) {
    if (!m_Connection)
        return -1;
    // Data length + 10 is the whole frame, 15 for 5 data bytes; the minimum keeps an empty frame
    // at 0.
    const std::size_t size =
        std::min<std::size_t>(frame.size(), static_cast<std::size_t>(frame.dataLength()) + 10);
    const int result =
        m_Connection->writeData(frame.bytes().data(), static_cast<int>(size), frame.carriesSecret());
    if (result < 1) {
        LogMessage(kLogWarn, __FILE__, __LINE__, "Session::writeFrame",
                   "write frame failed, cmd : %d, subcmd:%d", frame.command(), frame.subCommand());
    }
    return result;
}

// Counts parsed frames only, not raw bytes in m_Buffer. Taking the buffer mutex first waits for a
// parseFrame in progress, so its frame is included.
bool Session::hasPendingData() {
    std::lock_guard<std::mutex> lock(m_BufferMutex);
    std::lock_guard<std::mutex> frames(m_FrameMutex);
    return !m_Frames.empty();
}

}  // namespace kestrune
