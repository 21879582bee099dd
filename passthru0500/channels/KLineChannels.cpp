/*
 * Turns the rules of serial vehicle lines (ISO 9141, ISO 14230, GM UART, Honda DIAG-H, UART echo
 * byte) into parameter tables, message checks and numbered configuration cells for the box. The
 * ISO 9141 class hands most work to K-line helpers it inherits, and its two subclasses replace
 * only what differs. The one-pin classes share a connect check that stores the pin word and the
 * checksum switch, which GM UART's later methods read, so that check has to come first.
 * Constructors fill the parameter table, and BuildBoxConfig translates such a table into cells,
 * leaving out entries that have none.
 */
#include "passthru0500/channels/KLineChannels.h"

#include <algorithm>
#include <optional>

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/CanGeneralParameConfig.h"
#include "passthru0500/base/LogWrite.h"

namespace pelloran50 {
namespace {

constexpr uint32_t kNumPreambleBits = 0x807B;

}  // namespace

// ---- ISO 9141 ----

ISO9141ProtocolChannel::ISO9141ProtocolChannel(INioCallback* device) : KwpGeneralParameConfig(device) {
    BuildKLineParamTable();
}

// Virtual so that CheckTxMsg below also serves ISO9141_PS, which swaps the accepted id and keeps
// the length limits.
bool ISO9141ProtocolChannel::AcceptsProtocol(unsigned long protocolId) const {
    return protocolId == ISO9141;
}

int32_t ISO9141ProtocolChannel::CheckTxMsg(PASSTHRU_MSG msg, int mode) {
    if (!AcceptsProtocol(msg.ProtocolID))
        return ERR_MSG_PROTOCOL_ID;
    // There is no lower bound, so an empty message passes. 13 bytes fail in mode 1 but pass in any
    // other mode.
    return msg.DataLength > (mode == 1 ? 12u : 4128u) ? ERR_INVALID_MSG : STATUS_NOERROR;
}

int32_t ISO9141ProtocolChannel::GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) {
    return MapKLineTxFlags(msg, flagWord);
}

int32_t ISO9141ProtocolChannel::PrepareTxData(ByteBuffer* data) {
    return AppendKLineChecksum(data);
}

int32_t ISO9141ProtocolChannel::CheckRxMsg(PASSTHRU_MSG* msg, uint32_t flagWord) {
    return VerifyKLineChecksum(msg, flagWord);
}

int32_t ISO9141ProtocolChannel::SetConfig(SCONFIG_LIST* list, void*) {
    return SetKLineConfig(list);
}

bool ISO9141ProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    return CheckKLineBaudRate(baudRate);
}

bool ISO9141ProtocolChannel::BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) {
    return BuildKLineConfigCells(paramTable, cells);
}

int32_t ISO9141ProtocolChannel::CheckConnectParams(uint32_t flags, uint32_t connector,
                                                   uint32_t numOfResources,
                                                   const unsigned long* resourceList) {
    return CheckKLineConnectParams(flags, connector, numOfResources, resourceList);
}

// A null pattern passes. The second argument is never written, so the caller's byte keeps its
// value.
int32_t ISO9141ProtocolChannel::CheckFilterMsg(const PASSTHRU_MSG* pattern, uint8_t*) {
    return pattern != nullptr && pattern->TxFlags != 0 ? ERR_FLAG_NOT_SUPPORTED : STATUS_NOERROR;
}

// ---- ISO9141_PS ----

ISO9141PSProtocolChannel::ISO9141PSProtocolChannel(INioCallback* device) : ISO9141ProtocolChannel(device) {
    // The base constructor has already built the general K-line table; this call comes after it so
    // that the fixed entries below apply.
    ISO9141PSProtocolChannel::BuildParamTable();
}

bool ISO9141PSProtocolChannel::AcceptsProtocol(unsigned long protocolId) const {
    return protocolId == ISO9141_PS;
}

void ISO9141PSProtocolChannel::BuildParamTable() {
    SetParamTable({
        FixedEntry(LOOPBACK, 0, "LOOPBACK"),
        FixedEntry(P1_MIN, 0, "P1_MIN"),
        FixedEntry(P1_MAX, 40, "P1_MAX"),
        FixedEntry(P2_MIN, 0, "P2_MIN"),
        FixedEntry(P2_MAX, 100, "P2_MAX"),
        FixedEntry(P3_MIN, 110, "P3_MIN"),
        FixedEntry(P4_MAX, 40, "P4_MAX"),
        FixedEntry(P4_MIN, 10, "P4_MIN"),
        FixedEntry(W1_MAX, 300, "W1_MAX"),
        FixedEntry(W2_MAX, 20, "W2_MAX"),
        FixedEntry(W3_MAX, 20, "W3_MAX"),
        FixedEntry(W4_MIN, 25, "W4_MIN"),
        FixedEntry(W4_MAX, 50, "W4_MAX"),
        FixedEntry(W0_MIN, 300, "W0_MIN"),
        FixedEntry(TIDLE, 300, "TIDLE"),
        FixedEntry(TINIL, 25, "TINIL"),
        FixedEntry(TWUP, 50, "TWUP"),
        FixedEntry(PARITY, 0, "PARITY"),
        FixedEntry(DATA_BITS, 0, "DATA_BITS"),
        FixedEntry(FIVE_BAUD_MOD, 0, "FIVE_BAUD_MOD"),
        FixedEntry(kParamKLLineInit, 0, "CP_K_L_LineInit"),
    });
}

// Picks the entries that have a cell: P1_MIN, P2_MIN, PARITY and DATA_BITS stay in the table only.
// The W1_MAX to TWUP test compares numeric ids, so it depends on how those constants are numbered;
// ids outside that run are named one by one.
bool ISO9141PSProtocolChannel::BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) {
    cells->clear();
    for (const ParameterEntry& entry : paramTable) {
        if (entry.Id == LOOPBACK) {
            cells->emplace_back(148, entry.Value);
        } else if (entry.Id == kParamKLLineInit || entry.Id == FIVE_BAUD_MOD || entry.Id == P1_MAX ||
                   entry.Id == P2_MAX || entry.Id == P3_MIN || entry.Id == P4_MAX || entry.Id == P4_MIN ||
                   (entry.Id >= W1_MAX && entry.Id <= TWUP) || entry.Id == W4_MAX || entry.Id == W0_MIN) {
            // Each entry is converted alone into a scratch list and then appended, so the
            // conversion never touches the cells gathered so far.
            ConfigCellList one;
            BuildKLineConfigCells({entry}, &one);
            cells->insert(cells->end(), one.begin(), one.end());
        }
    }
    // Added whatever the table holds, so the list is never empty and the method can always return
    // true.
    cells->emplace_back(90, 0);
    return true;
}

int32_t ISO9141PSProtocolChannel::OpenChannel() {
    return STATUS_NOERROR;
}

// ---- ISO 14230 ----

ISO14230ProtocolChannel::ISO14230ProtocolChannel(INioCallback* device) : ISO9141ProtocolChannel(device) {}

bool ISO14230ProtocolChannel::AcceptsProtocol(unsigned long protocolId) const {
    return protocolId == ISO14230 || protocolId == ISO14230_PS;
}

int32_t ISO14230ProtocolChannel::CheckTxMsg(PASSTHRU_MSG msg, int mode) {
    if (!AcceptsProtocol(msg.ProtocolID))
        return ERR_MSG_PROTOCOL_ID;
    const unsigned long size = msg.DataLength;
    // A single byte is long enough in mode 1 but too short otherwise, where at least 2 bytes are
    // needed.
    const bool ok = mode == 1 ? size >= 1 && size <= 12 : size >= 2 && size <= 260;
    return ok ? STATUS_NOERROR : ERR_INVALID_MSG;
}

// The header check reads the buffer as the checksum step leaves it, so the two steps cannot be
// swapped. A null buffer ends as ERR_INVALID_MSG.
int32_t ISO14230ProtocolChannel::PrepareTxData(ByteBuffer* data) {
    AppendKLineChecksum(data);
    return data != nullptr && CheckKwpHeaderLength(*data) ? STATUS_NOERROR : ERR_INVALID_MSG;
}

// ---- One-pin serial lines ----

SinglePinSerialChannel::SinglePinSerialChannel(INioCallback* device, uint32_t allowedFlags)
    : KwpGeneralParameConfig(device), m_AllowedFlags(allowedFlags) {}

int32_t SinglePinSerialChannel::CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t count,
                                                   const unsigned long* pins) {
    if ((flags & ~m_AllowedFlags) != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    // Only GM UART lists 0x200 among its allowed flags. For the other one-pin classes the test
    // above has already refused it, so the switch ends up false there.
    m_ChecksumDisabled = (flags & 0x200) != 0;
    if (connector != 1 || count != 1 || pins == nullptr)
        return ERR_NULL_PARAMETER;
    // The pin's low byte is repeated in both bytes of the word: pin 9 gives 0x0909. GM UART sends
    // this word along with its data rate.
    m_PinWord = static_cast<uint32_t>(((pins[0] & 0xFF) << 8) | (pins[0] & 0xFF));
    return STATUS_NOERROR;
}

// Default for lines without a checksum test on reception; GM UART overrides it.
int32_t SinglePinSerialChannel::CheckRxMsg(PASSTHRU_MSG* msg, uint32_t) {
    return msg == nullptr ? ERR_INVALID_MSG : STATUS_NOERROR;
}

// ---- GM UART ----

GmUartProtocolChannel::GmUartProtocolChannel(INioCallback* device)
    : SinglePinSerialChannel(device, 0x00800200) {
    GmUartProtocolChannel::BuildParamTable();
}

void GmUartProtocolChannel::BuildParamTable() {
    SetParamTable({
        FixedEntry(DATA_RATE, 0, "DATA_RATE"),
        ParameterEntry::Range(NODE_ADDRESS, 0, 0, 255, "NODE_ADDRESS"),
        ParameterEntry::Range(kNumPreambleBits, 10, 10, 255, "NUM_PREAMBLE_BITS"),
    });
}

int32_t GmUartProtocolChannel::CheckTxMsg(PASSTHRU_MSG msg, int mode) {
    if (msg.ProtocolID != GM_UART_PS)
        return ERR_MSG_PROTOCOL_ID;
    const unsigned long size = msg.DataLength;
    if (mode == 0 && (size < 1 || size > 258))
        return ERR_INVALID_MSG;
    // The length byte is the full size, checksum included, plus 0x52. With 0x57 the full message
    // has 5 bytes: when the channel adds the checksum, 4 bytes or more pass; when the application
    // supplies it, exactly 5 do. The 0x53 floor also keeps the unsigned subtraction from wrapping.
    const uint32_t lengthByte = MsgDataByte(msg, 1);
    if (!m_ChecksumDisabled)
        return lengthByte >= 0x53 && size >= lengthByte - 0x53 ? STATUS_NOERROR : ERR_INVALID_MSG;
    return lengthByte == size + 0x52 ? STATUS_NOERROR : ERR_INVALID_MSG;
}

int32_t GmUartProtocolChannel::PrepareTxData(ByteBuffer* data) {
    if (data == nullptr || m_ChecksumDisabled)
        return STATUS_NOERROR;
    // Full size including the checksum: 0x57 gives 5. A length byte under 0x52 would wrap (0x51
    // gives 255), but CheckTxMsg refuses those while the checksum is on.
    const uint8_t expected = static_cast<uint8_t>(data->At(1) - 0x52);
    // Only a message exactly one byte short is completed. With 0x57, 4 bytes gain a checksum,
    // while 5 bytes already carry one and go out unchanged.
    if (data->Size() + 1 == expected)
        data->AppendByte(NegatedSum8(data->Data(), data->Size()));
    return STATUS_NOERROR;
}

int32_t GmUartProtocolChannel::CheckRxMsg(PASSTHRU_MSG* msg, uint32_t flagWord) {
    return CheckNegatedChecksumRx(msg, flagWord, m_ChecksumDisabled);
}

int32_t GmUartProtocolChannel::SetConfig(SCONFIG_LIST* list, void*) {
    // A zero count with a null array is valid and changes nothing.
    if (list == nullptr || (list->NumOfParams != 0 && list->ConfigPtr == nullptr))
        return ERR_NULL_PARAMETER;
    // Parameters take effect one at a time, so those handled before a failing one stay sent and
    // stored.
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        const SCONFIG& config = list->ConfigPtr[i];
        const uint32_t id = static_cast<uint32_t>(config.Parameter);
        const uint32_t value = static_cast<uint32_t>(config.Value);
        const std::optional<ParameterEntry> entry = CopyParamEntry(id);
        // An id outside this channel's table is skipped without an error.
        if (!entry)
            continue;
        // Zero is the only address accepted, although the table entry's range runs to 255.
        if (id == NODE_ADDRESS && value != 0) {
            LOG_WRITE(1, "Parameter (%08X) : %s,Value : %08X", id, entry->Name.c_str(), value);
            return ERR_IOCTL_VALUE_NOT_SUPPORTED;
        }
        // The rate goes to the box before it is stored, so a failed exchange leaves both
        // m_BaudRate and the table at the old value. Cell 0 carries the pin word, which
        // CheckConnectParams must have set by then.
        if (id == DATA_RATE) {
            const int32_t status =
                SendConfigCells({ParameterEntry(0, m_PinWord), ParameterEntry(1, value)}, 1);
            if (status != STATUS_NOERROR)
                return status;
            m_BaudRate = value;
        }
        SetParamValue(id, value);
        LOG_WRITE(1, "Parameter (%08X) : %s,Value : %08X", id, entry->Name.c_str(), value);
    }
    return STATUS_NOERROR;
}

bool GmUartProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    return SnapToRate(baudRate, {4096, 8192, 9600});
}

// GM UART has no cells to derive from its table, since its rate is sent by SetConfig. False with
// an empty list matches what the other one-pin classes return when they find nothing to send.
bool GmUartProtocolChannel::BuildBoxConfig(std::vector<ParameterEntry>, ConfigCellList* cells) {
    cells->clear();
    return false;
}

// ---- Honda DIAG-H ----

HONDADIAGHProtocolChannel::HONDADIAGHProtocolChannel(INioCallback* device)
    : SinglePinSerialChannel(device, 0x00800000) {
    HONDADIAGHProtocolChannel::BuildParamTable();
}

void HONDADIAGHProtocolChannel::BuildParamTable() {
    SetParamTable({
        FixedEntry(DATA_RATE, 0, "DATA_RATE"),
        ParameterEntry::Range(P1_MAX, 40, 1, 0xFFFF, "P1_MAX"),
        ParameterEntry::Range(P3_MIN, 110, 1, 0xFFFF, "P3_MIN"),
        ParameterEntry::Range(P4_MIN, 10, 1, 0xFFFF, "P4_MIN"),
    });
}

// The mode is ignored, so periodic messages get the same 3 to 255 byte limits as queued ones.
int32_t HONDADIAGHProtocolChannel::CheckTxMsg(PASSTHRU_MSG msg, int) {
    if (msg.ProtocolID != HONDA_DIAGH_PS)
        return ERR_MSG_PROTOCOL_ID;
    return msg.DataLength < 3 || msg.DataLength > 255 ? ERR_INVALID_MSG : STATUS_NOERROR;
}

int32_t HONDADIAGHProtocolChannel::SetConfig(SCONFIG_LIST* list, void*) {
    return SetKLineConfig(list);
}

bool HONDADIAGHProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    return SnapToRate(baudRate, {9600});
}

// Table values count half milliseconds and cells take microseconds, hence the halving and the
// factor 1000: P1_MAX 40 becomes 20000 and P3_MIN 110 becomes 55000. The shift drops an odd half,
// so 41 also gives 20000. The largest value, 0xFFFF, gives 32767000 and still fits 32 bits.
// DATA_RATE gets no cell.
bool HONDADIAGHProtocolChannel::BuildBoxConfig(std::vector<ParameterEntry> paramTable,
                                               ConfigCellList* cells) {
    cells->clear();
    for (const ParameterEntry& entry : paramTable) {
        if (entry.Id == P1_MAX)
            cells->emplace_back(96, (entry.Value >> 1) * 1000);
        else if (entry.Id == P3_MIN)
            cells->emplace_back(15, (entry.Value >> 1) * 1000);
        else if (entry.Id == P4_MIN)
            cells->emplace_back(99, (entry.Value >> 1) * 1000);
    }
    return !cells->empty();
}

// ---- UART echo byte ----

UARTEchoByteProtocolChannel::UARTEchoByteProtocolChannel(INioCallback* device)
    : SinglePinSerialChannel(device, 0x00800000) {
    UARTEchoByteProtocolChannel::BuildParamTable();
}

void UARTEchoByteProtocolChannel::BuildParamTable() {
    // The timings share one range, 0 to 0xFFFF, and differ only in id, default and name.
    const auto ms = [](uint32_t id, uint32_t value, const char* name) {
        return ParameterEntry::Range(id, value, 0, 0xFFFF, name);
    };
    SetParamTable({
        FixedEntry(DATA_RATE, 0, "DATA_RATE"),
        ms(UEB_T0_MIN, 10, "UEB_T0_MIN"),
        ms(UEB_T1_MAX, 400, "UEB_T1_MAX"),
        ms(UEB_T2_MAX, 200, "UEB_T2_MAX"),
        ms(UEB_T3_MAX, 200, "UEB_T3_MAX"),
        ms(UEB_T4_MIN, 1, "UEB_T4_MIN"),
        ms(UEB_T5_MAX, 1000, "UEB_T5_MAX"),
        ms(UEB_T6_MAX, 200, "UEB_T6_MAX"),
        ms(UEB_T7_MIN, 1, "UEB_T7_MIN"),
        ms(UEB_T7_MAX, 40, "UEB_T7_MAX"),
        ms(UEB_T9_MIN, 1, "UEB_T9_MIN"),
    });
}

int32_t UARTEchoByteProtocolChannel::CheckTxMsg(PASSTHRU_MSG msg, int mode) {
    if (msg.ProtocolID != UART_ECHO_BYTE_PS)
        return ERR_MSG_PROTOCOL_ID;
    if (mode == 0 && (msg.DataLength < 3 || msg.DataLength > 256))
        return ERR_INVALID_MSG;
    // The first byte counts the bytes after it, so a message starting with 3 must have 4 bytes.
    // This holds in every mode, while the 3 to 256 limit above applies to mode 0 alone.
    return msg.DataLength == MsgDataByte(msg, 0) + 1u ? STATUS_NOERROR : ERR_INVALID_MSG;
}

int32_t UARTEchoByteProtocolChannel::SetConfig(SCONFIG_LIST* list, void*) {
    return SetSerialLineConfig(*this, list, false);
}

bool UARTEchoByteProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    return SnapToRate(baudRate, {9600, 10400});
}

bool UARTEchoByteProtocolChannel::BuildBoxConfig(std::vector<ParameterEntry> paramTable,
                                                 ConfigCellList* cells) {
    cells->clear();
    for (const ParameterEntry& entry : paramTable) {
        // The parameter id itself serves as the cell number, with no mapping as for Honda. The
        // test relies on the UEB ids lying numerically between UEB_T0_MIN and UEB_T9_MIN, which
        // also keeps DATA_RATE out. Values are scaled by 1000 without halving: UEB_T1_MAX 400
        // becomes 400000.
        if (entry.Id >= UEB_T0_MIN && entry.Id <= UEB_T9_MIN)
            cells->emplace_back(entry.Id, entry.Value * 1000);
    }
    return !cells->empty();
}

}  // namespace pelloran50
