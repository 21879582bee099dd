/*
 * Validates connect arguments, messages and settings for J1708 and SCI lines and turns them into
 * what the box takes. SerialBusChannel holds the rules both families share and leaves framing to
 * common serial helpers; the derived classes supply the length limit, parameter table, rates and
 * pins. J1708's CheckConnectParams leaves state that later calls rely on: m_ChecksumDisabled
 * steers both sending and receiving, and m_PinWord goes out with a rate change, so it has to run
 * before either. The SCI classes hand their timing table to the box through BuildBoxConfig, which
 * scales it to microseconds.
 */
#include "passthru0500/channels/SerialBusChannels.h"

#include <algorithm>
#include <optional>

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/CanGeneralParameConfig.h"
#include "passthru0500/channels/KwpGeneralParameConfig.h"
#include "passthru0500/base/LogWrite.h"

namespace pelloran50 {
namespace {

constexpr uint32_t kListenOnly = 0x00800000;

}  // namespace

SerialBusChannel::SerialBusChannel(INioCallback* device, uint32_t maxQueuedBytes)
    : BasePhysicalProtocolChannel(device), m_MaxQueuedBytes(maxQueuedBytes) {}

int32_t SerialBusChannel::OpenChannel() {
    return OpenSerialChannel(*this);
}

int32_t SerialBusChannel::ReleaseChannel(uint32_t) {
    return STATUS_NOERROR;
}

int32_t SerialBusChannel::CheckTxMsg(PASSTHRU_MSG msg, int mode) {
    if (msg.ProtocolID != m_ProtocolId)
        return ERR_MSG_PROTOCOL_ID;
    // The queued limit comes from the derived constructor: 4096 bytes for J1708, 4128 for the SCI
    // classes. Mode 1 ignores it and uses the fixed 12.
    const uint32_t most = mode == 1 ? 12 : m_MaxQueuedBytes;
    return msg.DataLength < 1 || msg.DataLength > most ? ERR_INVALID_MSG : STATUS_NOERROR;
}

ByteBuffer SerialBusChannel::BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t) {
    return BuildSerialTxFrame(*this, flagWord, data);
}

int32_t SerialBusChannel::CheckRxMsg(PASSTHRU_MSG* msg, uint32_t) {
    if (msg == nullptr)
        return ERR_INVALID_MSG;
    // A break carries no usable bytes, so both the length and the extra data index go to 0; the
    // message itself is still delivered with its status.
    if (msg->RxStatus == RX_BREAK) {
        msg->DataLength = 0;
        msg->ExtraDataIndex = 0;
    }
    return STATUS_NOERROR;
}

// ---- J1708 ----

J1708ProtocolChannel::J1708ProtocolChannel(INioCallback* device) : SerialBusChannel(device, 4096) {
    // The qualified name states what C++ does anyway: during construction a virtual call can't
    // reach an override in a class derived further.
    J1708ProtocolChannel::BuildParamTable();
}

void J1708ProtocolChannel::BuildParamTable() {
    SetParamTable({FixedEntry(DATA_RATE, 0, "DATA_RATE"),
                   ParameterEntry::Range(COLLISION_DELAY, 0, 0, 8, "COLLISION_DELAY")});
}

bool J1708ProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    // A rate that is accepted is written back through the pointer, so callers must go on with the
    // changed value, not with the one they passed.
    return SnapToRate(baudRate, {9600, 19200, 38400, 57600});
}

int32_t J1708ProtocolChannel::CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t count,
                                                 const unsigned long* pins) {
    // The mask is listen-only (0x00800000) plus the no-checksum bit 0x200; one further bit refuses
    // the whole connect.
    if ((flags & ~0x00800200u) != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    m_ChecksumDisabled = (flags & 0x200) != 0;
    // Two pins are demanded even for the auxiliary connectors below, which then ignore their
    // numbers.
    if (count != 2 || pins == nullptr)
        return ERR_NULL_PARAMETER;
    if (connector == 1) {
        // The first pin goes into the high byte and the second into the low byte: pins 7 and 15
        // give 0x070F. The fixed 0x020F below is pins 2 and 15 in the same layout.
        m_PinWord = static_cast<uint32_t>(((pins[0] & 0xFF) << 8) | (pins[1] & 0xFF));
        return STATUS_NOERROR;
    }
    if (connector == 0x10003 || connector == 0x10004) {
        m_PinWord = 0x020F;
        return STATUS_NOERROR;
    }
    return ERR_NULL_PARAMETER;
}

int32_t J1708ProtocolChannel::PrepareTxData(ByteBuffer* data) {
    // Uses the same flag as CheckRxMsg, so an application that asked for no checksum handling must
    // supply the byte itself when sending. Null data is accepted and left alone.
    if (data != nullptr && !m_ChecksumDisabled)
        data->AppendByte(NegatedSum8(data->Data(), data->Size()));
    return STATUS_NOERROR;
}

int32_t J1708ProtocolChannel::CheckRxMsg(PASSTHRU_MSG* msg, uint32_t flagWord) {
    return CheckNegatedChecksumRx(msg, flagWord, m_ChecksumDisabled);
}

// Walks the list in order, storing each accepted value as it goes, and contacts the box at most
// once, after the walk. If DATA_RATE appears twice, the last one is sent.
int32_t J1708ProtocolChannel::SetConfig(SCONFIG_LIST* list, void*) {
    if (list == nullptr || (list->NumOfParams != 0 && list->ConfigPtr == nullptr))
        return ERR_NULL_PARAMETER;
    bool newRate = false;
    uint32_t rate = 0;
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        SCONFIG& config = list->ConfigPtr[i];
        const uint32_t id = static_cast<uint32_t>(config.Parameter);
        const std::optional<ParameterEntry> entry = CopyParamEntry(id);
        // An id without a table entry is passed over, not refused, and the walk goes on.
        if (!entry)
            continue;
        LOG_WRITE(1, "Parameter (%08X) : %s,Value : %08X", id, entry->Name.c_str(),
                  static_cast<uint32_t>(config.Value));
        uint32_t value = static_cast<uint32_t>(config.Value);
        if (id == DATA_RATE) {
            if (!CheckBaudRate(&value))
                return ERR_IOCTL_VALUE_NOT_SUPPORTED;
            // The caller's list gets the rate really used, which may differ from the one
            // requested.
            config.Value = value;
            newRate = true;
            rate = value;
        } else if (!entry->Accepts(value)) {
            // Leaving here also skips the send below: with DATA_RATE 19200 followed by
            // COLLISION_DELAY 9 (the limit is 8), the box hears nothing of the new rate.
            return ERR_IOCTL_VALUE_NOT_SUPPORTED;
        }
        SetParamValue(id, value);
    }
    if (!newRate)
        return STATUS_NOERROR;
    // Cell 0 repeats the pins chosen at connect and cell 1 carries the rate. m_BaudRate follows
    // only when the box has accepted them.
    const int32_t status = SendConfigCells({ParameterEntry(0, m_PinWord), ParameterEntry(1, rate)}, 0);
    if (status == STATUS_NOERROR)
        m_BaudRate = rate;
    return status;
}

// ---- J2610 and SCI ----

J2610ProtocolChannel::J2610ProtocolChannel(INioCallback* device) : SerialBusChannel(device, 4128) {
    J2610ProtocolChannel::BuildParamTable();
}

void J2610ProtocolChannel::BuildParamTable() {
    const auto ms = [](uint32_t id, uint32_t value, const char* name) {
        return ParameterEntry::Range(id, value, 0, 0xFFFF, name);
    };
    SetParamTable({
        FixedEntry(DATA_RATE, 0, "DATA_RATE"),
        ms(T1_MAX, 20, "T1_MAX"),
        ms(T2_MAX, 0, "T2_MAX"),
        ms(T3_MAX, 50, "T3_MAX"),
        ms(T4_MAX, 20, "T4_MAX"),
        ms(T5_MIN, 100, "T5_MIN"),
    });
}

bool J2610ProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    // Unlike J1708 there is no list of rates to snap to: a rate in the range is taken exactly as
    // given.
    return *baudRate >= 10 && *baudRate <= 1000000;
}

int32_t J2610ProtocolChannel::CheckConnectParams(uint32_t flags, uint32_t connector, uint32_t count,
                                                 const unsigned long* pins) {
    if ((flags & ~kListenOnly) != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    if (connector != 1 || count != 2 || pins == nullptr)
        return ERR_NULL_PARAMETER;
    const unsigned long first = pins[0], second = pins[1];
    const bool firstOk = first == 7 || first == 14 || first == 15;
    const bool secondOk = second == 6 || second == 7 || second == 12 || second == 9;
    // Pin 7 is the only number in both sets, so the last test matters just for the pair 7 and 7.
    if (!firstOk || !secondOk || first == second)
        return ERR_RESOURCE_CONFLICT;
    m_PinWord = static_cast<uint32_t>(((first & 0xFF) << 8) | (second & 0xFF));
    return STATUS_NOERROR;
}

// Ids without a case, such as DATA_RATE, yield no cell. The result is false when nothing at all
// was produced, so a table without timings or LOOPBACK gives the box nothing to configure.
bool J2610ProtocolChannel::BuildBoxConfig(std::vector<ParameterEntry> paramTable, ConfigCellList* cells) {
    cells->clear();
    for (const ParameterEntry& entry : paramTable) {
        switch (entry.Id) {
            case T1_MAX:
                // Milliseconds become microseconds: 20 is sent as 20000. The largest table value,
                // 0xFFFF, gives 65535000, which still fits 32 bits.
                cells->emplace_back(450, entry.Value * 1000);
                break;
            case T2_MIN:
                cells->emplace_back(452, entry.Value * 1000);
                break;
            case T3_MAX:
                cells->emplace_back(454, entry.Value * 1000);
                break;
            case T4_MAX:
                cells->emplace_back(456, entry.Value * 1000);
                break;
            case T5_MIN:
                cells->emplace_back(458, entry.Value * 1000);
                break;
            case LOOPBACK:
                cells->emplace_back(148, entry.Value);
                break;
            default:
                break;
        }
    }
    return !cells->empty();
}

int32_t J2610ProtocolChannel::SetConfig(SCONFIG_LIST* list, void*) {
    return SetSerialLineConfig(*this, list, false);
}

SciATransProtocolChannel::SciATransProtocolChannel(INioCallback* device) : J2610ProtocolChannel(device) {
    // The J2610 constructor has already installed its own table by now, so this call must come
    // after it to put the transmission table in place.
    SciATransProtocolChannel::BuildParamTable();
}

void SciATransProtocolChannel::BuildParamTable() {
    const auto ms = [](uint32_t id, uint32_t value, const char* name) {
        return ParameterEntry::Range(id, value, 0, 0xFFFF, name);
    };
    SetParamTable({
        FixedEntry(LOOPBACK, 0, "LOOPBACK"),
        ms(T1_MAX, 20, "T1_MAX"),
        ms(T2_MIN, 100, "T2_MIN"),
        ms(T3_MAX, 50, "T3_MAX"),
        ms(T4_MAX, 20, "T4_MAX"),
        ms(T5_MIN, 100, "T5_MIN"),
    });
}

bool SciATransProtocolChannel::CheckBaudRate(uint32_t* baudRate) {
    if (!J2610ProtocolChannel::CheckBaudRate(baudRate))
        return false;
    m_AcceptedRate = *baudRate;
    // The table built above has no DATA_RATE row; it is added here once a rate is known to be
    // valid, and a refused rate leaves the table as it was.
    AddParamEntry(FixedEntry(DATA_RATE, *baudRate, "DATA_RATE"));
    return true;
}

}  // namespace pelloran50
