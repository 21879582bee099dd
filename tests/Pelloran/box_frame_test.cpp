// The device manager's frame codec against the frames of the box protocol's
// documentation.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Kestrune/session/BoxFrame.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kestrune::BoxFrame;

// One frame to build and the exact bytes it must give. The length field counts the serial,
// command, subcommand and data, so it is 3 without data and 5 with two data bytes.
struct BuildCase {
    const char* name;
    // One byte wide, so 255 makes the next frame carry serial 0.
    uint8_t counterBefore;  // the frame takes counterBefore + 1
    uint8_t cmd, sub;
    Bytes appended;  // built without data, then appended
    Bytes expected;
};

class BuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildTest, GivesTheDocumentedBytes) {
    const BuildCase& c = GetParam();
    // The serial counter is shared by all frames and outlives them, so each case sets it first to
    // be independent of the tests that ran before.
    kestrune::resetFrameSerial(c.counterBefore);
    BoxFrame frame;
    ASSERT_TRUE(
        frame.build(kestrune::kFrameTargetMainUnit, kestrune::kFrameSourcePc, c.cmd, c.sub, nullptr, 0));
    // Appending has to update the length and the checksum of a finished frame: in the voltage case
    // the length goes from 3 to 5 and the last byte becomes 0x5D. Appending nothing, with a null
    // pointer and size 0, must succeed and change no byte.
    ASSERT_TRUE(frame.appendData(c.appended.empty() ? nullptr : c.appended.data(), c.appended.size()));
    EXPECT_EQ(frame.bytes(), c.expected);
    EXPECT_TRUE(BoxFrame::isValid(frame.bytes().data(), frame.size()));

    // Data given at once make the same bytes.
    if (!c.appended.empty()) {
        // The first build used up a serial; without this reset the voltage case would carry 6 here
        // instead of 5.
        kestrune::resetFrameSerial(c.counterBefore);
        BoxFrame direct;
        ASSERT_TRUE(direct.build(0xF0, 0xF8, c.cmd, c.sub, c.appended.data(), c.appended.size()));
        EXPECT_EQ(direct.bytes(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BuildTest,
    ::testing::Values(BuildCase{"SerialInfoAtSerial1",
                                0,
                                0x21,
                                0x33,
                                {},
                                {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x33, 0x18}},
                      BuildCase{"IdentityAtSerial0",
                                255,
                                0x21,
                                0x03,
                                {},
                                {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x00, 0x21, 0x03, 0x29}},
                      BuildCase{"VoltageWithAppendedData",
                                4,
                                0x40,
                                0x04,
                                {0x01, 0x10},
                                {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x05, 0x05, 0x40, 0x04, 0x01, 0x10, 0x5D}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoxFrameTest, BuildRefusesInconsistentDataAndLeavesTheFrame) {
    kestrune::resetFrameSerial(0);
    BoxFrame frame;
    ASSERT_TRUE(frame.build(0xF0, 0xF8, 0x21, 0x33, nullptr, 0));
    const Bytes before = frame.bytes();
    const uint8_t data[4] = {1, 2, 3, 4};
    // A pointer without a length and a length without a pointer are both refused. The subcommand
    // differs from the first build's, so a partly overwritten frame would show in the comparison
    // below.
    EXPECT_FALSE(frame.build(0xF0, 0xF8, 0x21, 0x05, data, 0));
    EXPECT_FALSE(frame.build(0xF0, 0xF8, 0x21, 0x05, nullptr, 4));
    EXPECT_EQ(frame.bytes(), before);
    // Ten bytes is the smallest frame: two sync, two address, two length, then serial, command,
    // subcommand and checksum.
    EXPECT_EQ(frame.size(), 10u);
    EXPECT_EQ(frame.dataLength(), 0);
    EXPECT_EQ(frame.payload(), nullptr);
}

TEST(BoxFrameTest, SerialCounterWrapsAfter256Frames) {
    kestrune::resetFrameSerial(41);
    BoxFrame frame;
    for (int i = 0; i < 255; ++i)
        ASSERT_TRUE(frame.build(0xF0, 0xF8, 0x21, 0x33, nullptr, 0));
    // The first frame took 42, so the 255th has (41 + 255) mod 256 = 40.
    EXPECT_EQ(frame.serial(), 40);
    ASSERT_TRUE(frame.build(0xF0, 0xF8, 0x21, 0x33, nullptr, 0));
    EXPECT_EQ(frame.serial(), 41);  // the 256th frame carries the counter's value before the first
}

TEST(BoxFrameTest, IsValidChecksEveryPart) {
    // A 61 14 reply as the box sends it.
    const Bytes good = {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7F};
    EXPECT_TRUE(BoxFrame::isValid(good.data(), good.size()));
    // One byte short: the checksum is cut off.
    EXPECT_FALSE(BoxFrame::isValid(good.data(), 9));

    Bytes badSync = good;
    badSync[1] = 0xAB;
    EXPECT_FALSE(BoxFrame::isValid(badSync.data(), badSync.size()));
    // The length field still says 3, which means ten bytes in total, so an eleventh byte makes the
    // frame invalid.
    Bytes longer = good;
    longer.push_back(0x00);
    EXPECT_FALSE(BoxFrame::isValid(longer.data(), longer.size()));
    Bytes badXor = good;
    badXor.back() = 0x7E;
    EXPECT_FALSE(BoxFrame::isValid(badXor.data(), badXor.size()));

    BoxFrame frame;
    // A refused assign leaves a new frame empty, and the same object can still take a valid frame
    // afterwards.
    EXPECT_FALSE(frame.assign(badXor.data(), badXor.size()));
    EXPECT_TRUE(frame.empty());
    ASSERT_TRUE(frame.assign(good.data(), good.size()));
    EXPECT_EQ(frame.serial(), 1);
    EXPECT_EQ(frame.command(), 0x61);
    EXPECT_EQ(frame.subCommand(), 0x14);
}

// A reply frame around the given data, as the box would send it.
BoxFrame Reply(uint8_t cmd, uint8_t sub, const Bytes& data) {
    // The length is written high byte first and counts three bytes more than the data. The serial
    // is always 7, as the readers tested here take only the data.
    Bytes bytes = {0x55,
                   0xAA,
                   0xF8,
                   0xF0,
                   static_cast<uint8_t>((data.size() + 3) >> 8),
                   static_cast<uint8_t>((data.size() + 3) & 0xFF),
                   0x07,
                   cmd,
                   sub};
    bytes.insert(bytes.end(), data.begin(), data.end());
    // The checksum covers everything from the address bytes to the last data byte; the two sync
    // bytes are left out.
    bytes.push_back(kestrune::frameXor(bytes.data() + 2, bytes.size() - 2));
    BoxFrame frame;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(frame.assign(bytes.data(), bytes.size()));
    return frame;
}

TEST(BoxFrameTest, ReplyReaders) {
    int status = -1;
    // Without a data byte there is no status to read, so the reader reports failure; the mode
    // reader below falls back to a value instead.
    EXPECT_FALSE(kestrune::readReplyStatus(Reply(0x61, 0x14, {}), status));
    ASSERT_TRUE(kestrune::readReplyStatus(Reply(0x61, 0x14, {0x02}), status));
    EXPECT_EQ(status, 2);
    // A mode reply without data is mode 1.
    EXPECT_EQ(kestrune::readBoxMode(Reply(0x61, 0x14, {})), 1);
    EXPECT_EQ(kestrune::readBoxMode(Reply(0x61, 0x14, {0x00})), 0);
    EXPECT_EQ(kestrune::readBoxMode(Reply(0x61, 0x14, {0x02})), 2);

    std::string text;
    // The first byte is the text's length, here 5, but the text ends at the zero byte before that,
    // so 'x' is dropped.
    ASSERT_TRUE(kestrune::readReplyText(Reply(0x61, 0x33, {0x05, '9', '1', '1', 0x00, 'x'}), text));
    EXPECT_EQ(text, "911");

    std::array<std::string, 5> versions;
    // Each entry is a two-byte length, high byte first, then that many bytes, of which the first
    // is not part of the text. The first entry has length 5: 0x01, "1.2" and a closing zero.
    const Bytes entries = {0x00, 0x05, 0x01, '1', '.', '2', 0x00,  // 1.2
                           0x00, 0x03, 0x01, 'H', 'W',             // HW
                           0x00, 0x01, 0x01,                       // empty after its first byte
                           0x00, 0x00,                             // empty entry
                           0x00, 0x04, 0x01, 'V', '2', '3'};       // V23
    ASSERT_TRUE(kestrune::readVersionTexts(Reply(0x61, 0x05, entries), versions));
    EXPECT_EQ(versions, (std::array<std::string, 5>{"1.2", "HW", "", "", "V23"}));

    std::string first, second;
    // Two-byte lengths again, but the text starts right after them; the zero counted in the first
    // length of 3 is not kept.
    ASSERT_TRUE(kestrune::readIdentityTexts(
        Reply(0x61, 0x03, {0x00, 0x03, 'A', 'B', 0x00, 0x00, 0x02, 'C', 'D'}), first, second));
    EXPECT_EQ(first, "AB");
    EXPECT_EQ(second, "CD");

    // Here each text has a length of only one byte: 2 for "S3", 3 for "202".
    ASSERT_TRUE(kestrune::readSystemVersionTexts(Reply(0x6C, 0x0A, {0x02, 'S', '3', 0x03, '2', '0', '2'}),
                                                 first, second));
    EXPECT_EQ(first, "S3");
    EXPECT_EQ(second, "202");
}

TEST(BoxFrameTest, ReadersStopAtTheEndOfTheData) {
    std::string text = "unchanged";
    // The length byte announces 200 bytes; three follow.
    ASSERT_TRUE(kestrune::readReplyText(Reply(0x61, 0x33, {200, 'a', 'b', 'c'}), text));
    EXPECT_EQ(text, "abc");
    std::array<std::string, 5> versions;
    // The entry claims 65535 bytes and only two follow. The reader takes what is there, skips the
    // leading 0x01 and still succeeds, with the later entries empty.
    ASSERT_TRUE(kestrune::readVersionTexts(Reply(0x61, 0x05, {0xFF, 0xFF, 0x01, 'x'}), versions));
    EXPECT_EQ(versions[0], "x");
    EXPECT_EQ(versions[4], "");
}

TEST(BoxFrameTest, SerialInfoReplyOfTheNetworkProbe) {
    // 0x0C is 12, the number of digits; with the length byte and the closing zero the data is 14
    // bytes long.
    const BoxFrame reply =
        Reply(0x61, 0x33, {0x0C, '9', '1', '1', '2', '0', '0', '0', '0', '0', '4', '1', '7', 0x00});
    std::string text;
    EXPECT_TRUE(kestrune::isSerialInfoReply(reply.bytes().data(), reply.size(), text));
    EXPECT_EQ(text, "911200000417");

    const BoxFrame shortReply = Reply(0x61, 0x33, {0x03, 'a', 'b', 'c'});
    EXPECT_FALSE(kestrune::isSerialInfoReply(shortReply.bytes().data(), shortReply.size(), text));
    // Also 14 data bytes, so the size alone cannot rule this reply out; its subcommand is 03
    // instead of 33. The parentheses matter, as braces would make a vector of two bytes.
    const BoxFrame otherReply = Reply(0x61, 0x03, Bytes(14, 0x31));
    EXPECT_FALSE(kestrune::isSerialInfoReply(otherReply.bytes().data(), otherReply.size(), text));
}

}  // namespace
