#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "j2534/j2534_v0500.h"

namespace pelloran50 {

class DeviceChannelAPIFunc;
class GenericDevice;

// One box as the exports see it: the device object and its channel table.
// Going away it stops the device's workers first (they reach the table),
// then deletes the channels (they reach the device), then the device.
class RegisteredDevice {
public:
    // Creates the device (transport of the configured type, workers
    // running) and its table.
    RegisteredDevice();
    ~RegisteredDevice();
    RegisteredDevice(const RegisteredDevice&) = delete;
    RegisteredDevice& operator=(const RegisteredDevice&) = delete;

    GenericDevice& Device() { return *m_Device; }
    DeviceChannelAPIFunc& Channels() { return *m_Channels; }
    // Held by the exports across a connect or disconnect and the ChannelID
    // bookkeeping that goes with it, so that no connect takes the internal
    // id of a channel that went before the ChannelIDs of that channel are
    // forgotten.
    std::mutex& ChannelSetLock() { return m_ChannelSetLock; }

private:
    std::unique_ptr<GenericDevice> m_Device;
    std::unique_ptr<DeviceChannelAPIFunc> m_Channels;
    std::mutex m_ChannelSetLock;
};

// The library's one table of devices: at most one device, DeviceID
// 0x80000001, named "Brackwell #1", and the current DeviceID that the
// channel-level exports use.
//
// Thread-safe: one lock guards the table and the current DeviceID. A device
// found is handed out shared, so it stays alive while a call uses it even
// when another thread removes it; the last holder deletes it (which stops
// its workers).
class DeviceRegistry {
public:
    static constexpr uint32_t kDeviceId = 0x80000001;
    static constexpr const char* kDeviceName = "Brackwell #1";

    // The registry of the loaded library; null before the load hook made it
    // and after the unload hook deleted it.
    static DeviceRegistry* Instance();
    // For the load and unload hooks (and tests): makes the registry, or
    // clears and deletes it.
    static void Create();
    static void Destroy();

    ~DeviceRegistry();

    // Current DeviceID 0; every device is removed.
    void Clear();
    // Replaces the registry's device by a new one for the configured
    // transport (none for internal transfer type 3) and makes it current.
    // *pCount = the number of devices now registered. 0.
    int32_t Scan(unsigned long* pCount);
    // Describes the current device. 4 for null, 16 without a current device
    // (the pre-filled fields then stay).
    int32_t FillNextDevice(SDEVICE* device);
    // DeviceID 0 means the current DeviceID. Null when none.
    std::shared_ptr<RegisteredDevice> Find(uint32_t deviceId);
    // The device whose "J2534-1:" + name equals `name`; null when none does.
    std::shared_ptr<RegisteredDevice> FindByName(const char* name);
    void Remove(uint32_t deviceId);
    void SetCurrentDeviceId(uint32_t deviceId);
    uint32_t CurrentDeviceId() const;
    bool HasDevices() const;

private:
    DeviceRegistry() = default;

    mutable std::mutex m_Lock;  // guards the two below
    std::unordered_map<uint32_t, std::shared_ptr<RegisteredDevice>> m_Devices;
    uint32_t m_CurrentDeviceId = 0;
};

}  // namespace pelloran50
