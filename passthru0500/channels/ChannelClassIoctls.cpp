/*
 * Answers the IOCTLs that need a particular channel class. RunChannelClassIoctl picks a helper by
 * IoctlID, and the helper tests its arguments, narrows the base reference with dynamic_cast and
 * hands the retyped pointers to a method of the class it found. Nothing is kept here between
 * calls. Where several conditions fail at once, the order of the tests decides which error the
 * client sees, so moving a test changes the visible result.
 */
#include "passthru0500/channels/ChannelClassIoctls.h"

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/J1850Channels.h"
#include "passthru0500/channels/J1939ProtocolChannel.h"
#include "passthru0500/channels/KLineChannels.h"
#include "passthru0500/channels/SwCanProtocolChannel.h"
#include "passthru0500/channels/TP20Channels.h"
#include "passthru0500/base/LogWrite.h"

namespace pelloran50 {
namespace {

int32_t FiveBaud(BaseProtocolChannel& channel, void* input, void* output) {
    if (input == nullptr || output == nullptr)
        return ERR_NULL_PARAMETER;
    const uint32_t protocolId = channel.ProtocolId();
    // Another ProtocolID ends as success with nothing done, but this comes after the null test, so
    // a null pointer is reported for such a channel too.
    if (protocolId != ISO9141 && protocolId != ISO14230 && protocolId != UART_ECHO_BYTE_PS)
        return STATUS_NOERROR;
    // The ProtocolID alone does not prove which class the object has. The pointer form of
    // dynamic_cast gives null on a mismatch instead of throwing, and that becomes the error below.
    auto* kline = dynamic_cast<KwpGeneralParameConfig*>(&channel);
    if (kline == nullptr)
        return ERR_DEVICE_NOT_CONNECTED;
    LOG_WRITE(1, "ProtocolID :0x%08x,IoctlID :0x04 (FiveBaudInit)", protocolId);
    return kline->FiveBaudInit(static_cast<const SBYTE_ARRAY*>(input), static_cast<SBYTE_ARRAY*>(output));
}

int32_t Fast(BaseProtocolChannel& channel, void* input, void* output) {
    if (input == nullptr || output == nullptr)
        return ERR_NULL_PARAMETER;
    const uint32_t protocolId = channel.ProtocolId();
    // Logged ahead of the ProtocolID test, so unlike FiveBaud this leaves a line even for an id
    // that goes on to do nothing.
    LOG_WRITE(1, "ProtocolID :0x%08x,IoctlID :0x05 (FastInit)", protocolId);
    if (protocolId != ISO9141 && protocolId != ISO14230 && protocolId != ISO14230_PS)
        return STATUS_NOERROR;
    auto* kline = dynamic_cast<ISO9141ProtocolChannel*>(&channel);
    if (kline == nullptr)
        return ERR_INVALID_CHANNEL_ID;
    return kline->FastInit(static_cast<const PASSTHRU_MSG*>(input), static_cast<PASSTHRU_MSG*>(output));
}

int32_t LookupTable(BaseProtocolChannel& channel, uint32_t ioctlId, void* input) {
    auto* pwm = dynamic_cast<PwmProtocolChannel*>(&channel);
    // The second cast turns away a PwmPSProtocolChannel that also passes as a PwmProtocolChannel,
    // so it gets the class error rather than the ProtocolID error below.
    if (pwm == nullptr || dynamic_cast<PwmPSProtocolChannel*>(&channel) != nullptr)
        return ERR_DEVICE_NOT_CONNECTED;
    if (channel.ProtocolId() != J1850PWM)
        return ERR_IOCTL_ID_NOT_SUPPORTED;
    const auto* array = static_cast<const SBYTE_ARRAY*>(input);
    // Clearing takes no array, so the null test sits in the two cases that use one. It therefore
    // runs after the class tests: a null array on a wrong channel gives the class error.
    switch (ioctlId) {
        case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
            LOG_WRITE(1, "ProtocolID :0x%08x,IoctlID :0x0B(ClearFunctMsgLookupTable)", channel.ProtocolId());
            return pwm->ClearFunctMsgLookupTable();
        case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
            if (array == nullptr)
                return ERR_NULL_PARAMETER;
            LOG_WRITE(1, "ProtocolID :0x%08x,IoctlID :0x0C(AddFunctMsgLookupTable)", channel.ProtocolId());
            return pwm->AddFunctMsgLookupTable(array);
        default:
            if (array == nullptr)
                return ERR_NULL_PARAMETER;
            LOG_WRITE(1, "ProtocolID :0x%08x,IoctlID :0x0D(DeleteFromFunctMsgLookupTable)",
                      channel.ProtocolId());
            return pwm->DeleteFromFunctMsgLookupTable(array);
    }
}

int32_t ProtectAddress(BaseProtocolChannel& channel, void* input) {
    if (input == nullptr)
        return ERR_NULL_PARAMETER;
    auto* j1939 = dynamic_cast<J1939ProtocolChannel*>(&channel);
    if (j1939 == nullptr)
        return ERR_DEVICE_NOT_CONNECTED;
    if (channel.ProtocolId() != J1939_LOGICAL)
        return ERR_IOCTL_ID_NOT_SUPPORTED;
    LOG_WRITE(1, "ProtocolID :0x%08x,IoctlID :0x8009(ProtectJ1939Addr)", channel.ProtocolId());
    return j1939->ProtectJ1939Addr(static_cast<const SBYTE_ARRAY*>(input));
}

int32_t RequestConnection(BaseProtocolChannel& channel, void* input) {
    const auto* array = static_cast<const SBYTE_ARRAY*>(input);
    if (array == nullptr)
        return ERR_NULL_PARAMETER;
    // The length is tested here because the channel's RequestConnection gets the bare pointer
    // without a count, and the code below reads up to index 10.
    if (array->NumOfBytes != 11 || array->BytePtr == nullptr)
        return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    LOG_WRITE(1, "SBYTE_ARRAY BytePtr Data : %s", BytesToHexString(ByteBuffer(array->BytePtr, 11)).c_str());
    auto* logical = dynamic_cast<BaseLogcalProtocolChannel*>(&channel);
    // dynamic_cast of a null pointer is null, so a channel that is not logical and one with a
    // missing or different parent end at the same test.
    auto* carrier = logical != nullptr ? dynamic_cast<TP20VirtualChannel*>(logical->Parent()) : nullptr;
    if (carrier == nullptr)
        return ERR_DEVICE_NOT_CONNECTED;
    // The identifier is stored low byte first: byte 8 = 0x40 and byte 9 = 0x07 give 0x0740. Asking
    // the carrier before the request goes on refuses an identifier that one of its channels
    // already holds.
    if (carrier->HasTp20Channel((static_cast<uint32_t>(array->BytePtr[9]) << 8) | array->BytePtr[8])) {
        LOG_WRITE(1,
                  "The <LocalAddress> and <RemoteAddress> parameter structures in the logical channel "
                  "descriptors are the same.");
        return ERR_NOT_UNIQUE;
    }
    auto* tp20 = dynamic_cast<TP20ProtocolChannel*>(&channel);
    if (tp20 == nullptr)
        return ERR_IOCTL_ID_NOT_SUPPORTED;
    return tp20->RequestConnection(array->BytePtr);
}

int32_t Teardown(BaseProtocolChannel& channel, void* input) {
    if (input == nullptr)
        return ERR_NULL_PARAMETER;
    auto* tp20 = dynamic_cast<TP20ProtocolChannel*>(&channel);
    if (tp20 == nullptr)
        return ERR_DEVICE_NOT_CONNECTED;
    return tp20->TeardownConnection(static_cast<const SBYTE_ARRAY*>(input));
}

int32_t AutoChange(BaseProtocolChannel& channel, uint32_t ioctlId, void* input) {
    auto* sw = dynamic_cast<SwCanProtocolChannel*>(&channel);
    // Class and ProtocolID must both fit; a SwCanProtocolChannel opened under another ProtocolID
    // is refused as well.
    if (sw == nullptr || channel.ProtocolId() != SW_CAN_PS)
        return ERR_INVALID_CHANNEL_ID;
    const auto* msg = static_cast<const PASSTHRU_MSG*>(input);
    return ioctlId == NS_AUTO_CHANGE_MSG ? sw->SetNsAutoChangeMsg(msg) : sw->SetHsAutoChangeMsg(msg);
}

}  // namespace

int32_t RunChannelClassIoctl(BaseProtocolChannel& channel, uint32_t ioctlId, void* input, void* output) {
    switch (ioctlId) {
        case FIVE_BAUD_INIT:
            return FiveBaud(channel, input, output);
        case FAST_INIT:
            return Fast(channel, input, output);
        case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
        case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
        case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
            return LookupTable(channel, ioctlId, input);
        case PROTECT_J1939_ADDR:
            return ProtectAddress(channel, input);
        case REQUEST_CONNECTION:
            return RequestConnection(channel, input);
        case TEARDOWN_CONNECTION:
            return Teardown(channel, input);
        case NS_AUTO_CHANGE_MSG:
        case HS_AUTO_CHANGE_MSG:
            return AutoChange(channel, ioctlId, input);
        default:
            return ERR_NOT_SUPPORTED;
    }
}

}  // namespace pelloran50
