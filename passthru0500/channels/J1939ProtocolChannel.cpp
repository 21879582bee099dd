/*
 * Runs J1939 as a logical channel over a connected CAN parent, whose presence Connect and
 * CheckTxMsg require. Timings live in the parameter table and are turned into box cells both at
 * connect and by SetConfig. Address protection is the one longer sequence: it tells the box the
 * address, installs a temporary filter, sends the claim, watches the receive queue for a refusal
 * and reports the outcome as a message in that same queue. The protected address it stores is then
 * used to check the source of long outgoing messages.
 */
#include "passthru0500/channels/J1939ProtocolChannel.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/BoxChannelCommands.h"
#include "passthru0500/base/LogWrite.h"
#include "passthru0500/base/Utilities.h"

namespace pelloran50 {
namespace {

constexpr int32_t kNotConfiguredStatus = 0x10003;
// Includes the four ID bytes and the destination byte in front of the data, which leaves 1785 data
// bytes.
constexpr uint32_t kMaxQueuedBytes = 1790;
constexpr uint32_t kClaimWaitMs = 250;
constexpr uint32_t kAddressCellId = 52;
constexpr uint32_t kFlagTxReport = 0x08000000;
// A claim refusal: to the global address (FF) from the null address (FE),
// PGN EE00 (SAE J1939-81 "cannot claim address").
const uint8_t kClaimMask[4] = {0x00, 0xFF, 0xFF, 0xFF};
// The mask's first byte is 0, so the top byte of the ID, which holds the priority, may have any
// value: 18 EE FF FE and 0C EE FF FE both match.
const uint8_t kClaimPattern[4] = {0x00, 0xEE, 0xFF, 0xFE};

}  // namespace

J1939ProtocolChannel::J1939ProtocolChannel(INioCallback* device) : BaseLogcalProtocolChannel(device) {
    BuildParamTable();
}

void J1939ProtocolChannel::BuildParamTable() {
    SetParamTable({
        ParameterEntry::Range(J1939_T1, 750, 0, 0xFFFF, "J1939_T1"),
        ParameterEntry::Range(J1939_T2, 1250, 0, 0xFFFF, "J1939_T2"),
        ParameterEntry::Range(J1939_T3, 1250, 0, 0xFFFF, "J1939_T3"),
        ParameterEntry::Range(J1939_T4, 1050, 0, 0xFFFF, "J1939_T4"),
        ParameterEntry::Range(J1939_BRDCST_MIN_DELAY, 50, 0, 0xFFFF, "J1939_BRDCST_MIN_DELAY"),
        ParameterEntry::Range(J1939_CTS_BLOCK_SIZE, 0, 0, 0xFF, "J1939_CTS_BLOCK_SIZE"),
    });
}

void J1939ProtocolChannel::AppendTimingCells(const std::vector<ParameterEntry>& entries,
                                             ConfigCellList* cells) {
    // Times are multiplied by 1000 for the box, while the block size goes out as it is: a J1939_T1
    // of 750 becomes cell 55 with 750000. The largest table value, 65535, gives 65535000 and still
    // fits in 32 bits. Entries without a cell are skipped.
    for (const ParameterEntry& entry : entries) {
        switch (entry.Id) {
            case J1939_T1:
                cells->emplace_back(55, entry.Value * 1000);
                break;
            case J1939_T2:
                cells->emplace_back(57, entry.Value * 1000);
                break;
            case J1939_T3:
                cells->emplace_back(69, entry.Value * 1000);
                break;
            case J1939_T4:
                cells->emplace_back(79, entry.Value * 1000);
                break;
            case J1939_BRDCST_MIN_DELAY:
                cells->emplace_back(50, entry.Value * 1000);
                break;
            case J1939_CTS_BLOCK_SIZE:
                cells->emplace_back(54, entry.Value);
                break;
            default:
                break;
        }
    }
}

int32_t J1939ProtocolChannel::Connect(uint32_t protocolId, uint32_t flags, void*) {
    m_Flags = flags;
    m_ProtocolId = protocolId;
    // Flags and protocol are already stored at this point, but without a connected parent no cell
    // is sent.
    if (!m_ParentConnected)
        return kNotConfiguredStatus;
    ConfigCellList cells{ParameterEntry(145, 0), ParameterEntry(64, 1), ParameterEntry(29, 1)};
    AppendTimingCells(CopyParamTable(), &cells);
    // Bit 16 of the connect flags becomes 0 or 1: flags of 0x00010000 give 1.
    cells.emplace_back(48, (flags >> 16) & 1);
    cells.emplace_back(63, 0xFF);
    const int32_t status = SendChildConfigCells(cells);
    if (status == STATUS_NOERROR)
        m_Connected = true;
    return status;
}

int32_t J1939ProtocolChannel::Disconnect(uint32_t channelId) {
    if (m_Device != nullptr)
        m_Device->RemovePeriodicMsg(channelId, 0, false);
    // Each filter is removed one by one from the list that StartMsgFilter built, which is emptied
    // only afterwards.
    for (uint32_t id : m_FilterIds)
        RemoveLogicalFilter(static_cast<uint8_t>(id));
    m_FilterIds.clear();
    // This is the cell ProtectJ1939Addr sets; 0x80000000 lies outside the 0 to 253 it accepts as
    // an address. If the box refuses, the channel stays marked connected although its filters are
    // already gone.
    const int32_t status = SendChildConfigCells({ParameterEntry(kAddressCellId, 0x80000000)});
    if (status == STATUS_NOERROR)
        m_Connected = false;
    return status;
}

int32_t J1939ProtocolChannel::CheckTxMsg(PASSTHRU_MSG msg, int mode) {
    if (!m_ParentConnected)
        return ERR_INVALID_CHANNEL_ID;
    if (msg.ProtocolID != J1939_LOGICAL)
        return ERR_MSG_PROTOCOL_ID;
    const unsigned long size = msg.DataLength;
    // Periodic messages (mode 1) may hold 12 bytes, which is 7 data bytes after the five leading
    // ones.
    const unsigned long most = mode == 1 ? 12 : kMaxQueuedBytes;
    if (size < 5 || size > most)
        return ERR_INVALID_MSG;
    // The 29-bit flag is required, and an ID whose first two bytes are both 0 is refused.
    if ((msg.TxFlags & CAN_29BIT_ID) == 0 || (MsgDataByte(msg, 0) == 0 && MsgDataByte(msg, 1) == 0))
        return ERR_INVALID_MSG;
    // Above 13 bytes the data exceeds 8 bytes. Such a message must come from the protected address
    // (byte 3) unless it goes to the global address FF (byte 4): with 80 protected, 18 EF 10 80 10
    // passes, and source 81 passes only with FF as destination.
    if (size > 13 && MsgDataByte(msg, 3) != m_ProtectedAddress && MsgDataByte(msg, 4) != 0xFF)
        return ERR_INVALID_MSG;
    return STATUS_NOERROR;
}

int32_t J1939ProtocolChannel::GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) {
    if (msg == nullptr)
        return ERR_NULL_PARAMETER;
    if ((msg->TxFlags & ~static_cast<unsigned long>(CAN_29BIT_ID)) != 0)
        return ERR_INVALID_MSG;
    // Only this bit is added, so flags the caller has already set in the word survive.
    if ((msg->TxFlags & CAN_29BIT_ID) != 0 && flagWord != nullptr)
        *flagWord |= 1u << 18;
    return STATUS_NOERROR;
}

ByteBuffer J1939ProtocolChannel::BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) {
    return BuildLogicalTxFrame(flagWord, data, msgHandle);
}

int32_t J1939ProtocolChannel::CheckFilterMsg(const PASSTHRU_MSG* pattern, uint8_t* is29Bit) {
    if (pattern == nullptr || (pattern->TxFlags & CAN_29BIT_ID) == 0)
        return ERR_FLAG_NOT_SUPPORTED;
    if (is29Bit != nullptr)
        *is29Bit = 1;
    return STATUS_NOERROR;
}

int32_t J1939ProtocolChannel::StartMsgFilter(uint32_t, uint32_t filterType, const PASSTHRU_MSG* mask,
                                             const PASSTHRU_MSG* pattern, unsigned long* filterId) {
    if (mask == nullptr || pattern == nullptr || filterId == nullptr || mask->DataBuffer == nullptr ||
        pattern->DataBuffer == nullptr)
        return ERR_NULL_PARAMETER;
    // The check against DataBufferSize keeps the copies below from reading past the caller's
    // buffer.
    const auto sizeOk = [](const PASSTHRU_MSG* m) {
        return m->DataLength >= 1 && m->DataLength <= 12 && m->DataLength <= m->DataBufferSize;
    };
    if (!sizeOk(mask) || !sizeOk(pattern))
        return ERR_INVALID_MSG;
    FilterRequest request;
    request.FilterType = static_cast<uint8_t>(filterType);
    request.Flags = AddressTypeOf(static_cast<uint32_t>(pattern->TxFlags));
    request.Mask = ByteBuffer(mask->DataBuffer, static_cast<int32_t>(mask->DataLength));
    request.Pattern = ByteBuffer(pattern->DataBuffer, static_cast<int32_t>(pattern->DataLength));
    // InstallLogicalFilter delivers the new id through this pointer, and the id is then read back
    // from it for m_FilterIds.
    request.FilterIdOut = filterId;
    uint8_t is29Bit = 0;
    int32_t status = CheckFilterMsg(pattern, &is29Bit);
    if (status != STATUS_NOERROR)
        return status;
    status = InstallLogicalFilter(request);
    if (status == STATUS_NOERROR)
        m_FilterIds.push_back(static_cast<uint32_t>(*filterId));
    return status;
}

int32_t J1939ProtocolChannel::StopMsgFilter(uint32_t, uint32_t filterId) {
    RemoveLogicalFilter(static_cast<uint8_t>(filterId));
    // Id 0 stands for all filters here, so the whole list is forgotten. An id that is not in the
    // list changes nothing in it and still returns 0.
    if (filterId == 0)
        m_FilterIds.clear();
    else
        m_FilterIds.erase(std::remove(m_FilterIds.begin(), m_FilterIds.end(), filterId), m_FilterIds.end());
    return STATUS_NOERROR;
}

int32_t J1939ProtocolChannel::GetRxStatus(uint32_t, uint32_t* rxStatus, uint32_t flagWord) {
    if (rxStatus == nullptr)
        return STATUS_NOERROR;
    // Received frames mark a 29-bit ID with bit 16, whereas GetTxFlags uses bit 18 for sending.
    if ((flagWord & (1u << 16)) != 0)
        *rxStatus |= CAN_29BIT_ID;
    // The claim's outcome travels with its own indication message, not with
    // whichever message is read next: the application's messages received
    // before the claim stay queued ahead of the indication.
    return STATUS_NOERROR;
}

int32_t J1939ProtocolChannel::SetConfig(SCONFIG_LIST* list, void*) {
    ConfigCellList accepted;
    const int32_t status = WalkConfigList(list, [&](const ParameterEntry& entry, uint32_t value) {
        if (!AcceptConfigCell(entry, value, accepted))
            return ERR_IOCTL_VALUE_NOT_SUPPORTED;
        LOG_WRITE(1, "Parameter (0x%08x) : %s,Value : 0x%08x", entry.Id, entry.Name.c_str(), value);
        return STATUS_NOERROR;
    });
    // A refused value ends the call before anything goes to the box, and a list that yields no
    // accepted value needs no command.
    if (status != STATUS_NOERROR || accepted.empty())
        return status;
    // The box takes the timings in the units of the connect's cells.
    ConfigCellList cells;
    // Two lists are needed because the units differ: for J1939_T2 = 1000 the box gets cell 57 with
    // 1000000, while accepted keeps 1000 for the table.
    AppendTimingCells(accepted, &cells);
    return SendAndStoreChildConfig(cells, accepted);
}

// ---- Address claim ----

void J1939ProtocolChannel::PushClaimIndication(uint8_t address, uint32_t rxStatus) {
    // Built like a frame from the box, so that the claim's outcome takes its place in the receive
    // queue behind earlier messages. The channel ids fill one byte each, and the last byte is the
    // address concerned.
    const uint8_t frame[20] = {0x80, 0x09,
                               0x08, static_cast<uint8_t>(m_ChannelId),
                               0x0E, static_cast<uint8_t>(m_LogicalId),
                               0x00, 0x00,
                               0x00, 0x00,
                               0x25, 0xA0,
                               0x67, 0x00,
                               0x01, 0x00,
                               0x00, 0x00,
                               0x01, address};
    PushRecvFrame(ByteBuffer(frame, sizeof frame), 0, 0, rxStatus);
}

bool J1939ProtocolChannel::WaitForClaimRefusal(uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_RxLock);
    while (true) {
        for (auto item = m_RxQueue.begin(); item != m_RxQueue.end(); ++item) {
            ChannelRxEntry entry;
            // Passes over unfinished frames, frames that do not parse, reports of the channel's
            // own sends and data too short for an ID.
            if (item->Complete == 0 || ParseBoxRxFrame(item->Frame, &entry) != 0 ||
                (entry.Flags & kFlagTxReport) != 0 || entry.Data.Size() < 4)
                continue;
            bool matches = true;
            for (int i = 0; i < 4; ++i)
                matches = matches && (entry.Data.At(i) & kClaimMask[i]) == (kClaimPattern[i] & kClaimMask[i]);
            if (matches) {
                // The refusal is taken out so that the application does not read it as a message.
                // Erasing invalidates the iterator, hence the immediate return.
                m_RxQueue.erase(item);
                return true;
            }
        }
        // Tested after the scan, so that the queue is looked at once more after the last wait and
        // a refusal arriving just at the deadline is still found.
        if (!m_Device->IsRunning() || std::chrono::steady_clock::now() >= deadline)
            break;
        // The mark is taken while the queue is still locked, so that a frame queued between the
        // unlock and the wait counts as new and ends the wait.
        const uint32_t signalMark = m_RxSignal->Mark();
        lock.unlock();
        m_RxSignal->WaitFor(signalMark, deadline - std::chrono::steady_clock::now());
        lock.lock();
    }
    return false;
}

int32_t J1939ProtocolChannel::ProtectJ1939Addr(const SBYTE_ARRAY* array) {
    if (array == nullptr || array->BytePtr == nullptr)
        return ERR_NULL_PARAMETER;
    std::string hex;
    // The log shows at most 64 bytes, and it is written before the length check so that a refused
    // array appears there too.
    AppendHexText(array->BytePtr, static_cast<uint32_t>(std::min<unsigned long>(array->NumOfBytes, 64)), hex);
    LOG_WRITE(1, "SBYTE_ARRAY BytePtr Data :%s", hex.c_str());
    // One address byte and the eight bytes that the claim carries as its data.
    if (array->NumOfBytes < 9)
        return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    const uint8_t address = array->BytePtr[0];
    // 254 and 255 are the null and the global address, which no node can claim.
    if (address > 253)
        return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    m_ProtectedAddress = address;

    // Remembers an early failure, so that a claim nobody refuses is not reported as successful
    // afterwards. The steps continue after a failure, and the call returns 0 in either case: the
    // outcome is found only in the queued indication.
    bool lost = false;
    const auto reportLost = [&]() {
        PushClaimIndication(address, J1939_ADDRESS_LOST);
        lost = true;
    };
    if (SendChildConfigCells({ParameterEntry(kAddressCellId, address)}) != STATUS_NOERROR)
        reportLost();

    FilterRequest filter;
    filter.FilterType = PASS_FILTER;
    filter.Flags = 0x01;
    filter.Mask = ByteBuffer(kClaimMask, 4);
    filter.Pattern = ByteBuffer(kClaimPattern, 4);
    unsigned long claimFilterId = 0;
    filter.FilterIdOut = &claimFilterId;
    // The filter must be in place before the claim is sent, since a refusal may come at once and
    // has to reach the queue.
    if (InstallLogicalFilter(filter) != STATUS_NOERROR)
        reportLost();

    // ID, destination FF and then the eight data bytes from array bytes 1 to 8; address 80 gives
    // 0C EE FF 80 FF at the start.
    uint8_t claim[13] = {0x0C, 0xEE, 0xFF, address, 0xFF};
    std::copy(array->BytePtr + 1, array->BytePtr + 9, claim + 5);
    PASSTHRU_MSG msg{};
    msg.ProtocolID = J1939_LOGICAL;
    msg.TxFlags = CAN_29BIT_ID;
    msg.DataBuffer = claim;
    msg.DataLength = sizeof claim;
    msg.DataBufferSize = sizeof claim;
    unsigned long count = 1;
    if (QueueMsgs(m_ChannelId, &msg, &count) != STATUS_NOERROR) {
        reportLost();
    } else if (WaitForClaimRefusal(kClaimWaitMs)) {
        reportLost();
    } else if (!lost) {
        PushClaimIndication(address, J1939_ADDRESS_CLAIMED);
    }
    // This filter's id never enters m_FilterIds, so Disconnect would not remove it.
    RemoveLogicalFilter(static_cast<uint8_t>(claimFilterId));
    return STATUS_NOERROR;
}

}  // namespace pelloran50
