// Opening and closing a channel on the box: connect, configuration cells,
// pins and baud; close, release.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Src/J2534/ConnectBookkeeping.h"
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/ChannelSlots.h"
#include "Src/J2534/Conversions.h"
#include "Src/J2534/ModuleCodes.h"
#include "Src/J2534/DiagPlatformQueue.h"
#include "Src/J2534/IoctlHandlers.h"
#include "Src/J2534/ProtocolFamilies.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "j2534/j2534_v0404.h"

namespace pelloran32 {
namespace {

// The box takes at most this many cells in one connect.
constexpr std::size_t kMaxConnectCells = 100;

// The FD data-phase rate the GM CAN FD modules start with.
constexpr uint32_t kGmFdDataPhaseRate = 2000000;

// Parameters of the J1939 module's own defaults (no J2534 names).
constexpr uint32_t kJ1939Param8001 = 0xF0008001;
constexpr uint32_t kJ1939Param8003 = 0xF0008003;

// ---- configuration readers ----------------------------------------------------

enum class Scale : uint8_t {
    // Copy sends the value as it stands. The conversions themselves are in BoxValue.
    Copy,
    Ms,        // milliseconds -> microseconds
    HalfMs,    // half milliseconds -> microseconds, halving first
    StMin,     // ISO 15765-2 separation time
    FdLength,  // CAN FD payload length -> data length code; 8-64 only
    TpCta,     // TP2.0 T_CTA: milliseconds -> microseconds, plus 100 ms
};

// One row ties a J2534 parameter to the box cell that carries it. The defaults make a row such as
// {LOOPBACK, 148} a plain copy with no padding cell after it.
struct ReaderRule {
    uint32_t Parameter;
    uint16_t BoxId;
    Scale How = Scale::Copy;
    // The J1939 pad value is followed by the cell that turns padding on.
    bool ThenPaddingOn = false;
};

// The same cell is already in kIsoTpFixed and kIsoTpFdFixed, so their pad value rules do not need
// ThenPaddingOn; the J1939 table has no fixed cells and does.
constexpr ConfigCell kPaddingOnCell{64, 1};

// The box's own settings each module starts with, sent as listed.
constexpr ConfigCell kIsoTpFixed[] = {{145, 0}, {228, 8}, {64, 1}, {29, 1}};
constexpr ConfigCell kCanFixed[] = {{145, 0}, {228, 8}, {300, 2}, {29, 0}};
// Unlike kCanFixed this list has no cell 145: kCanFdRules fills it from the HS_CAN_TERMINATION
// entries, so it is sent only when one of them is configured.
constexpr ConfigCell kCanFdFixed[] = {{228, 8}, {300, 2}, {29, 0}};
// Cells 145 and 228, fixed for plain ISO 15765, are left to the rules in kIsoTpFdExtraRules here.
constexpr ConfigCell kIsoTpFdFixed[] = {{64, 1}, {29, 1}};
constexpr ConfigCell kTp20Fixed[] = {{0x9020, 15}};
constexpr ConfigCell kKLineTrailing[] = {{90, 0}};

// The order of the rows does not matter for sending: cells follow the order of the configuration
// entries, and a row is found by its parameter.
constexpr ReaderRule kIsoTpRules[] = {
    {LOOPBACK, 148},
    {BIT_SAMPLE_POINT, 129},
    {SYNC_JUMP_WIDTH, 143},
    {ISO15765_BS, 52},
    {ISO15765_STMIN, 108, Scale::StMin},
    {BS_TX, 54},
    {STMIN_TX, 110, Scale::StMin},
    {ISO15765_WFT_MAX, 69},
    {N_BR_MIN, 55, Scale::Ms},
    {ISO15765_PAD_VALUE, 63},
    {N_AS_MAX, 50, Scale::Ms},
    {N_AR_MAX, 48, Scale::Ms},
    {N_BS_MAX, 57, Scale::Ms},
    {N_CR_MAX, 79, Scale::Ms},
    {N_CS_MIN, 81, Scale::Ms},
    {CAN_MIXED_FORMAT, 300},
};

// What the CAN FD ISO 15765 modules read besides kIsoTpRules.
constexpr ReaderRule kIsoTpFdExtraRules[] = {
    {ISO15765_PAD_VALUE_2, 63},
    {FD_CAN_DATA_PHASE_RATE, 229},
    {FD_CAN_DATA_PHASE_RATE_GM, 229},
    {FD_ISO15765_TX_DATA_LENGTH, 228, Scale::FdLength},
    {FD_ISO15765_TX_DATA_LENGTH_GM, 228, Scale::FdLength},
    {HS_CAN_TERMINATION, 145},
    {HS_CAN_TERMINATION_GM, 145},
    {FD_ISO15765_N_CR_MAX, 79, Scale::Ms},
    {FD_ISO15765_N_CR_MAX_GM, 79, Scale::Ms},
};

constexpr ReaderRule kCanRules[] = {{LOOPBACK, 148}, {BIT_SAMPLE_POINT, 129}, {SYNC_JUMP_WIDTH, 143}};

// The plain and the GM name of a setting lead to the same cell. Nothing merges them, so a
// configuration holding both sends the cell twice, in the order of the entries.
constexpr ReaderRule kCanFdRules[] = {
    {LOOPBACK, 148},
    {BIT_SAMPLE_POINT, 129},
    {SYNC_JUMP_WIDTH, 143},
    {FD_CAN_DATA_PHASE_RATE, 229},
    {FD_CAN_DATA_PHASE_RATE_GM, 229},
    {HS_CAN_TERMINATION, 145},
    {HS_CAN_TERMINATION_GM, 145},
};

// The P timings count in half milliseconds and the W and T ones in whole milliseconds, so a row
// moved between the groups needs its scale changed. W5_MIN and W0_MIN share cell 232.
constexpr ReaderRule kKLineRules[] = {
    {LOOPBACK, 148},
    {P1_MAX, 96, Scale::HalfMs},
    {P2_MAX, 8, Scale::HalfMs},
    {P3_MIN, 15, Scale::HalfMs},
    {P4_MIN, 99, Scale::HalfMs},
    {P4_MAX, 98, Scale::HalfMs},
    {W1_MAX, 233, Scale::Ms},
    {W2_MAX, 234, Scale::Ms},
    {W3_MAX, 235, Scale::Ms},
    {W4_MIN, 236, Scale::Ms},
    {W5_MIN, 232, Scale::Ms},
    {W0_MIN, 232, Scale::Ms},
    {TIDLE, 238, Scale::Ms},
    {TINIL, 118, Scale::Ms},
    {TWUP, 119, Scale::Ms},
    {FIVE_BAUD_MOD, 35},
    {W4_MAX, 239, Scale::Ms},
};

// The TP2.0 channel's own timing cells; SET_CONFIG sends the same.
constexpr ReaderRule kTp20TimingRules[] = {
    {TP2_0_T_BR_INT, 0x9010, Scale::Ms},
    {TP2_0_T_E, 0x9011, Scale::Ms},
    {TP2_0_MNTC, 0x9012},
    {TP2_0_T_CTA, 0x9013, Scale::TpCta},
    {TP2_0_MNCT, 0x9014},
    {TP2_0_MNTB, 0x9015},
    {TP2_0_MNT, 0x9016},
    {TP2_0_T_WAIT, 0x9017, Scale::Ms},
    {TP2_0_T1, 0x9018, Scale::Ms},
    {TP2_0_T3, 0x9019, Scale::Ms},
};

constexpr ReaderRule kLoopbackRules[] = {{LOOPBACK, 148}};

// The box knows the UART echo-byte timings by their J2534 ids.
constexpr ReaderRule kUebRules[] = {
    {LOOPBACK, 148},
    {UEB_T0_MIN, UEB_T0_MIN, Scale::Ms},
    {UEB_T1_MAX, UEB_T1_MAX, Scale::Ms},
    {UEB_T2_MAX, UEB_T2_MAX, Scale::Ms},
    {UEB_T3_MAX, UEB_T3_MAX, Scale::Ms},
    {UEB_T4_MIN, UEB_T4_MIN, Scale::Ms},
    {UEB_T5_MAX, UEB_T5_MAX, Scale::Ms},
    {UEB_T6_MAX, UEB_T6_MAX, Scale::Ms},
    {UEB_T7_MIN, UEB_T7_MIN, Scale::Ms},
    {UEB_T7_MAX, UEB_T7_MAX, Scale::Ms},
    {UEB_T9_MIN, UEB_T9_MIN, Scale::Ms},
};

constexpr ReaderRule kSciRules[] = {
    {LOOPBACK, 148},          {T1_MAX, 450, Scale::Ms}, {T2_MAX, 452, Scale::Ms},
    {T4_MAX, 456, Scale::Ms}, {T5_MAX, 458, Scale::Ms}, {T3_MAX, 454, Scale::Ms},
};

// Cell ids are reused between tables: 55 is J1939_T1 here but N_BR_MIN in kIsoTpRules. A cell
// therefore only makes sense together with its module, and rows must not be shared across tables
// by id alone.
constexpr ReaderRule kJ1939Rules[] = {
    {LOOPBACK, 148},
    {J1939_T1, 55, Scale::Ms},
    {J1939_T2, 57, Scale::Ms},
    {J1939_T3, 69, Scale::Ms},
    {J1939_T4, 79, Scale::Ms},
    {J1939_BRDCST_MIN_DELAY, 50, Scale::Ms},
    {J1939_CTS_BLOCK_SIZE, 54},
    {kJ1939Param8001, 48},
    {kJ1939Param8003, 63, Scale::Copy, true},
};

// What one module sends at connect: Fixed first, then one cell for each configuration entry that a
// rule matches, then Trailing. ExtraRules is searched after Rules. The spans refer to the constant
// tables above, so a Reader can be copied and returned freely.
struct Reader {
    std::span<const ConfigCell> Fixed{};
    std::span<const ReaderRule> Rules{};
    std::span<const ConfigCell> Trailing{};
    std::span<const ReaderRule> ExtraRules{};
};

// Picks the tables by module code. A code that falls to the default gets an empty Reader, which
// ConnectConfigCells turns into an empty list and PassThruConnect into no configuration request.
Reader ReaderFor(uint8_t moduleCode) {
    switch (static_cast<ModuleCode>(moduleCode)) {
        case ModuleCode::Iso15765Ps:
        case ModuleCode::Iso15765:
        case ModuleCode::SwIso15765Ps:
        case ModuleCode::FtIso15765Ps:
            return {kIsoTpFixed, kIsoTpRules, {}};
        case ModuleCode::CanPs:
        case ModuleCode::Can:
        case ModuleCode::SwCanPs:
        case ModuleCode::FtCanPs:
            return {kCanFixed, kCanRules, {}};
        case ModuleCode::FdCanGm:
        case ModuleCode::FdCan:
            return {kCanFdFixed, kCanFdRules, {}};
        case ModuleCode::FdIso15765Gm:
        case ModuleCode::FdIso15765:
            return {kIsoTpFdFixed, kIsoTpRules, {}, kIsoTpFdExtraRules};
        case ModuleCode::Iso9141:
        case ModuleCode::Iso14230:
        case ModuleCode::HondaDiagH:
            return {{}, kKLineRules, kKLineTrailing};
        case ModuleCode::Tp20:
            // The timing rules sit in ExtraRules so that connect and Tp20TimingCell read the same
            // table and convert alike.
            return {kTp20Fixed, kCanRules, {}, kTp20TimingRules};
        case ModuleCode::GmUart:
        case ModuleCode::J1708:
            return {{}, kLoopbackRules, {}};
        case ModuleCode::UartEchoByte:
            return {{}, kUebRules, {}};
        case ModuleCode::SciAEngine:
        case ModuleCode::SciATrans:
        case ModuleCode::SciBEngine:
        case ModuleCode::SciBTrans:
            return {{}, kSciRules, {}};
        case ModuleCode::J1939:
            return {{}, kJ1939Rules, {}};
        default:  // J1850 (1, 2) and codes without a reader: no configuration request
            return {};
    }
}

// The box value of one configuration entry; false when the entry gives no
// cell.
bool BoxValue(uint8_t moduleCode, const ReaderRule& rule, uint32_t value, uint32_t& boxValue) {
    // Copy and the time scales always give a cell. Only StMin and FdLength can refuse a value, and
    // the caller then skips the entry without an error.
    switch (rule.How) {
        case Scale::Copy:
            boxValue = value;
            return true;
        case Scale::Ms:
            // The product is formed in 64 bits before it is narrowed: 5000000 ms gives 5000000000,
            // which in 32 bits would wrap to 705032704.
            boxValue = Saturated(uint64_t{value} * 1000);
            return true;
        case Scale::HalfMs:
            // The integer division drops an odd half: 55 half milliseconds become 27 and then
            // 27000 microseconds, while 110 become 55000.
            boxValue = Saturated(uint64_t{value / 2} * 1000);
            return true;
        case Scale::TpCta:
            // A setting of 10 ms gives 10000 + 100000 = 110000 microseconds, and 0 still gives
            // 100000.
            boxValue = Saturated(uint64_t{value} * 1000 + 100000);
            return true;
        case Scale::StMin:
        case Scale::FdLength: {
            // An FD length outside 8 to 64 gives no cell at all, so a configured 7 is skipped
            // rather than rounded.
            if (rule.How == Scale::FdLength && (value < 8 || value > 64))
                return false;
            // One rule for these conversions in the whole library.
            SCONFIG config{rule.Parameter, value};
            ConfigCell cell;
            if (!SCONFIGToConfigCell(moduleCode, &config, &cell))
                return false;
            // Only the converted value is taken; the cell id that is sent stays the one in the
            // rule.
            boxValue = cell.Value;
            return true;
        }
    }
    return false;
}

}  // namespace

// Converts a single timing parameter for callers outside connect. False means that the parameter
// has no row, since the scales used in this table accept every value; cell is then left untouched.
// T_CTA with value 10 gives cell 0x9013 with 110000.
bool TransformProtocol::Tp20TimingCell(uint32_t parameter, uint32_t value, ConfigCell& cell) {
    for (const ReaderRule& rule : kTp20TimingRules) {
        uint32_t boxValue = 0;
        if (rule.Parameter == parameter &&
            BoxValue(static_cast<uint8_t>(ModuleCode::Tp20), rule, value, boxValue)) {
            cell = {rule.BoxId, boxValue};
            return true;
        }
    }
    return false;
}

// The configuration cells a connect sends for the module's configuration
// entries, in the order of the entries, after the module's fixed cells.
std::vector<ConfigCell> TransformProtocol::ConnectConfigCells(uint8_t moduleCode,
                                                              const std::vector<ConfigItem>& config,
                                                              uint8_t kLineOnly) {
    // Builds the list in sending order: fixed cells, entries, trailing cells, then the K-line
    // cell. PassThruConnect sends the result in one request, so the list must stay within
    // kMaxConnectCells.
    const Reader reader = ReaderFor(moduleCode);
    std::vector<ConfigCell> cells;
    // Once 100 cells are held, further ones are left out. As cells are added in sending order,
    // those cut are the last in line.
    auto add = [&cells](ConfigCell cell) {
        if (cells.size() < kMaxConnectCells)
            cells.push_back(cell);
    };
    // An empty rule table marks a module without a reader; the empty result tells PassThruConnect
    // to skip the configuration exchange.
    if (reader.Rules.empty())
        return cells;
    for (const ConfigCell& cell : reader.Fixed)
        add(cell);
    // The first match wins, with Rules before ExtraRules. The pointer refers to a constant table
    // and stays valid after the search; null means that the module does not read the parameter.
    auto ruleFor = [&reader](uint32_t parameter) -> const ReaderRule* {
        for (std::span<const ReaderRule> rules : {reader.Rules, reader.ExtraRules}) {
            for (const ReaderRule& rule : rules) {
                if (rule.Parameter == parameter)
                    return &rule;
            }
        }
        return nullptr;
    };
    // Entries without a rule, or whose value gives no cell, are passed over silently. A parameter
    // listed twice yields two cells, in list order.
    for (const ConfigItem& item : config) {
        const ReaderRule* rule = ruleFor(item.Parameter);
        uint32_t value = 0;
        if (rule == nullptr || !BoxValue(moduleCode, *rule, item.Value, value))
            continue;
        add({rule->BoxId, value});
        // A J1939 pad value of 255 thus becomes two cells, {63, 255} and then {64, 1}.
        if (rule->ThenPaddingOn)
            add(kPaddingOnCell);
    }
    for (const ConfigCell& cell : reader.Trailing)
        add(cell);
    // This cell carries the K-line bit that PassThruConnect took from the connect flags, and it
    // comes after the trailing {90, 0}.
    if (IsKLineConnectChannel(moduleCode))
        add({137, kLineOnly});
    return cells;
}

namespace {

// ---- helpers ---------------------------------------------------------------------

void ClearChannelQueues(ProtocolModule* module) {
    // Connect calls this before the channel is opened, and the disconnects call it once the close
    // exchange has worked, so no queued message carries over from one use of a channel number to
    // the next.
    DiagPlatformQueue::ClearLoopbackQueue(module);
    DiagPlatformQueue::ClearSendQueue(module);
    DiagPlatformQueue::ClearResponseQueue(module);
    DiagPlatformQueue::ClearReceiveQueue(module);
    DiagPlatformQueue::ClearPeriodicQueue(module);
    DiagPlatformQueue::ClearRepeatQueue(module);
}

// Decodes a status reply with `decoder`: 0 with the box status, or 0xF003
// when the reply is too short (or nothing can read it).
bool IsHighSpeedCan(uint32_t protocolId) {
    // True for the CAN protocols on the ordinary high-speed pair. The SW and FT protocols are not
    // named here because ClearPinUseFlags tests them separately.
    return protocolId == CAN || protocolId == ISO15765 || protocolId == CAN_PS || protocolId == ISO15765_PS ||
           IsFdCanProtocol(protocolId);
}

// Leaves out plain CAN and ISO15765, which get their default pins during connect.
bool IsPinSelectableCan(uint32_t protocolId) {
    return protocolId != CAN && protocolId != ISO15765 && IsHighSpeedCan(protocolId);
}

// The pins the disconnected channel held are free again.
void ClearPinUseFlags(uint32_t protocolId, uint8_t high, uint8_t low) {
    // The pins come split from the pin word: 0x060E arrives as high 6 and low 14, the pair that
    // this branch frees.
    if (IsHighSpeedCan(protocolId) && high == 6 && low == 14) {
        CanPins614InUse.store(false);
        Pins6And14InUse.store(false);
    }
    if ((protocolId == SW_ISO15765_PS || protocolId == SW_CAN_PS) && high == 1 && low == 0) {
        CanPins614InUse.store(false);
        Pin1InUse.store(false);
    }
    if (protocolId == FT_CAN_PS || protocolId == FT_ISO15765_PS)
        SecondCanInUse.store(false);
    if (IsPinSelectableCan(protocolId) && high != 6 && low != 14)
        SecondCanInUse.store(false);
}

// The caller must hold ChannelSlotMutex. The remaining slots keep the order in which they were
// taken, and a channel that is not listed changes nothing.
void GiveBackChannelSlot(uint8_t channel) {
    std::vector<uint8_t>& slots = ChannelSlots();
    slots.erase(std::remove(slots.begin(), slots.end(), channel), slots.end());
}

}  // namespace

// Drops the library's notes of a session's channels without talking to the box. It takes the slot,
// channel-map and TP connection locks itself, so the caller must hold none of them.
void ForgetSessionChannels() {
    {
        // Each lock is held for its own step only, so no two of them are nested here.
        std::lock_guard<std::mutex> lock(ChannelSlotMutex());
        ChannelSlots().clear();
    }
    EthernetChannelOpen.store(false);
    CanPins614InUse.store(false);
    SecondCanInUse.store(false);
    // ClearConnectTables leaves these two flags alone. If both stayed set, KeepBookkeeping would
    // skip its scan of the channels and would not flag a connect request in the next session.
    Pins6And14InUse.store(false);
    Pin1InUse.store(false);
    ClearConnectTables();
    {
        std::lock_guard<std::mutex> lock(TpConnectionMutex());
        TpConnectionList().clear();
    }
    ForgetFunctMsgLookupTable();
}

// ---- connect -------------------------------------------------------------------------

int32_t TransformProtocol::PassThruConnect(uint32_t protocolId, uint32_t flags, uint32_t baudRate,
                                           uint8_t channel) {
    // Connects in steps that build on each other: prepare the record, open the channel, send its
    // configuration, then pins and baud for protocols with default pins. The first failing step
    // returns its status and the later ones are not tried.
    const uint32_t timeoutMs = BoxExchange::ExchangeTimeoutMs();
    ChannelRecordRef module;
    int32_t status = PrepareConnectModule(channel, protocolId, flags, baudRate, &module);
    if (status != 0)
        return status;
    // Whatever fails from here on, the channel is given up by the caller, so
    // it must not keep a CAN controller slot that no disconnect would free.
    struct SlotGuard {
        uint8_t Channel;
        bool Keep = false;
        // Runs on every return below, even those before AssignCanSlot. Keep turns true only at the
        // very end, when the connect succeeded.
        ~SlotGuard() {
            if (!Keep)
                TransformProtocol::ReleaseCanSlot(Channel);
        }
    } slotGuard{channel};

    const uint8_t moduleCode = module->SubCmd;
    const uint8_t phys = module->PhysicalCode;
    ClearChannelQueues(module);

    // Must come before SetChecksumState and ConnectFlagByte, which both work from flags; otherwise
    // a Honda channel opened with flags 0 would be set up without ISO9141_NO_CHECKSUM.
    if (protocolId == HONDA_DIAGH_PS && flags == 0)
        flags = ISO9141_NO_CHECKSUM;
    SetChecksumState(channel, moduleCode, flags);
    const uint8_t kLineOnly =
        IsKLineConnectChannel(moduleCode) ? (ConnectFlagByte(moduleCode, flags) & 0x01) : 0;

    // One buffer serves all exchanges of this connect: requests are encoded into Buffer and
    // replies are read from Frame, so a reply has to be decoded before the next request is built.
    auto request = std::make_unique<BoxRequest>();
    uint32_t boxStatus = 0;
    uint16_t consumed = 0;

    // Open the channel.
    uint16_t length = module->Codec.SendConnect != nullptr
                          ? module->Codec.SendConnect(request->Buffer, channel, phys, moduleCode)
                          : 0;
    status = Exchange().ExchangeEncoded(module, *request, length, timeoutMs);
    if (status != 0) {
        LOG_PRINT("-- PassThruConnect() Status != J2534_STATUS_NOERROR Status %08x",
                  static_cast<unsigned>(status));
        return status;
    }
    status = BoxExchange::DecodeStatus(module->Codec.RecvConnectResp, request->Frame, boxStatus, consumed);
    if (status != 0)
        return status;
    // Two results are checked after an exchange: status says whether the exchange and decoding
    // worked, boxStatus is the box's own answer. Both must be 0 to go on.
    if (boxStatus != 0)
        return BoxExchange::BoxStatusResult(boxStatus);

    // Its configuration.
    const std::vector<ConfigCell> cells = ConnectConfigCells(moduleCode, module->ConfigList, kLineOnly);
    // This sets the record only; the cells were already built from ConfigList and do not change.
    if (IsFdCanGmModule(moduleCode))
        module->FdDataPhaseRate = kGmFdDataPhaseRate;
    if (!cells.empty()) {
        // The cast cannot lose anything, as ConnectConfigCells returns at most 100 cells.
        const uint16_t count = static_cast<uint16_t>(cells.size());
        length =
            BoxExchange::EncodeConfigRequest(*module, *request, channel, phys, count, cells.data(), count, 1);
        status = Exchange().ExchangeConfigRequest(module, *request, length, timeoutMs, boxStatus, consumed);
        if (status != 0)
            return status;
        if (boxStatus != 0)
            return BoxExchange::BoxStatusResult(boxStatus);
    }

    // Its pins: the pass-thru protocols choose theirs later (J1962_PINS).
    if (protocolId < J1850VPW_PS) {
        const int32_t pins = DefaultJ1962Pins(moduleCode);
        const bool clash = PinsClash(HighPin(pins), LowPin(pins));
        module->Pins = pins;
        // No reader table has a rule for J1962_PINS, so this entry never becomes a configuration
        // cell; the pins travel in their own request below.
        module->ConfigList.push_back({J1962_PINS, static_cast<uint32_t>(pins)});
        if (module->PinsPending != 0) {
            if (clash)
                return ERR_CHANNEL_IN_USE;
            // The slot is assigned before the box hears of the pins. If a later step fails,
            // slotGuard gives it back.
            if (FirmwareAtLeastV2312.load()) {
                status = AssignCanSlot(module);
                if (status != 0) {
                    LOG_PRINT("J2534IOCTLSetConfig failed, Status %08x", static_cast<unsigned>(status));
                    return status;
                }
            }
            // With pins 6 and 14 at 500000 baud this is {kPinsCellId, 0x060E} followed by
            // {kBaudCellId, 500000}.
            const ConfigCell pinsAndBaud[] = {{kPinsCellId, static_cast<uint32_t>(pins)},
                                              {kBaudCellId, baudRate}};
            length = BoxExchange::EncodeConfigRequest(*module, *request, channel, phys, 0, pinsAndBaud, 2, 0);
            status =
                Exchange().ExchangeConfigRequest(module, *request, length, timeoutMs, boxStatus, consumed);
            if (status != 0)
                return status;
            LOG_PRINT("ReValue %08x, Status %08x ", static_cast<unsigned>(consumed),
                      static_cast<unsigned>(boxStatus));
            // From here on the pins count as held, which is what makes a later disconnect send the
            // close request before the release.
            module->PinsPending = 0;
        }
    }

    module->Connected = 1;
    // Earlier non-zero answers have already returned, so boxStatus is either that of the pins
    // request or 0.
    status = BoxExchange::BoxStatusResult(boxStatus);
    slotGuard.Keep = status == 0;
    return status;
}

// ---- disconnect ----------------------------------------------------------------------

namespace {

// The record's state once the box let go of its pins. Calls on other threads
// may be looking at it: the flags are atomic, and the checksum state is
// written under the lock its readers take.
void MarkDisconnected(ProtocolModule& module) {
    // Setting PinsPending again means that a disconnect repeated after a failed release skips the
    // close and goes straight to the release.
    module.PinsPending = 1;
    module.Pins = 0;
    module.Connected = 0;
    // Callers must not already hold the channel-map lock.
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    module.Checksum = ChecksumState{};
}

}  // namespace

// Works in two requests that differ in the encoder's last argument: 0 closes the channel, 1
// releases it. An exchange or decoding failure returns early and leaves the channel number taken,
// so it cannot be handed out while the box may still know it.
int32_t TransformProtocol::PassThruDisconnect(uint32_t protocolId, uint8_t channel) {
    LOG_PRINT("-- PassThruDisconnect() --");
    const uint32_t timeoutMs = BoxExchange::ExchangeTimeoutMs();
    ChannelRecordRef module = GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    // Pins and the pending state are read now because MarkDisconnected and Reset overwrite them
    // before ClearPinUseFlags needs them.
    const bool heldPins = module->PinsPending == 0;
    const uint8_t high = HighPin(module->Pins);
    const uint8_t low = LowPin(module->Pins);
    const uint8_t phys = module->PhysicalCode;

    if (protocolId == TP2_0_PS) {
        // Every connection goes, those of other TP2.0 channels too.
        std::vector<TpConnection> connections;
        {
            // The swap empties the shared list in one step, and the lock is released before the
            // filters are stopped, so TP20_StopMsgFilter does not run under it.
            std::lock_guard<std::mutex> lock(TpConnectionMutex());
            connections.swap(TpConnectionList());
        }
        for (const TpConnection& connection : connections) {
            TP20_StopMsgFilter(channel, connection.BoxFilterId);
        }
    } else if (protocolId == J1939_PS) {
        module->J1939AddressTable.clear();
    }

    auto request = std::make_unique<BoxRequest>();
    uint32_t boxStatus = 0;
    uint16_t consumed = 0;
    int32_t status = 0;

    // Close: only a channel whose pins reached the box has anything to close.
    if (heldPins) {
        const uint16_t length = module->Codec.SendDisconnect != nullptr
                                    ? module->Codec.SendDisconnect(request->Buffer, channel, phys, 0)
                                    : 0;
        status = Exchange().ExchangeEncoded(module, *request, length, timeoutMs);
        if (status != 0) {
            LOG_PRINT("-- PassThruDisconnect() J2534_STATUS_ERROR status is %d --", static_cast<int>(status));
            return status;
        }
        // The queues are emptied only after the close exchange worked; a channel whose close
        // failed keeps its messages.
        ClearChannelQueues(module);
        status =
            BoxExchange::DecodeStatus(module->Codec.RecvDisconnectResp, request->Frame, boxStatus, consumed);
        if (status != 0)
            return status;
        LOG_PRINT("ReValue %08x, Status %08x", static_cast<unsigned>(consumed),
                  static_cast<unsigned>(boxStatus));
        MarkDisconnected(*module);
    }

    // Release.
    const uint16_t length = module->Codec.SendDisconnect != nullptr
                                ? module->Codec.SendDisconnect(request->Buffer, channel, phys, 1)
                                : 0;
    status = Exchange().ExchangeEncoded(module, *request, length, timeoutMs);
    if (status != 0) {
        LOG_PRINT("-- PassThruDisconnect() J2534_STATUS_ERROR status is %d --", static_cast<int>(status));
        return status;
    }
    status = BoxExchange::DecodeStatus(module->Codec.RecvDisconnectResp, request->Frame, boxStatus, consumed);
    if (status != 0)
        return status;

    {
        // The slot and the record are cleared under one lock. PassThruConnect runs with the same
        // mutex held, so no connect can take the number while its record is still being reset.
        std::lock_guard<std::mutex> lock(ChannelSlotMutex());
        GiveBackChannelSlot(channel);
        module->Reset();
    }

    const int32_t result = BoxExchange::BoxStatusResult(boxStatus);
    // A channel whose pins never reached the box must not clear these flags, since they may stand
    // for another channel on the same pins.
    if (result == 0 && heldPins)
        ClearPinUseFlags(protocolId, high, low);
    return result;
}

// A shorter disconnect: it does not decode the box's replies, reset the record or clear the pin
// flags. The module code is only logged, and the channel number alone decides what is closed. With
// pins pending and no slot in use it sends nothing and returns 0.
int32_t TransformProtocol::DisconnectBySubCmd(uint8_t moduleCode, uint8_t channel) {
    const uint32_t timeoutMs = BoxExchange::ExchangeTimeoutMs();
    ChannelRecordRef module = GetModuleByChannel(channel);
    if (module == nullptr) {
        LOG_PRINT("[error]Common == NULL");
        return kStatusNoModule;
    }
    LOG_PRINT("DisconnectBySubCmd SubCmd is 0x%08x Common->Module.SubCmd is %08x ",
              static_cast<unsigned>(moduleCode), static_cast<unsigned>(module->SubCmd));
    const uint8_t phys = module->PhysicalCode;
    auto request = std::make_unique<BoxRequest>();
    int32_t status = 0;

    if (module->PinsPending == 0) {
        const uint16_t length = module->Codec.SendDisconnect != nullptr
                                    ? module->Codec.SendDisconnect(request->Buffer, channel, phys, 0)
                                    : 0;
        if (length > kRequestBufferSize) {
            LOG_PRINT("[error]Length=%d", static_cast<int>(length));
            return kStatusEncodeFailed;
        }
        status = Exchange().ExchangeEncoded(module, *request, length, timeoutMs);
        if (status != 0) {
            LOG_PRINT("[error]-- PassThruDisconnect() J2534_STATUS_ERROR status is %d --",
                      static_cast<int>(status));
            return status;
        }
        ClearChannelQueues(module);
        MarkDisconnected(*module);
    }

    // Asks whether the library has any slot in use, not whether this channel has one. The lock is
    // dropped before the exchange and taken again to give the slot back.
    bool slotsInUse = false;
    {
        std::lock_guard<std::mutex> lock(ChannelSlotMutex());
        slotsInUse = !ChannelSlots().empty();
    }
    if (slotsInUse) {
        const uint16_t length = module->Codec.SendDisconnect != nullptr
                                    ? module->Codec.SendDisconnect(request->Buffer, channel, phys, 1)
                                    : 0;
        status = Exchange().ExchangeEncoded(module, *request, length, timeoutMs);
        if (status != 0) {
            LOG_PRINT("-- PassThruDisconnect() J2534_STATUS_ERROR status is %d --", static_cast<int>(status));
        } else {
            // Reached only when the release exchange worked; otherwise the slot stays listed and
            // the failing status is returned.
            std::lock_guard<std::mutex> lock(ChannelSlotMutex());
            GiveBackChannelSlot(channel);
        }
    }
    return status;
}

}  // namespace pelloran32
