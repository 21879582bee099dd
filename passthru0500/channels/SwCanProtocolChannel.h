#pragma once

#include <cstdint>

#include "passthru0500/channels/CanProtocolChannel.h"

namespace pelloran50 {

// Single-wire CAN (0x8008) on J1962 pin 1, at 33300 bit/s (normal speed) or
// 83300 bit/s (high speed), switched with SET_CONFIG SW_CAN_SPEEDCHANGE. It
// takes CAN controller 1, moving a pins-6/14 channel off it.
class SwCanProtocolChannel : public CanProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = SW_CAN_PS, .BoxProtocolCode = 4, .LineCode = 6, .DataRate = RateChange::Refused},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit SwCanProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    // 32667..34000 -> 33300, 81667..85000 -> 83300 (written back); else false.
    bool CheckBaudRate(uint32_t* baudRate) override;
    // 6 for Flags outside the class's set; 4 for another connector, a pin
    // count other than 1 or no list; 19 for a pin other than 1.
    int32_t CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                               const unsigned long* resourceList) override;
    // 4 null; CheckCanId; 10 for TxFlags beyond CAN_29BIT_ID and SW_CAN_HV_TX;
    // bit 18 for 29-bit, bit 28 for a high-voltage message.
    int32_t GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) override;
    int32_t OnMsgSent(ByteBuffer data) override;
    // Bit 16 -> CAN_29BIT_ID, bit 8 -> SW_CAN_HV_RX.
    int32_t GetRxStatus(uint32_t lastTxFlags, uint32_t* rxStatus, uint32_t flagWord) override;

    // NS_AUTO_CHANGE_MSG and HS_AUTO_CHANGE_MSG: empties the stored message,
    // then keeps the data of `msg` (none for null; at most DataBufferSize
    // bytes are read). 0.
    int32_t SetNsAutoChangeMsg(const PASSTHRU_MSG* msg) { return SetAutoChangeMsg(false, msg); }
    int32_t SetHsAutoChangeMsg(const PASSTHRU_MSG* msg) { return SetAutoChangeMsg(true, msg); }
    const ByteBuffer& AutoChangeMsg(bool highSpeed) const {
        return highSpeed ? m_HsAutoChange : m_NsAutoChange;
    }

protected:
    // Flags the class accepts at connect.
    virtual bool FlagsAllowed(uint32_t flags) const;

private:
    int32_t SetAutoChangeMsg(bool highSpeed, const PASSTHRU_MSG* msg);

    ByteBuffer m_NsAutoChange;
    ByteBuffer m_HsAutoChange;
};

// ISO 15765 on single-wire CAN (0x8007): the ISO 15765 parameters go to the
// box at connect; SET_CONFIG takes only HS_DATA_RATE 83333.
class SwISO15765PSProtocolChannel : public SwCanProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = SW_ISO15765_PS, .BoxProtocolCode = 4, .LineCode = 6},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit SwISO15765PSProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;
    // 4 null; 10 for TxFlags beyond 0x500; bits 18 and 28 as single-wire CAN.
    int32_t GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) override;

protected:
    // Exactly 0, CAN_29BIT_ID, CAN_ID_BOTH or both.
    bool FlagsAllowed(uint32_t flags) const override;
};

}  // namespace pelloran50
