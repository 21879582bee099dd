// The box's firmware version (40 01).
#include <cstring>
#include <memory>

#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/ModuleCodec.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "common/UsbFinder.h"
#include "include/j2534/j2534_v0404.h"

namespace pelloran32 {

// The atomic flag settles the answer when it is set, and the registered device name is looked up
// only when it is not. The result steers how RecvVersion decodes the reply.
bool TransformProtocol::BoxHasLongVersionText() {
    if (BoxModelFlag.load())
        return true;
    return common::ReadRegisteredDeviceName() == "VRMX4";
}

int32_t TransformProtocol::PassThruReadVersion(char* firmwareVersion) {
    LOG_PRINT("-- PassThruReadVersion() --");
    if (firmwareVersion == nullptr)
        return ERR_NULL_PARAMETER;
    ProtocolModule* module = &OtherModule;
    // Both codec entries are checked before anything is sent, so a missing decoder cannot leave a
    // request on its way whose reply nobody could read.
    if (module->Codec.SendBoxRequest == nullptr || module->Codec.RecvVersion == nullptr)
        return kStatusNoModule;
    auto request = std::make_unique<BoxRequest>();
    const uint16_t length = module->Codec.SendBoxRequest(request->Buffer, 0x01);
    int32_t status = Exchange().ExchangeEncoded(module, *request, length, BoxExchange::ExchangeTimeoutMs());
    if (status != 0)
        return status;
    uint32_t boxStatus = 0;
    // Zero-filled, so a decoder that writes no text leaves an empty string and the copy below then
    // moves just its terminator.
    char text[kVersionTextSize] = {};
    const uint16_t consumed = module->Codec.RecvVersion(
        request->Frame.Data, request->Frame.Length, BoxHasLongVersionText(), boxStatus, text, sizeof text);
    // The length check comes first: a reply of the wrong length returns that error, its box status
    // is not evaluated, and the caller's buffer stays untouched.
    status = BoxExchange::CheckReplyLength(request->Frame, consumed);
    if (status == 0) {
        status = BoxExchange::BoxStatusResult(boxStatus);
        // The text is at most six characters: it fits the caller's 80 bytes.
        if (boxStatus == 0)
            std::memcpy(firmwareVersion, text, std::strlen(text) + 1);
    }
    LOG_PRINT("ReValue %08x, Status %08x ", unsigned(boxStatus), unsigned(status));
    return status;
}

}  // namespace pelloran32
