/*
 * Binds a device object's transport to a USB box record it does not own, passing open, close and
 * write on to the record's streams. The record pointer is atomic, so writers and handle lookups
 * read it without m_Lock.
 */
#include "Src/Nio/CUSBDeviceIo.h"

#include <mutex>

#include "Src/Library/LogPrint.h"

namespace pelloran32 {

CUSBDeviceIo::CUSBDeviceIo(INioCallback* owner) : NioBase(owner) {}

CUSBDeviceIo::~CUSBDeviceIo() {
    LOG_PRINT("-- ~CUSBDeviceIo() --");
    Close();
    m_Owner.store(nullptr);
}

void CUSBDeviceIo::SetContext(void* context) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Context = context;
    m_Record.store(static_cast<UsbDeviceRecord*>(context));
}

bool CUSBDeviceIo::Open() {
    UsbDeviceRecord* record = m_Record.load();
    if (record != nullptr && StartUsbStreams(record)) {
        MarkOpen();
        return true;
    }
    Close();
    return false;
}

bool CUSBDeviceIo::Close() {
    if (UsbDeviceRecord* record = m_Record.load())
        StopUsbStreams(record);
    return MarkClosed();
}

int32_t CUSBDeviceIo::Write(const uint8_t* bytes, int32_t length) {
    UsbDeviceRecord* record = m_Record.load();
    if (record != nullptr && record->Info.Connected && bytes != nullptr && length > 0) {
        // This lock ends with the block, before the Close below: StopUsbStreams takes StreamMutex
        // again, and locking it twice on one thread would deadlock.
        std::lock_guard<std::mutex> lock(record->StreamMutex);
        if (record->Link)
            return record->Link->Write(bytes, length);
    }
    Close();
    return 0;
}

int32_t CUSBDeviceIo::Read(uint8_t* /*buffer*/, int32_t /*size*/) {
    return 0;
}

bool CUSBDeviceIo::HoldsUsbHandle(const void* usbHandle) const {
    const UsbDeviceRecord* record = m_Record.load();
    return usbHandle != nullptr && record != nullptr && record->HandleKey.load() == usbHandle;
}

}  // namespace pelloran32
