// PassThruStartPeriodicMsg, PassThruStopPeriodicMsg, PassThruStartMsgFilter,
// PassThruStopMsgFilter, PassThruSetProgrammingVoltage and the three
// logical-channel exports that only log their names.
#include <cstdint>
#include <type_traits>

#include "Src/J2534/DeviceIo.h"
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/ProtocolFamilies.h"
#include "Vantrel/ChannelConnect.h"
#include "Vantrel/DeviceTable.h"
#include "Vantrel/ExportGuard.h"
#include "Vantrel/ExportLog.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "include/j2534/j2534_v0404.h"

using namespace pelloran32;

namespace {

// Logged by PassThruStartMsgFilter when the ChannelID names no connected channel.
constexpr const char* kNoDeviceLine =
    "------------------------------   J2534_ERR_INVALID_CHANNEL_ID  --------------------------------";

ErrorMessage& Status() {
    return ErrorMessage::GetInstance();
}

// The shared answer of the exports that need an open library: it logs the refusal and records the
// status before returning it.
long NotOpen() {
    LOG_PRINT("%s", kNotOpenLine);
    return Status().SetStatus(ERR_DEVICE_NOT_OPEN);
}

// The channel a ChannelID names: slot, ProtocolID and the device, none when
// the id names no connected channel.
struct ChannelRef {
    // Cut from the top four bits of the id, so it ranges from 0 to 15.
    uint8_t Slot;
    // The low 24 bits of the id, which is what message ProtocolIDs are compared with.
    uint32_t ProtocolId;
    // A shared reference: it keeps the device alive until the export returns, even if another
    // thread empties the table.
    DeviceRef Device;
};

// Slot and ProtocolId are decoded from the number alone and are filled even for a bad id:
// 0x21000006 gives slot 2 and ProtocolID 6. Only a non-null Device shows that the channel exists,
// so callers must test it before they use the slot.
ChannelRef Resolve(unsigned long channelId) {
    const auto id = static_cast<uint32_t>(channelId);
    return {static_cast<uint8_t>(ChannelIdSlot(id)), ChannelIdProtocol(id), DeviceOfOpenChannel(channelId)};
}

// A failure that came with the loss of the box reports the loss.
long Finish(const DeviceRef& device, long status) {
    // The connection is looked at only after a failure, so a call that succeeded stays a success
    // even if the box is lost right after it. The replacement code is returned without being
    // recorded here. The device must not be null.
    if (status != 0 && !device->IsConnected()) {
        LOG_PRINT("%s", kNotConnectedLine);
        return ERR_DEVICE_NOT_CONNECTED;
    }
    return status;
}

// Whether the filter's messages belong on the channel: with a flow-control
// message one of the three carries the channel's ProtocolID; without one an
// ISO 15765 channel filters CAN frames, any other channel its own protocol.
bool FilterProtocolsFit(uint32_t channelProtocol, const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern,
                        const PASSTHRU_MSG* flowControl) {
    // One match among the three is enough; the other two messages may carry different ProtocolIDs.
    if (flowControl != nullptr) {
        return mask.ProtocolID == channelProtocol || pattern.ProtocolID == channelProtocol ||
               flowControl->ProtocolID == channelProtocol;
    }
    // Here the channel's own ProtocolID does not count: mask or pattern has to name a raw CAN
    // protocol, or the filter is refused.
    if (IsIso15765Protocol(channelProtocol))
        return IsRawCanProtocol(mask.ProtocolID) || IsRawCanProtocol(pattern.ProtocolID);
    return mask.ProtocolID == channelProtocol || pattern.ProtocolID == channelProtocol;
}

}  // namespace

// The checks run from cheap to specific: library open, channel known, box connected. Only then
// does the protocol layer see the message, so pMsg and pMsgID are passed on as the caller gave
// them.
PELLORAN_EXPORT long PTAPI PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                                    unsigned long* pMsgID, unsigned long TimeInterval) try {
    if (!LibraryOpen.load())
        return NotOpen();
    const ChannelRef channel = Resolve(ChannelID);
    // Logged before the channel is tested, so that a refused call leaves a trace too. pMsgID may
    // be null at this point and is then shown as 0.
    LOG_PRINT(
        "----- PassThruStartPeriodicMsg() ----- %s  ProtocolID = 0x%08x, *pMsgID = 0x%08x, TimeInterval = "
        "0x%08x",
        kApiBeginMarker, static_cast<unsigned>(channel.ProtocolId),
        static_cast<unsigned>(pMsgID != nullptr ? *pMsgID : 0), static_cast<unsigned>(TimeInterval));
    if (channel.Device == nullptr)
        return Status().SetStatus(ERR_INVALID_CHANNEL_ID);
    if (!channel.Device->IsConnected())
        return Status().SetStatus(ERR_DEVICE_NOT_CONNECTED);
    // The protocol layer gets the slot and ProtocolID in place of the ChannelID. Its result is
    // recorded as the last status before Finish may replace the returned value.
    const long status = Status().SetStatus(channel.Device->Protocol()->PassThruStartPeriodicMsg(
        channel.Slot, channel.ProtocolId, pMsg, pMsgID, TimeInterval));
    const bool connected = channel.Device->IsConnected();
    // The end marker is left out when the call failed and the box is gone; Finish then logs the
    // lost connection instead.
    if (status == 0 || connected)
        LOG_PRINT("----- PassThruStartPeriodicMsg() ----- %s", kApiEndMarker);
    return Finish(channel.Device, status);
} catch (...) {
    return ExportFailed("PassThruStartPeriodicMsg");
}

// MsgID goes to the protocol layer unchecked by this gate, together with the slot and ProtocolID
// it belongs to.
PELLORAN_EXPORT long PTAPI PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID) try {
    if (!LibraryOpen.load())
        return NotOpen();
    LOG_PRINT("----- PassThruStopPeriodicMsg() ----- %s  ChannelID = 0x%08x, MsgID = 0x%08x", kApiBeginMarker,
              static_cast<unsigned>(ChannelID), static_cast<unsigned>(MsgID));
    const ChannelRef channel = Resolve(ChannelID);
    if (channel.Device == nullptr)
        return Status().SetStatus(ERR_INVALID_CHANNEL_ID);
    if (!channel.Device->IsConnected())
        return Status().SetStatus(ERR_DEVICE_NOT_CONNECTED);
    // Recording comes before Finish, which needs the status to decide whether a lost box explains
    // the failure.
    const long status = Status().SetStatus(
        channel.Device->Protocol()->PassThruStopPeriodicMsg(channel.Slot, channel.ProtocolId, MsgID));
    LOG_PRINT("----- PassThruStopPeriodicMsg() ----- %s", kApiEndMarker);
    return Finish(channel.Device, status);
} catch (...) {
    return ExportFailed("PassThruStopPeriodicMsg");
}

// The messages are judged before the device: ProtocolIDs first, then the two sizes, then channel
// and connection. A call with several errors reports the first in this order, so moving a check
// changes the code that an application sees.
PELLORAN_EXPORT long PTAPI PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType,
                                                  PASSTHRU_MSG* pMaskMsg, PASSTHRU_MSG* pPatternMsg,
                                                  PASSTHRU_MSG* pFlowControlMsg,
                                                  unsigned long* pFilterID) try {
    if (!LibraryOpen.load())
        return NotOpen();
    // Must come before the log line and the checks below, which read both messages. The
    // flow-control message is optional and may be null.
    if (pMaskMsg == nullptr || pPatternMsg == nullptr)
        return Status().SetStatus(ERR_NULL_PARAMETER);
    LOG_PRINT(
        "----- PassThruStartMsgFilter ----- %s----FilterType:%08d--ChannelID:%8d--pMaskMsg_ProtocolID:%08d",
        kApiBeginMarker, static_cast<int>(FilterType), static_cast<int>(ChannelID),
        static_cast<int>(pMaskMsg->ProtocolID));
    const ChannelRef channel = Resolve(ChannelID);
    // Works on the ProtocolID decoded from the id, so a mismatch is reported as such even when the
    // id names no connected channel.
    if (!FilterProtocolsFit(channel.ProtocolId, *pMaskMsg, *pPatternMsg, pFlowControlMsg)) {
        LOG_PRINT(
            "----- PassThruStartMsgFilter() ERR_MSG_PROTOCOL_ID: "
            "pMaskMsgProtocolID=0x%08x,pPatternMsgProtocolID="
            "0x%08x,pFlowControlMsgProtocolID=0x%08x,ChannelID=0x%08x, ProtocolID=0x%08x",
            static_cast<unsigned>(pMaskMsg->ProtocolID), static_cast<unsigned>(pPatternMsg->ProtocolID),
            static_cast<unsigned>(pFlowControlMsg != nullptr ? pFlowControlMsg->ProtocolID : 0),
            static_cast<unsigned>(ChannelID), static_cast<unsigned>(channel.ProtocolId));
        return Status().SetStatus(ERR_MSG_PROTOCOL_ID);
    }
    // Sizes 1 to 12 pass; 0 and 13 are answered with ERR_EXCEEDED_LIMIT.
    if (pMaskMsg->DataSize < 1 || pMaskMsg->DataSize > 12) {
        LOG_PRINT("----- PassThruStartMsgFilter() pMaskMsg->DataSize=0x%d (0-12)",
                  static_cast<int>(pMaskMsg->DataSize));
        return Status().SetStatus(ERR_EXCEEDED_LIMIT);
    }
    // The pattern has the same range as the mask, but the two sizes are not compared with each
    // other here.
    if (pPatternMsg->DataSize < 1 || pPatternMsg->DataSize > 12) {
        LOG_PRINT("----- PassThruStartMsgFilter() pPatternMsg->DataSize=0x%d (0-12)",
                  static_cast<int>(pPatternMsg->DataSize));
        return Status().SetStatus(ERR_EXCEEDED_LIMIT);
    }
    // From here on the slot is used, so the id must name a connected channel.
    if (channel.Device == nullptr) {
        LOG_PRINT("%s", kNoDeviceLine);
        return Status().SetStatus(ERR_INVALID_CHANNEL_ID);
    }
    if (!channel.Device->IsConnected()) {
        LOG_PRINT("%s", kNotConnectedLine);
        return Status().SetStatus(ERR_DEVICE_NOT_CONNECTED);
    }
    // pFilterID and the flow-control message are handed on unchanged, null included.
    const long status = Status().SetStatus(channel.Device->Protocol()->PassThruStartMsgFilter(
        channel.Slot, channel.ProtocolId, FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg, pFilterID));
    LOG_PRINT("----- PassThruStartMsgFilter ----- %s", kApiEndMarker);
    return Finish(channel.Device, status);
} catch (...) {
    return ExportFailed("PassThruStartMsgFilter");
}

// Stopping follows the same gates as starting a periodic message; a FilterID is looked up within
// the channel's slot, so the channel has to be open still.
PELLORAN_EXPORT long PTAPI PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID) try {
    if (!LibraryOpen.load())
        return NotOpen();
    LOG_PRINT("----- PassThruStopMsgFilter ----- %s  ChannelID = 0x%08x, FilterID = 0x%08x", kApiBeginMarker,
              static_cast<unsigned>(ChannelID), static_cast<unsigned>(FilterID));
    const ChannelRef channel = Resolve(ChannelID);
    if (channel.Device == nullptr)
        return Status().SetStatus(ERR_INVALID_CHANNEL_ID);
    if (!channel.Device->IsConnected())
        return Status().SetStatus(ERR_DEVICE_NOT_CONNECTED);
    const long status = Status().SetStatus(
        channel.Device->Protocol()->PassThruStopMsgFilter(channel.Slot, channel.ProtocolId, FilterID));
    LOG_PRINT("----- PassThruStopMsgFilter ----- %s", kApiEndMarker);
    return Finish(channel.Device, status);
} catch (...) {
    return ExportFailed("PassThruStopMsgFilter");
}

// Works on the box and not on a channel: the first argument is a DeviceID, and no channel needs to
// be connected.
PELLORAN_EXPORT long PTAPI PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber,
                                                         unsigned long Voltage) try {
    if (!LibraryOpen.load())
        return NotOpen();
    LOG_PRINT(
        "----- PassThruSetProgrammingVoltage ----- %s  DeviceID = 0x%08x, PinNumber = 0x%08x, Voltage = "
        "0x%08x",
        kApiBeginMarker, static_cast<unsigned>(DeviceID), static_cast<unsigned>(PinNumber),
        static_cast<unsigned>(Voltage));
    // The whole DeviceID is compared, unlike a ChannelID, which carries only its low four bits.
    DeviceRef device = GetDeviceIoByDeviceID(static_cast<int32_t>(DeviceID));
    if (device == nullptr)
        return Status().SetStatus(ERR_INVALID_DEVICE_ID);
    if (!device->IsConnected())
        return Status().SetStatus(ERR_DEVICE_NOT_CONNECTED);
    // Every value goes to the layer that applies it: it sets the voltage or
    // says why not (pin, range), never a silent 0.
    const long status =
        Status().SetStatus(device->Protocol()->PassThruSetProgrammingVoltage(PinNumber, Voltage));
    LOG_PRINT("----- PassThruSetProgrammingVoltage ----- %s", kApiEndMarker);
    return Finish(device, status);
} catch (...) {
    return ExportFailed("PassThruSetProgrammingVoltage");
}

// Needs no open library, leaves the arguments untouched and does not change the last recorded
// status.
PELLORAN_EXPORT long PTAPI PassThruLogicalConnect(unsigned long, unsigned long, unsigned long, void*,
                                                  unsigned long*) try {
    LOG_PRINT("PassThruLogicalConnect");
    return STATUS_NOERROR;
} catch (...) {
    return ExportFailed("PassThruLogicalConnect");
}

PELLORAN_EXPORT long PTAPI PassThruLogicalDisconnect(unsigned long) try {
    LOG_PRINT("PassThruLogicalDisconnect");
    return STATUS_NOERROR;
} catch (...) {
    return ExportFailed("PassThruLogicalDisconnect");
}

PELLORAN_EXPORT long PTAPI PassThruSelect(SCHANNELSET*, unsigned long, unsigned long) try {
    LOG_PRINT("PassThruSelect");
    return STATUS_NOERROR;
} catch (...) {
    return ExportFailed("PassThruSelect");
}

// Each export must match its function pointer type exactly; a changed parameter or return type
// fails the build here.
static_assert(std::is_same_v<decltype(&PassThruStartPeriodicMsg), PTSTARTPERIODICMSG>);
static_assert(std::is_same_v<decltype(&PassThruStopPeriodicMsg), PTSTOPPERIODICMSG>);
static_assert(std::is_same_v<decltype(&PassThruStartMsgFilter), PTSTARTMSGFILTER>);
static_assert(std::is_same_v<decltype(&PassThruStopMsgFilter), PTSTOPMSGFILTER>);
static_assert(std::is_same_v<decltype(&PassThruSetProgrammingVoltage), PTSETPROGRAMMINGVOLTAGE>);
static_assert(std::is_same_v<decltype(&PassThruLogicalConnect), PTLOGICALCONNECT>);
static_assert(std::is_same_v<decltype(&PassThruLogicalDisconnect), PTLOGICALDISCONNECT>);
static_assert(std::is_same_v<decltype(&PassThruSelect), PTSELECT>);
