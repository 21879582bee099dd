#pragma once

#include <atomic>
#include <cstdint>
#include <set>

#include "passthru0500/channels/BasePhysicalProtocolChannel.h"

namespace pelloran50 {

// SAE J1850 VPW (ProtocolID 1) and its pin-selectable form (0x8000) on pin 2.
// Messages get their CRC appended; a receive break returns the bus to
// 10400 bit/s.
class VpwProtocolChannel : public BasePhysicalProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = J1850VPW, .BoxProtocolCode = 2, .LineCode = 9},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit VpwProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    void InitConfig() override { BuildParamTable(); }
    // 41600 or 10400 bit/s within 2 %.
    bool CheckBaudRate(uint32_t* baudRate) override;
    // 6 beyond listen-only; 4 unless J1962 with one pin; 19 for a pin other than 2.
    int32_t CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                               const unsigned long* resourceList) override;
    int32_t OpenChannel() override;
    int32_t ReleaseChannel(uint32_t channelId) override;
    // 21; 10 beyond 4128 bytes (12 periodic).
    int32_t CheckTxMsg(PASSTHRU_MSG msg, int mode) override;
    int32_t PrepareTxData(ByteBuffer* data) override;
    ByteBuffer BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) override;
    // The CRC is not counted; a break empties the message and sends the
    // normal rate (40 09 01 with 10400) to the box.
    int32_t CheckRxMsg(PASSTHRU_MSG* msg, uint32_t flagWord) override;
    // DATA_RATE only: snapped in the caller's list, 40 09 01, stored. 4 null;
    // 5 refused rate; the box's status.
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;
};

class VpwPSProtocolChannel : public VpwProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = J1850VPW_PS, .BoxProtocolCode = 2, .LineCode = 9},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit VpwPSProtocolChannel(INioCallback* device) : VpwProtocolChannel(device) {}
    // No box command.
    int32_t OpenChannel() override;
};

// SAE J1850 PWM (ProtocolID 2) and its pin-selectable form (0x8001) on pins
// 2 and 10. Messages must carry the node address as source; the PWM channel
// keeps the functional lookup table and mirrors it into the box.
class PwmProtocolChannel : public BasePhysicalProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = J1850PWM, .BoxProtocolCode = 1, .LineCode = 8},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit PwmProtocolChannel(INioCallback* device);

    void BuildParamTable() override;
    void InitConfig() override { BuildParamTable(); }
    // 41600 or 83300 bit/s within 2 %.
    bool CheckBaudRate(uint32_t* baudRate) override;
    // 6 beyond listen-only; 4 unless J1962 with two pins; 19 unless pins 2, 10.
    int32_t CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                               const unsigned long* resourceList) override;
    // NODE_ADDRESS -> (0x9000, value); NETWORK_LINE -> (0x9002, value).
    bool BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) override;
    // The node address takes NODE_ADDRESS, whose cell the connect sent; then
    // OpenSerialChannel.
    int32_t OpenChannel() override;
    int32_t ReleaseChannel(uint32_t channelId) override;
    // 21; 10 beyond 11 bytes (10 periodic) or a source other than the node address.
    int32_t CheckTxMsg(PASSTHRU_MSG msg, int mode) override;
    int32_t PrepareTxData(ByteBuffer* data) override;
    ByteBuffer BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) override;
    // The CRC is not counted.
    int32_t CheckRxMsg(PASSTHRU_MSG* msg, uint32_t flagWord) override;
    // The serial-line SET_CONFIG; a stored NODE_ADDRESS is the node address
    // (a refused one changes neither).
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;

    // The lookup-table calls change what the box holds and keep a copy:
    // each takes the configuration turn (ConfigTurn), so that they and
    // SET_CONFIG run one after another.
    //
    // CLEAR_FUNCT_MSG_LOOKUP_TABLE: sends the empty table (3000 ms); the local
    // table is emptied once the box answered. 0; 0xF000 + s; 9; 0xF003.
    int32_t ClearFunctMsgLookupTable();
    // ADD_TO_FUNCT_MSG_LOOKUP_TABLE: 4 for no bytes, 5 for none given, 12 when
    // the table would pass 32 entries (nothing changes); else the addresses
    // join the table, which is sent whole (the exchange's result).
    int32_t AddFunctMsgLookupTable(const SBYTE_ARRAY* array);
    // DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE: 4, 5 as ADD, 5 for an address not in
    // the table (nothing changes); else they leave and the rest is sent.
    int32_t DeleteFromFunctMsgLookupTable(const SBYTE_ARRAY* array);

    uint32_t NodeAddress() const { return m_NodeAddress; }
    // A copy of the lookup table; waits for a lookup-table call or SET_CONFIG
    // of the channel to end.
    std::set<uint8_t> FunctTable() const;

protected:
    // Whether the class sends its node address and line at connect.
    virtual bool SendsNodeCells() const { return true; }

private:
    // Sends the whole table; *answered tells whether a usable reply came.
    // The caller holds the configuration turn.
    int32_t SendFunctTable(bool* answered = nullptr);

    // Changed by SET_CONFIG while QueueMsgs checks the source of messages.
    std::atomic<uint32_t> m_NodeAddress{0};
    std::set<uint8_t> m_FunctTable;  // guarded by the configuration turn
};

class PwmPSProtocolChannel : public PwmProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = J1850PWM_PS, .BoxProtocolCode = 1, .LineCode = 8},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit PwmPSProtocolChannel(INioCallback* device) : PwmProtocolChannel(device) {}
    int32_t OpenChannel() override;

protected:
    bool SendsNodeCells() const override { return false; }
};

}  // namespace pelloran50
