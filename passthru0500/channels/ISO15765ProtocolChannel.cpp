/*
 * Runs an ISO 15765 logical channel on top of a connected physical CAN channel. Connect checks the
 * address descriptor against the parent's flags, sends the parameters to the box as numbered
 * cells, then sends the address pair and marks the channel connected. SetConfig uses the same cell
 * translation for later changes. Messages go through CheckTxMsg and GetTxFlags before
 * BuildTxFrame, and GetRxStatus turns the box's flag word back into RxStatus bits. The parent's
 * protocol decides which flags, sizes and extra parameters apply.
 */
#include "passthru0500/channels/ISO15765ProtocolChannel.h"

#include <utility>
#include <vector>

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/BasePhysicalProtocolChannel.h"
#include "passthru0500/channels/CanGeneralParameConfig.h"
#include "passthru0500/base/LogWrite.h"

namespace pelloran50 {
namespace {

constexpr int32_t kNotConfiguredStatus = 0x10003;
constexpr uint32_t kParamVerboseMode = 0x807A;
constexpr uint32_t kParamTxCfSeqStart = 0x8074;
constexpr uint32_t kParamRxCfSeqStart = 0x8075;
constexpr uint32_t kMaxQueuedBytes = 4100;

// The box's code of an FD transmit data length.
uint32_t FdTxLengthCode(uint32_t length) {
    // Out-of-range lengths are clamped, never refused: 4 gives 8 and 100 gives 15. From 8 to 23
    // the code rises every four bytes, so 20 gives 8 + 12 / 4 = 11.
    if (length >= 64)
        return 15;
    if (length >= 48)
        return 14;
    if (length >= 32)
        return 13;
    if (length >= 24)
        return 12;
    return 8 + (length >= 8 ? (length - 8) / 4 : 0);
}

}  // namespace

ISO15765ProtocolChannel::ISO15765ProtocolChannel(INioCallback* device) : BaseLogcalProtocolChannel(device) {
    BuildParamTable();
}

void ISO15765ProtocolChannel::BuildParamTable() {
    // Positions matter, because BS_TX and STMIN_TX are reached by index below; an entry inserted
    // before them must move those indices. The last entry, with id 0, is no client parameter: it
    // makes BuildLogicalCells emit the bus settings.
    std::vector<ParameterEntry> table = {
        ParameterEntry::Range(ISO15765_WAIT_LIMIT, 0xFF, 0, 0xFF, "ISO15765_WAIT_LIMIT"),
        ParameterEntry::Range(ISO15765_PAD_VALUE, 0, 0, 0xFF, "ISO15765_PAD_VALUE"),
        ParameterEntry::Range(ISO15765_BS, 0, 0, 0xFF, "ISO15765_BS"),
        ParameterEntry::Range(ISO15765_STMIN, 0, 0, 0xFF, "ISO15765_STMIN"),
        ParameterEntry::Range(kParamNCsMin, 0, 0, 0xFFFF, "N_CS_MIN"),
        ParameterEntry::Range(N_AS_MAX, 1000, 1, 0xFFFF, "N_AS_MAX"),
        ParameterEntry::Range(N_AR_MAX, 1000, 1, 0xFFFF, "N_AR_MAX"),
        ParameterEntry::Range(N_BR_MIN, 0, 0, 0xFFFF, "N_BR_MIN"),
        ParameterEntry::Range(N_BS_MAX, 1000, 1, 0xFFFF, "N_BS_MAX"),
        ParameterEntry::Range(kParamNCrMax, 1000, 1, 0xFFFF, "N_CR_MAX"),
        ParameterEntry::Range(BS_TX, 0xFFFF, 0, 0xFF, "BS_TX"),
        ParameterEntry::Range(STMIN_TX, 0xFFFF, 0, 0xFF, "STMIN_TX"),
        FixedEntry(kParamVerboseMode, 0, "ISO15765_VERBOSE_MODE"),
        ParameterEntry::Range(kParamTxCfSeqStart, 1, 0, 0xF, "ISO15765_TX_CF_SEQ_START_VALUE"),
        ParameterEntry::Range(kParamRxCfSeqStart, 1, 0, 0xF, "ISO15765_RX_CF_SEQ_START_VALUE"),
        FixedEntry(0, 0, ""),
    };
    // BS_TX and STMIN_TX also take 0xFFFF (use the value the ECU asks for).
    table[10].Allowed = {0xFFFF};
    table[11].Allowed = {0xFFFF};
    SetParamTable(std::move(table));
}

bool ISO15765ProtocolChannel::ParentIsFd() const {
    // Plain FD CAN alone counts; without a parent the channel is treated as classic CAN.
    return m_Parent != nullptr && m_Parent->ProtocolId() == FD_CAN_PS;
}

bool ISO15765ProtocolChannel::BuildLogicalCells(const std::vector<ParameterEntry>& entries,
                                                ConfigCellList* cells) const {
    if (entries.empty())
        return false;
    for (const ParameterEntry& entry : entries) {
        switch (entry.Id) {
            // The id 0 entry is in the full table used at connect. A SET_CONFIG list holding only
            // ISO15765_BS skips this block, so the bus settings are not sent again.
            case 0:
                if (ParentIsFd()) {
                    // Termination and data-phase rate belong to the shared bus, so they are read
                    // from the parent and not from this channel's own table.
                    cells->emplace_back(145, m_Parent->GetParamValue(HS_CAN_TERMINATION));
                    cells->emplace_back(229, m_Parent->GetParamValue(FD_CAN_DATA_PHASE_RATE));
                } else {
                    cells->emplace_back(145, 0);
                }
                cells->emplace_back(64, 1);
                cells->emplace_back(29, 1);
                break;
            case FD_ISO15765_TX_DATA_LENGTH:
                cells->emplace_back(228, FdTxLengthCode(entry.Value));
                break;
            case ISO15765_BS:
            case ISO15765_STMIN:
            case BS_TX:
            case STMIN_TX:
            case ISO15765_WAIT_LIMIT:
            case N_BR_MIN:
            case ISO15765_PAD_VALUE:
            case N_AS_MAX:
            case N_AR_MAX:
            case N_BS_MAX:
            case kParamNCrMax:
            case kParamNCsMin:
                AppendIso15765Cell(entry.Id, entry.Value, cells);
                break;
            // Parameters such as the verbose mode and the two sequence start values have no cell
            // and are passed over without an error.
            default:
                break;
        }
    }
    return true;
}

int32_t ISO15765ProtocolChannel::Connect(uint32_t, uint32_t flags, void* descriptor) {
    // Cleared before the first check, so an early refusal cannot leave the addresses of a previous
    // attempt behind.
    m_Address = AddressEntry();
    if (!m_ParentConnected)
        return kNotConfiguredStatus;
    if (descriptor == nullptr) {
        LOG_WRITE(1,
                  "One or more elements in the structure pointed to  by <pChannelDescriptor> are either "
                  "invalid,  unknown.");
        return ERR_INVALID_CHANNEL_DESCRIPTOR;
    }
    const auto* d = static_cast<const ISO15765_CHANNEL_DESCRIPTOR*>(descriptor);
    const uint32_t local = static_cast<uint32_t>(d->LocalTxFlags);
    const uint32_t remote = static_cast<uint32_t>(d->RemoteTxFlags);
    // Bits 7 and 8 give the address format, which both directions must share. The local side may
    // carry no other flag.
    if ((local & 0x180) != (remote & 0x180) || (local & ~0x180u) != 0)
        return ERR_INVALID_CHANNEL_DESCRIPTOR;
    if ((flags & ~0x20001u) != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    const uint32_t parentFlags = m_Parent != nullptr ? m_Parent->Flags() : 0;
    // A parent opened for one id size fixes the size for its logical channels; with CAN_ID_BOTH
    // the descriptor may choose either.
    if ((parentFlags & CAN_ID_BOTH) == 0 && (local & CAN_29BIT_ID) != (parentFlags & CAN_29BIT_ID))
        return ERR_INVALID_CHANNEL_DESCRIPTOR;
    // An 11-bit id fits in the last two of the four id bytes, so 0x7E0 is 00 00 07 E0. The upper
    // two bytes must be zero for 11-bit ids and not both zero for 29-bit ones. Only the remote
    // address is tested.
    const bool upperSet = d->RemoteAddress[0] != 0 || d->RemoteAddress[1] != 0;
    if (((local & CAN_29BIT_ID) != 0) != upperSet)
        return ERR_INVALID_CHANNEL_DESCRIPTOR;

    // 0x1F FF FF FF covers all 29 id bits. Flags bit 17 narrows the first byte to 0x03, which
    // takes the three highest id bits out of the mask.
    const uint8_t mask[5] = {static_cast<uint8_t>((flags & 0x20000) != 0 ? 0x03 : 0x1F), 0xFF, 0xFF, 0xFF,
                             0xFF};
    // The fifth byte is the address extension and is used only with ISO15765_ADDR_TYPE. Mask and
    // both addresses must have the same length.
    const int32_t length = (remote & ISO15765_ADDR_TYPE) != 0 ? 5 : 4;
    m_Address.Mask = ByteBuffer(mask, length);
    m_Address.LocalAddress = ByteBuffer(d->LocalAddress, length);
    m_Address.RemoteAddress = ByteBuffer(d->RemoteAddress, length);
    // Compared after the cut to four or five bytes, so addresses that differ only in the extension
    // byte are equal when no extension is used.
    if (ByteVectorEquals(m_Address.LocalAddress, m_Address.RemoteAddress)) {
        LOG_WRITE(1,
                  "The <LocalAddress> and <RemoteAddress> parameter structures in the logical channel "
                  "descriptors are the same.");
        return ERR_NOT_UNIQUE;
    }
    // The first byte holds the top five of the 29 id bits, so a larger value is no CAN id.
    if (d->LocalAddress[0] > 0x1F || d->RemoteAddress[0] > 0x1F)
        return ERR_INVALID_CHANNEL_DESCRIPTOR;
    // These entries must be in the table before it is copied below, otherwise the first
    // configuration would lack the length cell 228, which is 15 for the default 64. The message
    // size entry gives no cell.
    if (ParentIsFd()) {
        AddParamEntry(FixedEntry(kParamMaxMessageSize, 66560, "MAX_MESSAGE_SIZE"));
        AddParamEntry(ParameterEntry::OneOf(FD_ISO15765_TX_DATA_LENGTH, 64, {8, 12, 16, 20, 24, 32, 48, 64},
                                            "FD_ISO15765_TX_DATA_LENGTH"));
    }

    ConfigCellList cells;
    BuildLogicalCells(CopyParamTable(), &cells);
    // When the box refuses the parameters, the address list is not sent and the channel is not
    // marked connected.
    int32_t status = SendChildConfigCells(cells);
    if (status != STATUS_NOERROR)
        return status;

    // Only the address list uses the kind and the child index, so they are filled in after the
    // parameters have been accepted.
    m_Address.Kind = AddressTypeOf(remote);
    m_Address.ChildIndex = static_cast<uint8_t>(m_LogicalId);
    status = SendAddressList({m_Address});
    if (status == STATUS_NOERROR)
        m_Connected = true;
    return status;
}

int32_t ISO15765ProtocolChannel::Disconnect(uint32_t) {
    return ClearAddressList();
}

int32_t ISO15765ProtocolChannel::CheckTxMsg(PASSTHRU_MSG msg, int mode) {
    const unsigned long size = msg.DataLength;
    // A message in this mode has to fit one classic frame: four id bytes and at most seven more,
    // since ISO 15765 needs a byte of the eight for its length.
    if (mode == 1)
        return size >= 4 && size <= 11 ? STATUS_NOERROR : ERR_INVALID_MSG;
    // The upper limit holds for classic parents; on FD CAN no maximum is tested here.
    if (size < 4 || (size > kMaxQueuedBytes && !ParentIsFd()))
        return ERR_INVALID_MSG;
    return STATUS_NOERROR;
}

int32_t ISO15765ProtocolChannel::GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) {
    if (msg == nullptr)
        return ERR_NULL_PARAMETER;
    // Stays 0 for a parent of another protocol, and then a message with any TxFlags bit set is
    // refused. Single-wire CAN adds 0x400 to the common bits, FD CAN adds the FD frame and
    // bit-rate switch bits.
    uint32_t allowed = 0;
    const uint32_t parentProtocol = m_Parent != nullptr ? m_Parent->ProtocolId() : 0;
    if (parentProtocol == CAN || parentProtocol == FT_CAN_PS)
        allowed = 0x1C0;
    else if (parentProtocol == SW_CAN_PS)
        allowed = 0x5C0;
    else if (parentProtocol == FD_CAN_PS)
        allowed = 0x1801C0;
    const uint32_t tx = static_cast<uint32_t>(msg->TxFlags);
    if ((tx & ~allowed) != 0)
        return ERR_INVALID_MSG;
    const uint32_t parentFlags = m_Parent != nullptr ? m_Parent->Flags() : 0;
    if ((parentFlags & CAN_ID_BOTH) == 0) {
        if ((parentFlags & CAN_29BIT_ID) != 0 && (tx & CAN_29BIT_ID) == 0)
            return ERR_INVALID_MSG;
        if (parentFlags == 0 && (tx & CAN_29BIT_ID) != 0)
            return ERR_INVALID_MSG;
    }
    // Bit 29 is set for each message. TxFlags 0x40 with channel Flags 0 gives 0x20000000 +
    // 0x40000000 + 0x4000 = 0x60004000, before the FD bits are added.
    uint32_t word = 1u << 29;
    if ((tx & 0x40) != 0)
        word |= 1u << 30;
    if ((tx & 0x80) != 0)
        word |= 1u << 31;
    if ((tx & 0x400) != 0)
        word |= 1u << 28;
    word |= CanFdTxFlagBits(tx);
    // Inverted on purpose of the box's word: bit 14 is set when bit 0 of the channel's Flags is
    // clear.
    if ((m_Flags & 0x1) == 0)
        word |= 1u << 14;
    if (flagWord != nullptr)
        *flagWord |= word;
    return STATUS_NOERROR;
}

ByteBuffer ISO15765ProtocolChannel::BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) {
    return BuildLogicalTxFrame(flagWord, data, msgHandle);
}

int32_t ISO15765ProtocolChannel::OnMsgSent(ByteBuffer) {
    return STATUS_NOERROR;
}

int32_t ISO15765ProtocolChannel::GetRxStatus(uint32_t, uint32_t* rxStatus, uint32_t f) {
    if (rxStatus == nullptr)
        return STATUS_NOERROR;
    // Bit 31 is the counterpart of the bit GetTxFlags sets for 0x80. Bits are only added, so
    // RxStatus bits set earlier by the caller survive.
    if ((f & (1u << 31)) != 0)
        *rxStatus |= 0x80;
    if ((f & (1u << 20)) != 0)
        *rxStatus |= 0x10;
    if ((f & (1u << 8)) != 0)
        *rxStatus |= 0x10000;
    *rxStatus |= CanFdRxStatusBits(f);
    return STATUS_NOERROR;
}

int32_t ISO15765ProtocolChannel::SetConfig(SCONFIG_LIST* list, void*) {
    ConfigCellList accepted;
    const int32_t status = WalkConfigList(list, [&](const ParameterEntry& entry, uint32_t value) {
        LOG_WRITE(1, "Parameter (0x%08x) : %s,Value : 0x%08x", entry.Id, entry.Name.c_str(), value);
        // The message size can be read but not set, so it is refused before its value is looked
        // at.
        if (entry.Id == kParamMaxMessageSize)
            return ERR_IOCTL_ID_NOT_SUPPORTED;
        if (!AcceptConfigCell(entry, value, accepted))
            return ERR_IOCTL_VALUE_NOT_SUPPORTED;
        return STATUS_NOERROR;
    });
    // The whole list is judged before anything is sent: one refused parameter means no cell of the
    // list reaches the box. With nothing accepted there is no exchange.
    if (status != STATUS_NOERROR || accepted.empty())
        return status;
    ConfigCellList cells;
    BuildLogicalCells(accepted, &cells);
    return SendAndStoreChildConfig(cells, accepted);
}

}  // namespace pelloran50
