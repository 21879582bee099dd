// The box simulator, checked with a raw socket client of the test's own: the
// library code never takes part, so these tests hold the simulator to the
// frame format and to what each fault mode promises.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Frame.h"

// Drives the simulator in process through a fixture and, further down, as a spawned program, and
// compares raw bytes, decoded frames and counters with hand-written expectations. A Peer holds the
// client end of a stream: its reads keep the raw bytes and also feed a Decoder, so a test can
// check the stream at either level. The usual path is to connect, write a request, read until a
// total number of frames has been decoded, then ask the simulator what it recorded. Faults,
// handlers and reading stops are set from the test thread between those steps, so tests wait for a
// recorded frame or an accepted connection before changing them where the order matters.
extern char** environ;

namespace {

using boxsim::BoxSimulator;
using boxsim::Decoder;
using boxsim::Frame;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Builds a client-to-box frame. The source field keeps Frame's default, which the codec cases
// below show on the wire as F8. Target F0 is the default; requests to the system side pass F1.
Frame Request(uint8_t seq, uint8_t cmd, uint8_t sub, Bytes data = {}, uint8_t target = 0xF0) {
    Frame frame;
    frame.target = target;
    frame.seq = seq;
    frame.cmd = cmd;
    frame.sub = sub;
    frame.data = std::move(data);
    return frame;
}

// One end of a byte stream (TCP or socketpair) driven by the test.
class Peer {
public:
    // Takes ownership of the descriptor, which the destructor closes. Copying is deleted below
    // because two Peers on one descriptor would close it twice.
    explicit Peer(int fd) : m_Fd(fd) {}
    ~Peer() {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Makes a blocking TCP connection to the loopback address, or returns null when it is refused.
    // A success means the kernel finished the handshake; the simulator may not have accepted the
    // connection yet, which is why tests that push frames call WaitConnected first.
    static std::unique_ptr<Peer> Connect(uint16_t port) {
        // Close-on-exec keeps this socket out of the programs that Spawn starts, where an
        // inherited copy would hold the connection open after the test closes its own.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<Peer>(fd);
    }

    int Fd() const { return m_Fd; }

    // Needs a socket, since send does not work on other descriptors. MSG_NOSIGNAL turns a write to
    // a closed peer into an error instead of a SIGPIPE that would end the test process. The
    // assertion returns from this function alone, so after a failure the calling test is marked
    // failed but runs on.
    void Write(const Bytes& bytes) {
        ASSERT_EQ(::send(m_Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void Write(const Frame& frame) { Write(boxsim::Encode(frame)); }

    // One read after waiting up to timeout: >0 bytes, 0 end of stream, -1
    // error (lastErrno), -2 nothing arrived in time.
    ssize_t ReadOnce(std::chrono::milliseconds timeout) {
        pollfd p{m_Fd, POLLIN, 0};
        // A hang-up or a reset also wakes poll, so those reach the read below and come back as 0
        // or -1 rather than as -2.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return -2;
        uint8_t buffer[4096];
        ssize_t n = ::read(m_Fd, buffer, sizeof buffer);
        // Saved at once because later calls may overwrite errno. The value means something only
        // when this read returned -1.
        lastErrno = errno;
        if (n > 0) {
            // The same bytes are kept three ways: raw for exact comparison, as read sizes to show
            // how the stream was cut up, and decoded into frames. A frame split over two reads
            // completes on the second, since the decoder lives as long as the Peer.
            bytes.insert(bytes.end(), buffer, buffer + n);
            readSizes.push_back(static_cast<size_t>(n));
            auto frames = decoder.Feed(buffer, static_cast<size_t>(n));
            decoded.insert(decoded.end(), frames.begin(), frames.end());
        }
        return n;
    }

    // Reads until `count` frames have been decoded in all, or timeout.
    const std::vector<Frame>& ReadFrames(size_t count, std::chrono::milliseconds timeout = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (decoded.size() < count) {
            // The time left is worked out again on each pass, so a trickle of small reads cannot
            // stretch the overall timeout.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms || ReadOnce(left) <= 0)
                break;
        }
        return decoded;
    }

    // Reads until the bytes received end with `tail`, or timeout.
    bool ReadUntilTail(const Bytes& tail, std::chrono::milliseconds timeout = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (bytes.size() >= tail.size() &&
                std::equal(tail.begin(), tail.end(), bytes.end() - tail.size()))
                return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms || ReadOnce(left) <= 0)
                return false;
        }
    }

    Bytes bytes;
    std::vector<size_t> readSizes;
    Decoder decoder;
    std::vector<Frame> decoded;
    int lastErrno = 0;

private:
    int m_Fd;
};

// Port 0 lets the kernel choose a free port, so these tests do not collide with a simulator on the
// default ports. The chosen port is read back through MainPort().
BoxSimulator::Options EphemeralPorts() {
    BoxSimulator::Options options;
    options.mainPort = 0;
    options.probePort = 0;
    return options;
}

// ---------------------------------------------------------------- frame codec

TEST(BoxFrameCodec, EncodesTheDocumentedRequestBytes) {
    struct Case {
        Frame frame;
        Bytes wire;
    } cases[] = {
        {Request(1, 0x21, 0x14), {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x14, 0x3F}},
        {Request(5, 0x21, 0x33), {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x05, 0x21, 0x33, 0x1C}},
        {Request(5, 0x2C, 0x2F, {}, 0xF1), {0x55, 0xAA, 0xF1, 0xF8, 0x00, 0x03, 0x05, 0x2C, 0x2F, 0x0C}},
        {Request(0, 0x2C, 0x29, {}, 0xF1), {0x55, 0xAA, 0xF1, 0xF8, 0x00, 0x03, 0x00, 0x2C, 0x29, 0x0F}},
    };
    // Each case is checked in both directions. The length field counts sequence, cmd, sub and
    // data, so it is 3 without data. The last byte is the XOR from the target on, without 55 AA:
    // F0^F8^00^03^01^21^14 = 3F.
    for (const Case& c : cases) {
        EXPECT_EQ(boxsim::Encode(c.frame), c.wire);
        Decoder decoder;
        EXPECT_EQ(decoder.Feed(c.wire), std::vector<Frame>{c.frame});
    }
}

TEST(BoxFrameCodec, DecodesAfterGarbageAtEveryChunkBoundary) {
    // A stray byte, then the 61 14 reply without data.
    const Bytes wire{0x00, 0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7F};
    Frame expected;
    expected.target = 0xF8;
    expected.source = 0xF0;
    expected.seq = 1;
    expected.cmd = 0x61;
    expected.sub = 0x14;
    // The bounds are inclusive, so the 11 bytes give 12 splits, among them an empty first and an
    // empty second chunk. Split 2 ends the first chunk on a lone 55, which the decoder must hold
    // back until it sees whether AA follows.
    for (size_t split = 0; split <= wire.size(); ++split) {
        SCOPED_TRACE(split);
        Decoder decoder;
        auto frames = decoder.Feed(std::span(wire).first(split));
        auto rest = decoder.Feed(std::span(wire).subspan(split));
        frames.insert(frames.end(), rest.begin(), rest.end());
        EXPECT_EQ(frames, std::vector<Frame>{expected});
        // Only the leading 00 is garbage. A decoder that gave up on a partial header at a chunk
        // end would count more here, or lose the frame.
        EXPECT_EQ(decoder.Stats().garbageBytes, 1u);
        EXPECT_EQ(decoder.Pending(), 0u);
    }
    // The extreme case of splitting: every field of the frame, the two-byte length included, is
    // spread over separate calls.
    Decoder byteByByte;
    std::vector<Frame> frames;
    for (uint8_t b : wire) {
        auto got = byteByByte.Feed(&b, 1);
        frames.insert(frames.end(), got.begin(), got.end());
    }
    EXPECT_EQ(frames, std::vector<Frame>{expected});
}

TEST(BoxFrameCodec, DropsBadXorAndShortHeadersThenDecodesWhatFollows) {
    Bytes wire{0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x14, 0x3E};         // XOR should be 3F
    // A length of 2 cannot hold sequence, cmd and sub, so there is no frame here to skip over.
    const Bytes shortHeader{0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x02, 0x01, 0x21, 0x1F};  // L = 2
    const Bytes good1{0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x05, 0x21, 0x33, 0x1C};
    const Bytes good2{0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x14, 0x3F};
    wire.insert(wire.end(), shortHeader.begin(), shortHeader.end());
    wire.insert(wire.end(), good1.begin(), good1.end());
    wire.insert(wire.end(), good2.begin(), good2.end());

    Decoder decoder;
    const auto frames = decoder.Feed(wire);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], Request(5, 0x21, 0x33));
    EXPECT_EQ(frames[1], Request(1, 0x21, 0x14));
    // The two kinds of damage are counted apart. The frame with the wrong XOR is dropped whole and
    // adds nothing to garbageBytes, while the 9 bytes of the short header all count as garbage.
    // The byte total still covers everything fed in: 10 + 9 + 10 + 10 = 39.
    EXPECT_EQ(decoder.Stats().badXorFrames, 1u);
    EXPECT_EQ(decoder.Stats().garbageBytes, shortHeader.size());
    EXPECT_EQ(decoder.Stats().frames, 2u);
    EXPECT_EQ(decoder.Stats().bytes, wire.size());
}

// ---------------------------------------------------------------- simulator

class BoxSimulatorTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on a running
    // simulator.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed
    // connection is reported here and the caller still receives the null pointer.
    std::unique_ptr<Peer> Connect() {
        auto peer = Peer::Connect(sim.MainPort());
        EXPECT_NE(peer, nullptr);
        return peer;
    }

    // Peers are locals of the test body, so they are closed before the fixture destroys this
    // member. Handlers given to it outlive the body's locals and must not refer to them.
    BoxSimulator sim{EphemeralPorts()};
};

// The reply's cmd is the request's plus 0x40, so 21 becomes 61 and 40 becomes 80. A 40 09 request
// gets its first three data bytes echoed before the status; the case with just two data bytes gets
// the bare status instead.
TEST_F(BoxSimulatorTest, DefaultRepliesEchoSequenceAndCarryTheStatusLayout) {
    struct Case {
        Frame request;
        Frame reply;
    } cases[] = {
        // Box-level requests: a bare 32-bit status.
        {Request(0x01, 0x21, 0x14), boxsim::BoxFrame(0x01, 0x61, 0x14, {0, 0, 0, 0})},
        {Request(0x02, 0x25, 0x05, {0x01}), boxsim::BoxFrame(0x02, 0x65, 0x05, {0, 0, 0, 0})},
        {Request(0x03, 0x40, 0x01), boxsim::BoxFrame(0x03, 0x80, 0x01, {0, 0, 0, 0})},
        // Channel requests: op, ch, phys, then the status.
        {Request(0x04, 0x40, 0x09, {0x09, 0x02, 0x03, 0x05, 0x00}),
         boxsim::BoxFrame(0x04, 0x80, 0x09, {0x09, 0x02, 0x03, 0, 0, 0, 0})},
        {Request(0x05, 0x40, 0x09, {0x02, 0x01, 0x06}),
         boxsim::BoxFrame(0x05, 0x80, 0x09, {0x02, 0x01, 0x06, 0, 0, 0, 0})},
        {Request(0x06, 0x40, 0x09, {0x02, 0x01}), boxsim::BoxFrame(0x06, 0x80, 0x09, {0, 0, 0, 0})},
        // The system side answers from its own address.
        {Request(0xFF, 0x2C, 0x0A, {}, 0xF1), Frame{0xF8, 0xF1, 0xFF, 0x6C, 0x0A, {0, 0, 0, 0}}},
    };
    // All requests are written before any reply is read, so this also checks that requests queued
    // on one connection are answered in order.
    auto peer = Connect();
    for (const Case& c : cases)
        peer->Write(c.request);
    const auto& replies = peer->ReadFrames(std::size(cases));
    ASSERT_EQ(replies.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(replies[i], cases[i].reply) << "case " << i;
}

TEST_F(BoxSimulatorTest, HandlerFramesArriveInOrderAndNoFramesMeansSilence) {
    const Frame indication =
        boxsim::BoxFrame(0, 0x2B, 0x09, {0x08, 0x01, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0x04});
    const Frame message =
        boxsim::BoxFrame(0, 0x40, 0x09, {0x08, 0x01, 0x06, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0x3E});
    // Captures by value: the simulator keeps the handler after this test body and its local frames
    // are gone.
    sim.SetHandler(0x40, 0x09, [=](const Frame& request) {
        return std::vector<Frame>{boxsim::Reply(request, {0x08, 0x01, 0x06, 0, 0, 0, 0}), indication,
                                  message};
    });
    sim.SetHandler(0x21, 0x03, [](const Frame&) { return std::vector<Frame>{}; });

    auto peer = Connect();
    // Sent first on purpose: an answer to it would arrive ahead of the others and shift frames[0].
    peer->Write(Request(0x30, 0x21, 0x03));  // silent: nothing comes back for it
    peer->Write(Request(0x31, 0x40, 0x09, {0x08, 0x01, 0x06}));
    const auto& frames = peer->ReadFrames(3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], boxsim::BoxFrame(0x31, 0x80, 0x09, {0x08, 0x01, 0x06, 0, 0, 0, 0}));
    EXPECT_EQ(frames[1], indication);
    EXPECT_EQ(frames[2], message);
    EXPECT_EQ(peer->ReadOnce(200ms), -2) << "nothing more: the 21 03 request stays unanswered";

    // Removing the handler brings the built-in answer back.
    sim.ClearHandler(0x21, 0x03);
    peer->Write(Request(0x32, 0x21, 0x03));
    // Three frames were decoded before, so 4 waits for exactly the one new reply.
    ASSERT_EQ(peer->ReadFrames(4).size(), 4u);
    EXPECT_EQ(peer->decoded[3], boxsim::BoxFrame(0x32, 0x61, 0x03, {0, 0, 0, 0}));
}

// Each fault shapes the bytes of the answer to 21 14 with sequence 0x10. The
// expected bytes are written out by hand from the frame format.
struct FaultCase {
    const char* name;
    BoxSimulator::Faults faults;
    Bytes wire;
    // Frames the client decodes from the shaped answer, not counting the plain marker reply that
    // the test adds behind it.
    size_t frames;
    // Expected counters of the client's own decoder, not of the simulator, whose counters cover
    // the requests it receives.
    uint64_t garbage;
    uint64_t badXor;
};

// The answer to sequence 10 with a zero status: length 7 is 3 plus 4 data bytes, and
// F8^F0^07^10^61^14 = 6A. The stale frame below differs in the sequence, 0F, and so in its XOR,
// 75.
const Bytes kReply10{0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x07, 0x10, 0x61, 0x14, 0x00, 0x00, 0x00, 0x00, 0x6A};
const Bytes kStale0F{0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x07, 0x0F, 0x61, 0x14, 0x00, 0x00, 0x00, 0x00, 0x75};
// Chosen to tempt the decoder: it holds a 55 not followed by AA, and it ends in a 55 that sits
// right before the real 55 AA. All five bytes must count as garbage without costing the frame
// behind them.
const Bytes kGarbage{0x00, 0x55, 0x17, 0xFF, 0x55};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Lets a table entry set a few fields and keep the defaults for the rest. The lambdas passed in
// must have no captures, or they would not convert to this function pointer.
BoxSimulator::Faults With(void (*set)(BoxSimulator::Faults&)) {
    BoxSimulator::Faults faults;
    set(faults);
    return faults;
}

// Must stay below the byte constants it copies, since globals in one file are initialized in the
// order they are defined. In BadXor the last byte is 6A with all bits flipped, 95, so no frame
// decodes and one bad XOR is counted. In the combined case garbage goes before both the stale and
// the real frame, hence 2 * 5 = 10 garbage bytes.
const FaultCase kFaultCases[] = {
    {"None", {}, kReply10, 1, 0, 0},
    {"Split", With([](auto& f) {
         f.chunkSize = 4;
         f.chunkPause = 20ms;
     }),
     kReply10, 1, 0, 0},
    {"BadXor",
     With([](auto& f) { f.badXor = true; }),
     {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x07, 0x10, 0x61, 0x14, 0x00, 0x00, 0x00, 0x00, 0x95},
     0,
     0,
     1},
    {"Garbage", With([](auto& f) { f.garbage = kGarbage; }), Cat({kGarbage, kReply10}), 1, kGarbage.size(),
     0},
    {"Stale", With([](auto& f) { f.staleReply = true; }), Cat({kStale0F, kReply10}), 2, 0, 0},
    {"Duplicate", With([](auto& f) { f.duplicateReply = true; }), Cat({kReply10, kReply10}), 2, 0, 0},
    {"SplitStaleGarbage", With([](auto& f) {
         f.chunkSize = 3;
         f.chunkPause = 1ms;
         f.staleReply = true;
         f.garbage = kGarbage;
     }),
     Cat({kGarbage, kStale0F, kGarbage, kReply10}), 2, 2 * kGarbage.size(), 0},
};

// gtest finds this by argument lookup when it prints a parameter. Without it, test listings and
// failures would show a raw dump of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultShapes : public BoxSimulatorTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultShapes, AnswerBytesAreShapedAsConfigured) {
    const FaultCase& c = GetParam();
    auto peer = Connect();
    sim.SetFaults(c.faults);
    peer->Write(Request(0x10, 0x21, 0x14));
    // The request must be recorded before the faults are cleared, or its answer could come out
    // plain. A paused answer may still be going out at that moment, so the test also needs an
    // answer to keep the shape it started with.
    ASSERT_TRUE(sim.WaitForFrames(1, 5000ms));
    // A plain answer to a second request marks the end of the shaped one.
    sim.SetFaults({});
    peer->Write(Request(0x11, 0x21, 0x14));
    // Sequence 11 changes the XOR to 6B, so this tail cannot be mistaken for the answer to
    // sequence 10, not even for the second copy in the Duplicate case.
    const Bytes marker{0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x07, 0x11, 0x61, 0x14, 0x00, 0x00, 0x00, 0x00, 0x6B};
    ASSERT_TRUE(peer->ReadUntilTail(marker));

    const Bytes shaped(peer->bytes.begin(), peer->bytes.end() - static_cast<std::ptrdiff_t>(marker.size()));
    EXPECT_EQ(shaped, c.wire);
    EXPECT_EQ(peer->decoded.size(), c.frames + 1);
    EXPECT_EQ(peer->decoder.Stats().garbageBytes, c.garbage);
    EXPECT_EQ(peer->decoder.Stats().badXorFrames, c.badXor);
    if (c.faults.chunkSize != 0) {
        size_t reads = 0;
        // Counts the reads it took to cover the shaped bytes. Had the 14 bytes come in one read,
        // the loop would stop at 1. TCP may merge some of the pieces, so the check asks for at
        // least two reads and not for an exact number.
        for (size_t got = 0; got < shaped.size() && reads < peer->readSizes.size(); ++reads)
            got += peer->readSizes[reads];
        EXPECT_GE(reads, 2u) << "the answer came in one piece";
    }
}

INSTANTIATE_TEST_SUITE_P(BoxSimulator, FaultShapes, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoxSimulatorTest, SilenceRecordsButNeverAnswersUntilLifted) {
    auto peer = Connect();
    sim.SetFaults(With([](auto& f) { f.silence = true; }));
    peer->Write(Request(0x20, 0x21, 0x14));
    // Shows that a silenced request is still recorded, and makes sure the silence was in force
    // when it arrived.
    ASSERT_TRUE(sim.WaitForFrames(1, 5000ms));
    EXPECT_EQ(peer->ReadOnce(300ms), -2);

    sim.SetFaults({});
    peer->Write(Request(0x21, 0x21, 0x14));
    ASSERT_EQ(peer->ReadFrames(1).size(), 1u);
    // The first frame ever received belongs to the second request, so the silenced one was dropped
    // and not merely held back until the silence was lifted.
    EXPECT_EQ(peer->decoded[0].seq, 0x21);
    EXPECT_EQ(sim.Received().size(), 2u);
}

TEST_F(BoxSimulatorTest, DelayHoldsTheAnswerButNotPushedFrames) {
    auto peer = Connect();
    // Send needs an accepted connection, and a finished connect() does not yet promise one.
    ASSERT_TRUE(sim.WaitConnected(5000ms));
    sim.SetFaults(With([](auto& f) { f.delay = 300ms; }));
    // Taken before the write, so the measured time cannot be shorter than the delay itself and the
    // lower bound further down holds on a slow machine too.
    const auto sent = std::chrono::steady_clock::now();
    peer->Write(Request(0x22, 0x21, 0x14));
    // Once the request is recorded its answer is already pending, so the event sent next really
    // has to overtake it.
    ASSERT_TRUE(sim.WaitForFrames(1, 5000ms));
    const Frame event = boxsim::BoxFrame(0, 0x21, 0x00, {0x08, 0x01});
    ASSERT_TRUE(sim.Send(event));

    const auto& frames = peer->ReadFrames(2);
    const auto elapsed = std::chrono::steady_clock::now() - sent;
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], event);
    EXPECT_EQ(frames[1].seq, 0x22);
    EXPECT_GE(elapsed, 300ms);
}

// A box that stops reading its link: the peer's writes fill the socket and
// then wait, an answer already due still goes out, and once the time is up
// the box reads again by itself and serves every request in order.
TEST_F(BoxSimulatorTest, StoppedReadingFillsThePeersSocketThenServesEveryRequestInOrder) {
    auto peer = Connect();
    // A small send buffer makes the socket fill after fewer requests.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(peer->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    sim.SetFaults(With([](auto& f) { f.delay = 300ms; }));
    peer->Write(Request(0, 0x21, 0x14));
    // The order matters: request 0 must be recorded with the delay in force, so that its answer is
    // still due when the faults are cleared and the reading stops.
    ASSERT_TRUE(sim.WaitForFrames(1, 5000ms));
    sim.SetFaults({});
    sim.StopReadingFor(10s);

    // Starts at 1 because request 0 is already sent. The count doubles as the next sequence
    // number, which wraps after 255.
    size_t requests = 1;
    Bytes unsent;  // the tail of a request the socket took only part of
    for (;;) {
        // Bounds the loop at about 2 MB of 10-byte requests in case the simulator goes on reading.
        ASSERT_LT(requests, 200000u) << "the socket never filled";
        const Bytes frame = boxsim::Encode(Request(static_cast<uint8_t>(requests), 0x21, 0x14));
        const ssize_t n = ::send(peer->Fd(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
            break;
        }
        // A request taken in part counts as sent, because its tail is written later. Dropping that
        // tail would leave a broken frame in the stream and one reply too few.
        ++requests;
        if (static_cast<size_t>(n) < frame.size()) {
            unsent.assign(frame.begin() + n, frame.end());
            break;
        }
    }
    ASSERT_EQ(peer->ReadFrames(1).size(), 1u) << "the answer due meanwhile";
    EXPECT_EQ(peer->decoded[0].seq, 0);
    // Just request 0 was read. The others are waiting in the socket buffers.
    EXPECT_EQ(sim.Received().size(), 1u) << "read while stopped";

    // Replaces the 10 s stop with a short one. The blocking write below then waits until the box
    // reads again and makes room, with no further call from the test.
    sim.StopReadingFor(200ms);
    if (!unsent.empty())
        peer->Write(unsent);
    const auto& replies = peer->ReadFrames(requests, 10s);
    ASSERT_EQ(replies.size(), requests);
    for (size_t i = 0; i < requests; ++i)
        ASSERT_EQ(replies[i].seq, static_cast<uint8_t>(i)) << "reply " << i;
    EXPECT_EQ(sim.Received().size(), requests);
}

// During a stop the box can be let read a given number of bytes: it reads
// exactly those, serves the frames they complete, and reads nothing more
// until the stop ends.
TEST_F(BoxSimulatorTest, ABoxStoppedFromReadingReadsTheBytesItIsLetReadAndNoMore) {
    auto peer = Connect();
    sim.StopReadingFor(10s);
    Bytes stream;
    for (uint8_t n = 0; n < 10; ++n) {
        const Bytes frame = boxsim::Encode(Request(n, 0x21, 0x14));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    peer->Write(stream);
    const size_t frameBytes = stream.size() / 10;
    // Three frames and part of the fourth.
    sim.ReadBytesDuringStop(3 * frameBytes + 2);
    ASSERT_EQ(peer->ReadFrames(3).size(), 3u);
    std::this_thread::sleep_for(200ms);  // time to read more, were it let
    EXPECT_EQ(sim.Received().size(), 3u);
    // The byte counter shows that the allowance was used up exactly, including the two bytes that
    // complete no frame.
    EXPECT_EQ(sim.Stats().bytes, 3 * frameBytes + 2);

    // A stop of zero length ends the current one. The fourth frame can complete only if the two
    // bytes read earlier were kept, so ten frames in all also proves that nothing was lost at the
    // pause.
    sim.StopReadingFor(0ms);
    ASSERT_EQ(peer->ReadFrames(10).size(), 10u);
    EXPECT_EQ(sim.Received().size(), 10u);
}

struct DisconnectCase {
    const char* name;
    BoxSimulator::Disconnect how;
    ssize_t read;  // what the client's recv gives
    int error;     // errno when read is -1
};

void PrintTo(const DisconnectCase& c, std::ostream* os) {
    *os << c.name;
}

class DisconnectFaults : public BoxSimulatorTest, public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(DisconnectFaults, ActOnceAfterTheNextRequestThenANewConnectionIsServed) {
    const DisconnectCase& c = GetParam();
    auto first = Connect();
    BoxSimulator::Faults faults;
    // Armed before the request is written, so it acts on that one. The check on GetFaults below
    // shows that the fault clears itself after use.
    faults.disconnectAfterNextRequest = c.how;
    sim.SetFaults(faults);
    first->Write(Request(0x40, 0x21, 0x14));
    EXPECT_EQ(first->ReadOnce(5000ms), c.read);
    if (c.read < 0) {
        EXPECT_EQ(first->lastErrno, c.error) << std::strerror(first->lastErrno);
    }
    EXPECT_TRUE(first->bytes.empty()) << "the request is not answered";
    EXPECT_EQ(sim.GetFaults().disconnectAfterNextRequest, BoxSimulator::Disconnect::None);
    // Closes the client's end of the dead connection before the next one is opened.
    first.reset();

    auto second = Connect();
    second->Write(Request(0x41, 0x21, 0x14));
    ASSERT_EQ(second->ReadFrames(1).size(), 1u);
    EXPECT_EQ(second->decoded[0].seq, 0x41);
    // The request that triggered the disconnect is recorded although it got no answer, and the
    // record carries on across connections.
    EXPECT_EQ(sim.Received(), (std::vector<Frame>{Request(0x40, 0x21, 0x14), Request(0x41, 0x21, 0x14)}));
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores. A reset reaches the client as read error ECONNRESET, an orderly close as end of
// stream.
INSTANTIATE_TEST_SUITE_P(BoxSimulator, DisconnectFaults,
                         ::testing::Values(DisconnectCase{"Reset", BoxSimulator::Disconnect::Reset, -1,
                                                          ECONNRESET},
                                           DisconnectCase{"Close", BoxSimulator::Disconnect::Close, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoxSimulatorTest, RecordsExactlyWhatArrivesAcrossConnectionsAndCountsTheRest) {
    const Frame f1 = Request(0x01, 0x21, 0x14);
    const Frame f2 =
        Request(0x02, 0x40, 0x09, {0x08, 0x01, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x7E, 0x01});
    const Frame f3 = Request(0x03, 0x2C, 0x0A, {}, 0xF1);
    // The XOR of these bytes would be 28, so the final 00 makes the frame bad.
    const Bytes badXor{0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x07, 0x21, 0x05, 0x00};
    const Bytes junk{0x13, 0x37, 0x55, 0x00};
    size_t sentBytes = 0;
    {
        auto a = Connect();
        a->Write(f1);
        a->Write(f2);
        // Waiting for the replies before the Peer goes out of scope makes sure both requests were
        // handled before the connection closes.
        ASSERT_EQ(a->ReadFrames(2).size(), 2u);
        sentBytes += boxsim::Encode(f1).size() + boxsim::Encode(f2).size();
    }
    {
        auto b = Connect();
        b->Write(junk);
        b->Write(badXor);
        b->Write(f3);
        ASSERT_EQ(b->ReadFrames(1).size(), 1u);
        sentBytes += junk.size() + badXor.size() + boxsim::Encode(f3).size();
    }
    EXPECT_EQ(sim.Received(), (std::vector<Frame>{f1, f2, f3}));
    EXPECT_EQ(sim.Received(BoxSimulator::Link::Main).size(), 3u);
    EXPECT_TRUE(sim.Received(BoxSimulator::Link::Probe).empty());
    const auto stats = sim.Stats();
    EXPECT_EQ(stats.frames, 3u);
    EXPECT_EQ(stats.badXorFrames, 1u);
    EXPECT_EQ(stats.garbageBytes, junk.size());
    // The byte count includes what was thrown away: 10 + 21 on the first connection and 4 + 10 +
    // 10 on the second, 55 in all.
    EXPECT_EQ(stats.bytes, sentBytes);
    EXPECT_EQ(stats.connections, 2u);

    sim.ClearReceived();
    EXPECT_TRUE(sim.Received().empty());
    // WaitForFrames goes by the recorded list and not by the running total in the counters, so
    // after a clear it waits for new frames.
    EXPECT_FALSE(sim.WaitForFrames(1, 50ms));
}

TEST_F(BoxSimulatorTest, SendReachesTheConnectedPeer) {
    EXPECT_FALSE(sim.Send(boxsim::BoxFrame(0, 0x2B, 0x09))) << "nobody connected";
    auto peer = Connect();
    ASSERT_TRUE(sim.WaitConnected(5000ms));
    const Frame indication = boxsim::BoxFrame(0x00, 0x2B, 0x09, {0x08, 0x02, 0x06});
    ASSERT_TRUE(sim.Send(indication));
    // SendRaw puts the bytes on the stream without framing them: here a stray 00, which the client
    // counts as garbage, and then a hand-made reply without data.
    ASSERT_TRUE(sim.SendRaw({0x00, 0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7F}));
    const auto& frames = peer->ReadFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], indication);
    EXPECT_EQ(frames[1], boxsim::BoxFrame(0x01, 0x61, 0x14));
    EXPECT_EQ(peer->decoder.Stats().garbageBytes, 1u);
    // The record holds what the box receives; frames it sends do not show up in it.
    EXPECT_TRUE(sim.Received().empty());
}

TEST_F(BoxSimulatorTest, ServesASocketpairWithTheSameHandlersAndFaults) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The simulator takes over this end of the pair, and the test does not close it. The other end
    // belongs to the Peer.
    ASSERT_TRUE(sim.ServeFd(fds[0]));
    Peer peer(fds[1]);
    sim.SetHandler(0x21, 0x33, [](const Frame& request) {
        return std::vector<Frame>{boxsim::Reply(request, {0x03, 'A', 'B', 'C'})};
    });

    peer.Write(Bytes{0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x05, 0x21, 0x33, 0x1C});
    ASSERT_EQ(peer.ReadFrames(1).size(), 1u);
    EXPECT_EQ(peer.decoded[0], boxsim::BoxFrame(0x05, 0x61, 0x33, {0x03, 'A', 'B', 'C'}));
    ASSERT_TRUE(sim.WaitConnected(5000ms));
    ASSERT_TRUE(sim.Send(boxsim::BoxFrame(0, 0x21, 0x00, {0x08, 0x01})));
    // The pushed frame is the second in all, after the handler's reply.
    ASSERT_EQ(peer.ReadFrames(2).size(), 2u);
    EXPECT_EQ(sim.Received(BoxSimulator::Link::Fd).size(), 1u);

    // On a stream that is not TCP a reset ends it like a close.
    BoxSimulator::Faults faults;
    faults.disconnectAfterNextRequest = BoxSimulator::Disconnect::Reset;
    sim.SetFaults(faults);
    peer.Write(Request(0x06, 0x21, 0x14));
    EXPECT_EQ(peer.ReadOnce(5000ms), 0);
}

TEST_F(BoxSimulatorTest, ServesAPtyMasterForASerialPeer) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process. The
    // slave can be opened only after grantpt and unlockpt.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);  // as a serial port is used: no echo, no line editing
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
    ASSERT_TRUE(sim.ServeFd(master));

    Peer peer(slave);
    const Bytes request{0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x14, 0x3F};
    // Plain write instead of Peer::Write, because send fails on a descriptor that is not a socket.
    // Reading through the Peer works, since it uses poll and read.
    ASSERT_EQ(::write(slave, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ASSERT_EQ(peer.ReadFrames(1).size(), 1u);
    EXPECT_EQ(peer.decoded[0], boxsim::BoxFrame(0x01, 0x61, 0x14, {0, 0, 0, 0}));
    EXPECT_EQ(sim.Received(BoxSimulator::Link::Fd), std::vector<Frame>{Request(0x01, 0x21, 0x14)});
}

TEST(BoxSimulatorPorts, ListensOnTheBoxPortsAndServesBothAtOnceAcrossRestarts) {
    // Default options, so this test needs ports 22488 and 22400 to be free on the machine.
    BoxSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    EXPECT_EQ(sim.MainPort(), 22488);
    EXPECT_EQ(sim.ProbePort(), 22400);

    auto main = Peer::Connect(22488);
    auto probe = Peer::Connect(22400);
    ASSERT_TRUE(main && probe);
    // The diagnosis-mode query as the probe connection sends it.
    probe->Write(Bytes{0x55, 0xAA, 0xF1, 0xF8, 0x00, 0x03, 0x05, 0x2C, 0x2F, 0x0C});
    main->Write(Request(0x06, 0x21, 0x14));
    ASSERT_EQ(probe->ReadFrames(1).size(), 1u);
    ASSERT_EQ(main->ReadFrames(1).size(), 1u);
    EXPECT_EQ(probe->decoded[0], (Frame{0xF8, 0xF1, 0x05, 0x6C, 0x2F, {0, 0, 0, 0}}));
    EXPECT_EQ(main->decoded[0].seq, 0x06);
    EXPECT_EQ(sim.Received(BoxSimulator::Link::Probe),
              std::vector<Frame>{Request(0x05, 0x2C, 0x2F, {}, 0xF1)});

    // Stop hangs up on the peers; a new start gets the fixed ports back.
    sim.Stop();
    EXPECT_EQ(main->ReadOnce(5000ms), 0);
    // The first run's peers are still open here, so the second start must bind its ports while the
    // old connections are winding down.
    ASSERT_TRUE(sim.Start(&error)) << error;
    auto again = Peer::Connect(22488);
    ASSERT_TRUE(again);
    again->Write(Request(0x07, 0x21, 0x14));
    ASSERT_EQ(again->ReadFrames(1).size(), 1u);
}

// The directory iterator's own descriptor is counted too. It adds the same to each call, so
// comparing two results is still exact.
size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST(BoxSimulatorPorts, StopReleasesEveryDescriptor) {
    // Taken before anything is opened. The inner block destroys the peers and the simulator before
    // the second count, so a difference would be a descriptor left behind.
    const size_t before = OpenDescriptors();
    {
        BoxSimulator sim(EphemeralPorts());
        ASSERT_TRUE(sim.Start());
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ASSERT_TRUE(sim.ServeFd(fds[0]));
        Peer local(fds[1]);
        auto tcp = Peer::Connect(sim.MainPort());
        ASSERT_TRUE(tcp);
        tcp->Write(Request(0x01, 0x21, 0x14));
        local.Write(Request(0x02, 0x21, 0x14));
        ASSERT_EQ(tcp->ReadFrames(1).size(), 1u);
        ASSERT_EQ(local.ReadFrames(1).size(), 1u);
        // Both replies were read first, so both streams are known to be in service when Stop has
        // to end them.
        sim.Stop();  // with both peers still connected
        EXPECT_EQ(tcp->ReadOnce(5000ms), 0);
        EXPECT_EQ(local.ReadOnce(5000ms), 0);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(BoxSimulatorPorts, RefusesAnythingButLoopback) {
    struct Case {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},  {"127.42.0.9", true},     {"::1", true},
        {"0.0.0.0", false},   {"192.168.100.1", false}, {"::", false},
        {"128.0.0.1", false}, {"localhost", false},     {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BoxSimulator::IsLoopbackAddress(c.address), c.loopback) << c.address;

    BoxSimulator::Options options = EphemeralPorts();
    options.address = "0.0.0.0";
    BoxSimulator sim(options);
    std::string error;
    // The refusal comes from Start, not from the constructor, and the error text must name the
    // offending address.
    EXPECT_FALSE(sim.Start(&error));
    EXPECT_NE(error.find("0.0.0.0"), std::string::npos) << error;
    EXPECT_FALSE(sim.IsRunning());
}

// ---------------------------------------------------------------- the program

uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Returns the child's pid, or -1 if it could not be started. The caller must pass the pid to
// ExitStatus, which reaps the child.
pid_t Spawn(std::vector<std::string> args) {
    // Must come before argv is filled: inserting at the front moves the strings and would leave
    // pointers to their old storage.
    args.insert(args.begin(), BOXSIM_PROGRAM_PATH);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The path is used as it is, with no PATH search, and the child gets the test's own
    // environment.
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// A connection to a program that was just started, once it listens on the
// port (up to 5 s); null when it never does.
std::unique_ptr<Peer> ConnectOnceListening(uint16_t port) {
    std::unique_ptr<Peer> peer;
    for (int i = 0; i < 500 && !peer; ++i) {
        peer = Peer::Connect(port);
        if (!peer)
            std::this_thread::sleep_for(10ms);  // the program is still starting
    }
    return peer;
}

// Blocks until the child ends. Death by a signal gives 128 plus its number, so a program that
// SIGTERM simply killed would give 143 and not the 0 the tests expect.
int ExitStatus(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(BoxSimulatorProgram, ServesUntilSigtermAndRefusesOtherAddresses) {
    const pid_t refused = Spawn({"--listen", "192.168.100.1"});
    ASSERT_GT(refused, 0);
    EXPECT_EQ(ExitStatus(refused), 1);

    const uint16_t port = FreePort();
    const uint16_t probePort = FreePort();
    const pid_t pid = Spawn({"--listen", "127.0.0.1", "--port", std::to_string(port), "--probe-port",
                             std::to_string(probePort), "--verbose"});
    ASSERT_GT(pid, 0);
    std::unique_ptr<Peer> peer = ConnectOnceListening(port);
    ASSERT_TRUE(peer) << "boxsim did not start listening";
    peer->Write(Request(0x09, 0x21, 0x14));
    ASSERT_EQ(peer->ReadFrames(1).size(), 1u);
    // The program serves the box model: 21 14 reports the box's mode (1).
    EXPECT_EQ(peer->decoded[0], boxsim::BoxFrame(0x09, 0x61, 0x14, {0x01}));

    // The peer is still connected, so the program has to shut down with a client attached; the
    // read below then sees an orderly end of stream.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(ExitStatus(pid), 0);
    EXPECT_EQ(peer->ReadOnce(5000ms), 0);
}

// A box of another firmware: the identity answer 80 01 carries the version
// the program was given (data bytes 11 to 16).
TEST(BoxSimulatorProgram, ReportsTheFirmwareVersionItIsGiven) {
    const pid_t refused = Spawn({"--listen", "127.0.0.1", "--firmware-version", ""});
    ASSERT_GT(refused, 0);
    // A rejected option value ends the program with 2, while the refused listening address in the
    // test above gives 1.
    EXPECT_EQ(ExitStatus(refused), 2);

    const uint16_t port = FreePort();
    const pid_t pid = Spawn({"--listen", "127.0.0.1", "--port", std::to_string(port), "--probe-port",
                             std::to_string(FreePort()), "--firmware-version", "V24.01"});
    ASSERT_GT(pid, 0);
    std::unique_ptr<Peer> peer = ConnectOnceListening(port);
    ASSERT_TRUE(peer) << "boxsim did not start listening";
    peer->Write(Request(0x03, 0x40, 0x01));
    ASSERT_EQ(peer->ReadFrames(1).size(), 1u);
    const Frame& reply = peer->decoded[0];
    EXPECT_EQ(reply.cmd, 0x80);
    // Fatal on purpose: the range below ends at index 17, and a shorter reply would send the
    // iterators past its end.
    ASSERT_GE(reply.data.size(), 17u);
    EXPECT_EQ(std::string(reply.data.begin() + 11, reply.data.begin() + 17), "V24.01");

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(ExitStatus(pid), 0);
}

}  // namespace
