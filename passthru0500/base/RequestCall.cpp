#include "passthru0500/base/RequestCall.h"

#include <utility>

#include "passthru0500/base/BoxFrameCodec.h"
#include "passthru0500/base/INioCallback.h"
#include "passthru0500/base/LogWrite.h"

namespace pelloran50 {

void PendingReplies::Add(PendingReply& wait) {
    m_Waits.push_back(&wait);
}

size_t PendingReplies::Remove(PendingReply& wait) {
    m_Waits.remove(&wait);
    const size_t unread = wait.Replies.size();
    wait.Replies.clear();
    return unread;
}

PendingReply* PendingReplies::First(const common::ReplyHead& head) const {
    for (PendingReply* wait : m_Waits) {
        if (common::IsReplyTo(wait->Head, head))
            return wait;
    }
    return nullptr;
}

namespace {

// Whether `reply` is the result of `wait`, not an announcement of it.
bool IsResult(const PendingReply& wait, const ByteBuffer& reply) {
    constexpr uint8_t kResult = 0x02;
    return !wait.ResultMarkAt || reply.At(*wait.ResultMarkAt) == kResult;
}

}  // namespace

PendingReply* PendingReplies::NextInTurn(const common::ReplyHead& head, const ByteBuffer& reply) const {
    PendingReply* first = nullptr;
    uint64_t firstLeft = 0;
    for (PendingReply* wait : m_Waits) {
        // A request whose frame has not begun to leave has no answer yet.
        const uint64_t left = wait->Departure->Order();
        if (left == 0 || !common::IsReplyOfKind(wait->Head, head))
            continue;
        const bool waitsForIt = wait->Awaiting == PendingReply::Awaits::Answer ||
                                (wait->Awaiting == PendingReply::Awaits::Result && IsResult(*wait, reply));
        if (waitsForIt && (first == nullptr || left < firstLeft)) {
            first = wait;
            firstLeft = left;
        }
    }
    return first;
}

void PendingReplies::Give(PendingReply& wait, ByteBuffer&& reply) {
    if (wait.Awaiting != PendingReply::Awaits::Nothing)
        wait.Awaiting = IsResult(wait, reply) ? PendingReply::Awaits::Nothing : PendingReply::Awaits::Result;
    wait.Replies.push_back(std::move(reply));
}

bool PendingReplies::Claim(const common::ReplyHead& head, ByteBuffer&& reply, INioCallback* device) {
    common::RequestBook* book = device != nullptr ? &device->RequestsAnsweredBy(head.Command) : nullptr;
    const common::AnswerForm form = book != nullptr ? book->Form() : common::AnswerForm::RepeatsTheByte;
    if (form != common::AnswerForm::OwnNumbering) {
        if (PendingReply* wait = First(head)) {
            if (form == common::AnswerForm::Unsettled)
                book->NoteAnswerByByte(head.Sequence);
            Give(*wait, std::move(reply));
            return true;
        }
        // Settled also to count down the hold of a late answer.
        if (book == nullptr || book->Settle(head) != common::UnclaimedReply::Stranger ||
            form == common::AnswerForm::RepeatsTheByte)
            return false;
    }
    PendingReply* next = NextInTurn(head, reply);
    if (next == nullptr || (form == common::AnswerForm::Unsettled && !book->NoteOwnNumbering()))
        return false;
    Give(*next, std::move(reply));
    return true;
}

bool PendingReplies::Take(PendingReply& wait, ByteBuffer& out) {
    if (wait.Replies.empty())
        return false;
    out = std::move(wait.Replies.front());
    wait.Replies.pop_front();
    return true;
}

void PendingReplies::LogUnclaimed(const common::ReplyHead& head) {
    LOG_WRITE(1, "-- reply %02x %02x seq %d answers no waiting request, dropped--",
              static_cast<unsigned>(head.Command), static_cast<unsigned>(head.SubCommand),
              static_cast<int>(head.Sequence));
}

RequestCall::RequestCall(INioCallback* device, IReplyPost& post, Target target, bool matchOperation,
                         common::ConfirmationRule rule)
    : m_Device(device), m_Post(post), m_Target(target), m_MatchOperation(matchOperation), m_Rule(rule) {}

RequestCall::~RequestCall() {
    End();
}

common::RequestBook* RequestCall::Book() const {
    if (m_Device == nullptr)
        return nullptr;
    return m_Target == Target::kSystemSide ? &m_Device->SystemSideRequests() : &m_Device->MainUnitRequests();
}

bool RequestCall::Try(ByteBuffer& payload, uint32_t timeoutMs) {
    common::RequestBook* book = Book();
    const uint32_t matched = m_MatchOperation ? 3 : 2;
    if (book == nullptr || m_Ended || payload.Size() < matched)
        return false;
    const bool systemSide = m_Target == Target::kSystemSide;
    const bool furtherTry = m_Begun;
    if (!m_Begun) {
        // In use, and registered, before the first try can leave, so that
        // even an immediate reply finds it waiting.
        m_Wait.Head.Command = payload.At(0);
        m_Wait.Head.SubCommand = payload.At(1);
        if (m_MatchOperation)
            m_Wait.Head.Operation = payload.At(2);
        m_Wait.Head.Confirmation = m_Rule;
        const common::RequestBook::Taken taken =
            systemSide ? book->BeginWait(m_Wait.Head, BoxFrameCodec::RandomSeq())
                       : book->BeginWait(m_Wait.Head);
        m_Wait.Head.Sequence = taken.Sequence;
        m_FirstTry = m_LastTry = taken.Order;
        m_Post.Register(m_Wait);
        m_Begun = true;
    }
    SendFrameItem item;
    item.Frame = BoxFrameCodec::BuildRequestFrame(payload, Sequence(), systemSide);
    if (item.Frame.Size() == 0)
        return false;
    item.UseAltTransport = systemSide ? 1 : 0;
    item.AwaitsReply = true;
    item.Ticket = std::make_shared<SendTicket>(m_Wait.Departure);
    // A further try goes out after every request sent meanwhile: the hold
    // of the call's byte counts from it.
    const uint64_t lastTry = m_LastTry;
    if (furtherTry)
        m_LastTry = book->NextOrder();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    m_Device->QueueSendFrame(item);
    ++m_Awaited;
    m_LastTryLeft = true;
    ByteBuffer reply;
    if (m_Post.TakeReply(m_Wait, reply, deadline)) {
        payload = std::move(reply);
        ++m_Taken;
        return true;
    }
    // A try none of whose bytes went when its caller stops waiting never
    // goes: the box would carry out what the caller was told had failed.
    if (m_Device->WithdrawFrame(item)) {
        --m_Awaited;
        m_LastTry = lastTry;
        m_LastTryLeft = false;
    }
    return false;
}

bool RequestCall::WaitFurther(ByteBuffer& out, uint32_t timeoutMs) {
    if (!m_Begun || m_Ended)
        return false;
    ++m_Awaited;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!m_Post.TakeReply(m_Wait, out, deadline))
        return false;
    ++m_Taken;
    return true;
}

void RequestCall::ExpectAnother() {
    if (m_LastTryLeft && !m_Ended)
        ++m_Awaited;
}

void RequestCall::AwaitResultAt(uint32_t at) {
    if (!m_Begun)
        m_Wait.ResultMarkAt = at;
}

void RequestCall::End() {
    if (!m_Begun || m_Ended)
        return;
    m_Ended = true;
    common::RequestBook& book = *Book();
    // Fewer answers taken than may come: the rest may still come. Held
    // before the registration ends, so that an answer arriving after that
    // finds the hold to count down.
    const uint32_t toCome = m_Awaited > m_Taken ? m_Awaited - m_Taken : 0;
    if (toCome != 0)
        book.Hold(m_Wait.Head, m_LastTry, toCome);
    // The byte stays in use until the registration has ended: a request
    // numbered with it meanwhile could take this one's reply.
    const size_t unread = m_Post.Unregister(m_Wait);
    if (toCome != 0 && unread != 0)
        book.Release(m_Wait.Head, static_cast<uint32_t>(unread));
    book.EndWait(Sequence(), m_FirstTry, m_Taken != 0);
}

}  // namespace pelloran50
