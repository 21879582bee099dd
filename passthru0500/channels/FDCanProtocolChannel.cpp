/*
 * Four channel classes for CAN with flexible data rate share one base here, which keeps a nominal
 * and a data-phase rate. CheckBaudRate settles the nominal rate, CheckConnectParams takes pins and
 * data-phase rate from the resource list, and SendFdChannelSetup sends both rates to the box and
 * keeps them only once the box accepts. The GM and ISO 15765 forms differ in parameter ids,
 * defaults, permitted rates and the translation of the parameter table into numbered box cells.
 * For sending, GetTxFlags checks a message and builds the flag word that BuildTxFrame takes.
 */
#include "passthru0500/channels/FDCanProtocolChannel.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/BoxChannelCommands.h"

namespace pelloran50 {
namespace {

constexpr uint32_t kFdDataPhaseRateGm = 0x10010;
constexpr uint32_t kFdTxDataLengthGm = 0x10011;
constexpr uint32_t kHsCanTerminationGm = 0x10012;
constexpr uint32_t kCanFdType = 0x10013;
constexpr uint32_t kFdNCrMaxGm = 0x10014;
constexpr uint32_t kFdNCrMax = 0x805F;
constexpr uint32_t kPadValue2 = 0x8060;
constexpr uint32_t kFdFrame = 0x100000;
constexpr uint32_t kBitRateSwitch = 0x80000;

// Serves twice: as the data-phase rates accepted at connect, and as the values permitted for the
// FD_CAN_DATA_PHASE_RATE entry of plain FD CAN. A rate added here therefore becomes valid in both
// places. The 83300 of the other forms is tested apart from it.
const std::vector<uint32_t> kRateListA{125000, 250000, 500000, 1000000, 2000000, 4000000, 5000000};

bool InRateListA(uint32_t rate) {
    return std::find(kRateListA.begin(), kRateListA.end(), rate) != kRateListA.end();
}

// The box's code of an FD transmit data length; none for other lengths.
std::optional<uint32_t> FdLengthCode(uint32_t length) {
    // These are the CAN FD length codes, which rise by one for each four bytes between 8 and 20: 8
    // gives 8, 12 gives 9, 16 gives 10, 20 gives 11. A length between two steps falls to the lower
    // one, so 23 gives 8 + 15 / 4 = 11.
    if (length >= 8 && length <= 23)
        return 8 + (length - 8) / 4;
    if (length >= 24 && length <= 31)
        return 12;
    if (length >= 32 && length <= 47)
        return 13;
    if (length >= 48 && length <= 63)
        return 14;
    if (length == 64)
        return 15;
    // Reached for lengths under 8 or over 64. BuildBoxConfig then adds no length cell at all.
    return std::nullopt;
}

// The first fifteen entries of both FD ISO 15765 tables.
std::vector<ParameterEntry> FdIsoCommonEntries() {
    return Iso15765Entries(false, "ISO15765_WFT_MAX");
}

}  // namespace

// ---- FD CAN ----

FDCanProtocolChannel::FDCanProtocolChannel(INioCallback* device) : CanGeneralParameConfig(device) {
    // The class is named because a virtual call in a constructor cannot reach a derived override.
    // Each derived constructor runs after this one and sets its own table, so an
    // FDISO15765PSGMProtocolChannel passes through three tables and ends with its own.
    FDCanProtocolChannel::BuildParamTable();
}

void FDCanProtocolChannel::BuildParamTable() {
    // Both rates start at 0, which is not in the data-phase list; real values arrive when
    // SendFdChannelSetup succeeds.
    SetParamTable({
        FixedEntry(DATA_RATE, 0, "DATA_RATE"),
        ParameterEntry::OneOf(FD_CAN_DATA_PHASE_RATE, 0, kRateListA, "FD_CAN_DATA_PHASE_RATE"),
        ParameterEntry::Range(kParamEchoPhysicalChannelTx, 0, 0, 1, "ECHO_PHYSICAL_CHANNEL_TX"),
        ParameterEntry::OneOf(HS_CAN_TERMINATION, 0, {0, 3}, "HS_CAN_TERMINATION"),
        FixedEntry(kMarkerFdCan, 0, ""),
    });
}

bool FDCanProtocolChannel::RoundNominalRate(uint32_t* rate) {
    struct Window {
        uint32_t low, high, nominal;
    };
    // Each window is the nominal rate plus or minus 2 percent, bounds included. 499000 becomes
    // 500000, while 511000 fits no window and is left unchanged with false returned.
    static const Window windows[] = {{122500, 127500, 125000},
                                     {245000, 255000, 250000},
                                     {490000, 510000, 500000},
                                     {980000, 1020000, 1000000}};
    for (const Window& w : windows) {
        if (*rate >= w.low && *rate <= w.high) {
            *rate = w.nominal;
            return true;
        }
    }
    return false;
}

bool FDCanProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    return RoundNominalRate(baudRate);
}

bool FDCanProtocolChannel::DataPhaseRateAllowed(uint32_t rate) const {
    return InRateListA(rate);
}

int32_t FDCanProtocolChannel::CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t count,
                                                 const unsigned long* list) {
    // Bits 8, 11 and 23 are the ones this class accepts; one other bit is enough to refuse the
    // connect.
    if ((flags & ~0x00800900u) != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    if (connector != 1 || count != 3 || list == nullptr)
        return ERR_NULL_PARAMETER;
    // One pin per byte, first pin high: pins 6 and 14 give 0x060E. SendFdChannelSetup later sends
    // the same word to the box, high byte first. The order counts, so 14 and 6 give 0x0E06, which
    // the pin check below refuses.
    const uint32_t pinWord = static_cast<uint32_t>(((list[0] & 0xFF) << 8) | (list[1] & 0xFF));
    m_PinWord = pinWord;
    const uint32_t dataPhase = static_cast<uint32_t>(list[2]);
    // The virtual call lets the GM and ISO 15765 forms admit 83300 here without overriding the
    // whole check. It comes before the pin check, so a request wrong in both respects reports the
    // rate.
    if (!DataPhaseRateAllowed(dataPhase))
        return ERR_RESOURCE_CONFLICT;
    m_DataPhaseRate = dataPhase;
    if (pinWord != 0x060E && pinWord != 0x030B && pinWord != 0x0109 && pinWord != 0x0C0D && pinWord != 0x0708)
        return ERR_PIN_NOT_SUPPORTED;
    // Needs m_BaudRate to hold the nominal rate of this connect already. Equal rates pass: 500000
    // with 500000 is accepted, 250000 with 500000 is not.
    if (dataPhase < m_BaudRate)
        return ERR_RESOURCE_CONFLICT;
    return STATUS_NOERROR;
}

bool FDCanProtocolChannel::BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) {
    return BuildCanConfigCells(paramTable, cells);
}

int32_t FDCanProtocolChannel::OpenChannel() {
    return OpenClaimedChannel();
}

int32_t FDCanProtocolChannel::CheckFilterMsg(const PASSTHRU_MSG* pattern, uint8_t* filterFlags) {
    return CheckCanFilterMsg(pattern, filterFlags);
}

int32_t FDCanProtocolChannel::CheckTxMsg(PASSTHRU_MSG msg, int mode) {
    // The four id bytes count towards DataLength, so 4 to 12 means zero to eight data bytes. Other
    // modes pass here because GetTxFlags makes the size checks that depend on the frame kind.
    if (mode == 1 && (msg.DataLength < 4 || msg.DataLength > 12))
        return ERR_INVALID_MSG;
    return STATUS_NOERROR;
}

int32_t FDCanProtocolChannel::GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) {
    if (msg == nullptr)
        return ERR_NULL_PARAMETER;
    const int32_t status = CheckCanId(msg);
    if (status != STATUS_NOERROR)
        return status;
    const uint32_t tx = static_cast<uint32_t>(msg->TxFlags);
    // A bit-rate switch exists only inside an FD frame, so that flag without the FD flag is
    // refused along with unknown flags.
    if ((tx & ~(CAN_29BIT_ID | kBitRateSwitch | kFdFrame)) != 0 ||
        ((tx & kBitRateSwitch) != 0 && (tx & kFdFrame) == 0))
        return ERR_INVALID_MSG;
    const unsigned long size = msg->DataLength;
    if ((tx & kFdFrame) != 0) {
        // Sizes include the four id bytes. An FD frame may carry 0 to 8 data bytes like a classic
        // one, and above that only 12, 16, 20, 24, 32, 48 or 64, hence 16 up to 68 here. A size of
        // 17 is refused, not padded.
        const bool classic = size >= 4 && size <= 12;
        const bool fd =
            size == 16 || size == 20 || size == 24 || size == 28 || size == 36 || size == 52 || size == 68;
        if (!classic && !fd)
            return ERR_INVALID_MSG;
    } else if (size > 12) {
        return ERR_INVALID_MSG;
    }
    // The byte result is of no use for FD frames and is dropped. Going through the virtual
    // MapTxFlags keeps a single place where TxFlags become header bits.
    uint8_t unused = 0;
    MapTxFlags(tx, &unused, flagWord);
    return STATUS_NOERROR;
}

void FDCanProtocolChannel::MapTxFlags(uint32_t txFlags, uint8_t* flagByte, uint32_t* headerWord) {
    if (flagByte != nullptr)
        *flagByte = 0;
    // Bits are added with OR, so whatever the caller has already put into the word stays, and the
    // caller must start it from a defined value. Either pointer may be null when that result is
    // not wanted.
    if (headerWord != nullptr)
        *headerWord |= CanFdTxFlagBits(txFlags);
}

ByteBuffer FDCanProtocolChannel::BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) {
    return BuildBoxTxFrame(flagWord, data, msgHandle);
}

int32_t FDCanProtocolChannel::GetRxStatus(uint32_t, uint32_t* rxStatus, uint32_t f) {
    if (rxStatus != nullptr)
        *rxStatus |= CanFdRxStatusBits(f);
    return STATUS_NOERROR;
}

int32_t FDCanProtocolChannel::SetConfig(SCONFIG_LIST* list, void*) {
    return SetCanConfig(list);
}

int32_t FDCanProtocolChannel::SendFdChannelSetup(uint32_t nominalRate, uint32_t dataPhaseRate) {
    // Checked before anything is built, so a refused rate causes no box traffic and changes no
    // kept value.
    if (dataPhaseRate != 0 && !DataPhaseRateAllowed(dataPhaseRate))
        return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    // Each rate falls back on its own, so a caller can change one and have the other sent again as
    // it stands. The box gets both in every set-up.
    const uint32_t nominal = nominalRate != 0 ? nominalRate : m_BaudRate.load();
    const uint32_t dataPhase = dataPhaseRate != 0 ? dataPhaseRate : m_DataPhaseRate.load();
    ByteBuffer payload;
    for (uint8_t b : {kBoxRequest, static_cast<uint8_t>(0x09), static_cast<uint8_t>(0x01),
                      static_cast<uint8_t>(m_BoxChannel), static_cast<uint8_t>(m_BoxProtocolCode),
                      static_cast<uint8_t>(m_PinWord >> 8), static_cast<uint8_t>(m_PinWord)})
        payload.AppendByte(b);
    // Both rates are 32-bit, high byte first, with a zero byte between them. 500000 and 2000000
    // give 00 07 A1 20, 00, 00 1E 84 80.
    payload.AppendUInt32BE(nominal);
    payload.AppendByte(0x00);
    payload.AppendUInt32BE(dataPhase);
    std::optional<uint32_t> status;
    const int32_t exchanged = ExchangeChannelCommand(*this, payload, &status);
    if (exchanged != STATUS_NOERROR)
        return exchanged;
    // A completed exchange that yields no status value counts as accepted; only a nonzero status
    // is a refusal.
    if (status.value_or(0) != 0)
        return ERR_RESOURCE_CONFLICT;
    // The members change only after the box has accepted, so a failed set-up leaves the previous
    // pair for the next call with zero arguments.
    if (nominalRate != 0)
        m_BaudRate = nominalRate;
    if (dataPhaseRate != 0)
        m_DataPhaseRate = dataPhaseRate;
    // The results are ignored on purpose of the differing tables: the GM form, for one, has no
    // FD_CAN_DATA_PHASE_RATE entry to update.
    SetParamValue(FD_CAN_DATA_PHASE_RATE, m_DataPhaseRate);
    SetParamValue(DATA_RATE, m_BaudRate);
    return STATUS_NOERROR;
}

// ---- FD CAN, GM form ----

FDCanGMProtocolChannel::FDCanGMProtocolChannel(INioCallback* device) : FDCanProtocolChannel(device) {
    FDCanGMProtocolChannel::BuildParamTable();
}

void FDCanGMProtocolChannel::BuildParamTable() {
    // There is no DATA_RATE entry at first; CheckBaudRate adds it.
    SetParamTable({
        FixedEntry(LOOPBACK, 0, "LOOPBACK"),
        FixedEntry(BIT_SAMPLE_POINT, 80, "BIT_SAMPLE_POINT"),
        FixedEntry(SYNC_JUMP_WIDTH, 15, "SYNC_JUMP_WIDTH"),
        FixedEntry(kFdDataPhaseRateGm, 2000000, "FD_CAN_DATA_PHASE_RATE_GM"),
        FixedEntry(kHsCanTerminationGm, 0, "HS_CAN_TERMINATION_GM"),
        FixedEntry(kCanFdType, 0, "CAN_FD_TYPE"),
    });
}

bool FDCanGMProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    // 83300 lies outside all the rounding windows, so it must match exactly; 83333 is refused.
    if (*baudRate != 83300 && !RoundNominalRate(baudRate))
        return false;
    // SetParamValue fails while the table has no DATA_RATE entry, so the first accepted rate adds
    // one and later rates overwrite it. Adding without this test would leave duplicates.
    if (!SetParamValue(DATA_RATE, *baudRate))
        AddParamEntry(FixedEntry(DATA_RATE, *baudRate, ""));
    return true;
}

bool FDCanGMProtocolChannel::DataPhaseRateAllowed(uint32_t rate) const {
    return rate == 83300 || InRateListA(rate);
}

bool FDCanGMProtocolChannel::BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) {
    *cells = {ParameterEntry(228, 8), ParameterEntry(300, 2), ParameterEntry(29, 0)};
    // Entries without a case, such as DATA_RATE and CAN_FD_TYPE, produce no cell. The table as
    // constructed gives the three fixed cells plus 148 = 0, 129 = 80, 143 = 15, 229 = 2000000 and
    // 145 = 0.
    for (const ParameterEntry& entry : paramTable) {
        switch (entry.Id) {
            case LOOPBACK:
                cells->emplace_back(148, entry.Value);
                break;
            case BIT_SAMPLE_POINT:
                cells->emplace_back(129, entry.Value);
                break;
            case SYNC_JUMP_WIDTH:
                cells->emplace_back(143, entry.Value);
                break;
            case FD_CAN_DATA_PHASE_RATE:
            case kFdDataPhaseRateGm:
                cells->emplace_back(229, entry.Value);
                break;
            case HS_CAN_TERMINATION:
            case kHsCanTerminationGm:
                cells->emplace_back(145, entry.Value);
                break;
            default:
                break;
        }
    }
    return true;
}

// ---- ISO 15765 on CAN FD ----

FDISO15765PSProtocolChannel::FDISO15765PSProtocolChannel(INioCallback* device)
    : FDCanProtocolChannel(device) {
    FDISO15765PSProtocolChannel::BuildParamTable();
}

void FDISO15765PSProtocolChannel::BuildParamTable() {
    // The FD entries follow the common ISO 15765 ones, and BuildBoxConfig emits cells in table
    // order.
    std::vector<ParameterEntry> table = FdIsoCommonEntries();
    table.push_back(FixedEntry(FD_CAN_DATA_PHASE_RATE, 0, "FD_CAN_DATA_PHASE_RATE"));
    table.push_back(FixedEntry(FD_ISO15765_TX_DATA_LENGTH, 64, "FD_ISO15765_TX_DATA_LENGTH"));
    table.push_back(FixedEntry(HS_CAN_TERMINATION, 0, "HS_CAN_TERMINATION"));
    table.push_back(FixedEntry(kFdNCrMax, 1000, "FD_ISO15765_N_CR_MAX"));
    table.push_back(FixedEntry(kPadValue2, 0, "ISO15765_PAD_VALUE_2"));
    table.push_back(FixedEntry(ISO15765_PAD_VALUE, 0, "ISO15765_PAD_VALUE"));
    SetParamTable(std::move(table));
}

bool FDISO15765PSProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    return *baudRate == 83300 || RoundNominalRate(baudRate);
}

bool FDISO15765PSProtocolChannel::DataPhaseRateAllowed(uint32_t rate) const {
    return rate == 83300 || InRateListA(rate);
}

bool FDISO15765PSProtocolChannel::BuildBoxConfig(std::vector<ParameterEntry> paramTable,
                                                 ConfigCellList* cells) {
    // Leaves the caller's cells untouched; past this point they are replaced.
    if (paramTable.empty())
        return false;
    *cells = {ParameterEntry(64, 1), ParameterEntry(29, 1)};
    for (const ParameterEntry& entry : paramTable) {
        // The GM form inherits this method, so each FD parameter is matched under both its plain
        // and its GM id.
        switch (entry.Id) {
            case FD_CAN_DATA_PHASE_RATE:
            case kFdDataPhaseRateGm:
                cells->emplace_back(229, entry.Value);
                break;
            case FD_ISO15765_TX_DATA_LENGTH:
            case kFdTxDataLengthGm:
                // The default 64 is sent as 15 and the GM default 8 as 8.
                if (const auto code = FdLengthCode(entry.Value))
                    cells->emplace_back(228, *code);
                break;
            case HS_CAN_TERMINATION:
            case kHsCanTerminationGm:
                cells->emplace_back(145, entry.Value);
                break;
            case kFdNCrMax:
            case kFdNCrMaxGm:
                // The box cell takes the value a thousand times larger: 1000 becomes 1000000, the
                // GM default 150 becomes 150000.
                cells->emplace_back(79, entry.Value * 1000);
                break;
            case kPadValue2:
                cells->emplace_back(63, entry.Value);
                break;
            default:
                AppendIso15765Cell(entry.Id, entry.Value, cells);
                break;
        }
    }
    return true;
}

FDISO15765PSGMProtocolChannel::FDISO15765PSGMProtocolChannel(INioCallback* device)
    : FDISO15765PSProtocolChannel(device) {
    FDISO15765PSGMProtocolChannel::BuildParamTable();
}

void FDISO15765PSGMProtocolChannel::BuildParamTable() {
    std::vector<ParameterEntry> table = FdIsoCommonEntries();
    // The GM ids replace the plain ones, and the defaults differ too: 8 data bytes instead of 64,
    // 150 instead of 1000 for N_CR_MAX, and 0xCC as pad value.
    table.push_back(FixedEntry(kFdDataPhaseRateGm, 2000000, "FD_CAN_DATA_PHASE_RATE_GM"));
    table.push_back(FixedEntry(kFdTxDataLengthGm, 8, "FD_ISO15765_TX_DATA_LENGTH_GM"));
    table.push_back(FixedEntry(kHsCanTerminationGm, 0, "HS_CAN_TERMINATION_GM"));
    table.push_back(FixedEntry(kFdNCrMaxGm, 150, "FD_ISO15765_N_CR_MAX_GM"));
    table.push_back(FixedEntry(kCanFdType, 0, "CAN_FD_TYPE"));
    table.push_back(FixedEntry(ISO15765_PAD_VALUE, 0xCC, "ISO15765_PAD_VALUE"));
    SetParamTable(std::move(table));
}

}  // namespace pelloran50
