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

namespace {

// Whether two requests are answered by replies of one kind.
bool SameKind(const RequestHead& a, const RequestHead& b) {
    return a.Command == b.Command && a.SubCommand == b.SubCommand && a.Operation == b.Operation;
}

}  // namespace

RequestSequence::RequestSequence(uint16_t span, AnswerBytes answers)
    : m_Span(std::clamp<uint16_t>(span, 2, 256)),
      m_Form(answers == AnswerBytes::Repeated ? AnswerForm::RepeatsTheByte : AnswerForm::Unsettled) {}

bool RequestSequence::Free(Slot& slot, int64_t nowMs) {
    if (!slot.Waiters.empty())
        return false;
    std::erase_if(slot.Holds, [&](const Held& held) {
        return held.Answers == 0 || (nowMs - held.UntilMs >= 0 && m_AnsweredOrder > held.Order);
    });
    return slot.Holds.empty();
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

uint8_t RequestSequence::NextHeld(RequestHead request, int64_t nowMs) {
    request.Sequence = Next(nowMs);
    Hold(request, NextOrder(), 1, nowMs);
    return request.Sequence;
}

uint64_t RequestSequence::BeginWait(const RequestHead& request) {
    const uint64_t order = ++m_LastOrder;
    m_Slots[request.Sequence].Waiters.push_back(Waiter{order, request});
    return order;
}

uint64_t RequestSequence::NextOrder() {
    return ++m_LastOrder;
}

RequestSequence::Held* RequestSequence::HoldOf(const RequestHead& request) {
    for (Held& held : m_Slots[request.Sequence].Holds) {
        if (held.Answers != 0 && SameKind(held.Request, request))
            return &held;
    }
    return nullptr;
}

void RequestSequence::Hold(const RequestHead& request, uint64_t lastTry, uint32_t answers, int64_t nowMs) {
    answers = std::max<uint32_t>(answers, 1);
    Held* const same = HoldOf(request);
    if (same == nullptr) {
        m_Slots[request.Sequence].Holds.push_back(Held{request, nowMs + kHoldMs, lastTry, answers});
        return;
    }
    same->Answers += answers;
    same->Order = std::max(same->Order, lastTry);
    same->UntilMs = std::max(same->UntilMs, nowMs + kHoldMs);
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
    for (Held& held : slot.Holds) {
        if (held.Answers != 0 && IsReplyTo(held.Request, reply)) {
            --held.Answers;
            return UnclaimedReply::Late;
        }
    }
    for (const Waiter& waiter : slot.Waiters) {
        if (IsReplyTo(waiter.Request, reply))
            return UnclaimedReply::Awaited;
    }
    return UnclaimedReply::Stranger;
}

void RequestSequence::Release(const RequestHead& request, uint32_t answers) {
    if (Held* const held = HoldOf(request))
        held->Answers -= std::min(held->Answers, answers);
}

void RequestSequence::NoteAnswerByByte(uint8_t sequence) {
    if (m_Form != AnswerForm::Unsettled)
        return;
    if (!m_AnsweredByte)
        m_AnsweredByte = sequence;
    else if (*m_AnsweredByte != sequence)
        m_Form = AnswerForm::RepeatsTheByte;
}

bool RequestSequence::NoteOwnNumbering() {
    if (m_Form == AnswerForm::Unsettled)
        m_Form = AnswerForm::OwnNumbering;
    return m_Form == AnswerForm::OwnNumbering;
}

// ---- RequestBook -----------------------------------------------------------------

RequestBook::RequestBook(uint16_t span, Clock nowMs, AnswerBytes answers)
    : m_Now(std::move(nowMs)), m_Sequence(span, answers) {}

uint8_t RequestBook::Next() {
    const int64_t now = m_Now();
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Sequence.Next(now);
}

uint8_t RequestBook::NextHeld(const RequestHead& request) {
    const int64_t now = m_Now();
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Sequence.NextHeld(request, now);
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

void RequestBook::Release(const RequestHead& request, uint32_t answers) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Sequence.Release(request, answers);
}

AnswerForm RequestBook::Form() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Sequence.Form();
}

void RequestBook::NoteAnswerByByte(uint8_t sequence) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Sequence.NoteAnswerByByte(sequence);
}

bool RequestBook::NoteOwnNumbering() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Sequence.NoteOwnNumbering();
}

}  // namespace common
