#pragma once

#include <cstdint>

#include "passthru0500/channels/CanGeneralParameConfig.h"

namespace pelloran50 {

// CAN (ProtocolID 5) and ISO15765 (6) on a high-speed CAN controller, and the
// base of the other classic CAN classes: messages of 4 to 12 bytes with the
// identifier first, frames with the message handle, 29-bit identifiers in
// box flag bit 16/18, logical children, the CAN SET_CONFIG.
class CanProtocolChannel : public CanGeneralParameConfig {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = CAN, .BoxProtocolCode = 4, .TakesCanEntries3And4 = true},
        {.ProtocolId = ISO15765, .BoxProtocolCode = 4},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit CanProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    // Exactly 125000, 250000, 500000 or 1000000.
    bool CheckBaudRate(uint32_t* baudRate) override;
    int32_t CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                               const unsigned long* resourceList) override;
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;
    // Claims a CAN controller; connected and DATA_RATE = baudRate on 0.
    int32_t OpenChannel() override;
    int32_t CheckFilterMsg(const PASSTHRU_MSG* pattern, uint8_t* filterFlags) override;

    int32_t CheckTxMsg(PASSTHRU_MSG msg, int mode) override;
    int32_t GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) override;
    ByteBuffer BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) override;
    // Box flag bit 16 -> CAN_29BIT_ID.
    int32_t GetRxStatus(uint32_t lastTxFlags, uint32_t* rxStatus, uint32_t flagWord) override;
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;
};

// CAN_PS (0x8004): CAN on pins of the application's choice, with 83300 bit/s
// and the bit-timing parameters sent at connect.
class CanPSProtocolChannel : public CanProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = CAN_PS, .BoxProtocolCode = 4},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit CanPSProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    // Exactly 83300, 125000, 250000, 500000 or 1000000; kept for the cells.
    bool CheckBaudRate(uint32_t* baudRate) override;
    // (145, 0), (228, 8), (300, 2), (29, 0), (1, rate), then LOOPBACK,
    // BIT_SAMPLE_POINT and SYNC_JUMP_WIDTH.
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;

private:
    uint32_t m_AcceptedRate = 0;
};

// Fault-tolerant CAN (0x800F) on two J1962 pins, 50000 or 125000 bit/s.
class FTCanProtocolChannel : public CanProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = FT_CAN_PS, .BoxProtocolCode = 4, .LineCode = 2},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit FTCanProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    // 49000..51000 -> 50000, 122500..127500 -> 125000 (written back); else false.
    bool CheckBaudRate(uint32_t* baudRate) override;
    int32_t CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                               const unsigned long* resourceList) override;
    int32_t CheckTxMsg(PASSTHRU_MSG msg, int mode) override;
    int32_t GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) override;
    void MapTxFlags(uint32_t txFlags, uint8_t* flagByte, uint32_t* headerWord) override;
};

// Fault-tolerant ISO 15765 (0x8010): the ISO 15765 parameters go to the box
// at connect.
class FTISO15765PSProtocolChannel : public FTCanProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = FT_ISO15765_PS, .BoxProtocolCode = 4, .LineCode = 2},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit FTISO15765PSProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    // Rounds as FT CAN; any other rate stays as it is. Never false.
    bool CheckBaudRate(uint32_t* baudRate) override;
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;
    // Claims a CAN controller like FT CAN.
    int32_t OpenChannel() override;
    // 4 null; 10 for DataSize outside 4..12 or TxFlags beyond CAN_29BIT_ID;
    // no identifier check.
    int32_t GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) override;
};

}  // namespace pelloran50
