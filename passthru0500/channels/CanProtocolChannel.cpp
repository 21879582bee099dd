// The classic CAN channels: high-speed CAN and ISO15765, CAN_PS and the
// fault-tolerant pair.
#include "passthru0500/channels/CanProtocolChannel.h"

#include "j2534/j2534_v0500.h"

namespace pelloran50 {
namespace {

// Holds the classic CAN channel classes as thin layers over the shared CAN base. Each class
// supplies its parameter table, accepted rates, connect rules and transmit checks, and hands
// controller claims, SET_CONFIG and most cell building to that base. A constructor runs its base
// constructor first and then sets its own table, so the most derived table is set last. The CAN_PS
// class also passes state between calls: its rate check stores the rate that its cell builder
// later sends.
constexpr uint32_t kFlag29BitId = 1u << 18;

// Snaps a rate within 2 percent of a fault-tolerant speed to that speed, bounds included: 49000
// becomes 50000 and 127500 becomes 125000. Any other rate, such as 48999, is left as it was and
// gives false, so a caller may ignore the result and keep the original rate.
bool RoundFtRate(uint32_t* rate) {
    if (*rate >= 49000 && *rate <= 51000) {
        *rate = 50000;
        return true;
    }
    if (*rate >= 122500 && *rate <= 127500) {
        *rate = 125000;
        return true;
    }
    return false;
}

}  // namespace

// ---- CAN and ISO15765 ----

CanProtocolChannel::CanProtocolChannel(INioCallback* device) : CanGeneralParameConfig(device) {
    CanProtocolChannel::BuildParamTable();
}

void CanProtocolChannel::BuildParamTable() {
    // DATA_RATE starts at 0 here and takes the connect rate once OpenClaimedChannel has claimed a
    // controller. The marker entry makes BuildCanConfigCells add the fixed cells of a classic
    // connect.
    SetParamTable({
        ParameterEntry::Range(kParamEchoPhysicalChannelTx, 0, 0, 1, "ECHO_PHYSICAL_CHANNEL_TX"),
        FixedEntry(DATA_RATE, 0, "DATA_RATE"),
        FixedEntry(kMarkerClassicCan, 0, ""),
    });
}

// Exact match with no rounding, unlike the fault-tolerant classes: 499999 is refused.
bool CanProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    const uint32_t rate = *baudRate;
    return rate == 125000 || rate == 250000 || rate == 500000 || rate == 1000000;
}

int32_t CanProtocolChannel::CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                                               const unsigned long* resourceList) {
    return CheckCanConnectParams(flags, connector, numOfResources, resourceList);
}

bool CanProtocolChannel::BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) {
    return BuildCanConfigCells(paramTable, cells);
}

int32_t CanProtocolChannel::OpenChannel() {
    return OpenClaimedChannel();
}

int32_t CanProtocolChannel::CheckFilterMsg(const PASSTHRU_MSG* pattern, uint8_t* filterFlags) {
    return CheckCanFilterMsg(pattern, filterFlags);
}

int32_t CanProtocolChannel::CheckTxMsg(PASSTHRU_MSG msg, int) {
    // DataLength counts the four identifier bytes, so 4 is a frame without payload and 12 one with
    // eight data bytes.
    return msg.DataLength < 4 || msg.DataLength > 12 ? ERR_INVALID_MSG : STATUS_NOERROR;
}

int32_t CanProtocolChannel::GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) {
    return CheckCanTxFlags(msg, flagWord);
}

ByteBuffer CanProtocolChannel::BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) {
    return BuildBoxTxFrame(flagWord, data, msgHandle);
}

int32_t CanProtocolChannel::GetRxStatus(uint32_t, uint32_t* rxStatus, uint32_t flagWord) {
    // The bit is ORed in, so status bits the caller has already set survive. Received 29-bit
    // frames are marked by bit 16, whereas transmitted ones use bit 18.
    if (rxStatus != nullptr && (flagWord & (1u << 16)) != 0)
        *rxStatus |= CAN_29BIT_ID;
    return STATUS_NOERROR;
}

int32_t CanProtocolChannel::SetConfig(SCONFIG_LIST* list, void*) {
    return SetCanConfig(list);
}

// ---- CAN_PS ----

CanPSProtocolChannel::CanPSProtocolChannel(INioCallback* device) : CanProtocolChannel(device) {
    CanPSProtocolChannel::BuildParamTable();
}

void CanPSProtocolChannel::BuildParamTable() {
    SetParamTable({
        AnyValueEntry(LOOPBACK, 0, "LOOPBACK"),
        AnyValueEntry(BIT_SAMPLE_POINT, 80, "BIT_SAMPLE_POINT"),
        AnyValueEntry(SYNC_JUMP_WIDTH, 15, "SYNC_JUMP_WIDTH"),
    });
}

bool CanPSProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    const uint32_t rate = *baudRate;
    // The base check is called by its qualified name because an unqualified call would come back
    // to this override.
    if (rate != 83300 && !CanProtocolChannel::CheckBaudRate(baudRate))
        return false;
    // Stored only for an accepted rate; BuildBoxConfig reads it, so this check has to run first or
    // the rate cell carries an older value, initially 0.
    m_AcceptedRate = rate;
    return true;
}

// Replaces whatever the list held with five leading cells, then adds one per known entry in table
// order. The initial table therefore yields eight cells, ending in (148, 0), (129, 80) and (143,
// 15). Entries with other ids are skipped, and an empty table returns false with the list
// untouched.
bool CanPSProtocolChannel::BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) {
    if (paramTable.empty())
        return false;
    *cells = {ParameterEntry(145, 0), ParameterEntry(228, 8), ParameterEntry(300, 2), ParameterEntry(29, 0),
              ParameterEntry(1, m_AcceptedRate)};
    for (const ParameterEntry& entry : paramTable) {
        if (entry.Id == LOOPBACK)
            cells->emplace_back(148, entry.Value);
        else if (entry.Id == BIT_SAMPLE_POINT)
            cells->emplace_back(129, entry.Value);
        else if (entry.Id == SYNC_JUMP_WIDTH)
            cells->emplace_back(143, entry.Value);
    }
    return true;
}

// ---- Fault-tolerant CAN ----

FTCanProtocolChannel::FTCanProtocolChannel(INioCallback* device) : CanProtocolChannel(device) {
    FTCanProtocolChannel::BuildParamTable();
}

void FTCanProtocolChannel::BuildParamTable() {
    SetParamTable({
        FixedEntry(DATA_RATE, 0, "DATA_RATE"),
        ParameterEntry::Range(kParamEchoPhysicalChannelTx, 0, 0, 1, "ECHO_PHYSICAL_CHANNEL_TX"),
        FixedEntry(kMarkerClassicCan, 0, ""),
    });
}

bool FTCanProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    return RoundFtRate(baudRate);
}

int32_t FTCanProtocolChannel::CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                                                 const unsigned long* resourceList) {
    return CheckFtConnectParams(flags, connector, numOfResources, resourceList);
}

// Accepts every message at this step; length, identifier and TxFlags are tested in GetTxFlags
// instead.
int32_t FTCanProtocolChannel::CheckTxMsg(PASSTHRU_MSG, int) {
    return STATUS_NOERROR;
}

int32_t FTCanProtocolChannel::GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) {
    if (msg == nullptr)
        return ERR_NULL_PARAMETER;
    // The length test precedes CheckCanId, so the four identifier bytes are known to be present
    // when the identifier is examined.
    if (msg->DataLength < 4 || msg->DataLength > 12)
        return ERR_INVALID_MSG;
    const int32_t status = CheckCanId(msg);
    if (status != STATUS_NOERROR)
        return status;
    if ((msg->TxFlags & ~static_cast<unsigned long>(CAN_29BIT_ID)) != 0)
        return ERR_INVALID_MSG;
    if ((msg->TxFlags & CAN_29BIT_ID) != 0 && flagWord != nullptr)
        *flagWord |= kFlag29BitId;
    return STATUS_NOERROR;
}

// The flag byte is overwritten, while the header word only gains bit 18 and keeps its other bits.
// With CAN_29BIT_ID set, the byte becomes 0x10 and the word is ORed with 0x40000; without it, the
// byte becomes 0 and the word is unchanged.
void FTCanProtocolChannel::MapTxFlags(uint32_t txFlags, uint8_t* flagByte, uint32_t* headerWord) {
    const bool is29 = (txFlags & CAN_29BIT_ID) != 0;
    if (flagByte != nullptr)
        *flagByte = is29 ? 0x10 : 0;
    if (headerWord != nullptr && is29)
        *headerWord |= kFlag29BitId;
}

// ---- Fault-tolerant ISO 15765 ----

FTISO15765PSProtocolChannel::FTISO15765PSProtocolChannel(INioCallback* device)
    : FTCanProtocolChannel(device) {
    FTISO15765PSProtocolChannel::BuildParamTable();
}

void FTISO15765PSProtocolChannel::BuildParamTable() {
    SetParamTable(Iso15765PhysicalTable());
}

bool FTISO15765PSProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    // The result is dropped on purpose of the contract that no rate is refused here: 123000
    // becomes 125000, while 500000 passes through unchanged.
    RoundFtRate(baudRate);
    return true;
}

bool FTISO15765PSProtocolChannel::BuildBoxConfig(std::vector<ParameterEntry> paramTable,
                                                 ConfigCellList* cells) {
    return BuildIso15765PrefixedCells(paramTable, cells);
}

int32_t FTISO15765PSProtocolChannel::OpenChannel() {
    return OpenClaimedChannel();
}

int32_t FTISO15765PSProtocolChannel::GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) {
    if (msg == nullptr)
        return ERR_NULL_PARAMETER;
    if (msg->DataLength < 4 || msg->DataLength > 12 ||
        (msg->TxFlags & ~static_cast<unsigned long>(CAN_29BIT_ID)) != 0)
        return ERR_INVALID_MSG;
    // Assigns the whole word, where the FT CAN version ORs into it, so bits the caller set
    // beforehand are lost and an 11-bit message leaves 0.
    if (flagWord != nullptr)
        *flagWord = (msg->TxFlags & CAN_29BIT_ID) != 0 ? kFlag29BitId : 0;
    return STATUS_NOERROR;
}

}  // namespace pelloran50
