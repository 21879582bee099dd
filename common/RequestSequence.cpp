/*
 * Hands out the one-byte sequence numbers of requests and decides whether a reply belongs to a
 * waiting request, to one that gave up, or to neither. Each byte indexes a slot of waiters and
 * holds: BeginWait adds a waiter, EndWait removes it, Hold and NextHeld keep the byte back while
 * answers may still come. One counter orders all tries, and the highest answered place in it
 * decides whether an expired hold may end. RequestBook puts a mutex around this plain state, reads
 * its clock before locking, and wakes threads sleeping in NextHeld when a byte may have come free.
 */
#include "common/RequestSequence.h"

#include <algorithm>
#include <chrono>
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
    // The sum is an int, so the cast wraps it back to a byte: 0x21 gives 0x61, and 0xC1 gives 0x01
    // rather than 0x101, which no reply byte could equal.
    return reply.Command == static_cast<uint8_t>(request.Command + kReplyBit) &&
           reply.SubCommand == request.SubCommand &&
           (!request.Operation || reply.Operation == request.Operation);
}

bool IsReplyTo(const RequestHead& request, const ReplyHead& reply) {
    const bool confirmation =
        reply.Command == kConfirmationCommand && reply.SubCommand == kConfirmationSubCommand;
    // This exit must come before the sequence comparison below, which a SameSequence confirmation
    // still has to pass.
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
    // The sequence byte is left out because callers compare only within one slot. Two absent
    // operations are equal, but an absent one differs from any given one.
    return a.Command == b.Command && a.SubCommand == b.SubCommand && a.Operation == b.Operation;
}

}  // namespace

// The upper bound keeps each byte within the 256 slots; the lower one keeps the modulo from
// dividing by zero and leaves a byte for waiting requests beside one held for an acknowledgement.
RequestSequence::RequestSequence(uint16_t span, AnswerBytes answers)
    : m_Span(std::clamp<uint16_t>(span, 2, 256)),
      m_Form(answers == AnswerBytes::Repeated ? AnswerForm::RepeatsTheByte : AnswerForm::Unsettled) {}

// A hold with no answers left goes at once; otherwise both conditions must be met. With UntilMs
// 10000 and Order 5, it outlives 10000 until a request of place 6 or later has been answered.
void RequestSequence::EndHoldsThatAreOver(Slot& slot, int64_t nowMs) {
    std::erase_if(slot.Holds, [&](const Held& held) {
        return held.Answers == 0 || (nowMs - held.UntilMs >= 0 && m_AnsweredOrder > held.Order);
    });
}

bool RequestSequence::Free(Slot& slot, int64_t nowMs) {
    if (!slot.Waiters.empty())
        return false;
    EndHoldsThatAreOver(slot, nowMs);
    return slot.Holds.empty();
}

bool RequestSequence::HeldForAcknowledgement(Slot& slot, int64_t nowMs) {
    EndHoldsThatAreOver(slot, nowMs);
    return std::any_of(slot.Holds.begin(), slot.Holds.end(),
                       [](const Held& held) { return held.Acknowledgement; });
}

uint8_t RequestSequence::Following(uint8_t byte) const {
    // With a span of 256, 255 is followed by 256 % 256 = 0; with a span of 10, 9 is followed by 0.
    return static_cast<uint8_t>((byte + 1u) % m_Span);
}

std::optional<uint8_t> RequestSequence::FirstFree(uint8_t start, int64_t nowMs) {
    // While the form is unsettled, the byte an answer already carried
    // would not tell a box that repeats it from one that answers with it.
    const bool passOver = m_Form == AnswerForm::Unsettled && m_AnsweredByte.has_value();
    const uint8_t passedOver = passOver ? *m_AnsweredByte : 0;
    uint8_t byte = static_cast<uint8_t>(start % m_Span);
    // Tries are counted apart from the byte, since the byte wraps. Each value is looked at once at
    // most, and expired holds are dropped along the way.
    for (uint16_t tries = 0; tries < m_Span; ++tries, byte = Following(byte)) {
        if (!(passOver && byte == passedOver) && Free(m_Slots[byte], nowMs))
            return byte;
    }
    return std::nullopt;
}

uint8_t RequestSequence::Next(int64_t nowMs) {
    // m_Last starts at 0, so the first byte handed out is 1.
    const uint8_t next = NextFrom(Following(m_Last), nowMs);
    m_Last = next;
    return next;
}

uint8_t RequestSequence::NextFrom(uint8_t start, int64_t nowMs) {
    if (const std::optional<uint8_t> free = FirstFree(start, nowMs))
        return *free;
    // Every byte is in use or held: more requests are outstanding than the
    // byte can tell apart. The first one all the same, rather than refuse
    // the request; but never one an acknowledgement may still come on (of
    // those there are fewer than the span), which would answer it.
    uint8_t byte = static_cast<uint8_t>(start % m_Span);
    for (uint16_t tries = 0; tries < m_Span; ++tries, byte = Following(byte)) {
        if (!HeldForAcknowledgement(m_Slots[byte], nowMs))
            return byte;
    }
    return static_cast<uint8_t>(start % m_Span);
}

uint16_t RequestSequence::AcknowledgementLimit() const {
    // A span of 256 gives 256 - 32 = 224, a span of 10 gives 10 - 5 = 5, and a span of 2 gives 1.
    // The result is at least 1 and below the span.
    return static_cast<uint16_t>(m_Span - std::min<uint16_t>(kAcknowledgementReserve, m_Span / 2));
}

std::optional<uint8_t> RequestSequence::NextHeld(RequestHead request, int64_t nowMs) {
    uint16_t held = 0;
    // The check drops holds that are over before it counts, so expired ones do not use up the
    // limit.
    for (uint16_t byte = 0; byte < m_Span; ++byte)
        held += HeldForAcknowledgement(m_Slots[byte], nowMs) ? 1 : 0;
    if (held >= AcknowledgementLimit())
        return std::nullopt;
    // Unlike NextFrom, this never falls back to a shared byte, where the acknowledgement could be
    // taken for the reply to another request.
    const std::optional<uint8_t> free = FirstFree(Following(m_Last), nowMs);
    if (!free)
        return std::nullopt;
    m_Last = *free;
    // Settle compares the reply's byte with the held request's, so the stored copy must carry the
    // byte the frame goes out with.
    request.Sequence = *free;
    // A free byte has no hold to add to.
    m_Slots[*free].Holds.push_back(Held{request, nowMs + kHoldMs, NextOrder(), 1, true});
    return free;
}

std::optional<int64_t> RequestSequence::NextHoldTimeEndMs(int64_t nowMs) const {
    std::optional<int64_t> earliest;
    for (uint16_t byte = 0; byte < m_Span; ++byte) {
        for (const Held& held : m_Slots[byte].Holds) {
            const bool timeRuleMayEndIt = held.Answers != 0 && m_AnsweredOrder > held.Order;
            // Moments already past are skipped, so that a sleeper is not given a wake time that
            // has gone by and made to spin.
            if (timeRuleMayEndIt && held.UntilMs - nowMs > 0 && (!earliest || held.UntilMs < *earliest))
                earliest = held.UntilMs;
        }
    }
    return earliest;
}

uint64_t RequestSequence::BeginWait(const RequestHead& request) {
    // Places start at 1, above the initial m_AnsweredOrder of 0. Being unique, a place also tells
    // apart waiters that share a byte.
    const uint64_t order = ++m_LastOrder;
    m_Slots[request.Sequence].Waiters.push_back(Waiter{order, request});
    return order;
}

uint64_t RequestSequence::NextOrder() {
    return ++m_LastOrder;
}

RequestSequence::Held* RequestSequence::HoldOf(const RequestHead& request) {
    for (Held& held : m_Slots[request.Sequence].Holds) {
        // A spent hold may linger until the slot is next cleaned; skipping it keeps a new hold
        // from inheriting its order and end time.
        if (held.Answers != 0 && SameKind(held.Request, request))
            return &held;
    }
    return nullptr;
}

// Called before EndWait, this leaves no moment in which the byte looks free. At least one answer
// is recorded, as a hold with none would be dropped at the next look.
void RequestSequence::Hold(const RequestHead& request, uint64_t lastTry, uint32_t answers, int64_t nowMs) {
    answers = std::max<uint32_t>(answers, 1);
    Held* const same = HoldOf(request);
    if (same == nullptr) {
        m_Slots[request.Sequence].Holds.push_back(Held{request, nowMs + kHoldMs, lastTry, answers, false});
        return;
    }
    // One answer due until 12000, joined at 5000 by two more, becomes three until 14000. The later
    // order also applies, so an answer to a request between the two tries does not end the hold.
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
    // Holds are searched before waiters: on a byte that is both held and waited on, a matching
    // reply counts as the late one. Each reply counts down one hold only.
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

// The subtraction is capped because the count is unsigned: releasing 3 of 2 leaves 0 instead of
// wrapping to a huge number.
void RequestSequence::Release(const RequestHead& request, uint32_t answers) {
    if (Held* const held = HoldOf(request))
        held->Answers -= std::min(held->Answers, answers);
}

// If the first answer carried 5, another with 5 proves nothing, while one with 6 settles the form.
// A settled form does not change again.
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

std::optional<uint8_t> RequestBook::NextHeld(const RequestHead& request, uint32_t waitMs) {
    using std::chrono::steady_clock;
    const steady_clock::time_point deadline = steady_clock::now() + std::chrono::milliseconds(waitMs);
    int64_t now = m_Now();
    std::unique_lock<std::mutex> lock(m_Mutex);
    for (;;) {
        if (const std::optional<uint8_t> byte = m_Sequence.NextHeld(request, now))
            return byte;
        // The deadline is checked after an attempt, so a wait of 0 still tries once and a wake at
        // the deadline tries a last time.
        const steady_clock::time_point looked = steady_clock::now();
        if (looked >= deadline)
            return std::nullopt;
        // Besides an acknowledgement, a release or a wait that ends (which
        // notify), the end of a hold time may free a byte.
        steady_clock::time_point wake = deadline;
        // Hold times are on the book's own clock, the sleep on steady_clock, so only the
        // difference is carried over: a hold ending at 5300, seen at 5000, wakes the thread 300 ms
        // after `looked`.
        if (const std::optional<int64_t> holdTimeEnd = m_Sequence.NextHoldTimeEndMs(now))
            wake = std::min(wake, looked + std::chrono::milliseconds(*holdTimeEnd - now));
        m_HoldEnded.wait_until(lock, wake);
        // The clock is read without the lock, as everywhere in the book; a
        // hold that ends meanwhile is seen under the lock below.
        lock.unlock();
        now = m_Now();
        lock.lock();
    }
}

RequestBook::Taken RequestBook::BeginWait(RequestHead request, std::optional<uint8_t> start) {
    const int64_t now = m_Now();
    std::lock_guard<std::mutex> lock(m_Mutex);
    // NextFrom leaves m_Last alone, so a request with a given start does not disturb the running
    // numbering.
    request.Sequence = start ? m_Sequence.NextFrom(*start, now) : m_Sequence.Next(now);
    return Taken{request.Sequence, m_Sequence.BeginWait(request)};
}

// The byte is not checked for being free; another request may already wait on it, and both then
// stand in the same slot.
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
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Sequence.EndWait(sequence, firstTry, answered);
    }
    // Even when no byte came free, an answered wait can make an older hold subject to the time
    // rule, so sleepers must work out their wake time anew. Notifying after the lock is released
    // lets them take it at once.
    m_HoldEnded.notify_all();
}

UnclaimedReply RequestBook::Settle(const ReplyHead& reply) {
    UnclaimedReply settled = UnclaimedReply::Stranger;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        settled = m_Sequence.Settle(reply);
    }
    // Only a late reply changes a hold; the other outcomes leave the slots as they were.
    if (settled == UnclaimedReply::Late)
        m_HoldEnded.notify_all();
    return settled;
}

void RequestBook::Release(const RequestHead& request, uint32_t answers) {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Sequence.Release(request, answers);
    }
    m_HoldEnded.notify_all();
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
