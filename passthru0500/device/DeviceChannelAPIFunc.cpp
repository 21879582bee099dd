// The channel table of a device: creation, slots, claims, virtual channels,
// lookups and disconnects.
#include "passthru0500/device/DeviceChannelAPIFunc.h"

#include <algorithm>

#include "passthru0500/channels/CanChannelTable.h"
#include "passthru0500/channels/EthernetChannels.h"
#include "passthru0500/channels/PhysicalChannelFactory.h"
#include "passthru0500/device/GenericDevice.h"
#include "passthru0500/base/LogWrite.h"

namespace pelloran50 {
namespace {

// Stands for "no virtual channel" in a record. No slot-built id can equal it, since those end at
// 0x00FFFFFF.
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kListenOnlyFlag = 0x00800000;
constexpr uint32_t kMaxSlot = 255;
// J1939 needs the parent connected with 29-bit or both identifier kinds.
constexpr uint32_t kJ1939ParentFlags = 0x800 | 0x100;
// Returned when a J1939 logical connect names a parent whose flags carry neither bit of
// kJ1939ParentFlags.
constexpr int32_t kErrNotConfigured = 0x10003;
constexpr int32_t kErrListenOnly = 0x10004;

// These protocols share one claim between them, so an open channel of 3 also blocks 4 or 0x8009,
// not just a second 3.
bool IsSingleUseProtocol(uint32_t protocolId) {
    switch (protocolId) {
        case 3:
        case 4:
        case 7:
        case 0x8009:
        case 0x800A:
        case 0x800B:
        case 0x800D:
            return true;
        default:
            return false;
    }
}

// CAN, SW CAN, FT CAN and FD CAN channels may share a protocol on other pins.
bool MayRepeatProtocol(uint32_t protocolId) {
    // This only lifts the one-channel-per-protocol rule. IsResourceAvailable still refuses pins
    // that are in use, so a second channel of 5 needs different pins.
    return protocolId == 5 || protocolId == 0x8008 || protocolId == 0x800F || protocolId == 0x8011;
}

// The top bit separates the two id ranges: 0xC0000000 has it, while slot ids reach at most
// 0x00FFFFFF.
bool IsEthernetTree(uint32_t channelId) {
    return (channelId & 0x80000000u) != 0;
}

}  // namespace

DeviceChannelAPIFunc::DeviceChannelAPIFunc(GenericDevice* device) : m_Device(device) {
    // A null device is accepted here; the destructor and ForgetChannel then skip their device
    // steps as well.
    if (m_Device != nullptr)
        m_Device->AttachChannelTable(this);
}

DeviceChannelAPIFunc::~DeviceChannelAPIFunc() {
    if (m_Device != nullptr) {
        // Detaching comes first, so the device no longer holds this table while its channels are
        // being taken apart.
        m_Device->AttachChannelTable(nullptr);
        m_Device->RepeatChannels().Clear();
        // This device's CAN controllers are free again; other devices' stay.
        ReleaseDeviceCanChannels(m_Device);
    }
    // Collects the last list references, so that emptying the lists under the lock destroys no
    // channel there.
    std::vector<std::shared_ptr<BasePhysicalProtocolChannel>> gone;
    {
        std::lock_guard<std::mutex> lock(m_ListLock);
        gone.swap(m_Physical);
        gone.insert(gone.end(), m_Ethernet.begin(), m_Ethernet.end());
        m_Ethernet.clear();
    }
    // The channels go outside the list lock: their destructors reach the
    // device.
    gone.clear();
    m_SingleUseClaim = 0;
}

std::unique_ptr<BasePhysicalProtocolChannel> DeviceChannelAPIFunc::CreatePhysicalChannel(
    uint32_t protocolId) {
    return MakePhysicalChannelObject(protocolId, m_Device);
}

bool DeviceChannelAPIFunc::IsSupportedProtocol(uint32_t id) {
    // The gaps are deliberate refusals: 0x8006, 0x800C, 0x800E and 0x8014 fall between the ranges.
    // Passing here does not promise a channel object; Connect checks the factory's result
    // separately.
    return (id >= 1 && id <= 10) || (id >= 0x8000 && id <= 0x8005) || (id >= 0x8007 && id <= 0x800B) ||
           id == 0x800D || (id >= 0x800F && id <= 0x8013) || id == 0x8015 || id == 0x8200 || id == 0x8201 ||
           id == 0xC000 || id == 0x1000C || id == 0x1000D;
}

// The claim is a flag, not a count, and does not record which protocol took it. Connect calls this
// with m_ChangeLock already held, which works only because that mutex is recursive.
bool DeviceChannelAPIFunc::ClaimSingleUseProtocol(uint32_t protocolId) {
    if (!IsSingleUseProtocol(protocolId))
        return true;
    std::lock_guard<std::recursive_mutex> lock(m_ChangeLock);
    if (m_SingleUseClaim != 0)
        return false;
    m_SingleUseClaim = 1;
    return true;
}

// Clears the claim without checking who holds it, so call it only for a channel or connect attempt
// that took the claim. For protocols outside the group it does nothing.
void DeviceChannelAPIFunc::ReleaseSingleUseProtocol(uint32_t protocolId) {
    if (!IsSingleUseProtocol(protocolId))
        return;
    std::lock_guard<std::recursive_mutex> lock(m_ChangeLock);
    m_SingleUseClaim = 0;
}

void DeviceChannelAPIFunc::ClearSingleUseClaim() {
    std::lock_guard<std::recursive_mutex> lock(m_ChangeLock);
    m_SingleUseClaim = 0;
}

// Compares the request with every listed channel, including one whose connect is still under way.
// The plain mutex is held throughout, so nothing called from here may take m_ListLock again.
uint32_t DeviceChannelAPIFunc::IsResourceAvailable(uint32_t protocolId, uint32_t /*connector*/,
                                                   uint32_t numOfResources,
                                                   const unsigned long* resourceList) {
    std::lock_guard<std::mutex> lock(m_ListLock);
    if (protocolId == 0x8015)
        return m_Ethernet.empty() ? 1 : 0;
    // For 0x8013 the pins play no part: an Ethernet channel or another 0x8013 channel is enough to
    // refuse it.
    if (protocolId == 0x8013) {
        if (!m_Ethernet.empty())
            return 0;
        for (const auto& channel : m_Physical) {
            if (channel && channel->ProtocolId() == 0x8013)
                return 0;
        }
        return 1;
    }
    for (const auto& channel : m_Physical) {
        if (!channel)
            continue;
        // Without a pin list no overlap can be ruled out, so any channel in a slot counts as a
        // conflict; with all slots empty the answer is still 1.
        if (numOfResources == 0 || resourceList == nullptr)
            return 0;
        const uint32_t pair = channel->PinWord();
        // The pin word holds one pin per byte: 0x060E gives 6 and 14, and a request for {6, 14}
        // conflicts at its first pin. A channel on a single pin has 0 in the high byte, which the
        // test for pin 0 below keeps from matching.
        const uint32_t used[2] = {(pair >> 8) & 0xFF, pair & 0xFF};
        // Pin 0 is no pin; a second pin only where the list has one.
        for (uint32_t n = 0; n < std::min<uint32_t>(numOfResources, 2); ++n) {
            const unsigned long pin = resourceList[n];
            if (pin != 0 && (pin == used[0] || pin == used[1]))
                return 0;
        }
        // Even on free pins, a second channel of the same protocol is refused unless it is one
        // that may repeat.
        if (channel->ProtocolId() == protocolId && !MayRepeatProtocol(protocolId))
            return 0;
    }
    return 1;
}

// Slot 3 becomes 0x00030000. The low 16 bits stay zero for a physical channel because logical
// children put their index there. The slot is ignored for Ethernet, which has one fixed id.
uint32_t DeviceChannelAPIFunc::MakeChannelId(uint32_t slot, uint32_t protocolId) {
    return protocolId == 0x8015 ? 0xC0000000u : (slot & 0xFF) << 16;
}

// Lists the channel first, then connects it, and publishes it only on success; each failure after
// listing undoes the listing. The parameter checks come before the lock and the claim, so a bad
// call changes nothing.
int32_t DeviceChannelAPIFunc::Connect(uint32_t protocolId, uint32_t flags, uint32_t baudRate,
                                      uint32_t connector, uint32_t numOfResources,
                                      const unsigned long* resourceList, unsigned long* pChannelID) {
    if (pChannelID == nullptr)
        return ERR_INVALID_CHANNEL_ID;
    if (resourceList == nullptr)
        return ERR_NULL_PARAMETER;
    if (!IsSupportedProtocol(protocolId))
        return ERR_PROTOCOL_ID_NOT_SUPPORTED;
    // Held until return, box exchange included, so the slot picked below cannot be taken or freed
    // by another connect or disconnect. GetOrCreateVirtualChannel enters here with the lock
    // already held by its caller.
    std::lock_guard<std::recursive_mutex> change(m_ChangeLock);
    if (!ClaimSingleUseProtocol(protocolId))
        return ERR_RESOURCE_CONFLICT;
    // A connect that took the claim and then fails gives it back; one
    // refused for the claim leaves the other channel's claim alone.
    struct ClaimGuard {
        DeviceChannelAPIFunc* Table;
        uint32_t ProtocolId;
        bool Keep = false;
        ~ClaimGuard() {
            // Runs on every return after the claim was taken, and before m_ChangeLock is released,
            // because the guard was declared after the lock.
            if (!Keep)
                Table->ReleaseSingleUseProtocol(ProtocolId);
        }
    } claim{this, protocolId};
    // J1939 and TP 2.0 channels are exempt because they are connected on their parent's own pins,
    // which this check would report as in use.
    if (protocolId != 0x8200 && protocolId != 0x8201 &&
        IsResourceAvailable(protocolId, connector, numOfResources, resourceList) == 0)
        return ERR_RESOURCE_CONFLICT;
    std::shared_ptr<BasePhysicalProtocolChannel> channel = CreatePhysicalChannel(protocolId);
    if (!channel)
        return ERR_PROTOCOL_ID_NOT_SUPPORTED;

    const bool ethernet = protocolId == 0x8015;
    uint32_t slot = 0;
    bool reused = false;
    if (!ethernet) {
        if (!m_FreeSlots.empty()) {
            // The slot stays in the free list until the channel has connected, so a failed attempt
            // does not lose it.
            slot = m_FreeSlots.front();
            reused = true;
        } else {
            // The slot is 8 bits of the channel id and of the box commands.
            if (m_LastSlot + 1 > static_cast<int32_t>(kMaxSlot))
                return ERR_EXCEEDED_LIMIT;
            // With no freed slot the table grows by one: m_LastSlot starts at -1, so the first
            // channel gets slot 0. A last slot of 254 still allows 255; after that the connect is
            // refused.
            slot = static_cast<uint32_t>(m_LastSlot + 1);
        }
    }
    const uint32_t id = MakeChannelId(slot, protocolId);
    {
        // The list lock covers just the insertion, not the connect that follows, so lookups for
        // other channels are not held up. FindChannel passes over this channel until it is
        // published.
        std::lock_guard<std::mutex> lock(m_ListLock);
        if (ethernet) {
            m_Ethernet.push_back(channel);
        } else {
            // The vector index is the slot number, which every lookup relies on.
            if (m_Physical.size() <= slot)
                m_Physical.resize(slot + 1);
            m_Physical[slot] = channel;
        }
    }
    if (!ethernet && !reused)
        m_LastSlot = static_cast<int32_t>(slot);

    // The channel gets its id, slot and settings before its own Connect runs, and before other
    // threads can find it through FindChannel.
    channel->SetBaudRate(baudRate);
    channel->SetProtocolId(protocolId);
    channel->SetFlags(flags);
    channel->SetListenOnly((flags & kListenOnlyFlag) != 0);
    channel->SetChannelId(id);
    channel->SetBoxChannel(slot);
    // A J1939 or TP 2.0 channel takes over its parent's CAN-table entry. The value is 255 unless
    // GetOrCreateVirtualChannel set it for this very call.
    if (protocolId == 0x8200 || protocolId == 0x8201)
        channel->SetCanTableSlot(0, m_CanTableHandOver);

    const int32_t status =
        channel->Connect(protocolId, flags, baudRate, connector, numOfResources, resourceList);
    if (status == STATUS_NOERROR) {
        // The slot used is still the first entry, since the free list changes only under
        // m_ChangeLock.
        if (reused)
            m_FreeSlots.erase(m_FreeSlots.begin());
        channel->Publish();
        *pChannelID = id;
        claim.Keep = true;
        return STATUS_NOERROR;
    }
    {
        // Undoes the insertion. Reused slots go back to null so that later slots keep their index;
        // a new slot was the last element, so shrinking to its number removes it. The local
        // pointer keeps the object alive until after the list lock is gone.
        std::lock_guard<std::mutex> lock(m_ListLock);
        if (ethernet) {
            m_Ethernet.pop_back();
        } else if (reused) {
            m_Physical[slot] = nullptr;
        } else {
            m_Physical.resize(slot);
        }
    }
    if (!ethernet && !reused)
        --m_LastSlot;
    return status;
}

// Touches m_VirtualChannels and m_CanTableHandOver without locking, so the caller must hold
// m_ChangeLock, as LogicalConnect does.
int32_t DeviceChannelAPIFunc::GetOrCreateVirtualChannel(uint32_t protocolId,
                                                        BasePhysicalProtocolChannel* parent,
                                                        uint32_t parentFlags, uint32_t* virtualId,
                                                        bool* rides) {
    *rides = false;
    // Other protocols succeed with *rides false, which tells LogicalConnect to use the channel it
    // was given.
    if (protocolId != 6 && protocolId != 0x8005 && protocolId != 0x8200 && protocolId != 0x8201)
        return STATUS_NOERROR;
    // One of the two bits is enough: flags of 0x100 pass, flags of 0 are refused.
    if (protocolId == 0x8200 && (parentFlags & kJ1939ParentFlags) == 0)
        return kErrNotConfigured;
    if (parent == nullptr)
        return ERR_NULL_PARAMETER;
    const uint32_t parentId = parent->ChannelId();
    if (protocolId == 0x8200 || protocolId == 0x8201) {
        // One J1939 and one TP 2.0 channel serve all logical channels of their kind on a parent,
        // so a recorded one is returned instead of connecting again. Protocols 6 and 0x8005 are
        // neither searched for nor recorded.
        for (const auto& record : m_VirtualChannels) {
            const uint32_t recorded = protocolId == 0x8200 ? record.J1939Id : record.Tp20Id;
            if (record.PhysicalId == parentId && recorded != kNone) {
                *virtualId = recorded;
                *rides = true;
                return STATUS_NOERROR;
            }
        }
    }
    const uint32_t pair = parent->PinWord();
    std::vector<unsigned long> pins;
    // A zero high byte means a single pin: 0x0001 gives {1}, while 0x060E gives {6, 14}.
    if (((pair >> 8) & 0xFF) != 0)
        pins = {(pair >> 8) & 0xFF, pair & 0xFF};
    else
        pins = {pair & 0xFF};
    // Connect has no parameter for this entry, so it travels through the member. It is set back to
    // 255 right after the call, whatever the result, so that a later connect does not inherit it.
    m_CanTableHandOver = parent->CanTableSlot(0);
    unsigned long id = 0;
    const int32_t status = Connect(protocolId, parentFlags, parent->BaudRate(), J1962_CONNECTOR,
                                   static_cast<uint32_t>(pins.size()), pins.data(), &id);
    m_CanTableHandOver = 255;
    if (status != STATUS_NOERROR)
        return status;
    *virtualId = static_cast<uint32_t>(id);
    *rides = true;
    if (protocolId == 0x8200 || protocolId == 0x8201) {
        // The record is written only after a successful connect. One may already exist with just
        // the other kind filled in, and then its free field is used.
        auto record = std::find_if(m_VirtualChannels.begin(), m_VirtualChannels.end(),
                                   [&](const VirtualChannelRecord& r) { return r.PhysicalId == parentId; });
        if (record == m_VirtualChannels.end())
            record = m_VirtualChannels.insert(m_VirtualChannels.end(),
                                              VirtualChannelRecord{parentId, kNone, kNone});
        (protocolId == 0x8200 ? record->J1939Id : record->Tp20Id) = static_cast<uint32_t>(id);
    }
    return STATUS_NOERROR;
}

// May work on two channels: the one the caller named, and the virtual channel that carries the
// logical channel when the protocol needs one.
int32_t DeviceChannelAPIFunc::LogicalConnect(uint32_t channelId, uint32_t protocolId, uint32_t flags,
                                             void* descriptor, unsigned long* pChannelID) {
    std::lock_guard<std::recursive_mutex> change(m_ChangeLock);
    ChannelRef channel = FindChannel(channelId, false);
    if (!channel)
        return ERR_INVALID_CHANNEL_ID;
    // Virtual channels ride on a physical channel only.
    BasePhysicalProtocolChannel* physical =
        channel.Channel == channel.Listed.get() ? channel.Listed.get() : nullptr;
    // For an id that names a logical child the physical pointer is null, so a protocol that needs
    // a virtual channel ends in ERR_NULL_PARAMETER, while the others go on with the child itself.
    uint32_t virtualId = 0;
    bool rides = false;
    const int32_t status =
        GetOrCreateVirtualChannel(protocolId, physical, channel.Channel->Flags(), &virtualId, &rides);
    if (status != STATUS_NOERROR)
        return status;
    ChannelRef target = rides ? FindChannel(virtualId, false) : channel;
    if (!target || !target.Channel->IsConnected())
        return ERR_INVALID_CHANNEL_ID;
    // Protocol 0x8203 is let through on a listen-only channel. The flag is read from the target,
    // and a virtual channel got it from the parent flags it was connected with.
    if (protocolId != 0x8203 && target.Channel == target.Listed.get() && target.Listed->IsListenOnly())
        return kErrListenOnly;
    return target.Channel->LogicalConnect(protocolId, flags, descriptor, pChannelID);
}

// Looks up the owner of the logical channel, but hands it the full id so that it can tell which
// child to take down. An id of a physical channel finds no owner and is refused.
int32_t DeviceChannelAPIFunc::LogicalDisconnect(uint32_t channelId) {
    std::lock_guard<std::recursive_mutex> change(m_ChangeLock);
    ChannelRef parent = FindChannel(channelId, true);
    if (!parent)
        return ERR_INVALID_CHANNEL_ID;
    return parent.Channel->LogicalDisconnect(channelId);
}

// The caller must hold its own reference, because the table drops its one at the end. Messages
// stored under the id go before the slot empties, so they cannot reach a later channel with the
// same id.
void DeviceChannelAPIFunc::ForgetChannel(const std::shared_ptr<BasePhysicalProtocolChannel>& channel) {
    const uint32_t id = channel->ChannelId();
    if (m_Device != nullptr) {
        m_Device->RemovePeriodicMsg(id, 0, false);
        m_Device->RepeatChannels().Remove(id);
    }
    channel->ClearRepeatMsgs();
    RemoveChannel(id);
}

int32_t DeviceChannelAPIFunc::Disconnect(uint32_t channelId) {
    std::lock_guard<std::recursive_mutex> change(m_ChangeLock);
    return DisconnectLocked(channelId);
}

int32_t DeviceChannelAPIFunc::DisconnectLocked(uint32_t channelId) {
    // A logical channel's id names its physical parent's slot: it is not a
    // channel PassThruDisconnect may take down.
    if (!IsEthernetTree(channelId) && (channelId & 0xFFFF) != 0)
        return ERR_INVALID_CHANNEL_ID;
    // Virtual channels go first, since they use the parent's pins and CAN-table entry. If this
    // reports an error, the parent stays connected and listed.
    const int32_t virtuals = DisconnectVirtualChannels(channelId);
    if (virtuals != STATUS_NOERROR)
        return virtuals;
    const std::shared_ptr<BasePhysicalProtocolChannel> channel = FindListedChannel(channelId);
    if (!channel)
        return ERR_INVALID_CHANNEL_ID;
    // If the channel refuses, its slot, record, claim and messages are all kept, and the
    // disconnect can be tried again.
    const int32_t status = channel->Disconnect(channelId);
    if (status != STATUS_NOERROR)
        return status;
    const uint32_t protocolId = channel->ProtocolId();
    if (protocolId != 0x8015) {
        // Id 0x00030000 gives back slot 3. Sorting makes the next connect take the lowest free
        // number. The slot is still occupied at this point, but m_ChangeLock keeps a connect out
        // until ForgetChannel has emptied it.
        m_FreeSlots.push_back((channelId >> 16) & 0xFF);
        std::sort(m_FreeSlots.begin(), m_FreeSlots.end());
    }
    // The next channel in this slot gets the same id, and a record left behind would offer it
    // virtual channels that are gone.
    m_VirtualChannels.erase(
        std::remove_if(m_VirtualChannels.begin(), m_VirtualChannels.end(),
                       [&](const VirtualChannelRecord& r) { return r.PhysicalId == channelId; }),
        m_VirtualChannels.end());
    ReleaseSingleUseProtocol(protocolId);
    ForgetChannel(channel);
    return STATUS_NOERROR;
}

// Leaves the record itself in place; DisconnectLocked erases it once the parent is down. A channel
// without a record has nothing to do and reports success.
int32_t DeviceChannelAPIFunc::DisconnectVirtualChannels(uint32_t channelId) {
    std::lock_guard<std::recursive_mutex> change(m_ChangeLock);
    const auto record =
        std::find_if(m_VirtualChannels.begin(), m_VirtualChannels.end(),
                     [&](const VirtualChannelRecord& r) { return r.PhysicalId == channelId; });
    if (record == m_VirtualChannels.end())
        return STATUS_NOERROR;
    int32_t status = STATUS_NOERROR;
    for (uint32_t virtualId : {record->J1939Id, record->Tp20Id}) {
        if (virtualId == kNone)
            continue;
        const std::shared_ptr<BasePhysicalProtocolChannel> channel = FindListedChannel(virtualId);
        if (!channel) {
            status = static_cast<int32_t>(kNone);
            continue;
        }
        status = channel->Disconnect(virtualId);
        if (status == STATUS_NOERROR) {
            // Virtual channels occupy ordinary slots, so these return to the free list too. They
            // are appended unsorted; DisconnectLocked sorts when it adds the parent's slot.
            m_FreeSlots.push_back((virtualId >> 16) & 0xFF);
            ForgetChannel(channel);
        }
    }
    return status;
}

void DeviceChannelAPIFunc::RemoveChannel(uint32_t channelId) {
    // Declared before the lock so that it is destroyed after it: if this is the last reference,
    // the channel's destructor runs with the list lock released.
    std::shared_ptr<BasePhysicalProtocolChannel> gone;
    std::lock_guard<std::mutex> lock(m_ListLock);
    if (IsEthernetTree(channelId)) {
        for (auto it = m_Ethernet.begin(); it != m_Ethernet.end(); ++it) {
            if ((*it)->ChannelId() == channelId) {
                gone = *it;
                m_Ethernet.erase(it);
                break;
            }
        }
        return;
    }
    for (auto& channel : m_Physical) {
        if (channel && channel->ChannelId() == channelId) {
            // Moving out leaves null in place. The vector keeps its length, so the channels in
            // higher slots keep their index.
            gone = std::move(channel);
            break;
        }
    }
}

// Ignores pins and does not ask whether the channel is published, unlike FindChannel. The low 16
// bits are dropped, so a logical child's id yields its physical channel; DisconnectLocked
// therefore rejects such ids beforehand.
std::shared_ptr<BasePhysicalProtocolChannel> DeviceChannelAPIFunc::FindListedChannel(uint32_t channelId) {
    std::lock_guard<std::mutex> lock(m_ListLock);
    if (IsEthernetTree(channelId)) {
        if (!m_Ethernet.empty() && m_Ethernet.front()->ChannelId() == channelId)
            return m_Ethernet.front();
        return nullptr;
    }
    // Without this test 0x01030000 would be cut down to slot 3 and find a channel it does not
    // name.
    if (channelId > 0xFFFFFF)
        return nullptr;
    const uint32_t slot = (channelId >> 16) & 0xFF;
    return slot < m_Physical.size() ? m_Physical[slot] : nullptr;
}

// Returns null both for an empty slot and for one beyond the end. Only the low 8 bits count, so
// 0x103 reads slot 3.
std::shared_ptr<BasePhysicalProtocolChannel> DeviceChannelAPIFunc::PhysicalChannelAt(uint32_t slot) {
    std::lock_guard<std::mutex> lock(m_ListLock);
    slot &= 0xFF;
    return slot < m_Physical.size() ? m_Physical[slot] : nullptr;
}

// The table stores this object's address, so the pin must stay where it was built, and the table
// must outlive it. The fields are set before the pin is listed, and other threads read them only
// under m_PinLock.
CallChannelPin::CallChannelPin(DeviceChannelAPIFunc& table, uint32_t channelId, ChannelRef channel)
    : m_Table(table),
      m_Thread(std::this_thread::get_id()),
      m_ChannelId(channelId),
      m_Channel(std::move(channel)) {
    std::lock_guard<std::mutex> lock(m_Table.m_PinLock);
    m_Table.m_Pins.push_back(this);
}

// Unlists the pin under the lock; the held channel is released after the body, when the lock is
// already free, in case that destroys it.
CallChannelPin::~CallChannelPin() {
    std::lock_guard<std::mutex> lock(m_Table.m_PinLock);
    std::erase(m_Table.m_Pins, this);
}

// An engaged result holding an empty reference means "pinned as no channel", which differs from
// nullopt, where nothing is pinned for the id and the table has to be searched.
std::optional<ChannelRef> DeviceChannelAPIFunc::PinnedChannel(uint32_t channelId) {
    const std::thread::id thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(m_PinLock);
    // Goes from the newest pin back, so with nested pins for one id on the same thread the
    // innermost wins.
    for (auto pin = m_Pins.rbegin(); pin != m_Pins.rend(); ++pin) {
        if ((*pin)->m_Thread == thread && (*pin)->m_ChannelId == channelId)
            return (*pin)->m_Channel;
    }
    return std::nullopt;
}

// The order matters: translate, find, then ask again whether the ChannelID still names the id. A
// disconnect and new connect between the first two steps would otherwise pass off the new channel
// as the caller's.
int32_t TranslateAndPin(GenericDevice& device, DeviceChannelAPIFunc& table, unsigned long apiChannelId,
                        uint32_t* internalId, std::optional<CallChannelPin>* pin) {
    unsigned long mapped = apiChannelId;
    if (device.MapChannelId(&mapped) != STATUS_NOERROR)
        return ERR_INVALID_CHANNEL_ID;
    const uint32_t id = static_cast<uint32_t>(mapped);
    ChannelRef channel = table.FindChannel(id, false);
    // Found while the ChannelID still names the id: the ChannelID's own.
    if (!device.NamesChannelId(static_cast<uint32_t>(apiChannelId), id))
        channel = ChannelRef();
    // An empty reference is pinned too, so later lookups of this id in the call keep finding
    // nothing, even if a new channel appears there.
    pin->emplace(table, id, std::move(channel));
    *internalId = id;
    return STATUS_NOERROR;
}

ChannelRef DeviceChannelAPIFunc::FindChannel(uint32_t channelId, bool parent) {
    // Owner lookups skip the pins, because a pin holds the channel the id names, not the one that
    // must take it down.
    if (!parent) {
        if (std::optional<ChannelRef> pinned = PinnedChannel(channelId))
            return std::move(*pinned);
    }
    ChannelRef found;
    if (IsEthernetTree(channelId)) {
        // The IPv4 and socket channels of the Ethernet tree are the Ethernet
        // channel's children; without them only the Ethernet channel itself
        // is found.
        std::shared_ptr<BasePhysicalProtocolChannel> ethernet;
        {
            std::lock_guard<std::mutex> lock(m_ListLock);
            if (m_Ethernet.empty())
                return found;
            ethernet = m_Ethernet.front();
        }
        if (!ethernet->IsPublished())
            return found;
        // Searched after the list lock is released, with the local reference keeping the Ethernet
        // channel alive.
        found.Child = FindInEthernetTree(ethernet, channelId, parent);
        if (found.Child) {
            found.Listed = std::move(ethernet);
            found.Channel = found.Child.get();
        }
        return found;
    }
    std::shared_ptr<BasePhysicalProtocolChannel> listed = PhysicalChannelAt((channelId >> 16) & 0xFF);
    if (!listed || !listed->IsPublished())
        return found;
    // Id 0x00030002 splits into slot 3 and child 2.
    const uint32_t child = channelId & 0xFFFF;
    if (child == 0) {
        // A physical channel has no owner, so the lookup for a parent returns none and
        // LogicalDisconnect rejects the id.
        if (!parent) {
            found.Channel = listed.get();
            found.Listed = std::move(listed);
        }
        return found;
    }
    std::shared_ptr<BaseLogcalProtocolChannel> childChannel = listed->GetLogicalChannelShared(child);
    if (!childChannel || !childChannel->IsPublished())
        return found;
    // The physical channel is held along with the child, so it stays alive for as long as the
    // child is in use.
    found.Listed = std::move(listed);
    if (parent) {
        found.Channel = found.Listed.get();
    } else {
        found.Channel = childChannel.get();
        found.Child = std::move(childChannel);
    }
    return found;
}

// Works on a copy of the lists, so that no channel is disconnected under the list lock. Results
// are ignored, and the channels stay in the table with their slots and records; the destructor is
// what removes them.
void DeviceChannelAPIFunc::DisconnectAll() {
    std::vector<std::shared_ptr<BasePhysicalProtocolChannel>> channels;
    {
        std::lock_guard<std::mutex> lock(m_ListLock);
        for (const auto& channel : m_Physical) {
            if (channel)
                channels.push_back(channel);
        }
        channels.insert(channels.end(), m_Ethernet.begin(), m_Ethernet.end());
    }
    for (const auto& channel : channels)
        channel->Disconnect(channel->ChannelId());
}

// Gives 1 when there is something to read, 0 when not, and -1 for an id that finds no channel.
int32_t DeviceChannelAPIFunc::ReadableState(uint32_t channelId) {
    const ChannelRef channel = FindChannel(channelId, false);
    if (!channel)
        return -1;
    // A TCP channel is judged by the bytes waiting in its stream, not by its count of received
    // messages.
    if (auto* tcp = dynamic_cast<TcpProtocolChannel*>(channel.Channel))
        return tcp->Stream().GetDataSize() != 0 ? 1 : 0;
    return channel.Channel->CountRxMsgs() != 0 ? 1 : 0;
}

// An id that no longer finds a channel is passed over quietly, since a disconnect may come between
// scheduling and this call. The reference keeps the channel alive while it sends.
void DeviceChannelAPIFunc::SendRepeatMsgs(uint32_t channelId) {
    const ChannelRef channel = FindChannel(channelId, false);
    if (channel)
        channel.Channel->SendRepeatMsgs();
}

}  // namespace pelloran50
