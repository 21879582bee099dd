#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "passthru0500/channels/CanGeneralParameConfig.h"

namespace pelloran50 {

// CAN with flexible data rate (0x8011) and the base of the other FD classes:
// a nominal rate (BaudRate) and a data-phase rate (third value of the
// Connect resource list), sent together with the FD set-up 40 09 01 ...
// nominal 00 data-phase.
class FDCanProtocolChannel : public CanGeneralParameConfig {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = FD_CAN_PS,
         .BoxProtocolCode = 4,
         .Setup = SetupKind::FdRates,
         .DataRate = RateChange::FdRates},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit FDCanProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    // 122500..127500 -> 125000, 245000..255000 -> 250000, 490000..510000 ->
    // 500000, 980000..1020000 -> 1000000 (written back); else false.
    bool CheckBaudRate(uint32_t* baudRate) override;
    // J1962 with first pin, second pin, data-phase rate: 6 for Flags; 4 for
    // another connector, count or no list; 20 for a data-phase rate outside
    // the class's list or below the nominal rate; 19 for other pins.
    int32_t CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                               const unsigned long* resourceList) override;
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;
    // Claims a CAN controller, whose set-up is the FD set-up.
    int32_t OpenChannel() override;
    int32_t CheckFilterMsg(const PASSTHRU_MSG* pattern, uint8_t* filterFlags) override;
    // Periodic messages only: 4 to 12 bytes.
    int32_t CheckTxMsg(PASSTHRU_MSG msg, int mode) override;
    // 4 null; CheckCanId; 10 for TxFlags beyond 29-bit, bit-rate switch and FD
    // frame, a switch without FD frame, or a size no frame of its kind has.
    int32_t GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) override;
    ByteBuffer BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) override;
    int32_t GetRxStatus(uint32_t lastTxFlags, uint32_t* rxStatus, uint32_t flagWord) override;
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;
    void MapTxFlags(uint32_t txFlags, uint8_t* flagByte, uint32_t* headerWord) override;
    // 40 09 01 ch code pins nominal 00 data-phase (0 arguments: the kept
    // rates). 5 for a data-phase argument outside the rate list (nothing
    // sent); 9 when silent; 20 for a box status; 0, the rates kept and written
    // into the DATA_RATE and FD_CAN_DATA_PHASE_RATE entries.
    int32_t SendFdChannelSetup(uint32_t nominalRate, uint32_t dataPhaseRate) override;

    uint32_t DataPhaseRate() const { return m_DataPhaseRate; }

protected:
    // Whether the data-phase rate is one of the class's list.
    virtual bool DataPhaseRateAllowed(uint32_t rate) const;
    static bool RoundNominalRate(uint32_t* rate);

    // Changed by SET_CONFIG while another channel's CAN claim that moves this
    // one may read it.
    std::atomic<uint32_t> m_DataPhaseRate{0};
};

// The GM form (0x1000D): its own parameter ids, 83300 allowed, the cells of
// its table at connect.
class FDCanGMProtocolChannel : public FDCanProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = FD_CAN_PS_GM, .BoxProtocolCode = 4, .Setup = SetupKind::FdRates},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit FDCanGMProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    // Rounding of FD CAN or exactly 83300; the rate joins the table as DATA_RATE.
    bool CheckBaudRate(uint32_t* baudRate) override;
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;

protected:
    bool DataPhaseRateAllowed(uint32_t rate) const override;
};

// ISO 15765 on CAN FD (0x8012): the ISO 15765 and FD parameters go to the
// box at connect.
class FDISO15765PSProtocolChannel : public FDCanProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = FD_ISO15765_PS, .BoxProtocolCode = 4, .Setup = SetupKind::FdRates},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit FDISO15765PSProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    bool CheckBaudRate(uint32_t* baudRate) override;
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;

protected:
    bool DataPhaseRateAllowed(uint32_t rate) const override;
};

// The GM form of ISO 15765 on CAN FD (0x1000C).
class FDISO15765PSGMProtocolChannel : public FDISO15765PSProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = FD_ISO15765_PS_GM, .BoxProtocolCode = 4, .Setup = SetupKind::FdRates},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit FDISO15765PSGMProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
};

}  // namespace pelloran50
