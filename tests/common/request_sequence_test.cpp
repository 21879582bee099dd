// The sequence bytes of the box requests: they count round through all 256
// values, passing over the byte of a request that waits, and that of a request
// that gave up while its reply may still come, so that a reply never meets
// another request that carries the same byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>

#include "common/RequestSequence.h"

namespace {

using common::ReplyHead;
using common::RequestHead;
using common::RequestSequence;

constexpr int64_t kNow = 1'000'000;

RequestHead Request(uint8_t cmd, uint8_t subCmd, uint8_t sequence) {
    RequestHead head;
    head.Command = cmd;
    head.SubCommand = subCmd;
    head.Sequence = sequence;
    return head;
}

ReplyHead Reply(uint8_t cmd, uint8_t subCmd, uint8_t sequence) {
    return ReplyHead{cmd, subCmd, sequence, std::nullopt};
}

// The bytes handed out by `count` requests.
std::multiset<uint8_t> Take(RequestSequence& sequence, int count, int64_t nowMs = kNow) {
    std::multiset<uint8_t> taken;
    for (int i = 0; i < count; ++i)
        taken.insert(sequence.Next(nowMs));
    return taken;
}

TEST(RequestSequenceTest, CountsFrom1RoundThrough0) {
    RequestSequence sequence;
    for (int i = 1; i <= 255; ++i)
        ASSERT_EQ(sequence.Next(kNow), i);
    EXPECT_EQ(sequence.Next(kNow), 0);
    EXPECT_EQ(sequence.Next(kNow), 1);
}

// A request of this kind waits on the byte; its place in the order.
uint64_t Wait(RequestSequence& sequence, uint8_t byte, uint8_t cmd = 0x40, uint8_t subCmd = 0x09) {
    return sequence.BeginWait(Request(cmd, subCmd, byte));
}

// The box answers a request that went out after the one that gave up.
void AnswerALaterRequest(RequestSequence& sequence, uint64_t) {
    sequence.EndWait(9, Wait(sequence, 9), true);
}

// A filter start (40 09) with byte 5 gave up; what frees its byte. Every row
// takes its bytes before the counter comes round at elapsedMs.
TEST(RequestSequenceTest, TheByteOfARequestThatGaveUpIsPassedOverWhileItsReplyMayStillCome) {
    constexpr int64_t kHold = RequestSequence::kHoldMs;
    struct Case {
        const char* name;
        void (*before)(RequestSequence&, uint64_t earlier);  // after the hold
        int64_t elapsedMs;
        bool handedOutAgain;
    } cases[] = {
        {"nothing", [](RequestSequence&, uint64_t) {}, 0, false},
        {"its late reply", [](RequestSequence& s, uint64_t) { s.Settle(Reply(0x80, 0x09, 5)); }, 0, true},
        {"its reply found stored", [](RequestSequence& s, uint64_t) { s.Release(Request(0x40, 0x09, 5), 1); },
         0, true},
        {"a reply of another kind with its byte",
         [](RequestSequence& s, uint64_t) { s.Settle(Reply(0x80, 0x01, 5)); }, 0, false},
        {"its reply's kind with another byte",
         [](RequestSequence& s, uint64_t) { s.Settle(Reply(0x80, 0x09, 6)); }, 0, false},
        {"the hold time, the box silent since", [](RequestSequence&, uint64_t) {}, kHold, false},
        {"a later request answered, just under the hold time", AnswerALaterRequest, kHold - 1, false},
        {"a later request answered, the hold time", AnswerALaterRequest, kHold, true},
        {"only an earlier request answered, the hold time",
         [](RequestSequence& s, uint64_t earlier) { s.EndWait(4, earlier, true); }, kHold, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSequence sequence;
        Take(sequence, 3);
        const uint64_t earlier = Wait(sequence, 4);
        sequence.Next(kNow);
        const uint64_t order = Wait(sequence, 5);
        sequence.Hold(Request(0x40, 0x09, 5), order, 1, kNow);
        sequence.EndWait(5, order, false);
        c.before(sequence, earlier);
        // Two rounds of the counter.
        const auto taken = Take(sequence, 512, kNow + c.elapsedMs);
        EXPECT_EQ(taken.count(5), c.handedOutAgain ? 2u : 0u);
    }
}

// A request is held while any answer it waited for may still come, from its
// last try on; a 61 1F counts only for a request it could have answered.
TEST(RequestSequenceTest, AHoldLastsWhileAnAnswerTheRequestWaitedForMayStillCome) {
    using Rule = common::ConfirmationRule;
    constexpr int64_t kHold = RequestSequence::kHoldMs;
    struct Case {
        const char* name;
        Rule rule;
        uint32_t answers;  // that may still come when the request gives up
        bool retried;      // a second try went after another request was sent
        // After the hold: what arrives, and whether the byte is then free.
        void (*after)(RequestSequence&, uint64_t between);
        bool handedOutAgain;
    } cases[] = {
        {"two answers to come, the first late one arrived", Rule::None, 2, false,
         [](RequestSequence& s, uint64_t) { s.Settle(Reply(0x7E, 0x5A, 5)); }, false},
        {"two answers to come, both arrived", Rule::None, 2, false,
         [](RequestSequence& s, uint64_t) {
             s.Settle(Reply(0x7E, 0x5A, 5));
             s.Settle(Reply(0x7E, 0x5A, 5));
         },
         true},
        {"two answers to come, one found stored and one late", Rule::None, 2, false,
         [](RequestSequence& s, uint64_t) {
             s.Release(Request(0x3E, 0x5A, 5), 1);
             s.Settle(Reply(0x7E, 0x5A, 5));
         },
         true},
        {"retried: the request sent between its tries answered, the hold time", Rule::None, 1, true,
         [](RequestSequence& s, uint64_t between) { s.EndWait(6, between, true); }, false},
        {"retried: a request after its last try answered, the hold time", Rule::None, 1, true,
         [](RequestSequence& s, uint64_t between) {
             s.EndWait(6, between, false);
             AnswerALaterRequest(s, 0);
         },
         true},
        {"a 61 1F with its byte, rule none", Rule::None, 1, false,
         [](RequestSequence& s, uint64_t) { s.Settle(Reply(0x61, 0x1F, 5)); }, false},
        {"a 61 1F with its byte, same-sequence rule", Rule::SameSequence, 1, false,
         [](RequestSequence& s, uint64_t) { s.Settle(Reply(0x61, 0x1F, 5)); }, true},
        {"a 61 1F with its byte, any-sequence rule", Rule::AnySequence, 1, false,
         [](RequestSequence& s, uint64_t) { s.Settle(Reply(0x61, 0x1F, 5)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSequence sequence;
        Take(sequence, 4);
        RequestHead request = Request(0x3E, 0x5A, 5);
        request.Confirmation = c.rule;
        const uint64_t first = sequence.BeginWait(request);
        uint64_t last = first;
        uint64_t between = 0;
        if (c.retried) {
            between = Wait(sequence, 6);
            last = sequence.NextOrder();
        }
        sequence.Hold(request, last, c.answers, kNow);
        sequence.EndWait(5, first, false);
        c.after(sequence, between);
        const bool timed = c.retried;
        const auto taken = Take(sequence, 512, kNow + (timed ? kHold : 0));
        EXPECT_EQ(taken.count(5), c.handedOutAgain ? 2u : 0u);
    }
}

// What a reply that no waiting request took by its bytes is.
TEST(RequestSequenceTest, AnUnclaimedReplyIsLateAwaitedOrAStranger) {
    RequestSequence sequence(100, common::AnswerBytes::MayBeOwn);
    const uint64_t held = Wait(sequence, 5, 0x3E, 0x53);
    sequence.Hold(Request(0x3E, 0x53, 5), held, 1, kNow);
    sequence.EndWait(5, held, false);
    Wait(sequence, 7, 0x3E, 0x53);
    EXPECT_EQ(sequence.Settle(Reply(0x7E, 0x53, 7)), common::UnclaimedReply::Awaited);
    EXPECT_EQ(sequence.Settle(Reply(0x7E, 0x50, 7)), common::UnclaimedReply::Stranger);
    EXPECT_EQ(sequence.Settle(Reply(0x7E, 0x53, 0)), common::UnclaimedReply::Stranger);
    EXPECT_EQ(sequence.Settle(Reply(0x7E, 0x53, 5)), common::UnclaimedReply::Late);
    EXPECT_EQ(sequence.Settle(Reply(0x7E, 0x53, 5)), common::UnclaimedReply::Stranger);
}

// How a numbering learns the way its box numbers its answers, from the
// answers of a connection, and keeps it.
TEST(RequestSequenceTest, TheFormOfTheAnswersIsSettledByTheFirstAnswers) {
    using Form = common::AnswerForm;
    struct Case {
        const char* name;
        common::AnswerBytes answers;
        void (*answersSeen)(RequestSequence&);
        Form form;
    } cases[] = {
        {"the main unit repeats the byte from the start", common::AnswerBytes::Repeated,
         [](RequestSequence& s) { s.NoteOwnNumbering(); }, Form::RepeatsTheByte},
        {"nothing answered yet", common::AnswerBytes::MayBeOwn, [](RequestSequence&) {}, Form::Unsettled},
        {"answers carried one request's byte", common::AnswerBytes::MayBeOwn,
         [](RequestSequence& s) {
             s.NoteAnswerByByte(5);
             s.NoteAnswerByByte(5);
         },
         Form::Unsettled},
        {"answers carried the bytes of two requests", common::AnswerBytes::MayBeOwn,
         [](RequestSequence& s) {
             s.NoteAnswerByByte(5);
             s.NoteAnswerByByte(7);
         },
         Form::RepeatsTheByte},
        {"a stranger after the box showed that it repeats", common::AnswerBytes::MayBeOwn,
         [](RequestSequence& s) {
             s.NoteAnswerByByte(5);
             s.NoteAnswerByByte(7);
             s.NoteOwnNumbering();
         },
         Form::RepeatsTheByte},
        {"a stranger first", common::AnswerBytes::MayBeOwn,
         [](RequestSequence& s) {
             s.NoteAnswerByByte(0);
             s.NoteOwnNumbering();
             s.NoteAnswerByByte(5);
             s.NoteAnswerByByte(7);
         },
         Form::OwnNumbering},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSequence sequence(100, c.answers);
        c.answersSeen(sequence);
        EXPECT_EQ(sequence.Form(), c.form);
        EXPECT_EQ(sequence.NoteOwnNumbering(), c.form != Form::RepeatsTheByte);
    }
}

// A byte held again (more requests outstanding than the byte has values)
// waits for the answers of both holds; one of another kind is a hold of its
// own.
TEST(RequestSequenceTest, AByteHeldAgainWaitsForTheAnswersOfEveryHold) {
    RequestSequence sequence(100, common::AnswerBytes::MayBeOwn);
    for (int hold = 0; hold < 2; ++hold) {
        const uint64_t order = Wait(sequence, 5, 0x3E, 0x53);
        sequence.Hold(Request(0x3E, 0x53, 5), order, 1, kNow);
        sequence.EndWait(5, order, false);
    }
    const uint64_t other = Wait(sequence, 5, 0x3E, 0x55);
    sequence.Hold(Request(0x3E, 0x55, 5), other, 1, kNow);
    sequence.EndWait(5, other, false);
    for (const uint8_t sub : {0x53, 0x53, 0x55}) {
        EXPECT_EQ(Take(sequence, 100).count(5), 0u);
        EXPECT_EQ(sequence.Settle(Reply(0x7E, sub, 5)), common::UnclaimedReply::Late);
    }
    EXPECT_EQ(sequence.Settle(Reply(0x7E, 0x53, 5)), common::UnclaimedReply::Stranger);
    EXPECT_EQ(Take(sequence, 100).count(5), 1u);
}

// A frame acknowledged as a request is answered (80 09 06 for a TP 2.0 box
// command): its byte is held until the acknowledgement comes, also where a
// request of another operation would take it.
TEST(RequestSequenceTest, TheByteOfAFrameWhoseAcknowledgementIsToComeIsHeld) {
    RequestSequence sequence;
    RequestHead boxCommand = Request(0x40, 0x09, 0);
    boxCommand.Operation = 0x06;
    const uint8_t byte = sequence.NextHeld(boxCommand, kNow);
    EXPECT_EQ(byte, 1);
    EXPECT_EQ(Take(sequence, 512).count(byte), 0u);
    ReplyHead acknowledgement = Reply(0x80, 0x09, byte);
    acknowledgement.Operation = 0x06;
    EXPECT_EQ(sequence.Settle(acknowledgement), common::UnclaimedReply::Late);
    EXPECT_EQ(Take(sequence, 256).count(byte), 1u);
}

// A byte is in use while its request waits, however many bytes go meanwhile,
// and whether the request was numbered or kept a byte of its own.
TEST(RequestSequenceTest, TheByteOfAWaitingRequestIsPassedOverUntilItsWaitEnds) {
    RequestSequence sequence;
    const uint8_t numbered = sequence.Next(kNow);
    const uint64_t first = Wait(sequence, numbered);
    const uint64_t second = Wait(sequence, 0);  // a byte the request keeps
    auto taken = Take(sequence, 1024);
    EXPECT_EQ(taken.count(numbered), 0u);
    EXPECT_EQ(taken.count(0), 0u);

    sequence.EndWait(numbered, first, true);
    sequence.EndWait(0, second, true);
    taken = Take(sequence, 256);
    EXPECT_EQ(taken.count(numbered), 1u);
    EXPECT_EQ(taken.count(0), 1u);
}

TEST(RequestSequenceTest, EveryByteInUseOrHeldStillHandsOneOut) {
    RequestSequence sequence;
    for (int i = 0; i < 256; ++i) {
        const uint8_t byte = static_cast<uint8_t>(i);
        const uint64_t order = Wait(sequence, byte);
        if (i % 2 == 0) {
            sequence.Hold(Request(0x40, 0x09, byte), order, 1, kNow);
            sequence.EndWait(byte, order, false);
        }
    }
    EXPECT_EQ(sequence.Next(kNow), 1);
    EXPECT_EQ(sequence.Next(kNow), 2);
    sequence.Release(Request(0x40, 0x09, 4), 1);
    EXPECT_EQ(sequence.Next(kNow), 4);
}

// Requests of one family share command and sub-command (every channel
// operation is 40 09); the operation byte tells their replies apart, and a
// 61 1F answers only as the request's rule says.
TEST(RequestSequenceTest, AReplyAnswersTheRequestWhoseBytesItRepeats) {
    using Rule = common::ConfirmationRule;
    struct Case {
        const char* name;
        std::optional<uint8_t> requestOperation;
        Rule rule;
        ReplyHead reply;
        bool answers;
    } cases[] = {
        {"its own reply", 0x06, Rule::None, {0x80, 0x09, 7, 0x06}, true},
        {"another operation of the family", 0x06, Rule::None, {0x80, 0x09, 7, 0x08}, false},
        {"its reply with another byte", 0x06, Rule::None, {0x80, 0x09, 8, 0x06}, false},
        {"a reply without data to a request with an operation", 0x06, Rule::None, {0x80, 0x09, 7, {}}, false},
        {"any operation when the request names none", {}, Rule::None, {0x80, 0x09, 7, 0x08}, true},
        {"a 61 1F with its byte, rule none", 0x06, Rule::None, {0x61, 0x1F, 7, {}}, false},
        {"a 61 1F with its byte, same-sequence rule", 0x06, Rule::SameSequence, {0x61, 0x1F, 7, {}}, true},
        {"a 61 1F with another byte, any-sequence rule",
         0x06,
         Rule::AnySequence,
         {0x61, 0x1F, 200, {}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHead request = Request(0x40, 0x09, 7);
        request.Operation = c.requestOperation;
        request.Confirmation = c.rule;
        EXPECT_EQ(common::IsReplyTo(request, c.reply), c.answers);
    }
}

// The system side's bytes are chosen at random below 100: from the chosen
// byte on, the first one free, round within the span.
TEST(RequestSequenceTest, ABytePickedFromAStartStaysWithinTheSpanAndPassesOverBytesInUse) {
    RequestSequence sequence(100);
    Wait(sequence, 98);
    Wait(sequence, 99);
    EXPECT_EQ(sequence.NextFrom(98, kNow), 0);
    EXPECT_EQ(sequence.NextFrom(42, kNow), 42);
    EXPECT_EQ(sequence.NextFrom(142, kNow), 42);
    for (int i = 0; i < 300; ++i)
        ASSERT_LT(sequence.Next(kNow), 100);
}

// What a whole frame's reply head reads: the sequence byte before the
// command, and an operation byte only when data come before the checksum.
TEST(RequestSequenceTest, AFramesHeadIsReadFromItsOwnBytes) {
    const uint8_t withData[] = {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x04, 0x2A, 0x80, 0x09, 0x06, 0x00};
    const ReplyHead head = common::ReplyHeadOfFrame(withData, sizeof withData);
    EXPECT_EQ(head.Sequence, 0x2A);
    EXPECT_EQ(head.Command, 0x80);
    EXPECT_EQ(head.SubCommand, 0x09);
    EXPECT_EQ(head.Operation, std::optional<uint8_t>(0x06));
    // Without data the byte after the sub-command is the checksum.
    EXPECT_FALSE(common::ReplyHeadOfFrame(withData, sizeof withData - 1).Operation);
    EXPECT_EQ(common::ReplyHeadOfFrame(withData, 8).SubCommand, 0);
}

}  // namespace
