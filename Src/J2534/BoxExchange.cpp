// The request exchange with the box: request numbers, the wait for a reply,
// and the routing of the replies the receive thread delivers.
#include "Src/J2534/BoxExchange.h"

#include <algorithm>
#include <shared_mutex>
#include <vector>

#include "Src/J2534/DiagPlatformQueue.h"
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/MessageConversion.h"
#include "Src/J2534/ProtocolModule.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "common/LoadLifetime.h"
#include "j2534/j2534_v0404.h"

namespace pelloran32 {
namespace {

constexpr uint32_t kExchangeTimeoutMs = 2000;
constexpr uint32_t kRemoteExchangeTimeoutMs = 3500;

// The registered waits (ReplyWait). A reply is stored only for a request
// that waits for it; any other reply is dropped on arrival.
//
// Library-wide, because a request may leave through any device's send
// thread, and because replies of module-style requests (command 0x2B, the
// module code as sub-command) carry no channel number: they go to the record
// whose request waits for them.
std::mutex& PendingMutex() {
    static auto* mutex = common::FreeAtUnload(new std::mutex());
    return *mutex;
}
std::vector<const ReplyWait*>& PendingWaits() {
    static auto* waits = common::FreeAtUnload(new std::vector<const ReplyWait*>());
    return *waits;
}

// What a reply is matched against: the request's command, sub-command,
// sequence byte and confirmation rule. A request record is overwritten by
// its reply.
DiagPlatformFrame HeaderOf(const DiagPlatformFrame& request) {
    DiagPlatformFrame header;
    header.Cmd = request.Cmd;
    header.SubCmd = request.SubCmd;
    header.Counter = request.Counter;
    header.Confirmation = request.Confirmation;
    return header;
}

// The record whose waiting request `reply` answers, among the requests of
// record `module` (any record when null) with command `requestCmd` (any when
// 0). Null when no request waits for it. Hold PendingMutex().
ProtocolModule* AwaitingRecordLocked(const DiagPlatformFrame& reply, ProtocolModule* module,
                                     uint8_t requestCmd = 0) {
    for (const ReplyWait* wait : PendingWaits()) {
        if ((module == nullptr || wait->Module() == module) &&
            (requestCmd == 0 || wait->Request().Cmd == requestCmd) && IsReplyTo(wait->Request(), reply)) {
            return wait->Module();
        }
    }
    return nullptr;
}

void LogUnawaitedReply(const DiagPlatformFrame& reply) {
    LOG_PRINT("-- reply %02x %02x seq %d answers no waiting request, dropped--",
              static_cast<unsigned>(reply.Cmd), static_cast<unsigned>(reply.SubCmd),
              static_cast<int>(reply.Counter));
}

}  // namespace

// ---- reply waits -------------------------------------------------------------------

ReplyWait::ReplyWait(ProtocolModule* module, const DiagPlatformFrame& request)
    : m_Module(module), m_Request(HeaderOf(request)) {
    std::lock_guard<std::mutex> lock(PendingMutex());
    PendingWaits().push_back(this);
    m_Registered = true;
}

ReplyWait::~ReplyWait() {
    End();
}

bool ReplyWait::End() {
    std::lock_guard<std::mutex> lock(PendingMutex());
    if (!m_Registered)
        return false;
    m_Registered = false;
    auto& waits = PendingWaits();
    waits.erase(std::find(waits.begin(), waits.end(), this));
    return DiagPlatformQueue::DropRepliesTo(m_Module, m_Request);
}

// ---- request exchange ----------------------------------------------------------

BoxExchange::BoxExchange(DiagPlatformQueue& queue, ProtocolModule& otherModule)
    : m_Queue(queue), m_OtherModule(otherModule), m_Sequence(256, [&queue] { return queue.Now(); }) {}

uint8_t BoxExchange::NextSequence() {
    return m_Sequence.Next();
}

uint64_t BoxExchange::BeginWait(DiagPlatformFrame& request, bool number) {
    if (!number)
        return m_Sequence.BeginWaitOn(RequestHeadOf(request)).Order;
    const common::RequestBook::Taken taken = m_Sequence.BeginWait(RequestHeadOf(request));
    request.Counter = taken.Sequence;
    return taken.Order;
}

void BoxExchange::NoteReplyArrived(const DiagPlatformFrame& reply) {
    m_Sequence.Settle(ReplyHeadOf(reply));
}

// ---- the wait of one request ---------------------------------------------------------

// The byte goes in use before the registration, and the request is
// registered before it can leave, so that even an immediate reply finds it
// waiting.
BoxExchange::RequestWait::RequestWait(BoxExchange& exchange, ProtocolModule* module,
                                      DiagPlatformFrame& request, bool number)
    : m_Exchange(exchange), m_Order(exchange.BeginWait(request, number)), m_Registration(module, request) {}

BoxExchange::RequestWait::~RequestWait() {
    End(WaitEnd::kGaveUp);
}

bool BoxExchange::RequestWait::End(WaitEnd how) {
    if (m_Ended)
        return false;
    m_Ended = true;
    const DiagPlatformFrame& asked = Request();
    common::RequestBook& sequence = m_Exchange.m_Sequence;
    const bool answered = how == WaitEnd::kAnswered;
    // A request that never reached the box has no reply to come: its byte
    // is free once the wait has ended.
    const bool gaveUp = how == WaitEnd::kGaveUp;
    // Held before the registration ends, so that a reply arriving after that
    // finds the hold to release.
    if (gaveUp)
        sequence.Hold(RequestHeadOf(asked), m_Order);
    // The byte stays in use until the registration has ended: a request
    // numbered with it meanwhile could have its reply freed with this one's.
    const bool freed = m_Registration.End();
    if (gaveUp && freed)
        sequence.Release(RequestHeadOf(asked));
    sequence.EndWait(asked.Counter, m_Order, answered);
    return freed;
}

// ---- request exchange ----------------------------------------------------------

uint32_t BoxExchange::ExchangeTimeoutMs() {
    return RemoteDiagnosis.load() ? kRemoteExchangeTimeoutMs : kExchangeTimeoutMs;
}

int32_t BoxExchange::Exchange(ProtocolModule* module, DiagPlatformFrame* request, uint32_t timeoutMs,
                              std::size_t dataCapacity, bool number) {
    if (module == nullptr || request == nullptr)
        return kStatusNoModule;
    RequestWait wait(*this, module, *request, number);
    const WaitEnd how = PushAndWait(module, request, timeoutMs, dataCapacity);
    wait.End(how);
    if (how == WaitEnd::kAnswered)
        return 0;
    LOG_PRINT("ReqData0x2B()-- iNum = %d Timeout, Resend Frame!!!", 0);
    return ERR_TIMEOUT;
}

BoxExchange::WaitEnd BoxExchange::PushAndWait(ProtocolModule* module, DiagPlatformFrame* request,
                                              uint32_t timeoutMs, std::size_t dataCapacity) {
    if (!m_Queue.PushRequest(module, request))
        return WaitEnd::kNeverLeft;
    bool notSent = false;
    if (m_Queue.WaitResponse(module, request, timeoutMs, dataCapacity, &notSent))
        return WaitEnd::kAnswered;
    if (notSent || DiagPlatformQueue::WithdrawRequest(module, *request))
        return WaitEnd::kNeverLeft;
    return WaitEnd::kGaveUp;
}

int32_t BoxExchange::ReqData0x2B(ProtocolModule* module, DiagPlatformFrame* request, uint32_t timeoutMs,
                                 std::size_t dataCapacity) {
    return Exchange(module, request, timeoutMs, dataCapacity, true);
}

int32_t BoxExchange::ReqData0x2BKeepCounter(ProtocolModule* module, DiagPlatformFrame* request,
                                            uint32_t timeoutMs, std::size_t dataCapacity) {
    return Exchange(module, request, timeoutMs, dataCapacity, false);
}

int32_t BoxExchange::ReqMessageData0x2B(ProtocolModule* module, DiagPlatformFrame* request,
                                        uint32_t timeoutMs) {
    if (module == nullptr || request == nullptr)
        return kStatusNoModule;
    request->Counter = NextSequence();
    if (m_Queue.PushMessage(module, request))
        return 0;
    LOG_PRINT("-- ReqMessageData0x2B()  TimeOut is %d--", static_cast<int>(timeoutMs));
    return ERR_TIMEOUT;
}

namespace {

// The request an encoder left in request.Buffer; false when the encoder
// produced nothing or more than the buffer holds.
bool FrameFromEncoded(BoxRequest& request, uint16_t encodedLength, uint8_t cmd) {
    if (encodedLength == 0 || encodedLength > kRequestBufferSize) {
        LOG_PRINT("[error]encoded request of %d bytes refused", static_cast<int>(encodedLength));
        return false;
    }
    request.Frame = DiagPlatformFrame{};
    request.Frame.Cmd = cmd;
    request.Frame.SubCmd = request.Buffer[0];
    request.Frame.Data = request.Buffer + 1;
    request.Frame.Length = static_cast<uint16_t>(encodedLength - 1);
    return true;
}

}  // namespace

int32_t BoxExchange::ExchangeEncoded(ProtocolModule* module, BoxRequest& request, uint16_t encodedLength,
                                     uint32_t timeoutMs, uint8_t cmd) {
    if (!FrameFromEncoded(request, encodedLength, cmd))
        return kStatusEncodeFailed;
    return ReqData0x2B(module, &request.Frame, timeoutMs, BoxRequest::kReplyCapacity);
}

int32_t BoxExchange::SendEncodedMessage(ProtocolModule* module, BoxRequest& request, uint16_t encodedLength,
                                        uint32_t timeoutMs, std::optional<uint8_t> txFlagByte, uint8_t cmd) {
    if (!FrameFromEncoded(request, encodedLength, cmd))
        return kStatusEncodeFailed;
    request.Frame.TxFlagByte = txFlagByte;
    return ReqMessageData0x2B(module, &request.Frame, timeoutMs);
}

int32_t BoxExchange::CheckReplyLength(const DiagPlatformFrame& reply, uint16_t consumed) {
    return consumed > reply.Length ? kStatusShortReply : 0;
}

int32_t BoxExchange::BoxStatusResult(uint32_t boxStatus) {
    return boxStatus == 0 ? 0 : static_cast<int32_t>(0xF000 + boxStatus);
}

int32_t BoxExchange::DecodeStatus(StatusDecoder decoder, const DiagPlatformFrame& reply, uint32_t& boxStatus,
                                  uint16_t& consumed) {
    boxStatus = 0;
    consumed = 0;
    if (decoder == nullptr)
        return kStatusShortReply;
    consumed = decoder(reply.Data, reply.Length, boxStatus);
    return CheckReplyLength(reply, consumed);
}

uint16_t BoxExchange::EncodeConfigRequest(const ProtocolModule& module, BoxRequest& request, uint8_t channel,
                                          uint8_t phys, uint16_t n, const ConfigCell* cells,
                                          uint16_t cellCount, uint8_t kind) {
    if (module.Codec.SendConfig == nullptr)
        return 0;
    return module.Codec.SendConfig(request.Buffer, channel, phys, n, cells, cellCount, kind);
}

int32_t BoxExchange::ExchangeConfigRequest(ProtocolModule* module, BoxRequest& request,
                                           uint16_t encodedLength, uint32_t timeoutMs, uint32_t& boxStatus,
                                           uint16_t& consumed) {
    boxStatus = 0;
    consumed = 0;
    const int32_t status = ExchangeEncoded(module, request, encodedLength, timeoutMs);
    if (status != 0) {
        LOG_PRINT("J2534IOCTLSetConfig failed, Status %08x", static_cast<unsigned>(status));
        return status;
    }
    return DecodeStatus(module->Codec.RecvConfigResp, request.Frame, boxStatus, consumed);
}

int32_t BoxExchange::ReqDataAwaitConfirm(ProtocolModule* module, DiagPlatformFrame* request,
                                         uint32_t timeoutMs, std::size_t dataCapacity) {
    if (module == nullptr || request == nullptr)
        return kStatusNoModule;
    // Both replies answer this request: one wait covers both.
    RequestWait wait(*this, module, *request, true);
    const DiagPlatformFrame& asked = wait.Request();
    bool answered = false;
    WaitEnd how = PushAndWait(module, request, timeoutMs, dataCapacity);
    if (how == WaitEnd::kAnswered) {
        // The box confirms the switch with a further reply, 61 1F.
        const bool further = module->ResponseQueue.IteratorQueue(
            asked, timeoutMs,
            [&asked](SyncQueue&, DiagPlatformFrame* entry) { return IsReplyTo(asked, *entry); });
        if (further) {
            std::vector<uint8_t> confirmData(BoxRequest::kReplyCapacity);
            DiagPlatformFrame confirm = asked;
            confirm.Cmd = kCmdBoxInfo;  // answered by 61 1F only
            confirm.SubCmd = kSubCmdConfirmation;
            confirm.Data = confirmData.data();
            answered = m_Queue.WaitResponse(module, &confirm, timeoutMs, confirmData.size());
        }
        how = answered ? WaitEnd::kAnswered : WaitEnd::kGaveUp;
    }
    wait.End(how);
    if (answered)
        return 0;
    LOG_PRINT("ReqData0x2B()-- iNum = %d Timeout, Resend Frame!!!", 0);
    return ERR_TIMEOUT;
}

// ---- replies -----------------------------------------------------------------------

void BoxExchange::RecvRespData0x2B(DiagPlatformFrame* frame) {
    if (frame == nullptr || (frame->Length != 0 && frame->Data == nullptr))
        return;
    NoteReplyArrived(*frame);

    std::shared_lock<std::shared_mutex> lifetime(ChannelRecordsLifetimeMutex());
    ChannelRecordRef module;
    bool moduleStyle = false;
    switch (frame->SubCmd) {
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04:
        case 0x0B:
            module = ChannelRecordRef::Unowned(&m_OtherModule);
            break;
        case 0x09:
            if (frame->Length < 3)
                return;
            module = FindChannelRecord(frame->Data[1]);
            break;
        default:
            // Module-style replies (SET_POLL_RESPONSE, BECOME_MASTER) name
            // no channel: they belong to the request waiting for them.
            moduleStyle = frame->Cmd == kCmdModuleReply;
            break;
    }
    // Held until the reply is stored, so that a request cannot end its wait
    // and its registration in between.
    std::lock_guard<std::mutex> pending(PendingMutex());
    if (moduleStyle) {
        // The waiting request's caller holds the record.
        module = ChannelRecordRef::Unowned(AwaitingRecordLocked(*frame, nullptr, kCmdModule));
    }
    if (module == nullptr)
        return;

    const bool messageAnswer = frame->Length >= 12 && frame->Data[0] == 0x08 && IndicationKind(*frame) == 0;
    if (AwaitingRecordLocked(*frame, module) == nullptr) {
        // Written messages are sent without waiting for this answer, so it
        // is dropped at once and quietly: only another reply is worth a line.
        if (!messageAnswer)
            LogUnawaitedReply(*frame);
        return;
    }
    if (messageAnswer) {
        // The box's answer to a written message.
        RespMessageDecoder decoder = module->Codec.RecvRespMessage;
        uint8_t value = 0;
        uint32_t status = 0;
        if (decoder == nullptr || decoder(frame->Data, frame->Length, value, status) > frame->Length) {
            LOG_PRINT("Common->RecvRespMessage failed\n");
            return;
        }
    }
    bool queued = false;
    if (messageAnswer) {
        queued = m_Queue.PushResponseData(module, frame);
    } else {
        if (module == &m_OtherModule)
            LOG_PRINT("RecvRespData0x2B Module == &OtherModule\n");
        queued = m_Queue.PushResponse(module, frame);
    }
    if (queued) {
        m_Queue.NotifyResponse(module);
        return;
    }
    m_Queue.PurgeResponseQueue(module);
    if (!m_Queue.PushResponse(module, frame))
        ErrorMessage::GetInstance().SetErrorCode(ERR_BUFFER_OVERFLOW);
}

void BoxExchange::RecvRespData0x2X(DiagPlatformFrame* frame) {
    if (frame == nullptr || (frame->Length != 0 && frame->Data == nullptr))
        return;
    LOG_PRINT("-- RecvRespData0x2X() --Frame.cmd=%x, SubCmd: %x", frame->Cmd, frame->SubCmd);
    NoteReplyArrived(*frame);
    std::lock_guard<std::mutex> pending(PendingMutex());
    if (AwaitingRecordLocked(*frame, &m_OtherModule) == nullptr) {
        LogUnawaitedReply(*frame);
        return;
    }
    // A 0x65 reply keeps its own command byte, so it answers its 0x25
    // request (and a 0x61 reply its 0x21 request).
    if (m_Queue.PushResponse(&m_OtherModule, frame)) {
        LOG_PRINT("WriteToReceiveQueue return success");
        m_Queue.NotifyResponse(&m_OtherModule);
        return;
    }
    m_Queue.PurgeResponseQueue(&m_OtherModule);
    if (!m_Queue.PushResponse(&m_OtherModule, frame))
        ErrorMessage::GetInstance().SetErrorCode(ERR_BUFFER_OVERFLOW);
}

}  // namespace pelloran32
