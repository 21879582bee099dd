// The sequence bytes of the box requests: they count round through all 256
// values, and the byte of a request that gave up waiting is passed over until
// its reply has come or the hold time has passed, so that a late reply never
// meets a later request that carries the same byte.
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

// A filter start (40 09) with byte 5 gave up; what frees its byte.
TEST(RequestSequenceTest, TheByteOfARequestThatGaveUpIsPassedOverUntilItsReplyOrTheHoldTime) {
    struct Case {
        const char* name;
        // What happens after the hold, before the counter comes round.
        void (*after)(RequestSequence&);
        int64_t elapsedMs;  // when the counter comes round
        bool handedOutAgain;
    } cases[] = {
        {"nothing", [](RequestSequence&) {}, 0, false},
        {"its late reply", [](RequestSequence& s) { s.ReleaseAnsweredBy(Frame(0x80, 0x09, 5)); }, 0, true},
        {"a 61 1F with its byte", [](RequestSequence& s) { s.ReleaseAnsweredBy(Frame(0x61, 0x1F, 5)); }, 0,
         true},
        {"its reply found stored", [](RequestSequence& s) { s.Release(5); }, 0, true},
        {"a reply of another kind with its byte",
         [](RequestSequence& s) { s.ReleaseAnsweredBy(Frame(0x80, 0x01, 5)); }, 0, false},
        {"its reply's kind with another byte",
         [](RequestSequence& s) { s.ReleaseAnsweredBy(Frame(0x80, 0x09, 6)); }, 0, false},
        {"just under the hold time", [](RequestSequence&) {}, RequestSequence::kHoldMs - 1, false},
        {"the hold time", [](RequestSequence&) {}, RequestSequence::kHoldMs, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSequence sequence;
        Take(sequence, 5);
        sequence.Hold(Frame(0x40, 0x09, 5), kNow);
        c.after(sequence);
        // Two rounds of the counter.
        const auto taken = Take(sequence, 512, kNow + c.elapsedMs);
        EXPECT_EQ(taken.count(5), c.handedOutAgain ? 2u : 0u);
    }
}

TEST(RequestSequenceTest, EveryByteHeldStillHandsOneOut) {
    RequestSequence sequence;
    for (int i = 0; i < 256; ++i)
        sequence.Hold(Frame(0x40, 0x09, static_cast<uint8_t>(i)), kNow);
    EXPECT_EQ(sequence.Next(kNow), 1);
    EXPECT_EQ(sequence.Next(kNow), 2);
    sequence.Release(4);
    EXPECT_EQ(sequence.Next(kNow), 4);
}

}  // namespace
