// How a 05.00 device cuts the received byte stream into box frames and
// routes them: fed chunk by chunk as a transport hands them over, without a
// transport of its own.
#include <gtest/gtest.h>

#include "passthru0500/device/GenericDevice.h"
#include "tests/Pelloran32_5.0/DeviceTestSupport.h"

namespace {

using namespace devicetest;
using Delivery = RecordingTable::Delivery;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Half-open range with no bounds check, so callers keep from <= to <= bytes.size(). Slice(kA, 0,
// 5) and Slice(kA, 5, kA.size()) together give back kA with no byte lost or repeated.
Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// Channel traffic (80 09 ...), told apart by their data.
const Bytes kA = BoxBytes(0x80, 0x09, {0x08, 0x00, 0x06, 0xA1});
// Differs from kA in one data byte, so a swapped or repeated delivery fails the comparison.
const Bytes kB = BoxBytes(0x80, 0x09, {0x08, 0x00, 0x06, 0xB2});
// A data byte 0x55 at index 10.
const Bytes kC = BoxBytes(0x80, 0x09, {0x08, 0x55, 0x06});
const Bytes kEnd = BoxBytes(0x80, 0x09, {0x5E});

Bytes BadChecksum(Bytes frame) {
    // Flipping all eight bits guarantees a value different from the right one. The frame is taken
    // by value, so the shared constants stay intact.
    frame.back() ^= 0xFF;
    return frame;
}

struct Case {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Each entry is one OnReceive call; where the stream is cut is what a case varies.
    std::vector<Bytes> chunks;
    // Leaves out kEnd, which the test body sends and expects by itself.
    std::vector<Bytes> expected;
};

class FrameReassembly : public ::testing::TestWithParam<Case> {
protected:
    Home m_Home{kNoTransportSettings};
};

TEST_P(FrameReassembly, FindsTheFramesOfTheStream) {
    // The cases rest on these two bytes: LastByteAlone needs a final chunk that does not look like
    // a sync start, and the kC case cuts at index 10 so that its second chunk does begin with
    // 0x55.
    ASSERT_NE(kA.back(), 0x55);
    ASSERT_EQ(kC[10], 0x55);
    // Declared before the device, so it is destroyed after it and the attached pointer stays valid
    // for the device's whole life.
    RecordingTable table;
    pelloran50::GenericDevice device;
    device.AttachChannelTable(&table);
    for (const Bytes& chunk : GetParam().chunks)
        device.OnReceive(chunk.data(), static_cast<uint16_t>(chunk.size()));
    // A whole frame after the case marks its end.
    device.OnReceive(kEnd.data(), static_cast<uint16_t>(kEnd.size()));

    std::vector<Delivery> expected;
    for (const Bytes& frame : GetParam().expected)
        expected.push_back({'R', frame});
    expected.push_back({'R', kEnd});
    // The count includes kEnd: TwoFramesInOneChunkInOrder waits for three deliveries. A wrongly
    // cut channel frame would sit ahead of kEnd and break the comparison below.
    ASSERT_TRUE(table.WaitForDeliveries(expected.size()));
    EXPECT_EQ(table.Deliveries(), expected);
    // Skipped or damaged bytes must not turn up as command replies either.
    EXPECT_EQ(device.Deal().DroppedReplies(), 0u);
}

// In OversizedLengthIsSkipped the length bytes FF FF announce 65535 bytes that never come; the
// device must resume its search inside the bytes it already holds to find kA, not wait for the
// rest.
INSTANTIATE_TEST_SUITE_P(
    Chunks, FrameReassembly,
    ::testing::Values(
        Case{"TwoFramesInOneChunkInOrder", {Cat({kA, kB})}, {kA, kB}},
        Case{"FrameSplitOverTwoChunks", {Slice(kA, 0, 5), Slice(kA, 5, kA.size())}, {kA}},
        Case{"LastByteAlone", {Slice(kA, 0, kA.size() - 1), Slice(kA, kA.size() - 1, kA.size())}, {kA}},
        Case{"ContinuationStartingWith55KeepsThePendingFrame",
             {Slice(kC, 0, 10), Slice(kC, 10, kC.size()), kB},
             {kC, kB}},
        Case{"FrameInByteSizedChunks", {{0x55}, {0xAA}, Slice(kA, 2, 6), Slice(kA, 6, kA.size())}, {kA}},
        Case{"BytesBeforeTheSyncAreSkipped", {Cat({{0x01, 0x02, 0xAA, 0x55, 0x00}, kA})}, {kA}},
        Case{"DoubleSyncStartsAtTheSecond55", {Cat({{0x55}, kA})}, {kA}},
        Case{"BadChecksumDroppedNextFrameFound", {Cat({BadChecksum(kA), kB})}, {kB}},
        Case{"BadChecksumSplitThenGoodFrame",
             {Slice(BadChecksum(kA), 0, 4), Cat({Slice(BadChecksum(kA), 4, kA.size()), kB})},
             {kB}},
        Case{"ZeroLengthHeaderIsSkipped", {Cat({{0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x00}, kA}), kB}, {kA, kB}},
        Case{"OversizedLengthIsSkipped", {Cat({{0x55, 0xAA, 0xF8, 0xF0, 0xFF, 0xFF, 0x01}, kA})}, {kA}},
        Case{"HeaderSplitFromItsLength", {{0x55, 0xAA, 0xF8}, Slice(kA, 3, kA.size())}, {kA}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameRouting, ByCommandToDataRouterReplyRouterOrCommandExchange) {
    Home home(kNoTransportSettings);
    RecordingTable table;
    pelloran50::GenericDevice device;
    device.AttachChannelTable(&table);

    const Bytes data = BoxBytes(0x7E, 0x59, {0x00, 0x00, 0x00, 0x03});
    const Bytes channel = BoxBytes(0x80, 0x09, {0x08, 0x01});
    // The destinations alternate within one chunk, so each frame has to be routed by its own
    // command bytes.
    const Bytes stream = Cat({data, BoxBytes(0x80, 0x0B, {0x03}), channel, BoxBytes(0x61, 0x14, {0x02})});
    device.OnReceive(stream.data(), static_cast<uint16_t>(stream.size()));

    ASSERT_TRUE(table.WaitForDeliveries(2));
    // Arrival order holds across both table routes: the data frame comes first, and the 80 0B
    // frame between them leaves no entry.
    EXPECT_EQ(table.Deliveries(), (std::vector<Delivery>{{'D', data}, {'R', channel}}));
    // 80 0B and 61 14 are for the command exchange, where no call waits for
    // them.
    EXPECT_TRUE(WaitUntil([&] { return device.Deal().DroppedReplies() == 2; }));
}

TEST(FrameRouting, WithoutChannelTableChannelFramesAreDropped) {
    Home home(kNoTransportSettings);
    pelloran50::GenericDevice device;
    const Bytes stream = Cat({kA, BoxBytes(0x61, 0x14, {0x02})});
    device.OnReceive(stream.data(), static_cast<uint16_t>(stream.size()));
    // The count is 1, not 2: kA is not passed on to the command exchange for want of a table, and
    // the frame behind it is still routed.
    EXPECT_TRUE(WaitUntil([&] { return device.Deal().DroppedReplies() == 1; }));
}

}  // namespace
