#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelloran32 {

// A box on USB and its two bulk pipes.
inline constexpr uint16_t kBoxUsbVendorId = 0x0525;
inline constexpr uint16_t kBoxUsbProductId = 0xA4A6;
inline constexpr uint8_t kBoxUsbInPipe = 0x81;
inline constexpr uint8_t kBoxUsbOutPipe = 0x01;

// One USB device as the backend lists it.
struct UsbDeviceInfo {
    uint16_t VendorId = 0;
    uint16_t ProductId = 0;
    uint8_t BusNumber = 0;
    uint8_t DeviceAddress = 0;  // the device's address on its bus
    std::string PortPath;       // bus and port chain as sysfs names the device: "1-1.2"
    std::string SerialText;     // the device's serial-number text, "" when it has none
    std::string Description;    // the device's product text, "" when it has none
    // Tells devices apart: "USB\VID_0525&PID_A4A6\" followed by the serial text, or by the port
    // path for a device without one.
    std::string DeviceId;
    bool Connected = true;  // the device was present when it was listed
};

// How a device's streams run.
struct UsbStreamSettings {
    uint8_t InPipe = kBoxUsbInPipe;
    size_t ReadTransferSize = 4096;
    int PendingReads = 64;  // read transfers kept submitted at once
    // Bounds each read transfer; a transfer that ends by it hands over what it got and is submitted
    // again.
    std::chrono::milliseconds ReadTimeout{1000};
    uint8_t OutPipe = kBoxUsbOutPipe;
    size_t WriteTransferSize = 4096;
    int PendingWrites = 3;  // write transfers in flight at once; later bytes wait in a queue
    // Bytes a write may leave waiting at most; a write beyond it is refused.
    size_t MaxQueuedWriteBytes = 1024 * 1024;
};

// Called with the bytes of each finished read transfer, in the order the device sent them, on the
// backend's event thread. It must not stop or destroy the link it is called from.
using UsbReadHandler = std::function<void(const uint8_t* bytes, int count)>;

// One opened device with its read stream (bulk IN) and write stream (bulk OUT).
class UsbDeviceLink {
public:
    // Stops the streams (as Stop) and releases the device.
    virtual ~UsbDeviceLink() = default;

    // Starts the write stream, then the read stream, which keeps settings.PendingReads transfers
    // submitted until Stop. False when a transfer cannot be submitted or the streams ran already;
    // the caller then destroys the link. Does not block.
    virtual bool StartStreams(const UsbStreamSettings& settings, UsbReadHandler onRead) = 0;
    // Queues bytes for the OUT pipe and returns the count queued, or 0 when refused (streams not
    // running, device gone, queue full, no bytes). Never waits for the device.
    virtual int32_t Write(const uint8_t* bytes, int32_t length) = 0;
    // Cancels every transfer and waits until each has come back; no handler call runs once it
    // returns. Queued bytes are dropped. Not from the event thread (inside the read handler).
    virtual void Stop() = 0;
};

// Lists USB devices and opens them. Implementations are thread-safe.
class UsbBackend {
public:
    virtual ~UsbBackend() = default;

    // The devices present now, in the system's order. False (and `devices` left empty) when the
    // USB system cannot be reached.
    virtual bool ListDevices(std::vector<UsbDeviceInfo>& devices) = 0;
    // Opens the listed device (matched by bus number and address) for its bulk pipes; null when it
    // is gone or cannot be opened or claimed.
    virtual std::unique_ptr<UsbDeviceLink> Open(const UsbDeviceInfo& device) = 0;
};

// The real backend over libusb-1.0 (one context and event thread per opened device).
std::shared_ptr<UsbBackend> MakeLibusbBackend();

// The backend the library uses: the one installed for testing when there is one, else the
// process-wide libusb backend. Thread-safe.
std::shared_ptr<UsbBackend> CurrentUsbBackend();

// Installs `backend` for this process; nullptr restores the real one.
void SetUsbBackendForTesting(std::shared_ptr<UsbBackend> backend);

}  // namespace pelloran32
