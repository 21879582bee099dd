/*
 * Turns channel calls into box commands: a method checks its arguments, builds a payload from the
 * stored box channel and box protocol code, exchanges it and returns a J2534 status. Connect
 * stores the protocol code that the later commands put in their requests, so it has to run before
 * them; it stops at the first failing step. Logical children sit in a vector whose position is the
 * child index, with a list of given-back indexes beside it. One lock guards both, and children
 * taken out of their slots are destroyed only after it is released.
 */
#include "passthru0500/channels/BasePhysicalProtocolChannel.h"

#include <algorithm>
#include <utility>

#include "passthru0500/channels/BaseLogcalProtocolChannel.h"
#include "passthru0500/channels/BoxChannelCommands.h"

namespace pelloran50 {
namespace {

// The box's code of the classic CAN channels: its cell lists start with the
// target cell.
constexpr uint32_t kCanBoxCode = 4;

// The lengths of mask and pattern travel in one byte each.
constexpr uint32_t kMaxFilterBytes = 0xFF;

// Reads the first DataLength bytes of a filter message into `out`. 4 for a
// null buffer holding data; 10 for a length beyond the buffer or the box's
// one-byte length field.
int32_t FilterBytes(const PASSTHRU_MSG& msg, ByteBuffer& out) {
    const uint32_t length = static_cast<uint32_t>(msg.DataLength) & 0xFFFF;
    // Length 0 needs no buffer: a null pointer then passes both checks and gives empty filter
    // bytes.
    if (length != 0 && msg.DataBuffer == nullptr)
        return ERR_NULL_PARAMETER;
    // Checked before the copy, so nothing past the caller's buffer is read: length 12 with
    // DataBufferSize 8 is refused, and so is 256 whatever the buffer holds.
    if (length > msg.DataBufferSize || length > kMaxFilterBytes)
        return ERR_INVALID_MSG;
    out = ByteBuffer(msg.DataBuffer, static_cast<int32_t>(length));
    return STATUS_NOERROR;
}

}  // namespace

BasePhysicalProtocolChannel::BasePhysicalProtocolChannel(INioCallback* device)
    : BaseProtocolChannel(device, false) {
    // GetLogicalChannel(0) finds this empty slot and answers null; RemoveLogicalChild refuses
    // index 0 outright.
    m_Children.resize(1);  // index 0 holds no channel
}

// The children go here, not with the members: m_ChildLock is declared after m_Children and would
// be destroyed before it, while child destructors should still find a whole parent.
BasePhysicalProtocolChannel::~BasePhysicalProtocolChannel() {
    DeleteLogicalChildren();
}

// ---- Hooks ----

bool BasePhysicalProtocolChannel::BuildBoxConfig(std::vector<ParameterEntry>, ConfigCellList*) {
    return false;
}

// Connect returns this refusal before it sends the set-up, so a class has to override the hook to
// be connectable.
int32_t BasePhysicalProtocolChannel::CheckConnectParams(uint32_t, uint32_t, uint32_t, const unsigned long*) {
    return ERR_NOT_SUPPORTED;
}

int32_t BasePhysicalProtocolChannel::OpenChannel() {
    return ERR_NOT_SUPPORTED;
}

int32_t BasePhysicalProtocolChannel::ReleaseChannel(uint32_t) {
    return STATUS_NOERROR;
}

// Leaves the flags untouched, so the 0 that StartMsgFilter put there goes to the box.
int32_t BasePhysicalProtocolChannel::CheckFilterMsg(const PASSTHRU_MSG*, uint8_t*) {
    return STATUS_NOERROR;
}

int32_t BasePhysicalProtocolChannel::LogicalConnect(uint32_t, uint32_t, void*, unsigned long*) {
    return ERR_PROTOCOL_ID_NOT_SUPPORTED;
}

// Moving the frame picks the ParseBoxRxFrame overload that keeps the frame's storage for the data
// instead of copying it.
int32_t BasePhysicalProtocolChannel::ParseRxFrame(ByteBuffer frame, ChannelRxEntry* entry) {
    return ParseBoxRxFrame(std::move(frame), entry);
}

// ---- Connect and disconnect ----

int32_t BasePhysicalProtocolChannel::Connect(uint32_t protocolId, uint32_t flags, uint32_t baudRate,
                                             uint32_t connector, uint32_t numOfResources,
                                             const unsigned long* resourceList) {
    // CheckBaudRate takes a plain pointer and may change the rate, while m_BaudRate is atomic;
    // hence the local copy. What comes back is stored even when the rate is refused.
    uint32_t rate = baudRate;
    const bool rateAccepted = CheckBaudRate(&rate);
    m_BaudRate = rate;
    if (!rateAccepted)
        return ERR_BAUDRATE_NOT_SUPPORTED;
    int32_t status = CheckConnectParams(flags, connector, numOfResources, resourceList);
    if (status != STATUS_NOERROR)
        return status;
    // Called for its side effects: it sets m_ProtocolId if that is still 0 and stores the facts'
    // box code in m_BoxProtocolCode, which the configuration step below reads.
    GetBoxProtocolCode(protocolId);
    status = SendChannelSetup();
    if (status != STATUS_NOERROR)
        return status;

    ConfigCellList cells;
    // The hook works on a copy of the table, so it runs without the parameter lock held.
    if (BuildBoxConfig(CopyParamTable(), &cells) && !cells.empty()) {
        // The target cell has to lead the list. Its value 0 means the physical channel itself; a
        // child's list carries the child's logicalId there.
        if (m_BoxProtocolCode == kCanBoxCode)
            cells.insert(cells.begin(), ParameterEntry(kTargetCellId, 0));
        status = SendConfigCells(std::move(cells), 1);
        if (status != STATUS_NOERROR)
            return status;
    }
    // Without this test, a class that sets up nothing at connect would fail on the base's refusing
    // OpenChannel.
    if (Facts().Setup != SetupKind::NoneAtConnect) {
        status = OpenChannel();
        if (status != STATUS_NOERROR)
            return status;
    }
    m_Connected = true;
    return STATUS_NOERROR;
}

int32_t BasePhysicalProtocolChannel::Disconnect(uint32_t channelId) {
    // Nothing is repeated on a channel that is being closed.
    ClearRepeatMsgs();
    // Order matters: close, release, then the class's own clean-up. If the close fails, the other
    // two do not run, yet the repeat messages are already gone.
    int32_t status = SendCloseCmd(channelId, 0);
    if (status != STATUS_NOERROR)
        return status;
    status = SendCloseCmd(channelId, 1);
    if (status != STATUS_NOERROR)
        return status;
    return ReleaseChannel(channelId);
}

// ---- Filters ----

int32_t BasePhysicalProtocolChannel::StartMsgFilter(uint32_t, uint32_t filterType, const PASSTHRU_MSG* mask,
                                                    const PASSTHRU_MSG* pattern, unsigned long* filterId) {
    if (mask == nullptr || pattern == nullptr || filterId == nullptr)
        return ERR_NULL_PARAMETER;
    FilterRequest request;
    request.FilterType = static_cast<uint8_t>(filterType);
    request.Flags = 0;
    request.FilterIdOut = filterId;
    // This runs before FilterBytes has looked at either message, so an override must itself cope
    // with a null DataBuffer or a short pattern, for instance by reading through MsgDataByte,
    // which answers 0 there.
    int32_t status = CheckFilterMsg(pattern, &request.Flags);
    if (status != STATUS_NOERROR)
        return status;
    status = FilterBytes(*mask, request.Mask);
    if (status == STATUS_NOERROR)
        status = FilterBytes(*pattern, request.Pattern);
    if (status != STATUS_NOERROR)
        return status;
    return InstallBoxFilter(std::move(request));
}

int32_t BasePhysicalProtocolChannel::StopMsgFilter(uint32_t, uint32_t filterId) {
    if (filterId == 0)
        return ERR_INVALID_FILTER_ID;
    return ClearBoxFilters(filterId, false);
}

// ---- Box channel commands ----

int32_t BasePhysicalProtocolChannel::SendChannelSetup() {
    // Asks again instead of using the stored code, which also refreshes m_BoxProtocolCode from the
    // facts.
    const uint8_t code = static_cast<uint8_t>(GetBoxProtocolCode(m_ProtocolId));
    return ExchangeForStatus(
        *this, BuildChannelSetupPayload(static_cast<uint8_t>(m_BoxChannel), code, Facts().LineCode),
        ReplyStatus::BoxCode);
}

int32_t BasePhysicalProtocolChannel::SendConfigCells(ConfigCellList cells, int mode) {
    const uint8_t channel = static_cast<uint8_t>(m_BoxChannel);
    const uint8_t code = static_cast<uint8_t>(m_BoxProtocolCode);
    ByteBuffer payload;
    if (mode == 0) {
        if (cells.size() < 2)
            return ERR_INVALID_MSG;
        // Taken by position; the cell ids are not looked at. Values 0x060E and 500000 select pins
        // 6 and 14 at 500000.
        payload = BuildPinsAndRatePayload(channel, code, cells[0].Value, cells[1].Value);
    } else if (mode == 1 || mode == 2) {
        payload = BuildConfigCellsPayload(channel, code, cells);
    } else {
        return ERR_INVALID_MSG;
    }
    std::optional<uint32_t> status;
    const int32_t exchanged = ExchangeChannelCommand(*this, payload, &status);
    if (exchanged != STATUS_NOERROR)
        return exchanged;
    // A configuration counts as taken only when the box says so.
    if (!status || *status != 0)
        return ERR_RESOURCE_CONFLICT;
    return STATUS_NOERROR;
}

// The channel comes from the id, not from m_BoxChannel: 0x00050003 addresses box channel 5, and
// the low 16 bits play no part.
int32_t BasePhysicalProtocolChannel::SendCloseCmd(uint32_t channelId, int mode) {
    if (mode != 0 && mode != 1)
        return ERR_INVALID_MSG;
    // The box channel of the id the channel table gave (bits 16-19).
    const uint8_t channel = static_cast<uint8_t>((channelId >> 16) & 0x0F);
    return ExchangeForStatus(*this,
                             BuildClosePayload(channel, static_cast<uint8_t>(m_BoxProtocolCode), mode == 1),
                             ReplyStatus::Raw);
}

int32_t BasePhysicalProtocolChannel::InstallBoxFilter(FilterRequest request) {
    // An empty route leaves the routing byte out altogether, which differs from sending 0. Codes
    // 4, 14, 17 and 43 get the 0, where a child's request names its child index.
    const std::optional<uint8_t> route =
        IsCanGroupBoxCode(m_BoxProtocolCode) ? std::optional<uint8_t>(0) : std::nullopt;
    return ExchangeFilterInstall(
        *this,
        BuildInstallFilterPayload(static_cast<uint8_t>(m_BoxChannel), static_cast<uint8_t>(m_BoxProtocolCode),
                                  route, request),
        request);
}

int32_t BasePhysicalProtocolChannel::ClearBoxFilters(uint32_t filterId, bool all) {
    const uint8_t channel = static_cast<uint8_t>(m_BoxChannel);
    const uint8_t code = static_cast<uint8_t>(m_BoxProtocolCode);
    return ExchangeForStatus(
        *this,
        all ? BuildRemoveAllFiltersPayload(channel, code)
            : BuildRemoveFilterPayload(channel, code, std::nullopt, static_cast<uint8_t>(filterId)),
        ReplyStatus::BoxCode);
}

ByteBuffer BasePhysicalProtocolChannel::BuildBoxTxFrame(uint32_t flagWord, const ByteBuffer& data,
                                                        uint32_t msgHandle) {
    // The handle decides here, not the box code as in InstallBoxFilter, so a serial-line caller
    // must pass 0xFFFFFFFF itself. Handle 0 is still sent.
    const std::optional<uint8_t> route = msgHandle == 0xFFFFFFFF ? std::nullopt : std::optional<uint8_t>(0);
    return BuildTransmitPayload(static_cast<uint8_t>(m_BoxChannel), static_cast<uint8_t>(m_BoxProtocolCode),
                                route, msgHandle, flagWord, data);
}

int32_t BasePhysicalProtocolChannel::SendBaudRate(uint32_t rate) {
    ByteBuffer payload = BuildPinsAndRatePayload(static_cast<uint8_t>(m_BoxChannel),
                                                 static_cast<uint8_t>(m_BoxProtocolCode), m_PinWord, rate);
    std::optional<uint32_t> status;
    if (ExchangeChannelCommand(*this, payload, &status) != STATUS_NOERROR)
        return ERR_TIMEOUT;
    // A refusal is a refusal whatever the reply's length.
    if (status.value_or(0) != 0)
        return ERR_TIMEOUT;
    // By now payload holds the reply. Bytes 9-12 of 00 07 A1 20 give 500000; a reply under 13
    // bytes yields no value and the earlier rate stays.
    if (const std::optional<uint32_t> actual = ReadValueBE(payload, 9, 4))
        m_ActualRate = *actual;
    // Stored only once the box has accepted, and as the requested rate, not the reported one.
    // SetParamValue changes nothing if the table has no DATA_RATE entry.
    m_BaudRate = rate;
    SetParamValue(DATA_RATE, rate);
    return STATUS_NOERROR;
}

// ---- Logical children ----

BaseLogcalProtocolChannel* BasePhysicalProtocolChannel::NewLogicalChannel(uint32_t protocolId) {
    if (!m_LogicalFactory)
        return nullptr;
    // Made before the lock and before an index is chosen, so a ProtocolID without a class uses up
    // no index.
    std::unique_ptr<BaseLogcalProtocolChannel> child = m_LogicalFactory(protocolId, m_Device);
    if (!child)
        return nullptr;
    BaseLogcalProtocolChannel* const created = child.get();
    std::lock_guard<std::mutex> lock(m_ChildLock);
    uint32_t index = 0;
    // With children 1, 2 and 3, removing 2 and then 1 leaves {2, 1} here: the next connects get 2,
    // then 1, then 4.
    if (!m_FreeIndexes.empty()) {
        // Taken out now, so that a second connect meanwhile cannot reuse it too.
        index = m_FreeIndexes.front();
        m_FreeIndexes.erase(m_FreeIndexes.begin());
    } else {
        index = ++m_LogicalId;
    }
    created->SetLogicalId(index);
    created->SetChannelId(MakeChildChannelId(protocolId, index));
    if (m_Children.size() <= index)
        m_Children.resize(index + 1);
    // From here the receive routing can find the child, although its own Connect has not run yet.
    // Only ownership moves, so `created` stays valid.
    m_Children[index] = std::move(child);
    return created;
}

void BasePhysicalProtocolChannel::AbandonLogicalChild(BaseLogcalProtocolChannel* child) {
    if (child == nullptr)
        return;
    // Declared outside the locked scope so that the child's destructor, which calls into the
    // device, runs with the lock free.
    std::shared_ptr<BaseLogcalProtocolChannel> owned;
    {
        std::lock_guard<std::mutex> lock(m_ChildLock);
        const auto slot = std::find_if(m_Children.begin(), m_Children.end(),
                                       [&](const auto& c) { return c.get() == child; });
        if (slot == m_Children.end())
            return;
        const uint32_t index = static_cast<uint32_t>(slot - m_Children.begin());
        owned = std::move(m_Children[index]);
        // Undoes a fresh index completely: abandoning 3 of 1 to 3 sets m_LogicalId back to 2 and
        // drops the last slot, keeping counter and vector in step.
        if (index == m_LogicalId && index + 1 == m_Children.size()) {
            m_Children.pop_back();
            --m_LogicalId;
        } else {
            // Reused first next time, as it was before this connect.
            m_FreeIndexes.insert(m_FreeIndexes.begin(), index);
        }
    }
}

bool BasePhysicalProtocolChannel::RemoveLogicalChild(uint32_t childIndex) {
    std::shared_ptr<BaseLogcalProtocolChannel> owned;
    {
        std::lock_guard<std::mutex> lock(m_ChildLock);
        // A second removal of the same child finds the slot empty and stops here, so its index
        // never enters the free list twice.
        if (childIndex == 0 || childIndex >= m_Children.size() || !m_Children[childIndex])
            return false;
        // If the receive routing still holds a shared reference, the child lives until that is
        // dropped, though its index can be reused at once.
        owned = std::move(m_Children[childIndex]);
        m_FreeIndexes.push_back(childIndex);
    }
    return true;
}

uint32_t BasePhysicalProtocolChannel::CountLogicalChildren() {
    std::lock_guard<std::mutex> lock(m_ChildLock);
    return static_cast<uint32_t>(
        std::count_if(m_Children.begin(), m_Children.end(), [](const auto& c) { return c != nullptr; }));
}

void BasePhysicalProtocolChannel::DeleteLogicalChildren() {
    std::vector<std::shared_ptr<BaseLogcalProtocolChannel>> gone;
    {
        std::lock_guard<std::mutex> lock(m_ChildLock);
        // Slots are emptied, not erased, and m_LogicalId stays, so later children still get
        // positions that match their indexes.
        for (auto& slot : m_Children) {
            if (slot)
                gone.push_back(std::move(slot));
        }
    }
    // The children go after the lock is released: their destructors call
    // into the device.
}

uint32_t BasePhysicalProtocolChannel::MakeChildChannelId(uint32_t protocolId, uint32_t childIndex) const {
    if (protocolId == IP4_LOGICAL || protocolId == UDP_LOGICAL || protocolId == TCP_CLIENT_LOGICAL)
        return 0;
    // Box channel 3 and child 2 give 0x00030002; SendCloseCmd takes the 3 back out of bits 16-19.
    return (m_BoxChannel << 16) | (childIndex & 0xFFFF);
}

BaseLogcalProtocolChannel* BasePhysicalProtocolChannel::GetLogicalChannel(uint32_t childIndex) {
    std::lock_guard<std::mutex> lock(m_ChildLock);
    if (childIndex >= m_Children.size())
        return nullptr;
    return m_Children[childIndex].get();
}

std::shared_ptr<BaseLogcalProtocolChannel> BasePhysicalProtocolChannel::GetLogicalChannelShared(
    uint32_t childIndex) {
    std::lock_guard<std::mutex> lock(m_ChildLock);
    if (childIndex >= m_Children.size())
        return nullptr;
    // The shared pointer is copied before the lock is released, so a removal right afterwards
    // cannot destroy the child under the caller.
    return m_Children[childIndex];
}

}  // namespace pelloran50
