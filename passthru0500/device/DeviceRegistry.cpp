/*
 * Keeps the library's device and hands it to the exports as a shared pointer. Scan builds a device
 * for the configured transport and makes it current; Find and FindByName hand it out, and Remove
 * or Clear takes it off the table. The registry itself lives behind one atomic pointer, which
 * Create sets and Destroy empties. Devices are built and deleted outside the registry's lock,
 * because both can take long and deletion waits for threads.
 */
#include "passthru0500/device/DeviceRegistry.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "passthru0500/device/DeviceChannelAPIFunc.h"
#include "passthru0500/device/GenericDevice.h"
#include "passthru0500/base/LogWrite.h"
#include "passthru0500/base/StartupSettings.h"

namespace pelloran50 {
namespace {

// Read by Instance without a lock, so callers must expect null at any time.
std::atomic<DeviceRegistry*> TheRegistry{nullptr};

}  // namespace

// The table receives a plain pointer to the device. This works because members are initialised in
// the order the class declares them, with m_Device first; swapping the declarations would hand
// over a null pointer.
RegisteredDevice::RegisteredDevice()
    : m_Device(std::make_unique<GenericDevice>()),
      m_Channels(std::make_unique<DeviceChannelAPIFunc>(m_Device.get())) {}

RegisteredDevice::~RegisteredDevice() {
    m_Device->StopWorkers();
    m_Channels.reset();
    m_Device.reset();
}

DeviceRegistry* DeviceRegistry::Instance() {
    return TheRegistry.load();
}

// The test and the store are two separate steps, so two calls must not overlap. A later call keeps
// the existing registry.
void DeviceRegistry::Create() {
    if (TheRegistry.load() == nullptr)
        TheRegistry.store(new DeviceRegistry);
}

void DeviceRegistry::Destroy() {
    // The pointer is emptied before the deletion starts, so that Instance no longer hands out a
    // registry that is going away.
    DeviceRegistry* registry = TheRegistry.exchange(nullptr);
    delete registry;
}

DeviceRegistry::~DeviceRegistry() {
    Clear();
}

void DeviceRegistry::Clear() {
    std::unordered_map<uint32_t, std::shared_ptr<RegisteredDevice>> gone;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Devices move to the local map under the lock. One that a running call still holds lives
        // on until that call lets go of it.
        m_CurrentDeviceId = 0;
        gone.swap(m_Devices);
    }
    // Deleted outside the lock: a device's deletion joins its threads.
    gone.clear();
}

int32_t DeviceRegistry::Scan(unsigned long* pCount) {
    Clear();
    const int32_t type = GetTransferType();
    std::shared_ptr<RegisteredDevice> device;
    // Any other transfer type leaves the registry empty. The count is then 0 and the call still
    // succeeds.
    if (type == kTransferSerial || type == kTransferBluetooth || type == kTransferTcp) {
        device = std::make_shared<RegisteredDevice>();
        device->Device().SetDeviceId(kDeviceId);
        device->Device().SetDeviceName(kDeviceName);
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    if (device) {
        m_Devices[kDeviceId] = device;
        m_CurrentDeviceId = kDeviceId;
    }
    if (pCount != nullptr)
        *pCount = m_Devices.size();
    return STATUS_NOERROR;
}

// There is no position to advance: each call describes the current device again. The fields are
// filled with "not available" values first, and these stay if there is no device.
int32_t DeviceRegistry::FillNextDevice(SDEVICE* sd) {
    if (sd == nullptr)
        return ERR_NULL_PARAMETER;
    sd->DeviceConnectMedia = 0;
    sd->DeviceDLLFWStatus = 1;
    sd->DeviceSignalStrength = 0xFFFFFFFF;
    sd->DeviceSignalQuality = 0xFFFFFFFF;
    sd->DeviceConnectSpeed = 0;
    sd->DeviceAvailable = 0;
    const std::shared_ptr<RegisteredDevice> device = Find(0);
    if (!device)
        return ERR_BUFFER_EMPTY;
    // 2 for a device that is already open, 1 for one that can be opened.
    sd->DeviceAvailable = device->Device().IsOpen() ? 2 : 1;
    const std::string name = device->Device().GetDeviceName();
    // A longer name is cut so that the terminator fits.
    const size_t n = std::min(name.size(), sizeof sd->DeviceName - 1);
    std::memcpy(sd->DeviceName, name.data(), n);
    sd->DeviceName[n] = '\0';
    sd->DeviceConnectMedia = 2;
    sd->DeviceConnectSpeed = 100000000;
    sd->DeviceSignalQuality = 100;
    sd->DeviceSignalStrength = 100;
    LOG_WRITE(1, "psDevice->DeviceName :%s", sd->DeviceName);
    LOG_WRITE(1, "psDevice->DeviceAvailable :%d", static_cast<int>(sd->DeviceAvailable));
    LOG_WRITE(1, "psDevice->DeviceConnectMedia :%d", static_cast<int>(sd->DeviceConnectMedia));
    LOG_WRITE(1, "psDevice->DeviceConnectSpeed :%d", static_cast<int>(sd->DeviceConnectSpeed));
    LOG_WRITE(1, "psDevice->DeviceSignalQuality :%d", static_cast<int>(sd->DeviceSignalQuality));
    LOG_WRITE(1, "psDevice->DeviceSignalStrength :%d", static_cast<int>(sd->DeviceSignalStrength));
    LOG_WRITE(1, "psDevice->DeviceDLLFWStatus :%d", static_cast<int>(sd->DeviceDLLFWStatus));
    return STATUS_NOERROR;
}

std::shared_ptr<RegisteredDevice> DeviceRegistry::Find(uint32_t deviceId) {
    std::lock_guard<std::mutex> lock(m_Lock);
    // The current DeviceID is 0 after Clear, and nothing is stored under 0, so the lookup then
    // finds nothing.
    const auto found = m_Devices.find(deviceId == 0 ? m_CurrentDeviceId : deviceId);
    return found != m_Devices.end() ? found->second : nullptr;
}

std::shared_ptr<RegisteredDevice> DeviceRegistry::FindByName(const char* name) {
    // The devices are copied so that their names are read and logged without the lock. The copies
    // keep them alive meanwhile.
    std::vector<std::shared_ptr<RegisteredDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (const auto& entry : m_Devices)
            devices.push_back(entry.second);
    }
    for (const auto& device : devices) {
        LOG_WRITE(1, "Device Name :%s", name != nullptr ? name : "");
        if (name != nullptr && "J2534-1:" + device->Device().GetDeviceName() == name)
            return device;
    }
    return nullptr;
}

// Takes a real DeviceID: unlike in Find, 0 does not stand for the current device here. An unknown
// id changes nothing.
void DeviceRegistry::Remove(uint32_t deviceId) {
    std::shared_ptr<RegisteredDevice> gone;
    std::lock_guard<std::mutex> lock(m_Lock);
    const auto found = m_Devices.find(deviceId);
    if (found == m_Devices.end())
        return;
    gone = std::move(found->second);
    m_Devices.erase(found);
    if (m_CurrentDeviceId == deviceId)
        m_CurrentDeviceId = 0;
    // `gone` is released after the lock (declared before it).
}

// The id is not checked against the table. With an unknown one, Find(0) returns null until another
// is set.
void DeviceRegistry::SetCurrentDeviceId(uint32_t deviceId) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_CurrentDeviceId = deviceId;
}

uint32_t DeviceRegistry::CurrentDeviceId() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_CurrentDeviceId;
}

bool DeviceRegistry::HasDevices() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return !m_Devices.empty();
}

}  // namespace pelloran50
