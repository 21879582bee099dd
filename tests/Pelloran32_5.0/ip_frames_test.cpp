// The pure side of the box's IP traffic: the stream buffer of a TCP socket
// (segments and their time stamps, overflow, waiting reads), the route of a
// received 7E frame and the received IP data layout.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "passthru0500/channels/IpFrames.h"
#include "passthru0500/channels/StreamDataBuffer.h"

namespace {

using pelloran50::ByteBuffer;
using pelloran50::ChannelRxEntry;
using pelloran50::IpFrameRoute;
using pelloran50::IpFrameTarget;
using pelloran50::StreamDataBuffer;
using Bytes = std::vector<uint8_t>;

// Each value is cut to its low byte, so a run past 255 goes on from 0. Every byte of a short run
// differs from its neighbours, which shows up a read that starts at the wrong offset.
Bytes Counting(size_t n, uint8_t from) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(from + i);
    return bytes;
}

// Copies the contents into a vector so that EXPECT_EQ compares bytes and prints both sides when
// they differ. An empty buffer gives an empty vector.
Bytes Of(const ByteBuffer& buffer) {
    return Bytes(buffer.Data(), buffer.Data() + buffer.Size());
}

ByteBuffer Buf(const Bytes& bytes) {
    return ByteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

TEST(StreamDataBuffer, AReadTakesTheTimeStampOfTheSegmentOfItsLastByte) {
    StreamDataBuffer buffer;
    const Bytes all = Counting(60, 0);
    ASSERT_EQ(buffer.Write(all.data(), 10, 1), 0);
    ASSERT_EQ(buffer.Write(all.data() + 10, 20, 2), 0);
    ASSERT_EQ(buffer.Write(all.data() + 30, 30, 3), 0);

    ChannelRxEntry first;
    // The 15 bytes are the whole first segment (10) and 5 of the second, so the last byte carries
    // stamp 2. The 15 bytes left of the second segment must keep their place for the next read.
    EXPECT_EQ(buffer.Read(15, &first, 0), 0);
    EXPECT_EQ(Of(first.Data), Bytes(all.begin(), all.begin() + 15));
    EXPECT_EQ(first.Timestamp, 2u);
    EXPECT_EQ(buffer.GetDataSize(), 45u);

    ChannelRxEntry rest;
    EXPECT_EQ(buffer.Read(45, &rest, 0), 0);
    EXPECT_EQ(Of(rest.Data), Bytes(all.begin() + 15, all.end()));
    EXPECT_EQ(rest.Timestamp, 3u);
    EXPECT_EQ(buffer.GetDataSize(), 0u);
}

TEST(StreamDataBuffer, AShortReadGivesWhatIsThereWithNine) {
    StreamDataBuffer buffer;
    const Bytes bytes = Counting(5, 1);
    buffer.Write(bytes.data(), 5, 7);
    ChannelRxEntry entry;
    // With a wait of 0 the read doesn't hold out for the 3 missing bytes: it hands over the 5
    // present and removes them, although the status isn't 0.
    EXPECT_EQ(buffer.Read(8, &entry, 0), 9);
    EXPECT_EQ(Of(entry.Data), bytes);
    EXPECT_EQ(entry.Timestamp, 7u);
    // The entry is used again on purpose: a read of an empty buffer must reset the data and stamp
    // left by the read before.
    EXPECT_EQ(buffer.Read(1, &entry, 0), 9);
    EXPECT_EQ(entry.Data.Size(), 0u);
    EXPECT_EQ(entry.Timestamp, 0u);
}

TEST(StreamDataBuffer, AWaitingReadEndsWhenTheBytesArrive) {
    StreamDataBuffer buffer;
    ChannelRxEntry entry;
    int32_t status = -1;
    // The result doesn't depend on which thread runs first: if both writes come before the read,
    // it finds its 6 bytes at once. If it starts earlier, 3 bytes must not end the wait.
    std::thread reader([&] { status = buffer.Read(6, &entry, 10000); });
    const Bytes bytes = Counting(6, 9);
    buffer.Write(bytes.data(), 3, 1);
    buffer.Write(bytes.data() + 3, 3, 2);
    // The join must come before the checks, because status and entry are written by the reader
    // thread without a lock.
    reader.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Of(entry.Data), bytes);
    EXPECT_EQ(entry.Timestamp, 2u);
}

TEST(StreamDataBuffer, AnArrivalBeyondTheCapacityIsCutAndEveryReadReportsItUntilCleared) {
    StreamDataBuffer buffer;
    const Bytes big(StreamDataBuffer::kCapacity - 10, 0xAB);
    ASSERT_EQ(buffer.Write(big.data(), static_cast<uint32_t>(big.size()), 1), 0);
    const Bytes tail = Counting(20, 0);
    // Only 10 bytes are free, so the first 10 of the 20 are kept and the rest dropped. This write
    // still returns 0; the overflow shows in the flag and in the status of later calls.
    EXPECT_EQ(buffer.Write(tail.data(), 20, 2), 0);
    EXPECT_EQ(buffer.GetDataSize(), StreamDataBuffer::kCapacity);
    EXPECT_TRUE(buffer.IsOverflowed());
    EXPECT_EQ(buffer.Write(tail.data(), 1, 3), 18);

    ChannelRxEntry entry;
    // Status 18 doesn't hold back data: the stored bytes still come out in order. Reading makes
    // room but doesn't end the overflow, and once the buffer is empty 18 takes precedence over the
    // 9 of a short read.
    EXPECT_EQ(buffer.Read(static_cast<uint32_t>(big.size()), &entry, 0), 18);
    EXPECT_EQ(buffer.Read(10, &entry, 0), 18);
    EXPECT_EQ(Of(entry.Data), Bytes(tail.begin(), tail.begin() + 10));
    EXPECT_EQ(entry.Timestamp, 2u);
    EXPECT_EQ(buffer.Read(1, &entry, 0), 18);

    buffer.Clear();
    EXPECT_FALSE(buffer.IsOverflowed());
    EXPECT_EQ(buffer.GetDataSize(), 0u);
    buffer.Write(tail.data(), 4, 5);
    EXPECT_EQ(buffer.Read(4, &entry, 0), 0);
}

TEST(StreamDataBuffer, AskingForMoreThanTheCapacityIsAnOverflow) {
    StreamDataBuffer buffer;
    ChannelRxEntry entry;
    // The buffer is empty and not overflowed, so the size asked for alone gives 18 here instead of
    // 9.
    EXPECT_EQ(buffer.Read(StreamDataBuffer::kCapacity + 1, &entry, 0), 18);
}

struct ParseCase {
    const char* name;
    Bytes payload;
    int32_t result;
    // The defaults from here on let a rejected payload's row stop at the result.
    uint32_t flags = 0;
    Bytes data = {};
    uint32_t timestamp = 0;
};

class IpFrameParser : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IpFrameParser, ReadsTheDataLayout) {
    const ParseCase& c = GetParam();
    ChannelRxEntry entry;
    // A marker no row expects: a successful parse must replace it, even with flags of 0, and a
    // rejected payload must leave it alone.
    entry.Flags = 0xEEEE;
    ASSERT_EQ(pelloran50::ParseIpFrame(Buf(c.payload), &entry), c.result);
    if (c.result == 0) {
        EXPECT_EQ(entry.Flags, c.flags);
        EXPECT_EQ(Of(entry.Data), c.data);
        EXPECT_EQ(entry.Length, c.data.size());
        EXPECT_EQ(entry.Timestamp, c.timestamp);
    } else {
        EXPECT_EQ(entry.Flags, 0xEEEEu);
    }
}

// Counted from the 7E, the flags are at bytes 7 to 10, the data length at 11 to 14 and the data
// from 15, followed by a 4-byte time stamp, all high byte first. A payload thus needs 19 bytes
// plus its data: 22 for three bytes, while a stated length of 4 would need 23. In HugeLength, 19 +
// 0xFFFFFFFF wraps to 18 in 32 bits, less than the 20 bytes present, so a bounds check on such a
// sum would let it through.
INSTANTIATE_TEST_SUITE_P(
    Payloads, IpFrameParser,
    ::testing::Values(
        ParseCase{
            "ThreeDataBytes",
            {0x7E, 0x5C, 0, 0, 0, 7, 0x02, 0, 0, 0, 1, 0, 0, 0, 3, 'a', 'b', 'c', 0x00, 0x01, 0x02, 0x03},
            0,
            1,
            {'a', 'b', 'c'},
            0x00010203},
        ParseCase{"NoData", {0x7E, 0x5C, 0, 0, 0, 7, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 0, 0, {}, 9},
        ParseCase{
            "LengthPastTheEnd",
            {0x7E, 0x5C, 0, 0, 0, 7, 0x02, 0, 0, 0, 0, 0, 0, 0, 4, 'a', 'b', 'c', 0x00, 0x01, 0x02, 0x03},
            -1},
        ParseCase{"HugeLength",
                  {0x7E, 0x5C, 0, 0, 0, 7, 0x02, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 0, 0, 0, 0},
                  -1},
        ParseCase{"NoRoomForTheTimeStamp", {0x7E, 0x5C, 0, 0, 0, 7, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}, -1},
        ParseCase{"FourteenBytes", {0x7E, 0x5C, 0, 0, 0, 7, 0x02, 0, 0, 0, 0, 0, 0, 0}, -1},
        ParseCase{
            "AnotherSubCommand", {0x7E, 0x59, 0, 0, 0, 7, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

struct RouteCase {
    const char* name;
    Bytes afterHeader;  // from the command byte on, checksum included
    IpFrameRoute route;
};

class IpFrameRouting : public ::testing::TestWithParam<RouteCase> {};

TEST_P(IpFrameRouting, FollowsTheSubCommand) {
    // Seven bytes come before the command, so it sits at frame byte 7 and the sub-command at byte
    // 8. They are the same for every row, whatever its length.
    Bytes frame{0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x00, 0x01};
    frame.insert(frame.end(), GetParam().afterHeader.begin(), GetParam().afterHeader.end());
    EXPECT_EQ(pelloran50::RouteIpFrame(Buf(frame)), GetParam().route);
}

Bytes SocketState(uint8_t state) {
    Bytes bytes{0x7E, 0x5F, 0x02, 0x00, 0x00, 0x01, 0x02};
    // The first 20 bytes fill frame bytes 7 to 26, which puts the state at 27. The socket id 0x102
    // is at frame bytes 10 to 13.
    bytes.resize(20, 0);
    bytes.push_back(state);  // frame byte 27
    bytes.push_back(0x00);
    return bytes;
}

// An empty route means the frame goes nowhere. The place of the socket id depends on the
// sub-command: 5C has it right after, at frame bytes 9 to 12, while 5A has a kind byte first, so
// the id is at 10 to 13. SocketShort ends before the id is complete and gets no route. LinkUp and
// LinkDown differ in their state byte but share the last byte 0xAA, so routing can't depend on a
// valid checksum.
INSTANTIATE_TEST_SUITE_P(
    Frames, IpFrameRouting,
    ::testing::Values(
        RouteCase{"Address", {0x7E, 0x50, 0x02, 0x00, 0xAA}, {IpFrameTarget::Ipv4}},
        RouteCase{"Mac", {0x7E, 0x53, 1, 2, 3, 4, 5, 6, 0xAA}, {IpFrameTarget::Ethernet}},
        RouteCase{"SetLink", {0x7E, 0x5D, 0x02, 0x00, 0xAA}, {IpFrameTarget::Ethernet}},
        RouteCase{"SocketData", {0x7E, 0x5C, 0x00, 0x00, 0x01, 0x02, 0xAA}, {IpFrameTarget::Socket, 0x102}},
        RouteCase{"SocketShort", {0x7E, 0x5C, 0x00, 0x00, 0x01}, {}},
        RouteCase{"CloseEthernet", {0x7E, 0x5A, 0x11, 0x02, 0x00, 0xAA}, {IpFrameTarget::Ethernet}},
        RouteCase{"CloseIpv4", {0x7E, 0x5A, 0x12, 0x02, 0x00, 0xAA}, {IpFrameTarget::Ipv4}},
        RouteCase{
            "CloseSocket", {0x7E, 0x5A, 0x13, 0x00, 0x00, 0x00, 0x05, 0xAA}, {IpFrameTarget::Socket, 5}},
        RouteCase{"CloseOther", {0x7E, 0x5A, 0x14, 0x00, 0xAA}, {}},
        RouteCase{"LinkUp", {0x7E, 0x5F, 0x01, 0x01, 0xAA}, {IpFrameTarget::LinkState, 0, true}},
        RouteCase{"LinkDown", {0x7E, 0x5F, 0x01, 0x00, 0xAA}, {IpFrameTarget::LinkState, 0, false}},
        RouteCase{"SocketUp", SocketState(1), {IpFrameTarget::SocketState, 0x102, true}},
        RouteCase{"SocketDown", SocketState(0), {IpFrameTarget::SocketState, 0x102, false}},
        RouteCase{"OwnSend", {0x7E, 0x5B, 0x00, 0xAA}, {}},
        RouteCase{"Reserved", {0x7E, 0x5E, 0x00, 0xAA}, {}},
        RouteCase{"BelowRange", {0x7E, 0x4F, 0x00, 0xAA}, {}},
        RouteCase{"NotIp", {0x80, 0x50, 0x00, 0xAA}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
