#pragma once

#include <mutex>
#include <string>

namespace kestrune {

// The device manager's knowledge of the attached box outside any task: the
// serial number last read, the serial port of the USB-serial adapter last
// found, and the questions the window and the tasks ask about them. One
// process-wide instance; its texts are read and written under a lock, so any
// thread may call it. The connection tests and the voltage read start with
// sessionCloseAll: run one at a time.
class DeviceContext {
public:
    static DeviceContext& instance();

    std::string serialNumber() const;
    void setSerialNumber(const std::string& serial);
    // The adapter's port (a tty path); "" until a search found one.
    std::string comPort() const;

    // Searches the adapter 0000:0002 (primary) or 045B:5310 (secondary) with
    // the serial scanner; when a port is found it becomes comPort(). Blocks
    // for the scanner's probes.
    bool findPrimarySerialPort();
    bool findSecondarySerialPort();
    // The primary search, and only when it finds nothing the secondary one.
    bool hasSerialAdapter();

    // The transport in effect: without a known USB box the settings file's
    // TransferType (1 reported as 3); with one, 0 when a serial adapter is
    // found, else 1.
    int getTransferType();
    // Opens a session of the type and asks the box 21 33, then 21 03 (2 s
    // each): true when it answered. 0, 1, 3 and 4 only; any other type is
    // false without a session. The session stays open.
    bool testConnection(unsigned transferType);
    // The voltage on connector pin 16 in volts (40 04 01 10), or 0 on any
    // failure. Closes all sessions when done.
    float readVoltage(int transferType);

    // The registered device name of the 04.04 library; "" without one.
    std::string readRegistryDeviceName() const;
    bool isWexoEdition() const;
    bool isMorvikEdition() const;
    bool isNeutralEdition() const { return false; }
    bool hasConnectStatusPage() const { return true; }
    bool hasConfigPages() const { return true; }
    // False for the families 4 to 8 and 10 of serialNumber().
    bool hasSystemUpgradePage() const;
    bool isFamily4Or5() const;

private:
    DeviceContext() = default;
    bool findSerialPort(int vid, int pid);

    mutable std::mutex m_Mutex;  // guards the two texts
    std::string m_SerialNumber;
    std::string m_ComPort;
};

// The device family of a serial number, 0 to 10; 10 for a serial that is not
// 12 characters long or matches no prefix of the letter-serial table, and for
// every serial when the program's prefix file is missing or broken
// (SerialPrefixes()).
int deviceFamilyOf(const std::string& serial);

}  // namespace kestrune
