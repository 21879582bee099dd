#pragma once

#include <cstdint>

#include "passthru0500/channels/BaseLogcalProtocolChannel.h"
#include "passthru0500/channels/BoxChannelCommands.h"

namespace pelloran50 {

// The logical ISO 15765 channel on a CAN-family channel: one pair of local
// and remote addresses, described to the box as an address entry (40 09 0B)
// together with the ISO 15765 timings (40 09 06). The box segments and runs
// flow control; this class checks and flags the messages. Message filters
// are not supported here (1).
class ISO15765ProtocolChannel : public BaseLogcalProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = ISO15765, .BoxProtocolCode = 4},
        {.ProtocolId = ISO15765_LOGICAL, .BoxProtocolCode = 4},
        {.ProtocolId = ISO15765_PS, .BoxProtocolCode = 4},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit ISO15765ProtocolChannel(INioCallback* device);

    void BuildParamTable();
    void InitConfig() override { BuildParamTable(); }
    // `descriptor` is an ISO15765_CHANNEL_DESCRIPTOR. 0x10003 when the parent
    // was not connected; 39 for no descriptor or malformed flags or
    // addresses; 6 for Flags beyond 0x20001; 24 for equal addresses; the
    // configuration's status (0xF000 + s); the address list's box status; 9
    // when the box stays silent.
    int32_t Connect(uint32_t protocolId, uint32_t flags, void* descriptor) override;
    // Clears the address list in the box; its status.
    int32_t Disconnect(uint32_t channelId) override;
    // Queued: at least 4 bytes, at most 4100 (no limit on an FD parent);
    // periodic: 4 to 11 bytes; else 10.
    int32_t CheckTxMsg(PASSTHRU_MSG msg, int mode) override;
    // 4 null; 10 for TxFlags the parent does not allow or an identifier width
    // the parent's Flags do not allow; else the box flag word.
    int32_t GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) override;
    ByteBuffer BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) override;
    int32_t OnMsgSent(ByteBuffer data) override;
    int32_t GetRxStatus(uint32_t lastTxFlags, uint32_t* rxStatus, uint32_t flagWord) override;
    // 4 null; 15 for MAX_MESSAGE_SIZE; 5 for a value the table refuses; 0
    // when nothing was accepted (nothing sent); else the cells' status, the
    // values stored on 0.
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;

    const AddressEntry& Address() const { return m_Address; }

private:
    bool ParentIsFd() const;
    // The box cells of the entries (see Connect); false for none.
    bool BuildLogicalCells(const std::vector<ParameterEntry>& entries, ConfigCellList* cells) const;

    AddressEntry m_Address;
};

}  // namespace pelloran50
