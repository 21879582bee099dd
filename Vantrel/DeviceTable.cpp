/*
 * Keeps the library's device objects in one list behind one mutex. A scan empties the list and
 * refills it for the transport that TransportCode names: one object per enumerated USB record, or
 * a single object for TCP, Bluetooth or serial. An object whose DeviceID is -1 counts as unopened,
 * and NewDeviceID supplies numbers that no listed object has. Lookups copy the shared reference
 * under the lock, and ClearDeviceCache releases its references after the lock; received USB bytes
 * are delivered while it is held.
 */
#include "Vantrel/DeviceTable.h"

#include <cstdio>
#include <cstring>
#include <list>

#include "Src/J2534/DeviceIo.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Nio/CTcpSocket.h"
#include "Src/Nio/CUSBDevice.h"
#include "Src/Nio/CUSBDeviceIo.h"
#include "Vantrel/BlueToothDeviceIo.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "Vantrel/SerialPortDeviceIo.h"
#include "common/LoadLifetime.h"

namespace pelloran32 {
namespace {

// Not recursive: code that holds it must not call another function here that locks it, such as
// DeviceCount.
std::mutex DeviceTableMutex;
// Freed at the end of the unload hook, which empties it after the process's static
// destructors ran.
std::list<DeviceRef>& DeviceTable() {
    static auto* table = common::FreeAtUnload(new std::list<DeviceRef>());
    return *table;
}
// The last number handed out; it is raised before use, so numbering restarts at 1 after a reset.
unsigned int DeviceIdCounter = 0;  // under DeviceTableMutex

// Takes ownership before locking: if the list cannot grow, the lock is released first and the
// device is deleted after it.
void Append(DeviceIo* device) {
    DeviceRef owned(device);
    std::lock_guard<std::mutex> lock(DeviceTableMutex);
    DeviceTable().push_back(std::move(owned));
}

// "<description> <address>": the description with its terminator in at most
// 50 bytes, then the device's address on its bus.
std::string UsbDeviceInfoText(const UsbDeviceRecord& record) {
    std::string description = record.Info.Description.substr(0, 49);
    char name[DeviceIo::kNameSize] = {};
    std::snprintf(name, sizeof name, "%s %u", description.c_str(), unsigned(record.Info.DeviceAddress));
    return name;
}

DeviceIo* USBDeviceToDeviceIo(UsbDeviceRecord* record) {
    const std::string name = UsbDeviceInfoText(*record);
    LOG_PRINT("-- USBDeviceToDeviceIo --USBDeviceInfo: %s", name.c_str());
    auto* device = new DeviceIo(kTransportUsb, name.c_str());
    if (device->Transport())
        device->Transport()->SetContext(record);
    return device;
}

}  // namespace

// Each part is masked to its field: slot 2, DeviceID 0x13 and ProtocolID 6 give 0x23000006, so
// only the DeviceID's low digit 3 survives.
uint32_t MakeChannelID(uint32_t slot, uint32_t deviceId, uint32_t protocolId) {
    return ((slot & 0xF) << 28) | ((deviceId & 0xF) << 24) | (protocolId & 0xFFFFFF);
}

void ClearDeviceCache() {
    std::list<DeviceRef> doomed;
    {
        std::lock_guard<std::mutex> lock(DeviceTableMutex);
        // The swap empties the table in one step and moves the references out, so the resets below
        // run without the lock.
        doomed.swap(DeviceTable());
    }
    for (DeviceRef& device : doomed) {
        LOG_PRINT("ClearDeviceCache m_DeviceID: %08x", device->DeviceID());
        device.reset();
    }
}

unsigned long ScanForDevices(unsigned long limit) {
    // A scan while a box is open deletes its device object, and the records
    // of its channels go with it: the slots, pins, saved connects, TP 2.0
    // connections and functional table that those channels held are
    // forgotten as a close forgets them, or the next session would find
    // them taken.
    const bool tookOpenDevice = HasOpenedDevice();
    // HasOpenedDevice has to be asked before this call; on the emptied table it would answer false
    // and the channel records would stay.
    ClearDeviceCache();
    if (tookOpenDevice)
        ForgetSessionChannels();
    switch (TransportCode.load()) {
        case kTransportUsb:
            if (UsbEnumerator != nullptr) {
                UsbEnumerator->Enumerate(limit);
                for (UsbDeviceRecord* record : UsbEnumerator->GetDevices())
                    Append(USBDeviceToDeviceIo(record));
            }
            break;
        case kTransportTcp:
        case kTransportTcpQuiet: {
            // The loaded code is passed on rather than a constant, so that the quiet and the plain
            // TCP variant each keep their own connection type.
            auto* device = new DeviceIo(TransportCode.load(), "");
            if (device->Transport())
                device->Transport()->SetContext(new TcpDeviceDesc{});
            Append(device);
            break;
        }
        case kTransportBluetooth: {
            auto* device = new DeviceIo(kTransportBluetooth, "bthDev");
            if (device->Transport())
                device->Transport()->SetContext(new BluetoothDeviceDesc("bthDev"));
            Append(device);
            break;
        }
        case kTransportSerial: {
            auto* device = new DeviceIo(kTransportSerial, "serialDev");
            if (device->Transport())
                device->Transport()->SetContext(new SerialDeviceDesc{});
            Append(device);
            break;
        }
        default:
            break;
    }
    return DeviceCount();
}

std::size_t DeviceCount() {
    std::lock_guard<std::mutex> lock(DeviceTableMutex);
    return DeviceTable().size();
}

void GetNextDevices(SDEVICE* records) {
    std::lock_guard<std::mutex> lock(DeviceTableMutex);
    std::size_t index = 0;
    for (const DeviceRef& device : DeviceTable()) {
        // The index moves only on success, so a failing device leaves no gap: if the second of
        // three fails, records 0 and 1 are filled. The caller's array needs room for every listed
        // device.
        if (device->GetDeviceInfo(&records[index]))
            ++index;
    }
}

DeviceRef GetDeviceIoByDeviceID(int32_t deviceId) {
    {
        std::lock_guard<std::mutex> lock(DeviceTableMutex);
        for (const DeviceRef& device : DeviceTable()) {
            if (device->DeviceID() == deviceId)
                return device;
        }
    }
    LOG_PRINT("-- GetDeviceIoByDeviceID() Dev is Null--DeviceID: %08x", deviceId);
    return nullptr;
}

DeviceRef FirstDevice() {
    std::lock_guard<std::mutex> lock(DeviceTableMutex);
    return DeviceTable().empty() ? nullptr : DeviceTable().front();
}

bool HasOpenedDevice() {
    std::lock_guard<std::mutex> lock(DeviceTableMutex);
    for (const DeviceRef& device : DeviceTable()) {
        if (device->DeviceID() != -1)
            return true;
    }
    return false;
}

DeviceRef FirstUnopenedDevice() {
    std::lock_guard<std::mutex> lock(DeviceTableMutex);
    for (const DeviceRef& device : DeviceTable()) {
        LOG_PRINT("--Dev->m_DeviceID: %08x", device->DeviceID());
        // The device is not marked as taken here: until it is given a DeviceID, the next call
        // returns the same one.
        if (device->DeviceID() == -1) {
            LOG_PRINT("-- return Dev Success");
            return device;
        }
    }
    return nullptr;
}

int32_t NewDeviceID() {
    std::lock_guard<std::mutex> lock(DeviceTableMutex);
    // Skips numbers that a listed device still has: with the counter at 0 and a device numbered 1,
    // the result is 2.
    for (;;) {
        const int32_t id = static_cast<int32_t>(++DeviceIdCounter);
        bool taken = false;
        for (const DeviceRef& device : DeviceTable())
            taken = taken || device->DeviceID() == id;
        if (!taken)
            return id;
    }
}

void ResetDeviceIdCounter() {
    std::lock_guard<std::mutex> lock(DeviceTableMutex);
    DeviceIdCounter = 0;
}

void UsbReceiveRouter(const void* usbHandle, const uint8_t* bytes, int length) {
    std::lock_guard<std::mutex> lock(DeviceTableMutex);
    for (const DeviceRef& device : DeviceTable()) {
        // The cast gives null for a device with another kind of transport, or with none, and the
        // walk goes on.
        auto* usb = dynamic_cast<CUSBDeviceIo*>(device->Transport());
        if (usb != nullptr && usb->HoldsUsbHandle(usbHandle)) {
            // Runs under the table's lock, so the device cannot leave the table meanwhile, and the
            // delivery must not call back into a function that locks it.
            usb->DeliverReceived(bytes, length);
            return;
        }
    }
}

}  // namespace pelloran32
