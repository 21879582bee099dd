#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kestrune/connection/DeviceConnection.h"
#include "Kestrune/connection/NetworkConnection.h"
#include "Kestrune/connection/SerialConnection.h"
#include "Kestrune/session/BoxFrame.h"

namespace kestrune {

// One conversation with one box over one connection: collects the bytes that
// arrive, cuts them into checked frames and keeps the frames, one per serial
// byte, until a waiting task takes the one it asked for (by command and
// sub-command). Shared between the session manager's table and the threads
// that use it; the manager serialises connect, read and write. Lock order:
// buffer mutex, then frame mutex.
class Session {
public:
    static constexpr int kStateNew = 0;
    static constexpr int kStateConnected = 1;
    static constexpr int kStateInvalid = 2;
    // Reads take blocks of this size.
    static constexpr std::size_t kReadBlock = 9216;

    explicit Session(const std::string& bluetoothAddress);
    explicit Session(const NetworkEndpoint& endpoint);
    explicit Session(const SerialSettings& settings);
    // A session over a connection made elsewhere (tests); its kind is the connection's type().
    explicit Session(std::unique_ptr<DeviceConnection> connection);
    // Closes the connection.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Connects (state 1, "connect successed.") or closes the connection again
    // ("connect fail, retry..", logged once per run of failures). False at
    // once without a connection, in state 2, or within kRetryPause of the
    // start of the last failed attempt. Blocks for the connection's connect.
    bool connect();
    // The least time from the start of a failed connect to the next one: a
    // port or radio that is missing fails at once and would otherwise be
    // tried in every pass of the loop.
    static constexpr std::chrono::milliseconds kRetryPause{500};
    // Closes the connection; the state stays.
    void disconnect();
    bool isConnected() const;

    // Reads what the connection has, in blocks, as long as a block comes back
    // full. The bytes read (0: none), or -1 when not connected or a read
    // failed; a failed read makes the session invalid (state 2), and the bytes
    // read before it are kept.
    int readData();
    // Cuts the next frame out of the received bytes and stores it under its
    // serial byte (replacing an earlier one), waking the waiters: 0; -1 when
    // no complete frame is there.
    int parseFrame();
    // Finds the first complete valid frame in the received bytes and cuts it
    // out: 0, or -1. Bytes that cannot start a frame before it are dropped
    // (so is a sync pair announcing more than kMaxFrameSize bytes); a frame
    // not complete yet stays for the next read (cutFrame). The caller holds
    // the buffer mutex (parseFrame does).
    int extractFrame(BoxFrame& frame);
    // Waits at most timeoutMs for a stored frame with this command and
    // sub-command, then moves the one with the lowest serial byte into
    // `frame`: 0; -1 when none came in time. Other frames stay stored.
    int waitFrame(BoxFrame& frame, uint8_t command, uint8_t subCommand, int timeoutMs);
    // Writes the whole frame: the connection's result (bytes written, 0 or -1).
    int writeFrame(const BoxFrame& frame);
    // True while frames wait in the store.
    bool hasPendingData();

    int state() const { return m_State.load(); }
    int kind() const { return m_Kind; }
    const std::string& bluetoothAddress() const { return m_BluetoothAddress; }
    const NetworkEndpoint& networkEndpoint() const { return m_NetworkEndpoint; }
    const SerialSettings& serialSettings() const { return m_SerialSettings; }
    // The connection's descriptor to wait on (-1: none).
    int pollFd() const;

private:
    std::atomic<int> m_State{kStateNew};
    const int m_Kind;
    const SerialSettings m_SerialSettings;
    const std::string m_BluetoothAddress;
    const NetworkEndpoint m_NetworkEndpoint;
    std::unique_ptr<DeviceConnection> m_Connection;
    // Connect attempts, made only by the session loop (under the manager mutex).
    std::chrono::steady_clock::time_point m_NextAttempt{};
    bool m_FailureLogged = false;

    std::mutex m_BufferMutex;  // guards the receive buffer
    std::vector<uint8_t> m_Buffer;

    std::mutex m_FrameMutex;  // guards the frame store
    std::condition_variable m_FrameStored;
    std::map<uint8_t, BoxFrame> m_Frames;  // by serial byte
};

}  // namespace kestrune
