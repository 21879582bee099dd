// The connect bookkeeping the send path keeps for channel-connect requests
// before the codec frames them: the pins in use, the flagged copy for a later
// single-wire CAN connect, and the CAN slot records' saved requests.
#include "Src/J2534/ConnectBookkeeping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Src/DiagPlatform/DiagPlatformStack.h"
#include "Src/J2534/ProtocolModule.h"
#include "Src/J2534/TransformProtocol.h"
#include "j2534/j2534_v0404.h"

namespace pelloran32 {
namespace {

using Bytes = std::vector<uint8_t>;

// The codec's side: the bytes it hands to the transport.
class WireCallback : public IDiagPlatformStackCallback {
public:
    // Copies the bytes, because the pointer is only the codec's view of its frame. One call makes
    // one entry, so the tests can read sent.size() as the number of frames and sent[i] as the i-th
    // whole frame.
    void SendBytes(const uint8_t* bytes, uint16_t count) override { sent.emplace_back(bytes, bytes + count); }
    void OnStackRecv0x2B(DiagPlatformFrame*) override {}
    void OnStackRespData0x2B(DiagPlatformFrame*) override {}
    void OnStackRecv0x2X(DiagPlatformFrame*) override {}
    void OnStackRespData0x2X(DiagPlatformFrame*) override {}
    void ReplaceAll(const char*, char*, std::size_t, const char*, const char*) override {}
    int32_t HexTextToBytes(const char*, uint8_t*, std::size_t) override { return 0; }
    void LogHex(const uint8_t*, int32_t) override {}

    std::vector<Bytes> sent;
};

// The device object's side: frames every request the protocol layer sends
// with a real codec, as the device object does.
class FramingDevice : public ITransformProtocolCallback {
public:
    explicit FramingDevice(DiagPlatformStack& stack) : m_Stack(stack) {}
    void SendRequest(DiagPlatformFrame* request) override { m_Stack.Send(request); }
    int32_t ProtocolEvent() override { return 0; }
    int32_t GetDeviceID() override { return 1; }
    int32_t GetSerialLow() override { return 0; }
    int32_t GetSerialHigh() override { return 0; }

private:
    DiagPlatformStack& m_Stack;
};

// --- channel-connect bookkeeping ------------------------------------------

// 40 09 [01, channel 1, physical layer 4, pins 01 00, baud 33333, flag 00],
// framed with counter 7, without and with the flag byte set to 0x10.
const Bytes kConnect = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x0D, 0x07, 0x40, 0x09, 0x01,
                        0x01, 0x04, 0x01, 0x00, 0x00, 0x00, 0x82, 0x35, 0x00, 0xF9};
// The flag byte sits at index 18. Turning 0x00 into 0x10 there changes the closing XOR by the same
// 0x10, from 0xF9 to 0xE9. The length 0x0D stays, as it counts the counter, command, subcommand
// and ten data bytes: 13.
const Bytes kConnectFlagged = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x0D, 0x07, 0x40, 0x09, 0x01,
                               0x01, 0x04, 0x01, 0x00, 0x00, 0x00, 0x82, 0x35, 0x10, 0xE9};
// The FD form appends a 4-byte data-phase rate (2000000) after the flag byte.
const Bytes kConnectFd = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x11, 0x07, 0x40, 0x09, 0x01, 0x01, 0x04,
                          0x01, 0x00, 0x00, 0x00, 0x82, 0x35, 0x00, 0x00, 0x1E, 0x84, 0x80, 0xFF};
// The flag is still at index 18 although it is no longer the last data byte, so marking "the byte
// before the XOR" would spoil the rate instead. The XOR goes from 0xFF to 0xEF, and the length is
// 0x11 because of the four extra bytes.
const Bytes kConnectFdFlagged = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x11, 0x07, 0x40, 0x09, 0x01, 0x01, 0x04,
                                 0x01, 0x00, 0x00, 0x00, 0x82, 0x35, 0x10, 0x00, 0x1E, 0x84, 0x80, 0xEF};

// Wires a real protocol layer to a real codec: a request passes from protocol through device and
// stack to callback, where its bytes are recorded. The members are declared in the reverse of that
// order, since each one is built with a pointer or reference to the one before it and must be
// destroyed first. The channel map, the connect tables and the pin flags live outside the fixture,
// so whatever a test puts there has to be undone.
class ConnectBookkeepingTest : public testing::Test {
protected:
    // Erases only the channels this test added. The inner scope drops the lock before
    // ClearConnectTables runs, which is also how the clearing test calls it.
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(ChannelMapMutex());
            for (const auto& [channel, module] : m_Added)
                ChannelMap().erase(channel);
        }
        ClearConnectTables();
        Pins6And14InUse = false;
        Pin1InUse = false;
    }

    // Registers a channel directly in the shared map, without a connect request, so nothing
    // reaches the wire. Pins holds one pin per byte, so 0x060E is pins 6 and 14, and -1 stands for
    // a channel without pins. The map gets its reference before the move empties the local one.
    void AddChannel(uint8_t channel, uint32_t protocolId, int32_t pins) {
        auto module = std::make_shared<ProtocolModule>();
        module->ProtocolID = protocolId;
        module->Pins = pins;
        module->ChannelNumber = channel;
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        ChannelMap()[channel] = module;
        m_Added[channel] = std::move(module);
    }

    // The request that `frame` frames; its data is the frame's, held in `data`.
    static DiagPlatformFrame RequestOf(const Bytes& frame, Bytes& data) {
        // Bytes 0 to 8 are the prefix, length, counter, command and subcommand, and the last byte
        // is the XOR. What lies between is the data: 10 bytes for the 20-byte kConnect. The
        // returned request points into `data`, so the caller must keep that vector alive and
        // unchanged in size while the request is in use.
        data.assign(frame.begin() + 9, frame.end() - 1);
        DiagPlatformFrame request;
        request.Counter = frame[6];
        request.Cmd = frame[7];
        request.SubCmd = frame[8];
        request.Length = static_cast<uint16_t>(data.size());
        request.Data = data.data();
        return request;
    }

    // Sends the frame's request as the queue engine's send thread does; the
    // queued request stays as it was.
    void SendFramed(const Bytes& frame) {
        Bytes data;
        DiagPlatformFrame request = RequestOf(frame, data);
        // The request points at `data`, so a flag written in place would show up in this
        // comparison. The flag may appear in the framed bytes but not in the caller's buffer.
        const Bytes queued = data;
        EXPECT_TRUE(protocol.SendFrame(&request));
        EXPECT_EQ(data, queued);
    }

    // Cuts the fixed buffer down to its recorded length, so that bytes past the frame do not enter
    // a comparison.
    static Bytes Saved(const uint8_t* frame, uint16_t length) { return Bytes(frame, frame + length); }

    std::map<uint8_t, std::shared_ptr<ProtocolModule>> m_Added;
    WireCallback callback;
    DiagPlatformStack stack{&callback};
    FramingDevice device{stack};
    TransformProtocol protocol{&device};
};

struct ConnectCase {
    const char* name;
    bool pin1Channel;  // channel 0 on pin 1 alone, ahead of the 6/14 channel
    // Presets both pin flags before the send, as if an earlier request had already found both
    // kinds of channel.
    bool flagsAlreadySet;
    Bytes request;
    Bytes sent;
    Bytes saved;  // under the 6/14 channel's number; empty: nothing kept
};
// Lets GoogleTest print a failing case by its name instead of as a dump of the object's bytes.
void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectPinsTest : public ConnectBookkeepingTest, public testing::WithParamInterface<ConnectCase> {};

// The request names channel 1, which is not registered. The copy is expected under 2, the number
// of the registered channel on pins 6 and 14, not under the request's own number. Channel 3 on
// pins 7 and 15 and channel 4 without pins must not earn a copy.
TEST_P(ConnectPinsTest, SixFourteenChannelMarksTheFlagByte) {
    const auto& c = GetParam();
    if (c.pin1Channel)
        AddChannel(0, SW_CAN_PS, 0x0100);
    AddChannel(2, ISO15765, 0x060E);
    AddChannel(3, ISO9141, 0x070F);
    AddChannel(4, ISO15765_PS, -1);
    if (c.flagsAlreadySet)
        Pins6And14InUse = Pin1InUse = true;

    SendFramed(c.request);
    ASSERT_EQ(callback.sent.size(), 1u);
    EXPECT_EQ(callback.sent[0], c.sent);
    // True in every case, either preset or found through channel 2. Pin1InUse depends on the case,
    // as only channel 0 occupies pin 1 alone.
    EXPECT_TRUE(Pins6And14InUse);
    EXPECT_EQ(Pin1InUse.load(), c.pin1Channel || c.flagsAlreadySet);

    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    if (c.saved.empty()) {
        EXPECT_TRUE(SavedConnectFrames.empty());
    } else {
        ASSERT_EQ(SavedConnectFrames.size(), 1u);
        ASSERT_EQ(SavedConnectFrames.count(2), 1u);
        const auto& s = SavedConnectFrames.at(2);
        EXPECT_EQ(Saved(s.Frame, s.Length), c.saved);
    }
}

// The control case: the channels are those that make the protocol layer flag the request, but this
// request goes straight to the codec. An unchanged frame and untouched flags show that the marking
// happens in SendFrame and not in the framing.
TEST_F(ConnectBookkeepingTest, CodecAloneKeepsNoBookkeepingAndChangesNoByte) {
    AddChannel(0, SW_CAN_PS, 0x0100);
    AddChannel(2, ISO15765, 0x060E);
    Bytes data;
    DiagPlatformFrame request = RequestOf(kConnect, data);
    stack.Send(&request);
    ASSERT_EQ(callback.sent.size(), 1u);
    EXPECT_EQ(callback.sent[0], kConnect);
    EXPECT_FALSE(Pins6And14InUse);
    EXPECT_FALSE(Pin1InUse);
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    EXPECT_TRUE(SavedConnectFrames.empty());
}

// Without a pin 1 channel the wire carries the plain request and the copy has the flag; with one,
// the flag goes out at once and nothing is kept. The case names become part of the test names, so
// they may hold only letters, digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Forms, ConnectPinsTest,
    testing::Values(
        ConnectCase{"NoPin1ChannelKeepsAFlaggedCopy", false, false, kConnect, kConnect, kConnectFlagged},
        ConnectCase{"Pin1ChannelFlagsTheRequestItself", true, false, kConnect, kConnectFlagged, {}},
        ConnectCase{"BothFlagsSetLeaveTheRequestAlone", false, true, kConnect, kConnect, {}},
        ConnectCase{"FdNoPin1ChannelFlagsByte18OfTheCopy", false, false, kConnectFd, kConnectFd,
                    kConnectFdFlagged},
        ConnectCase{"FdPin1ChannelFlagsByte18OfTheRequest", true, false, kConnectFd, kConnectFdFlagged, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectBookkeepingTest, KeptCopyIsNotReplacedByALaterRequest) {
    AddChannel(2, ISO15765, 0x060E);
    SendFramed(kConnect);
    // Byte 16 goes from 0x82 to 0x01, so the baud 0x8235 becomes 0x0135, or 309. The XOR is
    // corrected by both values, 0xF9 to 0x7A, to keep the expected frame valid.
    Bytes later = kConnect;
    later[16] = 0x01;  // another baud
    later[19] ^= 0x82 ^ 0x01;
    SendFramed(later);
    ASSERT_EQ(callback.sent.size(), 2u);
    EXPECT_EQ(callback.sent[1], later);
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    const auto& s = SavedConnectFrames.at(2);
    EXPECT_EQ(Saved(s.Frame, s.Length), kConnectFlagged);
}

TEST_F(ConnectBookkeepingTest, ShortConnectRequestIsSentUnchangedAndNotKept) {
    AddChannel(2, ISO15765, 0x060E);
    AddChannel(5, ISO15765, 0x060E);
    {
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        // Slot 2 is the key and channel 1 the owner, matching the channel in the request below.
        // The flagged copy and the slot record are separate: a request too short for the first
        // must still refresh the second.
        PinSlotTable[2].Channel = 1;
    }
    // 40 09 [01, 01]: no flag byte to mark.
    const Bytes request = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x05, 0x07, 0x40, 0x09, 0x01, 0x01, 0x43};
    SendFramed(request);
    ASSERT_EQ(callback.sent.size(), 1u);
    EXPECT_EQ(callback.sent[0], request);
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    EXPECT_TRUE(SavedConnectFrames.empty());
    // The slot record keeps the request as sent, complete with its XOR.
    EXPECT_EQ(Saved(PinSlotTable[2].SavedFrame, PinSlotTable[2].SavedLength), request);
}

// lowestProtocol is given to channel 0, the lowest registered channel, and `replaced` tells
// whether the slot record is then expected to take over the new request.
struct SlotCase {
    const char* name;
    uint32_t lowestProtocol;
    bool replaced;
};
void PrintTo(const SlotCase& c, std::ostream* os) {
    *os << c.name;
}

class PinSlotReplaceTest : public ConnectBookkeepingTest, public testing::WithParamInterface<SlotCase> {};

// The request and the slot record both belong to channel 1 in every case; only channel 0's
// protocol varies. Whether the record is refreshed therefore hangs on the lowest channel, not on
// the one being connected.
TEST_P(PinSlotReplaceTest, SlotRecordOfTheRequestsChannelKeepsTheRequest) {
    const auto& c = GetParam();
    AddChannel(0, c.lowestProtocol, 0x030B);
    AddChannel(1, SW_CAN_PS, -1);
    const Bytes old = {0x55, 0xAA, 0x01, 0x02, 0x03};
    {
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        // This record sits under key 1 but belongs to channel 3. A lookup that took the request's
        // channel number for the slot key would overwrite it, and its length would no longer be 0.
        PinSlotRecord other;
        other.Channel = 3;
        PinSlotTable[1] = other;
        PinSlotRecord mine;
        mine.Channel = 1;
        mine.ProtocolID = SW_CAN_PS;
        mine.Pins = 0x0100;
        std::copy(old.begin(), old.end(), mine.SavedFrame);
        mine.SavedLength = static_cast<uint16_t>(old.size());
        PinSlotTable[2] = mine;
        PinSlotTable[4] = mine;  // a second record of the channel: only the first is refreshed
    }

    SendFramed(kConnect);

    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    const auto& mine = PinSlotTable.at(2);
    EXPECT_EQ(Saved(mine.SavedFrame, mine.SavedLength), c.replaced ? kConnect : old);
    EXPECT_EQ(Saved(PinSlotTable.at(4).SavedFrame, PinSlotTable.at(4).SavedLength), old);
    EXPECT_EQ(PinSlotTable.at(1).SavedLength, 0);
    // Only the saved request is refreshed; the record keeps its own protocol.
    EXPECT_EQ(mine.ProtocolID, static_cast<uint32_t>(SW_CAN_PS));
}

// J1939 also runs over CAN, yet it must leave the record alone, so using the CAN bus is not enough
// to qualify.
INSTANTIATE_TEST_SUITE_P(LowestChannel, PinSlotReplaceTest,
                         testing::Values(SlotCase{"CanPs", CAN_PS, true},
                                         SlotCase{"Iso15765Logical", 0x200, true},
                                         SlotCase{"FdCanGm", FD_CAN_PS_GM, true},
                                         SlotCase{"Iso9141", ISO9141, false},
                                         SlotCase{"J1939", J1939_PS, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectBookkeepingTest, ClearingEmptiesBothTables) {
    AddChannel(2, ISO15765, 0x060E);
    {
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        PinSlotTable[2].Channel = 1;
    }
    // Channel 2 on pins 6 and 14 makes this send store a flagged copy, so together with the slot
    // record above both tables have something to lose.
    SendFramed(kConnect);
    ClearConnectTables();
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    EXPECT_TRUE(SavedConnectFrames.empty());
    EXPECT_TRUE(PinSlotTable.empty());
}

}  // namespace
}  // namespace pelloran32
