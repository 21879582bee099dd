// The sequence bytes of the box requests: they count round through all 256
// values, passing over the byte of a request that waits, and that of a request
// that gave up while its reply may still come, so that a reply never meets
// another request that carries the same byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <set>

#include "common/RequestSequence.h"
#include "tests/support/ProcessProbes.h"

namespace {

using namespace std::chrono_literals;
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

// A TP 2.0 box command (40 09 06): acknowledged with 80 09 06, the shape of
// the reply to a request of its operation.
RequestHead BoxCommand() {
    RequestHead head = Request(0x40, 0x09, 0);
    head.Operation = 0x06;
    return head;
}

ReplyHead Acknowledgement(uint8_t byte) {
    return ReplyHead{0x80, 0x09, byte, 0x06};
}

// The bytes box commands take one after another until one is refused (at
// most a round of the byte).
std::set<uint8_t> HeldUntilRefused(RequestSequence& sequence) {
    std::set<uint8_t> held;
    for (int frame = 0; frame < 256; ++frame) {
        const std::optional<uint8_t> byte = sequence.NextHeld(BoxCommand(), kNow);
        if (!byte)
            break;
        held.insert(*byte);
    }
    return held;
}

// A frame acknowledged as a request is answered (80 09 06 for a TP 2.0 box
// command): its byte is held until the acknowledgement comes, also where a
// request of another operation would take it.
TEST(RequestSequenceTest, TheByteOfAFrameWhoseAcknowledgementIsToComeIsHeld) {
    RequestSequence sequence;
    const std::optional<uint8_t> byte = sequence.NextHeld(BoxCommand(), kNow);
    ASSERT_EQ(byte, std::optional<uint8_t>(1));
    EXPECT_EQ(Take(sequence, 512).count(*byte), 0u);
    EXPECT_EQ(sequence.Settle(Acknowledgement(*byte)), common::UnclaimedReply::Late);
    EXPECT_EQ(Take(sequence, 256).count(*byte), 1u);
}

// Frames whose acknowledgement is to come take only free bytes, and no more
// than leave kAcknowledgementReserve bytes to the requests that wait; once
// so many are held, what frees a byte for one more.
TEST(RequestSequenceTest, FramesHeldForAcknowledgementsLeaveBytesToTheRequestsThatWait) {
    constexpr int64_t kHold = RequestSequence::kHoldMs;
    constexpr size_t kLimit = 256 - RequestSequence::kAcknowledgementReserve;
    // The box answers a request that went out after the held frames.
    const auto answerALaterRequest = [](RequestSequence& s, uint8_t) {
        s.EndWait(0, s.BeginWait(Request(0x40, 0x09, 0)), true);
    };
    struct Case {
        const char* name;
        void (*then)(RequestSequence&, uint8_t held);  // `held`: a byte held for an acknowledgement
        int64_t elapsedMs;
        bool another;
    } cases[] = {
        {"nothing", [](RequestSequence&, uint8_t) {}, 0, false},
        {"an acknowledgement of another kind with its byte",
         [](RequestSequence& s, uint8_t held) { s.Settle(Reply(0x80, 0x01, held)); }, 0, false},
        {"its acknowledgement", [](RequestSequence& s, uint8_t held) { s.Settle(Acknowledgement(held)); }, 0,
         true},
        {"a frame that did not go given back",
         [](RequestSequence& s, uint8_t held) {
             RequestHead frame = BoxCommand();
             frame.Sequence = held;
             s.Release(frame, 1);
         },
         0, true},
        {"the hold time, the box silent since", [](RequestSequence&, uint8_t) {}, kHold, false},
        {"a later request answered, just under the hold time", answerALaterRequest, kHold - 1, false},
        {"a later request answered, the hold time", answerALaterRequest, kHold, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSequence sequence;
        std::set<uint8_t> held;
        for (size_t i = 0; i < kLimit; ++i) {
            const std::optional<uint8_t> byte = sequence.NextHeld(BoxCommand(), kNow);
            ASSERT_TRUE(byte);
            held.insert(*byte);
        }
        EXPECT_EQ(held.size(), kLimit);
        EXPECT_FALSE(sequence.NextHeld(BoxCommand(), kNow));
        c.then(sequence, *held.begin());
        EXPECT_EQ(sequence.NextHeld(BoxCommand(), kNow + c.elapsedMs).has_value(), c.another);
    }

    // Below that, a frame finds no byte where the requests that wait have
    // all the others: it gets one once one of them ends its wait.
    RequestSequence sequence;
    uint64_t seventh = 0;
    for (int byte = 0; byte < 250; ++byte) {
        const uint64_t order = Wait(sequence, static_cast<uint8_t>(byte));
        seventh = byte == 7 ? order : seventh;
    }
    EXPECT_EQ(HeldUntilRefused(sequence), (std::set<uint8_t>{250, 251, 252, 253, 254, 255}));
    sequence.EndWait(7, seventh, true);
    EXPECT_EQ(sequence.NextHeld(BoxCommand(), kNow), std::optional<uint8_t>(7));
}

// Where every byte is in use or held, a request still gets a byte, but
// never one an acknowledgement may still come on: it would answer the
// request. So from every start, and also once such a byte's request has
// gone again.
TEST(RequestSequenceTest, EveryByteInUseOrHeldHandsOutNoneAnAcknowledgementMayComeOn) {
    RequestSequence sequence;
    const std::set<uint8_t> held = HeldUntilRefused(sequence);
    ASSERT_FALSE(held.empty());
    for (int byte = 0; byte < 256; ++byte) {
        if (held.count(static_cast<uint8_t>(byte)) == 0)
            Wait(sequence, static_cast<uint8_t>(byte));
    }
    for (int start = 0; start < 256; ++start) {
        const uint8_t byte = sequence.NextFrom(static_cast<uint8_t>(start), kNow);
        ASSERT_EQ(held.count(byte), 0u) << "from " << start;
    }
    for (int request = 0; request < 512; ++request) {
        const uint8_t byte = sequence.Next(kNow);
        ASSERT_EQ(held.count(byte), 0u);
        Wait(sequence, byte);
    }
}

// A frame that finds no byte for its acknowledgement may wait for one, up to
// a deadline: it ends as soon as a hold or a wait ends, or the hold time of
// a hold the time rule then ends; without any, at its deadline, refused.
TEST(RequestSequenceTest, AFrameWaitsForAByteUntilAHoldEndsOrItsDeadline) {
    using common::RequestBook;
    constexpr size_t kLimit = 256 - RequestSequence::kAcknowledgementReserve;
    struct Case {
        const char* name;
        size_t heldFrames;  // bytes held for acknowledgements
        bool restWaited;    // requests wait on every other byte
        // What happens while it waits; `held`: a byte held for an
        // acknowledgement, `waiting`: a request that waits.
        void (*meanwhile)(RequestBook&, uint8_t held, RequestBook::Taken waiting);
        bool timeRuns;  // a later request answered; the hold time ends 200 ms into the wait
        std::chrono::milliseconds waitFor;
        bool gotOne;
    } cases[] = {
        {"an acknowledgement comes", kLimit, false,
         [](RequestBook& b, uint8_t held, RequestBook::Taken) { b.Settle(Acknowledgement(held)); }, false,
         60s, true},
        {"a frame is given back", kLimit, false,
         [](RequestBook& b, uint8_t held, RequestBook::Taken) {
             RequestHead frame = BoxCommand();
             frame.Sequence = held;
             b.Release(frame);
         },
         false, 60s, true},
        {"a request that waits ends its wait", 200, true,
         [](RequestBook& b, uint8_t, RequestBook::Taken waiting) {
             b.EndWait(waiting.Sequence, waiting.Order, true);
         },
         false, 60s, true},
        {"the hold time ends", kLimit, false, [](RequestBook&, uint8_t, RequestBook::Taken) {}, true, 60s,
         true},
        {"nothing", kLimit, false, [](RequestBook&, uint8_t, RequestBook::Taken) {}, false, 100ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int64_t> offsetMs{0};
        std::atomic<int> clockReads{0};
        RequestBook book(256, [&] {
            ++clockReads;
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count() +
                   offsetMs.load();
        });
        std::set<uint8_t> held;
        for (size_t i = 0; i < c.heldFrames; ++i)
            held.insert(book.NextHeld(BoxCommand()).value_or(0));
        ASSERT_EQ(held.size(), c.heldFrames);
        RequestBook::Taken waiting{};
        for (size_t left = 256 - c.heldFrames; c.restWaited && left > 0; --left)
            waiting = book.BeginWait(Request(0x40, 0x01, 0));
        if (c.timeRuns) {
            // The box answered a request sent after the held frames: their
            // holds end with the hold time.
            const RequestBook::Taken later = book.BeginWait(Request(0x40, 0x01, 0));
            book.EndWait(later.Sequence, later.Order, true);
            offsetMs = RequestSequence::kHoldMs - 200;
        }

        const int readsBefore = clockReads.load();
        const auto start = std::chrono::steady_clock::now();
        std::future<std::optional<uint8_t>> frame = std::async(std::launch::async, [&] {
            return book.NextHeld(BoxCommand(), static_cast<uint32_t>(c.waitFor.count()));
        });
        // It is on its way to look, and to find none.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return clockReads.load() > readsBefore; }));
        c.meanwhile(book, *held.begin(), waiting);
        if (c.gotOne) {
            // Long before its deadline, at which it would look once more.
            EXPECT_EQ(frame.wait_for(c.waitFor / 2), std::future_status::ready)
                << "woken only at its deadline";
            EXPECT_TRUE(frame.get());
        } else {
            EXPECT_FALSE(frame.get());
            EXPECT_GE(std::chrono::steady_clock::now() - start, c.waitFor);
        }
    }
}

// While a box's form of answering is unsettled, a byte is drawn that no
// answer by its byte carried yet: the next request answered settles the
// form. Once settled, or where the box repeats the byte, every free byte
// may be drawn.
TEST(RequestSequenceTest, AnUnsettledNumberingDrawsNoByteAnAnswerAlreadyCarried) {
    struct Case {
        const char* name;
        common::AnswerBytes answers;
        void (*answered)(RequestSequence&);  // the answers seen
        uint8_t drawn;                       // from 42
    } cases[] = {
        {"nothing answered yet", common::AnswerBytes::MayBeOwn, [](RequestSequence&) {}, 42},
        {"a request on 42 answered by its byte", common::AnswerBytes::MayBeOwn,
         [](RequestSequence& s) { s.NoteAnswerByByte(42); }, 43},
        {"the form settled: the box repeats the byte", common::AnswerBytes::MayBeOwn,
         [](RequestSequence& s) {
             s.NoteAnswerByByte(42);
             s.NoteAnswerByByte(7);
         },
         42},
        {"the main unit", common::AnswerBytes::Repeated, [](RequestSequence& s) { s.NoteAnswerByByte(42); },
         42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSequence sequence(100, c.answers);
        c.answered(sequence);
        EXPECT_EQ(sequence.NextFrom(42, kNow), c.drawn);
    }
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
