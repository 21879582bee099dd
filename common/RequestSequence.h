#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace common {

// Which of the box's 61 1F confirmations answer a request. The box echoes a
// request's sequence byte in its replies, and only that byte tells the late
// reply to an earlier request of the same kind from the reply to this one.
// But the box confirms a mode switch or a self reset with a 61 1F that may
// carry a sequence byte of its own.
enum class ConfirmationRule : uint8_t {
    SameSequence,  // a 61 1F with the request's sequence byte answers it
    AnySequence,   // any 61 1F answers it (mode commands, the self reset)
    None,          // no 61 1F answers it, except as its own reply (21 1F)
};

// What a reply repeats of the request it answers: the command (the reply's
// is 0x40 more), the sub-command, the sequence byte and, where a family of
// requests shares command and sub-command (every channel operation of the
// 05.00 library is 40 09), the first data byte.
struct RequestHead {
    uint8_t Command = 0;
    uint8_t SubCommand = 0;
    uint8_t Sequence = 0;
    std::optional<uint8_t> Operation;
    ConfirmationRule Confirmation = ConfirmationRule::SameSequence;
};

// The same fields of a frame from the box; Operation is its first data byte
// (none when it has no data).
struct ReplyHead {
    uint8_t Command = 0;
    uint8_t SubCommand = 0;
    uint8_t Sequence = 0;
    std::optional<uint8_t> Operation;
};

// The head of a whole box frame (55 AA ... XOR) of `size` bytes; fields
// past its end read 0, and Operation is set only when the frame has data.
ReplyHead ReplyHeadOfFrame(const uint8_t* frame, std::size_t size);

// Whether `reply` answers `request`: the request's command + 0x40, its
// sub-command (and operation byte, where the request names one) and its
// sequence byte; or a 61 1F as the request's confirmation rule says.
bool IsReplyTo(const RequestHead& request, const ReplyHead& reply);
// Whether `reply` is of the kind that answers `request`, whatever byte it
// carries: the request's command + 0x40, its sub-command and, where the
// request names one, its operation byte.
bool IsReplyOfKind(const RequestHead& request, const ReplyHead& reply);

// What a reply that no waiting request took by its bytes turns out to be
// (RequestSequence::Settle).
enum class UnclaimedReply : uint8_t {
    Late,      // the late reply of a request that gave up: it counts down its hold
    Awaited,   // its byte is that of a waiting request of its kind, elsewhere
    Stranger,  // its byte belongs to no request of its kind, waiting or held
};

// Whether a box repeats the request's sequence byte in its answers.
enum class AnswerBytes : uint8_t {
    Repeated,  // always (the main unit: the frame layout says so)
    MayBeOwn,  // perhaps not: a box may number its answers itself (the system side)
};

// How the box numbers its answers, as its answers have shown so far.
enum class AnswerForm : uint8_t {
    Unsettled,       // not shown yet: an answer is matched by its byte first
    RepeatsTheByte,  // its answers repeat the request's byte: matched by the byte alone
    OwnNumbering,    // it numbers its answers itself: matched by kind, in turn
};

// The sequence bytes of the box requests: 1, 2, ..., span - 1, 0, 1, ...
//
// The box echoes a request's sequence byte in its reply, and that byte alone
// tells the reply to one request from the reply to another of the same kind.
// Eight bits come round after 256 requests, so a byte is not handed out
// again while a reply to it may still come:
//   - in use: from the moment a request that waits takes it until its wait
//     has ended;
//   - held: from the moment a request gave up waiting while answers to it
//     may still come (one for each try that left, more where the box
//     announces a request before its result), or a frame went whose
//     acknowledgement has the shape of a reply, until they have all
//     arrived, or kHoldMs (the age at which the 04.04 library purges a
//     stored reply) have passed and the box has since answered a request
//     that went out after the request's last try. A box that stayed silent
//     all that time may still send the late reply; a box that answers later
//     requests and never this one has dropped it. A byte held again adds
//     the answers still to come to those it waits for.
// A byte held for an acknowledgement is never handed out again while that
// acknowledgement may still come: such frames take only free bytes, and at
// most span - kAcknowledgementReserve of them at once, so that the requests
// that wait always find bytes no acknowledgement can come back on.
//
// A numbering whose box may number its answers itself (AnswerBytes::
// MayBeOwn) learns which it does from the first answers of its connection,
// and keeps that for as long as the numbering lives (its owner's connection
// to the box):
//   - the box repeats the byte once answers have carried the bytes of two
//     of its requests that drew different bytes. From then on an answer is
//     matched by its byte alone: a stray, a copy or an answer after its hold
//     answers nothing;
//   - the box numbers its answers itself once, before that, an answer whose
//     byte belongs to no request of its kind, waiting or held, answered a
//     request of its kind. From then on answers are matched by their kind
//     in turn: the byte tells nothing, so no answer is dropped for a hold.
// Until then an answer is matched by its byte first, and a held byte is
// taken for the late answer's: should a request that gave up before then
// have drawn the very byte such a box answers with, the box's next answer of
// its kind is taken for the late answer (from the box that repeats, it would
// be; the two cannot be told apart). Meanwhile no byte is handed out that
// an answer by its byte already carried: the next request answered then
// settles the form, with another byte from a box that repeats it, with a
// stranger from one that numbers its answers itself.
//
// Plain state: the caller locks and passes the time (a millisecond clock).
class RequestSequence {
public:
    static constexpr int64_t kHoldMs = 9000;
    // Bytes that frames held for an acknowledgement leave to the requests
    // that wait (at most half the span).
    static constexpr uint16_t kAcknowledgementReserve = 32;

    // Bytes 0 to span - 1 (2 to 256) are handed out.
    explicit RequestSequence(uint16_t span = 256, AnswerBytes answers = AnswerBytes::Repeated);

    // The next byte that is neither in use nor held. A message, which waits
    // for no reply, takes it as it is; a request that waits then calls
    // BeginWait.
    //
    // Should every byte be in use or held, the next one all the same that
    // is not held for an acknowledgement (NextHeld): a request is never
    // refused a byte. With more requests outstanding at once than the byte
    // has values, it cannot tell their replies apart.
    uint8_t Next(int64_t nowMs);
    // The same, looking from `start` (taken modulo the span) on: for bytes
    // chosen at random.
    uint8_t NextFrom(uint8_t start, int64_t nowMs);
    // The next free byte for a frame that waits for no reply but whose one
    // answer, of the shape of a reply to `request` (its Sequence is
    // ignored), may still come: held from now until that answer arrives.
    // None when no byte is free, or when AcknowledgementLimit() bytes are
    // held for such answers already: the frame then must not go.
    std::optional<uint8_t> NextHeld(RequestHead request, int64_t nowMs);
    // How many bytes may be held for acknowledgements at once.
    uint16_t AcknowledgementLimit() const;
    // The earliest moment after `nowMs` at which the time rule may end a
    // hold: the end of the hold time of one whose box has since answered a
    // later request. None without one (an answer to a later request, which
    // EndWait notes, may make one).
    std::optional<int64_t> NextHoldTimeEndMs(int64_t nowMs) const;

    // A request that waits takes the byte `request.Sequence` (from Next, or
    // a byte it keeps): in use until EndWait. Gives the place in the order
    // in which requests went out of the request's first try.
    uint64_t BeginWait(const RequestHead& request);
    // The place in that order of a further try of a request that waits.
    uint64_t NextOrder();
    // The request whose last try that left has place `lastTry` gave up
    // waiting while `answers` (at least 1) answers to it may still come:
    // its byte is held from now. Held already for a request of its kind, the
    // answers add up.
    void Hold(const RequestHead& request, uint64_t lastTry, uint32_t answers, int64_t nowMs);
    // The wait of the request whose first try has place `firstTry` on
    // `sequence` ended; `answered` when the box answered it.
    void EndWait(uint8_t sequence, uint64_t firstTry, bool answered);

    // A reply that no waiting request took by its bytes: the late answer of
    // a request that holds its byte (which it counts down), an answer to
    // a request of its kind that waits with the byte elsewhere, or a
    // stranger.
    UnclaimedReply Settle(const ReplyHead& reply);
    // `answers` answers to the held `request` (its kind and byte) were found
    // and freed.
    void Release(const RequestHead& request, uint32_t answers);

    // How answers are matched (AnswerForm); always RepeatsTheByte with
    // AnswerBytes::Repeated.
    AnswerForm Form() const { return m_Form; }
    // An answer that carried the byte `sequence` of a waiting request of
    // its kind answered it.
    void NoteAnswerByByte(uint8_t sequence);
    // An answer of a kind that waits carried a byte of no request of its
    // kind: with AnswerBytes::MayBeOwn and the form unsettled, the box
    // numbers its answers itself. True when answers are matched by kind.
    bool NoteOwnNumbering();

private:
    struct Waiter {
        uint64_t FirstTry = 0;
        RequestHead Request;
    };
    // A hold of a byte: what the held request's answers repeat, the place of
    // its last try in the order, and how many answers may still come.
    struct Held {
        RequestHead Request;
        int64_t UntilMs = 0;
        uint64_t Order = 0;
        uint32_t Answers = 0;
        bool Acknowledgement = false;  // of a frame that waited for no reply (NextHeld)
    };
    // Indexed by the byte: the holds of requests of different kinds, and
    // the requests waiting on it.
    struct Slot {
        std::vector<Held> Holds;
        std::vector<Waiter> Waiters;
    };
    // The hold of `request`'s byte by a request of its kind whose answers
    // may still come; none when there is none.
    Held* HoldOf(const RequestHead& request);
    // Ends the holds of the slot that are over.
    void EndHoldsThatAreOver(Slot& slot, int64_t nowMs);
    // Whether the byte may go out now; ends the holds that are over.
    bool Free(Slot& slot, int64_t nowMs);
    // Whether an acknowledgement may still come on the byte.
    bool HeldForAcknowledgement(Slot& slot, int64_t nowMs);
    // The first byte from `start` on that may go out now; none when none may.
    std::optional<uint8_t> FirstFree(uint8_t start, int64_t nowMs);
    uint8_t Following(uint8_t byte) const;

    std::array<Slot, 256> m_Slots{};
    uint64_t m_LastOrder = 0;      // of the latest try that went out
    uint64_t m_AnsweredOrder = 0;  // of the latest request the box answered
    const uint16_t m_Span;
    uint8_t m_Last = 0;
    AnswerForm m_Form;
    // The byte of the first request answered by its byte, while the form is
    // unsettled.
    std::optional<uint8_t> m_AnsweredByte;
};

// A RequestSequence under a lock of its own, on a clock given at
// construction: the numbering of one link's requests, shared by the threads
// that send them and the thread that reads their replies.
class RequestBook {
public:
    using Clock = std::function<int64_t()>;

    RequestBook(uint16_t span, Clock nowMs, AnswerBytes answers = AnswerBytes::Repeated);
    RequestBook(const RequestBook&) = delete;
    RequestBook& operator=(const RequestBook&) = delete;

    // A byte for a frame that waits for no reply (RequestSequence::Next).
    uint8_t Next();
    // A byte for a frame that waits for no reply while an answer to it may
    // come (RequestSequence::NextHeld). When none may be handed out now,
    // waits up to `waitMs` for one: woken when a hold or a wait ends, and
    // when a hold time ends. None when none came in time.
    std::optional<uint8_t> NextHeld(const RequestHead& request, uint32_t waitMs = 0);

    // The byte of a request that waits and the place of its first try in
    // the order; the byte is in use until EndWait.
    struct Taken {
        uint8_t Sequence = 0;
        uint64_t Order = 0;
    };
    // Numbers `request` (from `start` on, when given; else the next byte)
    // and puts its byte in use, under one lock, so that no other request
    // takes the byte in between.
    Taken BeginWait(RequestHead request, std::optional<uint8_t> start = std::nullopt);
    // Puts the byte the request keeps (request.Sequence) in use.
    Taken BeginWaitOn(const RequestHead& request);
    uint64_t NextOrder();
    void Hold(const RequestHead& request, uint64_t lastTry, uint32_t answers = 1);
    void EndWait(uint8_t sequence, uint64_t firstTry, bool answered);
    UnclaimedReply Settle(const ReplyHead& reply);
    void Release(const RequestHead& request, uint32_t answers = 1);
    AnswerForm Form();
    void NoteAnswerByByte(uint8_t sequence);
    bool NoteOwnNumbering();

private:
    const Clock m_Now;
    std::mutex m_Mutex;  // guards m_Sequence
    // Signalled when a hold or a wait ends: a byte may have come free.
    std::condition_variable m_HoldEnded;
    RequestSequence m_Sequence;
};

}  // namespace common
