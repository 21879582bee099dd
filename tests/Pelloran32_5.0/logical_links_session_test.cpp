// Links that logical channels set up on a CAN bus, through the exports of the
// 05.00 library loaded with dlopen, against the box simulator over loopback
// TCP: J1939 address claims that are won and lost, J1939 messages each way,
// TP 2.0 connections set up, refused and torn down, TP 2.0 data each way,
// box-held TP 2.0 periodic messages, TP 2.0 box commands whose
// acknowledgements the box holds back.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "tests/Pelloran32_5.0/SessionTestSupport.h"
#include "tests/support/QueueUntilRefused.h"
#include "tools/boxsim/LogicalLinkModel.h"

namespace {

using namespace devicetest;

constexpr unsigned long kClaimed = 0x10000;
constexpr unsigned long kLost = 0x20000;
constexpr uint8_t kJ1939Code = 14;
constexpr uint8_t kTp20Code = 17;
const Bytes kTp20Setup{0x00, 0x00, 0x02, 0x00, 0x01, 0xC0, 0x00, 0x10, 0x00, 0x03, 0x01};

void Put32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// The message part both requests end with: handle, flag word, length, data.
void PutMessage(Bytes& out, uint32_t handle, uint32_t flagWord, const Bytes& data) {
    Put32(out, handle);
    Put32(out, flagWord);
    out.push_back(static_cast<uint8_t>(data.size() >> 8));
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

// Where the box finds a logical channel: its carrier's box channel and its
// logicalId.
struct Child {
    uint8_t channel = 0xFF;
    uint8_t logicalId = 0xFF;
};

// 40 09 08 of a logical channel: operation, box channel, code, logicalId,
// MsgHandle, box flag word, length, data.
Bytes LogicalMessageRequest(Child child, uint8_t code, uint32_t handle, uint32_t flagWord,
                            const Bytes& data) {
    Bytes out{0x08, child.channel, code, child.logicalId};
    PutMessage(out, handle, flagWord, data);
    return out;
}

// 40 09 06 of a TP 2.0 box command: the target cell, then cell 8060 with its
// block (mode, interval in µs, MsgHandle, box flag word, length, data).
Bytes Tp20BoxCommand(Child child, uint8_t mode, uint32_t intervalMs, uint32_t handle, uint32_t flagWord,
                     const Bytes& data) {
    Bytes out{0x06, child.channel, kTp20Code, 0x02, 0x11, 0x11};
    Put32(out, child.logicalId);
    out.insert(out.end(), {0x80, 0x60});
    Put32(out, static_cast<uint32_t>(15 + data.size()));
    out.push_back(mode);
    Put32(out, intervalMs * 1000);
    PutMessage(out, handle, flagWord, data);
    return out;
}

class LogicalLinks : public LibrarySession {
protected:
    void InstallModels(boxsim::BoxSimulator& simulator) override { m_Links.Install(simulator); }
    long ConnectCan(unsigned long flags, unsigned long rate) {
        return Connect(CAN, flags, rate, {6, 14}, &m_Can);
    }

    // The RxStatus and data of the next message with one of `statusBits`.
    std::pair<unsigned long, Bytes> ReadIndication(unsigned long channelId, unsigned long statusBits) {
        auto [in, data] =
            ReadFirst(channelId, [&](const PASSTHRU_MSG& m) { return (m.RxStatus & statusBits) != 0; });
        return {in.RxStatus, std::move(data)};
    }
    // The data of the 40 09 requests with this operation the box received.
    std::vector<Bytes> ChannelRequests(uint8_t operation) const {
        std::vector<Bytes> found;
        for (Bytes& request : LibrarySession::ChannelRequests()) {
            if (request.at(0) == operation)
                found.push_back(std::move(request));
        }
        return found;
    }
    // Whether 40 09 `data` is a TP 2.0 box command (cell 8060).
    static bool IsTp20BoxCommand(const Bytes& data) {
        return data.size() > 11 && data[0] == 0x06 && data[10] == 0x80 && data[11] == 0x60;
    }
    // The TP 2.0 box commands the box received.
    std::vector<Bytes> Tp20BoxCommands() const {
        std::vector<Bytes> found;
        for (const Bytes& request : ChannelRequests(0x06)) {
            if (IsTp20BoxCommand(request))
                found.push_back(request);
        }
        return found;
    }
    // A logical connect on the CAN channel; `child` from the configuration
    // the new channel sends, led by its target cell (1111, logicalId).
    unsigned long LogicalConnect(unsigned long protocolId, unsigned long flags, Child& child) {
        unsigned long id = 0;
        EXPECT_EQ(A().LogicalConnect(m_Can, protocolId, flags, nullptr, &id), 0);
        for (const Bytes& cells : ChannelRequests(0x06)) {
            if (cells.size() >= 10 && cells[4] == 0x11 && cells[5] == 0x11)
                child = Child{cells[1], cells[9]};
        }
        return id;
    }
    // A TP 2.0 channel on a new CAN channel that asks for the connection of
    // kTp20Setup.
    unsigned long RequestTp20Connection(Child& child) {
        EXPECT_EQ(ConnectCan(0, 500000), 0);
        const unsigned long tp20 = LogicalConnect(TP2_0_LOGICAL, 0, child);
        Bytes request = kTp20Setup;
        SBYTE_ARRAY setup{request.size(), request.data()};
        EXPECT_EQ(A().Ioctl(tp20, REQUEST_CONNECTION, &setup, nullptr), 0);
        return tp20;
    }
    unsigned long OpenTp20Connection(Child& child) {
        const unsigned long tp20 = RequestTp20Connection(child);
        EXPECT_EQ(
            ReadIndication(tp20, CONNECTION_ESTABLISHED | CONNECTION_LOST).first & CONNECTION_ESTABLISHED,
            CONNECTION_ESTABLISHED);
        return tp20;
    }

    boxsim::LogicalLinkModel m_Links;
    unsigned long m_Can = 0;
};

TEST_F(LogicalLinks, J1939AddressClaimIsWonOrLost) {
    struct Claim {
        const char* what;
        uint8_t address;
        bool held;  // another node holds the address
        unsigned long status;
    };
    const Claim claims[] = {{"free address", 0xF9, false, kClaimed}, {"held address", 0x80, true, kLost}};
    const Bytes name{0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    ASSERT_EQ(ConnectCan(CAN_29BIT_ID, 250000), 0);
    for (const Claim& claim : claims) {
        SCOPED_TRACE(claim.what);
        if (claim.held)
            m_Links.HoldAddress(claim.address);
        unsigned long j1939 = 0;
        ASSERT_EQ(A().LogicalConnect(m_Can, J1939_LOGICAL, CAN_29BIT_ID, nullptr, &j1939), 0);
        Bytes array{claim.address};
        array.insert(array.end(), name.begin(), name.end());
        SBYTE_ARRAY input{array.size(), array.data()};
        ASSERT_EQ(A().Ioctl(j1939, PROTECT_J1939_ADDR, &input, nullptr), 0);
        const auto [status, data] = ReadIndication(j1939, kClaimed | kLost);
        EXPECT_EQ(status & (kClaimed | kLost), claim.status);
        EXPECT_EQ(data, Bytes{claim.address});
        EXPECT_EQ(m_Links.Claims().back(), claim.address);
        ASSERT_EQ(A().LogicalDisconnect(j1939), 0);
    }
}

TEST_F(LogicalLinks, J1939ClaimOutcomeComesWithItsIndicationOnly) {
    // A message from the bus waits, unread, while the application claims an
    // address; it is read first and keeps its own status, and the outcome
    // comes with the indication that follows it.
    ASSERT_EQ(ConnectCan(CAN_29BIT_ID, 250000), 0);
    Child child;
    const unsigned long j1939 = LogicalConnect(J1939_LOGICAL, CAN_29BIT_ID, child);
    const Bytes engineSpeed{0x0C, 0xF0, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0x68, 0x13};
    ASSERT_TRUE(m_Box.Sim().Send(boxsim::LogicalLinkModel::ChildMessage(
        child.channel, kJ1939Code, child.logicalId, 1u << 16, 100, engineSpeed)));
    // The box sends it before it answers the claim's first request: it is
    // queued before the claim begins.
    Bytes array{0xF9, 0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    SBYTE_ARRAY input{array.size(), array.data()};
    ASSERT_EQ(A().Ioctl(j1939, PROTECT_J1939_ADDR, &input, nullptr), 0);

    const auto [first, firstData] = ReadMessage(j1939);
    EXPECT_EQ(firstData, engineSpeed);
    EXPECT_EQ(first.RxStatus, static_cast<unsigned long>(CAN_29BIT_ID));
    const auto [second, secondData] = ReadMessage(j1939);
    EXPECT_EQ(secondData, Bytes{0xF9});
    EXPECT_EQ(second.RxStatus & (kClaimed | kLost), kClaimed);
    ASSERT_EQ(A().LogicalDisconnect(j1939), 0);
}

TEST_F(LogicalLinks, J1939MessagesEachWay) {
    ASSERT_EQ(ConnectCan(CAN_29BIT_ID, 250000), 0);
    Child child;
    const unsigned long j1939 = LogicalConnect(J1939_LOGICAL, CAN_29BIT_ID, child);
    // A request for the address claims of all nodes (PGN EE00) from F9 to
    // the global address: priority 6, PGN EA00.
    const Bytes request{0x18, 0xEA, 0xFF, 0xF9, 0x00, 0xEE, 0x00};
    Bytes data = request;
    PASSTHRU_MSG out = Message(J1939_LOGICAL, data, CAN_29BIT_ID, 0x1234);
    unsigned long count = 1;
    ASSERT_EQ(A().QueueMsgs(j1939, &out, &count), 0);
    ASSERT_TRUE(WaitUntil([&] { return !ChannelRequests(0x08).empty(); }));
    // The 29-bit identifier goes as bit 18 of the box flag word.
    EXPECT_EQ(ChannelRequests(0x08),
              (std::vector<Bytes>{LogicalMessageRequest(child, kJ1939Code, 0x1234, 1u << 18, request)}));

    // Node 80 answers with its claim; the box marks a 29-bit identifier with
    // bit 16 and stamps it in 100 µs units.
    const Bytes claim{0x18, 0xEE, 0xFF, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    ASSERT_TRUE(m_Box.Sim().Send(boxsim::LogicalLinkModel::ChildMessage(
        child.channel, kJ1939Code, child.logicalId, 1u << 16, 5000, claim)));
    const auto [in, received] = ReadMessage(j1939);
    EXPECT_EQ(in.ProtocolID, static_cast<unsigned long>(J1939_LOGICAL));
    EXPECT_EQ(in.RxStatus, static_cast<unsigned long>(CAN_29BIT_ID));
    EXPECT_EQ(in.Timestamp, 500000u);
    EXPECT_EQ(in.DataLength, claim.size());
    EXPECT_EQ(in.ExtraDataIndex, claim.size());
    EXPECT_EQ(received, claim);
    ASSERT_EQ(A().LogicalDisconnect(j1939), 0);
}

TEST_F(LogicalLinks, Tp20DataEachWayOnAnOpenConnection) {
    Child child;
    const unsigned long tp20 = OpenTp20Connection(child);
    struct Write {
        const char* what;
        unsigned long txFlags;
        Bytes data;
        Bytes onWire;  // the 40 09 request the box receives
    };
    // The tester sends on 740 (the ECU's set-up answer), the ECU answers on 300.
    const Bytes readId{0x00, 0x00, 0x07, 0x40, 0x1A, 0x9B};
    const Bytes boxSent{0x00, 0x00, 0x07, 0x40, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const Write writes[] = {
        {"message", 0, readId, LogicalMessageRequest(child, kTp20Code, 7, 0x20000000, readId)},
        {"sent once by the box", 0x10000, boxSent, Tp20BoxCommand(child, 5, 0, 7, 0x20000000, boxSent)},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(write.what);
        m_Box.Sim().ClearReceived();
        Bytes data = write.data;
        PASSTHRU_MSG out = Message(TP2_0_LOGICAL, data, write.txFlags, 7);
        unsigned long count = 1;
        ASSERT_EQ(A().QueueMsgs(tp20, &out, &count), 0);
        ASSERT_TRUE(WaitUntil([&] { return !ChannelRequests(write.onWire[0]).empty(); }));
        EXPECT_EQ(ChannelRequests(write.onWire[0]).back(), write.onWire);
    }
    // The ECU's answer to the message: a data frame (low byte 70, no
    // connection event) that leaves the connection as it is.
    const auto [in, received] = ReadMessage(tp20);
    EXPECT_EQ(in.ProtocolID, static_cast<unsigned long>(TP2_0_LOGICAL));
    EXPECT_EQ(in.RxStatus, 0u);
    EXPECT_EQ(received, (Bytes{0x00, 0x00, 0x03, 0x00, 0x5A, 0x9B}));
    Bytes request = kTp20Setup;
    SBYTE_ARRAY setup{request.size(), request.data()};
    EXPECT_EQ(A().Ioctl(tp20, REQUEST_CONNECTION, &setup, nullptr), ERR_NOT_UNIQUE);
    ASSERT_EQ(A().LogicalDisconnect(tp20), 0);
}

TEST_F(LogicalLinks, Tp20EventsWhoseLengthsDoNotFitAreReadAsTheyCame) {
    struct Event {
        const char* what;
        Bytes data;  // from the frame's data on: 5 bytes, a, A, b, B
    };
    const Event events[] = {
        {"identifier bytes over the data length", {0, 0, 0, 0, 0, 0x05, 0x00, 0x00, 0x03, 0x00, 0x06, 0x00}},
        {"connection data past the end",
         {0, 0, 0, 0, 0, 0x04, 0x00, 0x00, 0x03, 0x00, 0x09, 0x00, 0x00, 0x07, 0x40}},
    };
    ASSERT_EQ(ConnectCan(0, 500000), 0);
    Child child;
    const unsigned long tp20 = LogicalConnect(TP2_0_LOGICAL, 0, child);
    for (const Event& event : events) {
        SCOPED_TRACE(event.what);
        ASSERT_TRUE(m_Box.Sim().Send(boxsim::LogicalLinkModel::ChildMessage(
            child.channel, kTp20Code, child.logicalId, 0x50, 0, event.data)));
        const auto [in, received] = ReadMessage(tp20);
        EXPECT_EQ(in.RxStatus & (CONNECTION_ESTABLISHED | CONNECTION_LOST), CONNECTION_ESTABLISHED);
        EXPECT_EQ(received, event.data);
        // No connection came of it: a teardown asks the box for nothing.
        Bytes identifier{0x00, 0x00, 0x03, 0x00};
        SBYTE_ARRAY teardown{identifier.size(), identifier.data()};
        EXPECT_EQ(A().Ioctl(tp20, TEARDOWN_CONNECTION, &teardown, nullptr), 0);
    }
    EXPECT_TRUE(m_Links.ConnectionRequests().empty());
}

TEST_F(LogicalLinks, Tp20PeriodicMessageIsStoppedInTheBox) {
    const Bytes periodic{0x00, 0x00, 0x07, 0x40, 0xA3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    enum class End { StopCall, Clear, Disconnect };
    const struct {
        const char* what;
        End end;
    } ends[] = {
        {"stop", End::StopCall}, {"CLEAR_PERIODIC_MSGS", End::Clear}, {"disconnect", End::Disconnect}};
    ASSERT_EQ(ConnectCan(0, 500000), 0);
    for (const auto& end : ends) {
        SCOPED_TRACE(end.what);
        Child child;
        const unsigned long tp20 = LogicalConnect(TP2_0_LOGICAL, 0, child);
        m_Box.Sim().ClearReceived();
        Bytes data = periodic;
        PASSTHRU_MSG msg = Message(TP2_0_LOGICAL, data, 0x10000, 9);
        unsigned long msgId = 0;
        ASSERT_EQ(A().StartPeriodicMsg(tp20, &msg, &msgId, 100), 0);
        EXPECT_EQ(A().StartPeriodicMsg(tp20, &msg, &msgId, 100), ERR_EXCEEDED_LIMIT);  // one per channel
        switch (end.end) {
            case End::StopCall:
                EXPECT_EQ(A().StopPeriodicMsg(tp20, msgId + 1), ERR_INVALID_MSG_ID);
                ASSERT_EQ(A().StopPeriodicMsg(tp20, msgId), 0);
                break;
            case End::Clear:
                ASSERT_EQ(A().Ioctl(tp20, CLEAR_PERIODIC_MSGS, nullptr, nullptr), 0);
                break;
            case End::Disconnect:
                ASSERT_EQ(A().LogicalDisconnect(tp20), 0);
                break;
        }
        const Bytes stopped = Tp20BoxCommand(child, 0, 0, 0, 0, {});
        ASSERT_TRUE(WaitUntil([&] { return Tp20BoxCommands().size() >= 2; }));
        EXPECT_EQ(Tp20BoxCommands(),
                  (std::vector<Bytes>{Tp20BoxCommand(child, 6, 100, 9, 0x20000000, periodic), stopped}));
        if (end.end != End::Disconnect) {
            ASSERT_EQ(A().LogicalDisconnect(tp20), 0);
        }
    }
}

TEST_F(LogicalLinks, Tp20ConnectionIsSetUpAndTornDown) {
    Child child;
    const unsigned long tp20 = RequestTp20Connection(child);
    Bytes request = kTp20Setup;
    SBYTE_ARRAY setup{request.size(), request.data()};
    const auto [established, data] = ReadIndication(tp20, CONNECTION_ESTABLISHED | CONNECTION_LOST);
    EXPECT_EQ(established & (CONNECTION_ESTABLISHED | CONNECTION_LOST), CONNECTION_ESTABLISHED);
    // The identifier bytes, then the ECU's set-up answer (led by the
    // identifier the tester sends on).
    EXPECT_EQ(data, (Bytes{0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07, 0x40, 0xD0, 0x01}));
    // One connection per channel while it lasts.
    EXPECT_EQ(A().Ioctl(tp20, REQUEST_CONNECTION, &setup, nullptr), ERR_NOT_UNIQUE);

    Bytes wrong{0x00, 0x00, 0x03, 0x01};
    SBYTE_ARRAY wrongId{wrong.size(), wrong.data()};
    EXPECT_EQ(A().Ioctl(tp20, TEARDOWN_CONNECTION, &wrongId, nullptr), ERR_IOCTL_VALUE_NOT_SUPPORTED);
    Bytes identifier{0x00, 0x00, 0x03, 0x00};
    SBYTE_ARRAY teardown{identifier.size(), identifier.data()};
    ASSERT_EQ(A().Ioctl(tp20, TEARDOWN_CONNECTION, &teardown, nullptr), 0);
    const auto [closed, closedData] = ReadIndication(tp20, CONNECTION_ESTABLISHED | CONNECTION_LOST);
    EXPECT_EQ(closed & (CONNECTION_ESTABLISHED | CONNECTION_LOST), CONNECTION_LOST);
    EXPECT_EQ(m_Links.ConnectionRequests(), (std::vector<Bytes>{request, {0x00, 0x00, 0x07, 0x40}}));

    // Closed, the channel takes a new connection.
    ASSERT_EQ(A().Ioctl(tp20, REQUEST_CONNECTION, &setup, nullptr), 0);
    EXPECT_EQ(ReadIndication(tp20, CONNECTION_ESTABLISHED).first & CONNECTION_ESTABLISHED,
              CONNECTION_ESTABLISHED);
    ASSERT_EQ(A().LogicalDisconnect(tp20), 0);
}

TEST_F(LogicalLinks, RefusedTp20SetUpIsReportedLost) {
    m_Links.RefuseConnections(true);
    Child child;
    const unsigned long tp20 = RequestTp20Connection(child);
    const auto [status, data] = ReadIndication(tp20, CONNECTION_ESTABLISHED | CONNECTION_LOST);
    EXPECT_EQ(status & (CONNECTION_ESTABLISHED | CONNECTION_LOST), CONNECTION_LOST);
    // Nothing is open: a teardown asks the box for nothing.
    Bytes identifier{0x00, 0x00, 0x03, 0x00};
    SBYTE_ARRAY teardown{identifier.size(), identifier.data()};
    EXPECT_EQ(A().Ioctl(tp20, TEARDOWN_CONNECTION, &teardown, nullptr), 0);
    EXPECT_EQ(m_Links.ConnectionRequests(), (std::vector<Bytes>{kTp20Setup}));
}

// A box whose bus is busy holds back the acknowledgements of the TP 2.0 box
// commands an application queues in bulk, 16 a call. The library queues
// them, each on a byte of its own, while bytes are left for the requests
// that wait, then answers 17 with the count it queued. A SET_CONFIG of the
// channel whose answer never comes gets 9, though every held-back
// acknowledgement arrives while it waits; once they have come, the queue
// takes box commands again.
TEST_F(LogicalLinks, Tp20BoxCommandsLeaveTheirAcknowledgementsNoByteOfARequest) {
    ASSERT_EQ(ConnectCan(0, 500000), 0);
    Child child;
    const unsigned long tp20 = LogicalConnect(TP2_0_LOGICAL, 0, child);
    std::atomic<bool> setConfigUnanswered{false};
    const boxsim::BoxSimulator::Handler links = m_Box.Sim().GetHandler(0x40, 0x09);
    m_Box.Sim().SetHandler(0x40, 0x09, [&setConfigUnanswered, links](const boxsim::Frame& request) {
        const bool setConfig =
            request.data.size() > 3 && request.data[0] == 0x06 && !IsTp20BoxCommand(request.data);
        return setConfig && setConfigUnanswered.load() ? std::vector<boxsim::Frame>{} : links(request);
    });
    const auto boxCommandBytes = [&] {
        std::vector<uint8_t> bytes;
        for (const boxsim::Frame& frame : m_Box.Requests(0x40, 0x09)) {
            if (IsTp20BoxCommand(frame.data))
                bytes.push_back(frame.seq);
        }
        return bytes;
    };

    m_Links.HoldBackBoxCommandAcknowledgements(true);
    Bytes data{0x00, 0x00, 0x07, 0x40, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::vector<PASSTHRU_MSG> bulk(16, Message(TP2_0_LOGICAL, data, 0x10000));
    const auto queue = [&](unsigned long* count) {
        *count = bulk.size();
        return A().QueueMsgs(tp20, bulk.data(), count);
    };
    // More than the sequence byte has values, unless refused.
    const testsupport::QueuedUntilRefused filled = testsupport::QueueUntilRefused(queue, 20);
    const size_t queued = filled.queued;
    EXPECT_EQ(filled.status, ERR_BUFFER_FULL);
    EXPECT_LT(filled.count, bulk.size());
    unsigned long count = 0;
    ASSERT_TRUE(WaitUntil([&] { return boxCommandBytes().size() >= queued; }));
    const std::vector<uint8_t> bytes = boxCommandBytes();
    EXPECT_EQ(bytes.size(), queued);
    EXPECT_EQ(std::set<uint8_t>(bytes.begin(), bytes.end()).size(), bytes.size())
        << "a box command went on a byte whose acknowledgement was still to come";

    const size_t cellRequests = ChannelRequests(0x06).size();
    setConfigUnanswered = true;
    long setConfig = -1;
    std::thread waiting([&] {
        SCONFIG param{0x8044, 30};
        SCONFIG_LIST list{1, &param};
        setConfig = A().Ioctl(tp20, SET_CONFIG, &list, nullptr);
    });
    EXPECT_TRUE(WaitUntil([&] { return ChannelRequests(0x06).size() > cellRequests; }));
    EXPECT_EQ(m_Links.ReleaseBoxCommandAcknowledgements(m_Box.Sim()), queued);
    waiting.join();
    EXPECT_EQ(setConfig, ERR_TIMEOUT) << "a box command's acknowledgement answered the SET_CONFIG";

    m_Links.HoldBackBoxCommandAcknowledgements(false);
    EXPECT_TRUE(WaitUntil([&] { return queue(&count) == STATUS_NOERROR; }, std::chrono::seconds(10)));
    EXPECT_EQ(count, bulk.size());
    ASSERT_EQ(A().LogicalDisconnect(tp20), 0);
}

}  // namespace
