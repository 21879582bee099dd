/*
 * Adapts the CAN channel to the single-wire bus, both for plain frames and for ISO 15765. The ISO
 * class reuses the connect checks, rates and receive status of the plain one and changes the
 * parameter table, the accepted connect flags and the identifier check on sending. Flags are
 * translated in both directions between the application's bits and the box's flag word, with the
 * high-voltage bit as the single-wire addition. The two stored auto-change messages are only kept
 * here, for others to fetch through AutoChangeMsg.
 */
#include "passthru0500/channels/SwCanProtocolChannel.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "j2534/j2534_v0500.h"
#include "passthru0500/base/LogWrite.h"

namespace pelloran50 {
namespace {

constexpr uint32_t kSwTxFlags = CAN_29BIT_ID | SW_CAN_HV_TX;

// Shared by both channel classes. Bits are ORed in, so what the caller already has in flagWord
// survives; a null flagWord makes it a pure check of the flags.
int32_t MapSwTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) {
    if ((msg->TxFlags & ~static_cast<unsigned long>(kSwTxFlags)) != 0)
        return ERR_INVALID_MSG;
    if (flagWord != nullptr) {
        if ((msg->TxFlags & CAN_29BIT_ID) != 0)
            *flagWord |= 1u << 18;
        if ((msg->TxFlags & SW_CAN_HV_TX) != 0)
            *flagWord |= 1u << 28;
    }
    return STATUS_NOERROR;
}

}  // namespace

SwCanProtocolChannel::SwCanProtocolChannel(INioCallback* device) : CanProtocolChannel(device) {
    SwCanProtocolChannel::BuildParamTable();
}

void SwCanProtocolChannel::BuildParamTable() {
    SetParamTable({
        FixedEntry(DATA_RATE, 0, "DATA_RATE"),
        FixedEntry(kParamSwCanSpeedChange, 0, "SW_CAN_SPEEDCHANGE"),
        ParameterEntry::OneOf(kParamHsDataRate, 83333, {83333}, "HS_DATA_RATE"),
        ParameterEntry::OneOf(kParamNsDataRate, 33333, {33333}, "NS_DATA_RATE"),
        ParameterEntry::Range(kParamEchoPhysicalChannelTx, 0, 0, 1, "ECHO_PHYSICAL_CHANNEL_TX"),
        FixedEntry(kMarkerClassicCan, 0, ""),
    });
}

bool SwCanProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    // The windows are about 2 % either side of 33333 and 83333, yet the value handed on is 33300
    // or 83300. The table entries for these rates keep 33333 and 83333, so the two forms must not
    // be compared directly.
    if (*baudRate >= 32667 && *baudRate <= 34000) {
        *baudRate = 33300;
        return true;
    }
    if (*baudRate >= 81667 && *baudRate <= 85000) {
        *baudRate = 83300;
        return true;
    }
    return false;
}

bool SwCanProtocolChannel::FlagsAllowed(uint32_t flags) const {
    return (flags & ~0x00800900u) == 0;
}

int32_t SwCanProtocolChannel::CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                                                 const unsigned long* resourceList) {
    // FlagsAllowed is virtual, so the ISO 15765 class gets its own flag rule here while sharing
    // the connector and pin checks.
    if (!FlagsAllowed(flags))
        return ERR_FLAG_NOT_SUPPORTED;
    if (connector != 1 || numOfResources != 1 || resourceList == nullptr)
        return ERR_NULL_PARAMETER;
    if (resourceList[0] != 1)
        return ERR_PIN_NOT_SUPPORTED;
    // Both bytes of the pin word carry pin 1, the one pin in use.
    m_PinWord = 0x0101;
    return STATUS_NOERROR;
}

int32_t SwCanProtocolChannel::GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) {
    if (msg == nullptr)
        return ERR_NULL_PARAMETER;
    const int32_t status = CheckCanId(msg);
    if (status != STATUS_NOERROR)
        return status;
    return MapSwTxFlags(msg, flagWord);
}

int32_t SwCanProtocolChannel::OnMsgSent(ByteBuffer) {
    return STATUS_NOERROR;
}

int32_t SwCanProtocolChannel::GetRxStatus(uint32_t lastTxFlags, uint32_t* rxStatus, uint32_t flagWord) {
    // The base fills in the ordinary CAN bits first; only the high-voltage bit is added here.
    CanProtocolChannel::GetRxStatus(lastTxFlags, rxStatus, flagWord);
    if (rxStatus != nullptr && (flagWord & (1u << 8)) != 0)
        *rxStatus |= SW_CAN_HV_RX;
    return STATUS_NOERROR;
}

int32_t SwCanProtocolChannel::SetAutoChangeMsg(bool highSpeed, const PASSTHRU_MSG* msg) {
    ByteBuffer& stored = highSpeed ? m_HsAutoChange : m_NsAutoChange;
    // Emptied before anything is examined, so a null message, or one without a buffer, removes the
    // earlier message and doesn't leave it in force.
    stored.Clear();
    if (msg == nullptr)
        return STATUS_NOERROR;
    LogPassThruMsg(msg);
    // The length is cut to 16 bits and then to the buffer: DataLength 12 with a DataBufferSize of
    // 8 keeps 8 bytes.
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(msg->DataLength) & 0xFFFF,
                                               static_cast<uint32_t>(msg->DataBufferSize));
    if (msg->DataBuffer != nullptr)
        stored = ByteBuffer(msg->DataBuffer, static_cast<int32_t>(length));
    return STATUS_NOERROR;
}

// ---- ISO 15765 on single-wire CAN ----

SwISO15765PSProtocolChannel::SwISO15765PSProtocolChannel(INioCallback* device)
    : SwCanProtocolChannel(device) {
    SwISO15765PSProtocolChannel::BuildParamTable();
}

void SwISO15765PSProtocolChannel::BuildParamTable() {
    std::vector<ParameterEntry> table =
        Iso15765Entries(false, "ISO15765_WAIT_LIMIT",
                        {ParameterEntry::OneOf(kParamHsDataRate, 83333, {83333}, "HS_DATA_RATE"),
                         FixedEntry(SW_CAN_SPEEDCHANGE_ENABLE, 0, "SW_CAN_SPEEDCHANGE_ENABLE"),
                         FixedEntry(SW_CAN_RES_SWITCH, 0, "SW_CAN_RES_SWITCH")});
    // Added separately because the shared ISO 15765 list is built with only the extra entries
    // passed to it.
    table.push_back(FixedEntry(ISO15765_PAD_VALUE, 0, "ISO15765_PAD_VALUE"));
    SetParamTable(std::move(table));
}

bool SwISO15765PSProtocolChannel::BuildBoxConfig(std::vector<ParameterEntry> paramTable,
                                                 ConfigCellList* cells) {
    return BuildIso15765PrefixedCells(paramTable, cells);
}

int32_t SwISO15765PSProtocolChannel::GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) {
    if (msg == nullptr)
        return ERR_NULL_PARAMETER;
    // Leaves out the CheckCanId step of plain single-wire CAN.
    return MapSwTxFlags(msg, flagWord);
}

bool SwISO15765PSProtocolChannel::FlagsAllowed(uint32_t flags) const {
    // Whole values are compared, not masked, so listen-only, which the plain channel admits, is
    // refused here.
    return flags == 0 || flags == CAN_29BIT_ID || flags == CAN_ID_BOTH ||
           flags == (CAN_29BIT_ID | CAN_ID_BOTH);
}

}  // namespace pelloran50
