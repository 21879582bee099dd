/*
 * Implements the two J1850 physical channels, VPW and PWM, on top of the shared serial-line
 * helpers. Connect parameters are checked first and leave the pin word that later configuration
 * commands carry; outgoing data is checked, gets a CRC byte and is framed, and received messages
 * lose that byte again. PWM additionally keeps a node address, which outgoing messages must name
 * as their source, and a functional lookup table that is sent to the box whole after each change.
 * The table is touched only under the configuration turn, while the node address is atomic because
 * sending reads it without that turn.
 */
#include "passthru0500/channels/J1850Channels.h"

#include <mutex>
#include <string>

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/BoxChannelCommands.h"
#include "passthru0500/channels/KwpGeneralParameConfig.h"
#include "passthru0500/base/LogWrite.h"

namespace pelloran50 {
namespace {

constexpr uint32_t kListenOnly = 0x00800000;
constexpr uint32_t kLookupTableTimeoutMs = 3000;
constexpr uint32_t kMaxFunctAddresses = 32;
constexpr uint32_t kMaxPayload = 5120;

ParameterEntry RateEntry() {
    ParameterEntry entry(DATA_RATE, 0);
    entry.Name = "DATA_RATE";
    return entry;
}

// Leaves the CRC byte out of DataLength.
void DropCrc(PASSTHRU_MSG* msg) {
    // An empty message stays empty, since subtracting from an unsigned 0 would wrap to a huge
    // length. The CRC byte itself remains in the buffer just past the data: a length of 8 becomes
    // 7, and ExtraDataIndex 7 points at it.
    if (msg->DataLength != 0) {
        msg->DataLength -= 1;
        msg->ExtraDataIndex = msg->DataLength;
    }
}

void LogAddresses(const SBYTE_ARRAY* array) {
    std::string hex;
    AppendHexText(array->BytePtr, static_cast<uint32_t>(array->NumOfBytes), hex);
    LOG_WRITE(1, "SBYTE_ARRAY BytePtr Data : %s", hex.c_str());
}

}  // namespace

// ---- VPW ----

VpwProtocolChannel::VpwProtocolChannel(INioCallback* device) : BasePhysicalProtocolChannel(device) {
    // Virtual dispatch does not reach derived classes during construction; the qualified name
    // makes plain which table is built.
    VpwProtocolChannel::BuildParamTable();
}

void VpwProtocolChannel::BuildParamTable() {
    SetParamTable({RateEntry()});
}

bool VpwProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    return SnapToRate(baudRate, {41600, 10400});
}

int32_t VpwProtocolChannel::CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t count,
                                               const unsigned long* pins) {
    if ((flags & ~kListenOnly) != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    if (connector != 1 || pins == nullptr || count != 1)
        return ERR_NULL_PARAMETER;
    if (pins[0] != 2)
        return ERR_PIN_NOT_SUPPORTED;
    // One byte per pin: VPW has pin 2 in both bytes, while PWM's 0x020A holds pins 2 and 10.
    // SetConfig and the break handling send this word again with each new rate, so it must be set
    // before they run.
    m_PinWord = 0x0202;
    return STATUS_NOERROR;
}

int32_t VpwProtocolChannel::OpenChannel() {
    return OpenSerialChannel(*this);
}

int32_t VpwPSProtocolChannel::OpenChannel() {
    return STATUS_NOERROR;
}

int32_t VpwProtocolChannel::ReleaseChannel(uint32_t) {
    return STATUS_NOERROR;
}

int32_t VpwProtocolChannel::CheckTxMsg(PASSTHRU_MSG msg, int mode) {
    if (msg.ProtocolID != m_ProtocolId)
        return ERR_MSG_PROTOCOL_ID;
    // The limits count the application's bytes, without the CRC that PrepareTxData appends.
    return msg.DataLength > (mode == 1 ? 12u : 4128u) ? ERR_INVALID_MSG : STATUS_NOERROR;
}

int32_t VpwProtocolChannel::PrepareTxData(ByteBuffer* data) {
    // The CRC is computed over the data as it stands before the append, so calling this twice on
    // one buffer would add a second CRC over the first.
    if (data != nullptr)
        data->AppendByte(J1850Crc(*data));
    return STATUS_NOERROR;
}

ByteBuffer VpwProtocolChannel::BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t) {
    return BuildSerialTxFrame(*this, flagWord, data);
}

int32_t VpwProtocolChannel::CheckRxMsg(PASSTHRU_MSG* msg, uint32_t) {
    if (msg == nullptr)
        return ERR_INVALID_MSG;
    // A break is handled before the CRC is dropped, because it carries no data for the application
    // and its length is set to 0 outright.
    if ((msg->RxStatus & RX_BREAK) != 0) {
        msg->DataLength = 0;
        msg->ExtraDataIndex = 0;
        // A break returns the bus to its normal speed; the table keeps the
        // rate the application set.
        m_BaudRate = 10400;
        SendConfigCells({ParameterEntry(0, m_PinWord), ParameterEntry(1, 10400)}, 0);
        return STATUS_NOERROR;
    }
    DropCrc(msg);
    return STATUS_NOERROR;
}

int32_t VpwProtocolChannel::SetConfig(SCONFIG_LIST* list, void*) {
    // A list with no entries is accepted even when its ConfigPtr is null, and then returns 0
    // without a command.
    if (list == nullptr || (list->NumOfParams != 0 && list->ConfigPtr == nullptr))
        return ERR_NULL_PARAMETER;
    int32_t status = STATUS_NOERROR;
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        SCONFIG& config = list->ConfigPtr[i];
        // Other parameters are passed over without an error.
        if (config.Parameter != DATA_RATE)
            continue;
        uint32_t rate = static_cast<uint32_t>(config.Value);
        // CheckBaudRate replaces a near rate with the exact one: 10500 is within 2 % of 10400 and
        // becomes 10400, which the caller then finds in its list. A refused rate ends the walk,
        // but entries handled before it stay in force.
        if (!CheckBaudRate(&rate))
            return ERR_IOCTL_VALUE_NOT_SUPPORTED;
        config.Value = rate;
        // The box must take the rate before the member and the table do, so that a refusal leaves
        // both at the old value.
        status = SendConfigCells({ParameterEntry(0, m_PinWord), ParameterEntry(1, rate)}, 0);
        if (status != STATUS_NOERROR)
            return status;
        m_BaudRate = rate;
        SetParamValue(DATA_RATE, rate);
        LOG_WRITE(1, "Parameter (%08X) : %s,Value : %08X", static_cast<uint32_t>(DATA_RATE), "DATA RATE",
                  rate);
    }
    return status;
}

// ---- PWM ----

PwmProtocolChannel::PwmProtocolChannel(INioCallback* device) : BasePhysicalProtocolChannel(device) {
    PwmProtocolChannel::BuildParamTable();
}

void PwmProtocolChannel::BuildParamTable() {
    SetParamTable({
        RateEntry(),
        ParameterEntry::Range(NODE_ADDRESS, 240, 0, 255, "NODE_ADDRESS"),
        ParameterEntry::Range(NETWORK_LINE, 0, 0, 2, "NETWORK_LINE"),
    });
}

bool PwmProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    return SnapToRate(baudRate, {41600, 83300});
}

int32_t PwmProtocolChannel::CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t count,
                                               const unsigned long* pins) {
    if ((flags & ~kListenOnly) != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    if (connector != 1 || pins == nullptr || count != 2)
        return ERR_NULL_PARAMETER;
    if (pins[0] != 2 || pins[1] != 10)
        return ERR_PIN_NOT_SUPPORTED;
    m_PinWord = 0x020A;
    return STATUS_NOERROR;
}

bool PwmProtocolChannel::BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) {
    cells->clear();
    // The pin-selectable class stops here with an empty cell list; its SendsNodeCells answers
    // false.
    if (!SendsNodeCells())
        return false;
    // The node address changes only once the box took the cell: at connect
    // (OpenChannel) or when SET_CONFIG stores the value.
    for (const ParameterEntry& entry : paramTable) {
        if (entry.Id == NODE_ADDRESS)
            cells->emplace_back(0x9000, entry.Value);
        else if (entry.Id == NETWORK_LINE)
            cells->emplace_back(0x9002, entry.Value);
    }
    return !cells->empty();
}

int32_t PwmProtocolChannel::OpenChannel() {
    // Set before the line opens, so that CheckTxMsg already compares against the right source when
    // messages can flow.
    m_NodeAddress = GetParamValue(NODE_ADDRESS);
    return OpenSerialChannel(*this);
}

int32_t PwmPSProtocolChannel::OpenChannel() {
    return STATUS_NOERROR;
}

int32_t PwmProtocolChannel::ReleaseChannel(uint32_t) {
    return STATUS_NOERROR;
}

int32_t PwmProtocolChannel::CheckTxMsg(PASSTHRU_MSG msg, int mode) {
    if (msg.ProtocolID != m_ProtocolId)
        return ERR_MSG_PROTOCOL_ID;
    // The third byte is the source address. With the default node address 240 (F0), 61 6A F0
    // passes and 61 6A F1 is refused; a message of two bytes or fewer has no source to compare.
    if (msg.DataLength > 2 && MsgDataByte(msg, 2) != m_NodeAddress)
        return ERR_INVALID_MSG;
    return msg.DataLength > (mode == 1 ? 10u : 11u) ? ERR_INVALID_MSG : STATUS_NOERROR;
}

int32_t PwmProtocolChannel::PrepareTxData(ByteBuffer* data) {
    if (data != nullptr)
        data->AppendByte(J1850Crc(*data));
    return STATUS_NOERROR;
}

ByteBuffer PwmProtocolChannel::BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t) {
    return BuildSerialTxFrame(*this, flagWord, data);
}

int32_t PwmProtocolChannel::CheckRxMsg(PASSTHRU_MSG* msg, uint32_t) {
    if (msg == nullptr)
        return ERR_INVALID_MSG;
    DropCrc(msg);
    return STATUS_NOERROR;
}

int32_t PwmProtocolChannel::SetConfig(SCONFIG_LIST* list, void*) {
    const int32_t status = SetSerialLineConfig(*this, list, false);
    if (status != STATUS_NOERROR)
        return status;
    // Reached only when the whole list was accepted. If NODE_ADDRESS occurs more than once, the
    // last value stands.
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        if (list->ConfigPtr[i].Parameter == NODE_ADDRESS)
            m_NodeAddress = static_cast<uint32_t>(list->ConfigPtr[i].Value);
    }
    return STATUS_NOERROR;
}

// ---- Functional lookup table ----

int32_t PwmProtocolChannel::SendFunctTable(bool* answered) {
    ByteBuffer payload;
    // Ten fixed bytes, the last of them the number of addresses, and then the addresses in
    // ascending order, as std::set iterates. A table of 10 and 20 (hex) ends the payload with 02
    // 10 20; an empty one ends it with 00.
    for (uint8_t b : {kBoxRequest, static_cast<uint8_t>(0x09), static_cast<uint8_t>(0x30),
                      static_cast<uint8_t>(m_BoxChannel), static_cast<uint8_t>(m_BoxProtocolCode),
                      static_cast<uint8_t>(0x01), static_cast<uint8_t>(0x90), static_cast<uint8_t>(0x01),
                      static_cast<uint8_t>(0x00), static_cast<uint8_t>(m_FunctTable.size())})
        payload.AppendByte(b);
    for (uint8_t address : m_FunctTable)
        payload.AppendByte(address);
    if (payload.Size() > kMaxPayload)
        return BoxStatusCode(2);
    // The exchange replaces the request in payload with the reply, so the reads below this call
    // concern the reply.
    const int32_t status = SendCommandAndWait(payload, kLookupTableTimeoutMs, false);
    if (status != STATUS_NOERROR)
        return status;
    if (payload.Size() < 9)
        return BoxStatusCode(3);
    // Set before the box's status is looked at: a reply that reports an error still counts as an
    // answer.
    if (answered != nullptr)
        *answered = true;
    // The status is the big-endian word in reply bytes 5 to 8, which the size check above
    // guarantees to exist.
    return BoxStatusCode(ReadValueBE(payload, 5, 4).value_or(0));
}

std::set<uint8_t> PwmProtocolChannel::FunctTable() const {
    std::lock_guard<std::mutex> turn(ConfigTurn());
    return m_FunctTable;
}

int32_t PwmProtocolChannel::ClearFunctMsgLookupTable() {
    std::lock_guard<std::mutex> turn(ConfigTurn());
    // The table is emptied first because SendFunctTable sends m_FunctTable itself; the copy allows
    // it to be put back when no usable reply comes.
    const std::set<uint8_t> kept = m_FunctTable;
    m_FunctTable.clear();
    bool answered = false;
    const int32_t status = SendFunctTable(&answered);
    // Emptied once the box gave a usable answer, whatever its status.
    if (!answered)
        m_FunctTable = kept;
    return status;
}

int32_t PwmProtocolChannel::AddFunctMsgLookupTable(const SBYTE_ARRAY* array) {
    if (array == nullptr || array->BytePtr == nullptr)
        return ERR_NULL_PARAMETER;
    if (array->NumOfBytes == 0)
        return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    LogAddresses(array);
    std::lock_guard<std::mutex> turn(ConfigTurn());
    // The bound adds the given bytes before the set merges duplicates: 31 entries and 2 bytes make
    // 33 and are refused, even if an address is already in the table.
    if (m_FunctTable.size() + array->NumOfBytes > kMaxFunctAddresses)
        return ERR_EXCEEDED_LIMIT;
    for (unsigned long i = 0; i < array->NumOfBytes; ++i)
        m_FunctTable.insert(array->BytePtr[i]);
    return SendFunctTable();
}

int32_t PwmProtocolChannel::DeleteFromFunctMsgLookupTable(const SBYTE_ARRAY* array) {
    if (array == nullptr || array->BytePtr == nullptr)
        return ERR_NULL_PARAMETER;
    if (array->NumOfBytes == 0)
        return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    LogAddresses(array);
    std::lock_guard<std::mutex> turn(ConfigTurn());
    // Every address is looked up before the first is erased, so that one unknown address leaves
    // the table whole. An address given twice passes, and its second erase does nothing.
    for (unsigned long i = 0; i < array->NumOfBytes; ++i) {
        if (m_FunctTable.count(array->BytePtr[i]) == 0)
            return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    }
    for (unsigned long i = 0; i < array->NumOfBytes; ++i)
        m_FunctTable.erase(array->BytePtr[i]);
    return SendFunctTable();
}

}  // namespace pelloran50
