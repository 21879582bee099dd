#include "Src/J2534/ProtocolModule.h"

#include "Src/J2534/DiagPlatformQueue.h"
#include "j2534/j2534_v0404.h"
#include "common/LoadLifetime.h"

namespace pelloran32 {

ProtocolModule::~ProtocolModule() {
    DiagPlatformQueue::ClearLoopbackQueue(this);
    DiagPlatformQueue::ClearSendQueue(this);
    DiagPlatformQueue::ClearReceiveQueue(this);
    DiagPlatformQueue::ClearResponseQueue(this);
    DiagPlatformQueue::ClearPeriodicQueue(this);
    DiagPlatformQueue::ClearRepeatQueue(this);
}

void ProtocolModule::Reset() {
    SubCmd = 0;
    ProtocolID = 0;
    PhysicalCode = 0;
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
        std::lock_guard<std::mutex> lock(TxDoneMutex);
        TxDone = 0;
    }
    Codec.RecvError = nullptr;
    Pins = -1;
    PinsPending = 1;
    ConfigList.clear();
    FilterTable.clear();
    J1939AddressTable.clear();
}

std::mutex& ChannelMapMutex() {
    // Freed at the end of the unload hook, which still walks the map after the process's
    // static destructors ran.
    static auto* mutex = common::FreeAtUnload(new std::mutex());
    return *mutex;
}

std::map<uint8_t, std::shared_ptr<ProtocolModule>>& ChannelMap() {
    static auto* map = common::FreeAtUnload(new std::map<uint8_t, std::shared_ptr<ProtocolModule>>());
    return *map;
}

std::shared_mutex& ChannelRecordsLifetimeMutex() {
    static auto* mutex = common::FreeAtUnload(new std::shared_mutex());
    return *mutex;
}

namespace {

struct ProtocolRow {
    uint32_t ProtocolID;
    uint8_t ModuleCode;
};

constexpr ProtocolRow kProtocolRows[] = {
    {J1850VPW, 2},          {J1850VPW_PS, 2},       {J1850PWM, 1},         {J1850PWM_PS, 1},
    {ISO9141, 15},          {ISO9141_PS, 15},       {ISO14230, 16},        {ISO14230_PS, 16},
    {CAN, 5},               {ISO15765, 6},          {SCI_A_ENGINE, 17},    {J2610_PS, 17},
    {SCI_A_TRANS, 18},      {SCI_B_ENGINE, 19},     {SCI_B_TRANS, 20},     {CAN_PS, 3},
    {ISO15765_PS, 4},       {SW_ISO15765_PS, 12},   {SW_CAN_PS, 11},       {GM_UART_PS, 21},
    {UART_ECHO_BYTE_PS, 25}, {HONDA_DIAGH_PS, 26},  {J1939_PS, 24},        {J1708_PS, 22},
    {TP2_0_PS, 27},         {FT_CAN_PS, 13},        {FT_ISO15765_PS, 14},  {FD_CAN_PS, 253},
    {FD_ISO15765_PS, 254},  {FD_ISO15765_PS_GM, 252}, {FD_CAN_PS_GM, 251},
};

using Cells = std::vector<ConfigItem>;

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
    static const Cells cells = [] {
        Cells all = IsoHeadCells();
        all.insert(all.end(), IsoTimingCells().begin(), IsoTimingCells().end());
        return all;
    }();
    return cells;
}

Cells KLineCells(uint32_t wakeParameter) {
    return {{LOOPBACK, 0},   {P1_MIN, 0},   {P1_MAX, 40},  {P2_MIN, 0},   {P2_MAX, 100},
            {P3_MIN, 110},   {P4_MAX, 40},  {P4_MIN, 10},  {W1_MAX, 300}, {W2_MAX, 20},
            {W3_MAX, 20},    {W4_MIN, 25},  {W4_MAX, 50},  {wakeParameter, 300}, {TIDLE, 300},
            {TINIL, 25},     {TWUP, 50},    {PARITY, 0},   {DATA_BITS, 0}, {FIVE_BAUD_MOD, 0}};
}

// Parameters of the J1939 reader that have no J2534 name.
constexpr uint32_t kJ1939Param8002 = 0xF0008002;
constexpr uint32_t kJ1939Param8001 = 0xF0008001;
constexpr uint32_t kJ1939Param8003 = 0xF0008003;
constexpr uint32_t kJ1939Param8050 = 0x8050;

}  // namespace

uint8_t ModuleCodeForProtocol(uint32_t protocolId) {
    for (const ProtocolRow& row : kProtocolRows) {
        if (row.ProtocolID == protocolId) return row.ModuleCode;
    }
    return 0;
}

uint8_t PhysicalCodeForModule(uint8_t moduleCode) {
    switch (moduleCode) {
        case 1: return 1;
        case 2: return 2;
        case 3: case 4: case 5: case 6: case 11: case 12: case 13: case 14:
        case 251: case 252: case 253: case 254: return 4;
        case 15: return 5;
        case 16: return 6;
        case 17: return 7;
        case 18: return 8;
        case 19: return 9;
        case 20: return 10;
        case 21: return 11;
        case 22: return 25;
        case 24: return 14;
        case 25: return 15;
        case 26: return 16;
        case 27: return 17;
        default: return 0;
    }
}

int32_t DefaultPinsForModule(uint8_t moduleCode) {
    switch (moduleCode) {
        case 1: return 0x020A;
        case 2: return 0x0200;
        case 3: case 4: case 7: case 8: case 13: case 14: return 0x030B;
        case 5: case 6: case 9: case 10: case 24: case 27:
        case 251: case 252: case 253: case 254: return 0x060E;
        case 11: case 12: case 26: return 0x0100;
        case 15: case 16: return 0x070F;
        case 20: return 0x090F;
        case 17: return 0x0607;
        case 18: return 0x0E07;
        case 19: return 0x0C07;
        case 21: return 0x0901;
        case 22: case 23: return 0x0C0D;
        default: return 0;  // 0, 25, 28-250, 255
    }
}

std::vector<ConfigItem> DefaultConfigForModule(uint8_t moduleCode) {
    switch (moduleCode) {
        case 3: case 5: case 13:
            return CanCells();
        case 4: case 6: case 14:
            return Append(IsoUpToNCsMin(), {{ISO15765_PAD_VALUE, 0}});
        case 11:
            return Append(CanCells(), {{SW_CAN_HS_DATA_RATE, 83333}, {SW_CAN_SPEEDCHANGE_ENABLE, 0},
                                       {SW_CAN_RES_SWITCH, 0}});
        case 12: {
            Cells cells = Append(IsoHeadCells(), {{SW_CAN_HS_DATA_RATE, 83333}, {SW_CAN_SPEEDCHANGE_ENABLE, 0},
                                                  {SW_CAN_RES_SWITCH, 0}});
            cells.insert(cells.end(), IsoTimingCells().begin(), IsoTimingCells().end());
            cells.push_back({ISO15765_PAD_VALUE, 0});
            return cells;
        }
        case 15: case 26:
            return KLineCells(W0_MIN);
        case 16:
            return KLineCells(W5_MIN);
        case 17: case 18: case 19: case 20:
            return {{LOOPBACK, 0}, {T1_MAX, 20}, {T2_MAX, 100}, {T3_MAX, 50}, {T4_MAX, 20}, {T5_MAX, 100}};
        case 24:
            return {{kJ1939Param8002, 1}, {J1939_T1, 750},  {J1939_T2, 1250},        {J1939_T3, 1250},
                    {J1939_T4, 1050},      {J1939_BRDCST_MIN_DELAY, 50}, {kJ1939Param8050, 0},
                    {kJ1939Param8001, 1},  {LOOPBACK, 0},   {kJ1939Param8003, 255}};
        case 25:
            return {{LOOPBACK, 0},      {UEB_T0_MIN, 10},  {UEB_T1_MAX, 400}, {UEB_T2_MAX, 200},
                    {UEB_T3_MAX, 200},  {UEB_T4_MIN, 1},   {UEB_T5_MAX, 1000}, {UEB_T6_MAX, 200},
                    {UEB_T7_MIN, 1},    {UEB_T7_MAX, 40},  {UEB_T9_MIN, 1}};
        case 27:
            return Append(CanCells(), {{TP2_0_T_BR_INT, 20}, {TP2_0_T_E, 100},     {TP2_0_MNTC, 10},
                                       {TP2_0_T_CTA, 1000},  {TP2_0_MNCT, 5},      {TP2_0_MNTB, 5},
                                       {TP2_0_MNT, 2},       {TP2_0_T_WAIT, 100},  {TP2_0_T1, 100},
                                       {TP2_0_T3, 0},        {TP2_0_IDENTIFER, 0}, {TP2_0_RXIDPASSIVE, 0}});
        case 251:
            return Append(CanCells(), {{FD_CAN_DATA_PHASE_RATE_GM, 2000000}, {HS_CAN_TERMINATION_GM, 0},
                                       {CAN_FD_TYPE, 0}});
        case 252:
            return Append(IsoUpToNCsMin(), {{FD_CAN_DATA_PHASE_RATE_GM, 2000000},
                                            {FD_ISO15765_TX_DATA_LENGTH_GM, 8},
                                            {HS_CAN_TERMINATION_GM, 0},
                                            {FD_ISO15765_N_CR_MAX_GM, 150},
                                            {CAN_FD_TYPE, 0},
                                            {ISO15765_PAD_VALUE, 204}});
        case 253:
            return Append(CanCells(), {{FD_CAN_DATA_PHASE_RATE, 0}, {HS_CAN_TERMINATION, 0}});
        case 254:
            return Append(IsoUpToNCsMin(), {{FD_CAN_DATA_PHASE_RATE, 0},
                                            {FD_ISO15765_TX_DATA_LENGTH, 64},
                                            {HS_CAN_TERMINATION, 0},
                                            {FD_ISO15765_N_CR_MAX, 1000},
                                            {ISO15765_PAD_VALUE_2, 0},
                                            {ISO15765_PAD_VALUE, 0}});
        default:
            return {{LOOPBACK, 0}};
    }
}

bool IsIso15765ModuleCode(uint8_t moduleCode) {
    switch (moduleCode) {
        case 4: case 6: case 12: case 14: case 252: case 254:
            return true;
        default:
            return false;
    }
}

}  // namespace pelloran32
