#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// A box paired over Bluetooth is addressed by one 64-bit number, as the settings store it: the low
// 32 bits are the "Addr" setting, the high 32 bits "AddrEx". Only the low 48 bits count; they are the
// Bluetooth device address read as a big-endian number, so the address printed "00:11:22:33:44:55" is
// 0x0000001122334455 (Addr 0x22334455, AddrEx 0x00000011).
//
// BlueZ keeps a device address least significant byte first: bdaddr_t.b[0] holds bits 0-7 (0x55 in
// the example) and b[5] bits 40-47 (0x00). BluetoothAddressBytes returns the bytes in that order.
std::array<uint8_t, 6> BluetoothAddressBytes(uint64_t address);

// The address as BlueZ prints it, most significant byte first: "00:11:22:33:44:55".
std::string BluetoothAddressText(uint64_t address);

// Opens a connected RFCOMM stream socket to the serial-port service of a box.
class RfcommConnector {
public:
    virtual ~RfcommConnector() = default;

    // Connects to the box at `address` (see above). Blocks until connected or failed, at most for the
    // connector's time-outs. On success returns a connected stream socket in blocking mode with
    // close-on-exec set; the caller owns it and closes it. On failure returns -1 and sets `error` to an
    // errno value: EINVAL for the address 0, ETIMEDOUT when a time-out expired, ECONNREFUSED when the
    // device offers no serial-port service, or what the socket layer reported (EAFNOSUPPORT where
    // there is no Bluetooth stack, EHOSTDOWN, EHOSTUNREACH, ...). Never throws.
    virtual int Connect(uint64_t address, int& error) = 0;
};

// The real connector over BlueZ: an SDP search for the serial-port profile's record on the device
// gives the RFCOMM channel, then the stream socket connects to that channel.
class BluezRfcommConnector : public RfcommConnector {
public:
    struct Timeouts {
        std::chrono::milliseconds sdpConnect{10000};  // the L2CAP connection to the device's SDP server
        std::chrono::milliseconds sdpReply{10000};    // each send/receive of the SDP search
        std::chrono::milliseconds rfcommConnect{15000};
    };

    BluezRfcommConnector() = default;
    explicit BluezRfcommConnector(const Timeouts& timeouts) : m_Timeouts(timeouts) {}

    int Connect(uint64_t address, int& error) override;

    // The RFCOMM channel (1-30) of the serial-port service at `address`, found by SDP; -1 with `error`
    // set (as for Connect) when there is none or the search fails. Blocks at most for the SDP time-outs.
    int FindSerialPortChannel(uint64_t address, int& error);

private:
    Timeouts m_Timeouts;
};

// The connector the program uses: the one installed for testing when there is one, else a process-wide
// BluezRfcommConnector. Thread-safe; the returned pointer keeps the connector alive while it is used.
std::shared_ptr<RfcommConnector> CurrentRfcommConnector();

// Installs `connector` for this process (tests plug in a fake that hands out one end of a socketpair);
// nullptr restores the real connector.
void SetRfcommConnectorForTesting(std::shared_ptr<RfcommConnector> connector);

}  // namespace platform
