// The channels that exist to carry logical channels: the ISO 15765 physical
// channel and the J1939 carrier.
#include "passthru0500/channels/CarrierChannels.h"

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/CanProtocolChannel.h"
#include "passthru0500/base/LogWrite.h"

namespace pelloran50 {
namespace {

// Implements the two channels that carry logical channels, and the release step they share. The
// ISO 15765 channel claims a CAN controller itself through the common open path. The J1939 carrier
// replaces the whole connect sequence: it checks its arguments, sets up its own box channel, then
// joins the controller entry preset for it.
constexpr int32_t kNotConfiguredStatus = 0x10003;

}  // namespace

// The table entry is given up only after the box has accepted the close, so a failed release
// leaves the entry or binding in place and the caller sees the status.
int32_t ReleaseCarrier(CanGeneralParameConfig& channel, uint32_t channelId) {
    const int32_t status = channel.SendCloseCmd(channelId, 1);
    if (status == STATUS_NOERROR)
        ReleaseCanChannelEntry(channel.CanTable(), channelId, false);
    return status;
}

// ---- ISO 15765 physical channel ----

ISO15765VirtualChannel::ISO15765VirtualChannel(INioCallback* device) : CanGeneralParameConfig(device) {
    ISO15765VirtualChannel::BuildParamTable();
    // ConnectLogicalChannel compares the children against this limit, so a sixth one gets status
    // 12.
    m_MaxLogicalChildren = 5;
}

void ISO15765VirtualChannel::BuildParamTable() {
    SetParamTable(Iso15765PhysicalTable());
}

// Exact match; 1000000 is refused here although CanProtocolChannel accepts it.
bool ISO15765VirtualChannel::CheckBaudRate(uint32_t* baudRate) {
    return *baudRate == 125000 || *baudRate == 250000 || *baudRate == 500000;
}

int32_t ISO15765VirtualChannel::CheckConnectParams(uint32_t, uint32_t, uint32_t numOfResources,
                                                   const unsigned long* resourceList) {
    return TakeCarrierPins(numOfResources, resourceList);
}

bool ISO15765VirtualChannel::BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) {
    return BuildIso15765PrefixedCells(paramTable, cells);
}

int32_t ISO15765VirtualChannel::OpenChannel() {
    return OpenClaimedChannel();
}

int32_t ISO15765VirtualChannel::ReleaseChannel(uint32_t channelId) {
    return ReleaseCarrier(*this, channelId);
}

ByteBuffer ISO15765VirtualChannel::BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) {
    return BuildBoxTxFrame(flagWord, data, msgHandle);
}

// ---- J1939 carrier ----

J1939VirtualChannel::J1939VirtualChannel(INioCallback* device) : CanGeneralParameConfig(device) {
    SetParamTable({});
}

int32_t J1939VirtualChannel::Connect(uint32_t protocolId, uint32_t flags, uint32_t baudRate, uint32_t,
                                     uint32_t numOfResources, const unsigned long* resourceList) {
    if ((flags & ~static_cast<uint32_t>(CAN_29BIT_ID | CAN_ID_BOTH)) != 0) {
        LOG_WRITE(1, "The physical communication channel is not configured correctly.");
        return kNotConfiguredStatus;
    }
    const int32_t pins = TakeCarrierPins(numOfResources, resourceList);
    if (pins != STATUS_NOERROR)
        return pins;
    // This is a range, not a list: both ends and any rate between them pass, for example 333333.
    if (baudRate < 250000 || baudRate > 500000) {
        LOG_WRITE(1, "The physical communication channel is not configured correctly.");
        return kNotConfiguredStatus;
    }
    // The rate must be stored before JoinPresetEntry, which sends this channel's own pins and rate
    // to the box.
    m_BaudRate = baudRate;
    GetBoxProtocolCode(protocolId);
    const int32_t status = SendChannelSetup();
    if (status != STATUS_NOERROR)
        return status;
    const int32_t joined = JoinPresetEntry();
    if (joined != STATUS_NOERROR)
        return joined;
    // Reached only when both the set-up and the join succeeded; earlier returns leave the flag as
    // it was.
    m_Connected = true;
    return STATUS_NOERROR;
}

int32_t J1939VirtualChannel::Disconnect(uint32_t channelId) {
    // Repeat messages are cleared before the close is attempted, so they are gone even if the
    // release then fails.
    ClearRepeatMsgs();
    return ReleaseCarrier(*this, channelId);
}

bool J1939VirtualChannel::BuildBoxConfig(std::vector<ParameterEntry>, ConfigCellList*) {
    // The parameter table is empty, so there are no cells to add; true keeps that from counting as
    // a failure.
    return true;
}

}  // namespace pelloran50
