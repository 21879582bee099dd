#pragma once

#include <cstdint>

#include "passthru0500/channels/CanGeneralParameConfig.h"

namespace pelloran50 {

// ISO15765_PS (0x8005): a physical ISO 15765 channel that carries up to five
// ISO 15765 logical channels. Its ISO 15765 parameters go to the box at
// connect; it claims a CAN controller like CAN. Its messages are not checked
// and go out with box flag word 0.
class ISO15765VirtualChannel : public CanGeneralParameConfig {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = ISO15765_PS, .BoxProtocolCode = 4},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit ISO15765VirtualChannel(INioCallback* device);

    void BuildParamTable() override;
    void InitConfig() override { BuildParamTable(); }
    // Exactly 125000, 250000 or 500000.
    bool CheckBaudRate(uint32_t* baudRate) override;
    // 4 for no pin list; the pin word from one or two pins. Flags and
    // connector are not checked.
    int32_t CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                               const unsigned long* resourceList) override;
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;
    int32_t OpenChannel() override;
    // Release 40 09 0A, then (on 0) the CAN-table entry. The release's status.
    int32_t ReleaseChannel(uint32_t channelId) override;
    ByteBuffer BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) override;
};

// J1939_LOGICAL (0x8200) as a physical channel: the J1939 carrier that the
// device makes for a CAN channel the first time a J1939 logical channel is
// asked for on it. It has a box channel of its own (box protocol code 14)
// bound to the CAN controller of that channel; the J1939 logical channels are
// its children.
class J1939VirtualChannel : public CanGeneralParameConfig {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = J1939_LOGICAL,
         .BoxProtocolCode = 14,
         .TakesCanEntries3And4 = true,
         .Carrier = CarrierKind::J1939,
         .Receive = RxForm::J1939},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit J1939VirtualChannel(INioCallback* device);

    // The channel table presets CanTableSlot(0) to the physical channel's
    // entry before calling it. 0x10003 for Flags beyond CAN_29BIT_ID and
    // CAN_ID_BOTH or a rate outside 250000..500000; 4 for no pin list or no
    // preset entry (or a preset entry that no channel owns); the set-up's
    // status; 1 when the controller cannot be joined.
    int32_t Connect(uint32_t protocolId, uint32_t flags, uint32_t baudRate, uint32_t connector,
                    uint32_t numOfResources, const unsigned long* resourceList) override;
    // Release 40 09 0A, then (on 0) clears its binding. The release's status.
    int32_t Disconnect(uint32_t channelId) override;
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;
};

// The release 40 09 0A of a carrier-like channel, then, when it succeeded,
// its CAN-table entry or binding. The release's status.
int32_t ReleaseCarrier(CanGeneralParameConfig& channel, uint32_t channelId);

}  // namespace pelloran50
