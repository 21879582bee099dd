#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/SharedText.h"

namespace pelloran32 {

class CUSBDevice;

// A text shared between the exports' threads and the device threads.
using SharedText = common::SharedText;

// Internal transport codes (the settings' TransferType maps onto these).
enum TransportKind : int {
    kTransportSerial = 0,
    kTransportUsb = 1,
    kTransportBluetooth = 2,
    kTransportTcpQuiet = 3,  // TCP transport that opens without connecting
    kTransportTcp = 4,
};

// Library-wide state of the 04.04 library, created with the library and
// shared by the exports, the device objects and the protocol layer.

// Stop request for the queue threads and the waiting calls.
extern std::atomic<bool> GlobalStop;
// An open has started and no close followed.
extern std::atomic<bool> LibraryOpen;
extern std::atomic<int> TransportCode;
// IPv4 address in network byte order, or the low and high words of a
// Bluetooth address.
extern std::atomic<uint32_t> BoxAddress;
extern std::atomic<uint32_t> BoxAddressEx;
extern SharedText PortName;
extern SharedText RotatingLogPath;
extern std::atomic<bool> LogToFile;
extern std::atomic<bool> ConsoleOutput;
extern std::atomic<bool> RemoteDiagnosis;
extern std::atomic<bool> BoxModelFlag;
extern SharedText BoxModelText;
extern std::atomic<bool> FirmwareAtLeastV2312;
// The firmware version the box of the open session reported; empty before a
// read of the session succeeded.
extern SharedText FirmwareVersionCache;
extern std::atomic<bool> CanPins614InUse;
extern std::atomic<bool> SecondCanInUse;
// Decimal values of the box serial's characters 1-5 and 6-12, kept by the
// box identity reads; 0 before any read.
extern std::atomic<int32_t> SerialHighPart;
extern std::atomic<int32_t> SerialLowPart;
// The box serial text the identity reads stored last; empty before any read.
extern SharedText BoxSerialText;
// DoIP on the box's Ethernet port: 1 on, 0 off. Chosen by the Ethernet
// channel's connect, reported back to the box when that channel closes.
extern std::atomic<int32_t> DoipMode;
// Listening socket of the local responder, -1 when none.
extern std::atomic<int> ResponderSocket;
// The USB enumerator, only with the USB transport: created at load, deleted at unload; read by
// scans on the application's thread.
extern CUSBDevice* UsbEnumerator;

// Writes the integer setting "Loader".
void SetLoaderFlag(int value);

// Library-wide 8-bit frame counter of the firmware-update code: returns the
// current value (0 at load), then increments it, wrapping from 255 to 0.
uint8_t NextFrameCounter();

}  // namespace pelloran32
