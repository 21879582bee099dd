// The box frame codec that all three deliverables build and check their
// frames with, against the frames of the box protocol's documentation.
#include "common/FrameCodec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using common::FrameCheck;
using common::FrameFields;

// Fixed frames are built when the program is compiled.
static_assert(common::RequestFrame(common::kFrameTargetMainUnit, 5, 0x21, 0x33)[9] == 0x1C);

// `data` is what follows the sub-command and `frame` is the complete expected frame. The source is
// no field, since each case is sent from kFrameSourcePc.
struct RequestCase {
    const char* name;
    uint8_t target, sequence, command, subCommand;
    Bytes data;
    Bytes frame;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Failures then show the case's name in place of its raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestFrames : public testing::TestWithParam<RequestCase> {};

// Builds each frame by up to three routes (EncodeRequest, EncodeFrame and, without data,
// RequestFrame), compares each with the documented bytes, then decodes those bytes back into the
// case's fields.
TEST_P(RequestFrames, EncodeToTheDocumentedBytesAndDecodeBack) {
    const RequestCase& c = GetParam();
    const common::FrameHead head{c.target, common::kFrameSourcePc, c.sequence};
    // Four bytes of room to spare show that the returned size is the frame's and not the buffer's.
    Bytes out(c.frame.size() + 4, 0xEE);
    ASSERT_EQ(common::EncodeRequest(head, c.command, c.subCommand, c.data.empty() ? nullptr : c.data.data(),
                                    c.data.size(), out.data(), out.size()),
              c.frame.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.frame.size())), c.frame);

    // The same bytes as a body after the sequence byte.
    Bytes body = {c.command, c.subCommand};
    body.insert(body.end(), c.data.begin(), c.data.end());
    // This buffer has exactly the frame's size, so an exact fit has to be accepted.
    Bytes generic(c.frame.size());
    ASSERT_EQ(common::EncodeFrame(head, body.data(), body.size(), generic.data(), generic.size()),
              c.frame.size());
    EXPECT_EQ(generic, c.frame);

    // RequestFrame takes no data, so it can only be compared for the cases without any.
    if (c.data.empty()) {
        const auto fixed = common::RequestFrame(c.target, c.sequence, c.command, c.subCommand);
        EXPECT_EQ(Bytes(fixed.begin(), fixed.end()), c.frame);
    }

    EXPECT_TRUE(common::IsWholeFrame(c.frame.data(), c.frame.size()));
    FrameFields fields;
    ASSERT_EQ(common::DecodeFrame(c.frame.data(), c.frame.size(), fields), FrameCheck::kGood);
    EXPECT_EQ(fields.target, c.target);
    EXPECT_EQ(fields.source, common::kFrameSourcePc);
    EXPECT_EQ(fields.sequence, c.sequence);
    EXPECT_EQ(fields.command, c.command);
    EXPECT_EQ(fields.subCommand, c.subCommand);
    EXPECT_EQ(Bytes(fields.data, fields.data + fields.dataLength), c.data);
    EXPECT_EQ(fields.checksum, c.frame.back());
}

// In VoltageWithData, L is 5: sequence, command, sub-command and two data bytes. Its XOR is
// F0^F8^00^05^05^40^04^01^10 = 5D. The case names become part of the test names, so they must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Documented, RequestFrames,
    testing::Values(RequestCase{"ModeRead",
                                0xF0,
                                1,
                                0x21,
                                0x14,
                                {},
                                {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x14, 0x3F}},
                    RequestCase{"BootStatus",
                                0xF0,
                                0,
                                0x21,
                                0x14,
                                {},
                                {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x00, 0x21, 0x14, 0x3E}},
                    RequestCase{"ModeChange",
                                0xF0,
                                1,
                                0x21,
                                0x16,
                                {},
                                {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x16, 0x3D}},
                    RequestCase{"SerialInfoProbe",
                                0xF0,
                                5,
                                0x21,
                                0x33,
                                {},
                                {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x05, 0x21, 0x33, 0x1C}},
                    RequestCase{"SerialInfo",
                                0xF0,
                                1,
                                0x21,
                                0x33,
                                {},
                                {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x33, 0x18}},
                    RequestCase{"PartnerProbe",
                                0xF0,
                                0,
                                0x21,
                                0x33,
                                {},
                                {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x00, 0x21, 0x33, 0x19}},
                    RequestCase{"Identity",
                                0xF0,
                                0,
                                0x21,
                                0x03,
                                {},
                                {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x00, 0x21, 0x03, 0x29}},
                    RequestCase{"DiagnosisQuery",
                                0xF1,
                                5,
                                0x2C,
                                0x2F,
                                {},
                                {0x55, 0xAA, 0xF1, 0xF8, 0x00, 0x03, 0x05, 0x2C, 0x2F, 0x0C}},
                    RequestCase{"UpdateDiscovery",
                                0xF1,
                                0,
                                0x2C,
                                0x29,
                                {},
                                {0x55, 0xAA, 0xF1, 0xF8, 0x00, 0x03, 0x00, 0x2C, 0x29, 0x0F}},
                    RequestCase{"OwnBoxProbe",
                                0xF1,
                                0,
                                0x2C,
                                0x2A,
                                {},
                                {0x55, 0xAA, 0xF1, 0xF8, 0x00, 0x03, 0x00, 0x2C, 0x2A, 0x0C}},
                    RequestCase{"VoltageWithData",
                                0xF0,
                                5,
                                0x40,
                                0x04,
                                {0x01, 0x10},
                                {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x05, 0x05, 0x40, 0x04, 0x01, 0x10, 0x5D}}),
    [](const auto& info) { return std::string(info.param.name); });

// `bytes` is the input as received, whole or damaged, and `check` is the verdict expected from
// DecodeFrame.
struct DecodeCase {
    const char* name;
    Bytes bytes;
    FrameCheck check;
};
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodeChecks : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeChecks, GiveTheFirstRuleTheBytesBreak) {
    const DecodeCase& c = GetParam();
    FrameFields fields;
    // A marker that none of the cases carries as its command, so a write to the fields by a failed
    // decode would show.
    fields.command = 0x99;
    EXPECT_EQ(common::DecodeFrame(c.bytes.data(), c.bytes.size(), fields), c.check);
    // IsWholeFrame has to agree with DecodeFrame: true for kGood and false for each other verdict,
    // including a frame that is intact but has no sub-command.
    EXPECT_EQ(common::IsWholeFrame(c.bytes.data(), c.bytes.size()), c.check == FrameCheck::kGood);
    if (c.check != FrameCheck::kGood) {
        EXPECT_EQ(fields.command, 0x99);  // untouched
    }
}

// A whole frame has L + 7 bytes: two sync bytes, target, source, two bytes of L, the L counted
// bytes and the XOR. With L = 3 that is 10, so both 9 and 11 bytes are no frame. NoSubCommand has
// the 9 bytes that L = 2 asks for and a correct XOR of 6A, which leaves the missing sub-command as
// the only rule broken.
INSTANTIATE_TEST_SUITE_P(
    ModeReply, DecodeChecks,
    testing::Values(
        DecodeCase{
            "Documented", {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7F}, FrameCheck::kGood},
        DecodeCase{
            "WrongXor", {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7E}, FrameCheck::kBadXor},
        DecodeCase{
            "NoSync", {0x54, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7F}, FrameCheck::kNotAFrame},
        DecodeCase{"ByteBeyondL",
                   {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7F, 0x00},
                   FrameCheck::kNotAFrame},
        DecodeCase{
            "ShortOfL", {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14}, FrameCheck::kNotAFrame},
        // L = 2: the sub-command left out, XOR F8^F0^00^02^01^61.
        DecodeCase{
            "NoSubCommand", {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x02, 0x01, 0x61, 0x6A}, FrameCheck::kNoCommand},
        DecodeCase{"Empty", {}, FrameCheck::kNotAFrame}),
    [](const auto& info) { return std::string(info.param.name); });

// In a reply the box's F0 is the source and F8 the target, the reverse of a request. With L = 3
// nothing follows the sub-command, so the data pointer is null and not a pointer to the XOR byte.
TEST(FrameCodec, DecodedReplyHasTheDocumentedFields) {
    const Bytes reply = {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7F};
    FrameFields fields;
    ASSERT_EQ(common::DecodeFrame(reply.data(), reply.size(), fields), FrameCheck::kGood);
    EXPECT_EQ(fields.target, 0xF8);
    EXPECT_EQ(fields.source, 0xF0);
    EXPECT_EQ(fields.sequence, 1);
    EXPECT_EQ(fields.command, 0x61);
    EXPECT_EQ(fields.subCommand, 0x14);
    EXPECT_EQ(fields.data, nullptr);
    EXPECT_EQ(fields.dataLength, 0u);
    EXPECT_EQ(fields.checksum, 0x7F);
}

// L has 16 bits and counts the sequence byte: the longest body is 0xFFFE.
TEST(FrameCodec, FramesOnlyWhatLAndTheBufferHold) {
    // A default head stands for target F0, source F8 and sequence 0, as the bare frame at the end
    // of this test shows.
    const common::FrameHead head;
    const Bytes longest(0xFFFE, 0x11);
    // A frame adds eight bytes to its body: two sync bytes, target, source, two bytes of L, the
    // sequence byte and the XOR.
    Bytes out(longest.size() + 8);
    ASSERT_EQ(common::EncodeFrame(head, longest.data(), longest.size(), out.data(), out.size()), out.size());
    EXPECT_EQ(out[4], 0xFF);
    EXPECT_EQ(out[5], 0xFF);

    // One byte more would make L 0x10000, which 16 bits cannot hold. The output buffer is large
    // enough for it, so the 0 comes from the limit of L and not from a lack of room.
    const Bytes tooLong(0xFFFF, 0x11);
    Bytes big(tooLong.size() + 8);
    EXPECT_EQ(common::EncodeFrame(head, tooLong.data(), tooLong.size(), big.data(), big.size()), 0u);
    // Command and sub-command count too: 0xFFFD data bytes and these two make a body of 0xFFFF,
    // again one too long.
    EXPECT_EQ(common::EncodeRequest(head, 0x40, 0x09, tooLong.data(), 0xFFFD, big.data(), big.size()), 0u);

    // A request without data needs ten bytes, so nine is one too few.
    uint8_t small[9] = {};
    EXPECT_EQ(common::EncodeRequest(head, 0x21, 0x14, nullptr, 0, small, sizeof small), 0u);
    EXPECT_EQ(common::EncodeRequest(head, 0x21, 0x14, nullptr, 0, nullptr, 10), 0u);
    // The twelve-byte frame would fit here, so the refusal comes from the null data pointer with a
    // length of 2.
    uint8_t room[16] = {};
    EXPECT_EQ(common::EncodeRequest(head, 0x21, 0x14, nullptr, 2, room, sizeof room), 0u);  // counted, absent

    // A body of nothing but the sequence byte: L = 1, XOR of F0 F8 00 01 00.
    uint8_t bare[8] = {};
    // A null body is accepted when its length is 0, unlike the null data with a length above.
    ASSERT_EQ(common::EncodeFrame(head, nullptr, 0, bare, sizeof bare), 8u);
    EXPECT_EQ(Bytes(bare, bare + 8), (Bytes{0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x01, 0x00, 0x09}));
}

TEST(FrameCodec, XorOfLongAndUnalignedRuns) {
    // Every byte value four times: the XOR is 0 from any start, and one more
    // byte is that byte.
    Bytes bytes(1025);
    // The cast wraps at 256, so byte 256 is 0 again and 1024 bytes hold each value four times.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(common::FrameXor(bytes.data(), 1024), 0);
    // Starting one byte later drops byte 0 and takes in byte 1024, both of value 0, so the XOR
    // stays 0.
    EXPECT_EQ(common::FrameXor(bytes.data() + 1, 1024), 0);
    EXPECT_EQ(common::FrameXor(bytes.data(), 1025), 0);  // byte 1024 is 0
    // Bytes 3 to 1023 lack the first 0, 1 and 2. As all 1024 together give 0, what remains equals
    // the XOR of those three, which is 3. The odd start and length also leave uneven ends on both
    // sides of the run.
    EXPECT_EQ(common::FrameXor(bytes.data() + 3, 1021), 0x00 ^ 0x01 ^ 0x02);
    // A null pointer gives 0 even with a length.
    EXPECT_EQ(common::FrameXor(nullptr, 5), 0);
}

}  // namespace
