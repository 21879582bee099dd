#pragma once

#include <cstdint>

#include "passthru0500/channels/KwpGeneralParameConfig.h"

namespace pelloran50 {

// ISO 9141 (ProtocolID 3) on the K line (with or without the L line).
class ISO9141ProtocolChannel : public KwpGeneralParameConfig {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = ISO9141, .BoxProtocolCode = 5, .LineCode = 3},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit ISO9141ProtocolChannel(INioCallback* device);

    void InitConfig() override { BuildKLineParamTable(); }
    // 21 for another ProtocolID; 10 beyond 4128 bytes (12 periodic).
    int32_t CheckTxMsg(PASSTHRU_MSG msg, int mode) override;
    int32_t GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) override;
    int32_t PrepareTxData(ByteBuffer* data) override;
    int32_t CheckRxMsg(PASSTHRU_MSG* msg, uint32_t flagWord) override;
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;
    bool CheckBaudRate(uint32_t* baudRate) override;
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;
    int32_t CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                               const unsigned long* resourceList) override;
    // 6 for a pattern with TxFlags.
    int32_t CheckFilterMsg(const PASSTHRU_MSG* pattern, uint8_t* filterFlags) override;

protected:
    // The ProtocolIDs whose messages the channel takes.
    virtual bool AcceptsProtocol(unsigned long protocolId) const;
};

// ISO9141_PS (0x8002): the K-line pins of the application's choice; a table
// that SET_CONFIG cannot change; no pins and rate sent at connect.
class ISO9141PSProtocolChannel : public ISO9141ProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = ISO9141_PS, .BoxProtocolCode = 5, .LineCode = 3},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit ISO9141PSProtocolChannel(INioCallback* device);

    void InitConfig() override { BuildParamTable(); }
    void BuildParamTable() override;
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;
    int32_t OpenChannel() override;

protected:
    bool AcceptsProtocol(unsigned long protocolId) const override;
};

// ISO 14230 / KWP2000 (ProtocolIDs 4 and 0x8003): the ISO 9141 rules, with
// message lengths checked against the ISO 14230 header.
class ISO14230ProtocolChannel : public ISO9141ProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = ISO14230, .BoxProtocolCode = 6, .LineCode = 5},
        // Its box commands carry no box protocol code; no pins and rate at connect.
        {.ProtocolId = ISO14230_PS, .Setup = SetupKind::NoneAtConnect},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit ISO14230ProtocolChannel(INioCallback* device);

    // 21 for another ProtocolID; 10 outside 2..260 bytes (1..12 periodic).
    int32_t CheckTxMsg(PASSTHRU_MSG msg, int mode) override;
    // Checksum, then 10 when the header's length does not match.
    int32_t PrepareTxData(ByteBuffer* data) override;

protected:
    bool AcceptsProtocol(unsigned long protocolId) const override;
};

// The line protocols on one J1962 pin: GM UART, Honda DIAG-H, UART echo byte.
class SinglePinSerialChannel : public KwpGeneralParameConfig {
public:
    SinglePinSerialChannel(INioCallback* device, uint32_t allowedFlags);

    void InitConfig() override { BuildParamTable(); }
    // 6 for Flags beyond the class's; 4 unless J1962 with one pin.
    int32_t CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                               const unsigned long* resourceList) override;
    // 10 for a null message.
    int32_t CheckRxMsg(PASSTHRU_MSG* msg, uint32_t flagWord) override;

private:
    const uint32_t m_AllowedFlags;
};

// GM UART (0x8009).
class GmUartProtocolChannel : public SinglePinSerialChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = GM_UART_PS, .BoxProtocolCode = 11},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit GmUartProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    // 21; 10 outside 1..258 bytes, or a length byte (data byte 1) that does
    // not fit the size.
    int32_t CheckTxMsg(PASSTHRU_MSG msg, int mode) override;
    // Appends the negated sum to a message one byte short of its length byte.
    int32_t PrepareTxData(ByteBuffer* data) override;
    // Breaks lose their data; a bad negated sum drops the message (10); a
    // good one leaves DataLength without it.
    int32_t CheckRxMsg(PASSTHRU_MSG* msg, uint32_t flagWord) override;
    // 4 null; 5 for a non-zero NODE_ADDRESS; DATA_RATE goes as cells (0, pins),
    // (1, rate) of 40 09 06; values are stored as they come.
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;
    // 4096, 8192 or 9600 bit/s within 2 %.
    bool CheckBaudRate(uint32_t* baudRate) override;
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;
};

// Honda DIAG-H (0x800B).
class HONDADIAGHProtocolChannel : public SinglePinSerialChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = HONDA_DIAGH_PS, .BoxProtocolCode = 16, .LineCode = 3},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit HONDADIAGHProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    // 21; 10 outside 3..255 bytes.
    int32_t CheckTxMsg(PASSTHRU_MSG msg, int mode) override;
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;
    // 9600 bit/s within 2 %.
    bool CheckBaudRate(uint32_t* baudRate) override;
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;
};

// UART echo byte (0x800A).
class UARTEchoByteProtocolChannel : public SinglePinSerialChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = UART_ECHO_BYTE_PS, .BoxProtocolCode = 15},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit UARTEchoByteProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    // 21; 10 outside 3..256 bytes (queued) or when the first byte is not the
    // length minus one.
    int32_t CheckTxMsg(PASSTHRU_MSG msg, int mode) override;
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;
    // 9600 or 10400 bit/s within 2 %.
    bool CheckBaudRate(uint32_t* baudRate) override;
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;
};

}  // namespace pelloran50
