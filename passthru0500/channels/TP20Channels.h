#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "passthru0500/channels/BaseLogcalProtocolChannel.h"
#include "passthru0500/channels/CanGeneralParameConfig.h"

namespace pelloran50 {

// Each byte as two lower-case hex digits, nothing between them.
std::string BytesToHexString(const ByteBuffer& bytes);

// The TP 2.0 carrier (ProtocolID 0x8201, box protocol code 17) that the device
// makes for a CAN channel the first time a TP 2.0 logical channel is asked for
// on it; it rides on that channel's CAN controller and holds up to five TP 2.0
// logical channels.
class TP20VirtualChannel : public CanGeneralParameConfig {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = TP2_0_LOGICAL,
         .BoxProtocolCode = 17,
         .TakesCanEntries3And4 = true,
         .Carrier = CarrierKind::Tp20,
         .Receive = RxForm::Tp20},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit TP20VirtualChannel(INioCallback* device);

    // Exactly 250000 or 500000.
    bool CheckBaudRate(uint32_t* baudRate) override;
    // 4 for no pin list; the pin word of one or two pins.
    int32_t CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                               const unsigned long* resourceList) override;
    // One cell (0, 0x00050000).
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;
    // Joins the preset controller (see JoinPresetEntry).
    int32_t OpenChannel() override;
    // Release 40 09 0A, then (on 0) its binding. The release's status.
    int32_t ReleaseChannel(uint32_t channelId) override;
    // Changes nothing. 0.
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;
    // Whether a child holds an active connection with that 16-bit identifier
    // (children whose connection is idle have it reset on the way).
    bool HasTp20Channel(uint32_t identifier);
};

// One TP 2.0 connection of a logical channel.
struct Tp20Connection {
    uint32_t ResponseId = 0xFFFFFFFF;
    uint8_t FilterId = 255;
    ByteBuffer Data;  // what the box reported when the connection came up
    bool Active = false;
    uint32_t Identifier = 0;  // the 16-bit channel identifier
    std::mutex Lock;          // guards Active and Data
};

// A TP 2.0 logical channel, a child of the carrier: one connection at a time
// (REQUEST_CONNECTION, TEARDOWN_CONNECTION), messages through the box's
// TP 2.0 engine, one periodic message held by the box.
class TP20ProtocolChannel : public BaseLogcalProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = TP2_0_LOGICAL, .BoxProtocolCode = 17, .Receive = RxForm::Tp20},
        {.ProtocolId = TP2_0_PS},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit TP20ProtocolChannel(INioCallback* device);

    void BuildParamTable();
    void InitConfig() override { BuildParamTable(); }
    // 6 for Flags other than 0; 0x10003 when the carrier was not connected;
    // 39 for a descriptor; the configuration's status.
    int32_t Connect(uint32_t protocolId, uint32_t flags, void* descriptor) override;
    // Stops its periodic message in the box, closes an active connection. 0.
    int32_t Disconnect(uint32_t channelId) override;
    int32_t CheckTxMsg(PASSTHRU_MSG msg, int mode) override;
    int32_t GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) override;
    ByteBuffer BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) override;
    int32_t GetRxStatus(uint32_t lastTxFlags, uint32_t* rxStatus, uint32_t flagWord) override;
    // Connection events: an established connection's frame is rewritten to
    // carry the identifier bytes and the connection data as its message
    // (unchanged when its inner lengths do not fit it); set-up failures and
    // closes end the connection.
    void OnRecvFrame(ByteBuffer* frame) override;
    // The box holds one periodic message: 12 while one runs; else the message
    // checks; 4 null data; 10 empty; 17 when its box command finds no byte
    // within the reply time-out (SendFrame).
    int32_t StartPeriodicMsg(uint32_t channelId, const PASSTHRU_MSG* msg, uint32_t* msgIdCounter,
                             uint32_t intervalMs) override;
    // 13 unless msgId is the running one; else the box stops it (17 as for
    // the start).
    int32_t StopPeriodicMsg(uint32_t channelId, uint32_t msgId) override;
    // Also stops the box's periodic message.
    int32_t ClearPeriodicMsgs() override;
    // Values are taken as they come and sent in the box's units; stored once
    // the box accepted them. 4 null.
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;

    // REQUEST_CONNECTION with the 11 request bytes: 20 while a connection is
    // active; the filter install's status; the set-up message's status; else
    // the connection is active (the box reports later whether the ECU agreed).
    int32_t RequestConnection(const uint8_t request[11]);
    // TEARDOWN_CONNECTION with the 4-byte identifier: 4 null; 0 for an idle
    // connection; 5 for another length or identifier or fewer than 4 bytes of
    // connection data; else the disconnect message's status.
    int32_t TeardownConnection(const SBYTE_ARRAY* array);

    // Resets an idle connection and answers true; false while one is active.
    bool ClaimIdleConnection();
    bool IsConnectionActive();
    uint32_t ConnectionIdentifier() const { return m_Connection.Identifier; }
    ByteBuffer ConnectionData();
    uint32_t PeriodicId() const { return m_PeriodicId; }

    static bool BuildTp20ConfigCells(const std::vector<ParameterEntry>& pairs, ConfigCellList* cells);
    // 40 09 06 with the target cell and the 0x8060 block of one box command.
    ByteBuffer BuildTp20BoxCommand(uint8_t mode, uint32_t intervalMs, uint32_t msgHandle, uint32_t flagWord,
                                   const ByteBuffer& data) const;

private:
    void ResetConnection();
    void SetConnectionActive(bool active);
    // Sends the stop of the box's periodic message when one runs.
    int32_t StopBoxPeriodic();
    // Queues a connection set-up (TxFlags bit 31) or disconnect (bit 30)
    // request through this channel's own transmit operations; their status.
    int32_t QueueConnectionMessage(uint32_t txFlags, uint8_t* bytes, uint32_t length);

    Tp20Connection m_Connection;
    uint32_t m_PeriodicId = 0;
};

}  // namespace pelloran50
