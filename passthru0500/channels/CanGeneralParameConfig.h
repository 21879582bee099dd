#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "passthru0500/channels/BasePhysicalProtocolChannel.h"
#include "passthru0500/channels/CanChannelTable.h"
#include "passthru0500/channels/ChannelRecords.h"

namespace pelloran50 {

// Parameter ids as this library's channel tables number them (they differ
// from the J2534 header for the last three ISO 15765 timings and the echo).
inline constexpr uint32_t kParamNCrMax = 0x30;
inline constexpr uint32_t kParamNCsMin = 0x31;
inline constexpr uint32_t kParamEchoPhysicalChannelTx = 0x32;
inline constexpr uint32_t kParamSwCanSpeedChange = 0x8071;
inline constexpr uint32_t kParamHsDataRate = 0x8072;
inline constexpr uint32_t kParamNsDataRate = 0x8073;
inline constexpr uint32_t kParamMaxMessageSize = 0x807C;
// Marker entries of the CAN tables: they bring the fixed cells of a connect.
inline constexpr uint32_t kMarkerClassicCan = 0xF0000000;
inline constexpr uint32_t kMarkerFdCan = 0xF0000001;
// Box parameter id of the CAN resource selection; value = entry index + 1.
inline constexpr uint32_t kSelectCellId = 0xF000;

// A parameter entry that accepts every value ("any") and one that accepts
// none (SET_CONFIG refuses it with 5).
ParameterEntry AnyValueEntry(uint32_t id, uint32_t value, const char* name);
ParameterEntry FixedEntry(uint32_t id, uint32_t value, const char* name);

// The box flag-word bits of a CAN message's TxFlags: CAN_29BIT_ID -> bit 18,
// bit-rate switch (0x80000) -> bit 20, FD frame (0x100000) -> bit 19.
uint32_t CanFdTxFlagBits(uint32_t txFlags);
// The RxStatus bits of a received CAN message's box flag word: bit 16 ->
// CAN_29BIT_ID, bit 14 -> bit-rate switch (0x80000), bit 13 -> FD frame
// (0x100000), bit 15 -> error state indicator (0x200000).
uint32_t CanFdRxStatusBits(uint32_t flagWord);

// STmin as the box takes it: 0..0x7F ms in microseconds, 0xF1..0xF9 in
// hundreds of microseconds, anything else unchanged.
uint32_t StMinToBox(uint32_t value);
// Appends the box cell of one ISO 15765 parameter (none for other ids).
void AppendIso15765Cell(uint32_t id, uint32_t value, ConfigCellList* cells);
// The ISO 15765 entries every ISO 15765 physical table holds, in order: bit
// timing, flow control and CAN_MIXED_FORMAT, then `middle`, then the six N_
// timings. Entries accept any value when `acceptAny`, none otherwise;
// `waitName` is the name the class logs for ISO15765_WAIT_LIMIT.
std::vector<ParameterEntry> Iso15765Entries(bool acceptAny, const char* waitName,
                                            const std::vector<ParameterEntry>& middle = {});
// The sixteen ISO 15765 entries of the ISO 15765 physical classes, in order.
std::vector<ParameterEntry> Iso15765PhysicalTable();
// The ISO 15765 connect cells: (145, 0), (228, 8), (64, 1), (29, 1), then one
// per table entry. False (no cells) for an empty table.
bool BuildIso15765PrefixedCells(const std::vector<ParameterEntry>& table, ConfigCellList* cells);

// The base of every physical channel of the CAN family. Holds what they share:
// the claim of one of the box's five CAN controllers through the device's
// CAN-channel table (moving other channels when pins demand it, and binding
// the J1939 and TP 2.0 carriers to the controller of the channel they ride
// on), the CAN form of SET_CONFIG, the identifier checks, and the logical
// children (ISO 15765, J1939, TP 2.0).
//
// Claims and moves send box commands on the thread of the connect, each
// waiting up to the reply time-out, under the table's lock.
class CanGeneralParameConfig : public BasePhysicalProtocolChannel {
public:
    explicit CanGeneralParameConfig(INioCallback* device);
    ~CanGeneralParameConfig() override;

    // ---- Hooks of the FT and FD classes ----

    // Box flag byte and header bits for the TxFlags; nothing in the base.
    virtual void MapTxFlags(uint32_t txFlags, uint8_t* flagByte, uint32_t* headerWord);
    // The FD set-up of nominal and data-phase rates; 0 in the base.
    virtual int32_t SendFdChannelSetup(uint32_t nominalRate, uint32_t dataPhaseRate);

    // ---- CAN resources ----

    // Claims a CAN controller for the channel's pin word (claim mode 1: a
    // free entry costs only the pins-and-rate set-up). 0; 20 when no
    // controller can be had; a pin word of 0 claims nothing and gives 0.
    int32_t OpenCanChannel();
    // 0, or 20 when the pins cannot be placed. *pinWord 0 places nothing.
    int32_t AllocCanResource(uint32_t* pinWord, uint8_t* claimMode, CanGeneralParameConfig* channel);
    // Places `channel` on entry `primary` (or, moving others, on `alternate`;
    // -1 for none), this channel being the claimant.
    bool PlaceInCanEntry(uint32_t* pinWord, int primary, int alternate, uint8_t* claimMode,
                         CanGeneralParameConfig* channel);
    // Selects resource `entry` for `channel` (mode 0 or 2) and/or sends its
    // set-up (mode 1 or 2). 0; 4 for no channel; 20 for entries 3 and 4 and a
    // channel other than CAN or a carrier; 1 when the box refuses the
    // selection; the exchange's status otherwise.
    int32_t ApplyCanResource(CanGeneralParameConfig* channel, int entry, int mode);
    // The carriers of entry `from` select `to` after their physical channel
    // moved there. 0; 1 for from -1; 9 when one cannot.
    int32_t RebindCarriers(int from, int to);
    // Records a carrier in the binding of its kind on entry `entry`.
    void BindCarrier(CanGeneralParameConfig* carrier, int entry);

    // ---- Operations of the concrete classes ----

    // The last step of Disconnect: deletes the children, frees the entry (or
    // the binding). 0.
    int32_t ReleaseChannel(uint32_t channelId) override;
    // Every channel of the family carries logical children:
    // ConnectLogicalChannel (12 when the class's most children are there
    // already) and DisconnectLogicalChannel.
    int32_t LogicalConnect(uint32_t protocolId, uint32_t flags, void* descriptor,
                           unsigned long* channelId) override;
    int32_t LogicalDisconnect(uint32_t channelId) override;
    // LogicalConnect of the CAN family: 0x10004 on a listen-only channel; 3
    // for a ProtocolID without a logical class; else the child's Connect
    // (the child is deleted when it fails). On 0 *channelId is the child's id.
    int32_t ConnectLogicalChannel(uint32_t protocolId, uint32_t flags, void* descriptor,
                                  unsigned long* channelId);
    // LogicalDisconnect of the CAN family: 2 for no child at that index; the
    // child's Disconnect status; else its periodic and repeat messages go,
    // then the child. 0.
    int32_t DisconnectLogicalChannel(uint32_t channelId);
    // 10 for no message or an identifier the message's TxFlags and the
    // channel's Flags do not allow; 0.
    int32_t CheckCanId(const PASSTHRU_MSG* msg) const;
    // GetTxFlags of the classic CAN classes: 4 null; 10 for DataSize outside
    // 4..12, TxFlags beyond CAN_29BIT_ID or a bad identifier; sets bit 18 of
    // *flagWord for a 29-bit message.
    int32_t CheckCanTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord);
    // CheckFilterMsg of the CAN classes: 6 for pattern TxFlags beyond
    // CAN_29BIT_ID; 0x10 into *filterFlags for a 29-bit pattern; CheckCanId.
    int32_t CheckCanFilterMsg(const PASSTHRU_MSG* pattern, uint8_t* filterFlags);
    // The cells of the CAN parameters and markers; false for no entries or an
    // HS_CAN_TERMINATION other than 0 and 3.
    bool BuildCanConfigCells(const std::vector<ParameterEntry>& entries, ConfigCellList* cells);
    // SET_CONFIG of the CAN family. 4 null list; 30 DATA_RATE on single-wire
    // CAN; 5 for a value the table refuses or a failed rate change; 15 when
    // nothing was accepted; 9 when the cells cannot be sent; 0.
    int32_t SetCanConfig(SCONFIG_LIST* list);
    // PassThruConnect resource rules of CAN (pin words of J1962 and the two
    // auxiliary connectors): 6 for other Flags, 4 for other resources.
    int32_t CheckCanConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                                  const unsigned long* resourceList);
    // The FT rules: J1962 with two pins only.
    int32_t CheckFtConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                                 const unsigned long* resourceList);
    // OpenChannel of CanProtocolChannel: OpenCanChannel, then connected and the
    // DATA_RATE entry = baudRate.
    int32_t OpenClaimedChannel();
    // The pins of a channel made to carry logical channels (ISO 15765 physical
    // channel, J1939 and TP 2.0 carriers): the pin word is the single pin, or
    // first << 8 | second. 4 for no pins; Flags and connector are not theirs
    // to check.
    int32_t TakeCarrierPins(uint32_t count, const unsigned long* pins);

    // The carriers' claim: marks this channel a carrier and joins the entry
    // preset in CanTableSlot(0) (its physical channel's), selecting that
    // controller and sending its own pins and rate. 4 for no preset entry or
    // one that no channel owns (a carrier never owns one); 1 when the join
    // fails.
    int32_t JoinPresetEntry();

    bool IsCarrier() const { return m_IsCarrier; }
    void SetCarrier(bool carrier) { m_IsCarrier = carrier; }
    CanChannelTable& CanTable() { return *m_CanTable; }

protected:
    // The box command of one resource selection on `channel`'s box channel.
    int32_t SendSelect(CanGeneralParameConfig* channel, int entry);
    // `channel`'s set-up: the FD set-up for FD CAN, else 40 09 01.
    int32_t SendSetup(CanGeneralParameConfig* channel);

    bool m_IsCarrier = false;
    uint32_t m_MaxLogicalChildren = 0;  // 0: no limit of the class's own
    std::shared_ptr<CanChannelTable> m_CanTable;
    int m_MoveDepth = 0;  // nesting of moves within one claim
};

}  // namespace pelloran50
