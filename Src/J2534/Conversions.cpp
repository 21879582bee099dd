/*
 * Translates between the structures a J2534 application uses and the form the box understands.
 * Outbound, it turns settings into id and value cells, adds checksums and packs connect, filter
 * and transmit flags into the box's byte and word. Inbound, a box frame is decoded through the
 * channel's codec, its flag word becomes an RxStatus, and transmit-done, break and
 * start-of-message reports become indications. Both directions meet in the transmit flag byte of
 * the last write: it records whether a plain CAN frame was sent on an ISO 15765 channel, and so
 * which ProtocolID received messages get. Checksum settings live in the channel records and are
 * reached under the channel-map lock.
 */
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/Conversions.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "Src/DiagPlatform/DiagPlatformFrame.h"
#include "Src/J2534/ModuleCodes.h"
#include "Src/J2534/ProtocolFamilies.h"
#include "Src/J2534/ProtocolModule.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "common/BigEndian.h"

namespace pelloran32 {

namespace {

constexpr std::size_t kMessageDataSize = PASSTHRU_MSG_DATA_SIZE;
constexpr uint32_t kVpwSpeedReplyTimeoutMs = 3000;

// ---- Module code families ----

// Channels whose received flag word carries identifier, addressing, padding
// and CAN FD bits.
bool HasCanRxBits(uint8_t code) {
    // The families are spans between two codes, so the place a new code gets in ModuleCode decides
    // whether it joins one of them.
    return InRange(code, ModuleCode::CanPs, ModuleCode::GmUart) ||
           InRange(code, ModuleCode::J1939, ModuleCode::Tp20) ||
           InRange(code, ModuleCode::FdCanGm, ModuleCode::FdIso15765);
}

// Channels whose transmit flag byte carries the CAN transmit bits: the CAN
// codec family, GM UART, J1939 and the UART echo byte.
bool HasCanTxBits(uint8_t code) {
    return IsCanCodecFamily(code) || Is(code, ModuleCode::GmUart) || Is(code, ModuleCode::J1939) ||
           Is(code, ModuleCode::UartEchoByte);
}

// The segmented (ISO 15765) ProtocolID of an ISO 15765-type channel; 0 for
// other channels.
unsigned long SegmentedProtocolOf(uint8_t code) {
    // Covers the same six codes as CanTwinOf. TxFlagsToBox compares the message's ProtocolID with
    // both results to tell a segmented message from a plain CAN frame.
    switch (static_cast<ModuleCode>(code)) {
        case ModuleCode::Iso15765Ps:
            return ISO15765_PS;
        case ModuleCode::Iso15765:
            return ISO15765;
        case ModuleCode::SwIso15765Ps:
            return SW_ISO15765_PS;
        case ModuleCode::FtIso15765Ps:
            return FT_ISO15765_PS;
        case ModuleCode::FdIso15765Gm:
            return FD_ISO15765_PS_GM;
        case ModuleCode::FdIso15765:
            return FD_ISO15765_PS;
        default:
            return 0;
    }
}

// Copies bit `from` of `source` into bit `to`.
uint32_t MoveBit(unsigned long source, unsigned from, unsigned to) {
    // Both positions count from 0, and `to` must stay below 32 because the result is a 32-bit
    // word. MoveBit(0x100, 8, 4) gives 0x10.
    return ((source >> from) & 1u) ? (1u << to) : 0u;
}

// ---- Configuration cells ----

enum class Rule : uint8_t {
    Copy,
    Ms,          // milliseconds -> microseconds
    HalfMs,      // half milliseconds -> microseconds
    StMin,       // ISO 15765-2 separation time
    FdLength,    // CAN FD payload length -> data length code
    NonZeroOne,  // a switch: any non-zero value is 1
};

// One parameter and how it reaches the box. Box ids need not be unique: J1939_PINS and J1708_PINS
// both use 16, so a parameter cannot be found back from its id.
struct CellRule {
    unsigned long Parameter;
    uint16_t BoxId;
    Rule How;
};

// Searched from the top and the first match wins, so a second entry for the same parameter would
// have no effect.
constexpr CellRule kCellRules[] = {
    {DATA_RATE, 0, Rule::Copy},
    {LOOPBACK, 148, Rule::Copy},
    {NODE_ADDRESS, 0x9000, Rule::Copy},
    {NETWORK_LINE, 17, Rule::Copy},
    {P1_MIN, 97, Rule::HalfMs},
    {P1_MAX, 96, Rule::HalfMs},
    {P2_MIN, 10, Rule::HalfMs},
    {P2_MAX, 8, Rule::HalfMs},
    {P3_MIN, 15, Rule::HalfMs},
    {P3_MAX, 21, Rule::HalfMs},
    {P4_MIN, 99, Rule::HalfMs},
    {P4_MAX, 98, Rule::HalfMs},
    {W1_MAX, 233, Rule::Ms},
    {W2_MAX, 234, Rule::Ms},
    {W3_MAX, 235, Rule::Ms},
    {W4_MIN, 236, Rule::Ms},
    {W5_MIN, 232, Rule::Ms},
    {TIDLE, 238, Rule::Ms},
    {TINIL, 118, Rule::Ms},
    {TWUP, 119, Rule::Ms},
    {PARITY, 239, Rule::Copy},
    {BIT_SAMPLE_POINT, 129, Rule::Copy},
    {SYNC_JUMP_WIDTH, 143, Rule::Copy},
    {W0_MIN, 232, Rule::Ms},
    {T1_MAX, 450, Rule::Ms},
    {T2_MAX, 452, Rule::Ms},
    {T4_MAX, 456, Rule::Ms},
    {T5_MAX, 458, Rule::Ms},
    {T3_MAX, 454, Rule::Ms},
    {ISO15765_BS, 52, Rule::Copy},
    {BS_TX, 54, Rule::Copy},
    {ISO15765_STMIN, 108, Rule::StMin},
    {STMIN_TX, 110, Rule::StMin},
    {DATA_BITS, 241, Rule::Copy},
    {FIVE_BAUD_MOD, 35, Rule::Copy},
    {ISO15765_WFT_MAX, 69, Rule::Copy},
    {W1_MIN, 38, Rule::Copy},
    {W2_MIN, 39, Rule::Copy},
    {W3_MIN, 40, Rule::Copy},
    {W4_MAX, 239, Rule::Ms},
    {N_BR_MIN, 55, Rule::Ms},
    {N_AS_MAX, 50, Rule::Ms},
    {N_AR_MAX, 48, Rule::Ms},
    {N_BS_MAX, 57, Rule::Ms},
    {N_CR_MAX, 79, Rule::Ms},
    {N_CS_MIN, 81, Rule::Ms},
    {ISO15765_PAD_VALUE, 63, Rule::Copy},
    {ISO15765_PAD_VALUE_2, 63, Rule::Copy},
    {ECHO_PHYSICAL_CHANNEL_TX, 51, Rule::Copy},
    {FUNC_MSG_TABLE, 18, Rule::Copy},
    {CAN_MIXED_FORMAT, 300, Rule::Copy},
    {J1962_PINS, 2, Rule::Copy},
    {SW_CAN_HS_DATA_RATE, 24, Rule::Copy},
    {SW_CAN_SPEEDCHANGE_ENABLE, 25, Rule::Copy},
    {SW_CAN_RES_SWITCH, 26, Rule::Copy},
    {J1939_PINS, 16, Rule::Copy},
    {J1708_PINS, 16, Rule::Copy},
    {J1939_T1, 55, Rule::Ms},
    {J1939_T2, 57, Rule::Ms},
    {J1939_T3, 69, Rule::Ms},
    {J1939_T4, 79, Rule::Ms},
    {J1939_BRDCST_MIN_DELAY, 50, Rule::Ms},
    {J1939_CTS_BLOCK_SIZE, 54, Rule::Copy},
    {FD_CAN_DATA_PHASE_RATE, 229, Rule::Copy},
    {FD_CAN_DATA_PHASE_RATE_GM, 229, Rule::Copy},
    {FD_ISO15765_TX_DATA_LENGTH, 228, Rule::FdLength},
    {FD_ISO15765_TX_DATA_LENGTH_GM, 228, Rule::FdLength},
    {HS_CAN_TERMINATION, 145, Rule::NonZeroOne},
    {HS_CAN_TERMINATION_GM, 145, Rule::NonZeroOne},
    {FD_ISO15765_N_CR_MAX, 79, Rule::Ms},
    {FD_ISO15765_N_CR_MAX_GM, 79, Rule::Ms},
};

// The three runs of the table that map consecutive parameters onto
// consecutive box ids.
struct CellRun {
    // First and Last are both inclusive.
    unsigned long First;
    unsigned long Last;
    uint16_t FirstBoxId;
    Rule How;
};

constexpr CellRun kCellRuns[] = {
    {ACTIVE_CHANNELS, INPUT_RANGE_HIGH, 16, Rule::Copy},
    {UEB_T0_MIN, UEB_T9_MIN, UEB_T0_MIN, Rule::Ms},  // the box uses the J2534 ids
    {TP2_0_T_BR_INT, TP2_0_RXIDPASSIVE, 27, Rule::Copy},
};

uint32_t Scaled(unsigned long value, unsigned factor) {
    // Values of more than 32 bits cannot come from a 32-bit client; saturate
    // rather than wrap, so an absurd time never turns into a short one.
    const unsigned long long v = value;
    // On platforms where unsigned long has 64 bits this test also keeps the product below from
    // overflowing: a 32-bit value times 1000 fits easily in 64 bits. For example, 5,000,000 ms
    // makes 5,000,000,000, which is past the 32-bit limit and has to be caught after the
    // multiplication, by Saturated.
    if (v > std::numeric_limits<uint32_t>::max())
        return std::numeric_limits<uint32_t>::max();
    return Saturated(v * factor);
}

// ISO 15765-2: 0x00-0x7F milliseconds, 0xF1-0xF9 100-900 microseconds, the
// rest reserved and passed on for the box to judge.
uint32_t StMinToMicroseconds(unsigned long value) {
    if (value <= 0x7F)
        return static_cast<uint32_t>(value) * 1000u;
    // The offset lines the codes up with their meaning: 0xF1 is 241, and 24100 - 24000 is 100
    // microseconds; 0xF9 is 249 and gives 900.
    if (value >= 0xF1 && value <= 0xF9)
        return static_cast<uint32_t>(value) * 100u - 24000u;
    // A reserved value goes out unscaled, so 0x80 is sent as 128 and not as 128000.
    return static_cast<uint32_t>(value);
}

// ISO 11898-1 CAN FD data length code of a payload of `bytes` (the length
// rounds down to the code's size).
uint32_t FdLengthCode(unsigned long bytes) {
    // Lengths 0 to 7 match no range and are returned unchanged, since there the code equals the
    // length. From 8 up each range shares one code: 20 bytes give 11 and 33 bytes give 13. A
    // length above 64 has no code and also comes back as it is.
    if (bytes >= 8 && bytes <= 11)
        return 8;
    if (bytes >= 12 && bytes <= 15)
        return 9;
    if (bytes >= 16 && bytes <= 19)
        return 10;
    if (bytes >= 20 && bytes <= 23)
        return 11;
    if (bytes >= 24 && bytes <= 31)
        return 12;
    if (bytes >= 32 && bytes <= 47)
        return 13;
    if (bytes >= 48 && bytes <= 63)
        return 14;
    if (bytes == 64)
        return 15;
    return static_cast<uint32_t>(bytes);
}

// The module code matters to the FdLength rule alone. Copy simply narrows to 32 bits, while the
// time rules saturate.
uint32_t ApplyRule(Rule how, uint8_t moduleCode, unsigned long value) {
    switch (how) {
        case Rule::Copy:
            return static_cast<uint32_t>(value);
        case Rule::Ms:
            return Scaled(value, 1000);
        // J2534 counts P1..P4 in 0.5 ms steps: 500 µs each, odd values
        // included.
        case Rule::HalfMs:
            return Scaled(value, 500);
        case Rule::StMin:
            return StMinToMicroseconds(value);
        case Rule::FdLength:
            // Only the two FD ISO 15765 channels get the length code; on any other channel the
            // plain byte count is sent.
            return Is(moduleCode, ModuleCode::FdIso15765) || Is(moduleCode, ModuleCode::FdIso15765Gm)
                       ? FdLengthCode(value)
                       : static_cast<uint32_t>(value);
        case Rule::NonZeroOne:
            return value != 0 ? 1u : 0u;
    }
    // Reached only if `how` holds a value outside the enumeration.
    return 0;
}

// ---- Messages ----

// The number of message bytes that may be read: DataSize, bounded by the
// buffer.
std::size_t HeldBytes(const PASSTHRU_MSG& message) {
    return std::min<std::size_t>(message.DataSize, kMessageDataSize);
}

// Appends one byte; false when DataSize leaves no room.
bool AppendByte(PASSTHRU_MSG& message, uint8_t value) {
    if (message.DataSize >= kMessageDataSize)
        return false;
    message.Data[message.DataSize] = value;
    message.DataSize += 1;
    // ExtraDataIndex is set to the new length whatever it held before, so the appended byte lies
    // in front of it.
    message.ExtraDataIndex = message.DataSize;
    return true;
}

uint8_t TwosComplementOfSum(const uint8_t* bytes, std::size_t count) {
    // The cast folds the result to 8 bits, so a sum of 0 gives 0 and not 0x100. Bytes 0x10 and
    // 0x20 sum to 0x30 and yield 0xD0, which brings the total including the checksum to 0 modulo
    // 256.
    return static_cast<uint8_t>(0x100 - SumBytes(bytes, count));
}

// Runs `work` on the channel's record under the channel-map lock; false when
// the channel has none (then logs it as the callers' text says).
template <typename Work>
bool WithChannelRecord(uint8_t channel, uint8_t moduleCode, Work work) {
    {
        // `work` runs with this lock held. It must not take the same mutex again, which is not
        // recursive, and should not keep the record reference for later use. The inner block ends
        // the lock before the failure is logged.
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        const auto& map = ChannelMap();
        const auto it = map.find(channel);
        // An entry with a null record counts as a missing channel.
        if (it != map.end() && it->second != nullptr) {
            work(*it->second);
            return true;
        }
    }
    LOG_PRINT("-- Invalid Module,SubCmd is %02x--", moduleCode);
    return false;
}

// The step-2 bits of the received flag word: identifier length, addressing,
// padding error and the CAN FD status bits.
unsigned long CanRxStatusBits(uint8_t code, uint32_t word) {
    unsigned long status = 0;
    if (!HasCanRxBits(code))
        return status;
    status |= MoveBit(word, 16, 8);  // CAN_29BIT_ID
    status |= MoveBit(word, 31, 7);  // ISO15765_ADDR_TYPE
    status |= MoveBit(word, 20, 4);  // ISO15765_PADDING_ERROR
    // Both FD variants read the same three box bits, 13 to 15, but report them in different
    // places: the GM protocol uses status bits 24 to 26 where the other uses 19 to 21.
    if (IsFdCanModule(code)) {
        status |= MoveBit(word, 13, 20) | MoveBit(word, 14, 19) | MoveBit(word, 15, 21);
    } else if (IsFdCanGmModule(code)) {
        status |= MoveBit(word, 13, 25) | MoveBit(word, 14, 24) | MoveBit(word, 15, 26);
    }
    return status;
}

void ReplaceByCanTwin(uint8_t code, PASSTHRU_MSG& message, uint8_t lastTxFlagByte) {
    // Bit 1 is set by TxFlagsToBox when the message written carried the plain CAN ProtocolID.
    // Without it the message keeps the ProtocolID it already has.
    if ((lastTxFlagByte & 0x02) == 0)
        return;
    const unsigned long twin = CanTwinOf(code);
    if (twin != 0)
        message.ProtocolID = twin;
}

// Indication kind of a flag word: transmit done before break before start
// of message; 0 when none.
uint32_t IndicationOf(uint32_t word) {
    // The order decides when several bits are set: with bits 27 and 25 both on, the frame is
    // reported as transmit done and the start of message is dropped.
    if (word & (1u << 27))
        return kIndicationTxDone;
    if (word & (1u << 26))
        return kIndicationBreak;
    if (word & (1u << 25))
        return kIndicationStartOfMessage;
    return 0;
}

bool HasIndications(uint8_t code) {
    return InRange(code, ModuleCode::J1850Vpw, ModuleCode::Iso15765) ||
           InRange(code, ModuleCode::SwCanPs, ModuleCode::GmUart) ||
           InRange(code, ModuleCode::UartEchoByte, ModuleCode::Tp20) ||
           InRange(code, ModuleCode::FdCanGm, ModuleCode::FdIso15765);
}

// A break on J1850 VPW ends four-times mode: the box goes back to 10.4 kbit/s.
void ReturnVpwToNormalSpeed(ProtocolModule& record, TransformProtocol* protocol);

}  // namespace

// ---- Configuration ----

bool SCONFIGToConfigCell(uint8_t moduleCode, const SCONFIG* config, ConfigCell* cell) {
    // Single rules are tried before the runs, so a parameter covered by both takes its single
    // rule. A null argument leaves the cell untouched; an unknown parameter clears it.
    if (config == nullptr || cell == nullptr)
        return false;
    LOG_PRINT("-- SCONFIGToConfigCell() SConfig->Parameter is 0x%08x,SConfig->Value is 0x%08x--",
              static_cast<unsigned>(config->Parameter), static_cast<unsigned>(config->Value));
    for (const auto& rule : kCellRules) {
        if (rule.Parameter == config->Parameter) {
            cell->Id = rule.BoxId;
            cell->Value = ApplyRule(rule.How, moduleCode, config->Value);
            return true;
        }
    }
    for (const auto& run : kCellRuns) {
        if (config->Parameter >= run.First && config->Parameter <= run.Last) {
            // The distance from the start of the run is carried over to the box id: in the first
            // run, the parameter two past ACTIVE_CHANNELS becomes 16 + 2 = 18.
            cell->Id = static_cast<uint16_t>(run.FirstBoxId + (config->Parameter - run.First));
            cell->Value = ApplyRule(run.How, moduleCode, config->Value);
            return true;
        }
    }
    // Id 0 is also the valid id of DATA_RATE, so callers must go by the return value and not by
    // the id to recognise an unknown parameter.
    cell->Id = 0;
    cell->Value = 0;
    return false;
}

bool IsSetJ1962PinsReasonable(uint8_t moduleCode, const SCONFIG* config) {
    if (config == nullptr || (config->Parameter != J1962_PINS && config->Parameter != J1939_PINS &&
                              config->Parameter != J1708_PINS)) {
        LOG_PRINT("IsSetJ1962PinsReasonable error\n");
        return false;
    }
    // The whole value is compared, so bits above the two pin bytes never
    // slip through a restricted channel.
    const unsigned long pins = config->Value;
    // On J1708 and J1939 channels the pin lists below restrict only the channel's other pin
    // parameters; J1962_PINS passes with any value. UartEchoByte ignores which parameter was used
    // and looks at the pins alone, and other channels accept everything.
    const bool j1962 = config->Parameter == J1962_PINS;
    bool supported = true;
    switch (static_cast<ModuleCode>(moduleCode)) {
        case ModuleCode::J1708:
            supported = j1962 || pins == 0x0607 || pins == 0x0102;
            break;
        case ModuleCode::J1939:
            supported = j1962 || pins == 0x0304 || pins == 0x0809 || pins == 0x0607;
            break;
        case ModuleCode::UartEchoByte:  // K-line on pin 7 alone
            supported = pins == 0x0700;
            break;
        default:
            break;
    }
    LOG_PRINT("IsSetJ1962PinsReasonable J1962_PINS IsSupport=%d\n", supported ? 1 : 0);
    return supported;
}

// ---- Checksums ----

uint8_t CrcJ1850(const uint8_t* bytes, std::size_t count) {
    // A null pointer is handled as an empty message, whose CRC is the complement of the start
    // value 0xFF, that is 0.
    if (bytes == nullptr)
        count = 0;
    // SAE J1850 CRC-8 in its direct (table-free, non-augmented) form: each
    // byte enters the register's top, so no zero bits need flushing after
    // the message.
    uint8_t crc = 0xFF;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The top bit is tested before the shift pushes it out; when it was set, the
            // polynomial 0x1D is folded in. A single byte 0x00 leaves 0xC4 in the register after
            // eight rounds, and the final complement makes it 0x3B.
            crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x1D) : static_cast<uint8_t>(crc << 1);
        }
    }
    return static_cast<uint8_t>(~crc);
}

bool AppendJ1850Crc(PASSTHRU_MSG* message) {
    // AppendByte repeats the size test, but it would come too late here: DataSize is also the
    // number of bytes the CRC reads, so an oversized value must be refused before the calculation.
    // The other append functions check first for the same reason.
    if (message == nullptr || message->DataSize >= kMessageDataSize)
        return false;
    return AppendByte(*message, CrcJ1850(message->Data, message->DataSize));
}

uint8_t SumBytes(const uint8_t* bytes, std::size_t count) {
    if (bytes == nullptr)
        return 0;
    // The sum is kept modulo 256: 0xF0 and 0x20 give 0x10.
    uint8_t sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

bool AppendIsoChecksum(PASSTHRU_MSG* message) {
    if (message == nullptr || message->DataSize >= kMessageDataSize)
        return false;
    return AppendByte(*message, SumBytes(message->Data, message->DataSize));
}

// Checks the trailing sum byte and removes it if it matches. Bytes 0x10 0x20 0x30 pass, because
// the first two sum to 0x30, and DataSize drops from 3 to 2.
bool ISO9141_ISO14230_SumCheck_Del(PASSTHRU_MSG* message) {
    if (message == nullptr || message->DataSize == 0 || message->DataSize > 4096)
        return false;
    // DataSize is at least 1 here, so this cannot wrap. With a single byte the sum covers nothing
    // and is 0, so only a 0x00 byte matches and the message ends up empty.
    const std::size_t last = message->DataSize - 1;
    const uint8_t computed = SumBytes(message->Data, last);
    LOG_PRINT("-- ISO9141_ISO14230_SumCheck_Del() caculat CRC_Byte is 0x%02x, MsgCRC is 0x%02x --", computed,
              message->Data[last]);
    // On a mismatch the message is left exactly as received, wrong byte included.
    if (computed != message->Data[last])
        return false;
    message->Data[last] = 0;
    message->DataSize -= 1;
    // Guards the unsigned index, which would wrap to a huge value if it were already 0.
    if (message->ExtraDataIndex > 0)
        message->ExtraDataIndex -= 1;
    return true;
}

// Verifies or adds the checksum, depending on how the message's size compares with its own length
// byte. True can mean that a correct checksum was found, that one was appended, or that the
// message is longer than announced and was left alone.
bool GmUartChecksum(uint8_t moduleCode, PASSTHRU_MSG* message) {
    if (!Is(moduleCode, ModuleCode::GmUart) || message == nullptr)
        return false;
    // Byte 1 carries the length; a message without it cannot be judged.
    if (message->DataSize < 2 || message->DataSize > kMessageDataSize)
        return false;
    // The length byte is the total size, checksum included, plus 0x52: 0x57 stands for 5 bytes.
    // The subtraction wraps for bytes below 0x52, giving 174 (from 0x00) to 255 (from 0x51), while
    // 0xFF gives 173, so the limit below rejects exactly the wrapped values.
    const uint8_t expected = static_cast<uint8_t>(message->Data[1] - 0x52);
    if (expected > 173)
        return false;
    // The message is already complete, so its last byte is compared and nothing is changed.
    if (message->DataSize == expected) {
        const std::size_t last = message->DataSize - 1;
        return message->Data[last] == TwosComplementOfSum(message->Data, last);
    }
    // With length byte 0x57 and four bytes present, the fifth is added here.
    if (message->DataSize < expected)
        return AppendByte(*message, TwosComplementOfSum(message->Data, message->DataSize));
    return true;
}

// The ProtocolID of the message itself is required to be J1708_PS, so a message labelled otherwise
// is refused even on a J1708 channel.
bool J1708_SumCheck_Add(PASSTHRU_MSG* message) {
    if (message == nullptr || message->ProtocolID != J1708_PS) {
        LOG_PRINT("J1708_SumCheck_Add ProtocolID error!\n");
        return false;
    }
    if (message->DataSize >= kMessageDataSize)
        return false;
    return AppendByte(*message, TwosComplementOfSum(message->Data, message->DataSize));
}

bool AppendProtocolChecksum(uint8_t channel, uint8_t moduleCode, PASSTHRU_MSG* message) {
    // The empty callback only tests that the channel exists. The lock is released again before the
    // message is changed, so it does not protect the message.
    if (!WithChannelRecord(channel, moduleCode, [](ProtocolModule&) {}))
        return false;
    switch (static_cast<ModuleCode>(moduleCode)) {
        case ModuleCode::Iso9141:
        case ModuleCode::Iso14230:
        case ModuleCode::HondaDiagH:
            return AppendIsoChecksum(message);
        case ModuleCode::GmUart:
            return GmUartChecksum(moduleCode, message);
        case ModuleCode::J1708:
            return J1708_SumCheck_Add(message);
        // Module codes without an additive checksum end here, the J1850 ones among them; their CRC
        // comes from AppendJ1850Crc.
        default:
            return false;
    }
}

uint8_t ChecksumOn(uint8_t channel, uint8_t moduleCode) {
    // Stays 0 if the channel has no record, so a caller cannot tell that case from a checksum that
    // is switched off.
    uint8_t on = 0;
    WithChannelRecord(channel, moduleCode, [&on](ProtocolModule& record) { on = record.Checksum.On; });
    return on;
}

void SetChecksumOn(uint8_t channel, uint8_t moduleCode, uint8_t value) {
    // If the channel has no record the value is dropped, and only the log shows it.
    WithChannelRecord(channel, moduleCode, [value](ProtocolModule& record) { record.Checksum.On = value; });
}

// ---- Flags ----

uint8_t FilterFlagsByte(unsigned long txFlags) {
    // Only three flags reach the filter. A value of 0x140 has bits 8 and 6 set, which land on bits
    // 0 and 4 and give 0x11.
    return static_cast<uint8_t>(MoveBit(txFlags, 8, 0) | MoveBit(txFlags, 7, 1) | MoveBit(txFlags, 6, 4));
}

uint8_t ConnectFlagByte(uint8_t moduleCode, unsigned long connectFlags) {
    // Bits 0 and 1 of the result mean different things in the two families, so the byte can only
    // be read together with the module code.
    if (IsKLineConnectChannel(moduleCode)) {
        return static_cast<uint8_t>(((connectFlags & ISO9141_K_LINE_ONLY) ? 0x01 : 0) |
                                    ((connectFlags & ISO9141_NO_CHECKSUM) ? 0x02 : 0));
    }
    if (IsCanCodecFamily(moduleCode)) {
        return static_cast<uint8_t>(((connectFlags & CAN_29BIT_ID) ? 0x01 : 0) |
                                    ((connectFlags & CAN_ID_BOTH) ? 0x02 : 0));
    }
    return 0;
}

// `flagByte` is a pure output and starts from 0, but `flagWord` is mostly added to, so the caller
// must initialise it. Channels in none of the groups below get a zero byte and an unchanged word.
// A null message counts as ProtocolID 0, which matches neither the CAN nor the segmented protocol.
void TxFlagsToBox(uint8_t moduleCode, const PASSTHRU_MSG* message, unsigned long txFlags, uint8_t& flagByte,
                  uint32_t& flagWord) {
    flagByte = 0;
    const unsigned long protocolId = message != nullptr ? message->ProtocolID : 0;

    if (IsSciModule(moduleCode)) {
        // SCI channels replace the word with the application's flags, unlike the other branches,
        // which OR bits into it.
        flagWord = static_cast<uint32_t>(txFlags);
        flagByte = static_cast<uint8_t>(MoveBit(txFlags, 22, 4) | MoveBit(txFlags, 23, 5));
        return;
    }
    if (Is(moduleCode, ModuleCode::Iso14230)) {
        flagByte = static_cast<uint8_t>(MoveBit(txFlags, 9, 4));  // WAIT_P3_MIN_ONLY
        // The bit travels by way of the byte: 0x200 in the transmit flags becomes 0x10 in the byte
        // and 0x200 again in the word.
        flagWord |= MoveBit(flagByte, 4, 9);
        return;
    }
    if (!HasCanTxBits(moduleCode))
        return;

    flagByte =
        static_cast<uint8_t>(MoveBit(txFlags, 16, 2) | MoveBit(txFlags, 8, 4) | MoveBit(txFlags, 7, 5) |
                             MoveBit(txFlags, 6, 6) | MoveBit(txFlags, 10, 7));
    const unsigned long twin = CanTwinOf(moduleCode);
    // The test for 0 matters because CanTwinOf returns 0 for channels without a twin, and a
    // missing message also has ProtocolID 0; without it the two would match.
    if (twin != 0 && protocolId == twin) {
        LOG_PRINT("mixed format J2534_15765_MIXED_FORMAT_OR_UNFORMAT");
        flagByte |= 0x02;
    }
    // The word is derived from the byte, so the byte must be complete first. Transmit flags 0x140
    // give byte 0x50 and add bits 18 and 30, 0x40040000, to the word. Byte bits 1 and 2 have no
    // counterpart in the word.
    flagWord |= MoveBit(flagByte, 4, 18) | MoveBit(flagByte, 5, 31) | MoveBit(flagByte, 6, 30) |
                MoveBit(flagByte, 7, 28);
    // Bits 19 and 20 change places on the way to the box. The GM variant starts from bits 24 and
    // 25 but ends on the same two box bits.
    if (IsFdCanModule(moduleCode)) {
        flagWord |= MoveBit(txFlags, 19, 20) | MoveBit(txFlags, 20, 19);
    } else if (IsFdCanGmModule(moduleCode)) {
        flagWord |= MoveBit(txFlags, 24, 20) | MoveBit(txFlags, 25, 19);
    }
    const unsigned long segmented = SegmentedProtocolOf(moduleCode);
    // Bit 29 marks a segmented transfer. A plain CAN frame written on an ISO 15765 channel goes
    // out without it, while Tp20 sets it whatever the ProtocolID.
    if ((segmented != 0 && protocolId == segmented) || Is(moduleCode, ModuleCode::Tp20))
        flagWord |= 1u << 29;
}

void BoxFlagsToRxStatus(uint8_t moduleCode, PASSTHRU_MSG* message, unsigned long& rxStatus, uint32_t flagWord,
                        uint8_t lastTxFlagByte) {
    // Assigned and not ORed, so whatever status the caller passed in is discarded.
    rxStatus = MoveBit(flagWord, 24, 0);  // TX_MSG_TYPE: the echo of a sent message
    if (HasCanRxBits(moduleCode)) {
        rxStatus |= CanRxStatusBits(moduleCode, flagWord);
        if (Is(moduleCode, ModuleCode::Tp20) || Is(moduleCode, ModuleCode::J1939)) {
            // Bit 6 outranks bit 5, and bit 4 then decides the direction: 0x50 reports 0x10000,
            // while 0x40 and 0x60 both report 0x20000. Bit 5 counts by itself only while bit 6 is
            // clear, as in 0x20.
            const bool bit4 = (flagWord & 0x10) != 0;
            const bool bit5 = (flagWord & 0x20) != 0;
            const bool bit6 = (flagWord & 0x40) != 0;
            if (bit6 && bit4)
                rxStatus |= 0x10000;  // address claimed / connection established
            if (bit6 && !bit4)
                rxStatus |= 0x20000;  // address lost / connection lost
            if (bit5 && !bit6)
                rxStatus |= 0x20000;
        }
        if (message != nullptr)
            ReplaceByCanTwin(moduleCode, *message, lastTxFlagByte);
    }
    // The whole word is compared, so at a match no other flag is set and the status replaced here
    // is still 0.
    if (Is(moduleCode, ModuleCode::SwCanPs) || Is(moduleCode, ModuleCode::SwIso15765Ps)) {
        if (flagWord == 0x20)
            rxStatus = SW_CAN_HS_RX;
        if (flagWord == 0x40)
            rxStatus = SW_CAN_NS_RX;
    }
}

// `flagWord` is both input and output: on success it is replaced by the indication kind, which the
// caller uses to choose its follow-up, and on failure it keeps the box's bits. The status is
// therefore built from the word before it is overwritten.
bool StatusDiagPlatformFrameToPassthruMsgIndication(uint8_t lastTxFlagByte, uint8_t moduleCode,
                                                    uint32_t& flagWord, uint16_t length, const uint8_t* bytes,
                                                    PASSTHRU_MSG* message) {
    const uint32_t kind = IndicationOf(flagWord);
    if (!HasIndications(moduleCode) || message == nullptr || kind == 0) {
        LOG_PRINT("-- StatusDiagPlatformFrameToPassthruMsgIndication  return false--");
        return false;
    }
    unsigned long status = CanRxStatusBits(moduleCode, flagWord);
    switch (kind) {
        case kIndicationTxDone:
            status |= TX_MSG_TYPE | TX_INDICATION;
            break;
        case kIndicationBreak:
            status |= RX_BREAK;
            break;
        // Start of message is the only kind left, because 0 was refused above.
        default:
            status |= START_OF_MESSAGE;
            break;
    }
    message->RxStatus = status;
    ReplaceByCanTwin(moduleCode, *message, lastTxFlagByte);

    // A null source gives an indication without data, and longer input is cut to the buffer size.
    const std::size_t count = bytes != nullptr ? std::min<std::size_t>(length, kMessageDataSize) : 0;
    if (count != 0)
        std::memcpy(message->Data, bytes, count);
    message->DataSize = count;
    message->ExtraDataIndex = 0;
    flagWord = kind;
    return true;
}

// ---- Frames ----

std::optional<unsigned long> FrameStampMicroseconds(const DiagPlatformFrame& frame) {
    // The stamp occupies bytes 7 to 10, so a frame needs at least 11 bytes to have one.
    if (frame.Data == nullptr || frame.Length < 11)
        return std::nullopt;
    uint32_t stamp = common::GetU32(frame.Data + 7);
    if (stamp > kBoxTimestampModulus)
        stamp %= kBoxTimestampModulus;
    // The box counts in steps of 100 microseconds, so 25 counts become 2500.
    return static_cast<unsigned long>(stamp) * 100u;
}

// True does not promise data: frames that are neither messages nor indications may return true
// with DataSize 0. A null codec entry or a decoder that needs more bytes than arrived makes it
// false.
bool DiagPlatformFrameToPassthruMsg(ProtocolModule* record, PASSTHRU_MSG* message,
                                    const DiagPlatformFrame* frame, TransformProtocol* protocol) {
    LOG_PRINT("-- DiagPlatformFrameToPassthruMsg --");
    if (record == nullptr || message == nullptr || frame == nullptr)
        return false;
    // Null data counts as length 0, so the length checks below also protect every access through
    // `data`.
    const uint16_t available = frame->Data != nullptr ? frame->Length : 0;
    const uint8_t* data = frame->Data;
    const uint8_t code = record->SubCmd;
    // An echo the library made knows its own message's flags; anything else
    // takes those of the channel's last write.
    const uint8_t txFlagByte = frame->TxFlagByte.value_or(record->LastTxFlagByte.load());

    // Cleared before any early return, so a frame without content leaves an empty message.
    // RxStatus is not reset here, and Timestamp keeps its old value when the frame is too short
    // for a stamp.
    message->TxFlags = 0;
    message->DataSize = 0;
    message->ExtraDataIndex = 0;

    if (const std::optional<unsigned long> stamp = FrameStampMicroseconds(*frame))
        message->Timestamp = *stamp;

    // Of the frames that are not operation replies, only those whose first byte is 7 are refused.
    if (frame->Cmd != kCmdOperationReply)
        return !(available >= 1 && data[0] == 7);

    // Bits 1 to 3 of byte 11 select the decoder: 0 means a received message and anything else an
    // indication, so 0x02 gives kind 1.
    const uint8_t kind = available >= 12 ? static_cast<uint8_t>((data[11] >> 1) & 0x07) : 0;
    if (available < 12 || data[0] != 0x08)
        return true;

    if (kind == 0) {
        if (record->Codec.RecvMessage == nullptr)
            return false;
        uint32_t flagWord = 0;
        uint16_t length = 0;
        // The decoder writes straight into the message buffer. DataSize is still 0 at this point,
        // so if the frame proves too short the caller sees no data.
        const uint16_t needed =
            record->Codec.RecvMessage(data, available, record->PhysicalCode, flagWord, length, message->Data,
                                      static_cast<uint16_t>(kMessageDataSize));
        if (needed > available)
            return false;
        LOG_PRINT("-- DiagPlatformFrameToPassthruMsg-->RecvMessage(): Flags = %08x", flagWord);
        message->DataSize = length;
        message->ExtraDataIndex = message->DataSize;
        unsigned long rxStatus = 0;
        BoxFlagsToRxStatus(code, message, rxStatus, flagWord, txFlagByte);
        message->RxStatus = rxStatus;
        if (flagWord & (1u << 24)) {
            // Echoes of J1939 messages carry the address prefix the write
            // path put in front; the application sees its own message.
            if (record->ProtocolID == J1939_PS && message->DataSize >= 5) {
                // The ranges overlap, hence memmove. An echo of 13 bytes shrinks to 8, and one
                // shorter than the prefix is left alone.
                std::memmove(message->Data, message->Data + 5, message->DataSize - 5);
                message->DataSize -= 5;
                message->ExtraDataIndex = message->DataSize;
            }
            message->TxFlags = 0;
        }
        return true;
    }

    if (record->Codec.RecvError == nullptr)
        return false;
    // Decoded into a separate buffer because the length may still be shortened below; only the
    // remaining bytes are copied into the message.
    uint8_t indicationBytes[kMessageDataSize];
    uint32_t flagWord = 0;
    uint16_t length = 0;
    const uint16_t needed = record->Codec.RecvError(data, available, flagWord, length, indicationBytes,
                                                    static_cast<uint16_t>(kMessageDataSize));
    if (needed > available)
        return false;
    // Has to happen before the conversion below, which copies `length` bytes and overwrites the
    // flag word with the kind.
    if (IndicationOf(flagWord) == kIndicationStartOfMessage) {
        if (IsKLineConnectChannel(code)) {
            length = 0;
        } else if ((IsIso15765ModuleCode(code) || Is(code, ModuleCode::SpareIso15765_8) ||
                    Is(code, ModuleCode::SpareIso15765_10)) &&
                   length >= 8) {
            // Drops the last four bytes, so 8 become 4; a shorter report keeps its full length.
            length = static_cast<uint16_t>(length - 4);
        }
    }
    if (!StatusDiagPlatformFrameToPassthruMsgIndication(txFlagByte, code, flagWord, length, indicationBytes,
                                                        message)) {
        return false;
    }
    message->ExtraDataIndex = 0;
    // From here on `flagWord` holds the kind and not the box's bits. Only a transmit-done
    // indication carries transmit flags; for the other kinds they stay 0.
    if (flagWord == kIndicationTxDone)
        message->TxFlags = txFlagByte;
    // The speed change is a full exchange with the box, made before this function returns. Its
    // failure is only logged and does not affect the indication.
    if (flagWord == kIndicationBreak && Is(code, ModuleCode::J1850Vpw))
        ReturnVpwToNormalSpeed(*record, protocol);
    return true;
}

namespace {

void ReturnVpwToNormalSpeed(ProtocolModule& record, TransformProtocol* protocol) {
    if (protocol == nullptr || record.Codec.SendConfig == nullptr)
        return;
    // Pins word 0 keeps the pins; the baud cell sets 10.4 kbit/s.
    const ConfigCell cells[2] = {{kPinsCellId, 0}, {kBaudCellId, 10400}};
    auto request = std::make_unique<BoxRequest>();
    // The cell count passed here has to match the array above.
    const uint16_t encoded =
        record.Codec.SendConfig(request->Buffer, record.ChannelNumber, record.PhysicalCode, 0, cells, 2, 0);
    const int32_t exchange =
        protocol->Exchange().ExchangeEncoded(&record, *request, encoded, kVpwSpeedReplyTimeoutMs);
    // The reply is decoded only after a successful exchange; otherwise the request's frame holds
    // nothing to judge.
    if (exchange != 0) {
        LOG_PRINT("J2534IOCTLSetConfig failed, Status %08x", static_cast<unsigned>(exchange));
        return;
    }
    uint32_t boxStatus = 0;
    uint16_t consumed = 0;
    int32_t status =
        BoxExchange::DecodeStatus(record.Codec.RecvConfigResp, request->Frame, boxStatus, consumed);
    // The box's own status means something only if the reply could be decoded, so a decoding error
    // takes precedence.
    if (status == 0)
        status = BoxExchange::BoxStatusResult(boxStatus);
    LOG_PRINT("ReValue %08x, Status %08x ", boxStatus, static_cast<unsigned>(status));
}

}  // namespace

// ---- Log dumps ----

void PRINTF_MESSAGE_STRUCTURE(const PASSTHRU_MSG* message) {
    if (message == nullptr) {
        LOG_PRINT("-- MESSAGE_MSG NULL --");
        return;
    }
    if (!LogToFile.load())
        return;
    LOG_PRINT("-- PRINTF_MESSAGE_STRUCTURE() --");
    LOG_PRINT("-- PASSTHRU_MSG pMsg->ProtocolID 0x%08x --", static_cast<unsigned>(message->ProtocolID));
    LOG_PRINT("-- PASSTHRU_MSG pMsg->RxStatus   0x%08x --", static_cast<unsigned>(message->RxStatus));
    LOG_PRINT("-- PASSTHRU_MSG pMsg->TxFlags    0x%08x --", static_cast<unsigned>(message->TxFlags));
    LOG_PRINT("-- PASSTHRU_MSG pMsg->Timestamp  %012u --", static_cast<unsigned>(message->Timestamp));
    LOG_PRINT("-- PASSTHRU_MSG pMsg->DataSize   %08u --", static_cast<unsigned>(message->DataSize));
    LOG_PRINT("-- PASSTHRU_MSG pMsg->ExtraDataIndex %08u --", static_cast<unsigned>(message->ExtraDataIndex));
    // Three characters per byte and the terminator; only built while the
    // log is on.
    std::vector<char> text(kMessageDataSize * 3 + 1);
    BytesToHexBuffer(text.data(), static_cast<uint16_t>(text.size()), message->Data,
                     static_cast<uint16_t>(HeldBytes(*message)));
    LOG_PRINT("-- PASSTHRU_MSG pMsg->Data       %s --", text.data());
}

int TracePassThruMsg(const PASSTHRU_MSG* message, int /*kind*/) {
    // Writes nothing itself; it only answers whether there is a message and the log is on.
    return message != nullptr && LogToFile.load() ? 1 : 0;
}

void BytesToHexBuffer(char* text, uint16_t capacity, const uint8_t* bytes, uint16_t count) {
    if (text == nullptr || bytes == nullptr || capacity == 0)
        return;
    // Clearing the whole buffer supplies the terminator, which the loop does not write.
    std::memset(text, 0, capacity);
    static const char kDigits[] = "0123456789abcdef";
    std::size_t at = 0;
    // Each byte takes three characters, and the strict comparison keeps one place for the
    // terminator: a capacity of 7 holds two bytes, a capacity of 6 only one. Bytes that do not fit
    // are left out silently.
    for (uint16_t i = 0; i < count && at + 3 < capacity; ++i) {
        text[at++] = kDigits[bytes[i] >> 4];
        text[at++] = kDigits[bytes[i] & 0x0F];
        text[at++] = ' ';
    }
}

// The ProtocolID of a CAN frame written on an ISO 15765-type channel; 0 for
// other channels.
unsigned long CanTwinOf(uint8_t code) {
    // Callers must check for 0 before using the result as a ProtocolID.
    switch (static_cast<ModuleCode>(code)) {
        case ModuleCode::Iso15765Ps:
            return CAN_PS;
        case ModuleCode::Iso15765:
            return CAN;
        case ModuleCode::SwIso15765Ps:
            return SW_CAN_PS;
        case ModuleCode::FtIso15765Ps:
            return FT_CAN_PS;
        case ModuleCode::FdIso15765Gm:
            return FD_CAN_PS_GM;
        case ModuleCode::FdIso15765:
            return FD_CAN_PS;
        default:
            return 0;
    }
}

bool CanIdentifierMismatch(uint32_t protocolId, uint32_t connectFlags, unsigned long txFlags,
                           uint16_t firstTwoBytes) {
    bool flags29Bit = false;
    if (IsClassicCanProtocol(protocolId)) {
        // Classic CAN counts as 29-bit only if this is the sole flag set, while CAN FD tests the
        // single bit and ignores the others.
        flags29Bit = txFlags == CAN_29BIT_ID;
    } else if (IsFdCanProtocol(protocolId)) {
        flags29Bit = (txFlags & CAN_29BIT_ID) != 0;
    } else {
        return false;
    }
    // True means the identifier does not fit. An 11-bit identifier is at most 0x7FF, so in a
    // four-byte field its first two bytes are 0; anything else there needs the 29-bit flag. First
    // bytes of 0x18DA with transmit flags 0 are thus a mismatch whatever the connect flags. If the
    // connect flags are neither 0 nor exactly CAN_29BIT_ID, that last test is the only one that
    // can apply.
    return (connectFlags == CAN_29BIT_ID && txFlags == 0) || (connectFlags == 0 && flags29Bit) ||
           (connectFlags == 0 && firstTwoBytes != 0) || (txFlags == 0 && firstTwoBytes != 0);
}

}  // namespace pelloran32
