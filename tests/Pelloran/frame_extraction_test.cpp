// Cutting frames out of the received byte stream, and the session's frame
// store that waiting tasks take their replies from.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Kestrune/connection/DeviceConnection.h"
#include "Kestrune/session/BoxFrame.h"
#include "Kestrune/session/Session.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kestrune::BoxFrame;

// Frames written out in the device manager's frame description.
const Bytes kSerialInfo = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x33, 0x18};
// The last byte is the XOR of everything after the sync pair 55 AA: F0 ^ F8 ^ 00 ^ 03 ^ 00 ^ 21 ^
// 03 = 29. Bytes 4 and 5 count the serial, command, sub-command and data, so a whole frame is that
// count plus 7, here 3 + 7 = 10 bytes.
const Bytes kIdentity = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x00, 0x21, 0x03, 0x29};
// Two data bytes, 01 10, raise the count to 5 and the frame to 12 bytes.
const Bytes kVoltage = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x05, 0x05, 0x40, 0x04, 0x01, 0x10, 0x5D};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A reply frame from the box to the PC; the XOR computed here, independently.
Bytes Reply(uint8_t serial, uint8_t cmd, uint8_t sub, const Bytes& data = {}) {
    // The count goes out high byte first in two bytes, so data may hold at most 65532 bytes before
    // it wraps.
    const std::size_t len = data.size() + 3;
    Bytes f = {0x55,   0xAA, 0xF8, 0xF0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
               serial, cmd,  sub};
    f.insert(f.end(), data.begin(), data.end());
    uint8_t x = 0;
    // Starts behind the sync pair, which the XOR leaves out. Reply(0x02, 0x61, 0x05) gives F8 ^ F0
    // ^ 00 ^ 03 ^ 02 ^ 61 ^ 05 = 6D.
    for (std::size_t i = 2; i < f.size(); ++i)
        x = static_cast<uint8_t>(x ^ f[i]);
    f.push_back(x);
    return f;
}

struct CutCase {
    const char* name;
    std::vector<Bytes> reads;   // pieces as they arrive
    std::vector<Bytes> frames;  // frames cut, in order, after every read
    std::size_t leftOver;       // bytes left in the buffer at the end
};

class CutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutTest, CutsExactlyTheCompleteFrames) {
    const CutCase& c = GetParam();
    // Kept across the reads, so a frame split between two pieces can be completed by the later
    // one.
    Bytes buffer;
    std::vector<Bytes> cut;
    for (const Bytes& piece : c.reads) {
        buffer.insert(buffer.end(), piece.begin(), piece.end());
        BoxFrame frame;
        // Drains the buffer after each piece, since one read may complete several frames; cutFrame
        // removes what it consumed, which the leftOver check relies on.
        while (kestrune::cutFrame(buffer, frame))
            cut.push_back(frame.bytes());
    }
    EXPECT_EQ(cut, c.frames);
    EXPECT_EQ(buffer.size(), c.leftOver);
}

// The count 0x23FA is 9210, and the 7 bytes around it make 9217. A cutter that waited for them all
// would never hand out the frame appended behind.
Bytes Oversized() {
    // A sync pair announcing 9217 bytes, then a real frame inside what it claims.
    return {0x55, 0xAA, 0xF8, 0xF0, 0x23, 0xFA, 0x01, 0x61, 0x14};
}

// In brokenXorSkipped the final 18 of kSerialInfo becomes 00, so only the frame behind it may come
// out. incompleteFrameWaits must keep its 11 bytes for a later read, while the 11 bytes of
// garbageAloneIsDropped, which contain no 55, must all go.
INSTANTIATE_TEST_SUITE_P(
    Table, CutTest,
    ::testing::Values(
        CutCase{"whole", {kSerialInfo}, {kSerialInfo}, 0},
        CutCase{"splitOverTwoReads",
                {Bytes(kVoltage.begin(), kVoltage.begin() + 7), Bytes(kVoltage.begin() + 7, kVoltage.end())},
                {kVoltage},
                0},
        CutCase{"splitInsideTheSyncPair",
                {{0x55}, Bytes(kIdentity.begin() + 1, kIdentity.end())},
                {kIdentity},
                0},
        CutCase{"twoFramesInOneRead", {Cat({kSerialInfo, kIdentity})}, {kSerialInfo, kIdentity}, 0},
        CutCase{"garbageInFront", {Cat({{0x00, 0x13, 0xAA, 0x55, 0x00}, kIdentity})}, {kIdentity}, 0},
        CutCase{"brokenXorSkipped",
                {Cat({Bytes(kSerialInfo.begin(), kSerialInfo.end() - 1), {0x00}, kIdentity})},
                {kIdentity},
                0},
        CutCase{"oversizedLengthIsNoFrame", {Cat({Oversized(), kVoltage})}, {kVoltage}, 0},
        CutCase{
            "incompleteFrameWaits", {Bytes(kVoltage.begin(), kVoltage.end() - 1)}, {}, kVoltage.size() - 1},
        CutCase{"garbageAloneIsDropped",
                {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}},
                {},
                0}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// A connection whose reads hand out prepared pieces.
class FakeConnection : public kestrune::DeviceConnection {
public:
    // The queue is borrowed, not owned: it must outlive the connection, and the test can add
    // pieces after the session has been built.
    explicit FakeConnection(std::deque<Bytes>* pieces) : m_Pieces(pieces) {}
    bool Connect() override {
        m_Connected = true;
        return true;
    }
    void Close() override { m_Connected = false; }
    int writeData(const uint8_t*, int count, bool) override { return count; }
    int readData(uint8_t* buffer, int size) override {
        if (m_Pieces->empty())
            return 0;
        // Each call hands out at most one piece. The piece leaves the queue whole, so whatever
        // exceeds size is lost, not kept for the next read.
        Bytes piece = m_Pieces->front();
        m_Pieces->pop_front();
        const int n = std::min<int>(size, static_cast<int>(piece.size()));
        std::copy(piece.begin(), piece.begin() + n, buffer);
        return n;
    }
    int type() const override { return kestrune::kConnectionNetwork; }

private:
    std::deque<Bytes>* m_Pieces;
};

class FrameStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Session = std::make_shared<kestrune::Session>(std::make_unique<FakeConnection>(&m_Pieces));
        ASSERT_TRUE(m_Session->connect());
    }
    // One pass of the session loop over the bytes: read, then store every frame.
    void Deliver(const Bytes& bytes) {
        m_Pieces.push_back(bytes);
        // A failed assertion here leaves only Deliver; the calling test carries on.
        ASSERT_GT(m_Session->readData(), 0);
        // parseFrame returns 0 for each frame it stores, so the loop ends once the buffer yields
        // no further complete frame.
        while (m_Session->parseFrame() == 0) {
        }
    }

    std::deque<Bytes> m_Pieces;
    // Declared after m_Pieces so that it is destroyed first, while the queue its connection points
    // to still exists.
    std::shared_ptr<kestrune::Session> m_Session;
};

TEST_F(FrameStoreTest, AStoredReplyOfAnotherCommandDoesNotAnswerAWait) {
    Deliver(Reply(0x07, 0x61, 0x03, {0x00, 0x01, 0x41}));
    BoxFrame frame;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_Session->waitFrame(frame, 0x61, 0x33, 150), -1);
    // The full 150 ms must pass: the stored 61 03 frame may neither satisfy the wait for 61 33 nor
    // end it early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_TRUE(frame.empty());
    ASSERT_EQ(m_Session->waitFrame(frame, 0x61, 0x03, 0), 0);  // already there: no wait needed
    EXPECT_EQ(frame.bytes(), Reply(0x07, 0x61, 0x03, {0x00, 0x01, 0x41}));
    // A successful wait takes its frame out of the store, so nothing is left.
    EXPECT_FALSE(m_Session->hasPendingData());
}

TEST_F(FrameStoreTest, ANewerFrameOfTheSameSerialReplacesTheStoredOne) {
    Deliver(Cat({Reply(0x09, 0x61, 0x14, {0x01}), Reply(0x09, 0x61, 0x14, {0x02})}));
    BoxFrame frame;
    ASSERT_EQ(m_Session->waitFrame(frame, 0x61, 0x14, 100), 0);
    // Starts at a value neither reply carries, so the check below cannot pass by accident.
    int mode = -1;
    ASSERT_TRUE(kestrune::readReplyStatus(frame, mode));
    EXPECT_EQ(mode, 2);
    // Shows that the first frame was replaced, not queued behind the second.
    EXPECT_EQ(m_Session->waitFrame(frame, 0x61, 0x14, 0), -1);
}

TEST_F(FrameStoreTest, EveryFrameOfOneReadIsStoredInThatPass) {
    // Different serials keep the two replies from replacing each other. The trailing 55 AA begins
    // an unfinished frame, which must not hold back the complete ones.
    Deliver(Cat({Reply(0x01, 0x61, 0x33, {0x02, 'A', 'B'}), Reply(0x02, 0x61, 0x05), {0x55, 0xAA}}));
    BoxFrame frame;
    // Asks for the later frame first: replies are found by command, not by order of arrival.
    EXPECT_EQ(m_Session->waitFrame(frame, 0x61, 0x05, 0), 0);
    EXPECT_EQ(m_Session->waitFrame(frame, 0x61, 0x33, 0), 0);
    std::string text;
    ASSERT_TRUE(kestrune::readReplyText(frame, text));
    // The leading data byte 02 is not part of the text.
    EXPECT_EQ(text, "AB");
}

}  // namespace
