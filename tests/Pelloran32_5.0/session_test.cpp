// Whole J2534 05.00 sessions through the exports of libPelloran32_5.0.so,
// loaded with dlopen, against the box simulator speaking the 05.00 channel
// forms over loopback TCP: ChannelIDs, a UDS request through an ISO 15765
// logical channel, periodic and repeat messages, select, the example client,
// and both libraries in one process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/Pelloran32_5.0/SessionTestSupport.h"
#include "tests/support/FifoFile.h"
#include "tests/support/ProgramRun.h"
#include "tools/boxsim/Channel0500Model.h"

namespace {

using namespace devicetest;
using api0500::kDeviceId;
using testsupport::LoadedLibrary;

const Bytes kUdsReadVin = {0x00, 0x00, 0x07, 0xE0, 0x22, 0xF1, 0x90};

class Session : public LibrarySession {
protected:
    void InstallModels(boxsim::BoxSimulator& simulator) override { m_Channels.Install(simulator); }

    unsigned long ConnectCan(unsigned long first, unsigned long second, long expected = 0) {
        unsigned long id = 0;
        EXPECT_EQ(Connect(CAN, 0, 500000, {first, second}, &id), expected);
        return id;
    }
    unsigned long ConnectIso15765(unsigned long canId, uint32_t tester = 0x7E0, uint32_t ecu = 0x7E8) {
        ISO15765_CHANNEL_DESCRIPTOR d{};
        for (int n = 0; n < 4; ++n) {
            d.LocalAddress[n] = static_cast<unsigned char>(tester >> (24 - 8 * n));
            d.RemoteAddress[n] = static_cast<unsigned char>(ecu >> (24 - 8 * n));
        }
        unsigned long id = 0;
        EXPECT_EQ(A().LogicalConnect(canId, ISO15765_LOGICAL, 0, &d, &id), 0);
        return id;
    }

    boxsim::Channel0500Model m_Channels;
};

TEST_F(Session, ChannelIdsCountOnAndStartAgainAfterAReopen) {
    EXPECT_EQ(ConnectCan(6, 14), 1u);
    EXPECT_EQ(ConnectCan(3, 11), 2u);
    EXPECT_EQ(ConnectIso15765(1), 3u);
    EXPECT_EQ(A().Disconnect(2), 0);
    EXPECT_EQ(A().Disconnect(2), 2);  // not handed out again
    EXPECT_EQ(ConnectCan(3, 11), 4u);
    EXPECT_EQ(A().Disconnect(3), 2);  // a logical channel goes by LogicalDisconnect
    EXPECT_EQ(A().LogicalDisconnect(3), 0);
    EXPECT_EQ(A().LogicalDisconnect(3), 2);
    EXPECT_EQ(A().Close(kDeviceId), 0);
    unsigned long id = 0;
    ASSERT_EQ(A().Open("J2534-1:Brackwell #1", &id), 0);
    EXPECT_EQ(ConnectCan(6, 14), 1u);
}

// A ChannelID goes with its channel: after a disconnect it names nothing,
// also when a later connect takes the same slot or child index, and none of
// the calls with it reaches the box.
TEST_F(Session, ChannelIdsOfChannelsThatWentNameNoOtherChannel) {
    Bytes data = kUdsReadVin;
    const auto refusesEverything = [&](unsigned long gone) {
        SCOPED_TRACE(gone);
        const size_t requests = ChannelRequests().size();
        PASSTHRU_MSG msg = Message(CAN, data);
        unsigned long count = 1;
        EXPECT_EQ(A().QueueMsgs(gone, &msg, &count), ERR_INVALID_CHANNEL_ID);
        count = 1;
        EXPECT_EQ(A().ReadMsgs(gone, &msg, &count, 0), ERR_INVALID_CHANNEL_ID);
        SCONFIG rate{DATA_RATE, 0};
        SCONFIG_LIST list{1, &rate};
        EXPECT_EQ(A().Ioctl(gone, GET_CONFIG, &list, nullptr), ERR_INVALID_CHANNEL_ID);
        EXPECT_EQ(A().Ioctl(gone, CLEAR_MSG_FILTERS, nullptr, nullptr), ERR_INVALID_CHANNEL_ID);
        EXPECT_EQ(A().LogicalDisconnect(gone), ERR_INVALID_CHANNEL_ID);
        EXPECT_EQ(A().Disconnect(gone), ERR_INVALID_CHANNEL_ID);
        EXPECT_EQ(ChannelRequests().size(), requests);
    };
    const auto works = [&](unsigned long id) {
        SCONFIG rate{DATA_RATE, 0};
        SCONFIG_LIST list{1, &rate};
        return A().Ioctl(id, GET_CONFIG, &list, nullptr) == 0 && rate.Value == 500000;
    };

    EXPECT_EQ(ConnectCan(6, 14), 1u);
    EXPECT_EQ(ConnectIso15765(1), 2u);
    ASSERT_EQ(A().Disconnect(1), 0);    // the CAN channel and its child
    EXPECT_EQ(ConnectCan(6, 14), 3u);   // the same slot again
    EXPECT_EQ(ConnectIso15765(3), 4u);  // the same child index again
    refusesEverything(1);
    refusesEverything(2);
    EXPECT_TRUE(works(3));

    ASSERT_EQ(A().LogicalDisconnect(4), 0);
    EXPECT_EQ(ConnectIso15765(3), 5u);
    refusesEverything(4);
    EXPECT_EQ(A().LogicalDisconnect(5), 0);
    EXPECT_EQ(A().Disconnect(3), 0);
}

TEST_F(Session, UdsRequestThroughAnIso15765LogicalChannel) {
    const unsigned long can = ConnectCan(6, 14);
    const unsigned long iso = ConnectIso15765(can);
    Bytes request = kUdsReadVin;
    PASSTHRU_MSG msg = Message(ISO15765_LOGICAL, request);
    unsigned long count = 1;
    ASSERT_EQ(A().QueueMsgs(iso, &msg, &count), 0);
    EXPECT_EQ(count, 1u);
    const Bytes answer = ReadMessage(iso).second;
    const std::string vin = "WPL0SIM1234567890";
    Bytes expected = {0x00, 0x00, 0x07, 0xE8, 0x62, 0xF1, 0x90};
    expected.insert(expected.end(), vin.begin(), vin.end());
    EXPECT_EQ(answer, expected);
    // The box got the whole request for child 1 of the CAN channel's slot,
    // as an ISO 15765 message.
    const auto sent = m_Channels.Messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, 0u);
    EXPECT_EQ(sent[0].child, 1u);
    EXPECT_NE(sent[0].flags & (1u << 29), 0u);
    EXPECT_EQ(sent[0].bytes, kUdsReadVin);
    // Nothing of it reached the CAN channel itself.
    uint8_t buffer[64];
    PASSTHRU_MSG in{};
    in.DataBuffer = buffer;
    in.DataBufferSize = sizeof buffer;
    unsigned long one = 1;
    EXPECT_EQ(A().ReadMsgs(can, &in, &one, 0), ERR_BUFFER_EMPTY);
}

TEST_F(Session, AnswersReachTheChildThatAsked) {
    const unsigned long can = ConnectCan(6, 14);
    const unsigned long other = ConnectIso15765(can, 0x7E1, 0x7E9);
    const unsigned long engine = ConnectIso15765(can);
    Bytes request = kUdsReadVin;
    PASSTHRU_MSG msg = Message(ISO15765_LOGICAL, request);
    unsigned long count = 1;
    ASSERT_EQ(A().QueueMsgs(engine, &msg, &count), 0);
    EXPECT_EQ(ReadMessage(engine).second.size(), 24u);
    EXPECT_EQ(m_Channels.Messages().at(0).child, 2u);
    uint8_t buffer[64];
    PASSTHRU_MSG in{};
    in.DataBuffer = buffer;
    in.DataBufferSize = sizeof buffer;
    unsigned long one = 1;
    EXPECT_EQ(A().ReadMsgs(other, &in, &one, 0), ERR_BUFFER_EMPTY);
}

TEST_F(Session, LogicalChannelsOnCanAndOnTheCarrier) {
    const unsigned long can = ConnectCan(6, 14);
    for (uint32_t n = 0; n < 5; ++n)
        EXPECT_EQ(ConnectIso15765(can, 0x7E0 + n, 0x7E8 + n), 2 + n);

    // The ISO 15765 carrier on other pins carries logical channels too.
    unsigned long carrier = 0;
    ASSERT_EQ(Connect(ISO15765_PS, 0, 500000, {3, 11}, &carrier), 0);
    EXPECT_EQ(carrier, 7u);
    EXPECT_EQ(ConnectIso15765(carrier), 8u);
}

// The box answers a filter's removal with the routing byte of the channel the
// filter belongs to, so the answer reaches the CAN channel whether or not it
// carries logical children; the requests keep the physical form.
TEST_F(Session, CanFilterRemovalsAreAnsweredWithAndWithoutALogicalChild) {
    const unsigned long can = ConnectCan(6, 14);
    Bytes mask = {0x00, 0x00, 0x07, 0xFF};
    Bytes pattern = {0x00, 0x00, 0x07, 0xE8};
    for (const bool withChild : {false, true}) {
        SCOPED_TRACE(withChild ? "with a logical child" : "alone");
        if (withChild)
            ConnectIso15765(can);
        PASSTHRU_MSG maskMsg = Message(CAN, mask);
        PASSTHRU_MSG patternMsg = Message(CAN, pattern);
        unsigned long filterId = 0;
        ASSERT_EQ(A().StartMsgFilter(can, PASS_FILTER, &maskMsg, &patternMsg, &filterId), 0);
        EXPECT_EQ(A().StopMsgFilter(can, filterId), 0);
        const Bytes stop = ChannelRequests().back();
        EXPECT_EQ(stop, (Bytes{0x04, stop.at(1), 0x04, 0x01, static_cast<uint8_t>(filterId)}));
        ASSERT_EQ(A().StartMsgFilter(can, PASS_FILTER, &maskMsg, &patternMsg, &filterId), 0);
        EXPECT_EQ(A().Ioctl(can, CLEAR_MSG_FILTERS, nullptr, nullptr), 0);
        EXPECT_EQ(ChannelRequests().back(), (Bytes{0x05, stop.at(1), 0x04}));
    }
}

// Each kind alone (two of them may want the same CAN controller).
TEST_F(Session, EachCanKindConnectsOnItsPins) {
    struct Case {
        const char* name;
        unsigned long protocolId;
        unsigned long rate;
        std::vector<unsigned long> pins;
    };
    const Case cases[] = {
        {"Can", CAN, 500000, {6, 14}},
        {"CanPs", CAN_PS, 250000, {3, 11}},
        {"FaultTolerantCan", FT_CAN_PS, 125000, {1, 9}},
    };
    unsigned long expectedId = 1;
    for (const Case& c : cases) {
        unsigned long id = 0;
        EXPECT_EQ(Connect(c.protocolId, 0, c.rate, c.pins, &id), 0) << c.name;
        EXPECT_EQ(id, expectedId++) << c.name;
        EXPECT_EQ(A().Disconnect(id), 0) << c.name;
    }
}

TEST_F(Session, SelectReportsTheChannelThatHoldsAnAnswer) {
    const unsigned long can = ConnectCan(6, 14);
    const unsigned long iso = ConnectIso15765(can);
    unsigned long ids[2] = {can, iso};
    SCHANNELSET set{2, 1, ids};
    EXPECT_EQ(A().Select(&set, READABLE_TYPE, 0), 0);
    EXPECT_EQ(set.ChannelCount, 0u);

    Bytes request = kUdsReadVin;
    PASSTHRU_MSG msg = Message(ISO15765_LOGICAL, request);
    unsigned long count = 1;
    ASSERT_EQ(A().QueueMsgs(iso, &msg, &count), 0);
    ids[0] = can;
    ids[1] = iso;
    set = SCHANNELSET{2, 1, ids};
    ASSERT_EQ(A().Select(&set, READABLE_TYPE, 2000), 0);
    ASSERT_EQ(set.ChannelCount, 1u);
    EXPECT_EQ(ids[0], iso);
}

TEST_F(Session, PeriodicMessageGoesOutAtItsIntervalUntilStopped) {
    const unsigned long can = ConnectCan(6, 14);
    Bytes testerPresent = {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
    PASSTHRU_MSG msg = Message(CAN, testerPresent);
    unsigned long msgId = 0;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(A().StartPeriodicMsg(can, &msg, &msgId, 100), 0);
    EXPECT_EQ(msgId, 1u);
    ASSERT_TRUE(WaitUntil([&] { return m_Channels.Messages().size() >= 4; }, 3000ms));
    ASSERT_EQ(A().StopPeriodicMsg(can, msgId), 0);
    EXPECT_EQ(A().StopPeriodicMsg(can, msgId), ERR_INVALID_MSG_ID);
    // Never more often than the interval: the first went after the start
    // and the last before it arrived, however late the load of the machine
    // let each arrive. The fourth comes after about 300 ms.
    const auto times = m_Channels.MessageTimes();
    EXPECT_LE(static_cast<int>(times.size() - 1) * 95ms, times.back() - started);
    EXPECT_LT(times[3] - times[0], 1500ms);
    // A message written after the stop arrives after every periodic one
    // sent before it; none follows it.
    Bytes after = {0x00, 0x00, 0x07, 0xE0, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    PASSTHRU_MSG afterMsg = Message(CAN, after);
    unsigned long count = 1;
    ASSERT_EQ(A().QueueMsgs(can, &afterMsg, &count), 0);
    ASSERT_TRUE(WaitUntil([&] { return m_Channels.Messages().back().bytes == after; }, 3000ms));
    const size_t stoppedAt = m_Channels.Messages().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_Channels.Messages().size(), stoppedAt);
    EXPECT_EQ(m_Channels.Messages()[0].bytes, testerPresent);
}

TEST_F(Session, RepeatMessageStopsWhenItsAnswerComes) {
    const unsigned long can = ConnectCan(6, 14);
    // A single frame 01 00 to the ECU, repeated until its answer (7E8)
    // arrives.
    Bytes request = {0x00, 0x00, 0x07, 0xE0, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    Bytes mask = {0xFF, 0xFF, 0xFF, 0xFF};
    Bytes pattern = {0x00, 0x00, 0x07, 0xE8};
    REPEAT_MSG_SETUP setup{};
    setup.TimeInterval = 50;
    setup.Condition = 0;
    setup.RepeatMsgData[0] = Message(CAN, request);
    setup.RepeatMsgData[1] = Message(CAN, mask);
    setup.RepeatMsgData[2] = Message(CAN, pattern);
    unsigned long repeatId = 0;
    ASSERT_EQ(A().Ioctl(can, START_REPEAT_MESSAGE, &setup, &repeatId), 0);
    EXPECT_EQ(repeatId, 1u);
    unsigned long status = 1;
    ASSERT_TRUE(
        WaitUntil([&] { return A().Ioctl(can, 0x8005, &repeatId, &status) == 0 && status == 0; }, 3000ms))
        << "still repeating: " << status;
    const size_t sent = m_Channels.Messages().size();
    EXPECT_GE(sent, 1u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(m_Channels.Messages().size(), sent);
}

// An application that unloads the library with the box open and channels
// connected: the unload deletes the device, whose threads all end.
TEST(SessionUnload, UnloadWithTheBoxOpenLeavesNoThread) {
    testsupport::TestHome home;
    home.WriteSettings(kTcpSettings);
    Box box;
    boxsim::Channel0500Model channels;
    channels.Install(box.Sim());
    ASSERT_TRUE(box.Start());
    const size_t baseline = ThreadCount();
    {
        LoadedLibrary lib(PELLORAN32_5_0_LIBRARY_PATH);
        const api0500::Api api(lib);
        unsigned long id = 0;
        ASSERT_EQ(api.Open("x", &id), 0);
        unsigned long pins[] = {6, 14};
        unsigned long can = 0;
        ASSERT_EQ(api.Connect(id, CAN, 0, 500000, RESOURCE_STRUCT{J1962_CONNECTOR, 2, pins}, &can), 0);
        EXPECT_GT(ThreadCount(), baseline);
    }
    EXPECT_TRUE(ThreadCountComesTo(baseline)) << ThreadCount();
}

// The example client, a C program, runs its whole session.
TEST_F(Session, ExampleClientRunsItsSession) {
    ASSERT_EQ(A().Close(kDeviceId), 0);
    const testsupport::ProgramRun run =
        testsupport::RunProgram({J2534_SESSION_0500_PATH, PELLORAN32_5_0_LIBRARY_PATH});
    const std::string& output = run.output;
    EXPECT_EQ(run.exitStatus, 0) << output;
    for (const char* line :
         {"PassThruScanForDevices   ok", "1 device: Brackwell #1", "PassThruOpen             ok",
          "firmware 23.12", "API 05.00", "PassThruConnect          ok", "PassThruLogicalConnect   ok",
          "PassThruQueueMsgs        ok", "ECU answer: 00 00 07 E8 62 F1 90", "PassThruLogicalDisconnect ok",
          "PassThruDisconnect       ok", "PassThruClose            ok"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
    }
}

// Whether something accepts TCP connections on 127.0.0.1:port.
bool Listening(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

// The README's main job against one life of the simulator program: the
// example client runs twice. The second open finds the box in service and
// has it reset itself, which the program confirms as the 05.00 library needs.
TEST(SimulatorProgram, ExampleClientRunsTwiceAgainstOneSimulator) {
    testsupport::TestHome home;
    home.WriteSettings(kTcpSettings);
    testsupport::BackgroundProgram simulator(
        {BOXSIM_PROGRAM_PATH, "--listen", "127.0.0.1", "--library", "05.00"});
    ASSERT_TRUE(simulator.Started());
    ASSERT_TRUE(WaitUntil([] { return Listening(22400); }, 10000ms));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const testsupport::ProgramRun client =
            testsupport::RunProgram({J2534_SESSION_0500_PATH, PELLORAN32_5_0_LIBRARY_PATH});
        EXPECT_EQ(client.exitStatus, 0) << client.output;
        for (const char* line : {"PassThruOpen             ok", "ECU answer: 00 00 07 E8 62 F1 90",
                                 "PassThruClose            ok"})
            EXPECT_NE(client.output.find(line), std::string::npos) << line << " in\n" << client.output;
    }
    EXPECT_EQ(simulator.Stop(), 0);
}

// A diagnostic application may load both libraries: with both loaded, each
// opens the box (which takes one connection at a time), reads its versions
// and closes it again.
TEST(BothLibrariesAtWork, EachOpensTheBoxInTurnInOneProcess) {
    testsupport::TestHome home;
    home.WriteSettings(kTcpSettings);
    Box box;
    ASSERT_TRUE(box.Start());
    LoadedLibrary older(PELLORAN32_LIBRARY_PATH);
    LoadedLibrary newer(PELLORAN32_5_0_LIBRARY_PATH);
    const api0500::Api api(newer);
    const auto olderOpen = older.Get<long(void*, unsigned long*)>("PassThruOpen");
    const auto olderVersion = older.Get<long(unsigned long, char*, char*, char*)>("PassThruReadVersion");
    const auto olderClose = older.Get<long(unsigned long)>("PassThruClose");
    char fw[80], dll[80], apiVersion[80];
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        unsigned long olderId = 0;
        ASSERT_EQ(olderOpen(nullptr, &olderId), 0);
        EXPECT_EQ(olderVersion(olderId, fw, dll, apiVersion), 0);
        EXPECT_STREQ(apiVersion, "04.04");
        EXPECT_EQ(olderClose(olderId), 0);

        unsigned long newerId = 0;
        ASSERT_EQ(api.Open("x", &newerId), 0);
        EXPECT_EQ(api.ReadVersion(newerId, fw, dll, apiVersion), 0);
        EXPECT_STREQ(apiVersion, "05.00");
        EXPECT_STREQ(fw, "23.12");
        EXPECT_EQ(api.Close(newerId), 0);
    }
}

// Named pipes in place of both registration files, as a user may leave
// them: neither library's scan, open or version read waits for a writer.
TEST(BothLibrariesAtWork, NeitherWaitsOnAFifoInPlaceOfItsRegistration) {
    testsupport::TestHome home;
    home.WriteSettings(kTcpSettings);
    Box box;
    ASSERT_TRUE(box.Start());
    std::filesystem::create_directories(home.Home() / ".passthru");
    const testsupport::FifoFile olderFile(home.Home() / ".passthru" / "pelloran32.json");
    const testsupport::FifoFile newerFile(home.Home() / ".passthru" / "pelloran32_5.0.json");
    LoadedLibrary older(PELLORAN32_LIBRARY_PATH);
    LoadedLibrary newer(PELLORAN32_5_0_LIBRARY_PATH);
    const api0500::Api api(newer);
    const auto olderScan = older.Get<long(unsigned long*)>("PassThruScanForDevices");
    const auto olderOpen = older.Get<long(void*, unsigned long*)>("PassThruOpen");
    const auto olderVersion = older.Get<long(unsigned long, char*, char*, char*)>("PassThruReadVersion");
    const auto olderClose = older.Get<long(unsigned long)>("PassThruClose");

    const auto statuses = testsupport::ReturnsWithin(
        std::chrono::seconds(60),
        [&] {
            std::vector<long> results;
            char fw[80], dll[80], apiVersion[80];
            unsigned long count = 0;
            unsigned long id = 0;
            results.push_back(olderScan(&count));
            results.push_back(olderOpen(nullptr, &id));
            results.push_back(olderVersion(id, fw, dll, apiVersion));
            results.push_back(olderClose(id));
            results.push_back(api.ScanForDevices(&count));
            results.push_back(api.Open("x", &id));
            results.push_back(api.ReadVersion(id, fw, dll, apiVersion));
            results.push_back(api.Close(id));
            return results;
        },
        olderFile, newerFile);
    ASSERT_TRUE(statuses.has_value()) << "a call waited on a FIFO";
    EXPECT_EQ(*statuses, std::vector<long>(8, 0));
}

}  // namespace
