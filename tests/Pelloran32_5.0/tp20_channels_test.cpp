// TP 2.0: the carrier on a CAN channel's controller, logical channels with
// their timings, connection set-up and teardown, connection events, messages
// and the periodic message that the box holds.
#include "passthru0500/channels/TP20Channels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/Pelloran32_5.0/CanTestSupport.h"
#include "tests/support/ProcessProbes.h"
#include "tests/support/QueueUntilRefused.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using namespace channeltest;

// Bytes 8 and 9 hold the connection's identifier with the low byte first: 00 03 is read as 0x0300.
// The set-up test changes byte 9 to 04 to ask for 0x0400 instead.
const Bytes kRequest{0x00, 0x00, 0x02, 0x00, 0x01, 0xC0, 0x00, 0x10, 0x00, 0x03, 0x01};

// The TP 2.0 box command 40 09 06 ch 11 02 (0x1111, child) (0x8060, block).
Bytes BoxCommand(uint8_t child, uint8_t mode, uint32_t intervalMs, uint32_t flagWord, const Bytes& data) {
    // The 0x8060 block is a fixed head of 15 bytes (mode 1, interval 4, zero 4, flags 4, length 2)
    // followed by the data, so 11 data bytes give a block length of 26. The interval goes out in
    // microseconds: 100 ms becomes 100000. The tests expect mode 5 for a single message, 6 for a
    // periodic start and 0 for a stop.
    return Cat({{0x40, 0x09, 0x06, 0x02, 0x11, 0x02, 0x11, 0x11},
                BE32(child),
                {0x80, 0x60},
                BE32(static_cast<uint32_t>(15 + data.size())),
                {mode},
                BE32(intervalMs * 1000),
                BE32(0),
                BE32(flagWord),
                {static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())},
                data});
}

// Holds a connected CAN channel and a TP 2.0 carrier that shares its table slot but is not yet
// connected. A test either connects the carrier itself, to look at that traffic, or calls Child(),
// which connects it on first use and then forgets the traffic.
class Tp20Test : public ::testing::Test {
protected:
    // The carrier takes over the CAN channel's table slot here, before any test connects it,
    // because its Connect is expected to join that channel's controller entry.
    Tp20Test() {
        m_Can = &m_Channels.Open(CAN, 1, 500000, 6, 14);
        m_Carrier = &static_cast<TP20VirtualChannel&>(m_Channels.Make(TP2_0_LOGICAL, 2));
        m_Carrier->SetCanTableSlot(0, m_Can->CanTableSlot(0));
    }
    // The body runs before the members are destroyed, so the box and the channels still exist
    // while the per-device CAN state is released.
    ~Tp20Test() override { ReleaseDeviceCanChannels(&m_Box); }

    // Makes one more logical channel on the carrier. The carrier is connected on the first call
    // and reused afterwards. The box's record is cleared last, so a test's expected requests start
    // after the set-up traffic. The checks are EXPECT because gtest's ASSERT needs a function that
    // returns void.
    TP20ProtocolChannel& Child() {
        if (!m_Carrier->IsConnected()) {
            EXPECT_EQ(CanChannels::Connect(*m_Carrier, 500000, 6, 14), STATUS_NOERROR);
        }
        unsigned long id = 0;
        EXPECT_EQ(m_Carrier->LogicalConnect(TP2_0_LOGICAL, 0, nullptr, &id), STATUS_NOERROR);
        m_Box.Forget();
        return *static_cast<TP20ProtocolChannel*>(m_Carrier->GetLogicalChannel(id & 0xFFFF));
    }
    // A connection event frame routed to child 1.
    static Bytes Event(uint8_t f, const Bytes& identifier, const Bytes& data) {
        // With a 4-byte identifier the lengths and fields fall at fixed places: the event code f
        // at offset 16, the identifier's length at 24, the identifier at 25 to 28 and the
        // connection data's length at 29. Codes used below are 0x50 for established, 0x40 for lost
        // and 0x30 for closed.
        return Cat({{0x80, 0x09, 0x08, 0x02, 0x11, 0x01, 0x00, 0x00, 0x00},
                    BE32(7),
                    {0x00, 0x00, 0x00, f},
                    Bytes(7, 0),
                    {static_cast<uint8_t>(identifier.size())},
                    identifier,
                    {static_cast<uint8_t>(data.size())},
                    data});
    }
    // The message points into the caller's vector and copies nothing, so the vector must outlive
    // the message and must not be resized while it is in use.
    static PASSTHRU_MSG Msg(std::vector<uint8_t>& data, unsigned long txFlags) {
        PASSTHRU_MSG msg{};
        msg.ProtocolID = TP2_0_LOGICAL;
        msg.TxFlags = txFlags;
        msg.DataBuffer = data.data();
        msg.DataLength = msg.DataBufferSize = data.size();
        return msg;
    }

    // The order of these members matters: m_Channels is built on m_Box, so the box must be
    // declared first, which also means that it is destroyed after the channels.
    testsupport::TestHome m_Home;
    BoxStandIn m_Box;
    CanChannels m_Channels{m_Box};
    // Both pointers refer to objects obtained from m_Channels; the fixture never deletes them.
    CanGeneralParameConfig* m_Can = nullptr;
    TP20VirtualChannel* m_Carrier = nullptr;
};

TEST_F(Tp20Test, CarrierJoinsTheControllerOfItsChannel) {
    m_Box.Forget();
    ASSERT_EQ(CanChannels::Connect(*m_Carrier, 500000, 6, 14), STATUS_NOERROR);
    // The order is part of the check: all four requests must go out in this sequence. In the last
    // one the pins are packed into one word, 6 in the high byte and 14 in the low byte, giving
    // 0x060E.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{{0x40, 0x09, 0x09, 0x02, 0x11, 0x00, 0x00},
                                                    CellsRequest(2, 0x11, {{0, 0x00050000}}),
                                                    SelectRequest(2, 0x11, 1),
                                                    SetupRequest(2, 0x11, 0x060E, 500000)}));
    EXPECT_TRUE(m_Carrier->IsCarrier());
    CanChannelEntry& entry = CanChannelTableOf(&m_Box)->Entries[1];
    EXPECT_EQ(entry.Bindings[1].Carrier, m_Carrier);
    m_Box.Forget();
    ASSERT_EQ(m_Carrier->Disconnect(m_Carrier->ChannelId()), STATUS_NOERROR);
    // Leaving the controller must free the carrier's binding but leave the CAN channel as the
    // entry's owner, since that channel is still connected.
    EXPECT_EQ(m_Box.Subs(), (std::vector<uint8_t>{0x02, 0x0A, 0x0A}));
    EXPECT_EQ(entry.Bindings[1].InUse, 0);
    EXPECT_EQ(entry.Owner, m_Can);

    // The pins are those of the connect that succeeded above, but the rate is 125000 instead of
    // 500000, and Connect must refuse it with the baud rate error.
    TP20VirtualChannel& slow = static_cast<TP20VirtualChannel&>(m_Channels.Make(TP2_0_LOGICAL, 3));
    EXPECT_EQ(CanChannels::Connect(slow, 125000, 6, 14), ERR_BAUDRATE_NOT_SUPPORTED);
}

TEST_F(Tp20Test, LogicalChannelsSendTheirTimingsAndAreFiveAtMost) {
    // Takes child number 1, so the channel examined next is number 2.
    TP20ProtocolChannel& first = Child();
    (void)first;
    unsigned long id = 0;
    ASSERT_EQ(m_Carrier->LogicalConnect(TP2_0_LOGICAL, 0, nullptr, &id), STATUS_NOERROR);
    // The id carries the carrier's channel number in the upper 16 bits and the child's number in
    // the lower 16: carrier 2, child 2. That is why Child() masks with 0xFFFF before it looks a
    // channel up.
    EXPECT_EQ(id, 0x20002u);
    // All timings travel in a single request that starts with the child's number in cell 0x1111.
    // Times are in the box's units: SetConfig below turns 30 for 0x8044 into 30000, so the 20000
    // here stands for a value of 20.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{CellsRequest(2, 0x11,
                                                                 {{0x1111, 2},
                                                                  {0x8044, 20000},
                                                                  {0x8045, 100000},
                                                                  {0x8046, 10},
                                                                  {0x8047, 1100000},
                                                                  {0x8048, 5},
                                                                  {0x8049, 5},
                                                                  {0x804A, 2},
                                                                  {0x804B, 100000},
                                                                  {0x804C, 100000},
                                                                  {0x804D, 0},
                                                                  {0x804E, 0},
                                                                  {0x804F, 0},
                                                                  {0x805B, 1000},
                                                                  {0x805C, 15},
                                                                  {29, 1},
                                                                  {0x8061, 1}})}));
    // The two refused calls must not use up a child. Two channels exist already, and the three
    // made in the loop reach the limit of five; had a refusal taken a place, the loop would fail
    // early.
    EXPECT_EQ(m_Carrier->LogicalConnect(TP2_0_LOGICAL, 0x10000, nullptr, &id), ERR_FLAG_NOT_SUPPORTED);
    int descriptor = 0;
    EXPECT_EQ(m_Carrier->LogicalConnect(TP2_0_LOGICAL, 0, &descriptor, &id), ERR_INVALID_CHANNEL_DESCRIPTOR);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(m_Carrier->LogicalConnect(TP2_0_LOGICAL, 0, nullptr, &id), STATUS_NOERROR);
    EXPECT_EQ(m_Carrier->LogicalConnect(TP2_0_LOGICAL, 0, nullptr, &id), ERR_EXCEEDED_LIMIT);
}

TEST_F(Tp20Test, ConnectionSetUpEventAndTeardown) {
    TP20ProtocolChannel& channel = Child();
    // The third expected request, 40 09 04, ends in the same 01 04 as this prepared reply to 03.
    m_Box.Answer(0x03, ReplyWith(Cat({{0x01, 0x04}, BE32(0)})));
    ASSERT_EQ(channel.RequestConnection(kRequest.data()), STATUS_NOERROR);
    // Set-up takes three steps in a fixed order: 03, then the request message itself under 08 with
    // its length of 11 (0x000B) in front, then 04.
    EXPECT_EQ(
        m_Box.Requests(),
        (std::vector<Bytes>{
            {0x40, 0x09, 0x03, 0x02, 0x11, 0x01, 0x01, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x00, 0x00,
             0x02, 0x01},
            Cat({{0x40, 0x09, 0x08, 0x02, 0x11, 0x01}, BE32(0), BE32(0x20001000), {0x00, 0x0B}, kRequest}),
            {0x40, 0x09, 0x04, 0x02, 0x11, 0x01, 0x01, 0x04}}));
    // The connection counts as active as soon as the request has gone out, before the box has
    // reported anything.
    EXPECT_TRUE(channel.IsConnectionActive());
    EXPECT_EQ(channel.ConnectionIdentifier(), 0x0300u);
    // A channel carries one connection, so asking for a second identifier while the first is
    // active is a conflict. The refused 0x0400 must leave no trace in the carrier's lookup, while
    // 0x0300 stays findable.
    Bytes other = kRequest;
    other[9] = 0x04;
    EXPECT_EQ(channel.RequestConnection(other.data()), ERR_RESOURCE_CONFLICT);
    EXPECT_TRUE(m_Carrier->HasTp20Channel(0x0300));
    EXPECT_FALSE(m_Carrier->HasTp20Channel(0x0400));

    // The first four bytes, 00 00 07 40, are what the teardown message further down must be made
    // of.
    const Bytes connectionData{0x00, 0x00, 0x07, 0x40, 0x10, 0x03};
    channel.PushRecvFrame(Of(Event(0x50, {0x00, 0x00, 0x03, 0x00}, connectionData)), 0);
    std::vector<uint8_t> buffer(32);
    PASSTHRU_MSG read{};
    read.DataBuffer = buffer.data();
    read.DataBufferSize = buffer.size();
    unsigned long count = 1;
    ASSERT_EQ(channel.ReadMsgs(channel.ChannelId(), &read, &count, 0), STATUS_NOERROR);
    // The event reaches the application as a message whose status bits tell its kind and whose
    // data is the identifier followed by the connection data, here 4 + 6 = 10 bytes.
    EXPECT_EQ(read.RxStatus & 0x30000, static_cast<unsigned long>(CONNECTION_ESTABLISHED));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + read.DataLength),
              Cat({{0x00, 0x00, 0x03, 0x00}, connectionData}));
    EXPECT_EQ(BytesOf(channel.ConnectionData()), connectionData);

    m_Box.Forget();
    // Teardown compares all four bytes with the identifier of the connection; one differing last
    // byte is enough for a refusal, and the expected requests further down show that it sent
    // nothing.
    uint8_t wrong[] = {0x00, 0x00, 0x03, 0x01};
    SBYTE_ARRAY wrongId{4, wrong};
    EXPECT_EQ(channel.TeardownConnection(&wrongId), ERR_IOCTL_VALUE_NOT_SUPPORTED);
    uint8_t right[] = {0x00, 0x00, 0x03, 0x00};
    SBYTE_ARRAY rightId{4, right};
    ASSERT_EQ(channel.TeardownConnection(&rightId), STATUS_NOERROR);
    // The message sent is the first four bytes of the stored connection data, not the identifier
    // the caller passed. Its flag word is 0x20002000, where the set-up used 0x20001000.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{Cat({{0x40, 0x09, 0x08, 0x02, 0x11, 0x01},
                                                         BE32(0),
                                                         BE32(0x20002000),
                                                         {0x00, 0x04},
                                                         {0x00, 0x00, 0x07, 0x40}})}));

    channel.PushRecvFrame(Of(Event(0x30, {}, {})), 0);  // the box: connection closed
    EXPECT_FALSE(channel.IsConnectionActive());
    EXPECT_EQ(channel.TeardownConnection(&rightId), STATUS_NOERROR);  // idle: nothing to do
}

TEST_F(Tp20Test, EventsThatCannotHoldTheirLengthsAreLeftAsTheyCame) {
    TP20ProtocolChannel& channel = Child();
    // Offset 29 is the connection data's length. It claims 0x40 (64) bytes where 2 follow, so
    // trusting it would read past the end of the frame.
    Bytes lying = Event(0x50, {0x00, 0x00, 0x03, 0x00}, {0x01, 0x02});
    lying[29] = 0x40;  // more connection data than the frame holds
    channel.PushRecvFrame(Of(lying), 0);
    // A frame with an impossible length must change neither the connection's state nor its stored
    // data. It is still queued for the application, which is why two messages are read below.
    EXPECT_FALSE(channel.IsConnectionActive());
    EXPECT_EQ(channel.ConnectionData().Size(), 0u);

    Bytes failed = Event(0x40, {}, {});
    channel.PushRecvFrame(Of(failed), 0);
    std::vector<uint8_t> buffer(64);
    std::vector<PASSTHRU_MSG> read(2);
    // Both messages share one buffer, so the second read overwrites the first one's data. That
    // does no harm here because the test looks at the count and the status bits alone.
    for (PASSTHRU_MSG& msg : read) {
        msg.DataBuffer = buffer.data();
        msg.DataBufferSize = buffer.size();
    }
    unsigned long count = 2;
    ASSERT_EQ(channel.ReadMsgs(channel.ChannelId(), read.data(), &count, 0), STATUS_NOERROR);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(read[1].RxStatus & 0x30000, static_cast<unsigned long>(CONNECTION_LOST));
}

TEST_F(Tp20Test, TeardownNeedsFourBytesOfConnectionData) {
    TP20ProtocolChannel& channel = Child();
    ASSERT_EQ(channel.RequestConnection(kRequest.data()), STATUS_NOERROR);
    // The event carries two bytes of connection data, while teardown builds its message from the
    // first four. The identifier matches, so the refusal comes from the short data, and nothing
    // may be sent.
    channel.PushRecvFrame(Of(Event(0x50, {0x00, 0x00, 0x03, 0x00}, {0xA0, 0x0F})), 0);
    m_Box.Forget();
    uint8_t right[] = {0x00, 0x00, 0x03, 0x00};
    SBYTE_ARRAY rightId{4, right};
    EXPECT_EQ(channel.TeardownConnection(&rightId), ERR_IOCTL_VALUE_NOT_SUPPORTED);
    EXPECT_EQ(channel.TeardownConnection(nullptr), ERR_NULL_PARAMETER);
    EXPECT_TRUE(m_Box.Requests().empty());
}

TEST_F(Tp20Test, BoxCommandsForSingleAndPeriodicMessages) {
    TP20ProtocolChannel& channel = Child();
    std::vector<uint8_t> data{0x00, 0x00, 0x03, 0x00, 0xA3, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // The flag 0x10000 marks the message as a box command. The same channel type refuses a
    // periodic message without it, as the end of this test shows.
    PASSTHRU_MSG command = Msg(data, 0x10000);
    unsigned long count = 1;
    ASSERT_EQ(channel.QueueMsgs(channel.ChannelId(), &command, &count), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{BoxCommand(1, 5, 0, 0x20000000, data)}));

    m_Box.Forget();
    uint32_t counter = 0;
    ASSERT_EQ(channel.StartPeriodicMsg(channel.ChannelId(), &command, &counter, 100), STATUS_NOERROR);
    EXPECT_EQ(channel.PeriodicId(), 1u);
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{BoxCommand(1, 6, 100, 0x20000000, data)}));
    // The box holds one periodic message per channel, so a second start is refused while the first
    // runs. Stopping needs the id of the running message, which is 1 and not 2.
    EXPECT_EQ(channel.StartPeriodicMsg(channel.ChannelId(), &command, &counter, 100), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(channel.StopPeriodicMsg(channel.ChannelId(), 2), ERR_INVALID_MSG_ID);
    m_Box.Forget();
    ASSERT_EQ(channel.StopPeriodicMsg(channel.ChannelId(), 1), STATUS_NOERROR);
    // A stop is the same command with mode 0 and no data, so its block length is the bare 15.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{BoxCommand(1, 0, 0, 0, {})}));
    EXPECT_EQ(channel.PeriodicId(), 0u);

    // CLEAR_PERIODIC_MSGS and disconnect stop it in the box too.
    ASSERT_EQ(channel.StartPeriodicMsg(channel.ChannelId(), &command, &counter, 50), STATUS_NOERROR);
    m_Box.Forget();
    channel.ClearPeriodicMsgs();
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{BoxCommand(1, 0, 0, 0, {})}));
    ASSERT_EQ(channel.StartPeriodicMsg(channel.ChannelId(), &command, &counter, 50), STATUS_NOERROR);
    // The counter went up once for each of the three starts that succeeded; the start refused with
    // ERR_EXCEEDED_LIMIT did not count.
    EXPECT_EQ(counter, 3u);
    m_Box.Forget();
    // The periodic message is still running at this point, so disconnecting the logical channel
    // has to send the stop itself.
    ASSERT_EQ(m_Carrier->LogicalDisconnect(channel.ChannelId()), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{BoxCommand(1, 0, 0, 0, {})}));

    TP20ProtocolChannel& second = Child();
    std::vector<uint8_t> plain{0x00, 0x00, 0x03, 0x00, 0x10};
    PASSTHRU_MSG notCommand = Msg(plain, 0);
    EXPECT_EQ(second.StartPeriodicMsg(second.ChannelId(), &notCommand, &counter, 50), ERR_INVALID_MSG);
    // Two different refusals: a flag that is not supported at all gives the flag error, while the
    // 29-bit flag gives the message error.
    PASSTHRU_MSG badFlags = Msg(plain, 0x40);
    EXPECT_EQ(second.QueueMsgs(second.ChannelId(), &badFlags, &count), ERR_FLAG_NOT_SUPPORTED);
    PASSTHRU_MSG wide = Msg(plain, CAN_29BIT_ID);
    EXPECT_EQ(second.QueueMsgs(second.ChannelId(), &wide, &count), ERR_INVALID_MSG);
}

TEST_F(Tp20Test, SetConfigSendsTheBoxUnitsAndStores) {
    TP20ProtocolChannel& channel = Child();
    // The third entry, parameter 0, is accepted without an error but does not appear in the
    // request. The other two keep their order and are followed by the cells 0x805C, 29 and 0x8061.
    SCONFIG params[] = {{0x8047, 0}, {0x8044, 30}, {0, 0}};
    SCONFIG_LIST list{3, params};
    ASSERT_EQ(channel.SetConfig(&list, nullptr), STATUS_NOERROR);
    EXPECT_EQ(
        m_Box.Requests(),
        (std::vector<Bytes>{CellsRequest(
            2, 0x11, {{0x1111, 1}, {0x8047, 0}, {0x8044, 30000}, {0x805C, 15}, {29, 1}, {0x8061, 1}})}));
    // The stored value is the one the application gave, 30, and not the 30000 that went to the
    // box.
    SCONFIG get{0x8044, 0};
    SCONFIG_LIST getList{1, &get};
    ASSERT_EQ(channel.GetConfig(&getList, nullptr), STATUS_NOERROR);
    EXPECT_EQ(get.Value, 30u);
    EXPECT_EQ(BytesToHexString(Of({0x01, 0xC0})), "01c0");
}

// The box acknowledges every TP 2.0 box command with 80 09 06, the shape of
// the reply to a SET_CONFIG of the channel. While a SET_CONFIG waits for a
// reply that does not come, the acknowledgements of box commands sent
// meanwhile (more than the sequence byte has values, by QueueMsgs and by the
// periodic box message) never answer it.
TEST_F(Tp20Test, TheAcknowledgementOfABoxCommandAnswersNoWaitingSetConfig) {
    TP20ProtocolChannel& channel = Child();
    m_Box.Answer(0x06, [](const Bytes& request) -> std::optional<Bytes> {
        // Box commands and SET_CONFIG share command 06. They are told apart by the id of the
        // second cell, at offsets 12 and 13: 80 60 for a box command. The size check keeps the two
        // reads inside the request.
        const bool boxCommand = request.size() > 13 && request[12] == 0x80 && request[13] == 0x60;
        if (!boxCommand)
            return std::nullopt;  // the SET_CONFIG's reply does not come
        return StatusReply(0)(request);
    });
    // Written by the waiting thread and read after join(), so it needs no lock or atomic.
    long setConfig = -1;
    std::thread waiting([&] {
        SCONFIG param{0x8044, 30};
        SCONFIG_LIST list{1, &param};
        setConfig = channel.SetConfig(&list, nullptr);
    });
    // The box commands must not start before the SET_CONFIG is recorded as sent, or they would not
    // overlap with its wait.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !m_Box.Requests().empty(); }));
    std::vector<uint8_t> data{0x00, 0x00, 0x03, 0x00, 0xA3, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    PASSTHRU_MSG command = Msg(data, 0x10000);
    uint32_t counter = 0;
    // Failures are counted and checked after join(). A failing ASSERT in the loop would return
    // from the test with the thread still joinable, and its destructor would end the process.
    int failed = 0;
    // Each round sends three commands, so 100 rounds send 300 and the sequence byte, with its 256
    // values, comes round at least once while the SET_CONFIG waits.
    for (int round = 0; round < 100; ++round) {
        unsigned long count = 1;
        failed += channel.QueueMsgs(channel.ChannelId(), &command, &count) != STATUS_NOERROR;
        failed += channel.StartPeriodicMsg(channel.ChannelId(), &command, &counter, 100) != STATUS_NOERROR;
        failed += channel.StopPeriodicMsg(channel.ChannelId(), channel.PeriodicId()) != STATUS_NOERROR;
    }
    waiting.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(setConfig, ERR_TIMEOUT) << "a box command's acknowledgement answered the SET_CONFIG";
}

// A stalled box holds back the acknowledgements of the box commands the
// application queues in bulk, 16 a call. The queue takes them while bytes
// are left for the requests that wait, each on a byte of its own, then
// answers 17 with the count it took; a periodic message's start, after
// waiting its time for a byte, 17 too. A SET_CONFIG then waits for a reply
// that never comes while the held-back acknowledgements arrive: none answers
// it. Once they have come, the queue takes box commands again.
TEST_F(Tp20Test, AnAcknowledgementHeldBackPastTheNumberingsRoundAnswersNoSetConfig) {
    TP20ProtocolChannel& channel = Child();
    std::atomic<bool> stalled{true};
    m_Box.Answer(0x06, [&](const Bytes& request) -> std::optional<Bytes> {
        const bool boxCommand = request.size() > 13 && request[12] == 0x80 && request[13] == 0x60;
        if (!boxCommand || stalled.load())
            return std::nullopt;  // the SET_CONFIG's reply does not come
        return StatusReply(0)(request);
    });
    std::vector<uint8_t> data{0x00, 0x00, 0x03, 0x00, 0xA3, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    std::vector<PASSTHRU_MSG> bulk(16, Msg(data, 0x10000));
    // The count goes in as the number offered and comes back as the number taken, so it is set
    // again before each call.
    const auto queue = [&](unsigned long* count) {
        *count = bulk.size();
        return channel.QueueMsgs(channel.ChannelId(), bulk.data(), count);
    };
    // More than the sequence byte has values, unless refused.
    const testsupport::QueuedUntilRefused filled = testsupport::QueueUntilRefused(queue, 20);
    const size_t queued = filled.queued;
    EXPECT_EQ(filled.status, ERR_BUFFER_FULL);
    // The refused call may have taken part of its 16 messages, and its count must say how many.
    EXPECT_LT(filled.count, bulk.size());
    unsigned long count = 0;
    // The requests and their sequence bytes are copied in the same order, so entry i of one
    // belongs to entry i of the other when the late answers are sent.
    const std::vector<Bytes> heldBack = m_Box.Requests();
    const std::vector<uint8_t> heldBackBytes = m_Box.Sequences();
    ASSERT_EQ(heldBack.size(), queued);
    // As many distinct bytes as commands means that no byte was used twice while its
    // acknowledgement was outstanding.
    EXPECT_EQ(std::set<uint8_t>(heldBackBytes.begin(), heldBackBytes.end()).size(), queued)
        << "a box command went on a byte whose acknowledgement was still to come";
    uint32_t counter = 0;
    EXPECT_EQ(channel.StartPeriodicMsg(channel.ChannelId(), &bulk[0], &counter, 100), ERR_BUFFER_FULL);
    const size_t sent = m_Box.Requests().size();
    // The refused periodic start must not have reached the box.
    EXPECT_EQ(sent, queued);

    long setConfig = -1;
    std::thread waiting([&] {
        SCONFIG param{0x8044, 30};
        SCONFIG_LIST list{1, &param};
        setConfig = channel.SetConfig(&list, nullptr);
    });
    // A request beyond the count taken before is the SET_CONFIG, which shows that a byte was still
    // left for it although box commands were being refused.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return m_Box.Requests().size() > sent; }));
    // Each acknowledgement goes out under the byte its command was sent with, while the SET_CONFIG
    // is waiting on its own.
    for (size_t i = 0; i < heldBack.size(); ++i)
        m_Box.AnswerLate(heldBack[i], heldBackBytes[i], *StatusReply(0)(heldBack[i]));
    waiting.join();
    EXPECT_EQ(setConfig, ERR_TIMEOUT) << "a held-back acknowledgement answered the SET_CONFIG";

    stalled = false;
    // The late acknowledgements have released their bytes, so a full batch of 16 is taken again.
    EXPECT_EQ(queue(&count), STATUS_NOERROR);
    EXPECT_EQ(count, bulk.size());
}

// A box command that the send queue has no room for never goes, and holds
// no byte of the request numbering for an acknowledgement.
TEST_F(Tp20Test, ABoxCommandThatFindsNoRoomHoldsNoByte) {
    TP20ProtocolChannel& channel = Child();
    m_Box.m_HasRoom = false;
    std::vector<uint8_t> data{0x00, 0x00, 0x03, 0x00, 0xA3, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    PASSTHRU_MSG command = Msg(data, 0x10000);
    // Had each refused command kept its byte, 100 tries would tie up 100 of the 256 values.
    for (int i = 0; i < 100; ++i) {
        unsigned long count = 1;
        ASSERT_EQ(channel.QueueMsgs(channel.ChannelId(), &command, &count), ERR_BUFFER_FULL);
    }
    EXPECT_TRUE(m_Box.Requests().empty());
    std::set<uint8_t> bytes;
    // 256 draws give 256 different bytes only if none is held back; a single held byte would be
    // skipped and some other value would come up twice.
    for (int i = 0; i < 256; ++i)
        bytes.insert(m_Box.MainUnitRequests().Next());
    EXPECT_EQ(bytes.size(), 256u);
}

}  // namespace
