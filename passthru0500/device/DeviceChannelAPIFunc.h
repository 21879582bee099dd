#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/BaseLogcalProtocolChannel.h"
#include "passthru0500/channels/BasePhysicalProtocolChannel.h"
#include "passthru0500/base/ByteBuffer.h"
#include "passthru0500/device/IDeviceChannelTable.h"

namespace pelloran50 {

class GenericDevice;

// A channel found by its internal id, held for the length of one call: the
// physical (or Ethernet) channel of the slot and, when the id names one, the
// channel below it (a logical child; the IPv4 channel or one of its sockets)
// stay alive while the reference lives, even if another thread disconnects
// them or closes the device meanwhile.
struct ChannelRef {
    std::shared_ptr<BasePhysicalProtocolChannel> Listed;
    std::shared_ptr<BaseProtocolChannel> Child;  // released before Listed
    BaseProtocolChannel* Channel = nullptr;      // Listed itself or Child
    explicit operator bool() const { return Channel != nullptr; }
};

class DeviceChannelAPIFunc;

// What one application call found under its ChannelID, for the length of the
// call on the thread that makes it. The exports translate the ChannelID into
// an internal id, find the channel there, and pin it once they have seen the
// ChannelID still name that id: a disconnect forgets the ChannelIDs of the
// channels it took down before a later connect can put a channel in their
// place, so what was found is the ChannelID's own channel (or none). Every
// lookup of that id in the call then finds the pinned channel, never one
// that a disconnect and a new connect put in that place while the call was
// under way.
//
// The pins live in the table, by thread: no application thread reaches the
// library's thread-local storage.
class CallChannelPin {
public:
    CallChannelPin(DeviceChannelAPIFunc& table, uint32_t channelId, ChannelRef channel);
    ~CallChannelPin();
    CallChannelPin(const CallChannelPin&) = delete;
    CallChannelPin& operator=(const CallChannelPin&) = delete;

private:
    friend class DeviceChannelAPIFunc;

    DeviceChannelAPIFunc& m_Table;
    const std::thread::id m_Thread;
    const uint32_t m_ChannelId;
    const ChannelRef m_Channel;
};

// Translates the application's ChannelID on `device` into *internalId and
// pins the channel `table` has there for the rest of the call (emplaced into
// *pin): a call whose ChannelID a disconnect forgets meanwhile finds no
// channel, never one a later connect put in its place. 2 for an unknown
// ChannelID.
int32_t TranslateAndPin(GenericDevice& device, DeviceChannelAPIFunc& table, unsigned long apiChannelId,
                        uint32_t* internalId, std::optional<CallChannelPin>* pin);

// One J1939 or TP 2.0 virtual channel recorded for a physical channel;
// 0xFFFFFFFF means none.
struct VirtualChannelRecord {
    uint32_t PhysicalId = 0xFFFFFFFF;
    uint32_t J1939Id = 0xFFFFFFFF;
    uint32_t Tp20Id = 0xFFFFFFFF;
};

// The protocol channels of one device: creates the channel object for a
// ProtocolID, gives it its internal channel id, keeps it, finds it again for
// every later call, forwards each channel-level PassThru call and channel
// IOCTL to it, and routes the received channel frames to it.
//
// Internal channel ids: a physical channel in slot s (0..255) is s << 16, a
// logical child (s << 16) | child index, the Ethernet channel 0xC0000000.
// Every operation takes and returns internal ids; statuses are J2534 05.00
// codes.
//
// Threads: the application's threads call the operations; the device's deal
// thread the Deliver routers, its repeat thread SendRepeatMsgs. Lookups hold
// the list lock only for the lookup and call the channel after releasing it,
// holding the channel alive through a ChannelRef. Connects and disconnects
// (which change the slots, the claim and the virtual-channel records) run one
// at a time under their own lock, box exchanges included.
class DeviceChannelAPIFunc : public IDeviceChannelTable {
public:
    // `device` (not owned) is handed to every channel as its device and
    // serves the periodic schedule and the repeat map; it must outlive the
    // table and its workers must be stopped before the table goes. Attaches
    // the table to the device.
    explicit DeviceChannelAPIFunc(GenericDevice* device);
    // Detaches from the device, empties the repeat map, frees the device's
    // CAN-table entries and deletes every channel.
    ~DeviceChannelAPIFunc() override;
    DeviceChannelAPIFunc(const DeviceChannelAPIFunc&) = delete;
    DeviceChannelAPIFunc& operator=(const DeviceChannelAPIFunc&) = delete;

    // ---- Table and factory ----

    // A new, unconnected channel object for the ProtocolID; none when this
    // library has no class for it.
    virtual std::unique_ptr<BasePhysicalProtocolChannel> CreatePhysicalChannel(uint32_t protocolId);
    static bool IsSupportedProtocol(uint32_t protocolId);
    // One claim for the K-line and UART group (3, 4, 7, 0x8009, 0x800A,
    // 0x800B, 0x800D): false when it is held; else takes it. True for other
    // ProtocolIDs.
    bool ClaimSingleUseProtocol(uint32_t protocolId);
    void ReleaseSingleUseProtocol(uint32_t protocolId);
    // 1 when the resources are free for a new channel of the ProtocolID, 0 on
    // a conflict (pins in use, a second channel of a one-channel protocol, a
    // second Ethernet channel).
    uint32_t IsResourceAvailable(uint32_t protocolId, uint32_t connector, uint32_t numOfResources,
                                 const unsigned long* resourceList);
    static uint32_t MakeChannelId(uint32_t slot, uint32_t protocolId);

    // PassThruConnect: 2 for a null pChannelID, 4 for a null resource list,
    // 3 for an unsupported ProtocolID or one without a class, 20 for a held
    // claim or a resource conflict, 12 when no slot is left, else the
    // channel's connect status. On 0 *pChannelID = the internal id. A failed
    // connect leaves the table as it was; a claim it took is given back.
    int32_t Connect(uint32_t protocolId, uint32_t flags, uint32_t baudRate, uint32_t connector,
                    uint32_t numOfResources, const unsigned long* resourceList, unsigned long* pChannelID);
    // PassThruLogicalConnect on the channel with this internal id: 2 for an
    // unknown or unconnected channel, 0x10004 for a listen-only parent, the
    // virtual channel's or the channel's own status. On 0 *pChannelID = the
    // logical channel's internal id.
    int32_t LogicalConnect(uint32_t channelId, uint32_t protocolId, uint32_t flags, void* descriptor,
                           unsigned long* pChannelID);
    // The J1939, TP 2.0 or ISO 15765 virtual channel a logical connect of
    // the ProtocolID rides on (reused for J1939 and TP 2.0); *virtualId =
    // its id. 0 with *virtualId untouched for a ProtocolID that rides on
    // none.
    int32_t GetOrCreateVirtualChannel(uint32_t protocolId, BasePhysicalProtocolChannel* parent,
                                      uint32_t parentFlags, uint32_t* virtualId, bool* made);
    int32_t LogicalDisconnect(uint32_t channelId);
    // PassThruDisconnect of a physical or Ethernet channel: its virtual
    // channels first, then the channel in the box; the slot is freed, its
    // periodic and repeat messages and its claim go. 2 for an id that names
    // no listed channel (a logical channel's id included).
    int32_t Disconnect(uint32_t channelId);
    int32_t DisconnectVirtualChannels(uint32_t channelId);
    void RemoveChannel(uint32_t channelId);

    // The channel with this internal id, held (with `parent`: the channel
    // whose LogicalDisconnect takes it down). None for an id that names no
    // channel, or one whose connect has not completed. Within an application
    // call that pinned the id (CallChannelPin), what the pin holds.
    ChannelRef FindChannel(uint32_t channelId, bool parent);
    std::shared_ptr<BasePhysicalProtocolChannel> FindListedChannel(uint32_t channelId);
    std::shared_ptr<BasePhysicalProtocolChannel> PhysicalChannelAt(uint32_t slot);

    // ---- PassThru forwarders ----

    int32_t StartMsgFilter(uint32_t channelId, uint32_t filterType, const PASSTHRU_MSG* mask,
                           const PASSTHRU_MSG* pattern, unsigned long* pFilterID);
    int32_t StopMsgFilter(uint32_t channelId, uint32_t filterId);
    int32_t QueueMsgs(uint32_t channelId, PASSTHRU_MSG* msgs, unsigned long* pNumMsgs);
    int32_t ReadMsgs(uint32_t channelId, PASSTHRU_MSG* msgs, unsigned long* pNumMsgs, uint32_t timeoutMs);
    int32_t StartPeriodicMsg(uint32_t channelId, const PASSTHRU_MSG* msg, unsigned long* pMsgID,
                             uint32_t intervalMs);
    int32_t StopPeriodicMsg(uint32_t channelId, uint32_t msgId);

    // ---- Channel IOCTLs ----

    int32_t IoctlGetConfig(uint32_t channelId, void* input, void* output);
    int32_t IoctlSetConfig(uint32_t channelId, void* input, void* output);
    // The IOCTLs only channels of a certain class answer (line
    // initialisations, lookup table, address claim, TP 2.0 connections,
    // single-wire auto-change messages).
    int32_t IoctlChannelClass(uint32_t channelId, uint32_t ioctlId, void* input, void* output);
    int32_t IoctlClearRxBuffer(uint32_t channelId, void* input, void* output);
    int32_t IoctlClearPeriodicMsgs(uint32_t channelId, void* input, void* output);
    int32_t IoctlClearMsgFilters(uint32_t channelId, void* input, void* output);
    int32_t IoctlBusOn(uint32_t channelId);
    // REPEAT_MSG_SETUP in, the new repeat message id out.
    int32_t IoctlStartRepeatMessage(uint32_t channelId, void* input, void* output);
    int32_t IoctlQueryRepeatMessage(uint32_t channelId, void* input, void* output);
    int32_t IoctlStopRepeatMessage(uint32_t channelId, void* input, void* output);

    // ---- Receive routing ----

    // A verified channel frame (whole): reduced to its payload (command byte
    // to last data byte) with the routing bytes taken out; the channel (a
    // logical child where the bytes name one) and *msgHandle found. None
    // for a payload without slot and protocol code or too short for its
    // routing bytes, an empty slot, an absent child, or a payload beyond
    // 8192 bytes.
    ChannelRef RouteReplyFrame(ByteBuffer& frame, uint32_t* msgHandle);
    // 0 plain, 1 child index, 2 child id of the 0x1111 form (a child index
    // without the form), 3 child index and message handle.
    static uint32_t ClassifyReplyFrame(uint32_t boxProtocol, uint32_t statusWord);

    // ---- IDeviceChannelTable ----

    void DeliverDataFrame(const ByteBuffer& frame) override;
    void DeliverReplyFrame(ByteBuffer frame) override;
    void SendRepeatMsgs(uint32_t channelId) override;
    void DisconnectAll() override;
    void ClearSingleUseClaim() override;
    int32_t ReadableState(uint32_t channelId) override;
    int32_t ChannelIoctl(uint32_t channelId, uint32_t ioctlId, void* input, void* output) override;

private:
    friend class CallChannelPin;

    // What the current thread's call under way pinned for that id; none.
    std::optional<ChannelRef> PinnedChannel(uint32_t channelId);

    // Drops the channel's periodic and repeat messages and deletes it.
    void ForgetChannel(const std::shared_ptr<BasePhysicalProtocolChannel>& channel);
    int32_t DisconnectLocked(uint32_t channelId);
    int32_t FindRepeatChannel(uint32_t channelId, const void* input, ChannelRef* channel, uint32_t* msgId);

    GenericDevice* const m_Device;

    // Held for a whole connect or disconnect: the free slots, the last slot,
    // the claim and the virtual-channel records change only under it.
    std::recursive_mutex m_ChangeLock;
    std::vector<uint32_t> m_FreeSlots;
    int32_t m_LastSlot = -1;
    std::vector<VirtualChannelRecord> m_VirtualChannels;
    uint32_t m_SingleUseClaim = 0;
    // The CAN-table index a J1939 or TP 2.0 virtual channel takes from its
    // parent; 255 for none.
    uint8_t m_CanTableHandOver = 255;

    // The pins of the application calls under way (CallChannelPin), latest
    // last.
    std::mutex m_PinLock;
    std::vector<const CallChannelPin*> m_Pins;

    std::mutex m_ListLock;                                                 // guards the two lists
    std::vector<std::shared_ptr<BasePhysicalProtocolChannel>> m_Physical;  // by slot; null for a free slot
    std::vector<std::shared_ptr<BasePhysicalProtocolChannel>> m_Ethernet;  // at most one
};

}  // namespace pelloran50
