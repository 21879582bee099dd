#pragma once

#include <cstdint>
#include <string>

#include "Kestrune/connection/SocketConnection.h"

namespace kestrune {

// An RFCOMM connection to the box's serial-port service, through the
// process's RFCOMM connector (platform/RfcommConnector.h).
class BluetoothConnection : public SocketConnection {
public:
    // `address`: the box's Bluetooth address as a hexadecimal number, with or
    // without "0x" ("0x001122334455" is the device 00:11:22:33:44:55).
    explicit BluetoothConnection(const std::string& address);
    ~BluetoothConnection() override;

    // Blocks for the connector's search and connect; false when it fails,
    // with the warning "connect bluetooth err, errCode : %d" for the first
    // failure after a success (or after construction).
    bool Connect() override;
    void Close() override;
    int type() const override { return kConnectionBluetooth; }

    const std::string& address() const { return m_Address; }
    // The address text as a number; 0 for a text that is not one.
    static uint64_t parseAddress(const std::string& address);

private:
    const std::string m_Address;
    bool m_FailureLogged = false;  // the current run of failed connects was logged
};

}  // namespace kestrune
