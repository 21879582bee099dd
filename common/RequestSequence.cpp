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

bool IsReplyTo(const RequestHead& request, const ReplyHead& reply) {
    const bool ownReply = reply.Command == static_cast<uint8_t>(request.Command + kReplyBit) &&
                          reply.SubCommand == request.SubCommand &&
                          (!request.Operation || reply.Operation == request.Operation);
    const bool confirmation =
        reply.Command == kConfirmationCommand && reply.SubCommand == kConfirmationSubCommand;
    if (confirmation && request.Confirmation == ConfirmationRule::AnySequence)
        return true;
    const bool answers = ownReply || (confirmation && request.Confirmation == ConfirmationRule::SameSequence);
    return answers && reply.Sequence == request.Sequence;
}

// ---- RequestSequence -------------------------------------------------------------

RequestSequence::RequestSequence(uint16_t span) : m_Span(std::clamp<uint16_t>(span, 2, 256)) {}

bool RequestSequence::Free(Slot& slot, int64_t nowMs) {
    if (slot.Waiting != 0)
        return false;
    if (!slot.Held)
        return true;
    if (nowMs - slot.HeldUntilMs >= 0 && m_AnsweredOrder > slot.HeldOrder) {
        slot.Held = false;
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

uint64_t RequestSequence::BeginWait(uint8_t sequence) {
    ++m_Slots[sequence].Waiting;
    return ++m_LastOrder;
}

void RequestSequence::Hold(const RequestHead& request, uint64_t order, int64_t nowMs) {
    Slot& slot = m_Slots[request.Sequence];
    slot.Request = request;
    slot.HeldOrder = order;
    slot.HeldUntilMs = nowMs + kHoldMs;
    slot.Held = true;
}

void RequestSequence::EndWait(uint8_t sequence, uint64_t order, bool answered) {
    Slot& slot = m_Slots[sequence];
    if (slot.Waiting != 0)
        --slot.Waiting;
    if (answered)
        m_AnsweredOrder = std::max(m_AnsweredOrder, order);
}

void RequestSequence::ReleaseAnsweredBy(const ReplyHead& reply) {
    // The byte matches by the index. Any 61 1F with the byte counts too,
    // whatever the request's rule: the box may have confirmed it.
    Slot& slot = m_Slots[reply.Sequence];
    const bool confirmation =
        reply.Command == kConfirmationCommand && reply.SubCommand == kConfirmationSubCommand;
    if (slot.Held && (confirmation || IsReplyTo(slot.Request, reply)))
        slot.Held = false;
}

void RequestSequence::Release(uint8_t sequence) {
    m_Slots[sequence].Held = false;
}

// ---- RequestBook -----------------------------------------------------------------

RequestBook::RequestBook(uint16_t span, Clock nowMs) : m_Now(std::move(nowMs)), m_Sequence(span) {}

uint8_t RequestBook::Next() {
    const int64_t now = m_Now();
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Sequence.Next(now);
}

RequestBook::Taken RequestBook::BeginWait(std::optional<uint8_t> start) {
    const int64_t now = m_Now();
    std::lock_guard<std::mutex> lock(m_Mutex);
    Taken taken;
    taken.Sequence = start ? m_Sequence.NextFrom(*start, now) : m_Sequence.Next(now);
    taken.Order = m_Sequence.BeginWait(taken.Sequence);
    return taken;
}

RequestBook::Taken RequestBook::BeginWaitOn(uint8_t sequence) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return Taken{sequence, m_Sequence.BeginWait(sequence)};
}

void RequestBook::Hold(const RequestHead& request, uint64_t order) {
    const int64_t now = m_Now();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Sequence.Hold(request, order, now);
}

void RequestBook::EndWait(uint8_t sequence, uint64_t order, bool answered) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Sequence.EndWait(sequence, order, answered);
}

void RequestBook::ReleaseAnsweredBy(const ReplyHead& reply) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Sequence.ReleaseAnsweredBy(reply);
}

void RequestBook::Release(uint8_t sequence) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Sequence.Release(sequence);
}

}  // namespace common
