// The sequence bytes of the box requests: they count round through all 256
// values, passing over the byte of a request that waits, and that of a request
// that gave up while its reply may still come, so that a reply never meets
// another request that carries the same byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "Src/J2534/RequestSequence.h"

namespace {

using pelloran32::DiagPlatformFrame;
using pelloran32::RequestSequence;

constexpr int64_t kNow = 1'000'000;

DiagPlatformFrame Frame(uint8_t cmd, uint8_t subCmd, uint8_t counter) {
    DiagPlatformFrame frame;
    frame.Cmd = cmd;
    frame.SubCmd = subCmd;
    frame.Counter = counter;
    return frame;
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

// The box answers a request that went out after the one that gave up.
void AnswerALaterRequest(RequestSequence& sequence, uint64_t) {
    sequence.EndWait(9, sequence.BeginWait(9), true);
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
        {"its late reply", [](RequestSequence& s, uint64_t) { s.ReleaseAnsweredBy(Frame(0x80, 0x09, 5)); }, 0,
         true},
        {"a 61 1F with its byte",
         [](RequestSequence& s, uint64_t) { s.ReleaseAnsweredBy(Frame(0x61, 0x1F, 5)); }, 0, true},
        {"its reply found stored", [](RequestSequence& s, uint64_t) { s.Release(5); }, 0, true},
        {"a reply of another kind with its byte",
         [](RequestSequence& s, uint64_t) { s.ReleaseAnsweredBy(Frame(0x80, 0x01, 5)); }, 0, false},
        {"its reply's kind with another byte",
         [](RequestSequence& s, uint64_t) { s.ReleaseAnsweredBy(Frame(0x80, 0x09, 6)); }, 0, false},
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
        const uint64_t earlier = sequence.BeginWait(4);
        sequence.Next(kNow);
        const uint64_t order = sequence.BeginWait(5);
        sequence.Hold(Frame(0x40, 0x09, 5), order, kNow);
        sequence.EndWait(5, order, false);
        c.before(sequence, earlier);
        // Two rounds of the counter.
        const auto taken = Take(sequence, 512, kNow + c.elapsedMs);
        EXPECT_EQ(taken.count(5), c.handedOutAgain ? 2u : 0u);
    }
}

// A byte is in use while its request waits, however many bytes go meanwhile,
// and whether the request was numbered or kept a byte of its own.
TEST(RequestSequenceTest, TheByteOfAWaitingRequestIsPassedOverUntilItsWaitEnds) {
    RequestSequence sequence;
    const uint8_t numbered = sequence.Next(kNow);
    const uint64_t first = sequence.BeginWait(numbered);
    const uint64_t second = sequence.BeginWait(0);  // a byte the request keeps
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
        const uint64_t order = sequence.BeginWait(byte);
        if (i % 2 == 0) {
            sequence.Hold(Frame(0x40, 0x09, byte), order, kNow);
            sequence.EndWait(byte, order, false);
        }
    }
    EXPECT_EQ(sequence.Next(kNow), 1);
    EXPECT_EQ(sequence.Next(kNow), 2);
    sequence.Release(4);
    EXPECT_EQ(sequence.Next(kNow), 4);
}

}  // namespace
