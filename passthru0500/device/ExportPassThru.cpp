// The J2534 05.00 exports: each logs, checks its arguments, finds the device,
// translates the application's ChannelID into the channel table's internal
// id, calls one operation of the device or its channel table, records the
// status for PassThruGetLastError and returns it. Nothing is thrown out of
// an export.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "j2534/j2534_v0500.h"
#include "passthru0500/device/DeviceChannelAPIFunc.h"
#include "passthru0500/device/DeviceRegistry.h"
#include "passthru0500/device/GenericDevice.h"
#include "passthru0500/device/LastStatus.h"
#include "passthru0500/base/LogWrite.h"

using namespace pelloran50;

namespace {

using DevicePtr = std::shared_ptr<RegisteredDevice>;

// Limits how many pins PassThruConnect prints, whatever count the application passes.
constexpr unsigned long kMaxLoggedPins = 16;

// Lets a branch store its code for PassThruGetLastError and return in one expression.
long Record(int32_t code) {
    return LastStatus::Set(code);
}

// The shared pointer keeps the device alive for the whole call, even if another thread closes it
// meanwhile. A missing registry looks the same as a missing device.
DevicePtr FindDevice(uint32_t deviceId) {
    DeviceRegistry* registry = DeviceRegistry::Instance();
    return registry != nullptr ? registry->Find(deviceId) : nullptr;
}

// 0 is the registry's word for the current device.
DevicePtr CurrentDevice() {
    return FindDevice(0);
}

// Accepts null, so callers need no test of their own first. It looks at the connection only, not
// at whether the device is open.
bool Usable(const DevicePtr& device) {
    return device && device->Device().IsConnectionUp();
}

// Makes the DeviceID current only when it names a device.
DevicePtr FindAndMakeCurrent(uint32_t deviceId) {
    // The DeviceID passed in may be 0. What gets stored is the id the device reports itself, so
    // the current DeviceID does not turn into 0.
    DevicePtr device = FindDevice(deviceId);
    if (device) {
        if (DeviceRegistry* registry = DeviceRegistry::Instance())
            registry->SetCurrentDeviceId(device->Device().GetDeviceId());
    }
    return device;
}

// The device of a device-level export, made current: 26 without one, 27
// when it is not open, 8 when its connection is down; 0 with *device set.
int32_t OpenDeviceOf(uint32_t deviceId, DevicePtr* device) {
    *device = FindAndMakeCurrent(deviceId);
    // The order decides the code: a device that is neither open nor connected is reported as not
    // open.
    if (!*device)
        return ERR_INVALID_DEVICE_ID;
    if (!(*device)->Device().IsOpen())
        return ERR_DEVICE_NOT_OPEN;
    if (!Usable(*device))
        return ERR_DEVICE_NOT_CONNECTED;
    return STATUS_NOERROR;
}

// Runs the operation of a per-channel export on the current device with the
// internal id of the application's ChannelID: 8 without a usable device, 2
// for an unknown ChannelID. An operation that takes channels down
// (PassThruDisconnect, PassThruLogicalDisconnect) runs under the device's
// channel-set lock from the translation on, and the ChannelIDs of every
// channel that went with it (a physical channel's logical children too) are
// forgotten, so that none of them reaches a channel a later connect puts in
// the same place.
enum class ChannelCall { Uses, TakesDown };

template <typename Operation>
long OnChannel(unsigned long channelId, Operation operation, ChannelCall call = ChannelCall::Uses) {
    // Declared first and so destroyed last. The lock below belongs to this device and the pin to
    // one of its channels, and both must be released while the device still exists.
    const DevicePtr device = CurrentDevice();
    if (!Usable(device))
        return Record(ERR_DEVICE_NOT_CONNECTED);
    std::unique_lock<std::mutex> changing;
    uint32_t internalId = 0;
    // Filled only for calls that use a channel. It stays until the function returns and thus spans
    // the whole operation.
    std::optional<CallChannelPin> pin;
    if (call == ChannelCall::TakesDown) {
        // No channel set changes meanwhile.
        changing = std::unique_lock<std::mutex>(device->ChannelSetLock());
        // A copy, because MapChannelId overwrites its argument. No pin is taken on this path; the
        // channel-set lock keeps other connects and disconnects out.
        unsigned long mapped = channelId;
        if (device->Device().MapChannelId(&mapped) != STATUS_NOERROR)
            return Record(ERR_INVALID_CHANNEL_ID);
        internalId = static_cast<uint32_t>(mapped);
    } else if (TranslateAndPin(device->Device(), device->Channels(), channelId, &internalId, &pin) !=
               STATUS_NOERROR) {
        return Record(ERR_INVALID_CHANNEL_ID);
    }
    // The operation runs on this thread and has finished when the next line starts, so callers may
    // capture their arguments by reference.
    const int32_t status = operation(*device, internalId);
    // Runs whatever the status was and asks the table itself: a ChannelID is forgotten if its
    // internal id no longer finds a channel. A disconnect that failed and left the channel in
    // place keeps the ChannelID valid. This must happen before `changing` is released, or a new
    // connect could take the internal id first and the old ChannelID would reach the new channel.
    if (call == ChannelCall::TakesDown)
        device->Device().ForgetChannelIds(
            [&](uint32_t id) { return !device->Channels().FindChannel(id, false); });
    return Record(status);
}

// Any exception is a failure of the call, never a crash of the host.
template <typename Body>
long Guarded(Body body) noexcept {
    // Each export puts its whole body, logging included, into the callable passed here.
    try {
        return body();
    } catch (...) {
        // This call is not covered by the try block. The function is noexcept, so an exception
        // from here would end the host process.
        return LastStatus::Set(ERR_FAILED);
    }
}

// Used for the connect log line. An unknown id gives an empty text and not null, since the result
// is printed with %s; the number is logged beside it.
const char* ProtocolName(unsigned long protocolId) {
    switch (protocolId) {
        case 0x01:
            return "J1850_VPW_PID";
        case 0x02:
            return "J1850_PWM_PID";
        case 0x03:
            return "ISO9141_PID";
        case 0x04:
            return "ISO14230_PID";
        case 0x05:
            return "CAN_PID";
        case 0x07:
            return "J2610_PID";
        case 0x200:
            return "ISO15765_LOGICAL";
        case 0x8008:
            return "SW_CAN_PID";
        case 0x8009:
            return "GM_UART_PID";
        case 0x800A:
            return "UART_ECHO";
        case 0x800B:
            return "HONDA_DIAGH";
        case 0x800D:
            return "SAE_J1708";
        case 0x800F:
            return "FT_CAN_PID";
        case 0x8011:
            return "FD_CAN_PID";
        case 0x8013:
            return "ETHERNET_NDIS";
        case 0x8015:
            return "ETHERNET";
        case 0x8200:
            return "J1939_LOGICAL";
        case 0x8201:
            return "TP2_0_LOGICAL";
        case 0x8203:
            return "IP4_LOGICAL";
        case 0x8204:
            return "IP6_LOGICAL";
        case 0x8205:
            return "UDP_LOGICAL";
        case 0x8206:
            return "TCP_CLIENT_LOGICAL";
        case 0xC000:
            return "ANALOG_IN";
        default:
            return "";
    }
}

// A first filter by number, applied before any device is looked up. 0x06, 0x800E and 0x8016 to
// 0x801F fall into its gaps. Passing it does not mean that the ioctl is supported:
// GenericDevice::Ioctl can still refuse the id with a different code.
bool IsAcceptedIoctl(unsigned long id) {
    return (id >= 0x01 && id <= 0x05) || (id >= 0x07 && id <= 0x0F) || (id >= 0x8004 && id <= 0x800D) ||
           (id >= 0x800F && id <= 0x8015) || (id >= 0x8020 && id <= 0x8027) || id == 0x30000 || id == 0x30001;
}

// For these ids the first argument of PassThruIoctl is a DeviceID; for the other accepted ones it
// is a ChannelID that gets translated. An id moved between the two groups has its argument looked
// up in the wrong table, so this list must agree with the way GenericDevice::Ioctl handles the id.
bool IsDeviceLevelIoctl(unsigned long id) {
    switch (id) {
        case 0x03:
        case 0x0E:
        case 0x8007:
        case 0x8008:
        case 0x800C:
        case 0x800D:
        case 0x8010:
        case 0x8022:
        case 0x30000:
        case 0x30001:
            return true;
        default:
            return false;
    }
}

// Callers use c_str() on the returned temporary, which is valid only until the end of the full
// expression. Do not keep that pointer in a variable.
std::string HexText(const unsigned char* bytes, size_t length) {
    std::string text;
    AppendHexText(bytes, length, text);
    return text;
}

// One line per field of the descriptors whose layout this library knows
// (ISO 15765, IPv4, UDP, TCP); nothing for the others.
void LogChannelDescriptor(unsigned long protocolId, const void* descriptor) {
    // The ProtocolID alone decides which structure the memory is read as. The descriptor must not
    // be null and must really have that layout. PassThruLogicalConnect calls this before it has
    // checked the ProtocolID in any other way.
    switch (protocolId) {
        case ISO15765_LOGICAL: {
            const auto* d = static_cast<const ISO15765_CHANNEL_DESCRIPTOR*>(descriptor);
            // The casts make the arguments match %x, which reads an unsigned int, while an
            // unsigned long may be wider.
            LOG_WRITE(1, "LocalTxFlags :0x%08x", static_cast<unsigned>(d->LocalTxFlags));
            LOG_WRITE(1, "RemoteTxFlags :0x%08x", static_cast<unsigned>(d->RemoteTxFlags));
            LOG_WRITE(1, "Loca1Address :%s", HexText(d->LocalAddress, sizeof d->LocalAddress).c_str());
            LOG_WRITE(1, "RemoteAddress :%s", HexText(d->RemoteAddress, sizeof d->RemoteAddress).c_str());
            break;
        }
        case IP4_LOGICAL: {
            const auto* d = static_cast<const IP4_CHANNEL_DESCRIPTOR*>(descriptor);
            LOG_WRITE(1, "AddressType :0x%08x", static_cast<unsigned>(d->AddressType));
            LOG_WRITE(1, "TimeoutMs :0x%08x", static_cast<unsigned>(d->TimeoutMs));
            LOG_WRITE(1, "IPHostAddress :%s", HexText(d->IP4HostAddress, sizeof d->IP4HostAddress).c_str());
            LOG_WRITE(1, "IPSubnetMask :%s", HexText(d->IP4SubnetMask, sizeof d->IP4SubnetMask).c_str());
            LOG_WRITE(1, "IPDefaultGateway :%s",
                      HexText(d->IP4DefaultGateway, sizeof d->IP4DefaultGateway).c_str());
            break;
        }
        case UDP_LOGICAL: {
            const auto* d = static_cast<const UDP_CHANNEL_DESCRIPTOR*>(descriptor);
            LOG_WRITE(1, "SourcePort :0x%08x", static_cast<unsigned>(d->LocalPort));
            break;
        }
        case TCP_CLIENT_LOGICAL: {
            const auto* d = static_cast<const TCP_CLIENT_CHANNEL_DESCRIPTOR*>(descriptor);
            LOG_WRITE(1, "LocalPort :0x%08x", static_cast<unsigned>(d->LocalPort));
            LOG_WRITE(1, "RemotePort :0x%08x", static_cast<unsigned>(d->RemotePort));
            LOG_WRITE(1, "IP4RemoteAddress :%s", HexText(d->RemoteAddress, sizeof d->RemoteAddress).c_str());
            break;
        }
        // An unknown protocol's descriptor is not touched, as its size is not known here.
        default:
            break;
    }
}

// Gives the new internal channel its application ChannelID.
void HandOutChannelId(RegisteredDevice& device, unsigned long* pChannelID) {
    *pChannelID = device.Device().AddApiChannelId(static_cast<uint32_t>(*pChannelID));
}

}  // namespace

// Scanning replaces the registered device, which would take an open one away from the application
// along with its channels. An open device is therefore left alone and reported as a count of 1.
PELLORAN_EXPORT long PTAPI PassThruScanForDevices(unsigned long* pDeviceCount) {
    // The return type is spelled out because the branches return different integer types in
    // several exports, and a lambda cannot deduce one type from them.
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruScanForDevices()");
        if (pDeviceCount == nullptr)
            return Record(ERR_NULL_PARAMETER);
        DeviceRegistry* registry = DeviceRegistry::Instance();
        if (registry == nullptr)
            return Record(ERR_FAILED);
        // Find(0) returns null when no DeviceID is current, so a registered device that is not
        // current counts as absent here and gets replaced.
        const DevicePtr current = registry->HasDevices() ? registry->Find(0) : nullptr;
        int32_t status = STATUS_NOERROR;
        if (current && current->Device().IsOpen()) {
            LOG_WRITE(1, "PassThruScanForDevices Device Is Exist!");
            *pDeviceCount = 1;
        } else {
            status = registry->Scan(pDeviceCount);
            LOG_WRITE(1, "PassThruScanForDevices uiStatus 0x%08x", static_cast<unsigned>(status));
        }
        return Record(status);
    });
}

// An application may call this in a loop, but each call describes the same current device.
PELLORAN_EXPORT long PTAPI PassThruGetNextDevice(SDEVICE* psDevice) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruGetNextDevice()");
        if (psDevice == nullptr)
            return Record(ERR_NULL_PARAMETER);
        DeviceRegistry* registry = DeviceRegistry::Instance();
        const int32_t status = registry != nullptr ? registry->FillNextDevice(psDevice) : ERR_BUFFER_EMPTY;
        // Only failures are recorded. After a success PassThruGetLastError still describes the
        // call before this one.
        return status != STATUS_NOERROR ? Record(status) : STATUS_NOERROR;
    });
}

// Opens the device named by pName, or else the current one, so a name that matches nothing is no
// error by itself. If nothing is registered yet, the scan is made here, and the application need
// not have called PassThruScanForDevices.
PELLORAN_EXPORT long PTAPI PassThruOpen(const char* pName, unsigned long* pDeviceID) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruOpen()");
        if (pDeviceID == nullptr)
            LOG_WRITE(1, "PassThruOpen pDeviceID == NULL");
        if (pName == nullptr)
            LOG_WRITE(1, "PassThruOpen pName == NULL");
        // Both pointers are logged separately above, so the log shows which one was missing.
        if (pDeviceID == nullptr || pName == nullptr)
            return Record(ERR_NULL_PARAMETER);
        DeviceRegistry* registry = DeviceRegistry::Instance();
        if (registry == nullptr)
            return Record(ERR_DEVICE_NOT_CONNECTED);
        DevicePtr device = registry->FindByName(pName);
        if (!device) {
            // Scan clears the registry first, so it is run only when there is nothing to lose.
            if (!registry->HasDevices()) {
                unsigned long count = 0;
                registry->Scan(&count);
            }
            device = registry->Find(0);
        }
        if (!device)
            return Record(ERR_DEVICE_NOT_CONNECTED);
        // A second open is refused until PassThruClose has removed the device. This comes before
        // Open is called, so the running session is not disturbed.
        if (device->Device().IsOpen())
            return Record(ERR_DEVICE_IN_USE);
        // The channel-level exports take no DeviceID and work on the current device, which from
        // here on is this one.
        registry->SetCurrentDeviceId(device->Device().GetDeviceId());
        const int32_t status = device->Device().Open(pName, pDeviceID);
        if (status != STATUS_NOERROR) {
            // The code is recorded before the clean-up. Clear then drops the device that failed to
            // open, so the next PassThruOpen scans and starts with a new one; the local pointer
            // keeps the old one alive until this call returns.
            Record(status);
            device->Device().SetOpenFlag(false);
            registry->Clear();
        } else {
            // The flag is what IsOpen reports to the other exports. The success itself is returned
            // without being recorded.
            device->Device().SetOpenFlag(true);
            *pDeviceID = device->Device().GetDeviceId();
        }
        LOG_WRITE(1, "pDeviceID :0x%08x", static_cast<unsigned>(*pDeviceID));
        return status;
    });
}

// Ends the session for good: the device is closed, its ChannelIDs are dropped and it leaves the
// registry. A later PassThruOpen finds the registry empty and scans again.
PELLORAN_EXPORT long PTAPI PassThruClose(unsigned long DeviceID) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruClose() DeviceID : 0x%08x", static_cast<unsigned>(DeviceID));
        const DevicePtr device = FindDevice(static_cast<uint32_t>(DeviceID));
        // Only the device's existence is required, not a working connection, so a device whose
        // connection was lost can still be closed.
        if (!device)
            return Record(ERR_DEVICE_NOT_CONNECTED);
        // The result is kept for the return value, while the steps below run whether closing
        // worked or not.
        const long status = Record(device->Device().Close(static_cast<uint32_t>(DeviceID)));
        device->Device().ClearChannelIdMap();
        // DeviceID 0 names the current device: that is the one removed.
        if (DeviceRegistry* registry = DeviceRegistry::Instance())
            registry->Remove(device->Device().GetDeviceId());
        return status;
    });
}

// Opens a physical channel. The channel table first writes its internal id through pChannelID, and
// HandOutChannelId then replaces it with the ChannelID the application is to use.
PELLORAN_EXPORT long PTAPI PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID,
                                           unsigned long Flags, unsigned long BaudRate,
                                           RESOURCE_STRUCT ResourceStruct, unsigned long* pChannelID) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruConnect()");
        LOG_WRITE(1, "DeviceID : 0x%08x,ProtocolID(0x%08x): %s,Flags :0x%08x , BaudRate:0x%08x",
                  static_cast<unsigned>(DeviceID), static_cast<unsigned>(ProtocolID),
                  ProtocolName(ProtocolID), static_cast<unsigned>(Flags), static_cast<unsigned>(BaudRate));
        // Built for the log only. The pins are written as two hex digits each without a separator,
        // so pins 6 and 14 appear as "060e".
        std::string pins;
        if (ResourceStruct.ResourceListPtr != nullptr) {
            const unsigned long shown = std::min(ResourceStruct.NumOfResources, kMaxLoggedPins);
            for (unsigned long n = 0; n < shown; ++n) {
                // Room for the 8 hex digits of a 32-bit value and the terminator, so a value that
                // is no real pin number also fits.
                char text[16];
                std::snprintf(text, sizeof text, "%02x",
                              static_cast<unsigned>(ResourceStruct.ResourceListPtr[n]));
                pins += text;
            }
        }
        LOG_WRITE(1, "RESOURCE_STRUCT Connector:0x%08x,Pin :%s",
                  static_cast<unsigned>(ResourceStruct.Connector), pins.c_str());
        if (pChannelID == nullptr)
            return Record(ERR_NULL_PARAMETER);
        // Makes the device current as well, so the channel-level calls that follow reach the
        // device this channel belongs to.
        const DevicePtr device = FindAndMakeCurrent(static_cast<uint32_t>(DeviceID));
        if (!Usable(device))
            return Record(ERR_DEVICE_NOT_CONNECTED);
        // Held until the ChannelID has been handed out. The lock is declared after `device` and is
        // therefore released before the device can be deleted.
        std::lock_guard<std::mutex> changing(device->ChannelSetLock());
        const int32_t status = device->Channels().Connect(
            static_cast<uint32_t>(ProtocolID), static_cast<uint32_t>(Flags), static_cast<uint32_t>(BaudRate),
            static_cast<uint32_t>(ResourceStruct.Connector),
            static_cast<uint32_t>(ResourceStruct.NumOfResources), ResourceStruct.ResourceListPtr, pChannelID);
        // Leaves before HandOutChannelId: after a failure there is no internal id in *pChannelID
        // that could be entered in the map.
        if (status != STATUS_NOERROR)
            return Record(status);
        Record(STATUS_NOERROR);
        // Must run exactly once per connect. It reads the internal id from *pChannelID and writes
        // the ChannelID over it, so a second run would map a ChannelID to a ChannelID.
        HandOutChannelId(*device, pChannelID);
        LOG_WRITE(1, "pChannelID : 0x%08x", static_cast<unsigned>(*pChannelID));
        return STATUS_NOERROR;
    });
}

PELLORAN_EXPORT long PTAPI PassThruDisconnect(unsigned long ChannelID) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruDisconnect() ChannelID :0x%08x", static_cast<unsigned>(ChannelID));
        // TakesDown holds the channel-set lock and afterwards drops the ChannelIDs of all channels
        // that went, including logical ones on this physical channel.
        return OnChannel(
            ChannelID, [](RegisteredDevice& d, uint32_t id) { return d.Channels().Disconnect(id); },
            ChannelCall::TakesDown);
    });
}

// Opens a logical channel on a physical one that is already connected, on the current device. The
// parent is named by the ChannelID from PassThruConnect.
PELLORAN_EXPORT long PTAPI PassThruLogicalConnect(unsigned long PhysicalChannelID, unsigned long ProtocolID,
                                                  unsigned long Flags, void* pChannelDescriptor,
                                                  unsigned long* pChannelID) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruLogicalConnect()");
        LOG_WRITE(1, "PhysicalChannelID :0x%08x,ProtocolID :0x%08x,Flags :0x%08x",
                  static_cast<unsigned>(PhysicalChannelID), static_cast<unsigned>(ProtocolID),
                  static_cast<unsigned>(Flags));
        // Logged before the arguments are checked, so a refused call also leaves its descriptor in
        // the log.
        if (pChannelDescriptor != nullptr)
            LogChannelDescriptor(ProtocolID, pChannelDescriptor);
        if (pChannelID == nullptr)
            return Record(ERR_NULL_PARAMETER);
        // Only J1939 and TP2.0 channels can be connected without a descriptor. For every other
        // ProtocolID, unknown ones included, a null descriptor is refused here.
        if (pChannelDescriptor == nullptr && ProtocolID != J1939_LOGICAL && ProtocolID != TP2_0_LOGICAL)
            return Record(ERR_INVALID_CHANNEL_DESCRIPTOR);
        const DevicePtr device = CurrentDevice();
        if (!Usable(device))
            return Record(ERR_DEVICE_NOT_CONNECTED);
        // Taken before the parent is translated, so that no disconnect can remove the parent
        // between the translation and the LogicalConnect that uses it.
        std::lock_guard<std::mutex> changing(device->ChannelSetLock());
        // A copy, since the translation overwrites it.
        unsigned long physicalId = PhysicalChannelID;
        if (device->Device().MapChannelId(&physicalId) != STATUS_NOERROR)
            return Record(ERR_INVALID_CHANNEL_ID);
        const int32_t status = device->Channels().LogicalConnect(
            static_cast<uint32_t>(physicalId), static_cast<uint32_t>(ProtocolID),
            static_cast<uint32_t>(Flags), pChannelDescriptor, pChannelID);
        Record(status);
        if (status != STATUS_NOERROR)
            return status;
        // From here on the logical channel has a ChannelID of its own in the same map as the
        // physical ones, so the other exports need not tell the two apart.
        HandOutChannelId(*device, pChannelID);
        LOG_WRITE(1, "pChannelID :0x%08x", static_cast<unsigned>(*pChannelID));
        return STATUS_NOERROR;
    });
}

PELLORAN_EXPORT long PTAPI PassThruLogicalDisconnect(unsigned long ChannelID) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruLogicalDisconnect() ChannelID :0x%08x", static_cast<unsigned>(ChannelID));
        // Takes the same locked path as PassThruDisconnect; only the table operation differs.
        return OnChannel(
            ChannelID, [](RegisteredDevice& d, uint32_t id) { return d.Channels().LogicalDisconnect(id); },
            ChannelCall::TakesDown);
    });
}

PELLORAN_EXPORT long PTAPI PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType,
                                                  PASSTHRU_MSG* pMaskMsg, PASSTHRU_MSG* pPatternMsg,
                                                  unsigned long* pFilterID) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruStartMsgFilter()");
        LOG_WRITE(1, "ChannelID :0x%08x,FilterType :0x%08x", static_cast<unsigned>(ChannelID),
                  static_cast<unsigned>(FilterType));
        // The messages are logged only if both are there, and the null check that refuses the call
        // comes after it.
        if (pMaskMsg != nullptr && pPatternMsg != nullptr) {
            LOG_WRITE(1, "================MASK PASSTHRU_MSG ==================");
            LogPassThruMsg(pMaskMsg);
            LOG_WRITE(1, "================PATTERN PASSTHRU_MSG ==================");
            LogPassThruMsg(pPatternMsg);
        }
        if (pMaskMsg == nullptr || pPatternMsg == nullptr || pFilterID == nullptr)
            return Record(ERR_NULL_PARAMETER);
        // Other filter types are refused before a device or a channel is looked up, so this code
        // is returned even when nothing is connected.
        if (FilterType != PASS_FILTER && FilterType != BLOCK_FILTER)
            return Record(ERR_FILTER_TYPE_NOT_SUPPORTED);
        // OnChannel has already recorded the status, so it is returned below without another
        // Record.
        const long status = OnChannel(ChannelID, [&](RegisteredDevice& d, uint32_t id) {
            return d.Channels().StartMsgFilter(id, static_cast<uint32_t>(FilterType), pMaskMsg, pPatternMsg,
                                               pFilterID);
        });
        // *pFilterID is read only after a success, because a failed call may have left it unset.
        if (status == STATUS_NOERROR)
            LOG_WRITE(1, "pFilterID :0x%08x", static_cast<unsigned>(*pFilterID));
        return status;
    });
}

PELLORAN_EXPORT long PTAPI PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruStopMsgFilter()");
        LOG_WRITE(1, "ChannelID :0x%08x,FilterID :0x%08x", static_cast<unsigned>(ChannelID),
                  static_cast<unsigned>(FilterID));
        // FilterID is passed on as it is. It is understood together with the channel, so the
        // application has to name the channel that the filter was started on.
        return OnChannel(ChannelID, [&](RegisteredDevice& d, uint32_t id) {
            return d.Channels().StopMsgFilter(id, static_cast<uint32_t>(FilterID));
        });
    });
}

// Null pointers are not refused here: they only suppress the log lines, and the channel table's
// QueueMsgs receives them as they are.
PELLORAN_EXPORT long PTAPI PassThruQueueMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                             unsigned long* pNumMsgs) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruQueueMsgs()");
        if (pMsg != nullptr && pNumMsgs != nullptr) {
            LOG_WRITE(1, "ChannelID :0x%08x,pNumMsgs :0x%08x", static_cast<unsigned>(ChannelID),
                      static_cast<unsigned>(*pNumMsgs));
            LOG_WRITE(1, "================ PASSTHRU_MSG ==================");
            // For 0x8206, the TCP client protocol, only the first message is logged. Otherwise
            // *pNumMsgs entries are read, so the array must really be that long. The first entry
            // is looked at in any case to find the protocol.
            const unsigned long logged = pMsg[0].ProtocolID == 0x8206 ? 1 : *pNumMsgs;
            for (unsigned long n = 0; n < logged; ++n)
                LogPassThruMsg(&pMsg[n]);
        }
        const long status = OnChannel(ChannelID, [&](RegisteredDevice& d, uint32_t id) {
            return d.Channels().QueueMsgs(id, pMsg, pNumMsgs);
        });
        // Read again after the call because the count goes in and out: the first log line shows
        // what was asked for, this one what QueueMsgs left there.
        if (pNumMsgs != nullptr)
            LOG_WRITE(1, "pNum :0x%08x", static_cast<unsigned>(*pNumMsgs));
        return status;
    });
}

// Follows the same steps as OnChannel but writes them out, because the trace after the read needs
// the internal id. A change to the checks in OnChannel has to be made here too.
PELLORAN_EXPORT long PTAPI PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                            unsigned long* pNumMsgs, unsigned long Timeout) {
    return Guarded([&]() -> long {
        // Saved before the read, since ReadMsgs gets the pointer and may overwrite the count. The
        // trace can then compare the request with the result.
        const uint32_t requested = pNumMsgs != nullptr ? static_cast<uint32_t>(*pNumMsgs) : 0;
        TraceReadMsgsCall(static_cast<uint32_t>(Timeout), static_cast<uint32_t>(ChannelID), pNumMsgs);
        const DevicePtr device = CurrentDevice();
        if (!Usable(device))
            return Record(ERR_DEVICE_NOT_CONNECTED);
        uint32_t internalId = 0;
        // Stays in place while ReadMsgs waits for up to the timeout. The channel-set lock is not
        // taken, so a long read does not hold up connects on other channels.
        std::optional<CallChannelPin> pin;
        if (TranslateAndPin(device->Device(), device->Channels(), ChannelID, &internalId, &pin) !=
            STATUS_NOERROR)
            return Record(ERR_INVALID_CHANNEL_ID);
        const long status =
            Record(device->Channels().ReadMsgs(internalId, pMsg, pNumMsgs, static_cast<uint32_t>(Timeout)));
        // The call was traced with the application's ChannelID, the result with the internal id.
        TraceReadMsgsResult(static_cast<uint32_t>(Timeout), static_cast<uint32_t>(internalId), pMsg, pNumMsgs,
                            requested);
        return status;
    });
}

PELLORAN_EXPORT long PTAPI PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                                    unsigned long* pMsgID, unsigned long TimeInterval) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruStartPeriodicMsg()");
        LOG_WRITE(1, "ChannelID :0x%08x,TimeInterval :0x%08x", static_cast<unsigned>(ChannelID),
                  static_cast<unsigned>(TimeInterval));
        if (pMsg != nullptr) {
            LOG_WRITE(1, "================ PASSTHRU_MSG ==================");
            LogPassThruMsg(pMsg);
        }
        // Checked after logging, so the message of a refused call can still be found in the log.
        if (pMsgID == nullptr || pMsg == nullptr)
            return Record(ERR_NULL_PARAMETER);
        const long status = OnChannel(ChannelID, [&](RegisteredDevice& d, uint32_t id) {
            return d.Channels().StartPeriodicMsg(id, pMsg, pMsgID, static_cast<uint32_t>(TimeInterval));
        });
        // As with filters, the id is valid only when the call succeeded.
        if (status == STATUS_NOERROR)
            LOG_WRITE(1, "pMsgID :0x%08x", static_cast<unsigned>(*pMsgID));
        return status;
    });
}

PELLORAN_EXPORT long PTAPI PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruStopPeriodicMsg()");
        LOG_WRITE(1, "ChannelID :0x%08x,MsgID :0x%08x", static_cast<unsigned>(ChannelID),
                  static_cast<unsigned>(MsgID));
        return OnChannel(ChannelID, [&](RegisteredDevice& d, uint32_t id) {
            return d.Channels().StopPeriodicMsg(id, static_cast<uint32_t>(MsgID));
        });
    });
}

// Serves two kinds of request through one argument: the id in ChannelID is a DeviceID for
// device-level ioctls and a ChannelID for the rest. Both ways end in GenericDevice::Ioctl, which
// picks the operation.
PELLORAN_EXPORT long PTAPI PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void* pInput,
                                         void* pOutput) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruIoctl");
        LOG_WRITE(1, "IoctlID :0x%08x (%s)", static_cast<unsigned>(IoctlID),
                  IoctlIdName(static_cast<uint32_t>(IoctlID)));
        // Comes before the lookup, so an unsupported id gets this code even if no device is there.
        if (!IsAcceptedIoctl(IoctlID))
            return Record(ERR_IOCTL_ID_NOT_SUPPORTED);
        DevicePtr device;
        // Starts as the raw argument and stays so for device-level ioctls. For the others
        // TranslateAndPin puts the internal id here.
        uint32_t target = static_cast<uint32_t>(ChannelID);
        std::optional<CallChannelPin> pin;
        if (IsDeviceLevelIoctl(IoctlID)) {
            LOG_WRITE(1, "Device:0x%08x", static_cast<unsigned>(ChannelID));
            // Finds the device without making it current, unlike the exports that go through
            // OpenDeviceOf. A DeviceID of 0 works and means the current one.
            device = FindDevice(static_cast<uint32_t>(ChannelID));
        } else {
            LOG_WRITE(1, "ChannelID:0x%08x", static_cast<unsigned>(ChannelID));
            device = CurrentDevice();
            // Without a device the translation is skipped and the null check below answers. With
            // one, an unknown ChannelID is reported before a lost connection is, the reverse of
            // the order in OnChannel.
            if (device && TranslateAndPin(device->Device(), device->Channels(), ChannelID, &target, &pin) !=
                              STATUS_NOERROR)
                return Record(ERR_INVALID_CHANNEL_ID);
        }
        if (!device)
            return Record(ERR_INVALID_DEVICE_ID);
        if (!Usable(device))
            return Record(ERR_DEVICE_NOT_CONNECTED);
        // `pin` is still held here and covers the whole ioctl. It is empty for device-level
        // ioctls.
        return Record(device->Device().Ioctl(target, static_cast<uint32_t>(IoctlID), pInput, pOutput));
    });
}

PELLORAN_EXPORT long PTAPI PassThruSetProgrammingVoltage(unsigned long DeviceID,
                                                         RESOURCE_STRUCT ResourceStruct,
                                                         unsigned long Voltage) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruSetProgrammingVoltage ");
        LOG_WRITE(1, "DeviceID :0x%08x", static_cast<unsigned>(DeviceID));
        // Every voltage goes to the device, whose pin and range checks
        // decide: nothing answers 0 for a voltage it did not set.
        DevicePtr device;
        // Apart from the checks, this makes the device current, so the call also decides where
        // later channel-level exports go.
        const int32_t found = OpenDeviceOf(static_cast<uint32_t>(DeviceID), &device);
        if (found != STATUS_NOERROR)
            return Record(found);
        return Record(device->Device().SetProgrammingVoltage(
            static_cast<uint32_t>(DeviceID), static_cast<uint32_t>(ResourceStruct.Connector),
            static_cast<uint32_t>(ResourceStruct.NumOfResources), ResourceStruct.ResourceListPtr,
            static_cast<uint32_t>(Voltage)));
    });
}

// Each of the three buffers must hold 80 characters, the most that GenericDevice::ReadVersion
// writes for a text with its terminator. The first successful call reads the firmware version from
// the box; later ones take it from the device's cache.
PELLORAN_EXPORT long PTAPI PassThruReadVersion(unsigned long DeviceID, char* pFirmwareVersion,
                                               char* pDllVersion, char* pApiVersion) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruReadVersion ");
        LOG_WRITE(1, "DeviceID :0x%08x", static_cast<unsigned>(DeviceID));
        DevicePtr device;
        // The device must be open and connected even if the version is already cached.
        const int32_t found = OpenDeviceOf(static_cast<uint32_t>(DeviceID), &device);
        if (found != STATUS_NOERROR)
            return Record(found);
        return Record(device->Device().ReadVersion(static_cast<uint32_t>(DeviceID), pFirmwareVersion,
                                                   pDllVersion, pApiVersion));
    });
}

PELLORAN_EXPORT long PTAPI PassThruGetLastError(char* pErrorDescription) {
    return Guarded([&]() -> long {
        LOG_WRITE(1, "PassThruGetLastError()");
        // This failure is recorded like any other and replaces the status the application wanted
        // to ask about.
        if (pErrorDescription == nullptr)
            return Record(ERR_NULL_PARAMETER);
        LastStatus::CopyText(pErrorDescription);
        // Success is not recorded, so the stored status survives and a second call gives the same
        // text.
        return STATUS_NOERROR;
    });
}

// Passes the set on untranslated, as GenericDevice::Select maps each ChannelID itself. Neither a
// pin nor the channel-set lock is held, so other threads can connect and disconnect while this
// call waits.
PELLORAN_EXPORT long PTAPI PassThruSelect(SCHANNELSET* ChannelSetPtr, unsigned long SelectType,
                                          unsigned long Timeout) {
    return Guarded([&]() -> long {
        TraceSelectCall(static_cast<uint32_t>(Timeout), ChannelSetPtr, static_cast<uint32_t>(SelectType));
        const DevicePtr device = CurrentDevice();
        // A device that is missing or not open gets ERR_OPEN_FAILED here, where the channel
        // exports would report a missing one as not connected. The test must stay ahead of Usable,
        // which returns false for a missing device too.
        if (!device || !device->Device().IsOpen())
            return Record(ERR_OPEN_FAILED);
        if (!Usable(device))
            return Record(ERR_DEVICE_NOT_CONNECTED);
        const long status = Record(device->Device().Select(ChannelSetPtr, static_cast<uint32_t>(SelectType),
                                                           static_cast<uint32_t>(Timeout)));
        // Traced after the call, when the set holds the ready channels in place of the ones asked
        // for.
        TraceSelectResult(static_cast<uint32_t>(Timeout), ChannelSetPtr);
        return status;
    });
}

// Applications call the exports through the function pointer types of the J2534 header. These
// checks stop the build if an export's signature drifts from its type, which would otherwise show
// up only as wrong arguments at run time. An export added above needs its own line here.
static_assert(std::is_same_v<decltype(&PassThruScanForDevices), PTSCANFORDEVICES>);
static_assert(std::is_same_v<decltype(&PassThruGetNextDevice), PTGETNEXTDEVICE>);
static_assert(std::is_same_v<decltype(&PassThruOpen), PTOPEN>);
static_assert(std::is_same_v<decltype(&PassThruClose), PTCLOSE>);
static_assert(std::is_same_v<decltype(&PassThruConnect), PTCONNECT>);
static_assert(std::is_same_v<decltype(&PassThruDisconnect), PTDISCONNECT>);
static_assert(std::is_same_v<decltype(&PassThruLogicalConnect), PTLOGICALCONNECT>);
static_assert(std::is_same_v<decltype(&PassThruLogicalDisconnect), PTLOGICALDISCONNECT>);
static_assert(std::is_same_v<decltype(&PassThruStartMsgFilter), PTSTARTMSGFILTER>);
static_assert(std::is_same_v<decltype(&PassThruStopMsgFilter), PTSTOPMSGFILTER>);
static_assert(std::is_same_v<decltype(&PassThruQueueMsgs), PTQUEUEMSGS>);
static_assert(std::is_same_v<decltype(&PassThruReadVersion), PTREADVERSION>);
static_assert(std::is_same_v<decltype(&PassThruGetLastError), PTGETLASTERROR>);
static_assert(std::is_same_v<decltype(&PassThruIoctl), PTIOCTL>);
static_assert(std::is_same_v<decltype(&PassThruReadMsgs), PTREADMSGS>);
static_assert(std::is_same_v<decltype(&PassThruStartPeriodicMsg), PTSTARTPERIODICMSG>);
static_assert(std::is_same_v<decltype(&PassThruStopPeriodicMsg), PTSTOPPERIODICMSG>);
static_assert(std::is_same_v<decltype(&PassThruSetProgrammingVoltage), PTSETPROGRAMMINGVOLTAGE>);
static_assert(std::is_same_v<decltype(&PassThruSelect), PTSELECT>);
