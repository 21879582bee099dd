// The K-line channels' shared behaviour and the operations of every
// serial-line channel.
#include "passthru0500/channels/KwpGeneralParameConfig.h"

#include <algorithm>
#include <string>

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/BoxChannelCommands.h"
#include "passthru0500/base/LogWrite.h"
#include "passthru0500/base/Utilities.h"

namespace pelloran50 {
namespace {

// How long, in milliseconds, the two line initialisations wait for the box's reply before they
// give up.
constexpr uint32_t kFiveBaudTimeoutMs = 7500;
constexpr uint32_t kFastInitTimeoutMs = 6000;
// Upper bound in bytes for the whole fast-init payload, with the leading request byte counted:
// 5120 passes, 5121 is refused before anything is sent.
constexpr uint32_t kMaxLineInitPayload = 5120;
constexpr uint32_t kConnectorJ1962 = 1;
constexpr uint32_t kKLineOnly = 0x1000;
constexpr uint32_t kNoChecksum = 0x200;

// The order matters, because SnapToRate takes the first entry that is close enough. A request for
// 9615 becomes 9600, which is only 0.16 % away and stands earlier.
const std::vector<uint32_t> kKLineRates{4800,  9600,  9615,  9800,  10000, 10400, 10870, 11905,
                                        12500, 13158, 13889, 14706, 15625, 19200, 115200};

}  // namespace

// ---- Serial-line operations ----

int32_t OpenSerialChannel(BasePhysicalProtocolChannel& channel) {
    // Cell 0 carries the pin word and cell 1 the rate, so both must be set on the channel before
    // it is opened. SetSerialLineConfig sends the same pair again to change the rate.
    const int32_t status = channel.SendConfigCells(
        {ParameterEntry(0, channel.PinWord()), ParameterEntry(1, channel.BaudRate())}, 0);
    // A refused or unanswered open leaves the connected state and the DATA_RATE entry as they
    // were.
    if (status == STATUS_NOERROR) {
        channel.SetConnected(true);
        channel.SetParamValue(DATA_RATE, channel.BaudRate());
    }
    return status;
}

ByteBuffer BuildSerialTxFrame(BasePhysicalProtocolChannel& channel, uint32_t flagWord,
                              const ByteBuffer& data) {
    // The last argument stands where a message handle would go; this value marks a frame without
    // one.
    return channel.BuildBoxTxFrame(flagWord, data, 0xFFFFFFFF);
}

// Compares against the list in order and stops at the first hit, so overlapping tolerances are
// settled by position and not by the smallest distance. With the K-line list, 10500 becomes 10400.
bool SnapToRate(uint32_t* rate, const std::vector<uint32_t>& rates) {
    for (uint32_t nominal : rates) {
        if (BaseProtocolChannel::IsWithinTolerance(*rate, nominal, 2.0)) {
            *rate = nominal;
            return true;
        }
    }
    return false;
}

// The sum wraps at 8 bits. For F0 20 it is 0x10 and the result 0xF0, so that all three bytes add
// up to 0x100. A sum of 0 gives 0x100, which the cast turns into 0.
uint8_t NegatedSum8(const uint8_t* data, uint32_t length) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
    return static_cast<uint8_t>(0x100 - sum);
}

// Works on the message in place: a good checksum byte stays in the buffer but is no longer
// counted. For F0 20 F0 the length goes from 3 to 2.
int32_t CheckNegatedChecksumRx(PASSTHRU_MSG* msg, uint32_t flagWord, bool checksumDisabled) {
    if (msg == nullptr)
        return ERR_INVALID_MSG;
    // Comes before the checksum tests, so a break is emptied even when checksums are off or the
    // flag word is set.
    if (msg->RxStatus == RX_BREAK) {
        msg->DataLength = 0;
        msg->ExtraDataIndex = 0;
        return STATUS_NOERROR;
    }
    if (checksumDisabled || flagWord != 0 || msg->DataLength == 0)
        return STATUS_NOERROR;
    // The stated length may exceed the buffer, so the smaller of the two bounds what is read.
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(msg->DataLength),
                                               static_cast<uint32_t>(msg->DataBufferSize));
    // The zero test must precede the sum, because length - 1 would wrap to 0xFFFFFFFF for an empty
    // buffer.
    if (msg->DataBuffer == nullptr || length == 0 ||
        NegatedSum8(msg->DataBuffer, length - 1) != msg->DataBuffer[length - 1])
        return ERR_INVALID_MSG;
    msg->DataLength -= 1;
    msg->ExtraDataIndex = msg->DataLength;
    return STATUS_NOERROR;
}

// Works in three stages: check every value, send to the box, then store. Because the checks finish
// before the first command, one refused value keeps the whole list from the box and from the
// table.
int32_t SetSerialLineConfig(BasePhysicalProtocolChannel& channel, SCONFIG_LIST* list, bool klineForm) {
    if (list == nullptr || (list->NumOfParams != 0 && list->ConfigPtr == nullptr))
        return ERR_NULL_PARAMETER;
    // A snapshot of the table serves as the reference for ids and ranges.
    const std::vector<ParameterEntry> table = channel.CopyParamTable();
    ConfigCellList pairs;
    bool newRate = false;
    uint32_t rate = 0;
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        SCONFIG& config = list->ConfigPtr[i];
        const uint32_t id = static_cast<uint32_t>(config.Parameter);
        const auto entry =
            std::find_if(table.begin(), table.end(), [&](const ParameterEntry& e) { return e.Id == id; });
        // An id that the channel's table does not hold is passed over without an error.
        if (entry == table.end())
            continue;
        LOG_WRITE(1, "Parameter (%08X) : %s,Value : %08X", id, entry->Name.c_str(),
                  static_cast<uint32_t>(config.Value));
        // The rate stays out of `pairs`, because it travels with the pin word in a command of its
        // own.
        if (id == DATA_RATE) {
            uint32_t value = static_cast<uint32_t>(config.Value);
            if (klineForm) {
                // The check snaps its argument, so it gets a copy. A caller's 10500 passes as
                // close to 10400, yet 10500 is what is sent and stored.
                uint32_t copy = value;
                if (!KwpGeneralParameConfig::CheckKLineBaudRate(&copy))
                    return ERR_IOCTL_VALUE_NOT_SUPPORTED;
            } else {
                if (!channel.CheckBaudRate(&value))
                    return ERR_IOCTL_VALUE_NOT_SUPPORTED;
                // The snapped rate is written back here, and the storing loop at the end reads it
                // from the list again.
                config.Value = value;
            }
            newRate = true;
            // If the list names DATA_RATE twice, the last value wins.
            rate = value;
        } else if (!BaseProtocolChannel::AcceptConfigCell(*entry, static_cast<uint32_t>(config.Value),
                                                          pairs)) {
            return ERR_IOCTL_VALUE_NOT_SUPPORTED;
        }
    }
    // A list with nothing but a rate skips this command.
    if (!pairs.empty()) {
        ConfigCellList cells;
        if (klineForm)
            KwpGeneralParameConfig::BuildKLineConfigCells(pairs, &cells);
        else
            channel.BuildBoxConfig(pairs, &cells);
        const int32_t status = channel.SendConfigCells(cells, 1);
        if (status != STATUS_NOERROR)
            return status;
    }
    // Goes out after the other cells, and the channel takes over the new rate only once the box
    // has accepted it.
    if (newRate) {
        const int32_t status =
            channel.SendConfigCells({ParameterEntry(0, channel.PinWord()), ParameterEntry(1, rate)}, 0);
        if (status != STATUS_NOERROR)
            return status;
        channel.SetBaudRate(rate);
    }
    // Reached only when each command sent has succeeded, so the table does not record values that
    // the box refused.
    ConfigCellList values;
    for (unsigned long i = 0; i < list->NumOfParams; ++i)
        values.emplace_back(static_cast<uint32_t>(list->ConfigPtr[i].Parameter),
                            static_cast<uint32_t>(list->ConfigPtr[i].Value));
    channel.StoreConfigCells(values);
    return STATUS_NOERROR;
}

// ---- K line ----

KwpGeneralParameConfig::KwpGeneralParameConfig(INioCallback* device) : BasePhysicalProtocolChannel(device) {}

// Sets the defaults and the accepted range of each parameter; SetSerialLineConfig later checks
// requests against these entries. P1_MAX to P4_MIN count half milliseconds, so the default of 40
// for P1_MAX means 20 ms, while the W and T times count whole ones.
void KwpGeneralParameConfig::BuildKLineParamTable() {
    const auto ms = [](uint32_t id, uint32_t value, const char* name) {
        return ParameterEntry::Range(id, value, 0, 0xFFFF, name);
    };
    // Has no range here because SetSerialLineConfig sends a rate through the rate check instead.
    // The value stays 0 until the channel opens.
    ParameterEntry dataRate(DATA_RATE, 0);
    dataRate.Name = "DATA_RATE";
    ParameterEntry lineInit(kParamKLLineInit, 0);
    lineInit.Name = "K_L_LineInit";
    ParameterEntry header(kParamHeaderFormatKW, 0);
    header.Name = "HeaderFormatKW";
    SetParamTable({
        ParameterEntry::Range(P1_MAX, 40, 1, 0xFFFF, "P1_MAX"),
        dataRate,
        ms(P2_MAX, 100, "P2_MAX"),
        ms(P3_MIN, 110, "P3_MIN"),
        ms(P4_MIN, 10, "P4_MIN"),
        ms(W0_MIN, 300, "W0_MIN"),
        ms(W1_MAX, 300, "W1_MAX"),
        ms(W2_MAX, 20, "W2_MAX"),
        ms(W3_MAX, 20, "W3_MAX"),
        ms(W4_MIN, 25, "W4_MIN"),
        ms(W4_MAX, 50, "W4_MAX"),
        ms(W5_MIN, 300, "W5_MIN"),
        ms(TIDLE, 300, "TIDLE"),
        ms(TINIL, 25, "TINIL"),
        ms(TWUP, 50, "TWUP"),
        ParameterEntry::Range(PARITY, 0, 0, 2, "PARITY"),
        ParameterEntry::Range(DATA_BITS, 0, 0, 1, "DATA_BITS"),
        ParameterEntry::Range(FIVE_BAUD_MOD, 0, 0, 3, "FIVE_BAUD_MOD"),
        lineInit,
        header,
    });
}

// Translates ids and units and keeps the order of the pairs. The largest time, 0xFFFF, becomes
// 65535000 microseconds, which still fits in 32 bits.
bool KwpGeneralParameConfig::BuildKLineConfigCells(const std::vector<ParameterEntry>& pairs,
                                                   ConfigCellList* cells) {
    cells->clear();
    for (const ParameterEntry& pair : pairs) {
        const uint32_t v = pair.Value;
        switch (pair.Id) {
            case P1_MAX:
                // The P times come in half milliseconds: 40 is halved to 20 ms and sent as 20000
                // microseconds. The shift drops the odd half, so 41 gives 20000 too.
                cells->emplace_back(96, (v >> 1) * 1000);
                break;
            case P2_MAX:
                cells->emplace_back(8, (v >> 1) * 1000);
                break;
            case P3_MIN:
                cells->emplace_back(15, (v >> 1) * 1000);
                break;
            case P4_MIN:
                cells->emplace_back(99, (v >> 1) * 1000);
                break;
            case P4_MAX:
                cells->emplace_back(98, (v >> 1) * 1000);
                break;
            case W0_MIN:
                // The W and T times are whole milliseconds and are not halved: 300 becomes 300000.
                cells->emplace_back(232, v * 1000);
                break;
            case W1_MAX:
                cells->emplace_back(233, v * 1000);
                break;
            case W2_MAX:
                cells->emplace_back(234, v * 1000);
                break;
            case W3_MAX:
                cells->emplace_back(235, v * 1000);
                break;
            case W4_MIN:
                cells->emplace_back(236, v * 1000);
                break;
            case W4_MAX:
                cells->emplace_back(239, v * 1000);
                break;
            case W5_MIN:
                cells->emplace_back(232, v * 1000);
                break;
            case TIDLE:
                cells->emplace_back(238, v * 1000);
                break;
            case TINIL:
                cells->emplace_back(118, v * 1000);
                break;
            case TWUP:
                cells->emplace_back(119, v * 1000);
                break;
            case DATA_BITS:
                cells->emplace_back(241, v);
                break;
            case FIVE_BAUD_MOD:
                cells->emplace_back(35, v);
                break;
            case kParamKLLineInit:
                cells->emplace_back(137, v);
                break;
            case kParamHeaderFormatKW:
                cells->emplace_back(90, 0);
                break;
            default:
                break;
        }
    }
    // Tells whether there was any input, not whether a cell was made; an id without a case adds
    // none.
    return !pairs.empty();
}

bool KwpGeneralParameConfig::CheckKLineBaudRate(uint32_t* rate) {
    return SnapToRate(rate, kKLineRates);
}

// Checks what the application asked for and keeps what opening needs: the checksum mode and the
// pin word.
int32_t KwpGeneralParameConfig::CheckKLineConnectParams(uint32_t flags, uint32_t connector, uint32_t count,
                                                        const unsigned long* pins) {
    // The mask holds the three permitted bits. It is tested first, so a refused flag changes
    // nothing on the channel.
    if ((flags & ~0x00801200u) != 0)
        return ERR_FLAG_NOT_SUPPORTED;
    m_ChecksumDisabled = (flags & kNoChecksum) != 0;
    if ((flags & kKLineOnly) != 0) {
        SetParamValue(kParamKLLineInit, 1);
        if (connector != kConnectorJ1962 || count == 0 || pins == nullptr)
            return ERR_NULL_PARAMETER;
        // With the K line alone, its pin fills both bytes of the word: pin 7 gives 0x0707. Further
        // pins in the list are not looked at.
        m_PinWord = static_cast<uint32_t>(((pins[0] & 0xFF) << 8) | (pins[0] & 0xFF));
        return STATUS_NOERROR;
    }
    // With the L line in use there must be exactly two pins and the second must be 15. Pins 7 and
    // 15 give 0x070F.
    if (connector != kConnectorJ1962 || count != 2 || pins == nullptr || pins[1] != 15)
        return ERR_NULL_PARAMETER;
    m_PinWord = static_cast<uint32_t>(((pins[0] & 0xFF) << 8) | (pins[1] & 0xFF));
    return STATUS_NOERROR;
}

int32_t KwpGeneralParameConfig::MapKLineTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord) {
    if (msg == nullptr)
        return ERR_NULL_PARAMETER;
    // Cleared before the flags are checked, so a refused message leaves 0 behind. The caller may
    // pass null when only the check is wanted.
    if (flagWord != nullptr)
        *flagWord = 0;
    if ((msg->TxFlags & ~static_cast<unsigned long>(kNoChecksum)) != 0)
        return ERR_INVALID_MSG;
    if (flagWord != nullptr)
        *flagWord = static_cast<uint32_t>(msg->TxFlags & kNoChecksum);
    return STATUS_NOERROR;
}

// Plain sum modulo 256, not negated as in NegatedSum8: 68 6A gives D2, and F0 20 gives 10.
uint8_t KwpGeneralParameConfig::KLineChecksum(const ByteBuffer& data) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < data.Size(); ++i)
        sum = static_cast<uint8_t>(sum + data.At(i));
    return sum;
}

bool KwpGeneralParameConfig::HasValidKLineChecksum(const ByteBuffer& data) {
    if (data.Size() == 0)
        return false;
    // Everything but the last byte is summed; the empty case has to be gone by now, or Size() - 1
    // would wrap.
    const ByteBuffer body(data.Data(), static_cast<int32_t>(data.Size() - 1));
    return KLineChecksum(body) == data.At(data.Size() - 1);
}

int32_t KwpGeneralParameConfig::AppendKLineChecksum(ByteBuffer* data) {
    // The sum is computed over the data as it stands, so this must run once, after the last data
    // byte is in place.
    if (data != nullptr && !m_ChecksumDisabled)
        data->AppendByte(KLineChecksum(*data));
    return STATUS_NOERROR;
}

// Counterpart of AppendKLineChecksum on the receive side. For 68 6A D2 the sum matches and the
// length drops from 3 to 2; the checksum byte itself remains in the buffer.
int32_t KwpGeneralParameConfig::VerifyKLineChecksum(PASSTHRU_MSG* msg, uint32_t flagWord) {
    if (msg == nullptr)
        return ERR_INVALID_MSG;
    // Echoes, indications and breaks carry no checksum; nor does an empty message.
    if (m_ChecksumDisabled || flagWord != 0 || msg->DataLength == 0)
        return STATUS_NOERROR;
    // Keeps the read inside the buffer when the stated length is larger.
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(msg->DataLength),
                                               static_cast<uint32_t>(msg->DataBufferSize));
    if (msg->DataBuffer == nullptr ||
        !HasValidKLineChecksum(ByteBuffer(msg->DataBuffer, static_cast<int32_t>(length))))
        return ERR_INVALID_MSG;
    msg->DataLength -= 1;
    msg->ExtraDataIndex = msg->DataLength;
    return STATUS_NOERROR;
}

int32_t KwpGeneralParameConfig::SetKLineConfig(SCONFIG_LIST* list) {
    return SetSerialLineConfig(*this, list, true);
}

// The low six bits of the first byte hold the length, or 0 when a separate length byte follows;
// the top two bits tell whether address bytes are present. The totals include the checksum, so
// callers must append it first.
bool KwpGeneralParameConfig::CheckKwpHeaderLength(const ByteBuffer& data) {
    if (data.Size() == 0)
        return false;
    const uint8_t f = data.At(0);
    const uint32_t l = f & 0x3F;
    uint32_t expected = 0;
    // For this range of first bytes the length is not checked at all.
    if (f >= 0x40 && f <= 0x7F)
        return true;
    if (f == 0x00) {
        if (data.Size() < 2)
            return false;
        // First byte, length byte and checksum come on top of the data: 00 02 needs 5 bytes in
        // all.
        expected = data.At(1) + 3u;
    } else if (f <= 0x3F) {
        expected = l + 2;
    } else if (f == 0x80 || f == 0xC0) {
        if (data.Size() < 4)
            return false;
        // Two address bytes push the length byte to index 3, hence five bytes beside the data.
        expected = data.At(3) + 5u;
    } else {
        // First byte, two addresses and checksum: C1 33 F1 81 66 has a length of 1 and so needs
        // exactly 5 bytes.
        expected = l + 4;
    }
    return data.Size() == expected;
}

// The message handle is ignored, since serial frames go out without one.
ByteBuffer KwpGeneralParameConfig::BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t) {
    return BuildSerialTxFrame(*this, flagWord, data);
}

int32_t KwpGeneralParameConfig::OpenChannel() {
    return OpenSerialChannel(*this);
}

// Sends nothing to the box and reports success for any channel id.
int32_t KwpGeneralParameConfig::ReleaseChannel(uint32_t) {
    return STATUS_NOERROR;
}

// ---- Line initialisations ----

int32_t KwpGeneralParameConfig::FiveBaudInit(const SBYTE_ARRAY* input, SBYTE_ARRAY* output) {
    if (input == nullptr || output == nullptr || input->BytePtr == nullptr || output->BytePtr == nullptr)
        return ERR_NULL_PARAMETER;
    if (input->NumOfBytes == 0)
        return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    LOG_WRITE(1, "SBYTE_ARRAY BytePtr Data:0x%2x", input->BytePtr[0]);
    ByteBuffer payload;
    payload.AppendByte(kBoxRequest);
    // Only the first input byte is sent, even if the array is longer. The 1 selects the five-baud
    // form; FastInit passes 2.
    payload.AppendBuffer(
        BuildLineInitPayload(m_BoxChannel, m_BoxProtocolCode, 1, ByteBuffer(input->BytePtr, 1)));
    // The same buffer carries the request out and the reply back, so after this call `payload`
    // holds the box's answer.
    const int32_t status = SendCommandAndWait(payload, kFiveBaudTimeoutMs, false);
    if (status != STATUS_NOERROR)
        return status;
    output->NumOfBytes = 2;
    if (payload.At(0) != kBoxReply || payload.At(1) != 0x09 || payload.Size() < 18 || payload.At(13) != 1) {
        LOG_WRITE(1, "Physical vehicle bus initialization failed.");
        return ERR_INIT_FAILED;
    }
    output->BytePtr[0] = payload.At(20);
    output->BytePtr[1] = payload.At(21);
    return STATUS_NOERROR;
}

// Builds the request, then reads the answer from the same buffer. The output message is not
// touched until the reply has proved complete and free of a box error.
int32_t KwpGeneralParameConfig::FastInit(const PASSTHRU_MSG* input, PASSTHRU_MSG* output) {
    if (input == nullptr || output == nullptr || input->DataBuffer == nullptr ||
        output->DataBuffer == nullptr)
        return ERR_NULL_PARAMETER;
    if (input->DataLength == 0)
        return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(input->DataLength) & 0xFFFF,
                                               static_cast<uint32_t>(input->DataBufferSize));
    ByteBuffer data(input->DataBuffer, static_cast<int32_t>(length));
    // Must come before the header check, whose expected length counts the checksum. With checksums
    // off, the application's data has to include its own.
    if (!m_ChecksumDisabled)
        data.AppendByte(KLineChecksum(data));
    if (input->ProtocolID == ISO14230 && !CheckKwpHeaderLength(data)) {
        LOG_WRITE(1, "Invalid message structure pointed to by pMsg.");
        return ERR_INVALID_MSG;
    }
    ByteBuffer payload;
    payload.AppendByte(kBoxRequest);
    payload.AppendBuffer(BuildLineInitPayload(m_BoxChannel, m_BoxProtocolCode, 2, data));
    // Reported with the code for box status 2, although the box has not been asked.
    if (payload.Size() > kMaxLineInitPayload || payload.Size() < 2)
        return BoxStatusCode(2);
    int32_t status = SendCommandAndWait(payload, kFastInitTimeoutMs, false);
    if (status != STATUS_NOERROR)
        return status;

    // A reply too short to hold the status reads as 0 here and is caught by the length test below.
    const uint32_t boxStatus = ReadValueBE(payload, 5, 4).value_or(0);
    const uint32_t kind = payload.At(13);
    uint32_t n = 0;
    uint32_t end = 14;
    // Only a good reply of the fast-init kind carries a counted response: the count at 14, the
    // data from 16. A count of 7 requires 23 bytes.
    if (boxStatus == 0 && kind == 2) {
        n = ReadValueBE(payload, 14, 2).value_or(0);
        end = 16 + n;
    }
    // Tested before the box status, so a cut-off reply is an init failure whatever status it
    // carries.
    if (payload.Size() < end) {
        LOG_WRITE(1, "Physical vehicle bus initialization failed.");
        return ERR_INIT_FAILED;
    }
    if (boxStatus != 0)
        return BoxStatusCode(boxStatus);

    output->ProtocolID = m_ProtocolId;
    // The response takes the handle of the request, so the application can match the two.
    output->MsgHandle = input->MsgHandle;
    output->Timestamp = static_cast<uint32_t>(SteadyClockMs());
    const uint32_t copied = std::min<uint32_t>(n, static_cast<uint32_t>(output->DataBufferSize));
    std::copy(payload.Data() + 16, payload.Data() + 16 + copied, output->DataBuffer);
    uint32_t counted = copied;
    // Hides the trailing checksum as on normal reception: a 7-byte response that fits is reported
    // as 6.
    if (!m_ChecksumDisabled && counted > 0)
        --counted;
    output->DataLength = counted;
    output->ExtraDataIndex = counted;
    // Comes after the copy, so the caller gets the start of the response along with the error.
    if (n > output->DataBufferSize) {
        LOG_WRITE(1, "The allocated <DataBuffer> is too small to hold the received message.");
        return ERR_BUFFER_TOO_SMALL;
    }
    return STATUS_NOERROR;
}

}  // namespace pelloran50
