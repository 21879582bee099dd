/*
 * Runs a serial port as request and reply. A write sets m_ReplyExpected, reads return 0 at once
 * until it is set, and the first successful read clears it. Connect has to come first, because
 * writeData does nothing on a closed port. Failed transfers return 0 and leave the connection
 * marked as open.
 */
#include "Kestrune/connection/SerialConnection.h"

namespace kestrune {
namespace {

constexpr uint32_t kWriteWaitMs = 1000;
constexpr uint32_t kReadWaitMs = 2000;

}  // namespace

SerialConnection::SerialConnection(const SerialSettings& settings) : m_Settings(settings) {}

SerialConnection::~SerialConnection() {
    Close();
}

bool SerialConnection::Connect() {
    if (m_Connected.load())
        return true;
    m_Port.Open(m_Settings.port, 115200, 8, common::kNoParity, common::kOneStopBit);
    m_Connected.store(m_Port.IsOpen());
    // The total limits grow with the request: reading into 200 bytes allows 5 * 200 + 1000 = 2000
    // ms, which equals kReadWaitMs, and writing 80 bytes allows 10 * 80 + 200 = 1000 ms, which
    // equals kWriteWaitMs.
    if (m_Connected.load())
        m_Port.SetTimeouts(50, 5, 1000, 10, 200);
    return m_Connected.load();
}

void SerialConnection::Close() {
    m_Port.Close();
    m_ReplyExpected.store(false);
    m_Connected.store(false);
}

int SerialConnection::writeData(const uint8_t* bytes, int count, bool) {
    if (!m_Connected.load() || bytes == nullptr || count <= 0)
        return 0;
    m_Port.Purge(common::kPurgeTxClear);
    uint32_t written = 0;
    const bool ok = m_Port.Write(bytes, static_cast<uint32_t>(count), &written, kWriteWaitMs);
    m_ReplyExpected.store(true);
    return ok ? static_cast<int>(written) : 0;
}

int SerialConnection::readData(uint8_t* buffer, int size) {
    if (!m_ReplyExpected.load() || buffer == nullptr || size <= 0)
        return 0;
    uint32_t count = 0;
    // A failed read leaves the flag set, so a later call can still collect a slow reply.
    if (!m_Port.Read(buffer, static_cast<uint32_t>(size), &count, kReadWaitMs))
        return 0;
    m_ReplyExpected.store(false);
    return static_cast<int>(count);
}

}  // namespace kestrune
