#pragma once

#include <cstdint>

#include "passthru0500/channels/BasePhysicalProtocolChannel.h"

namespace pelloran50 {

// The serial buses of heavy vehicles and the SCI links: shared transmit and
// receive framing of the serial lines, a length rule, a receive break that
// empties the message.
class SerialBusChannel : public BasePhysicalProtocolChannel {
public:
    SerialBusChannel(INioCallback* device, uint32_t maxQueuedBytes);

    void InitConfig() override { BuildParamTable(); }
    int32_t OpenChannel() override;
    int32_t ReleaseChannel(uint32_t channelId) override;
    // 21 for another ProtocolID; 10 outside 1..max bytes (1..12 periodic).
    int32_t CheckTxMsg(PASSTHRU_MSG msg, int mode) override;
    ByteBuffer BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) override;
    // 10 for none; a break loses its data; 0.
    int32_t CheckRxMsg(PASSTHRU_MSG* msg, uint32_t flagWord) override;

private:
    const uint32_t m_MaxQueuedBytes;
};

// SAE J1708 (0x800D): messages end with the negated sum unless the
// application supplies it.
class J1708ProtocolChannel : public SerialBusChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = J1708_PS, .BoxProtocolCode = 25, .LineCode = 11},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit J1708ProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    // 9600, 19200, 38400 or 57600 bit/s within 2 %.
    bool CheckBaudRate(uint32_t* baudRate) override;
    // 6 beyond no-checksum and listen-only; J1962 with two pins, or the
    // auxiliary connectors (pins 2 and 15); else 4.
    int32_t CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                               const unsigned long* resourceList) override;
    int32_t PrepareTxData(ByteBuffer* data) override;
    int32_t CheckRxMsg(PASSTHRU_MSG* msg, uint32_t flagWord) override;
    // Values go into the table (COLLISION_DELAY stays there); a new rate goes
    // to the box with 40 09 01. 4 null; 5 refused (earlier values stay).
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;

private:
    bool m_ChecksumDisabled = false;
};

// SAE J2610 SCI A engine (7); the base of the other SCI configurations.
class J2610ProtocolChannel : public SerialBusChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = J2610, .BoxProtocolCode = 7},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit J2610ProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    // 10 .. 1000000 bit/s.
    bool CheckBaudRate(uint32_t* baudRate) override;
    // 6 beyond listen-only; 4 unless J1962 with two pins; 20 unless the first
    // pin is 7, 14 or 15 and the second 6, 7, 12 or 9, and they differ.
    int32_t CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                               const unsigned long* resourceList) override;
    // T1..T5 in microseconds, LOOPBACK as it is.
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;
};

// SCI A transmission (8), SCI B engine (9), SCI B transmission (10). Its
// table gains a DATA_RATE entry with each accepted rate.
class SciATransProtocolChannel : public J2610ProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = 8, .BoxProtocolCode = 8},
        {.ProtocolId = 9, .BoxProtocolCode = 9},
        {.ProtocolId = 10, .BoxProtocolCode = 10},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit SciATransProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    bool CheckBaudRate(uint32_t* baudRate) override;

private:
    uint32_t m_AcceptedRate = 0;
};

}  // namespace pelloran50
