#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "passthru0500/channels/BaseLogcalProtocolChannel.h"

namespace pelloran50 {

// The logical J1939 channel, a child of a CAN channel's J1939 carrier. The
// box runs the J1939 transport protocol; this class sends its timings, checks
// messages (29-bit identifier in data bytes 0-3, source address in byte 3),
// keeps the filters it installed, and claims source addresses
// (PROTECT_J1939_ADDR), reporting the outcome as a received indication.
class J1939ProtocolChannel : public BaseLogcalProtocolChannel {
public:
    static constexpr ChannelFacts kFacts[] = {
        {.ProtocolId = J1939_LOGICAL, .BoxProtocolCode = 14, .Receive = RxForm::J1939},
    };
    std::span<const ChannelFacts> ClassFacts() const override { return kFacts; }

    explicit J1939ProtocolChannel(INioCallback* device);

    void BuildParamTable();
    void InitConfig() override { BuildParamTable(); }
    // 0x10003 when the parent was not connected; the configuration's status
    // (0xF000 + s, 9 when silent). 0 marks the channel connected.
    int32_t Connect(uint32_t protocolId, uint32_t flags, void* descriptor) override;
    // Drops its periodic messages, removes its filters, tells the box the
    // channel is gone; the last exchange's status (0 clears connected).
    int32_t Disconnect(uint32_t channelId) override;
    // 2 when the parent was not connected; 21 for another ProtocolID; 10 for a
    // size outside 5..1790 (5..12 periodic), an identifier without
    // CAN_29BIT_ID or with a zero upper word, or a long message neither from
    // the protected address nor with 0xFF in byte 4.
    int32_t CheckTxMsg(PASSTHRU_MSG msg, int mode) override;
    // 4 null; 10 for TxFlags beyond CAN_29BIT_ID; bit 18 for 29-bit.
    int32_t GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) override;
    ByteBuffer BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) override;
    // 10 for mask or pattern sizes outside 1..12, 6 for a pattern without
    // CAN_29BIT_ID, else the box's status; the id is kept for Disconnect.
    int32_t StartMsgFilter(uint32_t channelId, uint32_t filterType, const PASSTHRU_MSG* mask,
                           const PASSTHRU_MSG* pattern, unsigned long* filterId) override;
    // Removes the filter in the box and from the kept ids (0: every id). 0.
    int32_t StopMsgFilter(uint32_t channelId, uint32_t filterId) override;
    // Bit 16 -> CAN_29BIT_ID; the first message read after a claim also
    // carries 0x10000 (claimed) or 0x20000 (lost).
    int32_t GetRxStatus(uint32_t lastTxFlags, uint32_t* rxStatus, uint32_t flagWord) override;
    // 4 null; 5 for a value the table refuses (nothing sent or stored); 0 when
    // nothing was accepted; else the cells' status, the values stored on 0.
    int32_t SetConfig(SCONFIG_LIST* list, void* unused) override;
    // 6 for a pattern without CAN_29BIT_ID; *is29Bit = 1.
    int32_t CheckFilterMsg(const PASSTHRU_MSG* pattern, uint8_t* is29Bit);

    // PROTECT_J1939_ADDR: byte 0 the address, bytes 1-8 the NAME. Sends the
    // address, a filter for claim refusals and the address-claim message,
    // then watches up to 250 ms for a refusal (the application's messages
    // stay queued meanwhile) and queues an indication with the outcome. 4 for
    // a null array or byte pointer; 5 for fewer than 9 bytes or an address
    // above 253 (nothing sent); else 0, whatever the outcome.
    int32_t ProtectJ1939Addr(const SBYTE_ARRAY* array);

    uint8_t ProtectedAddress() const { return m_ProtectedAddress; }

private:
    // The cells of the J1939 timings for `entries`, times 1000 but the block size.
    static void AppendTimingCells(const std::vector<ParameterEntry>& entries, ConfigCellList* cells);
    // Queues the claim outcome as the box would report it; the message
    // carries `rxStatus` (address claimed or lost) to the application.
    void PushClaimIndication(uint8_t address, uint32_t rxStatus);
    // Waits up to `timeoutMs` for a received claim refusal and takes it out
    // of the receive queue; whether one came.
    bool WaitForClaimRefusal(uint32_t timeoutMs);

    uint8_t m_ProtectedAddress = 0;
    std::vector<uint32_t> m_FilterIds;
};

}  // namespace pelloran50
