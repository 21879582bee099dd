// PassThruIoctl.
#include <type_traits>

#include "Src/J2534/DeviceIo.h"
#include "Src/J2534/ErrorMessage.h"
#include "Vantrel/ChannelConnect.h"
#include "Vantrel/DeviceTable.h"
#include "Vantrel/ExportGuard.h"
#include "Vantrel/ExportLog.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "include/j2534/j2534_v0404.h"

using namespace pelloran32;

namespace {

// Accepted and ignored: some applications probe with it.
constexpr unsigned long kIgnoredIoctl = 0x100000;
// Ids from here up are refused unless PassThruIoctl names them as exceptions.
constexpr unsigned long kFirstExtendedIoctl = 0x10000;

// IOCTLs whose first argument is a DeviceID, not a ChannelID.
bool TakesDeviceId(unsigned long ioctlId) {
    // Decides how the first argument is read. An id missing from this list has its argument split
    // as a ChannelID, so a new device-level IOCTL must be added here.
    switch (ioctlId) {
        case READ_VBATT:
        case READ_PROG_VOLTAGE:
        case GET_DEVICE_CONFIG:
        case SET_DEVICE_CONFIG:
        case GET_DEVICE_INFO:
        case GET_VCI_SERIAL_NO:
        case GET_VCI_TYPE:
            return true;
        default:
            return false;
    }
}

// IOCTLs about the box itself go to the first box of the table, whatever
// id the caller gave.
bool UsesFirstDevice(unsigned long ioctlId) {
    // GET_PROTOCOL_INFO is not in TakesDeviceId, so its argument is still split and its ProtocolID
    // reaches the protocol layer.
    return ioctlId == READ_VBATT || ioctlId == GET_DEVICE_INFO || ioctlId == GET_PROTOCOL_INFO;
}

}  // namespace

PELLORAN_EXPORT long PTAPI PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void* pInput,
                                         void* pOutput) try {
    auto& status = ErrorMessage::GetInstance();
    if (!LibraryOpen.load()) {
        LOG_PRINT("%s", kNotOpenLine);
        return status.SetStatus(ERR_DEVICE_NOT_OPEN);
    }
    const uint32_t channelId = static_cast<uint32_t>(ChannelID);
    const bool deviceLevel = TakesDeviceId(IoctlID);
    // For a channel IOCTL, 0x21000006 gives device 1 and ProtocolID 6; for a device-level one the
    // whole argument is the DeviceID and the ProtocolID is 0.
    const uint32_t deviceId = deviceLevel ? channelId : ChannelIdDevice(channelId);
    const uint32_t protocolId = deviceLevel ? 0 : ChannelIdProtocol(channelId);
    LOG_PRINT(
        "----- PassThruIoctl() ----- %s  ChannelID: %08x, DeviceID: %d, ProtocolID: 0x%08x, IoctlID: %d",
        kApiBeginMarker, static_cast<unsigned>(channelId), static_cast<int>(deviceId),
        static_cast<unsigned>(protocolId), static_cast<int>(IoctlID));

    // Settled before any device lookup, so an unknown extended id is reported as such even with a
    // bad ChannelID.
    if (IoctlID >= kFirstExtendedIoctl) {
        if (IoctlID == kIgnoredIoctl)
            return STATUS_NOERROR;
        if (IoctlID != GET_VCI_SERIAL_NO && IoctlID != GET_VCI_TYPE)
            return status.SetStatus(ERR_INVALID_IOCTL_ID);
    }

    // The first-device test has to lead: READ_VBATT and GET_DEVICE_INFO also count as device-level
    // and would otherwise be looked up by the caller's id.
    DeviceRef device = UsesFirstDevice(IoctlID) ? FirstDevice()
                       : deviceLevel            ? GetDeviceIoByDeviceID(static_cast<int32_t>(deviceId))
                                                : DeviceOfOpenChannel(ChannelID);
    if (device == nullptr) {
        LOG_PRINT("GetDeviceIoByDeviceID return NULL  Dev == NULL\n");
        // This code also answers an unknown DeviceID and an empty table.
        return status.SetStatus(ERR_INVALID_CHANNEL_ID);
    }
    if (!device->IsConnected()) {
        LOG_PRINT("Dev->IsConnected  false\n");
        return status.SetStatus(ERR_DEVICE_NOT_CONNECTED);
    }

    // Cut from the argument in both cases; a small DeviceID such as 1 gives slot 0.
    const uint8_t slot = static_cast<uint8_t>(ChannelIdSlot(channelId));
    const int32_t result = status.SetStatus(
        device->Protocol()->PassThruIoctl(slot, protocolId, static_cast<uint32_t>(IoctlID), pInput, pOutput));
    LOG_PRINT("----- PassThruIoctl() ----- %s", kApiEndMarker);
    // A failure with the box gone is returned as a lost connection, while the status recorded
    // above stays as it was.
    if (result != 0 && !device->IsConnected()) {
        LOG_PRINT("%s", kNotConnectedLine);
        return ERR_DEVICE_NOT_CONNECTED;
    }
    return result;
} catch (...) {
    return ExportFailed("PassThruIoctl");
}

// Keeps the export's signature equal to the type applications call it through.
static_assert(std::is_same_v<decltype(&PassThruIoctl), PTIOCTL>);
