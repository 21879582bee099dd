// Voltage reads of the box and the K-line initialisations (five-baud and
// fast initialisation).
#include <algorithm>
#include <chrono>
#include <memory>

#include "Src/J2534/Conversions.h"
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/ModuleCodes.h"
#include "Src/J2534/SyncQueue.h"
#include "Src/J2534/IoctlHandlers.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LogPrint.h"
#include "j2534/j2534_v0404.h"

namespace pelloran32 {
namespace {

// Upper bounds in milliseconds for one exchange with the box. Each handler passes its own limit to
// ExchangeEncoded, so the calling thread can be held for several seconds.
constexpr uint32_t kReadVbattTimeoutMs = 5000;
constexpr uint32_t kReadProgVoltageTimeoutMs = 3000;
// At five baud one bit lasts 200 ms, so the address byte with its start and stop bit alone takes
// 10 x 200 ms = 2 s, before the keywords can arrive. A limit near that figure would cut off good
// initialisations.
constexpr uint32_t kFiveBaudTimeoutMs = 7500;
constexpr uint32_t kFastInitTimeoutMs = 6000;
// Battery voltage is on pin 16 of the J1962 connector.
constexpr uint8_t kBatteryPin = 16;
// The kind goes to both the encoder and the decoder of a voltage request, and the two calls must
// be given the same value.
constexpr uint8_t kVoltageKindProgramming = 0;
constexpr uint8_t kVoltageKindPin = 1;

// Milliseconds since 1970 from the system clock: the time stamp of the fast
// initialisation's answer is a wall time, unlike the library's interval clock.
int64_t SystemTimeMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Only the ISO 9141 and ISO 14230 modules know the fast initialisation.
bool ServesFastInit(uint8_t moduleCode) {
    return Is(moduleCode, ModuleCode::Iso9141) || Is(moduleCode, ModuleCode::Iso14230);
}

// One voltage request on OtherModule; `millivolts` is set only with box
// status 0. Logs as the read IOCTLs do.
int32_t ReadVoltage(TransformProtocol& protocol, uint8_t pin, uint8_t kind, uint32_t timeoutMs,
                    uint32_t& millivolts, uint32_t& boxStatus) {
    // Voltage reads use OtherModule whatever channel the application names, which is why both
    // callers leave their channel parameter unnamed.
    ProtocolModule* module = &protocol.OtherModule;
    // Encoder and decoder are both tested before anything is sent, so no request goes out whose
    // answer could not be read.
    if (module->Codec.SendReadVoltage == nullptr || module->Codec.RecvVoltage == nullptr)
        return kStatusNoModule;
    // One object holds the outgoing Buffer and the Frame the answer is read from, so it has to
    // live until the decoding below is done.
    auto request = std::make_unique<BoxRequest>();
    const uint16_t length = module->Codec.SendReadVoltage(request->Buffer, pin, kind);
    // A length of 0 means that nothing was encoded. Such a request ends here and never reaches the
    // exchange.
    if (length == 0 || length > kRequestBufferSize) {
        LOG_PRINT("USER_ERR_DIAG_PLATFORM_DECODE_FAILED");
        return kStatusEncodeFailed;
    }
    // A failed exchange returns before the decoder runs, leaving boxStatus at the 0 the callers
    // set. They must therefore test the return value first and boxStatus second.
    const int32_t status = protocol.Exchange().ExchangeEncoded(module, *request, length, timeoutMs);
    if (status != 0) {
        LOG_PRINT("return ERROR Status %08x", static_cast<unsigned>(status));
        return status;
    }
    const uint16_t consumed =
        module->Codec.RecvVoltage(request->Frame.Data, request->Frame.Length, kind, boxStatus, millivolts);
    if (BoxExchange::CheckReplyLength(request->Frame, consumed) != 0) {
        LOG_PRINT("USER_ERR_DIAG_PLATFORM_ENCODE_FAILED");
        return kStatusShortReply;
    }
    // Success here means only that a complete answer was decoded. The box may still have refused
    // the read, which the caller learns from boxStatus.
    return STATUS_NOERROR;
}

}  // namespace

int32_t IOCTLReadVbatt(TransformProtocol& protocol, uint8_t /*channel*/, uint32_t /*protocolId*/,
                       uint32_t /*ioctlId*/, void* input, void* output) {
    LOG_PRINT("-- IOCTLReadVbatt() --");
    if (output == nullptr)
        return ERR_NULL_PARAMETER;
    // Pin 16 stays in force when the application passes no input or a resource list with a count
    // of 0.
    uint8_t pin = kBatteryPin;
    if (input != nullptr) {
        const auto* resources = static_cast<const RESOURCE_STRUCT*>(input);
        if (resources->NumOfResources != 0) {
            if (resources->ResourceListPtr == nullptr)
                return ERR_NULL_PARAMETER;
            // Only the first entry of the list counts: with NumOfResources 2 and the pins 6 and
            // 14, pin 6 is read and 14 is ignored.
            pin = static_cast<uint8_t>(resources->ResourceListPtr[0]);
        }
    }
    uint32_t millivolts = 0;
    uint32_t boxStatus = 0;
    const int32_t status =
        ReadVoltage(protocol, pin, kVoltageKindPin, kReadVbattTimeoutMs, millivolts, boxStatus);
    if (status != 0)
        return status;
    // When the box reports an error the application's variable keeps its old value, and the error
    // goes back through BoxStatusResult.
    if (boxStatus == 0)
        *static_cast<unsigned long*>(output) = millivolts;
    LOG_PRINT("ReValue %08x, Status %08x, checkCPUendian=%s, ReVoltage=%d\n",
              static_cast<unsigned>(boxStatus),
              static_cast<unsigned>(BoxExchange::BoxStatusResult(boxStatus)), "little-endian",
              static_cast<int>(millivolts));
    return BoxExchange::BoxStatusResult(boxStatus);
}

int32_t IOCTLReadProgVoltage(TransformProtocol& protocol, uint8_t /*channel*/, uint32_t /*protocolId*/,
                             uint32_t /*ioctlId*/, void* /*input*/, void* output) {
    LOG_PRINT("-- IOCTLReadProgVoltage() --");
    if (output == nullptr)
        return ERR_NULL_PARAMETER;
    uint32_t millivolts = 0;
    uint32_t boxStatus = 0;
    // The pin comes from the codec of OtherModule and not from the application, so the input
    // parameter is ignored here.
    const int32_t status =
        ReadVoltage(protocol, protocol.OtherModule.Codec.VoltagePin, kVoltageKindProgramming,
                    kReadProgVoltageTimeoutMs, millivolts, boxStatus);
    if (status != 0)
        return status;
    if (boxStatus == 0)
        *static_cast<unsigned long*>(output) = millivolts;
    LOG_PRINT("ReValue %08x, Status %08x ", static_cast<unsigned>(millivolts),
              static_cast<unsigned>(boxStatus));
    return BoxExchange::BoxStatusResult(boxStatus);
}

int32_t IOCTLFiveBaudInit(TransformProtocol& protocol, uint8_t channel, uint32_t /*protocolId*/,
                          uint32_t /*ioctlId*/, void* input, void* output) {
    LOG_PRINT("-- IOCTLFiveBaudInit() --");
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    // The channel is judged before the parameters: null pointers on a channel without five-baud
    // support give ERR_NOT_SUPPORTED, not ERR_NULL_PARAMETER.
    if (!IsKLineCodecFamily(module->SubCmd) || module->Codec.SendModuleCmdA == nullptr ||
        module->Codec.RecvModuleCmdA == nullptr) {
        return ERR_NOT_SUPPORTED;
    }
    auto* in = static_cast<SBYTE_ARRAY*>(input);
    auto* out = static_cast<SBYTE_ARRAY*>(output);
    // A null input BytePtr is let through when its count is 0, so that case ends below with
    // ERR_INVALID_IOCTL_VALUE instead.
    if (in == nullptr || out == nullptr || out->BytePtr == nullptr ||
        (in->NumOfBytes != 0 && in->BytePtr == nullptr)) {
        return ERR_NULL_PARAMETER;
    }
    // The target address is the one byte the box needs.
    if (in->NumOfBytes == 0)
        return ERR_INVALID_IOCTL_VALUE;

    auto request = std::make_unique<BoxRequest>();
    const uint16_t length =
        module->Codec.SendModuleCmdA(request->Buffer, channel, module->PhysicalCode,
                                     static_cast<uint16_t>(in->NumOfBytes), in->BytePtr, 1);
    const int32_t status = protocol.Exchange().ExchangeEncoded(module, *request, length, kFiveBaudTimeoutMs);
    if (status != 0)
        return status;

    LOG_PRINT("sByteArray->NumOfBytes=%d\n", static_cast<int>(out->NumOfBytes));
    out->NumOfBytes = 2;
    uint32_t boxStatus = 0;
    // The keywords are decoded into a local pair first, so the application's buffer receives no
    // bytes from an answer that fails the checks below. The zeros also give the log line defined
    // values when no keywords came.
    uint8_t keys[2] = {};
    uint16_t keyCount = 0;
    const uint16_t consumed = module->Codec.RecvModuleCmdA(request->Frame.Data, request->Frame.Length,
                                                           boxStatus, keys, sizeof keys, keyCount);
    // The box reports a failed initialisation as a failure of the IOCTL, not
    // as its own status.
    if (BoxExchange::CheckReplyLength(request->Frame, consumed) != 0 || boxStatus != 0)
        return ERR_FAILED;
    // Keywords are handed over only as a full pair; with any other count BytePtr stays untouched
    // although the call succeeds.
    if (keyCount == 2) {
        out->BytePtr[0] = keys[0];
        out->BytePtr[1] = keys[1];
    }
    LOG_PRINT("Keyword1 is %02x, Keyword2 is %02x, ReValue %08x, Status %08x ", keys[0], keys[1],
              static_cast<unsigned>(consumed), static_cast<unsigned>(boxStatus));
    return STATUS_NOERROR;
}

int32_t IOCTLFastInit(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId, uint32_t /*ioctlId*/,
                      void* input, void* output) {
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    const uint8_t moduleCode = module->SubCmd;
    if (!ServesFastInit(moduleCode) || module->Codec.SendModuleCmdB == nullptr ||
        module->Codec.RecvModuleCmdB == nullptr) {
        LOG_PRINT("-- IOCTLFastInit failed ERR_NOT_SUPPORTED --");
        return ERR_NOT_SUPPORTED;
    }
    // Both messages are optional. A null input sends the request with no data and a count of 0; a
    // null output still runs the initialisation and returns its result.
    auto* in = static_cast<PASSTHRU_MSG*>(input);
    auto* out = static_cast<PASSTHRU_MSG*>(output);
    // This bound comes before the checksum step and the encoder, which both work from DataSize.
    if (in != nullptr && in->DataSize > PASSTHRU_MSG_DATA_SIZE)
        return ERR_INVALID_MSG;

    PRINTF_MESSAGE_STRUCTURE(in);
    // The checksum goes into the message itself, so this must precede the reading of DataSize into
    // count; otherwise the encoder would be told the length without it.
    if (in != nullptr && ChecksumOn(channel, moduleCode) != 0)
        AppendProtocolChecksum(channel, moduleCode, in);

    auto request = std::make_unique<BoxRequest>();
    const uint32_t count = in != nullptr ? static_cast<uint32_t>(in->DataSize) : 0;
    const uint16_t length = module->Codec.SendModuleCmdB(request->Buffer, channel, module->PhysicalCode, 0,
                                                         in != nullptr ? in->Data : nullptr, count);
    if (in != nullptr)
        LOG_PRINT("IOCTLFastInit *pInput != NULL,  Length = %d", static_cast<int>(length));
    else
        LOG_PRINT("IOCTLFastInit *pInput == NULL, Length = %d", static_cast<int>(length));
    const int32_t status = protocol.Exchange().ExchangeEncoded(module, *request, length, kFastInitTimeoutMs);
    if (status != 0) {
        LOG_PRINT("IOCTLFastInit ReqData0x2B() Failed");
        return status;
    }

    const DiagPlatformFrame& reply = request->Frame;
    // Guards the log line against short answers: with a Length of 2, bytes 2 and 3 print as 00
    // instead of being read past the end.
    auto dataAt = [&reply](uint16_t i) -> unsigned { return i < reply.Length ? reply.Data[i] : 0u; };
    LOG_PRINT(
        "Frame.SubCmd=%02x, Frame.Data[0]=%02x, Frame.Data[1]=%02x, Frame.Data[2]=%02x. Frame.Data[3]=%02x\n",
        reply.SubCmd, dataAt(0), dataAt(1), dataAt(2), dataAt(3));

    uint32_t boxStatus = 0;
    uint16_t copied = 0;
    // Without an output message the decoder gets a null buffer with capacity 0, and is still
    // needed for boxStatus and the consumed length.
    const uint16_t consumed = module->Codec.RecvModuleCmdB(
        reply.Data, reply.Length, boxStatus, out != nullptr ? out->Data : nullptr,
        out != nullptr ? static_cast<uint16_t>(PASSTHRU_MSG_DATA_SIZE) : 0, copied);
    // The length is judged before boxStatus, because a status decoded from a truncated answer
    // means nothing.
    if (BoxExchange::CheckReplyLength(reply, consumed) != 0) {
        // A reply too short to read is a failed initialisation, whether or
        // not the caller wants the response.
        if (out == nullptr) {
            LOG_PRINT("IOCTLFastInit failed, pOutput == NULL\n");
            LOG_PRINT("ReValue 0x%08x, Status 0x%08x ", static_cast<unsigned>(consumed),
                      static_cast<unsigned>(boxStatus));
        }
        return ERR_FAILED;
    }
    if (boxStatus == 0 && out != nullptr) {
        out->ProtocolID = protocolId;
        // The cast keeps the low 32 bits of the millisecond count, so the stamp starts again from
        // 0 about every 49.7 days.
        out->Timestamp = static_cast<uint32_t>(SystemTimeMs());
        // Only what the message holds was copied.
        out->DataSize = copied;
        // An index equal to DataSize marks the message as having no extra data after the response.
        out->ExtraDataIndex = copied;
        // The checksum is taken off last, since this works on the sizes set just above.
        if (ChecksumOn(channel, moduleCode) != 0)
            ISO9141_ISO14230_SumCheck_Del(out);
        PRINTF_MESSAGE_STRUCTURE(out);
    }
    LOG_PRINT("ReValue %08x, Status %08x ", static_cast<unsigned>(consumed),
              static_cast<unsigned>(boxStatus));
    // The box status decides the result even when the caller passed no output message.
    return BoxExchange::BoxStatusResult(boxStatus);
}

}  // namespace pelloran32
