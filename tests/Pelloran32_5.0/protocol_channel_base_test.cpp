// The protocol channel base: messages queued as framed payloads on the device,
// received frames read back as PASSTHRU_MSGs within the application's buffer,
// read and reply waits with their time-outs and wake-ups, and which received
// frames reach the receive queue at all.
#include "passthru0500/channels/BaseProtocolChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "passthru0500/base/INioCallback.h"
#include "passthru0500/base/StartupSettings.h"
#include "tests/Pelloran32_5.0/ChannelTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using channeltest::Bytes;
using channeltest::BytesOf;
using channeltest::Of;
using channeltest::PayloadOfFrame;

void Append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Appends the low `size` bytes, highest first: 200 in 2 bytes becomes 00 C8. `size` must stay
// within 4, since a larger one would shift a 32-bit value by 32 or more.
void AppendBE(Bytes& to, uint32_t value, int size) {
    for (int i = size - 1; i >= 0; --i)
        to.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The device side: records what the channel hands over.
class FakeDevice : public INioCallback {
public:
    // Reply waits end as soon as the device is not running, so the fake has to start as running.
    FakeDevice() { SetRunning(true); }

    // Records a frame handed over alone, then lets the hook play the box. The hook runs inside the
    // channel's send call, so a reply it pushes is there before the channel starts to wait.
    void QueueSendFrame(SendFrameItem item) override {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Sent.push_back(item);
            m_HandOvers.push_back(1);
        }
        // Called after the lock is released: the mutex is not recursive, and a hook that leads
        // back into this device would otherwise block on it.
        if (onSend)
            onSend(item);
    }
    // A batch counts as one hand-over with its number of frames, which is how a test tells {3}
    // from three single sends. The hook is not called for batches.
    void QueueSendFrames(std::vector<SendFrameItem> items) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Sent.insert(m_Sent.end(), items.begin(), items.end());
        m_HandOvers.push_back(static_cast<int>(items.size()));
    }
    void AddPeriodicMsg(PeriodicMsgRequest request) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Periodic.push_back(request);
    }
    // Reports success even for an id that was never added, so a test sees the channel's own checks
    // and not the device's.
    bool RemovePeriodicMsg(uint32_t channelId, uint32_t msgId, bool single) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Removed.push_back({channelId, msgId, single});
        return true;
    }
    // Leaves a 0 among the hand-overs, so the order of clock requests and frames can be checked. A
    // clock of 0 stands for a box that gave no time.
    uint32_t ReadBoxTimestamp() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_HandOvers.push_back(0);
        return m_BoxClock;
    }

    // Returns a copy taken under the lock, so the caller can walk through it while frames are
    // still being added.
    std::vector<SendFrameItem> Sent() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Sent;
    }

    // `single` tells the removal of one message id from the removal of all periodic messages of
    // the channel.
    struct Removal {
        uint32_t channelId;
        uint32_t msgId;
        bool single;
    };
    std::mutex m_Mutex;
    std::vector<SendFrameItem> m_Sent;
    std::vector<PeriodicMsgRequest> m_Periodic;
    std::vector<Removal> m_Removed;
    // The number of frames of each hand-over in order, 0 for a box clock
    // request.
    std::vector<int> m_HandOvers;
    // In ticks of 100 microseconds: 0x12345 is 74565 ticks and reads as a Timestamp of 7456500.
    uint32_t m_BoxClock = 0;
    // What the box does with a frame handed over alone (a request): set
    // before the channel's calls, on the caller's thread.
    std::function<void(const SendFrameItem&)> onSend;
};

// A physical channel that builds the box's transmit command the way the
// channel classes do (40 09 08 channel code [00 handle] flag word length data)
// and parses received frames with the common parser. It has the facts of the
// library's class for its ProtocolID.
class TestChannel : public BaseProtocolChannel {
public:
    // The channel id is the box channel in the upper 16 bits, so box channel 2 becomes 0x00020000.
    TestChannel(INioCallback* device, uint32_t protocolId, uint32_t boxChannel)
        : BaseProtocolChannel(device, false), m_Facts(channeltest::LibraryFactsFor(protocolId)) {
        SetBoxChannel(boxChannel);
        SetChannelId(boxChannel << 16);
        // Called for its effect: it sets both the ProtocolID and the box protocol code that
        // BuildTxFrame writes.
        GetBoxProtocolCode(protocolId);
    }

    std::span<const ChannelFacts> ClassFacts() const override { return {&m_Facts, 1}; }

    // Called once for each chunk of a message. The header before the data is 11 bytes, or 16 with
    // the handle; tests that cut the data out of a payload rely on these sizes.
    ByteBuffer BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) override {
        chunkSizes.push_back(data.Size());
        ByteBuffer p;
        for (uint8_t b : {0x40, 0x09, 0x08})
            p.AppendByte(b);
        p.AppendByte(static_cast<uint8_t>(m_BoxChannel));
        p.AppendByte(static_cast<uint8_t>(m_BoxProtocolCode));
        if (withHandle) {
            p.AppendByte(0x00);
            p.AppendUInt32BE(msgHandle);
        }
        p.AppendUInt32BE(flagWord);
        // The length field has 16 bits, high byte first: 4099 is written as 10 03. A longer chunk
        // would lose its upper bits here, which is why the channel has to refuse or cut such
        // messages earlier.
        p.AppendByte(static_cast<uint8_t>(data.Size() >> 8));
        p.AppendByte(static_cast<uint8_t>(data.Size()));
        p.AppendBuffer(data);
        return p;
    }
    int32_t GetTxFlags(const PASSTHRU_MSG*, uint32_t* flagWord) override {
        *flagWord = txFlagWord;
        return STATUS_NOERROR;
    }
    int32_t ParseRxFrame(ByteBuffer frame, ChannelRxEntry* entry) override {
        return ParseBoxRxFrame(frame, entry);
    }
    // Answers 1 to drop a message and 0 to keep it. The length is checked before the first byte is
    // read, since an empty message has none.
    int32_t CheckRxMsg(PASSTHRU_MSG* msg, uint32_t) override {
        return dropFirstByte >= 0 && msg->DataLength > 0 && msg->DataBuffer[0] == dropFirstByte ? 1 : 0;
    }

    // Adds the 00 byte and the 4-byte handle to the transmit header.
    bool withHandle = false;
    uint32_t txFlagWord = 0;
    // -1 switches the filter off, as no data byte can be negative.
    int dropFirstByte = -1;
    // Data size of each chunk in the order the channel asked for them.
    std::vector<uint32_t> chunkSizes;

private:
    const ChannelFacts m_Facts;
};

// A received-message frame as the box sends it (payload from the command byte
// on): 80 09 08 ch code, 4 unused bytes, time stamp, flag word, length, data.
Bytes MessageFrame(uint8_t channel, uint8_t code, uint32_t timestamp, uint32_t flagWord, const Bytes& data) {
    // The header is 19 bytes long: time stamp at offset 9, flag word at 13, length at 17 and 18,
    // data from 19. Tests that damage a frame write to these offsets directly.
    Bytes f{0x80, 0x09, 0x08, channel, code, 0, 0, 0, 0};
    AppendBE(f, timestamp, 4);
    AppendBE(f, flagWord, 4);
    AppendBE(f, static_cast<uint32_t>(data.size()), 2);
    Append(f, data);
    return f;
}

// Buffer size and data length are separate arguments so that a test can make them contradict each
// other. Everything not passed in is zero.
PASSTHRU_MSG MessageFor(uint32_t protocolId, uint8_t* buffer, unsigned long bufferSize,
                        unsigned long dataLength) {
    PASSTHRU_MSG msg{};
    msg.ProtocolID = protocolId;
    msg.DataBuffer = buffer;
    msg.DataBufferSize = bufferSize;
    msg.DataLength = dataLength;
    return msg;
}

class ProtocolChannelBase : public ::testing::Test {
protected:
    // Declared before the device, so it is set up first and goes away last.
    testsupport::TestHome m_Home;  // no real sysfs, settings file or log
    FakeDevice m_Device;
};

// ---- Queueing ----

TEST_F(ProtocolChannelBase, QueuedMessageIsFramedWithItsPayloadBytes) {
    // A serial-line transmit payload for 3 data bytes: 40 09 08 ch code,
    // flag word (4), 00 03, data: 14 bytes in all.
    TestChannel channel(&m_Device, ISO9141, 3);
    // A value that can be recognised in the payload, where it must appear as 00 00 00 40 between
    // the protocol code and the length.
    channel.txFlagWord = 0x00000040;
    uint8_t data[] = {0xC1, 0x33, 0xF1};
    PASSTHRU_MSG msg = MessageFor(ISO9141, data, sizeof data, 3);
    unsigned long count = 1;
    // `count` carries the number of messages in and the number queued out.
    ASSERT_EQ(channel.QueueMsgs(channel.ChannelId(), &msg, &count), STATUS_NOERROR);
    EXPECT_EQ(count, 1u);

    const auto sent = m_Device.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].UseAltTransport, 0);
    EXPECT_EQ(PayloadOfFrame(BytesOf(sent[0].Frame)),
              (Bytes{0x40, 0x09, 0x08, 0x03, 0x05, 0x00, 0x00, 0x00, 0x40, 0x00, 0x03, 0xC1, 0x33, 0xF1}));
}

TEST_F(ProtocolChannelBase, LongMessagesAreCutIntoChunksTheBoxTakes) {
    struct Case {
        const char* name;
        uint32_t protocolId;
        unsigned long txFlags;
        std::vector<uint32_t> chunks;
    };
    // The chunk sizes add up to the 9000 bytes in each case. Plain CAN is cut after 4099 bytes,
    // with TxFlags 0x80 after 4100, and J1850 VPW is not cut at all.
    const Case cases[] = {
        {"CAN", CAN, 0, {4099, 4099, 802}},
        {"CAN with frame padding", CAN, 0x80, {4100, 4100, 800}},
        {"J1850 VPW in one payload", J1850VPW, 0, {9000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice device;
        TestChannel channel(&device, c.protocolId, 0);
        // Gives the payload the 16-byte header that is stripped again below.
        channel.withHandle = true;
        std::vector<uint8_t> data(9000);
        // The pattern repeats every 256 bytes, but 4099 and 4100 are no multiples of 256. Chunks
        // that are swapped, overlap or leave a gap therefore show up in the joined bytes.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i);
        PASSTHRU_MSG msg = MessageFor(c.protocolId, data.data(), data.size(), data.size());
        msg.TxFlags = c.txFlags;
        msg.MsgHandle = 9;
        unsigned long count = 1;
        ASSERT_EQ(channel.QueueMsgs(0, &msg, &count), STATUS_NOERROR);
        EXPECT_EQ(channel.chunkSizes, c.chunks);

        // The chunks carry the message's bytes in order.
        Bytes joined;
        for (const SendFrameItem& item : device.Sent()) {
            const Bytes payload = PayloadOfFrame(BytesOf(item.Frame));
            // Makes sure that there is data behind the header before the iterator is moved 16
            // bytes on.
            ASSERT_GT(payload.size(), 16u);
            joined.insert(joined.end(), payload.begin() + 16, payload.end());
        }
        EXPECT_EQ(joined, data);
    }
}

TEST_F(ProtocolChannelBase, QueueRefusesBadMessagesBeforeAnythingIsSent) {
    TestChannel channel(&m_Device, CAN, 0);
    uint8_t data[4] = {};
    unsigned long count = 1;
    EXPECT_EQ(channel.QueueMsgs(0, nullptr, &count), ERR_INVALID_MSG);

    PASSTHRU_MSG noBuffer = MessageFor(CAN, nullptr, 0, 4);
    EXPECT_EQ(channel.QueueMsgs(0, &noBuffer, &count), ERR_NULL_PARAMETER);
    // A null buffer is refused even with a DataLength of 0, once it claims a size.
    PASSTHRU_MSG noBufferWithSize = MessageFor(CAN, nullptr, 8, 0);
    EXPECT_EQ(channel.QueueMsgs(0, &noBufferWithSize, &count), ERR_NULL_PARAMETER);

    // A length the 16-bit field cannot carry is refused, not cut to 16 bits.
    std::vector<uint8_t> huge(0x10004);
    // The buffer really has 0x10004 bytes, so only the length field stands in the way. Cut to 16
    // bits the length would be 4, and a short, wrong message would go out.
    PASSTHRU_MSG beyondField = MessageFor(CAN, huge.data(), huge.size(), 0x10004);
    EXPECT_EQ(channel.QueueMsgs(0, &beyondField, &count), ERR_INVALID_MSG);
    uint32_t counter = 0;
    EXPECT_EQ(channel.StartPeriodicMsg(0, &beyondField, &counter, 100), ERR_INVALID_MSG);

    // DataLength beyond the application's buffer: nothing past it is read.
    PASSTHRU_MSG tooLong = MessageFor(CAN, data, sizeof data, 5);
    EXPECT_EQ(channel.QueueMsgs(0, &tooLong, &count), ERR_INVALID_MSG);
    // The count was set once at the top; after all the refusals it still has to be 1.
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(m_Device.Sent().empty());
}

TEST_F(ProtocolChannelBase, PayloadThatCannotBeQueuedStopsAtThatMessage) {
    // The base builds no transmit payload: nothing can be queued.
    class NoPayloadChannel : public BaseProtocolChannel {
    public:
        using BaseProtocolChannel::BaseProtocolChannel;
    } channel(&m_Device, false);
    uint8_t data[] = {1, 2};
    PASSTHRU_MSG msgs[2] = {MessageFor(CAN, data, 2, 2), MessageFor(CAN, data, 2, 2)};
    // Two messages go in and the first already fails, so the count comes back as 0: it tells the
    // application how many were queued before the error.
    unsigned long count = 2;
    EXPECT_EQ(channel.QueueMsgs(0, msgs, &count), ERR_BUFFER_FULL);
    EXPECT_EQ(count, 0u);
}

// The frames of one call go to the device together, so that they may leave in
// one write; a box clock request for a transmit indication follows its own
// message, and a refused message ends the call after the frames before it.
TEST_F(ProtocolChannelBase, FramesOfOneCallAreHandedOverTogether) {
    // `handOvers` is compared with the device's record: a number is a hand-over of that many
    // frames, 0 a box clock request. {1, 0, 1, 0, 1, 0} means that each message leaves alone and
    // is followed by its own clock request, while {2} means that the two good frames before a
    // refused one are still sent.
    struct Case {
        const char* name;
        uint32_t protocolId;
        unsigned long handle;
        unsigned long tooLongAt;  // index of a message with DataLength beyond its buffer; 3: none
        int32_t status;
        std::vector<int> handOvers;
    };
    const Case cases[] = {
        {"CanGroup", CAN, 7, 3, STATUS_NOERROR, {3}},
        {"WithoutHandle", ISO9141, 0, 3, STATUS_NOERROR, {3}},
        {"IndicationsReadTheBoxClockAfterTheirMessage", ISO9141, 7, 3, STATUS_NOERROR, {1, 0, 1, 0, 1, 0}},
        {"RefusedThirdMessage", CAN, 7, 2, ERR_INVALID_MSG, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice device;
        // Must not be 0, as a clock of 0 means that no indication can be made.
        device.m_BoxClock = 0x100;
        TestChannel channel(&device, c.protocolId, 1);
        uint8_t data[] = {0x00, 0x00, 0x07, 0xE0, 0x01};
        std::vector<PASSTHRU_MSG> msgs;
        for (unsigned long n = 0; n < 3; ++n) {
            // The refused message claims 6 bytes in a 5-byte buffer. With `tooLongAt` 3 the index
            // is never reached and all three messages are good.
            msgs.push_back(MessageFor(c.protocolId, data, sizeof data,
                                      n == c.tooLongAt ? sizeof data + 1 : sizeof data));
            msgs.back().MsgHandle = c.handle;
        }
        unsigned long count = 3;
        EXPECT_EQ(channel.QueueMsgs(0, msgs.data(), &count), c.status);
        std::lock_guard<std::mutex> lock(device.m_Mutex);
        EXPECT_EQ(device.m_HandOvers, c.handOvers);
    }
}

// ---- Transmit indications ----

TEST_F(ProtocolChannelBase, QueuedMessageWithHandleYieldsATransmitIndication) {
    // The clock value ends up in the indication's Timestamp, multiplied by 100.
    m_Device.m_BoxClock = 0x00012345;
    TestChannel channel(&m_Device, ISO9141, 2);
    uint8_t data[] = {0x01, 0x00};
    PASSTHRU_MSG msg = MessageFor(ISO9141, data, sizeof data, 2);
    msg.MsgHandle = 7;
    unsigned long count = 1;
    ASSERT_EQ(channel.QueueMsgs(0, &msg, &count), STATUS_NOERROR);

    uint8_t rx[16];
    std::fill(std::begin(rx), std::end(rx), 0xEE);
    PASSTHRU_MSG read = MessageFor(0, rx, sizeof rx, 0);
    // Set again because the count is overwritten by each call.
    count = 1;
    ASSERT_EQ(channel.ReadMsgs(0, &read, &count, 0), STATUS_NOERROR);
    ASSERT_EQ(count, 1u);
    // An indication reports that a message went out and carries none of its data.
    EXPECT_EQ(read.DataLength, 0u);
    EXPECT_EQ(read.MsgHandle, 7u);
    EXPECT_EQ(read.RxStatus & TX_INDICATION_SUCCESS, static_cast<unsigned long>(TX_INDICATION_SUCCESS));
    EXPECT_EQ(read.Timestamp, 0x00012345ul * 100);
    EXPECT_EQ(read.ProtocolID, static_cast<unsigned long>(ISO9141));
}

TEST_F(ProtocolChannelBase, TransmitIndicationIsTheBoxMessageFrameOfAReport) {
    m_Device.m_BoxClock = 0x01020304;
    TestChannel channel(&m_Device, ISO9141, 2);
    EXPECT_EQ(channel.PushTxDoneMsg(5), STATUS_NOERROR);
    ByteBuffer taken;
    uint32_t handle = 0;
    // Takes the frame from the queue as it is, before ReadMsgs would turn it into a PASSTHRU_MSG.
    ASSERT_EQ(channel.ReceiveOne(taken, 0, &handle, true, false), STATUS_NOERROR);
    EXPECT_EQ(BytesOf(taken), (Bytes{0x80, 0x09, 0x08, 0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03,
                                     0x04, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // The handle travels beside the frame, whose bytes have no place for it.
    EXPECT_EQ(handle, 5u);
}

TEST_F(ProtocolChannelBase, NoIndicationWithoutHandleForTheCanGroupOrWithoutBoxClock) {
    // The clock is good for the first two calls, so their missing indication comes from the CAN
    // group and from the handle 0. Both count as success; only the missing clock at the end is an
    // error.
    m_Device.m_BoxClock = 100;
    TestChannel can(&m_Device, CAN, 0);
    EXPECT_EQ(can.PushTxDoneMsg(5), STATUS_NOERROR);
    TestChannel kline(&m_Device, ISO9141, 1);
    EXPECT_EQ(kline.PushTxDoneMsg(0), STATUS_NOERROR);
    m_Device.m_BoxClock = 0;
    EXPECT_EQ(kline.PushTxDoneMsg(5), ERR_TIMEOUT);
    EXPECT_EQ(can.CountRxMsgs(), 0u);
    EXPECT_EQ(kline.CountRxMsgs(), 0u);
}

// ---- Received messages ----

TEST_F(ProtocolChannelBase, ReceivedMessageFillsTheApplicationsMessage) {
    TestChannel channel(&m_Device, CAN, 1);
    channel.PushRecvFrame(Of(MessageFrame(1, 4, 1000, 0, {0x00, 0x00, 0x07, 0xE8, 0x02, 0x41, 0x00})), 0);
    uint8_t rx[12] = {};
    PASSTHRU_MSG msg = MessageFor(0, rx, sizeof rx, 0);
    unsigned long count = 1;
    ASSERT_EQ(channel.ReadMsgs(0, &msg, &count, 0), STATUS_NOERROR);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(msg.ProtocolID, static_cast<unsigned long>(CAN));
    EXPECT_EQ(msg.DataLength, 7u);
    // Equal to DataLength, which says that no extra data follows the message data.
    EXPECT_EQ(msg.ExtraDataIndex, 7u);
    // 1000 ticks of the box clock are 100000 microseconds.
    EXPECT_EQ(msg.Timestamp, 100000u);
    EXPECT_EQ(msg.RxStatus, 0u);
    EXPECT_EQ(Bytes(rx, rx + 7), (Bytes{0x00, 0x00, 0x07, 0xE8, 0x02, 0x41, 0x00}));
}

TEST_F(ProtocolChannelBase, MessageLongerThanTheBufferIsCutAndCounted) {
    TestChannel channel(&m_Device, CAN, 1);
    Bytes data(20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(0x10 + i);
    channel.PushRecvFrame(Of(MessageFrame(1, 4, 1, 0, data)), 0);

    uint8_t rx[12];
    std::fill(std::begin(rx), std::end(rx), 0xEE);
    // The second slot has no buffer. It must stay untouched, because only one message is queued.
    PASSTHRU_MSG msgs[2] = {MessageFor(0, rx, 8, 0), MessageFor(0, nullptr, 0, 0)};
    unsigned long count = 2;
    EXPECT_EQ(channel.ReadMsgs(0, msgs, &count, 0), ERR_BUFFER_TOO_SMALL);
    // The cut message still counts as read, although the status is an error. DataLength gives the
    // 8 bytes that were stored, not the 20 that came.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(msgs[0].DataLength, 8u);
    EXPECT_EQ(Bytes(rx, rx + 8), Bytes(data.begin(), data.begin() + 8));
    // Nothing written past DataBufferSize.
    EXPECT_EQ(Bytes(rx + 8, rx + 12), (Bytes{0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST_F(ProtocolChannelBase, MessageDataNeverExceedsWhatTheFrameBrought) {
    // The length field claims 200 bytes; 3 came.
    TestChannel channel(&m_Device, CAN, 1);
    Bytes frame = MessageFrame(1, 4, 1, 0, {0xAA, 0xBB, 0xCC});
    // Overwrites the two length bytes, so the field says 200 while the frame still ends after 3
    // data bytes.
    frame[17] = 0x00;
    frame[18] = 200;
    channel.PushRecvFrame(Of(frame), 0);
    uint8_t rx[256] = {};
    PASSTHRU_MSG msg = MessageFor(0, rx, sizeof rx, 0);
    unsigned long count = 1;
    ASSERT_EQ(channel.ReadMsgs(0, &msg, &count, 0), STATUS_NOERROR);
    EXPECT_EQ(msg.DataLength, 3u);
}

TEST_F(ProtocolChannelBase, BoxTimestampsWrapBeforeTheyBecomeMicroseconds) {
    struct Case {
        uint32_t box;
        unsigned long microseconds;
    };
    // 42949672 ticks are the most that fit in 32 bits as microseconds (4294967200). One tick more
    // starts again at 1 and gives 100, whereas a plain 32-bit multiplication would give 4. The
    // last row wraps twice and leaves 5 ticks.
    const Case cases[] = {
        {42949672, 4294967200ul},
        {42949673, 100},
        {42949672u * 2 + 5, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        TestChannel channel(&m_Device, CAN, 1);
        channel.PushRecvFrame(Of(MessageFrame(1, 4, c.box, 0, {1, 2, 3, 4})), 0);
        uint8_t rx[8];
        PASSTHRU_MSG msg = MessageFor(0, rx, sizeof rx, 0);
        unsigned long count = 1;
        ASSERT_EQ(channel.ReadMsgs(0, &msg, &count, 0), STATUS_NOERROR);
        EXPECT_EQ(msg.Timestamp, c.microseconds);
    }
}

TEST_F(ProtocolChannelBase, RefusedMessageLeavesItsSlotToTheNext) {
    TestChannel channel(&m_Device, CAN, 1);
    channel.dropFirstByte = 0x66;
    channel.PushRecvFrame(Of(MessageFrame(1, 4, 1, 0, {0x66, 0x01})), 0);
    channel.PushRecvFrame(Of(MessageFrame(1, 4, 2, 0, {0x11, 0x02})), 0);
    uint8_t rx[2][8];
    PASSTHRU_MSG msgs[2] = {MessageFor(0, rx[0], 8, 0), MessageFor(0, rx[1], 8, 0)};
    unsigned long count = 2;
    EXPECT_EQ(channel.ReadMsgs(0, msgs, &count, 0), STATUS_NOERROR);
    // Two frames were queued and two slots offered, but the refused message counts for nothing and
    // the good one lands in the first slot.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(rx[0][0], 0x11);
}

// ---- Read time-outs and wake-ups ----

TEST_F(ProtocolChannelBase, EmptyQueueWithTimeoutZeroOverSerialAnswersAtOnce) {
    m_Home.WriteSettings("[Settings]\nTransferType=0\nserial=/dev/null\n");
    LoadStartupSettings();
    // The time limit below holds for the serial transport, so the test stops if the settings did
    // not take effect.
    ASSERT_EQ(GetTransferType(), kTransferSerial);
    TestChannel channel(&m_Device, CAN, 1);
    uint8_t rx[8];
    PASSTHRU_MSG msg = MessageFor(0, rx, sizeof rx, 0);
    unsigned long count = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.ReadMsgs(0, &msg, &count, 0), ERR_BUFFER_EMPTY);
    EXPECT_EQ(count, 0u);
    // A generous limit for a call that should not wait at all. It matches the least wait expected
    // over TCP in the next test, so the two cases stay apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(ProtocolChannelBase, TimeoutZeroOverTcpWaitsForTheWifiCompensation) {
    // No wifiRxTimeoutComp is given, so the wait of at least 100 ms comes from the value used
    // without one.
    m_Home.WriteSettings("[Settings]\nTransferType=1\nAddr=16777343\n");
    LoadStartupSettings();
    ASSERT_EQ(GetTransferType(), kTransferTcp);
    TestChannel channel(&m_Device, CAN, 1);
    uint8_t rx[8];
    PASSTHRU_MSG msg = MessageFor(0, rx, sizeof rx, 0);
    unsigned long count = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.ReadMsgs(0, &msg, &count, 0), ERR_BUFFER_EMPTY);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    // A message that comes within the compensation is read (a long
    // compensation here, so a busy machine cannot make the message late).
    m_Home.WriteSettings("[Settings]\nTransferType=1\nAddr=16777343\nwifiRxTimeoutComp=5000\n");
    // The rewritten file has no effect until it is loaded again.
    LoadStartupSettings();
    std::thread box([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        channel.PushRecvFrame(Of(MessageFrame(1, 4, 1, 0, {0x42})), 0);
    });
    // The read before left the count at 0, which would now ask for nothing.
    count = 1;
    EXPECT_EQ(channel.ReadMsgs(0, &msg, &count, 0), STATUS_NOERROR);
    EXPECT_EQ(count, 1u);
    // The thread uses `channel` by reference and must end before the channel does. Between start
    // and join the checks are EXPECTs: an ASSERT would leave the function with the thread still
    // joinable, which ends the whole program.
    box.join();
}

TEST_F(ProtocolChannelBase, FewerMessagesThanAskedIsNoError) {
    TestChannel channel(&m_Device, CAN, 1);
    channel.PushRecvFrame(Of(MessageFrame(1, 4, 1, 0, {0x01})), 0);
    uint8_t rx[3][8];
    PASSTHRU_MSG msgs[3] = {MessageFor(0, rx[0], 8, 0), MessageFor(0, rx[1], 8, 0),
                            MessageFor(0, rx[2], 8, 0)};
    unsigned long count = 3;
    // The read waits up to 150 ms for the two missing messages. One message is enough for success;
    // the empty-buffer status is kept for a read that got none.
    EXPECT_EQ(channel.ReadMsgs(0, msgs, &count, 150), STATUS_NOERROR);
    EXPECT_EQ(count, 1u);
}

// The same answer twice within one tick of the box clock: two frames alike in
// every byte, and two messages for the application.
TEST_F(ProtocolChannelBase, FramesAlikeInEveryByteAreMessagesOfTheirOwn) {
    TestChannel channel(&m_Device, CAN, 1);
    const Bytes frame = MessageFrame(1, 4, 7, 0, {0x00, 0x00, 0x07, 0xE8, 0x02, 0x7E, 0x00});
    for (int n = 0; n < 3; ++n)
        channel.PushRecvFrame(Of(frame), 0);
    uint8_t rx[4][8];
    PASSTHRU_MSG msgs[4] = {MessageFor(0, rx[0], 8, 0), MessageFor(0, rx[1], 8, 0),
                            MessageFor(0, rx[2], 8, 0), MessageFor(0, rx[3], 8, 0)};
    // One slot more than there are frames, so a count of 3 shows that none was merged with another
    // and none was delivered twice.
    unsigned long count = 4;
    EXPECT_EQ(channel.ReadMsgs(0, msgs, &count, 150), STATUS_NOERROR);
    EXPECT_EQ(count, 3u);
}

TEST_F(ProtocolChannelBase, BlockedReadWakesWhenAMessageArrives) {
    TestChannel channel(&m_Device, CAN, 1);
    std::thread box([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        channel.PushRecvFrame(Of(MessageFrame(1, 4, 1, 0, {0x5A})), 0);
    });
    uint8_t rx[8] = {};
    PASSTHRU_MSG msg = MessageFor(0, rx, sizeof rx, 0);
    unsigned long count = 1;
    const auto start = std::chrono::steady_clock::now();
    // The message comes after 30 ms and the time-out is 10 seconds. Coming back within 5 seconds
    // means that the arrival woke the read, with plenty of room for a slow machine.
    EXPECT_EQ(channel.ReadMsgs(0, &msg, &count, 10000), STATUS_NOERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    EXPECT_EQ(rx[0], 0x5A);
    box.join();
}

// ---- Reply waits ----

TEST_F(ProtocolChannelBase, RepliesAndMessagesAreTakenOnlyByTheirOwnWaits) {
    TestChannel channel(&m_Device, CAN, 1);
    channel.PushRecvFrame(Of(MessageFrame(1, 4, 1, 0, {0x77})), 0);
    const Bytes reply{0x80, 0x09, 0x06, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The box answers with the request's sequence byte.
    m_Device.onSend = [&](const SendFrameItem& item) {
        channel.PushRecvFrame(Of(reply), 0, item.Frame.At(6));
    };

    // The reading side sees only the message.
    uint8_t rx[8];
    // Both slots share one buffer, which does no harm because a single message is expected.
    PASSTHRU_MSG msgs[2] = {MessageFor(0, rx, 8, 0), MessageFor(0, rx, 8, 0)};
    unsigned long count = 2;
    EXPECT_EQ(channel.ReadMsgs(0, msgs, &count, 0), STATUS_NOERROR);
    EXPECT_EQ(count, 1u);

    // The 40 09 06 exchange takes its reply, which replaces the request.
    ByteBuffer payload = Of({0x40, 0x09, 0x06, 0x01, 0x04, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(channel.SendCommandAndWait(payload, 1000, false), STATUS_NOERROR);
    EXPECT_EQ(BytesOf(payload), reply);
    const auto sent = m_Device.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(PayloadOfFrame(BytesOf(sent[0].Frame)),
              (Bytes{0x40, 0x09, 0x06, 0x01, 0x04, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}));

    // A message frame never answers a 40 09 06 exchange.
    m_Device.onSend = [&](const SendFrameItem&) {
        channel.PushRecvFrame(Of(MessageFrame(1, 4, 1, 0, {0x78})), 0);
    };
    ByteBuffer again = Of({0x40, 0x09, 0x06, 0x01, 0x04, 0x00});
    EXPECT_EQ(channel.SendCommandAndWait(again, 100, false), ERR_TIMEOUT);
    EXPECT_EQ(again.At(0), 0x40);  // still the request
    // The message pushed during the failed exchange was not lost; it waits in the receive queue
    // for a read.
    EXPECT_EQ(channel.CountRxMsgs(), 1u);
}

// A reply answers only the request whose sequence byte and operation it
// carries; one that answers no waiting request is dropped as it arrives and
// never answers a later request of its kind.
TEST_F(ProtocolChannelBase, AReplyThatAnswersNoWaitingRequestIsDropped) {
    TestChannel channel(&m_Device, CAN, 1);
    // The last byte is a tag that shows which of the pushed replies an exchange took.
    const auto reply = [](uint8_t operation, uint8_t tag) {
        return Of({0x80, 0x09, operation, 0x01, 0x04, 0x00, 0x00, 0x00, tag});
    };
    // Each case gets one half of the match wrong, either the sequence byte or the operation. The
    // request is operation 0x06, so 0x02 with the right sequence byte must fail as well.
    struct Case {
        const char* name;
        int seqOffset;
        uint8_t operation;
    } cases[] = {
        {"its reply with the byte of another request", 1, 0x06},
        {"the reply to another operation with its byte", 0, 0x02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Device.onSend = [&](const SendFrameItem& item) {
            channel.PushRecvFrame(reply(c.operation, 0x01), 0,
                                  static_cast<uint8_t>(item.Frame.At(6) + c.seqOffset));
        };
        ByteBuffer payload = Of({0x40, 0x09, 0x06, 0x01, 0x04, 0x00});
        EXPECT_EQ(channel.SendCommandAndWait(payload, 50, false), ERR_TIMEOUT);
    }
    // Stored nowhere: a reply pushed while no request waits answers none that
    // comes later.
    channel.PushRecvFrame(reply(0x06, 0x02), 0, 0x42);
    m_Device.onSend = [&](const SendFrameItem& item) {
        channel.PushRecvFrame(reply(0x06, 0x03), 0, item.Frame.At(6));
    };
    ByteBuffer payload = Of({0x40, 0x09, 0x06, 0x01, 0x04, 0x00});
    ASSERT_EQ(channel.SendCommandAndWait(payload, 1000, false), STATUS_NOERROR);
    // Tag 0x03 is the reply to this very request; 0x01 or 0x02 would be a reply left over from
    // before.
    EXPECT_EQ(payload.At(8), 0x03);
    // Dropped replies must not end up among the received messages either.
    EXPECT_EQ(channel.CountRxMsgs(), 0u);
}

TEST_F(ProtocolChannelBase, ReplyWaitEndsWhenTheDeviceStops) {
    TestChannel channel(&m_Device, CAN, 1);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        m_Device.SetRunning(false);
    });
    // No hook is set, so a reply never comes and only the stop can end the wait early. The status
    // is the same as for a real time-out; the elapsed time tells them apart.
    ByteBuffer payload = Of({0x40, 0x09, 0x02, 0x01, 0x04});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.SendCommandAndWait(payload, 10000, false), ERR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    stopper.join();
}

// The reply is accepted on its first two bytes: 7E 52 answers 3E 52, the first byte being the
// request's plus 0x40. The rest of the reply is free.
TEST_F(ProtocolChannelBase, AlternatePathFramesGoToTheSystemSideWithTwoByteMatch) {
    TestChannel channel(&m_Device, ETHERNET, 0);
    m_Device.onSend = [&](const SendFrameItem& item) {
        channel.PushRecvFrame(Of({0x7E, 0x52, 0x00, 0x01}), 0, item.Frame.At(6));
    };
    ByteBuffer payload = Of({0x3E, 0x52, 0x09});
    EXPECT_EQ(channel.SendAltCommandAndWait(payload, 1000), STATUS_NOERROR);
    EXPECT_EQ(BytesOf(payload), (Bytes{0x7E, 0x52, 0x00, 0x01}));
    const auto sent = m_Device.Sent();
    ASSERT_EQ(sent.size(), 1u);
    // Marks the frame for the other path; frames queued with QueueMsgs carry 0 here.
    EXPECT_EQ(sent[0].UseAltTransport, 1);
    EXPECT_EQ(sent[0].Frame.At(2), 0xF1);
    EXPECT_LT(sent[0].Frame.At(6), 100);  // a byte of the system side's
}

// ---- What reaches the receive queue ----

TEST_F(ProtocolChannelBase, EchoesReachTheQueueOnlyFromTheCanGroupWithAHandle) {
    constexpr uint32_t kEcho = 0x08000000;
    struct Case {
        const char* name;
        uint8_t code;
        uint32_t flagWord;
        uint32_t handle;
        bool queued;
    };
    // An echo needs a code of the CAN group and a handle to be queued. On the K-line the channel
    // makes its own indication when a message is queued, so the box's echo would report the same
    // message twice. Messages without the echo flag pass even without a handle.
    const Case cases[] = {
        {"CAN echo with handle", 4, kEcho, 7, true}, {"CAN echo without handle", 4, kEcho, 0, false},
        {"code 0x2B echo", 0x2B, kEcho, 7, true},    {"J1939 echo", 14, kEcho, 7, true},
        {"TP 2.0 echo", 17, kEcho, 7, true},         {"K-line echo", 5, kEcho, 7, false},
        {"J1850 echo", 2, kEcho, 7, false},          {"K-line message", 5, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The channel is CAN in all rows, so the outcome depends on the protocol code in the
        // frame.
        TestChannel channel(&m_Device, CAN, 1);
        channel.PushRecvFrame(Of(MessageFrame(1, c.code, 1, c.flagWord, {0x01, 0x02})), c.handle);
        EXPECT_EQ(channel.CountRxMsgs(), c.queued ? 1u : 0u);
    }
}

TEST_F(ProtocolChannelBase, BoxReportedEchoReadsAsTransmitIndicationWithItsHandle) {
    TestChannel channel(&m_Device, CAN, 1);
    channel.PushRecvFrame(Of(MessageFrame(1, 4, 10, 0x08000000, {0x00, 0x00, 0x07, 0xE0, 0x01})), 0x1234);
    uint8_t rx[8];
    PASSTHRU_MSG msg = MessageFor(0, rx, sizeof rx, 0);
    unsigned long count = 1;
    ASSERT_EQ(channel.ReadMsgs(0, &msg, &count, 0), STATUS_NOERROR);
    EXPECT_EQ(msg.MsgHandle, 0x1234u);
    EXPECT_EQ(msg.RxStatus, static_cast<unsigned long>(TX_INDICATION_SUCCESS));
    // The five data bytes of the echo are left out, as in an indication that the channel makes
    // itself.
    EXPECT_EQ(msg.DataLength, 0u);
}

TEST_F(ProtocolChannelBase, AShortMessageFrameIsQueuedButNotCountedAsAMessage) {
    TestChannel channel(&m_Device, CAN, 1);
    // Kind 8 but only 13 bytes: not a whole message, the echo rule does not apply.
    channel.PushRecvFrame(Of({0x80, 0x09, 0x08, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(channel.CountRxMsgs(), 0u);
    ByteBuffer taken;
    EXPECT_EQ(channel.ReceiveOne(taken, 0, nullptr, true, false), STATUS_NOERROR);
    // An empty frame is not queued: after the short one was taken, the next take finds nothing.
    channel.PushRecvFrame(ByteBuffer(), 0);
    EXPECT_EQ(channel.ReceiveOne(taken, 0, nullptr, true, false), ERR_TIMEOUT);
}

TEST_F(ProtocolChannelBase, ClearRxBufferEmptiesTheQueue) {
    TestChannel channel(&m_Device, CAN, 1);
    channel.PushRecvFrame(Of(MessageFrame(1, 4, 1, 0, {0x01})), 0);
    EXPECT_EQ(channel.ClearRxBuffer(), STATUS_NOERROR);
    EXPECT_EQ(channel.CountRxMsgs(), 0u);
}

// ---- Repeat matching and periodic messages ----

TEST_F(ProtocolChannelBase, ReceivedMessageMarksTheFirstActiveRepeatItMatches) {
    TestChannel channel(&m_Device, CAN, 1);
    // Its one-byte mask would match every message below, as they all start with 0x12. The first
    // three checks come out false only if inactive items are skipped.
    RepeatMsgItem inactive;
    inactive.Mask = Of({0xFF});
    inactive.Pattern = Of({0x12});
    RepeatMsgItem active = inactive;
    active.Active = 1;
    active.MsgId = 2;
    // Only bits set in the mask are compared: 0x3F and 0x40 become 0x30 and 0x40, so just the
    // first fits the pattern. Bytes beyond the mask, such as 0x99, are ignored, but a message
    // shorter than the mask does not match.
    active.Mask = Of({0xFF, 0xF0});
    active.Pattern = Of({0x12, 0x30});
    channel.AddRepeatMsg(inactive);
    channel.AddRepeatMsg(active);

    EXPECT_FALSE(channel.MatchRepeatMsgs(Of(MessageFrame(1, 4, 1, 0, {0x12, 0x40}))));
    EXPECT_FALSE(channel.MatchRepeatMsgs(Of(MessageFrame(1, 4, 1, 0x00010000, {0x12, 0x3F}))));  // flagged
    EXPECT_FALSE(channel.MatchRepeatMsgs(Of(MessageFrame(1, 4, 1, 0, {0x12}))));                 // too short
    EXPECT_TRUE(channel.MatchRepeatMsgs(Of(MessageFrame(1, 4, 1, 0, {0x12, 0x3F, 0x99}))));
}

TEST_F(ProtocolChannelBase, PeriodicMessageIsHandedToTheDeviceFramedUnderANewId) {
    {
        // The inner block ends the channel's life before the removals are checked below.
        TestChannel channel(&m_Device, ISO9141, 2);
        uint8_t data[] = {0x68, 0x6A, 0xF1};
        PASSTHRU_MSG msg = MessageFor(ISO9141, data, sizeof data, 3);
        msg.MsgHandle = 5;
        // The id comes from the counter that is passed in: the same message started twice gets the
        // ids 1 and 2.
        ASSERT_EQ(channel.StartPeriodicMsg(channel.ChannelId(), &msg, &channel.MsgIdCounter(), 100),
                  STATUS_NOERROR);
        ASSERT_EQ(channel.StartPeriodicMsg(channel.ChannelId(), &msg, &channel.MsgIdCounter(), 100),
                  STATUS_NOERROR);
        ASSERT_EQ(m_Device.m_Periodic.size(), 2u);
        const PeriodicMsgRequest& second = m_Device.m_Periodic[1];
        EXPECT_EQ(second.ChannelId, 0x00020000u);
        EXPECT_EQ(second.Item.MsgId, 2u);
        EXPECT_EQ(second.Item.MsgHandle, 5u);
        EXPECT_EQ(second.Item.IntervalMs, 100u);
        EXPECT_EQ(second.Item.LastSentMs, 0u);
        // The request points back to the channel. This is why a channel has to take its messages
        // from the device before it goes away, or the pointer would be left dangling.
        EXPECT_EQ(second.Item.Owner, &channel);
        EXPECT_EQ(PayloadOfFrame(BytesOf(second.Item.Frame)),
                  (Bytes{0x40, 0x09, 0x08, 0x02, 0x05, 0, 0, 0, 0, 0x00, 0x03, 0x68, 0x6A, 0xF1}));
        EXPECT_EQ(channel.StopPeriodicMsg(channel.ChannelId(), 0), ERR_INVALID_MSG_ID);
        // Id 0 is refused by the channel itself. Any other id goes to the device, and its answer
        // decides, so 9 succeeds here although it was never handed out.
        EXPECT_EQ(channel.StopPeriodicMsg(channel.ChannelId(), 9), STATUS_NOERROR);
    }
    // Going away, the channel drops all its periodic messages.
    ASSERT_FALSE(m_Device.m_Removed.empty());
    EXPECT_EQ(m_Device.m_Removed.back().channelId, 0x00020000u);
    // The removal of id 9 is recorded earlier; the last entry has to be the one for the whole
    // channel.
    EXPECT_FALSE(m_Device.m_Removed.back().single);
}

// ---- Helpers ----

TEST(ProtocolChannelHelpers, ReadValueBETellsAMissingFieldFromAllOnes) {
    // Ten bytes. The field at offset 8 with 2 bytes ends exactly at the last one, while offset 7
    // with 4 bytes would need an eleventh and yields no value. A field of all ones is a valid
    // 0xFFFFFFFF, so it cannot double as the error mark.
    const ByteBuffer reply = Of({0x80, 0x09, 0x06, 0x01, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x12});
    EXPECT_EQ(BaseProtocolChannel::ReadValueBE(reply, 5, 4), 0xFFFFFFFFu);
    EXPECT_EQ(BaseProtocolChannel::ReadValueBE(reply, 8, 2), 0xFF12u);
    EXPECT_EQ(BaseProtocolChannel::ReadValueBE(reply, 9, 1), 0x12u);
    EXPECT_FALSE(BaseProtocolChannel::ReadValueBE(reply, 7, 4).has_value());
    EXPECT_FALSE(BaseProtocolChannel::ReadValueBE(reply, 10, 1).has_value());
}

TEST(ProtocolChannelHelpers, J1850CrcOfKnownMessages) {
    // The nine digits are the usual check input for CRC algorithms, and 0x4B is the known result
    // for the SAE J1850 CRC-8.
    EXPECT_EQ(BaseProtocolChannel::J1850Crc(Of({'1', '2', '3', '4', '5', '6', '7', '8', '9'})), 0x4B);
    EXPECT_EQ(BaseProtocolChannel::J1850Crc(Of({0x68, 0x6A, 0xF1, 0x01, 0x00})), 0x17);
}

TEST(ProtocolChannelHelpers, BoxProtocolCodeByProtocolId) {
    // ProtocolID and the box code it selects. Several ids share one code, and 7 to 10 are passed
    // on unchanged.
    const std::pair<uint32_t, uint32_t> rows[] = {
        {J1850VPW, 2},
        {J1850VPW_PS, 2},
        {J1850PWM, 1},
        {J1850PWM_PS, 1},
        {ISO9141, 5},
        {ISO9141_PS, 5},
        {ISO14230, 6},
        {CAN, 4},
        {ISO15765, 4},
        {ISO15765_LOGICAL, 4},
        {CAN_PS, 4},
        {ISO15765_PS, 4},
        {SW_ISO15765_PS, 4},
        {SW_CAN_PS, 4},
        {FT_CAN_PS, 4},
        {FT_ISO15765_PS, 4},
        {FD_CAN_PS, 4},
        {FD_ISO15765_PS, 4},
        {FD_ISO15765_PS_GM, 4},
        {FD_CAN_PS_GM, 4},
        {7, 7},
        {8, 8},
        {9, 9},
        {10, 10},
        {GM_UART_PS, 11},
        {UART_ECHO_BYTE_PS, 15},
        {HONDA_DIAGH_PS, 16},
        {J1708_PS, 25},
        {J1939_LOGICAL, 14},
        {TP2_0_LOGICAL, 17},
    };
    INioCallback device;
    for (const auto& [protocolId, code] : rows) {
        SCOPED_TRACE(protocolId);
        // The constructor does the lookup, so a new channel is needed for each row: a ProtocolID
        // that is already set would not be replaced.
        TestChannel channel(&device, protocolId, 0);
        EXPECT_EQ(channel.BoxProtocolCode(), code);
        EXPECT_EQ(channel.ProtocolId(), protocolId);
    }
    // An unknown ProtocolID keeps the code; a set ProtocolID is not replaced.
    TestChannel channel(&device, CAN, 0);
    channel.SetProtocolId(ISO14230_PS);
    // On a new channel ISO9141 gives 5. Here the ProtocolID set before stands, and the code stays
    // at the 4 that CAN gave.
    EXPECT_EQ(channel.GetBoxProtocolCode(ISO9141), 4u);
    EXPECT_EQ(channel.ProtocolId(), unsigned{ISO14230_PS});
}

}  // namespace
