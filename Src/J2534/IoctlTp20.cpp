// TP2.0 connections of a TP2.0 channel: a box filter for each connection's
// CAN identifier, the channel set-up and teardown messages, and the removal
// of a connection's filter when the channel closes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "Src/J2534/Conversions.h"
#include "Src/J2534/DiagPlatformQueue.h"
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/IoctlHandlers.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "j2534/j2534_v0404.h"

namespace pelloran32 {
namespace {

// These are exact lengths, not minimums. The code below reads up to byte 9 of a request and copies
// all 11 bytes into the message, relying on this check.
constexpr unsigned long kRequestLength = 11;
constexpr unsigned long kTeardownLength = 4;

constexpr uint32_t kSetupFlagWord = 0x20001000;
constexpr uint32_t kTeardownFlagWord = 0x20002000;

// Read anew for each request, so a change of RemoteDiagnosis takes effect with the next filter
// request. Setting and stopping a filter share this limit.
uint32_t TpFilterTimeoutMs() {
    return RemoteDiagnosis.load() ? 4500 : 3000;
}

// Sends `count` bytes as a TP2.0 control message of the channel, without
// awaiting a reply: 0, 0xF001, 19 no pins, 0xF002, or the send status.
int32_t SendControlMessage(TransformProtocol& protocol, uint8_t channel, const uint8_t* bytes,
                           unsigned long count, uint32_t flagWord) {
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    // The message starts zeroed. The count is not checked against the data array here; both
    // callers pass a small fixed length that they have compared with the caller's array, or
    // received from a function that did.
    PASSTHRU_MSG message{};
    message.DataSize = count;
    std::memcpy(message.Data, bytes, count);
    if (module->Pins == 0) {
        LOG_PRINT("-- J2534_ERR_PIN_INVALID");
        return ERR_PIN_INVALID;
    }
    module->LastTxFlagByte = 0;
    // The checksum is appended to the local copy and never to the caller's bytes. The encoder
    // below therefore takes its length from message.DataSize and not from count, or an appended
    // checksum would be lost.
    if (ChecksumOn(channel, module->SubCmd) != 0)
        AppendProtocolChecksum(channel, module->SubCmd, &message);
    auto request = std::make_unique<BoxRequest>();
    // A codec without a SendMessage function gives the length 0, which is passed on to the
    // exchange layer like any other length.
    const uint16_t length =
        module->Codec.SendMessage != nullptr
            ? module->Codec.SendMessage(request->Buffer, channel, module->PhysicalCode, flagWord,
                                        message.Data, static_cast<uint32_t>(message.DataSize))
            : 0;
    // Cleared before the message leaves, so that its own transmit-done
    // indication cannot be wiped out.
    {
        std::lock_guard<std::mutex> lock(module->TxDoneMutex);
        module->TxDone = 0;
    }
    return protocol.Exchange().SendEncodedMessage(module, *request, length, BoxExchange::ExchangeTimeoutMs(),
                                                  0);
}

// Treats a missing array and an array without data alike, so both give the callers' null-parameter
// status. The length is left for the callers to check.
const SBYTE_ARRAY* ByteArray(const void* input) {
    const auto* bytes = static_cast<const SBYTE_ARRAY*>(input);
    return bytes != nullptr && bytes->BytePtr != nullptr ? bytes : nullptr;
}

}  // namespace

// Works in a fixed order: refuse a key that is already listed, set the box filter, send the set-up
// message, then list the connection. The connection is listed last so that the list holds only
// those whose filter and set-up both succeeded.
int32_t IOCTLRequestConnection(TransformProtocol& protocol, uint8_t channel, uint32_t, uint32_t, void* input,
                               void*) {
    LOG_PRINT("-- IOCTLRequestConnection() --");
    const SBYTE_ARRAY* bytes = ByteArray(input);
    if (bytes == nullptr)
        return ERR_NULL_PARAMETER;
    if (bytes->NumOfBytes != kRequestLength)
        return kStatusTpRequestLength;
    const uint8_t* b = bytes->BytePtr;
    // Byte 4 is added, not OR-ed, so it can carry into the higher bytes: 00 00 02 00 with 01 gives
    // 0x201, and 00 00 02 FF with 01 gives 0x300.
    const uint32_t canId =
        ((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]}) + b[4];
    TpConnection connection;
    connection.CanId = canId;
    // The low byte comes first: byte 8 = 0x34 and byte 9 = 0x12 give the key 0x1234.
    connection.Key = static_cast<uint16_t>(b[8] | (b[9] << 8));
    {
        // The lock covers only the look-up. It is released before the box requests, which can
        // block for seconds, so other users of the list do not wait for them.
        std::lock_guard<std::mutex> lock(TpConnectionMutex());
        const auto& list = TpConnectionList();
        if (std::any_of(list.begin(), list.end(),
                        [&connection](const TpConnection& c) { return c.Key == connection.Key; }))
            return kStatusConnectionExists;
    }
    // The store flag 0 asks for the box's filter id to be written into the connection, which needs
    // it before it is copied into the list.
    int32_t status = protocol.TP20_SetFilter(channel, canId, connection, 0);
    if (status != 0) {
        LOG_PRINT("TP20_SetFilter failed");
        return status;
    }
    // The whole 11-byte request is sent as the message, including the bytes already used for the
    // identifier and the key.
    status = protocol.TP20_Channel_Setup(channel, b);
    if (status != 0) {
        LOG_PRINT("TP20_Channel_Setup failed");
        return status;
    }
    {
        std::lock_guard<std::mutex> lock(TpConnectionMutex());
        TpConnectionList().push_back(connection);
    }
    LOG_PRINT("Status %08x ", 0u);
    return STATUS_NOERROR;
}

int32_t IOCTLTeardownConnection(TransformProtocol& protocol, uint8_t channel, uint32_t, uint32_t, void* input,
                                void*) {
    // The channel is checked before the input, so an unknown channel with a null input gives
    // kStatusNoModule; IOCTLRequestConnection checks the input first.
    if (protocol.GetModuleByChannel(channel) == nullptr)
        return kStatusNoModule;
    const SBYTE_ARRAY* bytes = ByteArray(input);
    if (bytes == nullptr)
        return ERR_NULL_PARAMETER;
    if (bytes->NumOfBytes != kTeardownLength)
        return kStatusTpRequestLength;
    return SendControlMessage(protocol, channel, bytes->BytePtr, kTeardownLength, kTeardownFlagWord);
}

// Asks the box to pass messages of exactly one CAN identifier. The result combines three stages:
// the status of the exchange, a reply that is missing its decoder or too short, and finally the
// box's own status.
int32_t TransformProtocol::TP20_SetFilter(uint8_t channel, uint32_t canId, TpConnection& entry,
                                          uint8_t storeFlag) {
    LOG_PRINT("-- TP20_SetFilter() --");
    ChannelRecordRef module = GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    FilterRecord filter;
    filter.Type = 1;  // pass
    filter.MaskLength = 4;
    // With all 32 mask bits set, only this one identifier passes. The pattern holds it with the
    // high byte first, so 0x201 becomes 00 00 02 01.
    std::fill(filter.Mask, filter.Mask + 4, 0xFF);
    filter.PatternLength = 4;
    filter.Pattern[0] = static_cast<uint8_t>(canId >> 24);
    filter.Pattern[1] = static_cast<uint8_t>(canId >> 16);
    filter.Pattern[2] = static_cast<uint8_t>(canId >> 8);
    filter.Pattern[3] = static_cast<uint8_t>(canId);
    auto request = std::make_unique<BoxRequest>();
    const uint16_t length =
        module->Codec.SendFilter != nullptr
            ? module->Codec.SendFilter(request->Buffer, channel, module->PhysicalCode, filter, 0)
            : 0;
    // The reply arrives in the Frame of the same request object, which the decoder reads below, so
    // the request must live until then.
    const int32_t status = Exchange().ExchangeEncoded(module, *request, length, TpFilterTimeoutMs());
    if (status != 0) {
        LOG_PRINT("TP20_SetFilter ReqData0x2B is FAILED, Status is %08x", static_cast<unsigned>(status));
        return status;
    }
    if (module->Codec.RecvFilterResp == nullptr)
        return kStatusShortReply;
    uint8_t filterId = 0;
    uint32_t boxStatus = 0;
    const uint16_t consumed =
        module->Codec.RecvFilterResp(request->Frame.Data, request->Frame.Length, 0, filterId, boxStatus);
    // Compares what the decoder consumed with what arrived; the filter id and box status are used
    // only after this test has passed.
    if (BoxExchange::CheckReplyLength(request->Frame, consumed) != 0)
        return kStatusShortReply;
    // The id is stored before the box status is evaluated, so the entry may be filled in even when
    // the function returns an error. Callers must go by the returned status and not by
    // BoxFilterId.
    if (storeFlag == 0)
        entry.BoxFilterId = filterId;
    return BoxExchange::BoxStatusResult(boxStatus);
}

int32_t TransformProtocol::TP20_Channel_Setup(uint8_t channel, const uint8_t* bytes) {
    LOG_PRINT("-- TP20_Channel_Setup() --");
    return SendControlMessage(*this, channel, bytes, kRequestLength, kSetupFlagWord);
}

// The counterpart of TP20_SetFilter: it takes the id that the box gave out there and checks the
// reply in the same stages. It does not touch TpConnectionList, so any entry for the connection is
// the caller's concern.
int32_t TransformProtocol::TP20_StopMsgFilter(uint8_t channel, uint32_t filterId) {
    LOG_PRINT("-- TP20_StopMsgFilter() --");
    ChannelRecordRef module = GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    auto request = std::make_unique<BoxRequest>();
    const uint16_t length = module->Codec.SendStopFilter != nullptr
                                ? module->Codec.SendStopFilter(request->Buffer, channel, module->PhysicalCode,
                                                               static_cast<uint8_t>(filterId), 0)
                                : 0;
    const int32_t status = Exchange().ExchangeEncoded(module, *request, length, TpFilterTimeoutMs());
    if (status != 0) {
        LOG_PRINT("PassThruStopMsgFilter ReqData0x2B is FAILED, Status is %08x",
                  static_cast<unsigned>(status));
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

// Removes the message from the channel's queue and builds no box request here. The id 0 is refused
// before the channel is looked up; for any other id the outcome of the removal is not checked, so
// an unknown id also gives 0.
int32_t TransformProtocol::StopPeriodicMessage(uint8_t channel, uint32_t messageId) {
    LOG_PRINT("-- PassThruStopPeriodicMsg() MsgID is %08x", static_cast<unsigned>(messageId));
    if (messageId == 0)
        return ERR_INVALID_MSG_ID;
    ChannelRecordRef module = GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    Queue().RemovePeriodicMessage(module, messageId);
    LOG_PRINT("ReValue %08x, Status %08x", 0u, 0u);
    return STATUS_NOERROR;
}

}  // namespace pelloran32
