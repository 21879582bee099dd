#pragma once

#include <memory>

#include <cstdint>
#include <mutex>
#include <vector>

#include "include/j2534/j2534_common.h"

namespace pelloran32 {

class DeviceIo;

// The library's device objects, in order of creation. The table shares them
// with the calls that use them: a lookup gives a reference that keeps the
// device alive for the whole call, so a close or a scan on another thread
// empties the table without freeing a device a call is still inside (the
// last reference frees it). The table's lock is held only for a walk or a
// change of the table, never while a device is deleted, so the USB receive
// path (which walks the table) never waits for an export's blocking work.
using DeviceRef = std::shared_ptr<DeviceIo>;

// PassThruScanForDevices: rebuilds the table for the current transport.
// `limit` is the USB listing limit. Returns the number of device objects.
// Deleting the open device forgets its channels' library-wide records
// (ForgetSessionChannels).
unsigned long ScanForDevices(unsigned long limit);
// PassThruGetNextDevice: fills consecutive records from the first one, one
// for each device object that reports success.
void GetNextDevices(SDEVICE* records);

DeviceRef GetDeviceIoByDeviceID(int32_t deviceId);
// The first device object of the table, null when it is empty.
DeviceRef FirstDevice();
DeviceRef FirstUnopenedDevice();
// Whether an open gave one of the device objects its DeviceID (the open
// device, or the one being opened).
bool HasOpenedDevice();
int32_t NewDeviceID();
// Empties the table; each device object is deleted (its threads stop, its
// transport closes) here, or by the last call still holding it.
void ClearDeviceCache();
// Back to 0 (PassThruClose).
void ResetDeviceIdCounter();
std::size_t DeviceCount();

// The USB enumerator's receive callback: hands the bytes to the transport of
// the device that holds the USB handle; bytes for no device are dropped.
void UsbReceiveRouter(const void* usbHandle, const uint8_t* bytes, int length);

// ChannelID: bits 28-31 channel slot, 24-27 DeviceID's low bits, 0-23
// ProtocolID's low bits.
uint32_t MakeChannelID(uint32_t slot, uint32_t deviceId, uint32_t protocolId);
inline uint32_t ChannelIdDevice(uint32_t channelId) {
    return (channelId >> 24) & 0xF;
}
inline uint32_t ChannelIdProtocol(uint32_t channelId) {
    return channelId & 0xFFFFFF;
}
inline uint32_t ChannelIdSlot(uint32_t channelId) {
    return channelId >> 28;
}

}  // namespace pelloran32
