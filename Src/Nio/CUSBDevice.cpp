/*
 * Keeps one heap-allocated record per listed box and runs the streams of each. A scan filters the
 * cached device list into records; starting a record opens a link through the backend and gives it
 * a handler that passes incoming bytes, with the link's address as key, to the enumerator's one
 * callback. Two locks per record split the work: LifecycleMutex makes starts and stops take turns
 * for their whole length, while StreamMutex is held just to look at or swap Link. Records point
 * into the enumerator, so they have to be freed before it.
 */
#include "Src/Nio/CUSBDevice.h"

#include <utility>

#include "Src/Library/LogPrint.h"

namespace pelloran32 {
namespace {

// The current thread is delivering a box's bytes: it must not wait for the streams it runs on.
thread_local bool t_InUsbReceive = false;

}  // namespace

UsbDeviceRecord* CreateUsbDeviceRecord(const UsbDeviceInfo& info, std::shared_ptr<UsbBackend> backend,
                                       const std::atomic<UsbReceiveCallback>* receiveCallback) {
    if (!backend)
        return nullptr;
    auto* record = new UsbDeviceRecord;
    record->Info = info;
    record->Backend = std::move(backend);
    record->ReceiveCallback = receiveCallback;
    return record;
}

void FreeUsbDeviceRecord(UsbDeviceRecord* record) {
    if (record == nullptr)
        return;
    // The read handler holds the bare record pointer, so the streams must have ended before the
    // delete. StopUsbStreams returns early inside a receive callback, so this must not be called
    // from one.
    StopUsbStreams(record);
    delete record;
}

bool StartUsbStreams(UsbDeviceRecord* record) {
    if (record == nullptr || !record->Backend)
        return false;
    std::lock_guard<std::mutex> lifecycle(record->LifecycleMutex);
    {
        std::lock_guard<std::mutex> lock(record->StreamMutex);
        if (record->Link)
            return true;
    }
    std::unique_ptr<UsbDeviceLink> link = record->Backend->Open(record->Info);
    if (!link)
        return false;

    const void* key = link.get();
    // Set before the streams start, because bytes may arrive before StartStreams returns.
    record->HandleKey.store(key);
    auto onRead = [record, key](const uint8_t* bytes, int count) {
        const UsbReceiveCallback callback =
            record->ReceiveCallback != nullptr ? record->ReceiveCallback->load() : nullptr;
        if (callback == nullptr)
            return;
        t_InUsbReceive = true;
        callback(key, bytes, count);
        t_InUsbReceive = false;
    };
    if (!link->StartStreams(UsbStreamSettings{}, onRead)) {
        link.reset();  // cancels what was submitted and closes the device
        record->HandleKey.store(nullptr);
        return false;
    }
    std::lock_guard<std::mutex> lock(record->StreamMutex);
    record->Link = std::move(link);
    return true;
}

void StopUsbStreams(UsbDeviceRecord* record) {
    if (record == nullptr || t_InUsbReceive)
        return;
    std::lock_guard<std::mutex> lifecycle(record->LifecycleMutex);
    std::unique_ptr<UsbDeviceLink> link;
    {
        std::lock_guard<std::mutex> lock(record->StreamMutex);
        // Taking the link out under StreamMutex makes later writes find none. The wait below runs
        // without that mutex: a receive callback still in progress may write to this record, and
        // blocking it would block the event thread being waited for.
        link = std::move(record->Link);
    }
    if (!link)
        return;
    link->Stop();  // every transfer is back: no more bytes under this key
    record->HandleKey.store(nullptr);
    link.reset();
}

CUSBDevice::CUSBDevice() : m_Backend(CurrentUsbBackend()) {}

CUSBDevice::~CUSBDevice() {
    LOG_PRINT("-- ~CUSBDevice() --");
    // Bytes that still arrive while the streams stop now find no callback and are dropped.
    m_ReceiveCallback.store(nullptr);
    ClearDevices();
    m_DeviceList.reset();
}

void CUSBDevice::SetReceiveCallback(UsbReceiveCallback callback) {
    m_ReceiveCallback.store(callback);
}

bool CUSBDevice::Enumerate(unsigned long limit) {
    if (!m_DeviceList) {
        std::vector<UsbDeviceInfo> list;
        if (!m_Backend || !m_Backend->ListDevices(list))
            return false;
        m_DeviceList = std::move(list);
    }
    ClearDevices();
    m_Limit = limit;
    LOG_PRINT("nCount = %d", static_cast<int>(m_DeviceList->size()));
    if (m_DeviceList->empty())
        return false;
    for (const UsbDeviceInfo& info : *m_DeviceList) {
        if (!EnumDeviceInfoCallback(info))
            break;
    }
    // True says that the list held some device, not that a box was among them.
    return true;
}

bool CUSBDevice::EnumDeviceInfoCallback(const UsbDeviceInfo& info) {
    LOG_PRINT("-- EnumDeviceInfoCallback() --");
    LOG_PRINT("DeviceID: %s", info.DeviceId.c_str());
    if (info.VendorId != kBoxUsbVendorId || info.ProductId != kBoxUsbProductId)
        return true;
    // Looked up before the lock below, since FindUsbDeviceById takes the same non-recursive mutex.
    if (FindUsbDeviceById(info.DeviceId.c_str()) != nullptr)
        return true;  // a box listed twice
    std::lock_guard<std::mutex> lock(m_RecordsMutex);
    if (m_Records.size() > m_Limit)
        return true;
    if (UsbDeviceRecord* record = CreateUsbDeviceRecord(info, m_Backend, &m_ReceiveCallback)) {
        m_Records.push_back(record);
    }
    return true;
}

std::vector<UsbDeviceRecord*> CUSBDevice::GetDevices() const {
    std::lock_guard<std::mutex> lock(m_RecordsMutex);
    return m_Records;
}

void CUSBDevice::ClearDevices() {
    std::vector<UsbDeviceRecord*> records;
    {
        std::lock_guard<std::mutex> lock(m_RecordsMutex);
        records.swap(m_Records);
    }
    for (UsbDeviceRecord* record : records)
        FreeUsbDeviceRecord(record);
}

UsbDeviceRecord* CUSBDevice::FindUsbDeviceById(const char* deviceId) const {
    if (deviceId == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(m_RecordsMutex);
    for (UsbDeviceRecord* record : m_Records) {
        if (record->Info.DeviceId == deviceId)
            return record;
    }
    return nullptr;
}

}  // namespace pelloran32
