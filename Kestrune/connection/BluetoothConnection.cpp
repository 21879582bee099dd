/*
 * Turns a hexadecimal device address into a connected RFCOMM socket, which the socket base class
 * then reads and writes. Connect drops any earlier socket, parses the address, asks the platform
 * connector for a descriptor and reports success only after switching it to non-blocking mode.
 * m_FailureLogged carries over between calls, so a row of failed attempts logs one warning until
 * the connector succeeds again.
 */
#include "Kestrune/connection/BluetoothConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "Kestrune/utils/LogUtils.h"
#include "common/SocketWait.h"
#include "platform/RfcommConnector.h"

namespace kestrune {

BluetoothConnection::BluetoothConnection(const std::string& address)
    : SocketConnection("BluetoothConnection"), m_Address(address) {}

BluetoothConnection::~BluetoothConnection() {
    Close();
}

uint64_t BluetoothConnection::parseAddress(const std::string& address) {
    std::size_t at = 0;
    if (address.size() >= 2 && address[0] == '0' && (address[1] == 'x' || address[1] == 'X'))
        at = 2;
    // Sixteen digits fill the 64 bits exactly, so the shifts below cannot push a digit out. A bare
    // "0x" has no digits and gives 0.
    if (at == address.size() || address.size() - at > 16)
        return 0;
    uint64_t value = 0;
    for (; at < address.size(); ++at) {
        const char c = address[at];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return 0;
        // Each digit moves the earlier ones up four bits: "1A" gives 1, then 16 | 10 = 26.
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    return value;
}

bool BluetoothConnection::Connect() {
    closeSocket();
    int error = 0;
    const int socket = platform::CurrentRfcommConnector()->Connect(parseAddress(m_Address), error);
    if (socket < 0) {
        if (!m_FailureLogged) {
            LogMessage(kLogWarn, __FILE__, __LINE__, "BluetoothConnection::Connect",
                       "connect bluetooth err, errCode : %d", error);
            m_FailureLogged = true;
        }
        return false;
    }
    m_FailureLogged = false;
    m_Socket = socket;
    if (!common::SetNonBlocking(m_Socket, true)) {
        closeSocket();
        return false;
    }
    m_Connected.store(true);
    return true;
}

void BluetoothConnection::Close() {
    closeSocket();
}

}  // namespace kestrune
