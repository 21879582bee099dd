#pragma once

#include <atomic>
#include <cstdint>

#include "Src/Nio/CUSBDevice.h"
#include "Src/Nio/NioBase.h"

namespace pelloran32 {

// The transport of a device object whose box is on USB: it starts and stops the streams of the box's
// UsbDeviceRecord. Received bytes do not come through the transport's own thread: the enumerator's
// receive callback finds the transport by the record's USB handle key (HoldsUsbHandle) and hands them
// to DeliverReceived, on the USB event thread.
//
// Threads: Open, Close and the destructor on the application's threads; Write on any thread;
// HoldsUsbHandle and Record on any thread.
class CUSBDeviceIo : public NioBase {
public:
    explicit CUSBDeviceIo(INioCallback* owner);
    // Closes (stopping the streams) and drops the owner; the record stays with the enumerator.
    ~CUSBDeviceIo() override;

    // Starts the record's streams; false (transport closed) without a record or when they cannot
    // start.
    bool Open() override;
    // Stops the record's streams, waiting until every transfer has come back. Always true.
    bool Close() override;
    // The box's UsbDeviceRecord, not owned: the enumerator frees it at the next scan or at unload,
    // so the device object must be gone by then.
    void SetContext(void* context) override;
    // Queues the bytes on the write stream and returns the count queued, or 0 when the stream refuses
    // them. Without running streams, for a box the listing saw as not connected, or without bytes
    // (a length of 0 included) the transport closes itself and returns 0. Never waits for the box.
    int32_t Write(const uint8_t* bytes, int32_t length) override;
    // Bytes arrive only through the enumerator's receive callback: always 0.
    int32_t Read(uint8_t* buffer, int32_t size) override;

    UsbDeviceRecord* Record() const { return m_Record.load(); }
    // Whether `usbHandle` is the key of this transport's running streams.
    bool HoldsUsbHandle(const void* usbHandle) const;

private:
    std::atomic<UsbDeviceRecord*> m_Record{nullptr};
};

}  // namespace pelloran32
