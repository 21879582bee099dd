/*
 * Runs TP 2.0 connections as logical channels on top of a CAN carrier channel. The carrier must be
 * connected first; each logical channel then sends its timing to the box, asks for a connection
 * with RequestConnection and learns from OnRecvFrame whether it was established or lost.
 * m_Connection is shared between callers and the receive path, and its Active mark decides whether
 * a new request may start or a teardown is needed. Set-up and disconnect requests travel as
 * ordinary queued messages marked by their top TxFlags bits, which GetTxFlags turns into box
 * flags. Periodic messages are run by the box, one per channel, with m_PeriodicId as the record of
 * it.
 */
#include "passthru0500/channels/TP20Channels.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/BoxChannelCommands.h"
#include "passthru0500/channels/CarrierChannels.h"
#include "passthru0500/base/LogWrite.h"

namespace pelloran50 {
namespace {

constexpr int32_t kNotConfiguredStatus = 0x10003;
constexpr uint32_t kBoxCommandFlag = 0x10000;  // TxFlags / flag word bit 16: a box command
constexpr uint32_t kSetupFlag = 0x1000;
constexpr uint32_t kDisconnectFlag = 0x2000;
constexpr uint32_t kTp20Flag = 1u << 29;
constexpr uint32_t kBlockCellId = 0x8060;

}  // namespace

std::string BytesToHexString(const ByteBuffer& bytes) {
    std::string text;
    // Two hex digits and the terminating zero: bytes 0A FF give "0aff".
    char digits[3];
    for (uint32_t i = 0; i < bytes.Size(); ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes.At(i));
        text += digits;
    }
    return text;
}

// ---- Carrier ----

TP20VirtualChannel::TP20VirtualChannel(INioCallback* device) : CanGeneralParameConfig(device) {
    SetParamTable({});
    m_MaxLogicalChildren = 5;
}

bool TP20VirtualChannel::CheckBaudRate(uint32_t* baudRate) {
    // Exact values only; there is no tolerance and nothing is written back.
    return *baudRate == 250000 || *baudRate == 500000;
}

int32_t TP20VirtualChannel::CheckConnectParams(uint32_t, uint32_t, uint32_t count,
                                               const unsigned long* pins) {
    return TakeCarrierPins(count, pins);
}

// Ignores the parameter table, which is empty for the carrier, and replaces whatever the list held
// with one fixed cell.
bool TP20VirtualChannel::BuildBoxConfig(std::vector<ParameterEntry>, ConfigCellList* cells) {
    *cells = {ParameterEntry(0, 0x00050000)};
    return true;
}

int32_t TP20VirtualChannel::OpenChannel() {
    const int32_t status = JoinPresetEntry();
    if (status == STATUS_NOERROR)
        m_Connected = true;
    return status;
}

int32_t TP20VirtualChannel::ReleaseChannel(uint32_t channelId) {
    return ReleaseCarrier(*this, channelId);
}

// The carrier has no parameters of its own, so a list is accepted without being read.
int32_t TP20VirtualChannel::SetConfig(SCONFIG_LIST*, void*) {
    return STATUS_NOERROR;
}

// This query has a side effect: children without an active connection are reset on the way, so an
// identifier left from an ended connection is gone before the comparison. Only the low 16 bits are
// compared.
bool TP20VirtualChannel::HasTp20Channel(uint32_t identifier) {
    for (uint32_t index = 1; index <= m_LogicalId; ++index) {
        auto* child = dynamic_cast<TP20ProtocolChannel*>(GetLogicalChannel(index));
        // Covers both an index with no channel and a channel of another type, since the cast gives
        // null for either.
        if (child == nullptr)
            continue;
        child->ClaimIdleConnection();
        if ((identifier & 0xFFFF) == child->ConnectionIdentifier())
            return true;
    }
    return false;
}

// ---- Logical channel ----

TP20ProtocolChannel::TP20ProtocolChannel(INioCallback* device) : BaseLogcalProtocolChannel(device) {
    BuildParamTable();
}

void TP20ProtocolChannel::BuildParamTable() {
    const auto ms = [](uint32_t id, uint32_t value, const char* name) {
        return ParameterEntry::Range(id, value, 0, 0xFFFF, name);
    };
    // The default 0 lies outside 0x200..0x2EF, so it is listed in Allowed as a separate value; the
    // passive identifier below is treated alike.
    ParameterEntry identifier = ParameterEntry::Range(0x804E, 0, 0x200, 0x2EF, "TP2_0_IDENTIFER");
    identifier.Allowed = {0};
    ParameterEntry passive = ParameterEntry::Range(0x804F, 0, 0x300, 0x7FF, "TP2_0_RXIDPASSIVE");
    passive.Allowed = {0};
    SetParamTable({
        ms(0x8044, 20, "TP2_0_T_BR_INT"),
        ms(0x8045, 100, "TP2_0_T_E"),
        ms(0x8046, 10, "TP2_0_MNTC"),
        ms(0x8047, 1000, "TP2_0_T_CTA"),
        ms(0x8048, 5, "TP2_0_MNCT"),
        ms(0x8049, 5, "TP2_0_MNTB"),
        ms(0x804A, 2, "TP2_0_MNT"),
        ms(0x804B, 100, "TP2_0_T_WAIT"),
        ms(0x804C, 100, "TP2_0_T1"),
        ms(0x804D, 0, "TP2_0_T3"),
        identifier,
        passive,
        ms(0x805B, 1000, "TP2_0_ACK_DELAY"),
        FixedEntry(0, 0, ""),
    });
}

// Appends to the list without clearing it. The result tells whether there was input, not whether a
// cell came out of it.
bool TP20ProtocolChannel::BuildTp20ConfigCells(const std::vector<ParameterEntry>& pairs,
                                               ConfigCellList* cells) {
    for (const ParameterEntry& pair : pairs) {
        const uint32_t v = pair.Value;
        switch (pair.Id) {
            case 0x8044:
            case 0x8045:
            case 0x804B:
            case 0x804C:
            case 0x804D:
                // Milliseconds to microseconds: the default 20 of 0x8044 goes out as 20000.
                cells->emplace_back(pair.Id, v * 1000);
                break;
            case 0x8047:
                // 100 ms are added before scaling, so 1000 becomes 1100000. Zero is kept apart and
                // stays 0; with the addition it would turn into 100000.
                cells->emplace_back(pair.Id, v == 0 ? 0 : (v + 100) * 1000);
                break;
            case 0x8046:
            case 0x8048:
            case 0x8049:
            case 0x804A:
            case 0x804E:
            case 0x804F:
            case 0x805B:
                cells->emplace_back(pair.Id, v);
                break;
            case 0:
                // The table's last row has id 0 and serves as a marker for these three fixed
                // cells. Connect converts the whole table and so sends them along with the
                // timings.
                cells->emplace_back(0x805C, 15);
                cells->emplace_back(29, 1);
                cells->emplace_back(0x8061, 1);
                break;
            default:
                break;
        }
    }
    return !pairs.empty();
}

// Writes a box command holding one data block: a header naming channel and protocol, the logical
// channel's id, then the block with its length. The mode separates the uses in this class: 5 sends
// once, 6 starts a periodic message and 0 stops it.
ByteBuffer TP20ProtocolChannel::BuildTp20BoxCommand(uint8_t mode, uint32_t intervalMs, uint32_t msgHandle,
                                                    uint32_t flagWord, const ByteBuffer& data) const {
    ByteBuffer payload;
    for (uint8_t b : {kBoxRequest, static_cast<uint8_t>(0x09), static_cast<uint8_t>(0x06),
                      static_cast<uint8_t>(m_BoxChannel), static_cast<uint8_t>(m_BoxProtocolCode),
                      static_cast<uint8_t>(0x02), static_cast<uint8_t>(kTargetCellId >> 8),
                      static_cast<uint8_t>(kTargetCellId)})
        payload.AppendByte(b);
    payload.AppendUInt32BE(m_LogicalId);
    payload.AppendByte(static_cast<uint8_t>(kBlockCellId >> 8));
    payload.AppendByte(static_cast<uint8_t>(kBlockCellId));
    // The data length is stored in two bytes further down, hence the cap.
    const uint32_t n = std::min<uint32_t>(data.Size(), 0xFFFF);
    // Counts everything that follows it: mode, interval, handle, flag word, the two length bytes
    // and the data. Eleven data bytes give 26. A field added to the block has to be added here
    // too.
    payload.AppendUInt32BE(1 + 4 + 4 + 4 + 2 + n);
    payload.AppendByte(mode);
    payload.AppendUInt32BE(intervalMs * 1000);
    payload.AppendUInt32BE(msgHandle);
    payload.AppendUInt32BE(flagWord);
    payload.AppendByte(static_cast<uint8_t>(n >> 8));
    payload.AppendByte(static_cast<uint8_t>(n));
    for (uint32_t i = 0; i < n; ++i)
        payload.AppendByte(data.At(i));
    return payload;
}

// The order of the checks decides which error the application sees. Protocol and flags are stored
// before them, so they change even when the connect is refused.
int32_t TP20ProtocolChannel::Connect(uint32_t protocolId, uint32_t flags, void* descriptor) {
    m_ProtocolId = protocolId;
    m_Flags = flags;
    if ((flags & ~kBoxCommandFlag) != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    if (!m_ParentConnected) {
        LOG_WRITE(1, "The physical communication channel is not configured correctly.");
        return kNotConfiguredStatus;
    }
    if (descriptor != nullptr) {
        LOG_WRITE(1,
                  "One or more elements in the structure pointed to  by <pChannelDescriptor> are either "
                  "invalid,  unknown.");
        return ERR_INVALID_CHANNEL_DESCRIPTOR;
    }
    // Bit 16 passes the first mask and is refused only here, so a carrier that isn't connected or
    // an unwanted descriptor is reported ahead of it.
    if ((flags & kBoxCommandFlag) != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    ConfigCellList cells;
    BuildTp20ConfigCells(CopyParamTable(), &cells);
    const int32_t status = SendChildConfigCells(cells);
    if (status != STATUS_NOERROR)
        return status;
    // Set only once the box has taken the parameters; a failed send leaves the channel
    // unconnected.
    m_Connected = true;
    return STATUS_NOERROR;
}

int32_t TP20ProtocolChannel::SetConfig(SCONFIG_LIST* list, void*) {
    ConfigCellList pairs;
    const int32_t status = WalkConfigList(list, [&](const ParameterEntry& entry, uint32_t value) {
        pairs.emplace_back(entry.Id, value);
        LOG_WRITE(1, "Parameter (%08X) : %s,Value : %08X", entry.Id, entry.Name.c_str(), value);
        return STATUS_NOERROR;
    });
    // A list that yields no pairs ends here with the walk's own status, and the box is not
    // contacted.
    if (status != STATUS_NOERROR || pairs.empty())
        return status;
    ConfigCellList cells;
    BuildTp20ConfigCells(pairs, &cells);
    // Both forms are handed over: the cells scaled for the box, and the pairs in the application's
    // own units for the table.
    return SendAndStoreChildConfig(cells, pairs);
}

// ---- Messages ----

int32_t TP20ProtocolChannel::CheckTxMsg(PASSTHRU_MSG msg, int mode) {
    const bool boxCommand = (msg.TxFlags & kBoxCommandFlag) != 0;
    if (boxCommand && msg.DataLength != 11)
        return ERR_INVALID_MSG;
    // Only box commands can be periodic, and these must have exactly 11 bytes, so a periodic
    // message without bit 16 is refused whatever its length.
    if (mode == 1)
        return boxCommand && msg.DataLength >= 4 && msg.DataLength <= 11 ? STATUS_NOERROR : ERR_INVALID_MSG;
    return msg.DataLength < 4 || msg.DataLength > 4100 ? ERR_INVALID_MSG : STATUS_NOERROR;
}

int32_t TP20ProtocolChannel::GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) {
    if (msg == nullptr)
        return ERR_NULL_PARAMETER;
    uint32_t word = 0;
    uint32_t tx = static_cast<uint32_t>(msg->TxFlags);
    if ((tx & 0xC0000000u) != 0) {
        // Connection set-up (bit 31) and disconnect (bit 30) requests.
        word |= (tx & 0x40000000u) != 0 ? kDisconnectFlag : kSetupFlag;
        // Drops the request bits, which the mask test below would refuse, together with every
        // other flag sent with them.
        tx = 0;
    }
    if ((tx & ~(static_cast<uint32_t>(CAN_29BIT_ID) | kBoxCommandFlag)) != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    if (msg->ProtocolID != TP2_0_LOGICAL)
        return ERR_MSG_PROTOCOL_ID;
    if (msg->DataLength < 4 || msg->DataLength > 4100)
        return ERR_INVALID_MSG;
    // The message starts with a four-byte identifier, high byte first. An 11-bit identifier leaves
    // these two upper bytes at zero.
    const uint32_t upper = (static_cast<uint32_t>(MsgDataByte(*msg, 0)) << 8) | MsgDataByte(*msg, 1);
    const uint32_t parentFlags = m_Parent != nullptr ? m_Parent->Flags() : 0;
    const bool msg29 = (tx & CAN_29BIT_ID) != 0;
    // Unless the carrier takes both identifier sizes, the message must match the carrier's. On an
    // 11-bit carrier 00 00 02 00 passes and 00 01 02 00 is refused. Without a parent the flags
    // count as 0, which means 11-bit.
    if ((parentFlags & CAN_ID_BOTH) == 0) {
        const bool parent29 = (parentFlags & CAN_29BIT_ID) != 0;
        if ((parent29 && !msg29) || (!parent29 && (msg29 || upper != 0)) || (!msg29 && upper != 0))
            return ERR_INVALID_MSG;
    }
    if (msg29)
        word |= 1u << 18;
    word |= kTp20Flag;
    if ((tx & kBoxCommandFlag) != 0)
        word |= kBoxCommandFlag;
    if (flagWord != nullptr)
        *flagWord |= word;
    return STATUS_NOERROR;
}

ByteBuffer TP20ProtocolChannel::BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) {
    if ((flagWord & kBoxCommandFlag) != 0)
        return BuildTp20BoxCommand(5, 0, msgHandle, flagWord & ~kBoxCommandFlag, data);
    return BuildLogicalTxFrame(flagWord, data, msgHandle);
}

int32_t TP20ProtocolChannel::GetRxStatus(uint32_t, uint32_t* rxStatus, uint32_t f) {
    if (rxStatus == nullptr)
        return STATUS_NOERROR;
    if ((f & (1u << 16)) != 0)
        *rxStatus |= CAN_29BIT_ID;
    // Must come before the tests below: 0x70 also contains the 0x50 pattern and would otherwise be
    // reported as a new connection. Of the rest, 0x50 means established, while 0x40 and 0x30 mean
    // lost.
    if ((f & 0xF0) == 0x70)
        return STATUS_NOERROR;
    if ((f & 0x40) != 0)
        *rxStatus |= (f & 0x10) != 0 ? CONNECTION_ESTABLISHED : CONNECTION_LOST;
    else if ((f & 0x30) == 0x30)
        *rxStatus |= CONNECTION_LOST;
    return STATUS_NOERROR;
}

// Follows the same bit patterns as GetRxStatus, but changes the connection's state and, for an
// established one, repacks the frame into a single length and payload.
void TP20ProtocolChannel::OnRecvFrame(ByteBuffer* frame) {
    if (frame == nullptr)
        return;
    const uint8_t f = frame->At(16);
    if ((f & 0xF0) == 0x70)
        return;
    if ((f & 0x50) == 0x50) {
        // Bytes 24 and 29 are read next. A frame that is too short, or whose lengths don't fit, is
        // left unchanged and doesn't alter the connection state.
        if (frame->Size() < 30)
            return;
        const uint32_t a = frame->At(24);
        const uint32_t b = frame->At(29);
        // Both inner lengths must lie within the frame: the identifier bytes
        // end before the connection data's length byte at 29.
        if (25 + a > 29 || 30 + b > frame->Size())
            return;
        ByteBuffer connectionData(frame->Data() + 30, static_cast<int32_t>(b));
        {
            std::lock_guard<std::mutex> lock(m_Connection.Lock);
            // Kept for TeardownConnection, which sends the first four of these bytes back in its
            // disconnect request.
            m_Connection.Data = connectionData;
        }
        // With a = 4 and b = 6 the result is the first 17 bytes, the length 00 0A, four identifier
        // bytes and six data bytes: 29 bytes in all. The separate inner lengths disappear.
        ByteBuffer rewritten(frame->Data(), 17);
        rewritten.AppendByte(static_cast<uint8_t>((a + b) >> 8));
        rewritten.AppendByte(static_cast<uint8_t>(a + b));
        for (uint32_t i = 0; i < a; ++i)
            rewritten.AppendByte(frame->At(25 + i));
        rewritten.AppendBuffer(connectionData);
        *frame = rewritten;
        SetConnectionActive(true);
    } else if ((f & 0x40) != 0) {
        SetConnectionActive(false);
    } else if ((f & 0x30) == 0x30) {
        SetConnectionActive(false);
    }
}

// ---- Periodic messages in the box ----

int32_t TP20ProtocolChannel::StartPeriodicMsg(uint32_t, const PASSTHRU_MSG* msg, uint32_t* msgIdCounter,
                                              uint32_t intervalMs) {
    if (msg == nullptr || msgIdCounter == nullptr)
        return ERR_NULL_PARAMETER;
    // A nonzero id means the box is already running this channel's one periodic message; it must
    // be stopped before another can start.
    if (m_PeriodicId != 0)
        return ERR_EXCEEDED_LIMIT;
    uint32_t flagWord = 0;
    int32_t status = CheckOutgoingMsg(*msg, 1, &flagWord);
    if (status != STATUS_NOERROR)
        return status;
    if (msg->DataBuffer == nullptr)
        return ERR_NULL_PARAMETER;
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(msg->DataLength) & 0xFFFF,
                                               static_cast<uint32_t>(msg->DataBufferSize));
    if (length == 0)
        return ERR_INVALID_MSG;
    SendFrameItem item;
    item.Frame =
        BuildTp20BoxCommand(6, intervalMs, static_cast<uint32_t>(msg->MsgHandle), flagWord & ~kBoxCommandFlag,
                            ByteBuffer(msg->DataBuffer, static_cast<int32_t>(length)));
    status = SendFrame(item);
    if (status != STATUS_NOERROR)
        return status;
    // Assigned only after the frame was sent. The counter is raised first, so a counter at 4 gives
    // id 5 and the starting value 0 remains free to mean none.
    m_PeriodicId = ++*msgIdCounter;
    return STATUS_NOERROR;
}

int32_t TP20ProtocolChannel::StopBoxPeriodic() {
    if (m_PeriodicId == 0)
        return STATUS_NOERROR;
    SendFrameItem item;
    item.Frame = BuildTp20BoxCommand(0, 0, 0, 0, ByteBuffer());
    const int32_t status = SendFrame(item);
    // A failed send keeps the id, so the stop can be tried again and no second message is started
    // meanwhile.
    if (status == STATUS_NOERROR)
        m_PeriodicId = 0;
    return status;
}

int32_t TP20ProtocolChannel::StopPeriodicMsg(uint32_t, uint32_t msgId) {
    // The first test keeps a msgId of 0 from matching the empty state.
    if (m_PeriodicId == 0 || m_PeriodicId != msgId)
        return ERR_INVALID_MSG_ID;
    return StopBoxPeriodic();
}

int32_t TP20ProtocolChannel::ClearPeriodicMsgs() {
    // The outcome of stopping the box is not reported; the caller gets the result of the base
    // class's clearing.
    StopBoxPeriodic();
    return BaseProtocolChannel::ClearPeriodicMsgs();
}

// ---- Connections ----

void TP20ProtocolChannel::ResetConnection() {
    std::lock_guard<std::mutex> lock(m_Connection.Lock);
    // These are the idle values. Disconnect relies on Identifier being 0 to tell that there is
    // nothing to close.
    m_Connection.ResponseId = 0xFFFFFFFF;
    m_Connection.FilterId = 255;
    m_Connection.Data.Clear();
    m_Connection.Active = false;
    m_Connection.Identifier = 0;
}

void TP20ProtocolChannel::SetConnectionActive(bool active) {
    std::lock_guard<std::mutex> lock(m_Connection.Lock);
    m_Connection.Active = active;
}

bool TP20ProtocolChannel::IsConnectionActive() {
    std::lock_guard<std::mutex> lock(m_Connection.Lock);
    return m_Connection.Active;
}

ByteBuffer TP20ProtocolChannel::ConnectionData() {
    std::lock_guard<std::mutex> lock(m_Connection.Lock);
    return m_Connection.Data;
}

// An active connection is left untouched. For an idle one all remains of the previous connection
// are wiped, but it isn't marked active; RequestConnection does that itself.
bool TP20ProtocolChannel::ClaimIdleConnection() {
    if (IsConnectionActive())
        return false;
    ResetConnection();
    return true;
}

int32_t TP20ProtocolChannel::QueueConnectionMessage(uint32_t txFlags, uint8_t* bytes, uint32_t length) {
    PASSTHRU_MSG msg{};
    msg.ProtocolID = TP2_0_LOGICAL;
    msg.TxFlags = txFlags;
    msg.DataLength = length;
    msg.ExtraDataIndex = length;
    msg.DataBuffer = bytes;
    msg.DataBufferSize = length;
    unsigned long count = 1;
    return QueueMsgs(m_ChannelId, &msg, &count);
}

int32_t TP20ProtocolChannel::RequestConnection(const uint8_t request[11]) {
    if (request == nullptr)
        return ERR_NULL_PARAMETER;
    if (!ClaimIdleConnection())
        return ERR_RESOURCE_CONFLICT;
    // The fifth byte is ORed into the big-endian identifier of the first four: 00 00 02 00 and 01
    // give 0x201, the identifier on which the answer is expected.
    m_Connection.ResponseId =
        ((static_cast<uint32_t>(request[0]) << 24) | (static_cast<uint32_t>(request[1]) << 16) |
         (static_cast<uint32_t>(request[2]) << 8) | request[3]) |
        request[4];
    // Here the low byte comes first, unlike above: bytes 8 and 9 holding 00 03 give 0x0300.
    m_Connection.Identifier = (static_cast<uint32_t>(request[9]) << 8) | request[8];

    FilterRequest filter;
    filter.FilterType = PASS_FILTER;
    filter.Flags = 0;
    // All bits set, so only the exact response identifier passes. The filter is installed before
    // the request is sent, or the answer could arrive with nothing to let it through.
    const uint8_t mask[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    filter.Mask = ByteBuffer(mask, 4);
    filter.Pattern.AppendUInt32BE(m_Connection.ResponseId);
    unsigned long filterId = 0;
    filter.FilterIdOut = &filterId;
    int32_t status = InstallLogicalFilter(filter);
    if (status != STATUS_NOERROR)
        return status;
    m_Connection.FilterId = static_cast<uint8_t>(filterId);

    uint8_t bytes[11];
    std::copy(request, request + 11, bytes);
    // Active before the request leaves: the box's answer may come (and end
    // the connection) before this call returns.
    SetConnectionActive(true);
    status = QueueConnectionMessage(0x80000000, bytes, sizeof bytes);
    if (status != STATUS_NOERROR)
        SetConnectionActive(false);
    // The box needs the filter for the ECU's first answer only.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reached after a failed request too, so the filter doesn't outlive the call.
    RemoveLogicalFilter(m_Connection.FilterId);
    return status;
}

int32_t TP20ProtocolChannel::TeardownConnection(const SBYTE_ARRAY* array) {
    if (array == nullptr)
        return ERR_NULL_PARAMETER;
    // Checked before the array's contents: tearing down an idle connection succeeds even with a
    // malformed array, and clears what was left.
    if (!IsConnectionActive()) {
        ResetConnection();
        return STATUS_NOERROR;
    }
    if (array->NumOfBytes != 4 || array->BytePtr == nullptr)
        return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    LOG_WRITE(1, "SBYTE_ARRAY BytePtr Data : %s", BytesToHexString(ByteBuffer(array->BytePtr, 4)).c_str());
    const uint32_t identifier = (static_cast<uint32_t>(array->BytePtr[0]) << 24) |
                                (static_cast<uint32_t>(array->BytePtr[1]) << 16) |
                                (static_cast<uint32_t>(array->BytePtr[2]) << 8) | array->BytePtr[3];
    // The stored identifier has 16 bits and is given here as four bytes, high byte first: 0x0300
    // must arrive as 00 00 03 00.
    if (identifier != m_Connection.Identifier)
        return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    const ByteBuffer data = ConnectionData();
    // The data comes from the frame that established the connection, so one that is requested but
    // not yet answered can't be closed this way.
    if (data.Size() < 4)
        return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    uint8_t bytes[4] = {data.At(0), data.At(1), data.At(2), data.At(3)};
    // Only queues the request. The connection stays active until OnRecvFrame sees it end or a
    // caller resets it.
    return QueueConnectionMessage(0x40000000, bytes, sizeof bytes);
}

int32_t TP20ProtocolChannel::Disconnect(uint32_t channelId) {
    // Periodic traffic is stopped before the connection it uses is closed. Failures of the single
    // steps are not passed on; the disconnect goes through to the end and reports success.
    StopBoxPeriodic();
    if (m_Device != nullptr)
        m_Device->RemovePeriodicMsg(channelId, 0, false);
    if (IsConnectionActive() && m_Connection.Identifier != 0) {
        // Written high byte first, the order in which TeardownConnection puts the identifier
        // together again.
        uint8_t id[4] = {static_cast<uint8_t>(m_Connection.Identifier >> 24),
                         static_cast<uint8_t>(m_Connection.Identifier >> 16),
                         static_cast<uint8_t>(m_Connection.Identifier >> 8),
                         static_cast<uint8_t>(m_Connection.Identifier)};
        SBYTE_ARRAY array{4, id};
        TeardownConnection(&array);
    }
    // Follows at once without waiting for the box to confirm, so the channel is idle whatever
    // became of the request.
    ResetConnection();
    return STATUS_NOERROR;
}

}  // namespace pelloran50
