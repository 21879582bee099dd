#pragma once

#include <string>

#include "Kestrune/connection/DeviceConnection.h"

namespace kestrune {

// What the Bluetooth and network connections share: a non-blocking stream or
// datagram socket, read and written with the same results and log lines.
class SocketConnection : public DeviceConnection {
public:
    ~SocketConnection() override;

    int writeData(const uint8_t* bytes, int count, bool secret = false) override;
    int readData(uint8_t* buffer, int size) override;
    int pollFd() const override { return m_Socket; }

protected:
    // `className` names the functions in log lines ("NetworkConnection").
    explicit SocketConnection(const char* className) : m_ClassName(className) {}
    // Closes the socket; not connected.
    void closeSocket();
    // Whether a write of `count` bytes logs them in hexadecimal; otherwise only its size.
    virtual bool logsBytesOf(int count) const;

    int m_Socket = -1;

private:
    std::string function(const char* method) const;

    const char* const m_ClassName;
};

}  // namespace kestrune
