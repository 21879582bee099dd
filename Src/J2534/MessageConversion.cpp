// Vehicle messages between PASSTHRU_MSG records and the box: the message
// checks of each protocol, the checksum, CRC and J1939 prefix the library
// adds itself, and the conversion of received frames into PASSTHRU_MSG
// records.
#include "Src/J2534/MessageConversion.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "Src/J2534/Conversions.h"
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/ModuleCodes.h"
#include "Src/J2534/ProtocolFamilies.h"
#include "Src/J2534/ProtocolModule.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LogPrint.h"

namespace pelloran32 {
namespace {

constexpr std::size_t kMessageDataSize = PASSTHRU_MSG_DATA_SIZE;

// The J1939 prefix the box expects in front of every J1939 message: the
// claimed-address slot, then four filler bytes.
constexpr uint8_t kJ1939Filler[] = {0x33, 0x44, 0x55, 0x66};

// The 29-bit identifier flag, both as connect flag and as TxFlags bit.
constexpr unsigned long kCan29Bit = 0x100;

int32_t Refuse(int32_t status) {
    return ErrorMessage::GetInstance().SetErrorCode(status);
}

// The identifier length of the first message against the channel's connect
// flags: a channel opened for 29-bit identifiers takes no 11-bit message and
// the reverse; an 11-bit identifier has its top two bytes zero.
bool IdentifierFitsChannel(uint32_t protocolId, uint32_t connectFlags, const PASSTHRU_MSG& message) {
    const uint16_t high = static_cast<uint16_t>((message.Data[0] << 8) | message.Data[1]);
    return !CanIdentifierMismatch(protocolId, connectFlags, message.TxFlags, high);
}

// The DataSize an ISO 14230 message must have by its format byte (the
// checksum included); 0 when the format byte fixes none.
unsigned long Iso14230ExpectedSize(const PASSTHRU_MSG& message) {
    const uint8_t format = message.Data[0];
    const uint8_t lengthBits = format & 0x3F;
    if (format == 0)
        return message.Data[1] + 3ul;
    if (format <= 63)
        return lengthBits + 2ul;
    if (format <= 127)
        return 0;
    if (lengthBits == 0)
        return format <= 191 ? message.Data[3] + 5ul : (message.Data[3] & 0x3F) + 5ul;
    return lengthBits + 4ul;
}

enum class IdentifierRule { None, Can, CanFd };

IdentifierRule IdentifierRuleFor(uint32_t protocolId) {
    if (IsClassicCanProtocol(protocolId))
        return IdentifierRule::Can;
    if (IsFdCanProtocol(protocolId))
        return IdentifierRule::CanFd;
    return IdentifierRule::None;
}

// The first two data bytes as one number: not zero means a 29-bit
// identifier. Bytes beyond DataSize count as zero.
uint16_t IdentifierHighWord(const PASSTHRU_MSG& message) {
    const uint8_t high = message.DataSize > 0 ? message.Data[0] : 0;
    const uint8_t low = message.DataSize > 1 ? message.Data[1] : 0;
    return static_cast<uint16_t>((high << 8) | low);
}

// Whether the message's identifier fits the identifier length the channel
// was connected with: `firstTwo` is its first two data bytes, which an
// 11-bit identifier leaves zero.
bool IdentifierFits(uint32_t protocolId, uint32_t connectFlags, unsigned long txFlags, uint16_t firstTwo) {
    const bool noIdBits = connectFlags == 0 && firstTwo != 0;
    const bool bareTxBits = txFlags == 0 && firstTwo != 0;
    if (IsClassicCanProtocol(protocolId)) {
        return !((connectFlags == kCan29Bit && txFlags == 0) || (connectFlags == 0 && txFlags == kCan29Bit) ||
                 noIdBits || bareTxBits);
    }
    if (IsFdCanProtocol(protocolId)) {
        const bool tx29 = (txFlags & kCan29Bit) != 0;
        return !((connectFlags == kCan29Bit && !tx29) || (connectFlags == 0 && tx29) || noIdBits ||
                 bareTxBits);
    }
    return true;
}

bool IsJ1850(uint32_t protocolId) {
    return protocolId == J1850VPW || protocolId == J1850PWM || protocolId == J1850VPW_PS ||
           protocolId == J1850PWM_PS;
}

// Puts the J1939 prefix in front of the message. The prefix byte comes from
// the channel's address table; 0x10000 when the message needs an address
// that was never claimed (its data byte `globalTestByte` is not the global
// address 0xFF), 10 when the message has no room left.
int32_t AddJ1939Prefix(const ProtocolModule& module, PASSTHRU_MSG* message, std::size_t globalTestByte) {
    const auto found = module.J1939AddressTable.find(message->Data[3]);
    const uint8_t prefix = found == module.J1939AddressTable.end() ? 0 : found->second;
    if (found == module.J1939AddressTable.end() && message->Data[globalTestByte] != 0xFF &&
        message->DataSize > 13 && message->Data[1] < 0xF0) {
        return Refuse(ERR_ADDRESS_NOT_CLAIMED);
    }
    constexpr std::size_t kPrefixSize = 1 + sizeof kJ1939Filler;
    if (message->DataSize > PASSTHRU_MSG_DATA_SIZE - kPrefixSize)
        return Refuse(ERR_INVALID_MSG);
    std::memmove(message->Data + kPrefixSize, message->Data, message->DataSize);
    message->Data[0] = prefix;
    std::memcpy(message->Data + 1, kJ1939Filler, sizeof kJ1939Filler);
    message->DataSize += kPrefixSize;
    return 0;
}

// A filter item's length and bytes; the record holds at most 12 bytes.
void CopyFilterItem(const PASSTHRU_MSG* message, uint16_t& length, uint8_t* bytes) {
    if (message == nullptr)
        return;
    length = static_cast<uint16_t>(std::min<unsigned long>(message->DataSize, kFilterBytesMax));
    std::memcpy(bytes, message->Data, length);
}

}  // namespace

uint8_t IndicationKind(const DiagPlatformFrame& frame) {
    if (frame.Length < 12 || frame.Data == nullptr)
        return 0;
    return static_cast<uint8_t>((frame.Data[11] >> 1) & 0x07);
}

MessageConversion::MessageConversion(ProtocolModule& module, uint8_t channel, uint32_t protocolId)
    : m_Module(module), m_Channel(channel), m_ProtocolId(protocolId), m_ModuleCode(module.SubCmd) {}

// ---- to the box ----------------------------------------------------------------

uint32_t MessageConversion::BoxFlags(const PASSTHRU_MSG& message, uint8_t& flagByte) {
    flagByte = 0;
    uint32_t flagWord = 0;
    TxFlagsToBox(m_ModuleCode, &message, message.TxFlags, flagByte, flagWord);
    m_Module.LastTxFlagByte = flagByte;
    return flagWord;
}

int32_t MessageConversion::AddChecksum(PASSTHRU_MSG& message) {
    if (ChecksumOn(m_Channel, m_ModuleCode) != 0) {
        const bool appended = AppendProtocolChecksum(m_Channel, m_ModuleCode, &message);
        if (m_ProtocolId == GM_UART_PS && !appended)
            return Refuse(ERR_INVALID_MSG);
    }
    return 0;
}

int32_t MessageConversion::Encode(const PASSTHRU_MSG& message, uint32_t flagWord, BoxRequest& request,
                                  uint16_t& length) {
    length = m_Module.Codec.SendMessage != nullptr
                 ? m_Module.Codec.SendMessage(request.Buffer, m_Channel, m_Module.PhysicalCode, flagWord,
                                              message.Data, static_cast<uint32_t>(message.DataSize))
                 : 0;
    if (length == 0 || length > kRequestBufferSize)
        return kStatusEncodeFailed;
    return 0;
}

int32_t MessageConversion::CheckWriteStart(const PASSTHRU_MSG& first) {
    const unsigned long twin = CanTwinOf(m_ModuleCode);
    m_Module.RawCanWrite = (twin != 0 && first.ProtocolID == twin) ? 1 : 0;
    if (!IdentifierFitsChannel(m_ProtocolId, m_Module.ConnectFlags, first))
        return Refuse(ERR_INVALID_MSG);
    return 0;
}

int32_t MessageConversion::WriteRequest(const PASSTHRU_MSG& source, PASSTHRU_MSG& work, BoxRequest& request,
                                        uint16_t& length, uint8_t& flagByte) {
    // A size beyond the record's buffer cannot be a message of the caller.
    if (source.DataSize > kMessageDataSize)
        return Refuse(ERR_INVALID_MSG);
    PASSTHRU_MSG& message = work;
    message.ProtocolID = source.ProtocolID;
    message.RxStatus = source.RxStatus;
    message.TxFlags = source.TxFlags;
    message.Timestamp = source.Timestamp;
    message.DataSize = source.DataSize;
    message.ExtraDataIndex = source.ExtraDataIndex;
    std::memcpy(message.Data, source.Data, source.DataSize);

    if (m_ProtocolId == UART_ECHO_BYTE_PS) {
        if (message.DataSize == 0 || message.DataSize != message.Data[0] + 1ul ||
            message.Data[message.DataSize - 1] != 0x03) {
            return Refuse(ERR_INVALID_MSG);
        }
    }

    if (m_ProtocolId == J1939_PS) {
        const int32_t status = AddJ1939Prefix(m_Module, &message, 3);
        if (status != 0)
            return status;
    }

    const uint32_t flagWord = BoxFlags(message, flagByte);

    if ((m_ProtocolId == SW_ISO15765_PS || m_ProtocolId == SW_CAN_PS) && m_Module.BaudRate > 33300 &&
        (message.TxFlags & SW_CAN_HV_TX) != 0) {
        return Refuse(ERR_INVALID_MSG);
    }

    const int32_t checksum = AddChecksum(message);
    if (checksum != 0)
        return checksum;

    if (m_ProtocolId == ISO14230 || m_ProtocolId == ISO14230_PS) {
        const unsigned long expected = Iso14230ExpectedSize(message);
        if (expected != 0 && expected != message.DataSize)
            return Refuse(ERR_INVALID_MSG);
    }

    if (IsJ1850(m_ProtocolId)) {
        if (!AppendJ1850Crc(&message))
            return Refuse(ERR_INVALID_MSG);
    }

    return Encode(message, flagWord, request, length);
}

int32_t MessageConversion::PeriodicRequest(const PASSTHRU_MSG& original, BoxRequest& request,
                                           uint16_t& length, uint8_t& flagByte) {
    // Nothing below may read or write beyond the caller's message.
    if (original.DataSize > PASSTHRU_MSG_DATA_SIZE)
        return Refuse(ERR_INVALID_MSG);
    if (CanIdentifierMismatch(m_ProtocolId, m_Module.ConnectFlags, original.TxFlags,
                              IdentifierHighWord(original))) {
        return Refuse(ERR_INVALID_MSG);
    }

    // The caller's message stays as it was (an application may start the
    // same buffer again): checksum, CRC and prefix go into a copy.
    auto copy = std::make_unique<PASSTHRU_MSG>(original);
    PASSTHRU_MSG* message = copy.get();

    const uint32_t flagWord = BoxFlags(*message, flagByte);
    const int32_t checksum = AddChecksum(*message);
    if (checksum != 0)
        return checksum;
    if (m_ProtocolId == J1939_PS) {
        const int32_t status = AddJ1939Prefix(m_Module, message, 4);
        if (status != 0)
            return status;
    }
    if (IsJ1850(m_ProtocolId))
        AppendJ1850Crc(message);
    return Encode(*message, flagWord, request, length);
}

int32_t MessageConversion::RepeatRequest(const PASSTHRU_MSG& message, BoxRequest& request, uint16_t& length,
                                         uint8_t& flagByte) {
    const uint16_t firstTwo = static_cast<uint16_t>((message.Data[0] << 8) | message.Data[1]);
    if (!IdentifierFits(m_ProtocolId, m_Module.ConnectFlags, message.TxFlags, firstTwo))
        return ERR_INVALID_MSG;
    const uint32_t flagWord = BoxFlags(message, flagByte);
    return Encode(message, flagWord, request, length);
}

int32_t MessageConversion::FilterRecordOf(unsigned long filterType, const PASSTHRU_MSG& mask,
                                          const PASSTHRU_MSG& pattern, const PASSTHRU_MSG* flowControl,
                                          FilterRecord& filter) {
    const IdentifierRule rule = IdentifierRuleFor(m_ProtocolId);
    if (rule != IdentifierRule::None) {
        const uint32_t connectFlags = m_Module.ConnectFlags;
        const unsigned long txFlags = pattern.TxFlags;
        const uint16_t high = IdentifierHighWord(pattern);
        if ((connectFlags == CAN_29BIT_ID && txFlags == 0) ||
            (connectFlags == 0 && txFlags == CAN_29BIT_ID) || (connectFlags == 0 && high != 0) ||
            (txFlags == 0 && high != 0)) {
            return Refuse(ERR_INVALID_FLAGS);
        }
        if (filterType == FLOW_CONTROL_FILTER && flowControl->TxFlags == 0 &&
            IdentifierHighWord(*flowControl) != 0) {
            return Refuse(ERR_INVALID_FLAGS);
        }
    }

    filter.Type = static_cast<uint8_t>(filterType);
    filter.Flags = FilterFlagsByte(pattern.TxFlags);
    CopyFilterItem(&mask, filter.MaskLength, filter.Mask);
    CopyFilterItem(&pattern, filter.PatternLength, filter.Pattern);
    CopyFilterItem(flowControl, filter.FlowControlLength, filter.FlowControl);
    LOG_PRINT("Filter.Filter.Flags: %02x, TxFlags=%02x, pPatternMsg->ProtocolID=%08x", filter.Flags,
              static_cast<unsigned>(pattern.TxFlags), static_cast<unsigned>(pattern.ProtocolID));
    return 0;
}

// ---- from the box ------------------------------------------------------------------

bool MessageConversion::FromReceived(DiagPlatformFrame& frame, PASSTHRU_MSG& message,
                                     TransformProtocol* protocol) {
    uint8_t* data = frame.Data;
    uint8_t kind = frame.Length >= 12 ? static_cast<uint8_t>((data[11] >> 1) & 0x07) : 0;
    // TP2.0 connection events travel like indications but are messages
    // for the application.
    if (Is(m_ModuleCode, ModuleCode::Tp20) && frame.Length >= 15 &&
        ((data[14] & 0x30) == 0x30 || (data[14] & 0x40) != 0)) {
        kind = 0;
        data[11] = 0;
    }
    const bool transmitDone = (kind & kKindTransmitDone) != 0;
    if (transmitDone) {
        m_RememberedStamp = FrameStampMicroseconds(frame).value_or(0);
        // Only an ISO 15765 channel whose last write was not a raw CAN
        // frame hands its confirmations to the application.
        if (!IsIso15765ModuleCode(m_ModuleCode) || m_Module.RawCanWrite != 0)
            return false;
    }

    message.ProtocolID = m_ProtocolId;
    if (!DiagPlatformFrameToPassthruMsg(&m_Module, &message, &frame, protocol))
        return false;
    const bool carriesMessage =
        frame.Cmd == kCmdOperationReply && frame.Length >= 12 && data[0] == 0x08 && kind == 0;
    // An echo carries the time of its transmission.
    if (carriesMessage && (data[11] & 0x01) != 0)
        message.Timestamp = m_RememberedStamp;
    if (carriesMessage && ChecksumOn(m_Channel, m_ModuleCode) != 0 && message.DataSize != 0) {
        message.DataSize -= 1;
        if (message.ExtraDataIndex != 0)
            message.ExtraDataIndex -= 1;
    }
    if (Is(m_ModuleCode, ModuleCode::J1939)) {
        const uint8_t claim = m_Module.ClaimState.exchange(0);
        if (claim == 1 || claim == 2) {
            message.Data[0] = m_Module.ClaimedAddress;
            message.DataSize = 1;
            message.ExtraDataIndex = 0;
            message.RxStatus = claim == 2 ? 0x20100 : 0x10100;
        }
    }
    return true;
}

}  // namespace pelloran32
