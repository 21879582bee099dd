// Repeat messages: a vehicle message that the queue engine's repeat thread
// sends again and again until received traffic meets a mask-and-pattern
// condition.

#include <cstdint>
#include <cstring>
#include <memory>

#include "Src/J2534/Conversions.h"
#include "Src/J2534/DiagPlatformQueue.h"
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/MessageConversion.h"
#include "Src/J2534/IoctlHandlers.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LogPrint.h"
#include "j2534/j2534_v0404.h"

namespace pelloran32 {
namespace {

// Both limits are themselves allowed: 5 and 65535 pass, 4 and 65536 are refused.
constexpr unsigned long kMinRepeatIntervalMs = 5;
constexpr unsigned long kMaxRepeatIntervalMs = 65535;

// The condition block carries at most this many mask and pattern bytes.
constexpr unsigned long kConditionBytesMax = sizeof(RepeatCondition::Mask);

// The repeat id the caller passes; ids are 32-bit, so a wider value names
// no message (0 never does either).
uint32_t IdOf(const void* input) {
    // Where unsigned long has 64 bits, a plain cast would cut 0x100000001 down to 1 and so address
    // a different message; mapping it to 0 makes it match none.
    const unsigned long id = *static_cast<const unsigned long*>(input);
    return id > UINT32_MAX ? 0 : static_cast<uint32_t>(id);
}

}  // namespace

// Checks the arguments first, then the channel and its queue limit, and only then encodes the
// message and hands it to the queue engine with its stop condition. The caller's id is written
// only after the queue has accepted the message.
int32_t IOCTLStartRepeatMessage(TransformProtocol& protocol, uint8_t channel, uint32_t, uint32_t, void* input,
                                void* output) {
    LOG_PRINT("-- IOCTLStartRepeatMessage() --");
    const auto* setup = static_cast<const REPEAT_MSG_SETUP*>(input);
    auto* messageId = static_cast<unsigned long*>(output);
    if (setup == nullptr || messageId == nullptr)
        return ERR_NULL_PARAMETER;
    // The order in RepeatMsgData is fixed: the message to send, then the mask, then the pattern.
    const PASSTHRU_MSG& message = setup->RepeatMsgData[0];
    const PASSTHRU_MSG& mask = setup->RepeatMsgData[1];
    const PASSTHRU_MSG& pattern = setup->RepeatMsgData[2];
    for (const PASSTHRU_MSG& each : setup->RepeatMsgData)
        PRINTF_MESSAGE_STRUCTURE(&each);

    if (setup->TimeInterval < kMinRepeatIntervalMs || setup->TimeInterval > kMaxRepeatIntervalMs)
        return ERR_INVALID_TIME_INTERVAL;
    // The condition block holds 12 mask and pattern bytes; longer ones could
    // never be compared as given.
    if (mask.DataSize != pattern.DataSize || mask.DataSize > kConditionBytesMax)
        return ERR_INVALID_MSG;
    // Checked before the conversion, so that RepeatRequest never gets a DataSize larger than the
    // message's data array.
    if (message.DataSize > PASSTHRU_MSG_DATA_SIZE)
        return ERR_INVALID_MSG;

    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    if (module->RepeatQueue.Size() >= kRepeatQueueLimit)
        return kStatusRepeatQueueFull;

    auto request = std::make_unique<BoxRequest>();
    uint16_t length = 0;
    uint8_t flagByte = 0;
    const int32_t refused = MessageConversion(*module, channel, module->ProtocolID)
                                .RepeatRequest(message, *request, length, flagByte);
    // RepeatRequest reports its refusal as a ready J2534 status, which goes to the caller
    // unchanged.
    if (refused != 0)
        return refused;
    DiagPlatformFrame frame;
    frame.Cmd = kCmdOperation;
    // The first encoded byte is the sub-command and travels in its own field, so Data starts one
    // byte later and Length is one less: 10 encoded bytes give a Length of 9.
    frame.SubCmd = request->Buffer[0];
    // This points into the request's buffer rather than copying it, so the request must stay alive
    // for as long as the frame is used.
    frame.Data = request->Buffer + 1;
    frame.Length = static_cast<uint16_t>(length - 1);
    frame.TxFlagByte = flagByte;

    RepeatCondition condition;
    // The caller's Condition is turned into the queue's own numbering: 0 (stop on a match) becomes
    // 2, and any other value (stop on the first message that does not match) becomes 1.
    condition.Mode = setup->Condition != 0 ? 1 : 2;
    uint32_t patternWord = 0;
    // The condition takes its flags from the pattern's TxFlags; those of the message to send went
    // into the conversion above.
    TxFlagsToBox(module->SubCmd, &pattern, pattern.TxFlags, condition.Spare, patternWord);
    condition.MaskLength = static_cast<uint16_t>(mask.DataSize);
    // The copy fits because DataSize was limited to kConditionBytesMax above, and the equality
    // test extends that limit to the pattern.
    std::memcpy(condition.Mask, mask.Data, mask.DataSize);
    condition.PatternLength = static_cast<uint16_t>(pattern.DataSize);
    std::memcpy(condition.Pattern, pattern.Data, pattern.DataSize);
    LOG_PRINT("Filter.Flags: %02x", condition.Spare);

    const uint32_t id = protocol.Queue().AddRepeatMessage(module, &frame, condition,
                                                          static_cast<uint32_t>(setup->TimeInterval));
    // An id of 0 is the queue's refusal, which is why 0 can never name a stored message.
    if (id == 0)
        return ERR_INVALID_MSG_ID;
    *messageId = id;
    LOG_PRINT("Status %08x, %d ", 0u, static_cast<int>(id));
    return STATUS_NOERROR;
}

int32_t IOCTLQueryRepeatMessage(TransformProtocol& protocol, uint8_t channel, uint32_t, uint32_t, void* input,
                                void* output) {
    LOG_PRINT("-- IOCTLQueryRepeatMessage() --");
    auto* active = static_cast<unsigned long*>(output);
    if (input == nullptr || active == nullptr)
        return ERR_NULL_PARAMETER;
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    uint8_t state = 0;
    // The state goes through a local byte because the caller's flag is a wider unsigned long; on
    // an unknown id the caller's flag stays untouched.
    if (!protocol.Queue().QueryRepeatMessage(module, IdOf(input), &state))
        return ERR_INVALID_MSG_ID;
    *active = state;
    LOG_PRINT("Status %08x ", 0u);
    return STATUS_NOERROR;
}

int32_t IOCTLStopRepeatMessage(TransformProtocol& protocol, uint8_t channel, uint32_t, uint32_t, void* input,
                               void*) {
    LOG_PRINT("-- IOCTLStopRepeatMessage() --");
    if (input == nullptr)
        return ERR_NULL_PARAMETER;
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    // No outcome is checked here, so stopping an id that is unknown or already removed also
    // succeeds.
    protocol.Queue().RemoveRepeatMessage(module, IdOf(input));
    return STATUS_NOERROR;
}

}  // namespace pelloran32
