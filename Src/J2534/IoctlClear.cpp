// The clearing IOCTLs and the functional message lookup table of J1850.
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "Src/J2534/DiagPlatformQueue.h"
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/ModuleCodes.h"
#include "Src/J2534/ProtocolFamilies.h"
#include "Src/J2534/IoctlHandlers.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LogPrint.h"
#include "j2534/j2534_v0404.h"
#include "common/LoadLifetime.h"

namespace pelloran32 {
namespace {

constexpr uint32_t kLookupTableTimeoutMs = 3000;
// The table request carries at most this many addresses.
constexpr std::size_t kLookupTableMax = 32;
constexpr uint8_t kStopAllFilters = 1;
constexpr uint8_t kEmptyFlowControlList = 2;

// The functional addresses of J1850 channels, ascending, shared by every
// channel and device of the library. The box holds a copy of the whole set.
std::mutex& LookupTableMutex() {
    static auto* mutex = common::FreeAtUnload(new std::mutex());
    return *mutex;
}
std::set<uint8_t>& FunctMsgLookupTable() {
    static auto* table = common::FreeAtUnload(new std::set<uint8_t>());
    return *table;
}

int32_t LogClearedQueue() {
    LOG_PRINT("Status %08x ", 0u);
    return STATUS_NOERROR;
}

// One filter removal request: 0, 0xF003, 0xF000 + s or the exchange's
// status; `failed` tells a failed exchange from a box answer.
int32_t StopFilters(TransformProtocol& protocol, ProtocolModule* module, uint8_t channel, uint8_t kind,
                    bool& failed) {
    failed = false;
    auto request = std::make_unique<BoxRequest>();
    const uint16_t length =
        module->Codec.SendStopFilter != nullptr
            ? module->Codec.SendStopFilter(request->Buffer, channel, module->PhysicalCode, 0, kind)
            : 0;
    const int32_t status =
        protocol.Exchange().ExchangeEncoded(module, *request, length, BoxExchange::ExchangeTimeoutMs());
    if (status != 0) {
        failed = true;
        return status;
    }
    if (module->Codec.RecvStopFilterResp == nullptr)
        return kStatusShortReply;
    uint32_t boxStatus = 0;
    const uint16_t consumed =
        module->Codec.RecvStopFilterResp(request->Frame.Data, request->Frame.Length, boxStatus);
    if (BoxExchange::CheckReplyLength(request->Frame, consumed) != 0)
        return kStatusShortReply;
    LOG_PRINT("ReValue %08x, Status %08x ", static_cast<unsigned>(consumed),
              static_cast<unsigned>(boxStatus));
    return BoxExchange::BoxStatusResult(boxStatus);
}

// Sends `addresses` as the box's lookup table. `answered` tells whether a
// reply long enough to read came.
int32_t SendLookupTable(TransformProtocol& protocol, ProtocolModule* module, uint8_t channel,
                        const std::vector<uint8_t>& addresses, bool& answered) {
    answered = false;
    auto request = std::make_unique<BoxRequest>();
    const uint16_t length =
        module->Codec.SendModuleCmdA(request->Buffer, channel, module->PhysicalCode, 0, addresses.data(),
                                     static_cast<uint32_t>(addresses.size()));
    const int32_t status =
        protocol.Exchange().ExchangeEncoded(module, *request, length, kLookupTableTimeoutMs);
    if (status != 0)
        return status;
    uint32_t boxStatus = 0;
    uint16_t unused = 0;
    const uint16_t consumed = module->Codec.RecvModuleCmdA(request->Frame.Data, request->Frame.Length,
                                                           boxStatus, nullptr, 0, unused);
    if (BoxExchange::CheckReplyLength(request->Frame, consumed) != 0)
        return kStatusShortReply;
    answered = true;
    LOG_PRINT("ReValue %08x, Status %08x ", static_cast<unsigned>(consumed),
              static_cast<unsigned>(boxStatus));
    return BoxExchange::BoxStatusResult(boxStatus);
}

// The J1850 channel a lookup-table IOCTL works on: 0 with `module` set,
// 0xF001, or 1 for another kind of channel.
int32_t LookupTableChannel(TransformProtocol& protocol, uint8_t channel, ChannelRecordRef& module) {
    module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    if (!IsJ1850CodecFamily(module->SubCmd) || module->Codec.SendModuleCmdA == nullptr ||
        module->Codec.RecvModuleCmdA == nullptr) {
        return ERR_NOT_SUPPORTED;
    }
    return STATUS_NOERROR;
}

const SBYTE_ARRAY* AddressList(void* input) {
    const auto* list = static_cast<const SBYTE_ARRAY*>(input);
    if (list == nullptr || (list->NumOfBytes != 0 && list->BytePtr == nullptr))
        return nullptr;
    return list;
}

// ADD_TO / DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE: `change` edits the library's
// table with the caller's address list under the table's lock (a non-zero
// result leaves it as it was and is the call's status); the table that
// results goes to the channel's box module.
template <typename Change>
int32_t ChangeLookupTable(TransformProtocol& protocol, uint8_t channel, void* input, Change change) {
    ChannelRecordRef module;
    const int32_t found = LookupTableChannel(protocol, channel, module);
    if (found != 0)
        return found;
    const SBYTE_ARRAY* list = AddressList(input);
    if (list == nullptr)
        return ERR_NULL_PARAMETER;
    std::vector<uint8_t> addresses;
    {
        std::lock_guard<std::mutex> lock(LookupTableMutex());
        const int32_t refused = change(*list, FunctMsgLookupTable());
        if (refused != 0)
            return refused;
        addresses.assign(FunctMsgLookupTable().begin(), FunctMsgLookupTable().end());
    }
    bool answered = false;
    return SendLookupTable(protocol, module, channel, addresses, answered);
}

}  // namespace

void ForgetFunctMsgLookupTable() {
    std::lock_guard<std::mutex> lock(LookupTableMutex());
    FunctMsgLookupTable().clear();
}

int32_t IOCTLClearTxBuffer(TransformProtocol& protocol, uint8_t channel, uint32_t /*protocolId*/,
                           uint32_t /*ioctlId*/, void* /*input*/, void* /*output*/) {
    LOG_PRINT("-- IOCTLClearTxBuffer() --");
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    DiagPlatformQueue::ClearSendQueue(module);
    return LogClearedQueue();
}

int32_t IOCTLClearRxBuffer(TransformProtocol& protocol, uint8_t channel, uint32_t /*protocolId*/,
                           uint32_t /*ioctlId*/, void* /*input*/, void* /*output*/) {
    LOG_PRINT("-- IOCTLClearRxBuffer() --");
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    DiagPlatformQueue::ClearReceiveQueue(module);
    return LogClearedQueue();
}

int32_t IOCTLClearPeriodicMsgs(TransformProtocol& protocol, uint8_t channel, uint32_t /*protocolId*/,
                               uint32_t /*ioctlId*/, void* /*input*/, void* /*output*/) {
    LOG_PRINT("-- IOCTLClearPeriodicMsgs() --");
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    DiagPlatformQueue::ClearPeriodicQueue(module);
    return LogClearedQueue();
}

int32_t IOCTLClearMsgFilters(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                             uint32_t /*ioctlId*/, void* /*input*/, void* /*output*/) {
    LOG_PRINT("-- IOCTLClearMsgFilters() --");
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    bool failed = false;
    int32_t status = StopFilters(protocol, module, channel, kStopAllFilters, failed);
    if (failed || status == kStatusShortReply)
        return status;
    if (KeepsFlowControlList(protocolId)) {
        status = StopFilters(protocol, module, channel, kEmptyFlowControlList, failed);
    }
    return status;
}

int32_t IOCTLClearFunctMsgLookupTable(TransformProtocol& protocol, uint8_t channel, uint32_t /*protocolId*/,
                                      uint32_t /*ioctlId*/, void* /*input*/, void* /*output*/) {
    LOG_PRINT("-- IOCTLClearFunctMsgLookupTable() --");
    ChannelRecordRef module;
    const int32_t found = LookupTableChannel(protocol, channel, module);
    if (found != 0)
        return found;
    bool answered = false;
    const int32_t status = SendLookupTable(protocol, module, channel, {}, answered);
    if (answered) {
        std::lock_guard<std::mutex> lock(LookupTableMutex());
        FunctMsgLookupTable().clear();
    }
    return status;
}

int32_t IOCTLAddToFunctMsgLookupTable(TransformProtocol& protocol, uint8_t channel, uint32_t /*protocolId*/,
                                      uint32_t /*ioctlId*/, void* input, void* /*output*/) {
    LOG_PRINT("-- IOCTLAddToFunctMsgLookupTable() --");
    return ChangeLookupTable(protocol, channel, input, [](const SBYTE_ARRAY& list, std::set<uint8_t>& table) {
        std::set<uint8_t> grown = table;
        grown.insert(list.BytePtr, list.BytePtr + list.NumOfBytes);
        // A table the box cannot receive whole is never kept.
        if (grown.size() > kLookupTableMax)
            return static_cast<int32_t>(ERR_EXCEEDED_LIMIT);
        table.swap(grown);
        return 0;
    });
}

int32_t IOCTLDeleteFromFunctMsgLookupTable(TransformProtocol& protocol, uint8_t channel,
                                           uint32_t /*protocolId*/, uint32_t /*ioctlId*/, void* input,
                                           void* /*output*/) {
    LOG_PRINT("-- IOCTLDeleteFromFunctMsgLookupTable() --");
    return ChangeLookupTable(protocol, channel, input, [](const SBYTE_ARRAY& list, std::set<uint8_t>& table) {
        for (unsigned long i = 0; i < list.NumOfBytes; ++i)
            table.erase(list.BytePtr[i]);
        return 0;
    });
}

}  // namespace pelloran32
