#pragma once

#include <cstdint>
#include <string>

namespace pelloran50 {

// The settings this library works with, read from the shared settings file
// by LoadStartupSettings and read back through the getters below by every
// thread (no getter blocks). Before the first load they hold: transfer type
// 1, compensations 50/100/100 ms, Addr 192.168.100.1, AddrEx 0, empty texts.

// Internal transfer types: the transport a device of this library uses.
enum TransferType : int32_t {
    kTransferSerial = 0,     // serial port
    kTransferBluetooth = 2,  // Bluetooth RFCOMM
    kTransferNone = 3,       // no transport: no device is created
    kTransferTcp = 4,        // TCP to Addr
};

// The internal transfer type of a stored TransferType (read as unsigned):
// 0 serial, 2 and 4 Bluetooth (this library has no USB bulk transport), 3
// none, every other value, the absent key's -1 included, TCP.
int32_t TransferTypeFromSetting(int32_t storedTransferType);

// (Re)loads every setting: creates the settings file with its defaults when it
// is missing (an existing file is never completed), maps TransferType, sets
// the log switches (an absent Printf or LogFile counts as on), names a new log
// file, then lets a box plugged in on USB override the transport and address.
// Runs at load and before each device open; blocks for the file reads and a
// walk of the USB device list (milliseconds). Logs nothing.
void LoadStartupSettings();

int32_t GetTransferType();
// Receive time-out compensations of the channels' reads, in milliseconds.
int32_t GetUsbRxTimeoutComp();
int32_t GetWifiRxTimeoutComp();
int32_t GetBtRxTimeoutComp();
// The box address: an IPv4 address in network byte order (16777343 is
// 127.0.0.1), or the low 32 bits of a Bluetooth address; 0xFFFFFFFF when the
// setting is absent.
uint32_t GetAddrSetting();
// The high 32 bits of a Bluetooth address.
uint32_t GetAddrExSetting();
// A tty device path or a bare device name; "" when none is set.
std::string GetSerialPortSetting();
// The file that the rotating log opens at load:
// <LogFilePath>/J2534_LOG_<time stamp>.txt, LogFilePath mapped like every
// "C:\Kestrune" path.
std::string GetLogFilePath();

}  // namespace pelloran50
