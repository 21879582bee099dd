// The box frame codec: framing of requests, reassembly and routing of
// received frames.
#include "Src/DiagPlatform/DiagPlatformStack.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Src/Library/LibraryState.h"

namespace pelloran32 {
namespace {

using Bytes = std::vector<uint8_t>;

// A copy of one frame callback, kept so that a test can check it after the stack has returned. The
// payload has its own vector because the frame's Data pointer does not outlive the call.
struct Delivered {
    // Which callback fired: 1 and 2 are the 0x2B pair, 3 and 4 the 0x2X pair, each request before
    // its response. 0 means none.
    int slot = 0;
    DiagPlatformFrame header;
    Bytes data;
};

class RecordingCallback : public IDiagPlatformStackCallback {
public:
    // Each call adds one entry, so a size of 1 in sent also proves that a frame went out in a
    // single piece.
    void SendBytes(const uint8_t* bytes, uint16_t count) override { sent.emplace_back(bytes, bytes + count); }
    void OnStackRecv0x2B(DiagPlatformFrame* frame) override { Record(1, frame); }
    void OnStackRespData0x2B(DiagPlatformFrame* frame) override { Record(2, frame); }
    void OnStackRecv0x2X(DiagPlatformFrame* frame) override { Record(3, frame); }
    void OnStackRespData0x2X(DiagPlatformFrame* frame) override { Record(4, frame); }
    void ReplaceAll(const char*, char*, std::size_t, const char*, const char*) override {}
    int32_t HexTextToBytes(const char*, uint8_t*, std::size_t) override { return 0; }
    void LogHex(const uint8_t*, int32_t) override {}

    std::vector<Bytes> sent;
    std::vector<Delivered> frames;

private:
    // Must copy before returning. Length is used as the number of payload bytes, so a stack that
    // delivered the wire value L, which is 3 higher, would make this read past the data.
    void Record(int slot, DiagPlatformFrame* frame) {
        Delivered d{slot, *frame, {}};
        if (frame->Data != nullptr)
            d.data.assign(frame->Data, frame->Data + frame->Length);
        d.header.Data = nullptr;  // valid only during the callback
        frames.push_back(d);
    }
};

// A received frame, built here from the frame layout alone:
// 55 AA F8 F0 L(2) counter command sub-command data XOR(target..data).
Bytes BoxFrame(uint8_t cmd, uint8_t sub, const Bytes& data = {}, uint8_t counter = 1) {
    // L also counts the counter, command and sub-command, so two data bytes give 5 and an empty
    // frame gives 3.
    const std::size_t l = data.size() + 3;
    Bytes f = {0x55,    0xAA, 0xF8, 0xF0, static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l),
               counter, cmd,  sub};
    f.insert(f.end(), data.begin(), data.end());
    uint8_t x = 0;
    // Starts at 2 because the sync bytes 55 AA are outside the XOR. For command 61 14 with counter
    // 1: F8^F0=08, ^00^03=0B, ^01=0A, ^61=6B, ^14=7F.
    for (std::size_t i = 2; i < f.size(); ++i)
        x ^= f[i];
    f.push_back(x);
    return f;
}

// Puts several frames into one chunk, so that a single Receive call has to find the boundary
// between them.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Counts matches that do not overlap, as the search resumes behind each hit. The needle must not
// be empty: the position would then never advance and the loop would not end.
int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

class DiagPlatformStackTest : public testing::Test {
protected:
    // The tests read the log from stderr, so console output has to be on before anything is fed.
    // The flag is shared state and stays on afterwards.
    void SetUp() override { ConsoleOutput = true; }

    // Feeds the chunks in turn and returns what was logged meanwhile.
    std::string Feed(std::initializer_list<Bytes> chunks) {
        // Only one stderr capture can be open at a time, so Feed must not be called while a test
        // holds its own. The stack is not reset here: a partial frame carries over from one call
        // to the next.
        testing::internal::CaptureStderr();
        for (const auto& c : chunks)
            stack.Receive(c.data(), static_cast<int>(c.size()));
        return testing::internal::GetCapturedStderr();
    }

    // Declared before the stack, which is given its address: it is built first and destroyed last,
    // so the pointer stays valid for the stack's whole life.
    RecordingCallback callback;
    DiagPlatformStack stack{&callback};
};

// --- encoding -------------------------------------------------------------

struct EncodeCase {
    const char* name;
    uint8_t counter, cmd, sub;
    Bytes expected;
};
// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

class EncodeTest : public DiagPlatformStackTest, public testing::WithParamInterface<EncodeCase> {};

// The request sets just counter, command and sub-command. Sync, addresses, L and XOR must come
// from Send, e.g. F0^F8^00^03^01^21^14 = 3F for the first case.
TEST_P(EncodeTest, RequestIsFramedForItsTarget) {
    const auto& c = GetParam();
    DiagPlatformFrame request;
    request.Counter = c.counter;
    request.Cmd = c.cmd;
    request.SubCmd = c.sub;
    stack.Send(&request);
    ASSERT_EQ(callback.sent.size(), 1u);
    EXPECT_EQ(callback.sent[0], c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, EncodeTest,
    testing::Values(
        EncodeCase{"Counter1", 1, 0x21, 0x14, {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x14, 0x3F}},
        EncodeCase{"Counter5", 5, 0x21, 0x33, {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x05, 0x21, 0x33, 0x1C}},
        // Command 0x2C goes to the box's system side.
        EncodeCase{
            "SystemSide", 1, 0x2C, 0x00, {0x55, 0xAA, 0xF1, 0xF8, 0x00, 0x03, 0x01, 0x2C, 0x00, 0x27}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiagPlatformStackTarget, OnlyCommand2CGoesToTheSystemSide) {
    // An int counter, since a uint8_t would wrap from 255 to 0 and never reach 256.
    for (int cmd = 0; cmd < 256; ++cmd) {
        EXPECT_EQ(DiagPlatformStack::TargetAddress(static_cast<uint8_t>(cmd)), cmd == 0x2C ? 0xF1 : 0xF0)
            << cmd;
    }
}

// EncodeFrame works one level below Send: the caller supplies the addresses and the finished L,
// and the bytes land in the caller's ring instead of going to a callback.
TEST(DiagPlatformStackEncodeFrame, EncoderOnlyStackFramesIntoACallersRing) {
    DiagPlatformStack stack;
    RingBuffer* ring = RingBufferCreate(kFrameRingSize, 1);
    ASSERT_NE(ring, nullptr);
    uint8_t data[] = {0xAB, 0xCD};
    DiagPlatformFrame header;
    header.Target = 0xF0;
    header.Source = 0xF8;
    header.Length = 5;  // L: two data bytes
    header.Counter = 2;
    header.Cmd = 0x21;
    header.SubCmd = 0x01;
    header.Data = data;
    ASSERT_TRUE(stack.EncodeFrame(ring, &header));
    const Bytes expected = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x05, 0x02, 0x21, 0x01, 0xAB, 0xCD, 0x49};
    ASSERT_EQ(RingBufferCount(ring), static_cast<int32_t>(expected.size()));
    // The ring is new and has not wrapped, so the 12 bytes can be read as one run from the first.
    EXPECT_EQ(Bytes(RingBufferAt(ring, 0), RingBufferAt(ring, 0) + expected.size()), expected);
    // The XOR is also written back into the caller's header, and the ring records the full frame
    // size, L + 7 = 12.
    EXPECT_EQ(header.CheckSum, 0x49);
    EXPECT_EQ(ring->ExpectedLength, expected.size());
    RingBufferFree(ring);
}

// Here length is the data count given to Send, which adds the 3 for L itself, unlike the header
// passed to EncodeFrame.
struct RefusedCase {
    const char* name;
    uint16_t length;
    bool withData;
    bool sent;
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class SendLimitTest : public DiagPlatformStackTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(SendLimitTest, OnlyFramesThatFitAreSent) {
    const auto& c = GetParam();
    std::vector<uint8_t> data(kFrameRingSize, 0x5A);  // never read past Length
    DiagPlatformFrame request;
    request.Cmd = 0x21;
    request.Length = c.length;
    request.Data = c.withData ? data.data() : nullptr;
    stack.Send(&request);
    ASSERT_EQ(callback.sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
        // The 10 bytes around the data are two sync, two address and two length bytes, counter,
        // command, sub-command and XOR.
        EXPECT_EQ(callback.sent[0].size(), c.length + 10u);
    }
}

// 9206 + 10 fills the 9216-byte ring exactly and 9207 exceeds it by one. 0xFFFE + 3 is 0x10001,
// which would be cut to 1 in 16 bits. The last case claims four bytes but has no pointer to them.
INSTANTIATE_TEST_SUITE_P(Limits, SendLimitTest,
                         testing::Values(RefusedCase{"LargestFrame", 9206, true, true},
                                         RefusedCase{"OneByteOverTheRing", 9207, true, false},
                                         // L = Length + 3 would wrap to a short, different frame.
                                         RefusedCase{"LengthWrapsL", 0xFFFE, true, false},
                                         RefusedCase{"DataMissing", 4, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- decoding -------------------------------------------------------------

TEST_F(DiagPlatformStackTest, StrayByteIsResetAndFrameDecodedIntoTheRecord) {
    const std::string log = Feed({{0x00, 0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7F}});
    EXPECT_EQ(CountOf(log, "Reset FrameBuffer!!!"), 1);
    ASSERT_EQ(callback.frames.size(), 1u);
    const auto& f = callback.frames[0];
    EXPECT_EQ(f.slot, 4);
    EXPECT_EQ(f.header.Sync1, 0x55);
    EXPECT_EQ(f.header.Sync2, 0xAA);
    EXPECT_EQ(f.header.Target, 0xF8);
    EXPECT_EQ(f.header.Source, 0xF0);
    // The wire carries L = 3, but the callback sees the data count, here 0.
    EXPECT_EQ(f.header.Length, 0);
    EXPECT_EQ(f.header.Counter, 1);
    EXPECT_EQ(f.header.Cmd, 0x61);
    EXPECT_EQ(f.header.SubCmd, 0x14);
    EXPECT_EQ(f.header.CheckSum, 0x7F);
    EXPECT_TRUE(f.data.empty());
}

TEST_F(DiagPlatformStackTest, FrameSplitAtAnyByteDecodesAsInOneChunk) {
    const Bytes frame = {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x05, 0x02, 0x21, 0x01, 0xAB, 0xCD, 0x49};
    // Returns void because ASSERT_EQ needs that, and a failed assertion leaves just this lambda.
    // It clears the recorded frames so that the next split starts again from none.
    auto check = [&](const std::string& how) {
        ASSERT_EQ(callback.frames.size(), 1u) << how;
        const auto& f = callback.frames[0];
        EXPECT_EQ(f.slot, 3) << how;
        EXPECT_EQ(f.header.Length, 2) << how;
        EXPECT_EQ(f.header.Counter, 2) << how;
        EXPECT_EQ(f.header.Cmd, 0x21) << how;
        EXPECT_EQ(f.header.SubCmd, 0x01) << how;
        EXPECT_EQ(f.data, (Bytes{0xAB, 0xCD})) << how;
        EXPECT_EQ(f.header.CheckSum, 0x49) << how;
        callback.frames.clear();
    };
    // Both ends are included: cuts 0 and 12 pass an empty chunk before or after the whole frame,
    // which must change nothing.
    for (std::size_t cut = 0; cut <= frame.size(); ++cut) {
        const std::string log =
            Feed({Bytes(frame.begin(), frame.begin() + cut), Bytes(frame.begin() + cut, frame.end())});
        EXPECT_EQ(log.find("Reset"), std::string::npos);
        check("cut at " + std::to_string(cut));
    }
    // Feed takes a fixed list of chunks, so the byte-wise run calls Receive directly under its own
    // capture.
    testing::internal::CaptureStderr();
    for (uint8_t b : frame)
        stack.Receive(&b, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Reset"), std::string::npos);
    check("byte by byte");
}

TEST_F(DiagPlatformStackTest, TwoFramesInOneChunkAreDispatchedInOrder) {
    // Receive must go on with the rest of the chunk once the first frame is complete. Counters 3
    // and 4 tell the two apart.
    Feed({Join({BoxFrame(0x21, 0x01, {0xAB}, 3), BoxFrame(0x61, 0x14, {}, 4)})});
    ASSERT_EQ(callback.frames.size(), 2u);
    EXPECT_EQ(callback.frames[0].slot, 3);
    EXPECT_EQ(callback.frames[0].header.Counter, 3);
    EXPECT_EQ(callback.frames[1].slot, 4);
    EXPECT_EQ(callback.frames[1].header.Counter, 4);
}

TEST_F(DiagPlatformStackTest, GarbageIsResetPerStrayByteAndTheFrameAfterItDecodes) {
    // 01 02 03 AA: one reset each; the lone 55 is taken silently and reset
    // when the frame's own 55 follows it.
    const std::string log = Feed({{0x01, 0x02, 0x03, 0xAA, 0x55}, BoxFrame(0x61, 0x14)});
    // Four stray bytes plus the lone 55 make five. The second 55 must survive its reset as the
    // start of a new frame, or the real frame would lose its sync.
    EXPECT_EQ(CountOf(log, "Reset FrameBuffer!!!"), 5);
    ASSERT_EQ(callback.frames.size(), 1u);
    EXPECT_EQ(callback.frames[0].slot, 4);
}

TEST_F(DiagPlatformStackTest, BadXorIsLoggedAndDroppedAndTheNextFrameDecodes) {
    const std::string log =
        Feed({{0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7E}, BoxFrame(0x61, 0x14, {}, 2)});
    // The received XOR is logged first, then the computed one.
    EXPECT_NE(log.find("checkSum: 7e, 7f"), std::string::npos) << log;
    ASSERT_EQ(callback.frames.size(), 1u);
    EXPECT_EQ(callback.frames[0].header.Counter, 2);
}

// The XOR 6A is correct for these bytes, so the failure comes from the length alone: L = 2 leaves
// no room for a sub-command.
TEST_F(DiagPlatformStackTest, FrameWithLengthTwoFailsToDecode) {
    const std::string log =
        Feed({{0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x02, 0x01, 0x61, 0x6A}, BoxFrame(0x61, 0x14, {}, 2)});
    EXPECT_EQ(CountOf(log, "Decode failed!!!"), 1);
    ASSERT_EQ(callback.frames.size(), 1u);
    EXPECT_EQ(callback.frames[0].header.Counter, 2);
}

TEST_F(DiagPlatformStackTest, OverlongFrameIsLostWithOneResetAndTheNextDecodes) {
    // L + 7 = 9217: one byte more than the ring.
    Bytes overlong = {0x55, 0xAA, 0xF8, 0xF0, 0x23, 0xFA, 0x01, 0x61, 0x14};
    overlong.resize(9217, 0x00);
    const std::string log = Feed({overlong, BoxFrame(0x61, 0x14, {}, 2)});
    // A single reset shows that the zero filler is dropped together with its frame. Taken as stray
    // bytes, the zeros would cause a reset each.
    EXPECT_EQ(CountOf(log, "Reset FrameBuffer!!!"), 1);
    ASSERT_EQ(callback.frames.size(), 1u);
    EXPECT_EQ(callback.frames[0].header.Counter, 2);
}

TEST_F(DiagPlatformStackTest, FrameFillingTheWholeRingDecodes) {
    Bytes data(9216 - 10);
    // Since 7 is odd, the pattern runs through all 256 byte values, 55 and AA included, and a
    // shifted or lost byte would show up in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    const std::string log = Feed({BoxFrame(0x21, 0x02, data)});
    EXPECT_EQ(log.find("Reset"), std::string::npos);
    ASSERT_EQ(callback.frames.size(), 1u);
    EXPECT_EQ(callback.frames[0].header.Length, 9206);
    EXPECT_EQ(callback.frames[0].data, data);
}

TEST_F(DiagPlatformStackTest, ResetDropsAPartialFrame) {
    const Bytes frame = BoxFrame(0x61, 0x14, {0x01, 0x02});
    Feed({Bytes(frame.begin(), frame.begin() + 7)});
    // Without this, the 12-byte frame begun above would still wait for five bytes and take them
    // from the start of the next one.
    stack.Reset();
    Feed({frame});
    ASSERT_EQ(callback.frames.size(), 1u);
    EXPECT_EQ(callback.frames[0].data, (Bytes{0x01, 0x02}));
}

TEST(DiagPlatformStackLifetime, DestructorLogsItsStartAndEnd) {
    ConsoleOutput = true;
    testing::internal::CaptureStderr();
    { DiagPlatformStack stack; }
    const std::string log = testing::internal::GetCapturedStderr();
    const auto start = log.find("-- ~DiagPlatformStack() --");
    ASSERT_NE(start, std::string::npos) << log;
    // Searching from start enforces the order of the two messages. The first text cannot match the
    // second, which has "finish" before its closing dashes.
    EXPECT_NE(log.find("-- ~DiagPlatformStack() finish--", start), std::string::npos) << log;
}

// Has no expectations: it passes if none of the calls crashes. Covered are a missing callback,
// null data with a positive count, a negative count and a null request.
TEST(DiagPlatformStackLifetime, StackWithoutCallbackDecodesWithoutDispatching) {
    DiagPlatformStack stack;
    const Bytes frame = BoxFrame(0x61, 0x14);
    stack.Receive(frame.data(), static_cast<int>(frame.size()));
    stack.Receive(nullptr, 5);
    stack.Receive(frame.data(), -1);
    DiagPlatformFrame request;
    stack.Send(&request);
    stack.Send(nullptr);
}

// --- routing --------------------------------------------------------------

struct RouteCase {
    const char* name;
    uint8_t cmd;
    Bytes data;
    int slot;  // 0: dropped
};
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.name;
}

class RouteTest : public DiagPlatformStackTest, public testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, FrameGoesToTheSlotOfItsCommand) {
    const auto& c = GetParam();
    const std::string log = Feed({BoxFrame(c.cmd, 0x05, c.data)});
    const bool viaSlot1 = c.slot == 1;
    // The logged text says 0x2b for whatever command reaches slot 1, so 0x40 and 0x80 are expected
    // to produce it too.
    EXPECT_EQ(CountOf(log, "-- DiagPlatformStack_Recv0x2B() -- 0x2b"), viaSlot1 ? 1 : 0);
    if (c.slot == 0) {
        EXPECT_TRUE(callback.frames.empty());
        // An unrouted command is dropped silently, without even a log line.
        EXPECT_TRUE(log.empty()) << log;
        return;
    }
    ASSERT_EQ(callback.frames.size(), 1u);
    EXPECT_EQ(callback.frames[0].slot, c.slot);
    // Routing never changes the frame: a reply still matches its request.
    EXPECT_EQ(callback.frames[0].header.Cmd, c.cmd);
    EXPECT_EQ(callback.frames[0].header.SubCmd, 0x05);
    EXPECT_EQ(callback.frames[0].data, c.data);
}

// Command 0x80 is routed by its first data byte: 08 goes to slot 1, while 09 or no data goes to
// slot 2. The 08 in second place in the reply case must not count, and 0x22 with 08 is still
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Commands, RouteTest,
    testing::Values(RouteCase{"Cmd21", 0x21, {0x01}, 3}, RouteCase{"Cmd2B", 0x2B, {0x01}, 1},
                    RouteCase{"Cmd40", 0x40, {0x01}, 1}, RouteCase{"Cmd61", 0x61, {}, 4},
                    RouteCase{"Cmd65", 0x65, {0x00}, 4}, RouteCase{"Cmd6B", 0x6B, {0x00}, 2},
                    RouteCase{"Cmd80Indication", 0x80, {0x08, 0x01}, 1},
                    RouteCase{"Cmd80Reply", 0x80, {0x09, 0x08}, 2}, RouteCase{"Cmd80NoData", 0x80, {}, 2},
                    RouteCase{"Cmd22", 0x22, {0x08}, 0}, RouteCase{"Cmd7E", 0x7E, {0x01}, 0},
                    RouteCase{"CmdA1", 0xA1, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelloran32
