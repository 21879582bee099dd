#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "passthru0500/channels/BaseProtocolChannel.h"
#include "passthru0500/channels/ChannelRecords.h"

namespace pelloran50 {

class BaseLogcalProtocolChannel;

// Makes a new, unconnected logical channel object of the class that serves
// the ProtocolID, on `device` (which must outlive it); none for a ProtocolID
// that no logical class serves.
using LogicalChannelFactory =
    std::function<std::unique_ptr<BaseLogcalProtocolChannel>(uint32_t protocolId, INioCallback* device)>;

// The base of every channel made by PassThruConnect. It runs the connect
// sequence with the box (rate and parameter checks, set-up 40 09 09,
// configuration cells 40 09 06, then the class's OpenChannel), holds the
// channel's pins and rate, installs and removes message filters in the box,
// closes the channel (40 09 02, 40 09 0A, then ReleaseChannel), and owns the
// logical channels that PassThruLogicalConnect creates on top of it.
//
// A protocol class fills in the hooks: CheckBaudRate (from the channel base),
// CheckConnectParams, BuildBoxConfig, OpenChannel, ReleaseChannel,
// CheckFilterMsg, BuildParamTable, and the message hooks of the channel base
// (BuildTxFrame usually returns BuildBoxTxFrame).
//
// Box exchanges wait up to the reply time-out (1000 ms) each and answer 9
// when the box stays silent. Reply statuses: see each sender.
class BasePhysicalProtocolChannel : public BaseProtocolChannel {
public:
    explicit BasePhysicalProtocolChannel(INioCallback* device);
    // Deletes every logical child.
    ~BasePhysicalProtocolChannel() override;

    // ---- Hooks of the protocol classes (defaults of the base) ----

    // The cells to send at connect, built from a copy of the parameter table.
    // False (and no cells) in the base.
    virtual bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells);
    // PassThruConnect, after the channel table set ProtocolID, Flags,
    // baudRate, listenOnly, channelId and boxChannel:
    //   CheckBaudRate(baudRate) false -> 25; CheckConnectParams non-zero ->
    //   its status; set-up 40 09 09 (0xF000 + s for a box status s, 9 when
    //   silent); when BuildBoxConfig produced cells, 40 09 06 with them, led by
    //   the target cell (0x1111, 0) for box protocol code 4 (20 when refused);
    //   OpenChannel (skipped when the class's facts set up nothing at
    //   connect) non-zero -> its status.
    // 0 marks the channel connected. Nothing is undone on a failure: the
    // channel table deletes the channel.
    virtual int32_t Connect(uint32_t protocolId, uint32_t flags, uint32_t baudRate, uint32_t connector,
                            uint32_t numOfResources, const unsigned long* resourceList);
    // Checks Flags and the resource description and sets the pin word. 1 in
    // the base.
    virtual int32_t CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                                       const unsigned long* resourceList);
    // The last step of Connect (claims box resources, sends pins and rate).
    // 1 in the base.
    virtual int32_t OpenChannel();
    // The last step of Disconnect. 0 in the base.
    virtual int32_t ReleaseChannel(uint32_t channelId);
    // Checks a filter's pattern message and sets the box filter flags. 0 in
    // the base.
    virtual int32_t CheckFilterMsg(const PASSTHRU_MSG* pattern, uint8_t* filterFlags);
    // Fills the parameter table; each class's constructor calls its own.
    virtual void BuildParamTable() {}

    // ---- Operations of the channel table ----

    // PassThruDisconnect: drops the repeat messages, then close 40 09 02,
    // release 40 09 0A (both for the box channel in bits 16-19 of channelId),
    // then ReleaseChannel; the first non-zero status (the box's own status of
    // a close or release reply, 9 when silent) is returned and ends it.
    int32_t Disconnect(uint32_t channelId) override;
    // PassThruStartMsgFilter: CheckFilterMsg on the pattern, then 40 09 03 with
    // mask and pattern (their first DataLength bytes). On 0 the box's filter id
    // is in *filterId. 4 for a null mask, pattern, DataBuffer or filterId; 10
    // for a DataLength beyond DataBufferSize or above 255; CheckFilterMsg's
    // status; the box's status unchanged; 7 when the box reports success
    // without a filter id; 9 when silent.
    int32_t StartMsgFilter(uint32_t channelId, uint32_t filterType, const PASSTHRU_MSG* mask,
                           const PASSTHRU_MSG* pattern, unsigned long* filterId) override;
    // PassThruStopMsgFilter: 22 for FilterID 0 (nothing sent), else
    // ClearBoxFilters(filterId, false).
    int32_t StopMsgFilter(uint32_t channelId, uint32_t filterId) override;
    // 3: a physical channel carries no logical channels unless its class says so.
    int32_t LogicalConnect(uint32_t protocolId, uint32_t flags, void* descriptor,
                           unsigned long* channelId) override;
    // The common frame parser (ParseBoxRxFrame).
    int32_t ParseRxFrame(ByteBuffer frame, ChannelRxEntry* entry) override;

    // ---- Box channel commands ----

    // 40 09 09 ch code line 00 with the box protocol code and line code of the
    // class's facts. 0, 0xF000 + s for a box status s, 9 when silent.
    int32_t SendChannelSetup();
    // mode 0: 40 09 01 with the first cell's value as pin word and the
    // second's as rate; mode 1 or 2: 40 09 06 with every cell. 0; 20 when the
    // box reports a non-zero status or none; 9 when silent; 10 when the
    // request cannot be built (mode 0 with fewer than two cells, more than 255
    // cells, another mode).
    int32_t SendConfigCells(ConfigCellList cells, int mode);
    // mode 0: close 40 09 02, mode 1: release 40 09 0A, for the box channel in
    // bits 16-19 of channelId. The box's status unchanged (0 when the reply
    // has none); 9 when silent; 10 for another mode.
    int32_t SendCloseCmd(uint32_t channelId, int mode);
    // 40 09 03 for the filter (with the 00 routing byte for the CAN group).
    // As StartMsgFilter from the box exchange on; writes *FilterIdOut only on 0.
    int32_t InstallBoxFilter(FilterRequest request);
    // all: 40 09 05 (every filter); else 40 09 04 for the low byte of
    // filterId. 0; 0xF000 + s for a box status s; 9 when silent.
    int32_t ClearBoxFilters(uint32_t filterId, bool all);
    // The transmit payload 40 09 08 ch code [00 handle] flag-word length data;
    // msgHandle 0xFFFFFFFF leaves out the 00 and the handle (serial-line
    // form). Empty for more than 65535 data bytes.
    ByteBuffer BuildBoxTxFrame(uint32_t flagWord, const ByteBuffer& data, uint32_t msgHandle);
    // SET_CONFIG DATA_RATE of the CAN classes: 40 09 01 with the pin word and
    // the new rate. On 0: actualRate = the rate the box reports (reply bytes
    // 9-12, kept when absent), baudRate and the DATA_RATE entry = rate. 9 when
    // the box is silent or reports a non-zero status.
    int32_t SendBaudRate(uint32_t rate);

    // ---- Logical children ----

    // Creates a logical child with the logical-channel factory (an object of
    // the class that serves the ProtocolID) and registers it: child index =
    // the oldest given-back index, else logicalId + 1 (logicalId then becomes
    // it); the child's logicalId and channelId (MakeChildChannelId) are set.
    // None (nothing registered) without a factory or for a ProtocolID that it
    // has no class for. The reused index leaves freeIndexes at once; a caller
    // whose child's Connect fails calls AbandonLogicalChild, a successful one
    // does nothing more. The child stays owned by this channel.
    BaseLogcalProtocolChannel* NewLogicalChannel(uint32_t protocolId);
    // After a failed child Connect: deletes the child and gives its index
    // back (the newest index lowers logicalId again, an older one joins
    // freeIndexes). Nothing for a channel that is not a child of this one.
    void AbandonLogicalChild(BaseLogcalProtocolChannel* child);
    // PassThruLogicalDisconnect after the child's own Disconnect: empties the
    // child's slot, gives its index back to freeIndexes and deletes it. False
    // when no child has that index.
    bool RemoveLogicalChild(uint32_t childIndex);
    // The number of children that exist now.
    uint32_t CountLogicalChildren();
    // Deletes every child and empties their slots (their indexes are not
    // reused).
    void DeleteLogicalChildren();
    // (boxChannel << 16) | child index (16 bits); 0 for the ProtocolIDs
    // 0x8203, 0x8205 and 0x8206, whose channels number themselves.
    uint32_t MakeChildChannelId(uint32_t protocolId, uint32_t childIndex) const;
    // The child at that index; none for an empty slot or an index beyond the
    // children made so far. Used by the device's receive routing: the pointer
    // is valid until the child is removed, which only J2534 calls on this
    // channel (and its deletion) do.
    BaseLogcalProtocolChannel* GetLogicalChannel(uint32_t childIndex);
    // The same, shared: the child stays alive while the caller holds it, also
    // when a logical disconnect removes it meanwhile (the receive routing
    // holds it across a push).
    std::shared_ptr<BaseLogcalProtocolChannel> GetLogicalChannelShared(uint32_t childIndex);

    // ---- Fields ----

    uint32_t BaudRate() const { return m_BaudRate; }
    void SetBaudRate(uint32_t rate) { m_BaudRate = rate; }
    // First pin in the high byte, second in the low byte (pins 6 and 14:
    // 0x060E).
    uint32_t PinWord() const { return m_PinWord; }
    void SetPinWord(uint32_t pinWord) { m_PinWord = pinWord; }
    // Flags bit 23 of PassThruConnect; set by the channel table.
    bool IsListenOnly() const { return m_ListenOnly; }
    void SetListenOnly(bool listenOnly) { m_ListenOnly = listenOnly; }
    // The rate the box reported after the last SendBaudRate.
    uint32_t ActualRate() const { return m_ActualRate; }
    // Two bytes of the CAN family (current and previous CAN-table index),
    // 0xFF = none.
    uint8_t CanTableSlot(int which) const { return m_CanTableSlots[which & 1]; }
    void SetCanTableSlot(int which, uint8_t slot) { m_CanTableSlots[which & 1] = slot; }

    // The factory that NewLogicalChannel makes children with; the channel
    // factory passes the library's in. None at construction: no children.
    void SetLogicalChannelFactory(LogicalChannelFactory factory) { m_LogicalFactory = std::move(factory); }

protected:
    // The rates change with SET_CONFIG (and a VPW break) while other calls
    // read them: PassThruLogicalConnect takes the parent's rate, another
    // channel's CAN claim that moves this one sends its set-up again.
    std::atomic<uint32_t> m_BaudRate{0};
    uint32_t m_PinWord = 0;
    bool m_ListenOnly = false;
    std::atomic<uint32_t> m_ActualRate{0};
    uint8_t m_CanTableSlots[2] = {0xFF, 0xFF};

private:
    LogicalChannelFactory m_LogicalFactory;
    // children by child index; index 0 holds no channel.
    std::vector<std::shared_ptr<BaseLogcalProtocolChannel>> m_Children;
    std::vector<uint32_t> m_FreeIndexes;  // given-back child indexes, oldest first
    std::mutex m_ChildLock;               // guards m_Children, m_FreeIndexes and logicalId
};

}  // namespace pelloran50
