#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "passthru0500/channels/BaseProtocolChannel.h"
#include "passthru0500/channels/BoxChannelCommands.h"
#include "passthru0500/channels/ChannelRecords.h"

namespace pelloran50 {

class BasePhysicalProtocolChannel;

// The base of the channels made by PassThruLogicalConnect (ISO 15765, J1939
// and TP 2.0 children of a CAN channel; IPv4, TCP and UDP children of an
// Ethernet channel). A logical channel has no box channel of its own: it
// speaks through its parent's box channel and box protocol code (copied into
// it by the parent) and names itself in the box commands by its child index
// (logicalId), by which the box and the device's routing tell the children of
// one physical channel apart.
//
// Box exchanges wait up to the reply time-out (1000 ms) each and answer 9
// when the box stays silent; 10 when a request cannot be built (nothing sent).
class BaseLogcalProtocolChannel : public BaseProtocolChannel {
public:
    explicit BaseLogcalProtocolChannel(INioCallback* device);
    ~BaseLogcalProtocolChannel() override = default;

    // The logical channel's own connect, called by its parent right after
    // creating it; a non-zero result makes the parent delete it. Each class
    // provides it.
    virtual int32_t Connect(uint32_t protocolId, uint32_t flags, void* descriptor) = 0;
    // The common frame parser (ParseBoxRxFrame).
    int32_t ParseRxFrame(ByteBuffer frame, ChannelRxEntry* entry) override;

    // ---- Box channel commands, logical forms ----

    // 40 09 06 ch code n cells (no child index: two children send the same
    // request for the same cells; a class puts the target cell (0x1111, its
    // logicalId) in front itself). 0; 0xF000 + s for a box status s; 0 when
    // the reply carries no status.
    int32_t SendLogicalConfigCells(ConfigCellList cells);
    // SendLogicalConfigCells with the target cell (0x1111, logicalId) in front
    // of `cells`, so that the box applies them to this child.
    int32_t SendChildConfigCells(ConfigCellList cells);
    // SET_CONFIG's last step: `cells` (the box form of `values`) go to the box
    // with SendChildConfigCells; once the box took them, `values` are stored
    // in the table. The status of the exchange.
    int32_t SendAndStoreChildConfig(ConfigCellList cells, const ConfigCellList& values);
    // SET_CONFIG's walk over the list: 4 for a null list (or parameters
    // without their array); each SCONFIG whose Parameter has a table entry
    // goes, in order, to `take` with that entry and its Value, and the first
    // non-zero status of `take` ends the walk with it. 0 otherwise.
    int32_t WalkConfigList(const SCONFIG_LIST* list,
                           const std::function<int32_t(const ParameterEntry& entry, uint32_t value)>& take);
    // 40 09 03 ch code child 01 flags mask pattern (flags ORed with 0x04 for a
    // block filter). On 0 the box's filter id (reply byte 6) is in
    // *FilterIdOut. The box's status unchanged; 7 when the box reports success
    // without a filter id.
    int32_t InstallLogicalFilter(FilterRequest request);
    // 40 09 04 ch code child 01 id. 0; 0xF000 + s for a box status s.
    int32_t RemoveLogicalFilter(uint8_t filterId);
    // 40 09 0B ch code child n entries. The box's status unchanged.
    int32_t SendAddressList(std::vector<AddressEntry> entries);
    // 40 09 0B ch code child 00. The box's status unchanged.
    int32_t ClearAddressList();
    // The transmit payload 40 09 08 ch code child handle(4) flag-word(4)
    // length(2) data, not sent here (a class's BuildTxFrame returns it to
    // QueueMsgs). Empty for more than 65535 data bytes.
    ByteBuffer BuildLogicalTxFrame(uint32_t flagWord, const ByteBuffer& data, uint32_t msgHandle);

    // ---- Fields ----

    // The physical channel that created this child; not owned.
    BasePhysicalProtocolChannel* Parent() const { return m_Parent; }
    void SetParent(BasePhysicalProtocolChannel* parent) { m_Parent = parent; }
    // Connection state that the box reports for socket channels.
    bool IsSocketUp() const { return m_SocketUp.load(); }
    void SetSocketUp(bool up) { m_SocketUp.store(up); }
    // Whether the parent was connected when it created this child.
    bool IsParentConnected() const { return m_ParentConnected; }
    void SetParentConnected(bool connected) { m_ParentConnected = connected; }

protected:
    BasePhysicalProtocolChannel* m_Parent = nullptr;
    std::atomic<bool> m_SocketUp{false};
    bool m_ParentConnected = false;
};

}  // namespace pelloran50
