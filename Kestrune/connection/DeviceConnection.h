#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrune {

// Kinds of connection (DeviceConnection::type), also the kinds of session.
inline constexpr int kConnectionNetwork = 0;
inline constexpr int kConnectionBluetooth = 1;
inline constexpr int kConnectionSerial = 2;

// The byte pipe of one box session: a Bluetooth RFCOMM socket, a TCP or UDP
// socket, or a serial port. Knows nothing of frames. Used by one thread at a
// time (the session manager serialises every use); isConnected may be asked
// from any thread.
class DeviceConnection {
public:
    virtual ~DeviceConnection() = default;
    DeviceConnection() = default;
    DeviceConnection(const DeviceConnection&) = delete;
    DeviceConnection& operator=(const DeviceConnection&) = delete;

    // Opens the transport; true when connected. A closed connection may be
    // connected again.
    virtual bool Connect() = 0;
    // Releases the transport; not connected afterwards.
    virtual void Close() = 0;
    // Writes the bytes: the count written, 0, or -1 (a socket error, which also
    // closes the connection). `secret`: the bytes after the first nine (the
    // frame header up to the sub-command) must not reach the log.
    virtual int writeData(const uint8_t* bytes, int count, bool secret = false) = 0;
    // Reads at most size bytes: the count, 0 when nothing is there now (or the
    // peer closed a socket, which closes the connection), or -1 (a socket
    // error, which closes the connection).
    virtual int readData(uint8_t* buffer, int size) = 0;
    bool isConnected() const { return m_Connected.load(); }
    virtual int type() const = 0;
    // A descriptor that turns readable when readData has something to do; -1
    // when there is none (not connected, or a transport read by time-outs).
    virtual int pollFd() const { return -1; }

protected:
    std::atomic<bool> m_Connected{false};
};

// Two lower-case hexadecimal digits per byte, no separators.
std::string toHexText(const uint8_t* bytes, std::size_t count);

}  // namespace kestrune
