#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Src/Nio/UsbBackend.h"

namespace pelloran32 {

// Receives the bytes that any box's read stream delivers: the USB handle key of the box (see
// UsbDeviceRecord::HandleKey), the bytes and their count. Runs on the backend's event thread.
using UsbReceiveCallback = void (*)(const void* usbHandle, const uint8_t* bytes, int length);

// One box on USB, kept by the enumerator.
struct UsbDeviceRecord {
    // Copy of the backend's device information: vendor and product id, device id text, connected
    // flag, description and bus address.
    UsbDeviceInfo Info;
    // Opens the device; stands for the driver whose function table the record would load.
    std::shared_ptr<UsbBackend> Backend;
    // The enumerator's receive callback (it outlives its records).
    const std::atomic<UsbReceiveCallback>* ReceiveCallback = nullptr;

    // Serialises StartUsbStreams and StopUsbStreams (held while the streams stop).
    std::mutex LifecycleMutex;
    // Guards Link for short holds only: writes queue under it, start and stop swap the link under it.
    std::mutex StreamMutex;
    // The opened device with its read and write streams; null until StartUsbStreams, null again after
    // StopUsbStreams.
    std::unique_ptr<UsbDeviceLink> Link;
    // The USB handle key the receive callback is given for this box: set while the streams run, null
    // otherwise. Readable from any thread.
    std::atomic<const void*> HandleKey{nullptr};
};

// A new record for a listed device, or null when there is no backend to open it with.
UsbDeviceRecord* CreateUsbDeviceRecord(const UsbDeviceInfo& info, std::shared_ptr<UsbBackend> backend,
                                       const std::atomic<UsbReceiveCallback>* receiveCallback);
// Stops the record's streams and deletes it; null is ignored.
void FreeUsbDeviceRecord(UsbDeviceRecord* record);
// Opens the device and starts its write stream, then its read stream (64 reads of 4096 bytes on pipe
// 0x81, each bounded by 1000 ms; writes on pipe 0x01, 3 in flight). True at once when they run
// already. On failure everything opened is released and false returned.
bool StartUsbStreams(UsbDeviceRecord* record);
// Stops both streams, waiting until every transfer has come back, and closes the device. Called from
// inside the receive callback it does nothing (the streams cannot wait for their own thread).
void StopUsbStreams(UsbDeviceRecord* record);

// The library's USB enumerator: finds the boxes (vendor 0x0525, product 0xA4A6) and keeps one record
// per box. Scans and unload call it on the application's thread; the receive callback runs on the
// backend's event threads.
class CUSBDevice {
public:
    // No list yet, no callback, limit 100. The backend is CurrentUsbBackend() at construction.
    CUSBDevice();
    // Drops the callback and frees every record (stopping their streams) and the list.
    ~CUSBDevice();
    CUSBDevice(const CUSBDevice&) = delete;
    CUSBDevice& operator=(const CUSBDevice&) = delete;

    void SetReceiveCallback(UsbReceiveCallback callback);
    // Frees the old records, then lists the boxes anew from the device list, which is taken from the
    // backend at the first call and kept: devices attached later are seen only by a new enumerator.
    // A box is passed over once the list holds more than `limit` records, and when its device id is
    // listed already. False when there is no device list or it holds no device at all.
    bool Enumerate(unsigned long limit);
    // The records in enumeration order; the enumerator keeps owning them.
    std::vector<UsbDeviceRecord*> GetDevices() const;
    // Frees every record and empties the list.
    void ClearDevices();
    // The record whose device id text equals `deviceId`; null for none or a null text.
    UsbDeviceRecord* FindUsbDeviceById(const char* deviceId) const;

private:
    bool EnumDeviceInfoCallback(const UsbDeviceInfo& info);

    std::shared_ptr<UsbBackend> m_Backend;
    std::optional<std::vector<UsbDeviceInfo>> m_DeviceList;
    mutable std::mutex m_RecordsMutex;  // guards m_Records
    std::vector<UsbDeviceRecord*> m_Records;
    unsigned long m_Limit = 100;
    std::atomic<UsbReceiveCallback> m_ReceiveCallback{nullptr};
};

}  // namespace pelloran32
