// Links that logical channels set up on a CAN bus, through the exports of the
// 05.00 library loaded with dlopen, against the box simulator over loopback
// TCP: J1939 address claims that are won and lost, J1939 messages each way,
// TP 2.0 connections set up, refused and torn down, TP 2.0 data each way,
// box-held TP 2.0 periodic messages.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/Pelloran32_5.0/Api50.h"
#include "tests/Pelloran32_5.0/DeviceTestSupport.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/LogicalLinkModel.h"

namespace {

using namespace devicetest;
using api50::kDeviceId;
using testsupport::LoadedLibrary;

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
Bytes LogicalMessageRequest(Child child, uint8_t code, uint32_t handle, uint32_t flagWord, const Bytes& data) {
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

PASSTHRU_MSG Message(unsigned long protocolId, unsigned long txFlags, unsigned long handle, Bytes& data) {
    PASSTHRU_MSG msg{};
    msg.ProtocolID = protocolId;
    msg.TxFlags = txFlags;
    msg.MsgHandle = handle;
    msg.DataBuffer = data.data();
    msg.DataLength = msg.DataBufferSize = static_cast<unsigned long>(data.size());
    return msg;
}

class LogicalLinks : public ::testing::Test {
protected:
    void SetUp() override {
        m_Home.WriteSettings(kTcpSettings);
        m_Links.Install(m_Box.Sim());
        ASSERT_TRUE(m_Box.Start());
        m_Lib = std::make_unique<LoadedLibrary>(PELLORAN32_5_0_LIBRARY_PATH);
        m_Api = std::make_unique<api50::Api>(*m_Lib);
        unsigned long id = 0;
        ASSERT_EQ(A().Open("J2534-1:Brackwell #1", &id), 0);
    }
    void TearDown() override {
        m_Api.reset();
        m_Lib.reset();
    }
    const api50::Api& A() const { return *m_Api; }
    long ConnectCan(unsigned long flags, unsigned long rate) {
        unsigned long pins[] = {6, 14};
        RESOURCE_STRUCT resources{J1962_CONNECTOR, 2, pins};
        return A().Connect(kDeviceId, CAN, flags, rate, resources, &m_Can);
    }

    // The first message read that `wanted` accepts, with its data; a
    // message with ProtocolID 0 after a few reads without one.
    template <typename Pred>
    std::pair<PASSTHRU_MSG, Bytes> ReadFirst(unsigned long channelId, Pred wanted) {
        uint8_t buffer[256];
        for (int reads = 0; reads < 10; ++reads) {
            PASSTHRU_MSG in{};
            in.DataBuffer = buffer;
            in.DataBufferSize = sizeof buffer;
            unsigned long count = 1;
            if (A().ReadMsgs(channelId, &in, &count, 500) != 0 || count == 0 || !wanted(in))
                continue;
            return {in, Bytes(buffer, buffer + in.DataLength)};
        }
        return {PASSTHRU_MSG{}, {}};
    }
    // The next message that is not a transmit report.
    std::pair<PASSTHRU_MSG, Bytes> ReadMessage(unsigned long channelId) {
        return ReadFirst(channelId,
                         [](const PASSTHRU_MSG& m) { return (m.RxStatus & (TX_MSG_TYPE | TX_INDICATION_SUCCESS)) == 0; });
    }
    // The RxStatus and data of the next message with one of `statusBits`.
    std::pair<unsigned long, Bytes> ReadIndication(unsigned long channelId, unsigned long statusBits) {
        auto [in, data] = ReadFirst(channelId, [&](const PASSTHRU_MSG& m) { return (m.RxStatus & statusBits) != 0; });
        return {in.RxStatus, std::move(data)};
    }
    // The data of the 40 09 requests with this operation the box received.
    std::vector<Bytes> ChannelRequests(uint8_t operation) const {
        std::vector<Bytes> found;
        for (const boxsim::Frame& frame : m_Box.Requests(0x40, 0x09)) {
            if (!frame.data.empty() && frame.data[0] == operation)
                found.push_back(frame.data);
        }
        return found;
    }
    // The TP 2.0 box commands (cell 8060) the box received.
    std::vector<Bytes> Tp20BoxCommands() const {
        std::vector<Bytes> found;
        for (const Bytes& request : ChannelRequests(0x06)) {
            if (request.size() > 11 && request[10] == 0x80 && request[11] == 0x60)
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
    unsigned long OpenTp20Connection(Child& child) {
        EXPECT_EQ(ConnectCan(0, 500000), 0);
        const unsigned long tp20 = LogicalConnect(TP2_0_LOGICAL, 0, child);
        Bytes request = kTp20Setup;
        SBYTE_ARRAY setup{request.size(), request.data()};
        EXPECT_EQ(A().Ioctl(tp20, REQUEST_CONNECTION, &setup, nullptr), 0);
        EXPECT_EQ(ReadIndication(tp20, CONNECTION_ESTABLISHED | CONNECTION_LOST).first & CONNECTION_ESTABLISHED,
                  CONNECTION_ESTABLISHED);
        return tp20;
    }

    testsupport::TestHome m_Home;
    Box m_Box;
    boxsim::LogicalLinkModel m_Links;
    std::unique_ptr<LoadedLibrary> m_Lib;
    std::unique_ptr<api50::Api> m_Api;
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

TEST_F(LogicalLinks, J1939MessagesEachWay) {
    ASSERT_EQ(ConnectCan(CAN_29BIT_ID, 250000), 0);
    Child child;
    const unsigned long j1939 = LogicalConnect(J1939_LOGICAL, CAN_29BIT_ID, child);
    // A request for the address claims of all nodes (PGN EE00) from F9 to
    // the global address: priority 6, PGN EA00.
    const Bytes request{0x18, 0xEA, 0xFF, 0xF9, 0x00, 0xEE, 0x00};
    Bytes data = request;
    PASSTHRU_MSG out = Message(J1939_LOGICAL, CAN_29BIT_ID, 0x1234, data);
    unsigned long count = 1;
    ASSERT_EQ(A().QueueMsgs(j1939, &out, &count), 0);
    ASSERT_TRUE(WaitUntil([&] { return !ChannelRequests(0x08).empty(); }));
    // The 29-bit identifier goes as bit 18 of the box flag word.
    EXPECT_EQ(ChannelRequests(0x08), (std::vector<Bytes>{LogicalMessageRequest(child, kJ1939Code, 0x1234, 1u << 18,
                                                                                request)}));

    // Node 80 answers with its claim; the box marks a 29-bit identifier with
    // bit 16 and stamps it in 100 µs units.
    const Bytes claim{0x18, 0xEE, 0xFF, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    ASSERT_TRUE(m_Box.Sim().Send(boxsim::LogicalLinkModel::ChildMessage(child.channel, kJ1939Code, child.logicalId,
                                                                        1u << 16, 5000, claim)));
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
        PASSTHRU_MSG out = Message(TP2_0_LOGICAL, write.txFlags, 7, data);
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
        {"connection data past the end", {0, 0, 0, 0, 0, 0x04, 0x00, 0x00, 0x03, 0x00, 0x09, 0x00, 0x00, 0x07, 0x40}},
    };
    ASSERT_EQ(ConnectCan(0, 500000), 0);
    Child child;
    const unsigned long tp20 = LogicalConnect(TP2_0_LOGICAL, 0, child);
    for (const Event& event : events) {
        SCOPED_TRACE(event.what);
        ASSERT_TRUE(m_Box.Sim().Send(boxsim::LogicalLinkModel::ChildMessage(child.channel, kTp20Code,
                                                                            child.logicalId, 0x50, 0, event.data)));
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
    } ends[] = {{"stop", End::StopCall}, {"CLEAR_PERIODIC_MSGS", End::Clear}, {"disconnect", End::Disconnect}};
    ASSERT_EQ(ConnectCan(0, 500000), 0);
    for (const auto& end : ends) {
        SCOPED_TRACE(end.what);
        Child child;
        const unsigned long tp20 = LogicalConnect(TP2_0_LOGICAL, 0, child);
        m_Box.Sim().ClearReceived();
        Bytes data = periodic;
        PASSTHRU_MSG msg = Message(TP2_0_LOGICAL, 0x10000, 9, data);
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
    ASSERT_EQ(ConnectCan(0, 500000), 0);
    unsigned long tp20 = 0;
    ASSERT_EQ(A().LogicalConnect(m_Can, TP2_0_LOGICAL, 0, nullptr, &tp20), 0);
    Bytes request{0x00, 0x00, 0x02, 0x00, 0x01, 0xC0, 0x00, 0x10, 0x00, 0x03, 0x01};
    SBYTE_ARRAY setup{request.size(), request.data()};
    ASSERT_EQ(A().Ioctl(tp20, REQUEST_CONNECTION, &setup, nullptr), 0);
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
    EXPECT_EQ(ReadIndication(tp20, CONNECTION_ESTABLISHED).first & CONNECTION_ESTABLISHED, CONNECTION_ESTABLISHED);
    ASSERT_EQ(A().LogicalDisconnect(tp20), 0);
}

TEST_F(LogicalLinks, RefusedTp20SetUpIsReportedLost) {
    m_Links.RefuseConnections(true);
    ASSERT_EQ(ConnectCan(0, 500000), 0);
    unsigned long tp20 = 0;
    ASSERT_EQ(A().LogicalConnect(m_Can, TP2_0_LOGICAL, 0, nullptr, &tp20), 0);
    Bytes request{0x00, 0x00, 0x02, 0x00, 0x01, 0xC0, 0x00, 0x10, 0x00, 0x03, 0x01};
    SBYTE_ARRAY setup{request.size(), request.data()};
    ASSERT_EQ(A().Ioctl(tp20, REQUEST_CONNECTION, &setup, nullptr), 0);
    const auto [status, data] = ReadIndication(tp20, CONNECTION_ESTABLISHED | CONNECTION_LOST);
    EXPECT_EQ(status & (CONNECTION_ESTABLISHED | CONNECTION_LOST), CONNECTION_LOST);
    // Nothing is open: a teardown asks the box for nothing.
    Bytes identifier{0x00, 0x00, 0x03, 0x00};
    SBYTE_ARRAY teardown{identifier.size(), identifier.data()};
    EXPECT_EQ(A().Ioctl(tp20, TEARDOWN_CONNECTION, &teardown, nullptr), 0);
    EXPECT_EQ(m_Links.ConnectionRequests(), (std::vector<Bytes>{request}));
}

}  // namespace
