// The frame builder of the 05.00 library against the frame format's own
// examples, and its sequence counter.
#include "passthru0500/base/BoxFrameCodec.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <thread>
#include <vector>

namespace {

using pelloran50::BoxFrameCodec;
using pelloran50::ByteBuffer;
using Bytes = std::vector<uint8_t>;

ByteBuffer Payload(const Bytes& bytes) {
    return ByteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

Bytes BytesOf(const ByteBuffer& buffer) {
    return Bytes(buffer.Data(), buffer.Data() + buffer.Size());
}

// A codec whose next sequence byte is `sequence` (below 255).
void AdvanceTo(BoxFrameCodec& codec, uint8_t sequence) {
    for (uint8_t i = 0; i < sequence; ++i)
        codec.BuildFrame(ByteBuffer());
}

struct FrameCase {
    const char* name;
    uint8_t sequence;
    Bytes payload;
    Bytes frame;
};

class BoxFrameCodec50Examples : public testing::TestWithParam<FrameCase> {};

TEST_P(BoxFrameCodec50Examples, GivesTheDocumentedBytes) {
    BoxFrameCodec codec;
    AdvanceTo(codec, GetParam().sequence);
    EXPECT_EQ(BytesOf(codec.BuildFrame(Payload(GetParam().payload))), GetParam().frame);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, BoxFrameCodec50Examples,
    testing::Values(
        FrameCase{
            "ReadBoxMode", 1, {0x21, 0x14}, {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x14, 0x3F}},
        FrameCase{
            "SerialInfo", 5, {0x21, 0x33}, {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x05, 0x21, 0x33, 0x1C}},
        // L = 1 (the sequence byte alone); XOR of F0 F8 00 01 00.
        FrameCase{"EmptyPayload", 0, {}, {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x01, 0x00, 0x09}}),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

TEST(BoxFrameCodec50, SequenceRunsToTwoFiftyFourThenRepeatsZero) {
    BoxFrameCodec codec;
    Bytes sequences;
    for (int i = 0; i < 258; ++i)
        sequences.push_back(codec.BuildFrame(ByteBuffer())[6]);
    for (int i = 0; i < 255; ++i)
        ASSERT_EQ(sequences[i], i);
    EXPECT_EQ(sequences[255], 0);
    EXPECT_EQ(sequences[256], 0);
    EXPECT_EQ(sequences[257], 1);
}

TEST(BoxFrameCodec50, RandomSequenceFramesGoToTheSystemSideAndLeaveTheCounter) {
    BoxFrameCodec codec;
    AdvanceTo(codec, 1);
    const Bytes frame = BytesOf(codec.BuildFrameRandomSeq(Payload({0x2C, 0x01, 0x7A})));
    ASSERT_EQ(frame.size(), 11u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), (Bytes{0x55, 0xAA, 0xF1, 0xF8, 0x00, 0x04}));
    EXPECT_LT(frame[6], 100);
    EXPECT_EQ(Bytes(frame.begin() + 7, frame.begin() + 10), (Bytes{0x2C, 0x01, 0x7A}));
    EXPECT_EQ(frame[10], BoxFrameCodec::Checksum(frame.data() + 2, 8));
    // The main unit's sequence goes on where it was.
    EXPECT_EQ(codec.BuildFrame(Payload({0x21, 0x14}))[6], 1);
}

TEST(BoxFrameCodec50, ChecksumIsTheXorOfTheBytes) {
    const std::array<uint8_t, 5> bytes = {0xF0, 0xF8, 0x00, 0x03, 0x01};
    EXPECT_EQ(BoxFrameCodec::Checksum(bytes.data(), 5), 0x0A);
    EXPECT_EQ(BoxFrameCodec::Checksum(bytes.data(), 0), 0);
    EXPECT_EQ(BoxFrameCodec::Checksum(nullptr, 3), 0);
}

// The length field has 16 bits: the longest payload fills it, a longer one
// cannot be framed and uses no sequence value.
TEST(BoxFrameCodec50, PayloadsBeyondTheLengthFieldAreNotFramed) {
    BoxFrameCodec codec;
    const Bytes longest(BoxFrameCodec::kMaxPayload, 0x11);
    const ByteBuffer frame = codec.BuildFrame(Payload(longest));
    ASSERT_EQ(frame.Size(), BoxFrameCodec::kMaxPayload + 8);
    EXPECT_EQ(frame.At(4), 0xFF);
    EXPECT_EQ(frame.At(5), 0xFF);

    const Bytes tooLong(BoxFrameCodec::kMaxPayload + 1, 0x11);
    EXPECT_EQ(codec.BuildFrame(Payload(tooLong)).Size(), 0u);
    EXPECT_EQ(codec.BuildFrameRandomSeq(Payload(tooLong)).Size(), 0u);
    EXPECT_EQ(codec.BuildFrame(ByteBuffer())[6], 1);
}

// Every thread builds with the one process-wide codec; no sequence value is
// lost or taken twice: four whole counter rounds give each value its share.
TEST(BoxFrameCodec50, ProcessWideCounterIsSharedByAllThreads) {
    EXPECT_EQ(&pelloran50::GetBoxFrameCodec(), &pelloran50::GetBoxFrameCodec());
    constexpr int kThreads = 4;
    std::array<Bytes, kThreads> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < 256; ++i)
                seen[t].push_back(pelloran50::GetBoxFrameCodec().BuildFrame(ByteBuffer())[6]);
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::map<uint8_t, int> counts;
    for (const Bytes& bytes : seen) {
        for (uint8_t b : bytes)
            ++counts[b];
    }
    EXPECT_EQ(counts.size(), 255u);
    EXPECT_EQ(counts[0], 2 * kThreads);
    for (int value = 1; value < 255; ++value)
        EXPECT_EQ(counts[static_cast<uint8_t>(value)], kThreads) << value;
}

}  // namespace
