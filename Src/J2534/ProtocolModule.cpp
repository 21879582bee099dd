/*
 * Keeps the records of the open channels in one locked map and holds the fixed tables that
 * describe each kind of channel. A J2534 protocol id is first turned into a module code, and that
 * code then selects the physical code, the default pins word and the starting configuration.
 * Lookups and pin checks lock the map themselves, and a lookup hands back a shared owner, so a
 * record can outlive its removal from the map. The table functions touch no channel state and need
 * no lock.
 */
#include "Src/J2534/ProtocolModule.h"

#include "Src/J2534/DiagPlatformQueue.h"
#include "j2534/j2534_v0404.h"
#include "common/LoadLifetime.h"

namespace pelloran32 {

// The queues are emptied in the destructor body because the SyncQueue members still exist here;
// they are destroyed only after the body ends.
ProtocolModule::~ProtocolModule() {
    DiagPlatformQueue::ClearLoopbackQueue(this);
    DiagPlatformQueue::ClearSendQueue(this);
    DiagPlatformQueue::ClearReceiveQueue(this);
    DiagPlatformQueue::ClearResponseQueue(this);
    DiagPlatformQueue::ClearPeriodicQueue(this);
    DiagPlatformQueue::ClearRepeatQueue(this);
}

// The six queues, TxFailed and OwnerEngine also keep their contents. SubCmd and ModuleCode go to
// 0, so a record must be given its module code again before it is used for another channel.
void ProtocolModule::Reset() {
    SubCmd = 0;
    ProtocolID = 0;
    PhysicalCode = 0;
    // Inside the struct this name means the field, not the enum of the same name that the tables
    // below use.
    ModuleCode = 0;
    ChannelNumber = 0;
    ConnectFlags = 0;
    BaudRate = 0;
    FilterCounter = 0;
    ClaimState.store(0);
    LoopbackFlag.store(0);
    LastTxFlagByte = 0;
    FdFlag = 0;
    FdDataPhaseRate = 0;
    RawCanWrite = 0;
    {
        // TxDone changes under the same mutex the receive thread sets it under, which keeps the
        // two writes in order. The braces let the lock go before the rest of the record is
        // cleared.
        std::lock_guard<std::mutex> lock(TxDoneMutex);
        TxDone = 0;
    }
    Codec.RecvError = nullptr;
    // -1 rather than 0, because HighPin and LowPin then give 0xFF, which matches no real pin in
    // PinsClash. A 0 would match every pins word with an empty low byte, such as 0x0100.
    Pins = -1;
    PinsPending = 1;
    ConfigList.clear();
    FilterTable.clear();
    J1939AddressTable.clear();
}

// The local static is built on the first call, and C++ guarantees that threads racing on that call
// all get the same mutex.
std::mutex& ChannelMapMutex() {
    // Freed at the end of the unload hook, which still walks the map after the process's
    // static destructors ran.
    static auto* mutex = common::FreeAtUnload(new std::mutex());
    return *mutex;
}

// Takes no lock itself: the reference is to the live map, so the caller must hold
// ChannelMapMutex() for as long as it uses the reference or an iterator from it.
std::map<uint8_t, std::shared_ptr<ProtocolModule>>& ChannelMap() {
    static auto* map = common::FreeAtUnload(new std::map<uint8_t, std::shared_ptr<ProtocolModule>>());
    return *map;
}

ChannelRecordRef FindChannelRecord(uint8_t channel) {
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    // Uses find and not operator[], which would insert an empty record for an unknown channel.
    auto found = ChannelMap().find(channel);
    // The holder is copied from the map before the lock is released, so the record cannot be freed
    // between the lookup and the return.
    return found == ChannelMap().end() ? ChannelRecordRef() : ChannelRecordRef(found->second);
}

// The check knows nothing of who asks: a record already in the map with these pins counts as a
// clash, even the caller's own. Callers should pass assigned pins, since 0xFF would match a record
// whose Pins is still -1.
bool PinsClash(uint8_t high, uint8_t low) {
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    for (const auto& [channel, record] : ChannelMap()) {
        // An entry may hold an empty pointer, and the pins are read through it just below.
        if (record == nullptr)
            continue;
        const uint8_t h = HighPin(record->Pins);
        const uint8_t l = LowPin(record->Pins);
        // Pins are compared crosswise too, since a pin is taken whichever position it has. With
        // 0x060E in the map, a request for 14 and 7 clashes because its first pin equals the
        // record's second.
        if (h == high || h == low || l == high || l == low)
            return true;
    }
    return false;
}

// Shared holders do not block one another, so several threads can use records at once; only the
// exclusive holder has to wait for them all.
std::shared_mutex& ChannelRecordsLifetimeMutex() {
    static auto* mutex = common::FreeAtUnload(new std::shared_mutex());
    return *mutex;
}

namespace {

struct ProtocolRow {
    uint32_t ProtocolID;
    ModuleCode Module;
};

// Several ids may share a module. The pin-selectable J1850, ISO 9141 and ISO 14230 ids use the
// plain module, while CAN and CAN_PS need separate ones because their default pins differ (0x060E
// and 0x030B). ISO15765_LOGICAL has no row and so yields 0.
constexpr ProtocolRow kProtocolRows[] = {
    {J1850VPW, ModuleCode::J1850Vpw},
    {J1850VPW_PS, ModuleCode::J1850Vpw},
    {J1850PWM, ModuleCode::J1850Pwm},
    {J1850PWM_PS, ModuleCode::J1850Pwm},
    {ISO9141, ModuleCode::Iso9141},
    {ISO9141_PS, ModuleCode::Iso9141},
    {ISO14230, ModuleCode::Iso14230},
    {ISO14230_PS, ModuleCode::Iso14230},
    {CAN, ModuleCode::Can},
    {ISO15765, ModuleCode::Iso15765},
    {SCI_A_ENGINE, ModuleCode::SciAEngine},
    {J2610_PS, ModuleCode::SciAEngine},
    {SCI_A_TRANS, ModuleCode::SciATrans},
    {SCI_B_ENGINE, ModuleCode::SciBEngine},
    {SCI_B_TRANS, ModuleCode::SciBTrans},
    {CAN_PS, ModuleCode::CanPs},
    {ISO15765_PS, ModuleCode::Iso15765Ps},
    {SW_ISO15765_PS, ModuleCode::SwIso15765Ps},
    {SW_CAN_PS, ModuleCode::SwCanPs},
    {GM_UART_PS, ModuleCode::GmUart},
    {UART_ECHO_BYTE_PS, ModuleCode::UartEchoByte},
    {HONDA_DIAGH_PS, ModuleCode::HondaDiagH},
    {J1939_PS, ModuleCode::J1939},
    {J1708_PS, ModuleCode::J1708},
    {TP2_0_PS, ModuleCode::Tp20},
    {FT_CAN_PS, ModuleCode::FtCanPs},
    {FT_ISO15765_PS, ModuleCode::FtIso15765Ps},
    {FD_CAN_PS, ModuleCode::FdCan},
    {FD_ISO15765_PS, ModuleCode::FdIso15765},
    {FD_ISO15765_PS_GM, ModuleCode::FdIso15765Gm},
    {FD_CAN_PS_GM, ModuleCode::FdCanGm},
};

using Cells = std::vector<ConfigItem>;

// The head is taken by value, so a shared static list passed in is copied and stays unchanged.
Cells Append(Cells head, std::initializer_list<ConfigItem> tail) {
    head.insert(head.end(), tail);
    return head;
}

const Cells& CanCells() {
    static const Cells cells = {{LOOPBACK, 0}, {BIT_SAMPLE_POINT, 80}, {SYNC_JUMP_WIDTH, 15}};
    return cells;
}

// The ISO 15765 list up to CAN_MIXED_FORMAT.
const Cells& IsoHeadCells() {
    // Kept apart from the timings because the single-wire ISO 15765 list puts its own three
    // parameters between the two parts.
    static const Cells cells = Append(CanCells(), {{ISO15765_BS, 0},
                                                   {ISO15765_STMIN, 0},
                                                   {BS_TX, 0xFFFF},
                                                   {STMIN_TX, 0xFFFF},
                                                   {ISO15765_WFT_MAX, 0},
                                                   {CAN_MIXED_FORMAT, 0}});
    return cells;
}

// The network-layer timings that end the ISO 15765 lists.
const Cells& IsoTimingCells() {
    static const Cells cells = {{N_AR_MAX, 1000}, {N_AS_MAX, 1000}, {N_BR_MIN, 0},
                                {N_BS_MAX, 1000}, {N_CR_MAX, 1000}, {N_CS_MIN, 0}};
    return cells;
}

// The ISO 15765 list up to N_CS_MIN.
const Cells& IsoUpToNCsMin() {
    // The lambda runs once, on first use, and extends a copy of the head: 9 entries plus 6 timings
    // make 15.
    static const Cells cells = [] {
        Cells all = IsoHeadCells();
        all.insert(all.end(), IsoTimingCells().begin(), IsoTimingCells().end());
        return all;
    }();
    return cells;
}

// Only the fourteenth parameter varies between the K-line modules; its value is 300 in either
// case.
Cells KLineCells(uint32_t wakeParameter) {
    return {{LOOPBACK, 0}, {P1_MIN, 0},  {P1_MAX, 40}, {P2_MIN, 0},          {P2_MAX, 100},
            {P3_MIN, 110}, {P4_MAX, 40}, {P4_MIN, 10}, {W1_MAX, 300},        {W2_MAX, 20},
            {W3_MAX, 20},  {W4_MIN, 25}, {W4_MAX, 50}, {wakeParameter, 300}, {TIDLE, 300},
            {TINIL, 25},   {TWUP, 50},   {PARITY, 0},  {DATA_BITS, 0},       {FIVE_BAUD_MOD, 0}};
}

// Parameters of the J1939 reader that have no J2534 name.
constexpr uint32_t kJ1939Param8002 = 0xF0008002;
constexpr uint32_t kJ1939Param8001 = 0xF0008001;
constexpr uint32_t kJ1939Param8003 = 0xF0008003;
constexpr uint32_t kJ1939Param8050 = 0x8050;

}  // namespace

// The first matching row wins, so an id should appear only once. Since 0 reports an unknown id, no
// row may map to a module code of 0.
uint8_t ModuleCodeForProtocol(uint32_t protocolId) {
    for (const ProtocolRow& row : kProtocolRows) {
        if (row.ProtocolID == protocolId)
            return static_cast<uint8_t>(row.Module);
    }
    return 0;
}

// All twelve CAN and ISO 15765 modules share code 4, so the physical code cannot tell classic CAN
// from CAN FD. J1939 and Tp20 have codes of their own although they share the default pins of
// plain CAN.
uint8_t PhysicalCodeForModule(uint8_t moduleCode) {
    switch (static_cast<ModuleCode>(moduleCode)) {
        case ModuleCode::J1850Pwm:
            return 1;
        case ModuleCode::J1850Vpw:
            return 2;
        case ModuleCode::CanPs:
        case ModuleCode::Iso15765Ps:
        case ModuleCode::Can:
        case ModuleCode::Iso15765:
        case ModuleCode::SwCanPs:
        case ModuleCode::SwIso15765Ps:
        case ModuleCode::FtCanPs:
        case ModuleCode::FtIso15765Ps:
        case ModuleCode::FdCanGm:
        case ModuleCode::FdIso15765Gm:
        case ModuleCode::FdCan:
        case ModuleCode::FdIso15765:
            return 4;
        case ModuleCode::Iso9141:
            return 5;
        case ModuleCode::Iso14230:
            return 6;
        case ModuleCode::SciAEngine:
            return 7;
        case ModuleCode::SciATrans:
            return 8;
        case ModuleCode::SciBEngine:
            return 9;
        case ModuleCode::SciBTrans:
            return 10;
        case ModuleCode::GmUart:
            return 11;
        case ModuleCode::J1708:
            return 25;
        case ModuleCode::J1939:
            return 14;
        case ModuleCode::UartEchoByte:
            return 15;
        case ModuleCode::HondaDiagH:
            return 16;
        case ModuleCode::Tp20:
            return 17;
        default:
            return 0;
    }
}

// Each byte is a pin number in hex: 0x060E is pins 6 and 14, and 0x020A is pins 2 and 10. A low
// byte of 0 means there is no second pin, as in 0x0100.
int32_t DefaultPinsForModule(uint8_t moduleCode) {
    switch (static_cast<ModuleCode>(moduleCode)) {
        case ModuleCode::J1850Pwm:
            return 0x020A;
        case ModuleCode::J1850Vpw:
            return 0x0200;
        case ModuleCode::CanPs:
        case ModuleCode::Iso15765Ps:
        case ModuleCode::SpareCan7:
        case ModuleCode::SpareIso15765_8:
        case ModuleCode::FtCanPs:
        case ModuleCode::FtIso15765Ps:
            return 0x030B;
        case ModuleCode::Can:
        case ModuleCode::Iso15765:
        case ModuleCode::SpareCan9:
        case ModuleCode::SpareIso15765_10:
        case ModuleCode::J1939:
        case ModuleCode::Tp20:
        case ModuleCode::FdCanGm:
        case ModuleCode::FdIso15765Gm:
        case ModuleCode::FdCan:
        case ModuleCode::FdIso15765:
            return 0x060E;
        case ModuleCode::SwCanPs:
        case ModuleCode::SwIso15765Ps:
        case ModuleCode::HondaDiagH:
            return 0x0100;
        case ModuleCode::Iso9141:
        case ModuleCode::Iso14230:
            return 0x070F;
        case ModuleCode::SciBTrans:
            return 0x090F;
        case ModuleCode::SciAEngine:
            // Pin 7 is the second pin of three of the four SCI modules, so any two of those on
            // default pins clash in PinsClash.
            return 0x0607;
        case ModuleCode::SciATrans:
            return 0x0E07;
        case ModuleCode::SciBEngine:
            return 0x0C07;
        case ModuleCode::GmUart:
            return 0x0901;
        case ModuleCode::J1708:
        case ModuleCode::Spare23:
            return 0x0C0D;
        default:
            // UartEchoByte ends up here too. The 0 is not the unassigned mark -1: it splits into
            // two pin bytes of 0.
            return 0;  // 0, 25, 28-250, 255
    }
}

// The list is returned by value, so a channel can change its own values without touching the
// shared static lists.
std::vector<ConfigItem> DefaultConfigForModule(uint8_t moduleCode) {
    switch (static_cast<ModuleCode>(moduleCode)) {
        case ModuleCode::CanPs:
        case ModuleCode::Can:
        case ModuleCode::FtCanPs:
            return CanCells();
        case ModuleCode::Iso15765Ps:
        case ModuleCode::Iso15765:
        case ModuleCode::FtIso15765Ps:
            return Append(IsoUpToNCsMin(), {{ISO15765_PAD_VALUE, 0}});
        case ModuleCode::SwCanPs:
            return Append(
                CanCells(),
                {{SW_CAN_HS_DATA_RATE, 83333}, {SW_CAN_SPEEDCHANGE_ENABLE, 0}, {SW_CAN_RES_SWITCH, 0}});
        case ModuleCode::SwIso15765Ps: {
            // Built in steps to keep the order: 9 head entries, 3 single-wire ones, 6 timings,
            // then the pad value, 19 in all.
            Cells cells = Append(
                IsoHeadCells(),
                {{SW_CAN_HS_DATA_RATE, 83333}, {SW_CAN_SPEEDCHANGE_ENABLE, 0}, {SW_CAN_RES_SWITCH, 0}});
            cells.insert(cells.end(), IsoTimingCells().begin(), IsoTimingCells().end());
            cells.push_back({ISO15765_PAD_VALUE, 0});
            return cells;
        }
        case ModuleCode::Iso9141:
        case ModuleCode::HondaDiagH:
            // Differs from the ISO 14230 list only in the wake parameter, W0_MIN here and W5_MIN
            // there.
            return KLineCells(W0_MIN);
        case ModuleCode::Iso14230:
            return KLineCells(W5_MIN);
        case ModuleCode::SciAEngine:
        case ModuleCode::SciATrans:
        case ModuleCode::SciBEngine:
        case ModuleCode::SciBTrans:
            return {{LOOPBACK, 0}, {T1_MAX, 20}, {T2_MAX, 100}, {T3_MAX, 50}, {T4_MAX, 20}, {T5_MAX, 100}};
        case ModuleCode::J1939:
            // LOOPBACK is ninth here, not first as in the other lists, so find a parameter by its
            // id and not by its position.
            return {{kJ1939Param8002, 1},  {J1939_T1, 750},      {J1939_T2, 1250},
                    {J1939_T3, 1250},      {J1939_T4, 1050},     {J1939_BRDCST_MIN_DELAY, 50},
                    {kJ1939Param8050, 0},  {kJ1939Param8001, 1}, {LOOPBACK, 0},
                    {kJ1939Param8003, 255}};
        case ModuleCode::UartEchoByte:
            return {{LOOPBACK, 0},     {UEB_T0_MIN, 10}, {UEB_T1_MAX, 400},  {UEB_T2_MAX, 200},
                    {UEB_T3_MAX, 200}, {UEB_T4_MIN, 1},  {UEB_T5_MAX, 1000}, {UEB_T6_MAX, 200},
                    {UEB_T7_MIN, 1},   {UEB_T7_MAX, 40}, {UEB_T9_MIN, 1}};
        case ModuleCode::Tp20:
            return Append(CanCells(), {{TP2_0_T_BR_INT, 20},
                                       {TP2_0_T_E, 100},
                                       {TP2_0_MNTC, 10},
                                       {TP2_0_T_CTA, 1000},
                                       {TP2_0_MNCT, 5},
                                       {TP2_0_MNTB, 5},
                                       {TP2_0_MNT, 2},
                                       {TP2_0_T_WAIT, 100},
                                       {TP2_0_T1, 100},
                                       {TP2_0_T3, 0},
                                       {TP2_0_IDENTIFER, 0},
                                       {TP2_0_RXIDPASSIVE, 0}});
        case ModuleCode::FdCanGm:
            return Append(
                CanCells(),
                {{FD_CAN_DATA_PHASE_RATE_GM, 2000000}, {HS_CAN_TERMINATION_GM, 0}, {CAN_FD_TYPE, 0}});
        case ModuleCode::FdIso15765Gm:
            // The shared part already holds N_CR_MAX at 1000; the GM parameter with 150 is a
            // separate entry and does not replace it. The pad value starts at 204 (0xCC), where
            // the other ISO 15765 lists start at 0.
            return Append(IsoUpToNCsMin(), {{FD_CAN_DATA_PHASE_RATE_GM, 2000000},
                                            {FD_ISO15765_TX_DATA_LENGTH_GM, 8},
                                            {HS_CAN_TERMINATION_GM, 0},
                                            {FD_ISO15765_N_CR_MAX_GM, 150},
                                            {CAN_FD_TYPE, 0},
                                            {ISO15765_PAD_VALUE, 204}});
        case ModuleCode::FdCan:
            return Append(CanCells(), {{FD_CAN_DATA_PHASE_RATE, 0}, {HS_CAN_TERMINATION, 0}});
        case ModuleCode::FdIso15765:
            // Unlike the GM list, the data phase rate starts at 0 and the transmit data length at
            // 64 instead of 8. Both pad parameters are present, with ISO15765_PAD_VALUE last as in
            // the other ISO 15765 lists.
            return Append(IsoUpToNCsMin(), {{FD_CAN_DATA_PHASE_RATE, 0},
                                            {FD_ISO15765_TX_DATA_LENGTH, 64},
                                            {HS_CAN_TERMINATION, 0},
                                            {FD_ISO15765_N_CR_MAX, 1000},
                                            {ISO15765_PAD_VALUE_2, 0},
                                            {ISO15765_PAD_VALUE, 0}});
        default:
            // Modules without a list of their own, such as J1850 and GmUart, and unknown codes
            // still get LOOPBACK, so the result is never empty.
            return {{LOOPBACK, 0}};
    }
}

}  // namespace pelloran32
