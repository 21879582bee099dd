// Bus on, the single-wire CAN speed switches, and the poll response and
// master role of the GM UART and J1939 modules.
#include <memory>

#include "Src/J2534/DiagPlatformQueue.h"
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/ModuleCodes.h"
#include "Src/J2534/IoctlHandlers.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LogPrint.h"
#include "j2534/j2534_v0404.h"

namespace pelloran32 {
namespace {

// Covers the two module-style requests; the speed switches go through SendPinsAndBaud, which takes
// its timeout from BoxExchange.
constexpr uint32_t kModuleCommandTimeoutMs = 3000;
// Module-style requests carry the module code as their sub-command.
constexpr uint8_t kModuleCommand = 0x2B;
// Single-wire CAN (SAE J2411): high-speed mode for programming, normal mode.
constexpr uint32_t kHighSpeedBaud = 83333;
constexpr uint32_t kNormalSpeedBaud = 33300;
// Box flag words of the speed-change indications a single-wire channel
// receives (the read path maps them to the J2534 RxStatus bits).
constexpr uint8_t kHighSpeedFlag = 0x20;
constexpr uint8_t kNormalSpeedFlag = 0x40;

// A received message without bytes whose box flag word tells the reader of
// the speed change, as the box would send it.
void InjectSpeedIndication(DiagPlatformQueue& queue, ProtocolModule* module, uint8_t channel, uint8_t flag) {
    // The initializer sets the first three bytes and zeroes the other fourteen, so after the next
    // line the flag is the only other byte set.
    uint8_t data[17] = {0x08, channel, module->PhysicalCode};
    data[14] = flag;
    DiagPlatformFrame frame;
    frame.Cmd = kCmdOperationReply;
    frame.SubCmd = 0x09;
    frame.Data = data;
    frame.Length = sizeof data;
    // Waiting readers are woken only when the queue took the frame. A refused frame is dropped
    // silently: the box has already switched speed, so the IOCTL still reports success.
    if (queue.PushReceiveMessage(module, &frame))
        queue.NotifyReceive(module);
}

// A module-style request (SET_POLL_RESPONSE, BECOME_MASTER) and its status.
int32_t ModuleRequest(TransformProtocol& protocol, ProtocolModule* module, BoxRequest& request,
                      uint16_t length, ModuleCmdDecoder decoder) {
    // The request object serves both ways: the encoded bytes go out from it and the reply is read
    // from its Frame, so a failed exchange must return before the decoder runs.
    const int32_t status =
        protocol.Exchange().ExchangeEncoded(module, request, length, kModuleCommandTimeoutMs, kModuleCommand);
    if (status != 0)
        return status;
    uint32_t boxStatus = 0;
    uint16_t unused = 0;
    // No output buffer is passed, since the callers want just the box's status. The return value
    // is the number of reply bytes the decoder needed.
    const uint16_t consumed =
        decoder(request.Frame.Data, request.Frame.Length, boxStatus, nullptr, 0, unused);
    // This check has to precede the use of boxStatus, which means nothing when the reply was too
    // short to hold it.
    if (BoxExchange::CheckReplyLength(request.Frame, consumed) != 0)
        return kStatusShortReply;
    LOG_PRINT("ReValue %08x, Status %08x ", static_cast<unsigned>(consumed),
              static_cast<unsigned>(boxStatus));
    return BoxExchange::BoxStatusResult(boxStatus);
}

}  // namespace

// Sends nothing to the box: the answer comes from the protocol and the channel record alone.
int32_t IOCTLBusOn(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId, uint32_t /*ioctlId*/,
                   void* /*input*/, void* /*output*/) {
    LOG_PRINT("-- IOCTLBusOn() --");
    // The protocol is tested first, so an unsuitable protocol gives ERR_INVALID_IOCTL_ID even when
    // the channel has no record.
    if (!AcceptsBusOn(TransformProtocol::ProtocolIdToModuleCode(protocolId)))
        return ERR_INVALID_IOCTL_ID;
    return protocol.GetModuleByChannel(channel) == nullptr ? kStatusNoModule : STATUS_NOERROR;
}

// Works from the settings that IOCTLSetConfig stored, sends the new rate with SendPinsAndBaud,
// then queues the indication for the channel's reader.
int32_t IOCTLSwCanHs(TransformProtocol& protocol, uint8_t channel, uint32_t /*protocolId*/,
                     uint32_t /*ioctlId*/, void* /*input*/, void* /*output*/) {
    LOG_PRINT("-- IOCTLSwCanHs() --");
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    uint32_t rate = kHighSpeedBaud;
    // A stored SW_CAN_HS_DATA_RATE overrides the default: with 50000 stored, the baud cell carries
    // 50000, without an item it carries 83333. StoreConfig keeps one item per parameter, so the
    // first match is the current one.
    for (const ConfigItem& item : module->ConfigList) {
        if (item.Parameter == SW_CAN_HS_DATA_RATE) {
            rate = item.Value;
            module->BaudRate = rate;
            break;
        }
    }
    // SendPinsAndBaud reads exactly two cells from this pointer, pins first and baud second, so
    // neither may be left out.
    const ConfigCell cells[] = {{kPinsCellId, 0}, {kBaudCellId, rate}};
    const int32_t status = protocol.SendPinsAndBaud(module, cells);
    // The reader hears of the new speed only after the box has accepted it.
    if (status == 0)
        InjectSpeedIndication(protocol.Queue(), module, channel, kHighSpeedFlag);
    return status;
}

// Counterpart of IOCTLSwCanHs, but with a fixed rate: the stored high-speed setting is not
// consulted here.
int32_t IOCTLSwCanNs(TransformProtocol& protocol, uint8_t channel, uint32_t /*protocolId*/,
                     uint32_t /*ioctlId*/, void* /*input*/, void* /*output*/) {
    LOG_PRINT("-- IOCTLSwCanNs() --");
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    module->BaudRate = kNormalSpeedBaud;
    const ConfigCell cells[] = {{kPinsCellId, 0}, {kBaudCellId, kNormalSpeedBaud}};
    const int32_t status = protocol.SendPinsAndBaud(module, cells);
    if (status == 0)
        InjectSpeedIndication(protocol.Queue(), module, channel, kNormalSpeedFlag);
    return status;
}

int32_t IOCTLSetPollRespose(TransformProtocol& protocol, uint8_t channel, uint32_t /*protocolId*/,
                            uint32_t /*ioctlId*/, void* input, void* /*output*/) {
    LOG_PRINT("-- IOCTLSetPollRespose() --");
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    // Both codec entries are tested up front, because the encoder is called below and
    // ModuleRequest calls the decoder without a test of its own.
    if (!IsUartCodecFamily(module->SubCmd) || module->Codec.SendModuleCmdA == nullptr ||
        module->Codec.RecvModuleCmdA == nullptr) {
        return ERR_NOT_SUPPORTED;
    }
    const auto* bytes = static_cast<const SBYTE_ARRAY*>(input);
    // An empty array may have a null BytePtr; a null pointer is refused only when bytes are
    // announced.
    if (bytes == nullptr || (bytes->NumOfBytes != 0 && bytes->BytePtr == nullptr))
        return ERR_NULL_PARAMETER;
    // Holds the reply as well as the request, so it has to outlive ModuleRequest.
    auto request = std::make_unique<BoxRequest>();
    // UART-family codecs get the module code and two zeros here, while the J1850 lookup table
    // passes its channel and physical code through the same entry.
    const uint16_t length = module->Codec.SendModuleCmdA(
        request->Buffer, module->SubCmd, 0, 0, bytes->BytePtr, static_cast<uint32_t>(bytes->NumOfBytes));
    return ModuleRequest(protocol, module, *request, length, module->Codec.RecvModuleCmdA);
}

// Same path as IOCTLSetPollRespose with the codec's B pair, but the input is a plain byte pointer
// and not an SBYTE_ARRAY.
int32_t IOCTLBecomeMaster(TransformProtocol& protocol, uint8_t channel, uint32_t /*protocolId*/,
                          uint32_t /*ioctlId*/, void* input, void* /*output*/) {
    LOG_PRINT("-- IOCTLBecomeMaster() --");
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    if (!IsUartCodecFamily(module->SubCmd) || module->Codec.SendModuleCmdB == nullptr ||
        module->Codec.RecvModuleCmdB == nullptr) {
        return ERR_NOT_SUPPORTED;
    }
    if (input == nullptr)
        return ERR_NULL_PARAMETER;
    auto request = std::make_unique<BoxRequest>();
    // Exactly one byte is read from the caller's input.
    const uint16_t length = module->Codec.SendModuleCmdB(request->Buffer, module->SubCmd, 0, 0,
                                                         static_cast<const uint8_t*>(input), 1);
    return ModuleRequest(protocol, module, *request, length, module->Codec.RecvModuleCmdB);
}

}  // namespace pelloran32
