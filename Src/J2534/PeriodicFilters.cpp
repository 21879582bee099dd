// Periodic messages, message filters and the programming voltage.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Src/J2534/Conversions.h"
#include "Src/J2534/DiagPlatformQueue.h"
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/MessageConversion.h"
#include "Src/J2534/ModuleCodec.h"
#include "Src/J2534/ProtocolFamilies.h"
#include "Src/J2534/ModuleCodes.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LogPrint.h"
#include "j2534/j2534_v0404.h"
#include "common/LoadLifetime.h"
#include "common/ProgrammingVoltage.h"

namespace pelloran32 {
namespace {

// Recorded for a filter type the box does not know; it has no text.
constexpr int32_t kStatusUnknownFilterType = 29;

// Both bounds are accepted values: 5 and 65535 pass, 4 and 65536 give ERR_INVALID_TIME_INTERVAL.
constexpr unsigned long kMinIntervalMs = 5;
constexpr unsigned long kMaxIntervalMs = 65535;

// The filter tables and counters of the channel records change on the
// application's threads; an application may start and stop filters from
// several threads at once. Never held across a box exchange.
std::mutex& FilterTableMutex() {
    // The function-local static is initialised once even when several threads arrive here
    // together, and all channel records share this one mutex.
    static auto* mutex = common::FreeAtUnload(new std::mutex());
    return *mutex;
}

// Records the status in the ErrorMessage singleton and hands back what SetErrorCode returns.
// Recording alone stops nothing: a caller that wants to end there must return the result itself.
int32_t Refuse(int32_t status) {
    return ErrorMessage::GetInstance().SetErrorCode(status);
}

// The type number kept in the record and the J2534 constant are both 3 for flow control, so the
// stored record alone tells how the filter has to be removed.
bool IsFlowControl(const FilterRecord& filter) {
    return filter.Type == FLOW_CONTROL_FILTER;
}

}  // namespace

// ---- periodic messages ----------------------------------------------------------

int32_t TransformProtocol::PassThruStartPeriodicMsg(uint8_t channel, uint32_t protocolId,
                                                    PASSTHRU_MSG* message, unsigned long* msgId,
                                                    unsigned long intervalMs) {
    // The log line comes before the argument checks so that refused calls are logged too, which is
    // why it needs its own null test.
    if (message != nullptr) {
        // Room for 16 bytes at three characters each plus the terminator, 49 in all. The length
        // passed below is capped at 16 to match, so a 100-byte message shows only its first 16
        // bytes.
        char text[3 * 16 + 1] = {};
        BytesToHexBuffer(text, sizeof text, message->Data,
                         static_cast<uint16_t>(std::min<unsigned long>(message->DataSize, 16)));
        LOG_PRINT(
            "-- PassThruStartPeriodicMsg() --ProtocolID %08x,pMsg->DataSize %d,pMsg->Data %s ,pMsg->TxFlags "
            "is "
            "0x%08x, TimeInterval is %d",
            static_cast<unsigned>(protocolId), static_cast<int>(message->DataSize), text,
            static_cast<unsigned>(message->TxFlags), static_cast<int>(intervalMs));
    }
    if (message == nullptr || msgId == nullptr)
        return ERR_NULL_PARAMETER;
    if (intervalMs < kMinIntervalMs || intervalMs > kMaxIntervalMs)
        return ERR_INVALID_TIME_INTERVAL;

    ChannelRecordRef module = GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    if (module->Pins == 0)
        return ERR_PIN_INVALID;
    // The count is looked at before anything is encoded: a queue that already holds
    // kPeriodicQueueLimit messages takes no further one.
    if (module->PeriodicQueue.Size() >= kPeriodicQueueLimit)
        return kStatusPeriodicLimit;
    if (Is(module->SubCmd, ModuleCode::UartEchoByte))
        return ERR_NOT_SUPPORTED;

    MessageConversion conversion(*module, channel, protocolId);
    auto request = std::make_unique<BoxRequest>();
    uint16_t length = 0;
    uint8_t flagByte = 0;
    // On a refusal nothing has been queued and the caller's msgId is left untouched.
    const int32_t refused = conversion.PeriodicRequest(*message, *request, length, flagByte);
    if (refused != 0)
        return refused;
    DiagPlatformFrame& frame = request->Frame;
    frame.Cmd = kCmdOperation;
    // Byte 0 of the encoded payload is the sub-command and travels in its own field, so Data
    // starts at byte 1 and Length is one less: 18 encoded bytes give a Length of 17. This relies
    // on a successful encoding being at least one byte long.
    frame.SubCmd = request->Buffer[0];
    // This points into the buffer owned by request, which is freed when this method returns, so
    // the pointer is good only until then.
    frame.Data = request->Buffer + 1;
    frame.Length = static_cast<uint16_t>(length - 1);
    frame.Counter = Exchange().NextSequence();
    frame.TxFlagByte = flagByte;

    // An id of 0 means the message was not queued, so 0 is never handed out as a message id;
    // PassThruStopPeriodicMsg refuses it for the same reason.
    const uint32_t id = m_Queue->AddPeriodicMessage(module, &frame, static_cast<uint32_t>(intervalMs));
    if (id == 0)
        return ERR_INVALID_MSG_ID;
    *msgId = id;
    LOG_PRINT("PassThruStartPeriodicMsg Status %08x, pMsgID %08x ", 0u, static_cast<unsigned>(id));
    return 0;
}

int32_t TransformProtocol::PassThruStopPeriodicMsg(uint8_t channel, uint32_t protocolId,
                                                   unsigned long msgId) {
    LOG_PRINT("-- PassThruStopPeriodicMsg() --ProtocolID is %08x, MsgID is %08x",
              static_cast<unsigned>(protocolId), static_cast<unsigned>(msgId));
    // Where unsigned long has 64 bits, the upper test keeps the cast below from cutting the id
    // short: 0x100000001 would otherwise become 1 and stop a different message.
    if (msgId == 0 || msgId > UINT32_MAX)
        return ERR_INVALID_MSG_ID;
    ChannelRecordRef module = GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    // A message that is not there cannot be stopped: telling the caller so
    // keeps a wrong id from passing for a stopped message.
    if (!m_Queue->RemovePeriodicMessage(module, static_cast<uint32_t>(msgId)))
        return ERR_INVALID_MSG_ID;
    LOG_PRINT("ReValue %08x, Status %08x", 0u, 0u);
    return 0;
}

// ---- message filters ----------------------------------------------------------------

int32_t TransformProtocol::PassThruStartMsgFilter(uint8_t channel, uint32_t protocolId,
                                                  unsigned long filterType, const PASSTHRU_MSG* mask,
                                                  const PASSTHRU_MSG* pattern,
                                                  const PASSTHRU_MSG* flowControl, unsigned long* filterId) {
    LOG_PRINT("-- PassThruStartMsgFilter() -- FilterType=%d, ProtocolID=%08x", static_cast<int>(filterType),
              static_cast<unsigned>(protocolId));
    // The flow-control message is required only for a flow-control filter; pass and block filters
    // may leave it null. The length comparison below depends on this test before it reads
    // flowControl.
    if (mask == nullptr || pattern == nullptr || filterId == nullptr ||
        (filterType == FLOW_CONTROL_FILTER && flowControl == nullptr)) {
        return ERR_NULL_PARAMETER;
    }
    if (filterType == 0)
        return kStatusFilterTypeZero;
    if (filterType == PASS_FILTER || filterType == BLOCK_FILTER) {
        if (mask->DataSize != pattern->DataSize)
            return kStatusLengthMismatch;
    } else if (filterType == FLOW_CONTROL_FILTER) {
        // Two comparisons are enough for three lengths: mask equals pattern and pattern equals
        // flow control, so all three are the same.
        if (mask->DataSize != pattern->DataSize || pattern->DataSize != flowControl->DataSize) {
            return kStatusLengthMismatch;
        }
    } else {
        Refuse(kStatusUnknownFilterType);
    }

    ChannelRecordRef module = GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;

    FilterRecord filter;
    // Besides being sent to the box, this record is what the filter table keeps for an ISO
    // 15765-type channel. PassThruStopMsgFilter encodes it again when it has to rebuild the
    // flow-control list.
    const int32_t refused = MessageConversion(*module, channel, protocolId)
                                .FilterRecordOf(filterType, *mask, *pattern, flowControl, filter);
    if (refused != 0)
        return refused;

    // For these modules the application gets a number counted here rather than the box's filter
    // id, and the table translates between the two.
    const bool localNumbers = IsIso15765ModuleCode(module->SubCmd);
    const bool flowControlFilter = filterType == FLOW_CONTROL_FILTER;
    if (flowControlFilter && !localNumbers)
        return 0;
    if (module->Codec.SendFilter == nullptr || module->Codec.RecvFilterResp == nullptr)
        return kStatusNoModule;

    // The same kind must go to the encoder and to the reply decoder, because the layouts differ:
    // kind 0 brings a filter id and a status and needs 9 data bytes, kind 1 brings only a status
    // and needs 7.
    const uint8_t kind = flowControlFilter ? 1 : 0;
    auto request = std::make_unique<BoxRequest>();
    // The length is not tested here. An encoding that cannot be built comes back as 0xFFFF, above
    // the 5120 bytes of the buffer, and is passed on to ExchangeEncoded as it is.
    const uint16_t length =
        module->Codec.SendFilter(request->Buffer, channel, module->PhysicalCode, filter, kind);
    // After a successful exchange request->Frame describes the box's reply, no longer the request;
    // the decoder below reads it from there.
    int32_t status = Exchange().ExchangeEncoded(module, *request, length, BoxExchange::ExchangeTimeoutMs());
    if (status != 0) {
        LOG_PRINT("PassThruStartMsgFilter ReqData0x2B is FAILED, Status is %08x",
                  static_cast<unsigned>(status));
        return status;
    }
    uint8_t boxFilterId = 0;
    uint32_t boxStatus = 0;
    const uint16_t consumed = module->Codec.RecvFilterResp(request->Frame.Data, request->Frame.Length, kind,
                                                           boxFilterId, boxStatus);
    // This must come before boxStatus is looked at. For a short reply the decoder writes no status
    // and returns the count it needs: with 6 bytes of a kind 0 reply it returns 9, and boxStatus
    // still holds its initial 0, which would pass for success.
    status = BoxExchange::CheckReplyLength(request->Frame, consumed);
    if (status != 0)
        return status;

    if (boxStatus == 0) {
        if (localNumbers) {
            // Counting up and storing the entry happen in one hold of the lock, so two threads
            // starting filters on the same channel cannot get the same number. With number 4 and
            // box id 2 the application receives 4, and stopping 4 later sends 2 to the box.
            std::lock_guard<std::mutex> lock(FilterTableMutex());
            const uint64_t number = ++module->FilterCounter;
            // A flow-control filter has no id of its own at the box: it is
            // one entry of the channel's flow-control list.
            module->FilterTable[number] = FilterTableEntry{
                flowControlFilter ? static_cast<uint32_t>(number) : uint32_t{boxFilterId}, filter};
            *filterId = static_cast<unsigned long>(number);
        } else {
            *filterId = boxFilterId;
        }
    }
    // filterId is read only when the box accepted the filter; otherwise nothing has been stored
    // there and its content is whatever the caller left.
    LOG_PRINT("ReValue %08x, Status %08x, ReFilterID=%d", static_cast<unsigned>(consumed),
              static_cast<unsigned>(boxStatus), static_cast<int>(boxStatus == 0 ? *filterId : 0));
    return BoxExchange::BoxStatusResult(boxStatus);
}

int32_t TransformProtocol::PassThruStopMsgFilter(uint8_t channel, uint32_t protocolId,
                                                 unsigned long filterId) {
    LOG_PRINT("-- PassThruStopMsgFilter() --");
    ChannelRecordRef module = GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    if (module->Codec.SendStopFilter == nullptr || module->Codec.RecvStopFilterResp == nullptr) {
        return kStatusNoModule;
    }
    const uint32_t timeoutMs = BoxExchange::ExchangeTimeoutMs();
    auto request = std::make_unique<BoxRequest>();

    bool flowControlRemoved = false;
    uint16_t length = 0;
    // Here the protocol decides whether filterId is a local number, while PassThruStartMsgFilter
    // goes by the module code. The two choices must agree, or a local number would be sent as a
    // box id.
    if (KeepsFlowControlList(protocolId)) {
        FilterTableEntry entry;
        {
            // Finding and erasing share one hold of the lock, so when two threads stop the same
            // filter only one goes on and the other gets ERR_INVALID_FILTER_ID. The entry is
            // copied out because it is needed after the erase, when the lock is gone.
            std::lock_guard<std::mutex> lock(FilterTableMutex());
            const auto found = module->FilterTable.find(filterId);
            if (found == module->FilterTable.end()) {
                LOG_PRINT("PassThruStartMsgFilter FilterID INVALID");
                return ERR_INVALID_FILTER_ID;
            }
            entry = found->second;
            module->FilterTable.erase(found);
        }
        flowControlRemoved = IsFlowControl(entry.Filter);
        // A flow-control filter is removed by sending an empty list (kind 2), which drops all the
        // channel's flow-control entries at once. A pass or block filter is named by its box id
        // (kind 0), which came from a single byte, so the cast loses nothing.
        length = flowControlRemoved
                     ? module->Codec.SendStopFilter(request->Buffer, channel, module->PhysicalCode, 0, 2)
                     : module->Codec.SendStopFilter(request->Buffer, channel, module->PhysicalCode,
                                                    static_cast<uint8_t>(entry.BoxFilterId), 0);
    } else {
        // No table is kept for these protocols: filterId is the box's own one-byte id, as
        // PassThruStartMsgFilter returned it.
        length = module->Codec.SendStopFilter(request->Buffer, channel, module->PhysicalCode,
                                              static_cast<uint8_t>(filterId & 0xFF), 0);
    }

    int32_t status = Exchange().ExchangeEncoded(module, *request, length, timeoutMs);
    if (status != 0) {
        LOG_PRINT("PassThruStopMsgFilter ReqData0x2B is FAILED, Status is %08x",
                  static_cast<unsigned>(status));
        return status;
    }
    uint32_t boxStatus = 0;
    uint16_t consumed =
        module->Codec.RecvStopFilterResp(request->Frame.Data, request->Frame.Length, boxStatus);
    // As when starting a filter, a short reply leaves boxStatus at 0, so the length has to be
    // checked before the status counts.
    status = BoxExchange::CheckReplyLength(request->Frame, consumed);
    if (status != 0)
        return status;
    int32_t result = BoxExchange::BoxStatusResult(boxStatus);

    if (flowControlRemoved) {
        // The box's list is empty now: the flow-control filters the channel
        // keeps go back as one list.
        std::vector<FilterRecord> remaining;
        {
            // The records are copied so that the lock can be released before the exchange below,
            // across which it must not be held.
            std::lock_guard<std::mutex> lock(FilterTableMutex());
            for (const auto& [number, entry] : module->FilterTable) {
                if (IsFlowControl(entry.Filter))
                    remaining.push_back(entry.Filter);
            }
        }
        // If the stopped filter was the last flow-control one, the empty list already sent is the
        // final state and no second exchange is needed.
        if (!remaining.empty()) {
            // A second buffer for the further entries: kind 1 encodes a complete list of one,
            // header included, so each is built here and only its part after the header is
            // appended to the list growing in request.
            auto entry = std::make_unique<BoxRequest>();
            uint16_t total = module->Codec.SendFilter(request->Buffer, channel, module->PhysicalCode,
                                                      remaining.front(), 1);
            constexpr uint16_t kListHeader = 5;  // 09 0B ch phys count
            // The lower bound rules out an encoding that gave nothing, the upper one also catches
            // 0xFFFF, and the number of filters has to fit the single count byte.
            bool fits = total > kListHeader && total <= kRequestBufferSize && remaining.size() <= 0xFF;
            for (std::size_t i = 1; fits && i < remaining.size(); ++i) {
                const uint16_t one =
                    module->Codec.SendFilter(entry->Buffer, channel, module->PhysicalCode, remaining[i], 1);
                // The sum is computed as int, so it cannot wrap at 16 bits before it is compared.
                // With three filters of 30 encoded bytes each, the total goes 30, 55, 80, since
                // each further one adds 25.
                fits = one > kListHeader && one <= kRequestBufferSize &&
                       total + (one - kListHeader) <= kRequestBufferSize;
                if (fits) {
                    std::memcpy(request->Buffer + total, entry->Buffer + kListHeader, one - kListHeader);
                    total = static_cast<uint16_t>(total + (one - kListHeader));
                }
            }
            // It is the whole list or none: when one entry does not fit, no shortened list goes to
            // the box.
            if (!fits)
                return kStatusEncodeFailed;
            // The first encoding wrote a count of 1; now that the other entries are appended, the
            // byte must give their real number, 3 for three filters.
            request->Buffer[4] = static_cast<uint8_t>(remaining.size());
            status = Exchange().ExchangeEncoded(module, *request, total, timeoutMs);
            if (status != 0) {
                LOG_PRINT("PassThruStartMsgFilter ReqData0x2B is FAILED, Status is %08x",
                          static_cast<unsigned>(status));
                return status;
            }
            // The reply to a flow-control list carries no filter id, but the decoder's signature
            // asks for a place to put one.
            uint8_t unused = 0;
            consumed = module->Codec.RecvFilterResp(request->Frame.Data, request->Frame.Length, 1, unused,
                                                    boxStatus);
            status = BoxExchange::CheckReplyLength(request->Frame, consumed);
            if (status != 0)
                return status;
            result = BoxExchange::BoxStatusResult(boxStatus);
        }
    }
    LOG_PRINT("ReValue %08x, Status %08x ", static_cast<unsigned>(consumed),
              static_cast<unsigned>(boxStatus));
    return result;
}

// ---- programming voltage ------------------------------------------------------------

int32_t TransformProtocol::PassThruSetProgrammingVoltage(unsigned long pinNumber, unsigned long voltage) {
    LOG_PRINT("-- PassThruSetProgrammingVoltage() --");
    if (!common::IsProgrammablePin(pinNumber))
        return ERR_PIN_INVALID;
    if (!common::IsProgrammingVoltage(voltage)) {
        return kStatusLengthMismatch;
    }
    // The programming voltage belongs to the box and not to a channel, so the box-level record is
    // used and no channel has to be connected for it.
    ProtocolModule* module = &OtherModule;
    if (module->Codec.SendSetVoltage == nullptr || module->Codec.RecvBoxStatus == nullptr)
        return kStatusNoModule;
    const uint8_t pin = static_cast<uint8_t>(pinNumber);
    // Set before the exchange, so it names the pin last asked for even when the exchange then
    // fails.
    module->Codec.VoltagePin = pin;
    auto request = std::make_unique<BoxRequest>();
    const uint16_t length =
        module->Codec.SendSetVoltage(request->Buffer, pin, static_cast<uint32_t>(voltage));
    int32_t status = Exchange().ExchangeEncoded(module, *request, length, BoxExchange::ExchangeTimeoutMs());
    if (status != 0)
        return status;
    uint32_t boxStatus = 0;
    // The decoder needs 4 bytes and reads a box status of 1 as 0, so both values count as success
    // here.
    const uint16_t consumed =
        module->Codec.RecvBoxStatus(request->Frame.Data, request->Frame.Length, boxStatus);
    status = BoxExchange::CheckReplyLength(request->Frame, consumed);
    if (status != 0)
        return status;
    LOG_PRINT("ReValue %08x, Status %08x ", static_cast<unsigned>(consumed),
              static_cast<unsigned>(boxStatus));
    return BoxExchange::BoxStatusResult(boxStatus);
}

}  // namespace pelloran32
