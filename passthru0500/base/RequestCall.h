#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>

#include "common/RequestSequence.h"
#include "passthru0500/base/ByteBuffer.h"
#include "passthru0500/base/INioCallback.h"

namespace pelloran50 {

// A request that waits for its reply, as registered where its replies
// arrive: what its replies repeat, and the replies that came for it.
struct PendingReply {
    // What the request still waits for, as the answers given to it say.
    enum class Awaits : uint8_t {
        Answer,   // any answer of its kind
        Result,   // it was announced: its result
        Nothing,  // it has had its answer
    };

    common::RequestHead Head;
    // Where the byte lies (counted from the command) that tells the
    // request's result (0x02) from the box's announcement that the result
    // follows (anything else); none: any one answer is the request's.
    std::optional<uint32_t> ResultMarkAt;
    // When the request's first try began to leave; its tries note it.
    const std::shared_ptr<DepartureMark> Departure = std::make_shared<DepartureMark>();
    // Set where its replies arrive, under the post's lock.
    Awaits Awaiting = Awaits::Answer;
    // The replies that answered it (from the command byte on, no header,
    // no checksum), oldest first.
    std::deque<ByteBuffer> Replies;
};

// The requests that wait at one post, under the post's lock.
class PendingReplies {
public:
    void Add(PendingReply& wait);
    // Removes `wait`; how many replies it collected that were not taken.
    size_t Remove(PendingReply& wait);
    // Gives `reply` to the waiting request it answers, as the numbering of
    // its kind (INioCallback::RequestsAnsweredBy of `device`; without one,
    // a numbering whose box repeats the byte) matches answers
    // (common::AnswerForm):
    //   - by the byte: the first waiting request whose bytes it repeats
    //     (common::IsReplyTo). When none does, the numbering settles it: the
    //     late answer of a request that gave up, or one that answers a
    //     request waiting elsewhere, is dropped, and so is every other
    //     answer once the box has shown that it repeats the byte. A stranger
    //     to every request of its kind, before that, shows a box that
    //     numbers its answers itself, where the numbering allows that, and
    //     is matched as its answers are from then on:
    //   - by kind, in turn: the box answers in the order in which the
    //     requests' frames left, so the answer goes to the request of its
    //     kind that left first among those that still wait for such an
    //     answer (an announcement, or a result: PendingReply::Awaiting). A
    //     late answer that arrives while a later request of its kind waits
    //     answers that request: the byte cannot tell them apart.
    // False when it answers none here.
    bool Claim(const common::ReplyHead& head, ByteBuffer&& reply, INioCallback* device);
    // Takes the oldest reply of `wait` into `out`; false without one.
    static bool Take(PendingReply& wait, ByteBuffer& out);
    // The log line of a reply that answers no waiting request.
    static void LogUnclaimed(const common::ReplyHead& head);

private:
    // The oldest waiting request whose bytes `head` repeats.
    PendingReply* First(const common::ReplyHead& head) const;
    // The request of its kind that left first among those that still wait
    // for an answer such as `reply`.
    PendingReply* NextInTurn(const common::ReplyHead& head, const ByteBuffer& reply) const;
    // Gives `reply` to `wait`.
    static void Give(PendingReply& wait, ByteBuffer&& reply);

    std::list<PendingReply*> m_Waits;
};

// Where the replies to a kind of request arrive: the device's box-level
// replies, a channel's receive queue. While a request is registered, a reply
// that answers it (common::IsReplyTo) joins its PendingReply; a reply that
// answers no registered request is dropped where it arrives, so that a late
// reply never answers a later request.
class IReplyPost {
public:
    // From before the request's first try can leave.
    virtual void Register(PendingReply& wait) = 0;
    // Ends the registration, under the lock of the arrival check; how many
    // replies it collected that were not taken.
    virtual size_t Unregister(PendingReply& wait) = 0;
    // Waits until `wait` has a reply, `deadline` passes or the device stops,
    // and takes the oldest reply into `out`. False without one; one look
    // for a deadline that has passed.
    virtual bool TakeReply(PendingReply& wait, ByteBuffer& out,
                           std::chrono::steady_clock::time_point deadline) = 0;

protected:
    ~IReplyPost() = default;
};

// One call's request to the box: its sequence byte, its registration with
// the post its replies arrive at, and its tries.
//
// The byte comes from the device's numbering (INioCallback::MainUnitRequests,
// or SystemSideRequests for the system side, where it is chosen at random
// below 100) at the first try; every try of the call goes with it, so a try
// may take the reply to an earlier try of the same call (it answers the same
// question). It is in use until the call ends, and held afterwards while an
// answer the call waited for may still come (one for each try that left, and
// each further answer waited for): until they have arrived, or the box has
// answered a request that went out after the call's last try and the hold
// time has passed.
//
// Threads: one caller's thread; the post's arrivals come from the device's
// routing.
class RequestCall {
public:
    enum class Target { kMainUnit, kSystemSide };

    // `device` numbers and sends the tries (null: a try fails at once);
    // `post` is where their replies arrive. Both outlive the call. Replies
    // repeat the request's command + 0x40 and sub-command, and with
    // `matchOperation` also its third byte; `rule` says which 61 1F
    // confirmations answer it.
    RequestCall(INioCallback* device, IReplyPost& post, Target target, bool matchOperation,
                common::ConfirmationRule rule);
    // End.
    ~RequestCall();
    RequestCall(const RequestCall&) = delete;
    RequestCall& operator=(const RequestCall&) = delete;

    // Frames `payload` (command, sub-command, data) with the call's byte,
    // hands it to the device and waits up to timeoutMs for a reply to the
    // call, which then replaces the payload. False when none came in time,
    // the device stopped, or the payload cannot be framed or is too short
    // to be matched (the payload is then unchanged). A try none of whose
    // bytes went when its wait ends never goes.
    bool Try(ByteBuffer& payload, uint32_t timeoutMs);
    // Waits up to timeoutMs for a further reply to the call (a box that
    // answers twice) into `out`. False without a try made, or when none came.
    bool WaitFurther(ByteBuffer& out, uint32_t timeoutMs);
    // One more answer to the call's last try may come, when that try went
    // (or may still go): the box announces some requests before it answers
    // them with their result.
    void ExpectAnother();
    // The box may announce the request before its result: the byte at `at`
    // of an answer (counted from the command) is 0x02 in the result. Before
    // the first try.
    void AwaitResultAt(uint32_t at);
    // Ends the registration and settles the byte; later calls do nothing.
    void End();

    // The call's byte; 0 before the first try.
    uint8_t Sequence() const { return m_Wait.Head.Sequence; }

private:
    common::RequestBook* Book() const;

    INioCallback* const m_Device;
    IReplyPost& m_Post;
    const Target m_Target;
    const bool m_MatchOperation;
    const common::ConfirmationRule m_Rule;
    PendingReply m_Wait;
    // Places in the order in which requests went out: of the call's first
    // try, and of its latest try that went or may still go.
    uint64_t m_FirstTry = 0;
    uint64_t m_LastTry = 0;
    bool m_Begun = false;
    bool m_Ended = false;
    bool m_LastTryLeft = false;  // the last try went, or may still go
    uint32_t m_Awaited = 0;      // answers that may come: of tries that went or may still go, further ones
    uint32_t m_Taken = 0;        // replies taken
};

}  // namespace pelloran50
