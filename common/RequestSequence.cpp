#include "common/RequestSequence.h"

#include <algorithm>
#include <utility>

#include "common/FrameCodec.h"

namespace common {

namespace {

constexpr uint8_t kReplyBit = 0x40;
constexpr uint8_t kConfirmationCommand = 0x61;
constexpr uint8_t kConfirmationSubCommand = 0x1F;

}  // namespace

ReplyHead ReplyHeadOfFrame(const uint8_t* frame, std::size_t size) {
    const auto at = [&](std::size_t index) -> uint8_t { return index < size ? frame[index] : 0; };
    ReplyHead head;
    head.Command = at(kFrameCommandAt);
    head.SubCommand = at(kFrameSubCommandAt);
    head.Sequence = at(kFrameSequenceAt);
    // Data lie between the sub-command and the checksum byte.
    if (size > kFrameDataAt + 1)
        head.Operation = frame[kFrameDataAt];
    return head;
}

bool IsReplyOfKind(const RequestHead& request, const ReplyHead& reply) {
    return reply.Command == static_cast<uint8_t>(request.Command + kReplyBit) &&
           reply.SubCommand == request.SubCommand &&
           (!request.Operation || reply.Operation == request.Operation);
}

bool IsReplyTo(const RequestHead& request, const ReplyHead& reply) {
    const bool confirmation =
        reply.Command == kConfirmationCommand && reply.SubCommand == kConfirmationSubCommand;
    if (confirmation && request.Confirmation == ConfirmationRule::AnySequence)
        return true;
    const bool answers = IsReplyOfKind(request, reply) ||
                         (confirmation && request.Confirmation == ConfirmationRule::SameSequence);
    return answers && reply.Sequence == request.Sequence;
}

// ---- RequestSequence -------------------------------------------------------------

RequestSequence::RequestSequence(uint16_t span, AnswerBytes answers)
    : m_Span(std::clamp<uint16_t>(span, 2, 256)), m_Answers(answers) {}

bool RequestSequence::Free(Slot& slot, int64_t nowMs) {
    if (!slot.Waiters.empty())
        return false;
    if (slot.HeldAnswers == 0)
        return true;
    if (nowMs - slot.HeldUntilMs >= 0 && m_AnsweredOrder > slot.HeldOrder) {
        slot.HeldAnswers = 0;
        return true;
    }
    return false;
}

uint8_t RequestSequence::Following(uint8_t byte) const {
    return static_cast<uint8_t>((byte + 1u) % m_Span);
}

uint8_t RequestSequence::Next(int64_t nowMs) {
    const uint8_t next = NextFrom(Following(m_Last), nowMs);
    m_Last = next;
    return next;
}

uint8_t RequestSequence::NextFrom(uint8_t start, int64_t nowMs) {
    uint8_t byte = static_cast<uint8_t>(start % m_Span);
    for (uint16_t tries = 0; tries < m_Span; ++tries, byte = Following(byte)) {
        if (Free(m_Slots[byte], nowMs))
            return byte;
    }
    // Every byte is in use or held: more requests are outstanding than the
    // byte can tell apart. The first one all the same, rather than refuse
    // the request.
    return static_cast<uint8_t>(start % m_Span);
}

uint64_t RequestSequence::BeginWait(const RequestHead& request) {
    const uint64_t order = ++m_LastOrder;
    m_Slots[request.Sequence].Waiters.push_back(Waiter{order, request});
    return order;
}

uint64_t RequestSequence::NextOrder() {
    return ++m_LastOrder;
}

void RequestSequence::Hold(const RequestHead& request, uint64_t lastTry, uint32_t answers, int64_t nowMs) {
    Slot& slot = m_Slots[request.Sequence];
    slot.Request = request;
    slot.HeldOrder = lastTry;
    slot.HeldUntilMs = nowMs + kHoldMs;
    slot.HeldAnswers = std::max<uint32_t>(answers, 1);
}

void RequestSequence::EndWait(uint8_t sequence, uint64_t firstTry, bool answered) {
    std::vector<Waiter>& waiters = m_Slots[sequence].Waiters;
    const auto found = std::find_if(waiters.begin(), waiters.end(),
                                    [firstTry](const Waiter& waiter) { return waiter.FirstTry == firstTry; });
    if (found != waiters.end())
        waiters.erase(found);
    // A request that was tried more than once may have had the answer to
    // its first try: only that one is known to have gone before the answer.
    if (answered)
        m_AnsweredOrder = std::max(m_AnsweredOrder, firstTry);
}

UnclaimedReply RequestSequence::Settle(const ReplyHead& reply) {
    // The byte matches by the index. A 61 1F counts only for a held request
    // it could have answered (its confirmation rule).
    Slot& slot = m_Slots[reply.Sequence];
    if (slot.HeldAnswers != 0 && IsReplyTo(slot.Request, reply)) {
        --slot.HeldAnswers;
        return UnclaimedReply::Late;
    }
    for (const Waiter& waiter : slot.Waiters) {
        if (IsReplyTo(waiter.Request, reply))
            return UnclaimedReply::Awaited;
    }
    return UnclaimedReply::Stranger;
}

void RequestSequence::Release(uint8_t sequence, uint32_t answers) {
    uint32_t& held = m_Slots[sequence].HeldAnswers;
    held -= std::min(held, answers);
}

bool RequestSequence::NoteOwnNumbering() {
    if (m_Answers == AnswerBytes::MayBeOwn)
        m_ByKind = true;
    return m_ByKind;
}

// ---- RequestBook -----------------------------------------------------------------

RequestBook::RequestBook(uint16_t span, Clock nowMs, AnswerBytes answers)
    : m_Now(std::move(nowMs)), m_Sequence(span, answers) {}

uint8_t RequestBook::Next() {
    const int64_t now = m_Now();
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Sequence.Next(now);
}

RequestBook::Taken RequestBook::BeginWait(RequestHead request, std::optional<uint8_t> start) {
    const int64_t now = m_Now();
    std::lock_guard<std::mutex> lock(m_Mutex);
    request.Sequence = start ? m_Sequence.NextFrom(*start, now) : m_Sequence.Next(now);
    return Taken{request.Sequence, m_Sequence.BeginWait(request)};
}

RequestBook::Taken RequestBook::BeginWaitOn(const RequestHead& request) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return Taken{request.Sequence, m_Sequence.BeginWait(request)};
}

uint64_t RequestBook::NextOrder() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Sequence.NextOrder();
}

void RequestBook::Hold(const RequestHead& request, uint64_t lastTry, uint32_t answers) {
    const int64_t now = m_Now();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Sequence.Hold(request, lastTry, answers, now);
}

void RequestBook::EndWait(uint8_t sequence, uint64_t firstTry, bool answered) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Sequence.EndWait(sequence, firstTry, answered);
}

UnclaimedReply RequestBook::Settle(const ReplyHead& reply) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Sequence.Settle(reply);
}

void RequestBook::Release(uint8_t sequence, uint32_t answers) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Sequence.Release(sequence, answers);
}

bool RequestBook::MatchesByKind() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Sequence.MatchesByKind();
}

bool RequestBook::NoteOwnNumbering() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Sequence.NoteOwnNumbering();
}

}  // namespace common
