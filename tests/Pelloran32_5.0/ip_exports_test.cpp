// The Ethernet and IP channels and the firmware update through the exports
// of libPelloran32_5.0.so, loaded with dlopen, against the box simulator over
// loopback TCP: an Ethernet channel with one IPv4 channel, a TCP exchange and
// a UDP datagram through the simulator's echoing peer, the socket and MAC
// IOCTLs, the close paths, the IPv4 channel's TOS set from several threads,
// with a box that repeats the request's sequence byte in its system side's
// answers and with one that numbers them itself; the late answers of the
// system side; and a whole firmware update.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/RequestSequence.h"
#include "tests/Pelloran32_5.0/DeviceTestSupport.h"
#include "tests/support/Api0500.h"
#include "tests/support/LogReader.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BootLoaderModel.h"
#include "tools/boxsim/EthernetModel.h"

namespace {

using namespace devicetest;
using api0500::kDeviceId;
using testsupport::LoadedLibrary;

class IpExports : public ::testing::Test {
protected:
    void SetUp() override {
        m_Home.WriteSettings(Settings());
        m_Eth.Install(m_Box.Sim());
        ASSERT_TRUE(m_Box.Start());
        m_Lib = std::make_unique<LoadedLibrary>(PELLORAN32_5_0_LIBRARY_PATH);
        m_Api = std::make_unique<api0500::Api>(*m_Lib);
    }
    void TearDown() override {
        m_Api.reset();
        m_Lib.reset();
    }
    virtual std::string Settings() const { return kTcpSettings; }
    const api0500::Api& A() const { return *m_Api; }
    void Open() {
        unsigned long id = 0;
        ASSERT_EQ(A().Open("J2534-1:Brackwell #1", &id), 0);
    }
    // The box opened and an Ethernet channel on it, its link down.
    unsigned long OpenEthernet() {
        Open();
        unsigned long pins[] = {3, 11, 12, 13};
        unsigned long eth = 0;
        EXPECT_EQ(
            A().Connect(kDeviceId, ETHERNET, 0, 100000000, RESOURCE_STRUCT{J1962_CONNECTOR, 4, pins}, &eth),
            0);
        return eth;
    }
    // ... with its link reported up.
    unsigned long OpenEthernetWithLinkUp() {
        const unsigned long eth = OpenEthernet();
        EXPECT_TRUE(m_Eth.SendLinkState(m_Box.Sim(), true));
        EXPECT_TRUE(WaitUntil([&] { return LinkStatus(eth) == 1; }));
        return eth;
    }
    // The box in mode 0, staying so after its resets, with its boot loader.
    boxsim::BootLoaderModel InstallBootLoader() {
        auto settings = Box::Settings(0);
        settings.modeAfterReset = 0;
        m_Box.Model().Set(settings);
        boxsim::BootLoaderModel bootLoader(m_Box.Model());
        bootLoader.Install(m_Box.Sim());
        return bootLoader;
    }
    // Whether the box answers the 3E family with a byte of its own.
    void NumberAnswersAsTheBox(bool own) {
        auto settings = m_Eth.Get();
        settings.ownNumbering = own;
        m_Eth.Set(settings);
    }
    // `answer` as the box numbers it: with the requests' bytes, or every
    // frame with the box's own byte 0.
    std::vector<boxsim::Frame> AsTheBoxNumbers(std::vector<boxsim::Frame> answer) const {
        if (m_Eth.Get().ownNumbering) {
            for (boxsim::Frame& frame : answer)
                frame.seq = 0;
        }
        return answer;
    }
    // SET_CONFIG of ETH_LINK_SET_STATE.
    long SetLink(unsigned long eth, bool on) const {
        SCONFIG state{ETH_LINK_SET_STATE, on ? 1ul : 0ul};
        SCONFIG_LIST list{1, &state};
        return A().Ioctl(eth, SET_CONFIG, &list, nullptr);
    }
    // The result a box that grants switching the link on and refuses
    // switching it off sends for a set-up request (3E 5D how state): 02
    // and its status. The connect's set-up (how 01) is granted.
    static std::vector<uint8_t> SetUpResult(const boxsim::Frame& request) {
        const bool refused = request.data.size() == 2 && request.data[0] == 0x02 && request.data[1] == 0x02;
        return {0x02, static_cast<uint8_t>(refused ? 0x05 : 0x00)};
    }
    // The library's status for that refusal: an error of the box's stack.
    static constexpr long kRefused = 0x10006;
    // An IPv4 channel on an Ethernet channel whose link is up.
    unsigned long OpenIpv4WithLinkUp() {
        const unsigned long eth = OpenEthernetWithLinkUp();
        IP4_CHANNEL_DESCRIPTOR address{1, 0, {}, {}, {}};
        unsigned long ipv4 = 0;
        EXPECT_EQ(A().LogicalConnect(eth, IP4_LOGICAL, 0, &address, &ipv4), 0);
        return ipv4;
    }
    // SET_CONFIG and GET_CONFIG of IP4_SOCKET_TOS.
    long SetTos(unsigned long ipv4, unsigned long tos) const {
        SCONFIG config{IP4_SOCKET_TOS, tos};
        SCONFIG_LIST list{1, &config};
        return A().Ioctl(ipv4, SET_CONFIG, &list, nullptr);
    }
    unsigned long Tos(unsigned long ipv4) const {
        SCONFIG config{IP4_SOCKET_TOS, 0xDEAD};
        SCONFIG_LIST list{1, &config};
        EXPECT_EQ(A().Ioctl(ipv4, GET_CONFIG, &list, nullptr), 0);
        return config.Value;
    }
    // The library's status for a TOS or TTL the box refuses.
    static constexpr long kTosRefused = ERR_TIMEOUT;
    // A seed after which the C library's next `count` rand() % 100, the
    // bytes from which the library looks for free ones for its next
    // system-side requests, pass `wanted`.
    static unsigned SeedWhoseNextDraws(size_t count,
                                       const std::function<bool(const std::vector<int>&)>& wanted) {
        for (unsigned seed = 1;; ++seed) {
            std::srand(seed);
            std::vector<int> draws(count);
            for (int& draw : draws)
                draw = std::rand() % 100;
            if (wanted(draws))
                return seed;
        }
    }
    unsigned long LinkStatus(unsigned long channelId) {
        SCONFIG status{ETH_LINK_STATUS, 9};
        SCONFIG_LIST list{1, &status};
        EXPECT_EQ(A().Ioctl(channelId, GET_CONFIG, &list, nullptr), 0);
        return status.Value;
    }

    testsupport::TestHome m_Home;
    Box m_Box;
    boxsim::EthernetModel m_Eth;
    std::unique_ptr<LoadedLibrary> m_Lib;
    std::unique_ptr<api0500::Api> m_Api;
};

// The box answers the 3E family either with the request's sequence byte or,
// with ownNumbering, with a byte of its own: everything works with both.
class IpExportsByAnswerForm : public IpExports, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        IpExports::SetUp();
        NumberAnswersAsTheBox(GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(Answers, IpExportsByAnswerForm, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithTheBoxsOwnByte" : "WithTheRequestsByte";
                         });

TEST_P(IpExportsByAnswerForm, TcpAndUdpThroughAnEthernetChannel) {
    Open();
    unsigned long pins[] = {3, 11, 12, 13};
    unsigned long eth = 0;
    ASSERT_EQ(A().Connect(kDeviceId, ETHERNET, 0, 100000000, RESOURCE_STRUCT{J1962_CONNECTOR, 4, pins}, &eth),
              0);
    EXPECT_EQ(LinkStatus(eth), 0u);
    SCONFIG notHeld{LOOPBACK, 9};
    SCONFIG_LIST notHeldList{1, &notHeld};
    EXPECT_EQ(A().Ioctl(eth, GET_CONFIG, &notHeldList, nullptr), ERR_IOCTL_PARAM_ID_NOT_SUPPORTED);
    EXPECT_EQ(notHeld.Value, 9u);
    // The address is set while the link is down.
    uint8_t ownMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    SBYTE_ARRAY setMac{6, ownMac};
    ASSERT_EQ(A().Ioctl(eth, SET_MAC_ADDRESS, &setMac, nullptr), 0);
    EXPECT_EQ(m_Eth.Mac(), (std::array<uint8_t, 6>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    ASSERT_TRUE(m_Eth.SendLinkState(m_Box.Sim(), true));
    ASSERT_TRUE(WaitUntil([&] { return LinkStatus(eth) == 1; }));

    uint8_t macBytes[6] = {};
    SBYTE_ARRAY mac{0, macBytes};
    ASSERT_EQ(A().Ioctl(eth, GET_MAC_ADDRESS, nullptr, &mac), 0);
    EXPECT_EQ(Bytes(macBytes, macBytes + 6), (Bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    mac.NumOfBytes = 6;
    EXPECT_EQ(A().Ioctl(eth, SET_MAC_ADDRESS, &mac, nullptr), 0x1000B);  // the link is up

    IP4_CHANNEL_DESCRIPTOR address{1, 0, {}, {}, {}};
    unsigned long ipv4 = 0;
    ASSERT_EQ(A().LogicalConnect(eth, IP4_LOGICAL, 0, &address, &ipv4), 0);
    unsigned long second = 0;
    EXPECT_EQ(A().LogicalConnect(eth, IP4_LOGICAL, 0, &address, &second), ERR_EXCEEDED_LIMIT);

    TCP_CLIENT_CHANNEL_DESCRIPTOR tcpAt{50000, 13400, {192, 168, 100, 5}};
    unsigned long tcp = 0;
    ASSERT_EQ(A().LogicalConnect(ipv4, TCP_CLIENT_LOGICAL, 0, &tcpAt, &tcp), 0);
    Bytes request = {0x02, 0xFD, 0x80, 0x01, 0x00, 0x00, 0x00, 0x04, 0x0E, 0x00, 0x10, 0x01};
    PASSTHRU_MSG out{};
    out.ProtocolID = TCP_CLIENT_LOGICAL;
    out.DataBuffer = request.data();
    out.DataBufferSize = static_cast<unsigned long>(request.size());
    out.DataLength = out.DataBufferSize;
    unsigned long count = 1;
    ASSERT_EQ(A().QueueMsgs(tcp, &out, &count), 0);
    EXPECT_EQ(count, request.size());
    uint8_t buffer[64];
    PASSTHRU_MSG in{};
    in.DataBuffer = buffer;
    in.DataBufferSize = sizeof buffer;
    count = request.size();
    ASSERT_EQ(A().ReadMsgs(tcp, &in, &count, 2000), 0);
    EXPECT_EQ(Bytes(buffer, buffer + count), request);
    unsigned long state = 9;
    ASSERT_EQ(A().Ioctl(tcp, GET_SOCKET_STATE, nullptr, &state), 0);
    EXPECT_EQ(state, 2u);

    UDP_CHANNEL_DESCRIPTOR udpAt{13400};
    unsigned long udp = 0;
    ASSERT_EQ(A().LogicalConnect(ipv4, UDP_LOGICAL, 0, &udpAt, &udp), 0);
    Bytes datagram = {192, 168, 100, 5, 0x34, 0x58, 0xAA, 0xBB};
    out.ProtocolID = UDP_LOGICAL;
    out.DataBuffer = datagram.data();
    out.DataBufferSize = out.DataLength = static_cast<unsigned long>(datagram.size());
    count = 1;
    ASSERT_EQ(A().QueueMsgs(udp, &out, &count), 0);
    count = 1;
    ASSERT_EQ(A().ReadMsgs(udp, &in, &count, 2000), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(Bytes(buffer, buffer + in.DataLength), datagram);

    // A socket goes on its own, the IPv4 channel with the rest, then the
    // Ethernet channel.
    EXPECT_EQ(A().LogicalDisconnect(tcp), 0);
    EXPECT_EQ(A().LogicalDisconnect(tcp), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(A().LogicalDisconnect(ipv4), 0);
    EXPECT_EQ(A().QueueMsgs(udp, &out, &count), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(A().Disconnect(eth), 0);
    EXPECT_EQ(A().Close(kDeviceId), 0);
}

// Threads call requests of one kind on one Ethernet channel at once, with no
// stall: two switch the link on, which the box grants, two switch it off,
// which the box refuses, and two read the MAC address. Every call gets the
// answer to its own request, whichever way the box numbers its answers.
TEST_P(IpExportsByAnswerForm, CallsOfOneKindAtOnceEachGetTheirOwnAnswer) {
    m_Box.Sim().SetHandler(0x3E, 0x5D, [this](const boxsim::Frame& request) {
        return AsTheBoxNumbers({boxsim::Reply(request, SetUpResult(request))});
    });
    const unsigned long eth = OpenEthernetWithLinkUp();
    const auto until = std::chrono::steady_clock::now() + 3s;
    std::atomic<int> calls{0};
    std::atomic<int> wrong{0};
    std::atomic<long> firstWrong{0};
    const auto count = [&](bool right, long status) {
        ++calls;
        if (!right && wrong.fetch_add(1) == 0)
            firstWrong = status;
    };
    std::vector<std::thread> threads;
    for (const bool on : {true, true, false, false}) {
        threads.emplace_back([&, on] {
            while (std::chrono::steady_clock::now() < until) {
                const long status = SetLink(eth, on);
                count(status == (on ? STATUS_NOERROR : kRefused), status);
            }
        });
    }
    for (int reader = 0; reader < 2; ++reader) {
        threads.emplace_back([&] {
            while (std::chrono::steady_clock::now() < until) {
                uint8_t bytes[6] = {};
                SBYTE_ARRAY mac{0, bytes};
                const long status = A().Ioctl(eth, GET_MAC_ADDRESS, nullptr, &mac);
                count(status == STATUS_NOERROR &&
                          Bytes(bytes, bytes + 6) == Bytes{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30},
                      status);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_GT(calls.load(), 6);
    EXPECT_EQ(wrong.load(), 0) << "of " << calls.load() << " calls; the first wrong one gave 0x" << std::hex
                               << firstWrong.load();
    EXPECT_EQ(A().Close(kDeviceId), 0);
}

// Two MAC address writes at once (the link down), one of an address the box
// takes and one of an address it refuses: the box announces both (7E 52 01)
// before it sends either result, in the order the requests came. Each call
// gets its own result. (Two set-ups of the link never meet so: a channel's
// SET_CONFIG calls go to the box one after another.)
TEST_P(IpExportsByAnswerForm, WritesAnnouncedBeforeEitherResultEachGetTheirOwnResult) {
    constexpr uint8_t kRefusedLastByte = 0xEE;
    const auto result = [](const boxsim::Frame& request) {
        const bool refused = request.data.size() == 6 && request.data[5] == kRefusedLastByte;
        return std::vector<uint8_t>{0x02, static_cast<uint8_t>(refused ? 0x05 : 0x00)};
    };
    std::mutex mutex;
    std::optional<boxsim::Frame> announced;
    m_Box.Sim().SetHandler(0x3E, 0x52, [&](const boxsim::Frame& request) {
        std::lock_guard lock(mutex);
        std::vector<boxsim::Frame> answer{boxsim::Reply(request, {0x01, 0x00})};
        if (!announced) {
            announced = request;
        } else {
            answer.push_back(boxsim::Reply(*announced, result(*announced)));
            answer.push_back(boxsim::Reply(request, result(request)));
            announced.reset();
        }
        return AsTheBoxNumbers(answer);
    });
    const unsigned long eth = OpenEthernet();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        uint8_t takenMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        uint8_t refusedMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, kRefusedLastByte};
        SBYTE_ARRAY taken{6, takenMac};
        SBYTE_ARRAY refused{6, refusedMac};
        long takenStatus = -1;
        long refusedStatus = -1;
        std::thread first([&] { takenStatus = A().Ioctl(eth, SET_MAC_ADDRESS, &taken, nullptr); });
        std::thread second([&] { refusedStatus = A().Ioctl(eth, SET_MAC_ADDRESS, &refused, nullptr); });
        first.join();
        second.join();
        EXPECT_EQ(takenStatus, STATUS_NOERROR);
        EXPECT_EQ(refusedStatus, kRefused);
    }
    EXPECT_EQ(A().Close(kDeviceId), 0);
}

// Four threads set the TOS of one IPv4 channel at once, with no stall, two
// with even values, which the box grants, two with odd ones, which it
// refuses: every call gets the box's verdict on its own value, whichever way
// the box numbers its answers, and afterwards the channel holds the value
// the box granted last.
TEST_P(IpExportsByAnswerForm, TosSetFromSeveralThreadsGetsTheVerdictOnItsOwnValue) {
    std::mutex mutex;
    unsigned long granted = 0;  // guarded by mutex
    m_Box.Sim().SetHandler(0x3E, 0x56, [&](const boxsim::Frame& request) {
        const bool grant = request.data.size() == 2 && request.data[0] % 2 == 0;
        if (grant) {
            std::lock_guard lock(mutex);
            granted = request.data[0];
        }
        return AsTheBoxNumbers({boxsim::Reply(request, {0x02, static_cast<uint8_t>(grant ? 0x00 : 0x05)})});
    });
    const unsigned long ipv4 = OpenIpv4WithLinkUp();
    const auto until = std::chrono::steady_clock::now() + 3s;
    std::atomic<int> calls{0};
    std::atomic<int> wrong{0};
    std::atomic<unsigned long> firstWrong{0};
    std::vector<std::thread> threads;
    for (const unsigned long tos : {0x10ul, 0x22ul, 0x11ul, 0x23ul}) {
        threads.emplace_back([&, tos] {
            while (std::chrono::steady_clock::now() < until) {
                const long status = SetTos(ipv4, tos);
                ++calls;
                if (status != (tos % 2 == 0 ? STATUS_NOERROR : kTosRefused) && wrong.fetch_add(1) == 0)
                    firstWrong = tos;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_GT(calls.load(), 4);
    EXPECT_EQ(wrong.load(), 0) << "of " << calls.load() << " calls; the first wrong one set 0x" << std::hex
                               << firstWrong.load();
    unsigned long grantedLast = 0;
    {
        std::lock_guard lock(mutex);
        grantedLast = granted;
    }
    EXPECT_EQ(Tos(ipv4), grantedLast) << "the value the box granted last";
    EXPECT_EQ(A().Close(kDeviceId), 0);
}

// Two calls set TOS values that the box refuses, the second while the first
// still waits for its verdict: afterwards the channel holds the value it had
// before both. The box answers a request only when the test says so: when
// the second request comes while the first call waits, it refuses the first
// then, and the second once the first call returned; the first call that
// hears nothing gives up, refused.
TEST_F(IpExports, TwoRefusedTosCallsLeaveTheValueFromBeforeBoth) {
    auto settings = m_Eth.Get();
    settings.silent.insert(0x56);
    m_Eth.Set(settings);
    const unsigned long ipv4 = OpenIpv4WithLinkUp();
    const auto requests = [this] { return m_Box.Requests(0x3E, 0x56); };
    const auto refuse = [this](const boxsim::Frame& request) {
        return m_Box.Sim().Send(boxsim::Reply(request, {0x02, 0x05}));
    };
    long first = -1;
    long second = -1;
    std::atomic<bool> firstReturned{false};
    std::thread firstCall([&] {
        first = SetTos(ipv4, 5);
        firstReturned = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return requests().size() == 1; }));
    std::thread secondCall([&] { second = SetTos(ipv4, 7); });
    EXPECT_TRUE(WaitUntil([&] { return requests().size() == 2 || firstReturned; }, 10s));
    if (!firstReturned && requests().size() == 2) {
        EXPECT_TRUE(refuse(requests()[0]));
    }
    firstCall.join();
    const bool secondCame = WaitUntil([&] { return requests().size() == 2; }, 10s);
    EXPECT_TRUE(secondCame);
    if (secondCame) {
        EXPECT_TRUE(refuse(requests()[1]));
    }
    secondCall.join();
    EXPECT_EQ(first, kTosRefused);
    EXPECT_EQ(second, kTosRefused);
    EXPECT_EQ(Tos(ipv4), 0u) << "the value from before both calls";
    EXPECT_EQ(A().Close(kDeviceId), 0);
}

// The box stalls while a GET_MAC_ADDRESS waits, and sends the answer once
// the call has given up. Each answer to 3E 53 tells which read it answers:
// the address's last byte counts the reads the box answered.
class LateSystemSideAnswers : public IpExports {
protected:
    // Longer than the library's wait for a system-side answer (1000 ms).
    static constexpr auto kStall = 1600ms;

    void SetUp() override {
        IpExports::SetUp();
        m_Box.Sim().SetHandler(0x3E, 0x53, [this](const boxsim::Frame& request) {
            std::lock_guard lock(m_Mutex);
            if (m_MacSilent.exchange(false)) {
                m_Unanswered = request;
                return std::vector<boxsim::Frame>{};
            }
            std::vector<boxsim::Frame> answer;
            answer.swap(m_BeforeNextAnswer);
            m_LastAnswer = boxsim::Reply(
                request, {0x02, 0x00, 0x5E, 0x10, 0x20, static_cast<uint8_t>(m_MacReads.fetch_add(1))});
            answer.push_back(m_LastAnswer);
            return AsTheBoxNumbers(answer);
        });
    }
    // Frames the box sends just before its next answer to a read.
    void BeforeNextAnswer(std::vector<boxsim::Frame> frames) {
        std::lock_guard lock(m_Mutex);
        m_BeforeNextAnswer = std::move(frames);
    }
    // The answer to the read the box left unanswered last, saying it
    // answers read `count`.
    boxsim::Frame AnswerToTheUnansweredRead(uint8_t count) {
        std::lock_guard lock(m_Mutex);
        return boxsim::Reply(m_Unanswered, {0x02, 0x00, 0x5E, 0x10, 0x20, count});
    }
    boxsim::Frame LastAnswer() {
        std::lock_guard lock(m_Mutex);
        return m_LastAnswer;
    }
    // The count of the read the answer says it answers; -1 on failure.
    long ReadMac(unsigned long eth, long* status = nullptr) const {
        uint8_t bytes[6] = {};
        SBYTE_ARRAY mac{0, bytes};
        const long result = A().Ioctl(eth, GET_MAC_ADDRESS, nullptr, &mac);
        if (status != nullptr)
            *status = result;
        return result == STATUS_NOERROR ? bytes[5] : -1;
    }
    // A seed after which the C library's next rand() % 100, the byte from
    // which the library looks for a free one for its next system-side
    // request, passes `wanted`.
    static unsigned SeedWhoseNextDraw(const std::function<bool(int)>& wanted) {
        return SeedWhoseNextDraws(1, [&](const std::vector<int>& draws) { return wanted(draws[0]); });
    }
    // The sequence byte of the latest 3E 53 request the box received.
    int LastMacRequestByte() const {
        const auto requests = m_Box.Requests(0x3E, 0x53);
        return requests.empty() ? -1 : requests.back().seq;
    }

    std::atomic<uint32_t> m_MacReads{0};
    std::atomic<bool> m_MacSilent{false};
    std::mutex m_Mutex;  // guards the frames below
    boxsim::Frame m_Unanswered;
    boxsim::Frame m_LastAnswer;
    std::vector<boxsim::Frame> m_BeforeNextAnswer;
};

// A box that repeats the request's byte: a read that gave up holds its byte,
// so the next read, which starts looking from the same byte, takes another
// one, and the late answer answers none of the reads after it. So also on a
// connection after one to a box that numbered its answers itself.
TEST_F(LateSystemSideAnswers, ALateAnswerOfABoxThatRepeatsTheByteAnswersNoLaterRequest) {
    for (const bool afterOwnNumbering : {false, true}) {
        SCOPED_TRACE(afterOwnNumbering ? "after a box of its own numbering" : "the first connection");
        if (afterOwnNumbering) {
            NumberAnswersAsTheBox(true);
            EXPECT_NE(ReadMac(OpenEthernetWithLinkUp()), -1);
            EXPECT_EQ(A().Close(kDeviceId), 0);
            NumberAnswersAsTheBox(false);
        }
        m_MacReads = 0;
        const unsigned long eth = OpenEthernetWithLinkUp();
        const unsigned seed = SeedWhoseNextDraw([](int) { return true; });
        std::srand(seed);
        m_Box.Sim().StallFor(kStall);
        EXPECT_EQ(ReadMac(eth), -1);
        const int held = LastMacRequestByte();
        // Sent while the box still stalls: the late answer comes first.
        std::srand(seed);
        EXPECT_EQ(ReadMac(eth), 1) << "the read took the answer to the read that gave up";
        EXPECT_NE(LastMacRequestByte(), held);
        // That answer has come: the byte is handed out again.
        for (long read = 2; read <= 4; ++read) {
            std::srand(seed);
            EXPECT_EQ(ReadMac(eth), read);
            EXPECT_EQ(LastMacRequestByte(), held);
        }
        EXPECT_EQ(A().Close(kDeviceId), 0);
    }
}

// A box that repeats the byte, as its first answers show, sends 7E 53
// answers that carry the byte of no request while a read waits: the answer
// to a read that gave up, after its hold has ended, and an answer sent
// twice. Neither answers the read, and a late answer after them still
// answers no later read: the box's answers are matched by their byte for the
// rest of the connection.
TEST_F(LateSystemSideAnswers, AStrayAnswerOfABoxThatRepeatsTheByteAnswersNoRead) {
    const unsigned long eth = OpenEthernetWithLinkUp();
    EXPECT_EQ(ReadMac(eth), 0);
    EXPECT_EQ(ReadMac(eth), 1);

    m_MacSilent = true;
    EXPECT_EQ(ReadMac(eth), -1);
    const int unanswered = LastMacRequestByte();
    EXPECT_EQ(ReadMac(eth), 2);  // answered after the read that gave up
    std::this_thread::sleep_for(std::chrono::milliseconds(common::RequestSequence::kHoldMs) + 300ms);
    // A read that draws the byte finds its hold over.
    std::srand(SeedWhoseNextDraw([&](int draw) { return draw == unanswered; }));
    EXPECT_EQ(ReadMac(eth), 3);
    ASSERT_EQ(LastMacRequestByte(), unanswered);
    // The late answer comes while a read with another byte waits.
    BeforeNextAnswer({AnswerToTheUnansweredRead(200)});
    std::srand(SeedWhoseNextDraw([&](int draw) { return draw != unanswered; }));
    EXPECT_EQ(ReadMac(eth), 4) << "a read took the answer to a read that gave up, after its hold";

    const boxsim::Frame copy = LastAnswer();
    BeforeNextAnswer({copy});
    std::srand(SeedWhoseNextDraw([&](int draw) { return draw != copy.seq; }));
    EXPECT_EQ(ReadMac(eth), 5) << "a read took a copy of the answer to the read before it";

    const unsigned seed = SeedWhoseNextDraw([](int) { return true; });
    std::srand(seed);
    m_Box.Sim().StallFor(kStall);
    EXPECT_EQ(ReadMac(eth), -1);
    std::srand(seed);
    EXPECT_EQ(ReadMac(eth), 7) << "the read took the answer to the read that gave up";
    EXPECT_EQ(A().Close(kDeviceId), 0);
}

// A stray answer that arrives while no request of its kind waits tells
// nothing of how the box numbers its answers: here a 7E 53 that a box that
// repeats the byte sends during the Ethernet connect, before the connect's
// answers have shown the box's form. The box's answers are still matched by
// their byte afterwards: a copy of an answer answers no later read.
TEST_F(LateSystemSideAnswers, AStrayWhileNoRequestOfItsKindWaitsSettlesNothing) {
    m_Box.Sim().SetHandler(0x3E, 0x54, [this](const boxsim::Frame& request) {
        std::vector<boxsim::Frame> answer{
            boxsim::BoxFrame(77, 0x7E, 0x53, {0x02, 0x00, 0x5E, 0x10, 0x20, 0xEE})};
        for (const boxsim::Frame& frame : m_Eth.Answer(request))
            answer.push_back(frame);
        return answer;
    });
    const unsigned long eth = OpenEthernetWithLinkUp();
    EXPECT_EQ(ReadMac(eth), 0);
    const boxsim::Frame copy = LastAnswer();
    BeforeNextAnswer({copy});
    std::srand(SeedWhoseNextDraw([&](int draw) { return draw != copy.seq; }));
    EXPECT_EQ(ReadMac(eth), 1) << "a read took a copy of the answer to the read before it";
    EXPECT_EQ(A().Close(kDeviceId), 0);
}

// A set-up hears nothing in time: its announcement and its result, an
// error, may both still come. The announcement comes late and is counted;
// the byte stays held for the result, so the next set-up, which starts
// looking from the same byte, takes another one, and the late result that
// comes while it waits answers it not.
TEST_F(LateSystemSideAnswers, TheLateAnswersOfASetUpThatHeardNothingAnswerNoLaterSetUp) {
    std::atomic<bool> silent{false};
    std::mutex mutex;
    std::vector<boxsim::Frame> beforeNext;
    m_Box.Sim().SetHandler(0x3E, 0x5D, [&](const boxsim::Frame& request) {
        if (silent.exchange(false))
            return std::vector<boxsim::Frame>{};
        std::lock_guard lock(mutex);
        std::vector<boxsim::Frame> answer;
        answer.swap(beforeNext);
        answer.push_back(boxsim::Reply(request, {0x02, 0x00}));
        return answer;
    });
    const unsigned long eth = OpenEthernetWithLinkUp();
    const unsigned seed = SeedWhoseNextDraw([](int) { return true; });
    silent = true;
    std::srand(seed);
    EXPECT_EQ(SetLink(eth, true), ERR_TIMEOUT);
    const auto unanswered = m_Box.Requests(0x3E, 0x5D);
    ASSERT_FALSE(unanswered.empty());
    const uint8_t held = unanswered.back().seq;
    // The announcement, late; a read answered after it shows it has come.
    ASSERT_TRUE(m_Box.Sim().Send(boxsim::Reply(unanswered.back(), {0x01, 0x00})));
    EXPECT_NE(ReadMac(eth), -1);

    {
        std::lock_guard lock(mutex);
        beforeNext = {boxsim::Reply(unanswered.back(), {0x02, 0x05})};
    }
    std::srand(seed);
    EXPECT_EQ(SetLink(eth, true), STATUS_NOERROR)
        << "the set-up took the late result of the one that gave up";
    EXPECT_NE(m_Box.Requests(0x3E, 0x5D).back().seq, held);
    EXPECT_EQ(A().Close(kDeviceId), 0);
}

// A late answer that arrives while no request of its kind waits is dropped
// (here while a request of another kind waits, answered after it), by a box
// of either numbering: the next read gets its own answer.
TEST_F(LateSystemSideAnswers, ALateAnswerWhileNoRequestOfItsKindWaitsIsDropped) {
    for (const bool ownNumbering : {false, true}) {
        SCOPED_TRACE(ownNumbering ? "the box's own byte" : "the request's byte");
        m_MacReads = 0;
        NumberAnswersAsTheBox(ownNumbering);
        const unsigned long eth = OpenEthernetWithLinkUp();
        m_Box.Sim().StallFor(kStall);
        EXPECT_EQ(ReadMac(eth), -1);
        // 3E 55: answered once the box goes on, after the late 7E 53.
        SCONFIG rate{DATA_RATE, 0};
        SCONFIG_LIST list{1, &rate};
        ASSERT_EQ(A().Ioctl(eth, GET_CONFIG, &list, nullptr), 0);
        EXPECT_EQ(rate.Value, 100000000u);
        EXPECT_EQ(ReadMac(eth), 1);
        EXPECT_EQ(ReadMac(eth), 2);
        EXPECT_EQ(A().Close(kDeviceId), 0);
    }
}

// A box that answers with a byte of its own loses no answer to a hold: a
// read that drew that very byte gave up, and the next read still takes the
// answer that carries it.
TEST_F(LateSystemSideAnswers, NoAnswerOfABoxThatNumbersItsAnswersIsLostToAHold) {
    NumberAnswersAsTheBox(true);
    const unsigned long eth = OpenEthernetWithLinkUp();
    EXPECT_EQ(ReadMac(eth), 0);
    const unsigned boxsByte = SeedWhoseNextDraw([](int draw) { return draw == 0; });
    m_MacSilent = true;
    std::srand(boxsByte);
    EXPECT_EQ(ReadMac(eth), -1);
    ASSERT_EQ(LastMacRequestByte(), 0);
    for (long read = 1; read <= 3; ++read) {
        long status = 0;
        EXPECT_EQ(ReadMac(eth, &status), read) << "status " << status;
    }
}

// The box announces a link set-up (7E 5D 01) and sends its result (7E 5D 02
// and a status) only after the call gave up. The call waited for both: its
// byte stays held until the result has come, so the next set-up, which
// starts looking from the same byte, takes another one and gets its own
// result, not the late one.
TEST_F(LateSystemSideAnswers, TheLateResultOfAnAnnouncedRequestAnswersNoLaterRequest) {
    std::atomic<bool> announceOnly{false};
    m_Box.Sim().SetHandler(0x3E, 0x5D, [&announceOnly](const boxsim::Frame& request) {
        const uint8_t stage = announceOnly.exchange(false) ? 0x01 : 0x02;
        return std::vector<boxsim::Frame>{boxsim::Reply(request, {stage, 0x00})};
    });
    const unsigned long eth = OpenEthernetWithLinkUp();
    SCONFIG on{ETH_LINK_SET_STATE, 1};
    SCONFIG_LIST list{1, &on};
    const unsigned seed = SeedWhoseNextDraw([](int) { return true; });
    announceOnly = true;
    std::srand(seed);
    EXPECT_EQ(A().Ioctl(eth, SET_CONFIG, &list, nullptr), ERR_TIMEOUT);
    const auto announced = m_Box.Requests(0x3E, 0x5D);
    ASSERT_FALSE(announced.empty());
    const uint8_t held = announced.back().seq;

    // The next set-up's answer waits; the late result, an error, comes
    // while it waits.
    m_Box.Sim().StallFor(600ms);
    std::thread box([&] {
        if (WaitUntil([&] { return m_Box.Requests(0x3E, 0x5D).size() > announced.size(); }))
            m_Box.Sim().Send(boxsim::BoxFrame(held, 0x7E, 0x5D, {0x02, 0x05}));
    });
    std::srand(seed);
    EXPECT_EQ(A().Ioctl(eth, SET_CONFIG, &list, nullptr), STATUS_NOERROR)
        << "the set-up took the late result of the one that gave up";
    box.join();
    EXPECT_NE(m_Box.Requests(0x3E, 0x5D).back().seq, held);
}

// The connect's two requests (3E 5D, 3E 54) start looking for a free byte
// from the same draw; the second still takes another byte, so that their
// answers show that the box repeats the byte. A copy of the connect's
// set-up answer that comes while a set-up "off" waits then answers it not,
// and the call gets the box's refusal.
TEST_F(IpExports, TheConnectsTwoRequestsDrawDifferentBytes) {
    std::mutex mutex;
    std::optional<boxsim::Frame> connectAnswer;  // under the mutex
    m_Box.Sim().SetHandler(0x3E, 0x5D, [&](const boxsim::Frame& request) {
        std::lock_guard lock(mutex);
        std::vector<boxsim::Frame> answer;
        if (connectAnswer)
            answer.push_back(*connectAnswer);  // a copy first
        answer.push_back(boxsim::Reply(request, SetUpResult(request)));
        if (!connectAnswer)
            connectAnswer = answer.back();
        return answer;
    });
    Open();
    // The set-up "off" after them starts from another byte.
    std::srand(SeedWhoseNextDraws(
        3, [](const std::vector<int>& draws) { return draws[0] == draws[1] && draws[2] != draws[0]; }));
    unsigned long pins[] = {3, 11, 12, 13};
    unsigned long eth = 0;
    ASSERT_EQ(A().Connect(kDeviceId, ETHERNET, 0, 100000000, RESOURCE_STRUCT{J1962_CONNECTOR, 4, pins}, &eth),
              0);
    const auto setUp = m_Box.Requests(0x3E, 0x5D);
    const auto rate = m_Box.Requests(0x3E, 0x54);
    ASSERT_EQ(setUp.size(), 1u);
    ASSERT_EQ(rate.size(), 1u);
    EXPECT_NE(setUp[0].seq, rate[0].seq);
    EXPECT_EQ(SetLink(eth, false), kRefused) << "a copy of the connect's answer answered the set-up";
    EXPECT_EQ(A().Close(kDeviceId), 0);
}

// The Ethernet channel's own ChannelID names itself as the parent of a
// logical disconnect: that takes its IPv4 channel (and the sockets) down and
// leaves the Ethernet channel in place; the ChannelIDs that went name
// nothing, also once a new IPv4 channel is there.
TEST_F(IpExports, LogicalDisconnectOfTheEthernetChannelTakesItsIpv4ChannelDown) {
    const unsigned long eth = OpenEthernetWithLinkUp();
    EXPECT_EQ(A().LogicalDisconnect(eth), ERR_INVALID_CHANNEL_ID);  // no IPv4 channel yet
    IP4_CHANNEL_DESCRIPTOR address{1, 0, {}, {}, {}};
    unsigned long ipv4 = 0;
    ASSERT_EQ(A().LogicalConnect(eth, IP4_LOGICAL, 0, &address, &ipv4), 0);
    TCP_CLIENT_CHANNEL_DESCRIPTOR tcpAt{50000, 13400, {192, 168, 100, 5}};
    unsigned long tcp = 0;
    ASSERT_EQ(A().LogicalConnect(ipv4, TCP_CLIENT_LOGICAL, 0, &tcpAt, &tcp), 0);

    EXPECT_EQ(A().LogicalDisconnect(eth), 0);
    EXPECT_EQ(LinkStatus(eth), 1u);  // the Ethernet channel and its ChannelID stay
    unsigned long again = 0;
    ASSERT_EQ(A().LogicalConnect(eth, IP4_LOGICAL, 0, &address, &again), 0);
    unsigned long newTcp = 0;
    ASSERT_EQ(A().LogicalConnect(again, TCP_CLIENT_LOGICAL, 0, &tcpAt, &newTcp), 0);
    unsigned long state = 9;
    EXPECT_EQ(A().Ioctl(tcp, GET_SOCKET_STATE, nullptr, &state), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(A().LogicalDisconnect(tcp), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(A().LogicalDisconnect(ipv4), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(A().Ioctl(newTcp, GET_SOCKET_STATE, nullptr, &state), 0);
    EXPECT_EQ(A().LogicalDisconnect(again), 0);
    EXPECT_EQ(A().Disconnect(eth), 0);
}

// With the log on, PassThruLogicalConnect writes each field of the IPv4, TCP
// and UDP descriptors it is given.
class IpExportsLogged : public IpExports {
protected:
    std::string Settings() const override {
        return "[Settings]\nTransferType=1\nAddr=16777343\nPrintf=0\nLogFile=1\nLogFilePath=C:"
               "\\Kestrune\\Log\n";
    }
};

TEST_F(IpExportsLogged, LogicalConnectLogsTheFieldsOfEachDescriptor) {
    const unsigned long eth = OpenEthernetWithLinkUp();
    IP4_CHANNEL_DESCRIPTOR address{1, 700, {192, 168, 100, 7}, {255, 255, 255, 0}, {192, 168, 100, 1}};
    unsigned long ipv4 = 0;
    ASSERT_EQ(A().LogicalConnect(eth, IP4_LOGICAL, 0, &address, &ipv4), 0);
    TCP_CLIENT_CHANNEL_DESCRIPTOR tcpAt{50000, 13400, {192, 168, 100, 5}};
    unsigned long tcp = 0;
    ASSERT_EQ(A().LogicalConnect(ipv4, TCP_CLIENT_LOGICAL, 0, &tcpAt, &tcp), 0);
    UDP_CHANNEL_DESCRIPTOR udpAt{13401};
    unsigned long udp = 0;
    ASSERT_EQ(A().LogicalConnect(ipv4, UDP_LOGICAL, 0, &udpAt, &udp), 0);
    EXPECT_EQ(A().Close(kDeviceId), 0);
    m_Api.reset();
    m_Lib.reset();  // the log is complete once the library is gone

    const std::vector<std::string> lines =
        testsupport::ReadScrambledLogs(m_Home.LogFolder(), testsupport::kDefaultLogKey);
    for (const char* field :
         {"AddressType :0x00000001", "TimeoutMs :0x000002bc", "IPHostAddress :c0 a8 64 07 ",
          "IPSubnetMask :ff ff ff 00 ", "IPDefaultGateway :c0 a8 64 01 ", "LocalPort :0x0000c350",
          "RemotePort :0x00003458", "IP4RemoteAddress :c0 a8 64 05 ", "SourcePort :0x00003459"}) {
        const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= std::strlen(field) &&
                   line.compare(line.size() - std::strlen(field), std::string::npos, field) == 0;
        });
        EXPECT_TRUE(logged) << field;
    }
}

TEST_F(IpExports, NdisConnectSwitchesTheActivationLine) {
    Open();
    unsigned long pins[] = {3, 11, 12, 13};
    unsigned long ndis = 0;
    ASSERT_EQ(A().Connect(kDeviceId, ETHERNET_NDIS, 0x10000, 100000000,
                          RESOURCE_STRUCT{J1962_CONNECTOR, 4, pins}, &ndis),
              0);
    NDIS_ADAPTER_INFO info{};
    ASSERT_EQ(A().Ioctl(ndis, GET_NDIS_ADAPTER_INFO, nullptr, &info), 0);
    EXPECT_EQ(info.Activation, 1u);
    EXPECT_EQ(m_Box.Model().DoipMode(), 1u);
    EXPECT_EQ(A().Disconnect(ndis), 0);
}

TEST_F(IpExports, FirmwareUpdateFlashesTheBox) {
    const boxsim::BootLoaderModel bootLoader = InstallBootLoader();
    const std::string image(4097, 'x');
    const auto first = m_Home.Base() / "first.bin";
    testsupport::WriteFileText(first, image);
    testsupport::WriteFileText(m_Home.DataRoot() / "config" / "config.ini",
                               "[Info]\nFirmwareSN=\nFirmwareVersion=\n");

    EXPECT_EQ(A().FirmwareUpdate(first.c_str(), "/nonexistent"), 0);

    const auto transfers = bootLoader.Transfers();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].image, Bytes(image.begin(), image.end()));
    EXPECT_TRUE(transfers[0].verified);
    EXPECT_EQ(testsupport::ReadFileText(m_Home.DataRoot() / "config" / "config.ini"),
              "[Info]\nFirmwareSN=987654321012\nFirmwareVersion=23.12\n");
    // Nothing of the update outlives the call; a missing image says so.
    EXPECT_EQ(A().FirmwareUpdate("/nonexistent", nullptr), 3);
}

// The boot loader's token reply must hold the five token bytes and its
// checksum; one byte short, the checksum would go back as the token's last
// byte, so the update stops at the token read.
TEST_F(IpExports, FirmwareUpdateStopsAtATokenReplyWithoutItsLastByte) {
    InstallBootLoader();
    m_Box.Sim().SetHandler(0x25, 0x02, [](const boxsim::Frame& request) {
        return std::vector<boxsim::Frame>{boxsim::Reply(request, {0x02, 0x3A, 0x5C, 0x7E})};
    });
    const auto first = m_Home.Base() / "first.bin";
    testsupport::WriteFileText(first, std::string(100, 'x'));

    EXPECT_EQ(A().FirmwareUpdate(first.c_str(), "/nonexistent"), 0x2502);
    EXPECT_FALSE(m_Box.Requests(0x25, 0x02).empty());
    EXPECT_TRUE(m_Box.Requests(0x25, 0x03).empty());
}

}  // namespace
