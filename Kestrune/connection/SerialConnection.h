#pragma once

#include <atomic>
#include <string>

#include "Kestrune/connection/DeviceConnection.h"
#include "common/OverlappedSerialPort.h"

namespace kestrune {

// The serial line of a session. Only the port is used to open it (always
// 115200 baud, 8 data bits, no parity, one stop bit); the other fields tell
// sessions apart.
struct SerialSettings {
    std::string port;  // a tty path, or a bare name under /dev
    int baudRate = 115200;
    int dataBits = 8;
    int parity = 0;
    int stopBits = 0;

    bool operator==(const SerialSettings&) const = default;
};

// A serial port of a USB-serial adapter. Request-driven: it reads only after
// a write, until one read brings bytes. Logs nothing.
class SerialConnection : public DeviceConnection {
public:
    explicit SerialConnection(const SerialSettings& settings);
    ~SerialConnection() override;

    // True at once when connected; otherwise opens the port (exclusively) and
    // sets its time-outs: read interval 50 ms, read total 5 ms per byte +
    // 1000 ms, write total 10 ms per byte + 200 ms.
    bool Connect() override;
    void Close() override;
    // Discards unsent output, writes the bytes (waiting at most 1000 ms) and
    // expects a reply: the bytes written, or 0.
    int writeData(const uint8_t* bytes, int count, bool secret = false) override;
    // 0 at once while no reply is expected; else one read of at most 2000 ms,
    // which ends 50 ms after the last byte came: the bytes read, or 0. Never
    // negative.
    int readData(uint8_t* buffer, int size) override;
    int type() const override { return kConnectionSerial; }

    const SerialSettings& settings() const { return m_Settings; }

private:
    const SerialSettings m_Settings;
    common::OverlappedSerialPort m_Port;
    std::atomic<bool> m_ReplyExpected{false};
};

}  // namespace kestrune
