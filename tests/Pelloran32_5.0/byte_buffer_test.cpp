// The byte buffer that frames, payloads and replies travel in.
#include "passthru0500/base/ByteBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using pelloran50::ByteBuffer;

// Reads through At and stops at Size, so the zeros that At gives beyond the end never enter the
// result; a lost byte shows up as a shorter vector, not as a 0.
std::vector<uint8_t> Bytes(const ByteBuffer& buffer) {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < buffer.Size(); ++i)
        out.push_back(buffer.At(i));
    return out;
}

// The vector dies when this returns, so each test that reads the result also relies on the buffer
// holding its own copy of the bytes.
ByteBuffer Of(std::vector<uint8_t> bytes) {
    return ByteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

TEST(ByteBuffer, AppendsKeepTheirOrderAndWordsAreBigEndian) {
    ByteBuffer buffer;
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.At(0), 0);
    buffer.AppendByte(0x25);
    buffer.AppendUInt32BE(0x12345678);
    // A small value still takes four bytes: 0xFF arrives as 00 00 00 FF, its leading zeros kept.
    buffer.AppendUInt32BE(0x000000FF);
    EXPECT_EQ(Bytes(buffer), (std::vector<uint8_t>{0x25, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0xFF}));
    EXPECT_EQ(buffer.Data()[1], 0x12);

    ByteBuffer other = Of({0xAA, 0xBB});
    buffer.AppendBuffer(other);
    // Appending an empty buffer adds nothing, so the size below is 1 + 4 + 4 + 2 = 11.
    buffer.AppendBuffer(ByteBuffer());
    EXPECT_EQ(buffer.Size(), 11u);
    EXPECT_EQ(buffer.At(9), 0xAA);
    EXPECT_EQ(buffer.At(10), 0xBB);

    // A buffer appended to itself doubles.
    other.AppendBuffer(other);
    EXPECT_EQ(Bytes(other), (std::vector<uint8_t>{0xAA, 0xBB, 0xAA, 0xBB}));
}

TEST(ByteBuffer, ConstructionFromBytesTakesOnlyAPositiveLengthOfRealBytes) {
    const uint8_t data[] = {1, 2, 3};
    struct Case {
        const char* name;
        const uint8_t* data;
        int32_t len;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"three bytes", data, 3, {1, 2, 3}},
        {"null data", nullptr, 5, {}},
        {"length 0", data, 0, {}},
        {"negative length", data, -1, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Bytes(ByteBuffer(c.data, c.len)), c.bytes) << c.name;
}

// A parser reads fixed offsets of a reply that may be shorter than it
// expects: every read beyond the end gives 0 and touches nothing past it.
TEST(ByteBuffer, ReadsBeyondTheEndGiveZeroAndWritesThereChangeNoBuffer) {
    ByteBuffer reply = Of({0x61, 0x01, 0x02});
    // Index 3 is the first one past the three bytes; 0x7FFFFFFF and 0xFFFFFFFF would turn up an
    // index that is taken as signed or that wraps when something is added to it.
    for (uint32_t index : {3u, 4u, 1024u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        EXPECT_EQ(reply.At(index), 0) << index;
        EXPECT_EQ(reply[index], 0) << index;
    }
    // The non-const operator[] has to return a reference even here, so the write lands in a byte
    // outside the buffer and the size stays 3.
    reply[3] = 7;
    reply[0xFFFFFFFF] = 9;
    EXPECT_EQ(Bytes(reply), (std::vector<uint8_t>{0x61, 0x01, 0x02}));
    // The stand-in byte does not carry a written value into later reads.
    ByteBuffer other = Of({0x10});
    EXPECT_EQ(other[5], 0);
    EXPECT_EQ(reply[3], 0);
    EXPECT_EQ(reply.At(3), 0);

    reply[1] = 0x55;
    EXPECT_EQ(reply.At(1), 0x55);
}

TEST(ByteBuffer, TailAndTextTakeTheBytesAsTheyAre) {
    const ByteBuffer buffer = Of({0x61, 0x01, 0x02, 0x03});
    EXPECT_EQ(Bytes(buffer.Tail(2)), (std::vector<uint8_t>{0x02, 0x03}));
    EXPECT_EQ(Bytes(buffer.Tail(0)), Bytes(buffer));
    // An offset equal to the size is already the end, so it gives an empty buffer just as a far
    // larger one does.
    EXPECT_EQ(buffer.Tail(4).Size(), 0u);
    EXPECT_EQ(buffer.Tail(0xFFFFFFFF).Size(), 0u);

    const std::string text = Of({0x41, 0x00, 0x42}).ToString();
    EXPECT_EQ(text.size(), 3u);
    // The explicit length 3 is needed: built from the bare literal, the string would stop at the
    // zero byte and hold only "A".
    EXPECT_EQ(text, std::string("A\0B", 3));
    EXPECT_EQ(ByteBuffer().ToString(), "");
}

TEST(ByteBuffer, AssignAndEraseKeepOnlyTheBytesAsked) {
    ByteBuffer buffer = Of({1, 2, 3, 4, 5, 6});
    const uint8_t other[] = {7, 8};
    buffer.Assign(other, 2);
    EXPECT_EQ(Bytes(buffer), (std::vector<uint8_t>{7, 8}));
    // Null data empties the buffer whatever the length says; the earlier 7, 8 must not survive.
    buffer.Assign(nullptr, 5);
    EXPECT_EQ(buffer.Size(), 0u);

    // From its own bytes.
    buffer = Of({1, 2, 3, 4, 5, 6});
    // The source lies inside the buffer's own storage, so clearing or overwriting that storage
    // before the bytes are taken would lose them.
    buffer.Assign(buffer.Data() + 2, 3);
    EXPECT_EQ(Bytes(buffer), (std::vector<uint8_t>{3, 4, 5}));

    struct Case {
        uint32_t from;
        uint32_t count;
        std::vector<uint8_t> left;
    };
    // A count beyond the end is cut to what is left: from 4, count 10 removes just 5 and 6. A
    // start at the size (6) or past it (9) removes nothing.
    const Case cases[] = {
        {0, 2, {3, 4, 5, 6}},       {2, 2, {1, 2, 5, 6}},       {4, 10, {1, 2, 3, 4}},
        {6, 1, {1, 2, 3, 4, 5, 6}}, {9, 1, {1, 2, 3, 4, 5, 6}}, {1, 0, {1, 2, 3, 4, 5, 6}},
        {0, 0xFFFFFFFF, {}},
    };
    for (const Case& c : cases) {
        ByteBuffer erased = Of({1, 2, 3, 4, 5, 6});
        erased.Erase(c.from, c.count);
        EXPECT_EQ(Bytes(erased), c.left) << "from " << c.from << " count " << c.count;
    }
}

TEST(ByteBuffer, CopiesAreIndependentAndMovedFromBuffersAreEmptyAndUsable) {
    ByteBuffer original = Of({1, 2, 3});
    ByteBuffer copy(original);
    copy.AppendByte(4);
    EXPECT_EQ(original.Size(), 3u);
    EXPECT_EQ(copy.Size(), 4u);

    ByteBuffer assigned = Of({9});
    assigned = original;
    EXPECT_EQ(Bytes(assigned), (std::vector<uint8_t>{1, 2, 3}));
    // The alias makes the next line a self-assignment, which an implementation that clears first
    // and copies afterwards would turn into an empty buffer.
    ByteBuffer& self = assigned;
    assigned = self;
    EXPECT_EQ(Bytes(assigned), (std::vector<uint8_t>{1, 2, 3}));

    ByteBuffer moved(std::move(original));
    EXPECT_EQ(Bytes(moved), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(original.Size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from buffers are specified
    original.AppendByte(5);
    EXPECT_EQ(Bytes(original), (std::vector<uint8_t>{5}));

    ByteBuffer target;
    target = std::move(moved);
    EXPECT_EQ(Bytes(target), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(moved.Size(), 0u);  // NOLINT(bugprone-use-after-move)

    target.Clear();
    EXPECT_EQ(target.Size(), 0u);
    target.AppendUInt32BE(0x01020304);
    EXPECT_EQ(Bytes(target), (std::vector<uint8_t>{1, 2, 3, 4}));
}

}  // namespace
