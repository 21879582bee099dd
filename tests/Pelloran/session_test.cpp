// Box sessions end to end: the session manager's loop against the box
// simulator over loopback TCP, a pseudo-terminal and a stand-in RFCOMM link.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kestrune/session/BoxFrame.h"
#include "Kestrune/session/Session.h"
#include "Kestrune/session/SessionManager.h"
#include "Kestrune/utils/LogUtils.h"
#include "Kestrune/utils/ProgramFolder.h"
#include "platform/RfcommConnector.h"
#include "tests/support/PtyPair.h"
#include "tests/Pelloran/TestLog.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Frame.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using kestrune::BoxFrame;
using kestrune::SessionManager;

BoxFrame Request(uint8_t cmd, uint8_t sub, const Bytes& data = {}) {
    BoxFrame frame;
    const uint8_t target = cmd == 0x2C ? kestrune::kFrameTargetSystemSide : kestrune::kFrameTargetMainUnit;
    EXPECT_TRUE(frame.build(target, kestrune::kFrameSourcePc, cmd, sub, data.empty() ? nullptr : data.data(),
                            data.size()));
    return frame;
}

bool WaitConnected(SessionManager& manager, int id, std::chrono::milliseconds timeout = 5s) {
    return manager.waitConnected(id, static_cast<int>(timeout.count()));
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::InstallDeviceManagerLog(m_Home);
        m_Manager = SessionManager::instance();
        ASSERT_EQ(m_Manager->init(), 0);
    }
    void TearDown() override { m_Manager->closeAll(); }

    std::string LogText() const { return testsupport::DeviceManagerLogText(m_Home); }

    // A simulator on an ephemeral loopback port, and a connected session to it.
    int StartTcpBox(boxsim::BoxSimulator& box) {
        std::string error;
        EXPECT_TRUE(box.Start(&error)) << error;
        const int id = m_Manager->createNetworkSession({"127.0.0.1", box.MainPort(), 0});
        EXPECT_GE(id, 1);
        EXPECT_TRUE(WaitConnected(*m_Manager, id));
        return id;
    }

    testsupport::TestHome m_Home;
    std::shared_ptr<SessionManager> m_Manager;
};

boxsim::BoxSimulator::Options TcpOptions() {
    boxsim::BoxSimulator::Options options;
    options.mainPort = 0;
    options.probePort = 0;
    return options;
}

TEST_F(SessionTest, WaitingForAConnectionEndsAtOnceForAnUnknownIdAndAtItsTimeOutForADeadPort) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_Manager->waitConnected(99, 3000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    // A port nobody listens on: the session stays unconnected for the whole wait.
    const int id = m_Manager->createNetworkSession({"127.0.0.1", 1, 0});
    ASSERT_GE(id, 1);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_Manager->waitConnected(id, 300));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
}

TEST_F(SessionTest, RepliesAreMatchedToRequestsByCommandPair) {
    boxsim::BoxSimulator box(TcpOptions());
    const int id = StartTcpBox(box);
    EXPECT_EQ(m_Manager->init(), 0);  // already running: nothing new
    EXPECT_EQ(m_Manager->createNetworkSession({"127.0.0.1", box.MainPort(), 0}), id);

    const BoxFrame identity = Request(0x21, 0x03);
    const BoxFrame serialInfo = Request(0x21, 0x33);
    ASSERT_EQ(m_Manager->writeFrame(id, identity), 0);
    ASSERT_EQ(m_Manager->writeFrame(id, serialInfo), 0);

    // The 61 03 reply that arrives first waits in the store while 61 33 is taken.
    BoxFrame reply;
    ASSERT_EQ(m_Manager->recvFrame(id, reply, 0x61, 0x33, 3000), 0);
    EXPECT_EQ(reply.subCommand(), 0x33);
    EXPECT_EQ(reply.serial(), serialInfo.serial());
    EXPECT_EQ(m_Manager->recvFrame(id, reply, 0x61, 0x03, 0), -1);  // a time-out of 0 never looks
    ASSERT_EQ(m_Manager->recvFrame(id, reply, 0x61, 0x03, 3000), 0);
    EXPECT_EQ(reply.serial(), identity.serial());
    EXPECT_EQ(m_Manager->recvFrame(id, reply, 0x61, 0x03, 200), -1);  // taken: no second copy

    // The box got exactly our bytes.
    const std::vector<boxsim::Frame> received = box.Received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(boxsim::Encode(received[0]), identity.bytes());
    EXPECT_EQ(boxsim::Encode(received[1]), serialInfo.bytes());

    EXPECT_EQ(m_Manager->recvFrame(99, reply, 0x61, 0x03, 100), -1);
    EXPECT_EQ(m_Manager->writeFrame(99, identity), -1);
    EXPECT_NE(LogText().find("SessionManager::recvFrame|not find sessionid : 99"), std::string::npos);
}

TEST_F(SessionTest, NoReplyTimesOut) {
    boxsim::BoxSimulator box(TcpOptions());
    const int id = StartTcpBox(box);
    boxsim::BoxSimulator::Faults faults;
    faults.silence = true;
    box.SetFaults(faults);

    ASSERT_EQ(m_Manager->writeFrame(id, Request(0x21, 0x05)), 0);
    BoxFrame reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_Manager->recvFrame(id, reply, 0x61, 0x05, 400), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_TRUE(reply.empty());
    EXPECT_NE(LogText().find("recv msg timeout, cmd : 61 05, session : " + std::to_string(id)),
              std::string::npos);
}

TEST_F(SessionTest, FramesAreCutOutOfAnyByteStream) {
    boxsim::BoxSimulator box(TcpOptions());
    const int id = StartTcpBox(box);
    ASSERT_TRUE(box.WaitConnected(2s));
    BoxFrame reply;

    // A stray byte in front of a 61 14 reply, as on the wire.
    ASSERT_TRUE(box.SendRaw({0x00, 0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7F}));
    ASSERT_EQ(m_Manager->recvFrame(id, reply, 0x61, 0x14, 3000), 0);
    EXPECT_EQ(reply.serial(), 1);

    // Two frames in one piece: the second is there without further bytes.
    Bytes two = boxsim::Encode(boxsim::BoxFrame(0x21, 0x61, 0x03, {1}));
    const Bytes second = boxsim::Encode(boxsim::BoxFrame(0x22, 0x61, 0x05, {2}));
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(box.SendRaw(two));
    ASSERT_EQ(m_Manager->recvFrame(id, reply, 0x61, 0x05, 3000), 0);
    EXPECT_EQ(reply.serial(), 0x22);
    ASSERT_EQ(m_Manager->recvFrame(id, reply, 0x61, 0x03, 3000), 0);

    // A reply in small pieces with pauses, behind garbage and a broken frame.
    boxsim::BoxSimulator::Faults faults;
    faults.chunkSize = 3;
    faults.chunkPause = 20ms;
    faults.garbage = {0x13, 0x55, 0xAA, 0xF8};
    box.SetFaults(faults);
    const BoxFrame request = Request(0x21, 0x33);
    ASSERT_EQ(m_Manager->writeFrame(id, request), 0);
    ASSERT_EQ(m_Manager->recvFrame(id, reply, 0x61, 0x33, 3000), 0);
    EXPECT_EQ(reply.serial(), request.serial());
    EXPECT_TRUE(m_Manager->isConnected(id));
}

TEST_F(SessionTest, APeerCloseReconnectsAndAResetEndsTheSession) {
    boxsim::BoxSimulator box(TcpOptions());
    const int id = StartTcpBox(box);
    BoxFrame reply;

    boxsim::BoxSimulator::Faults faults;
    faults.disconnectAfterNextRequest = boxsim::BoxSimulator::Disconnect::Close;
    box.SetFaults(faults);
    ASSERT_EQ(m_Manager->writeFrame(id, Request(0x21, 0x03)), 0);
    // The loop notices the close and connects the same session again.
    for (int i = 0; i < 500 && box.Stats().connections < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(box.Stats().connections, 2u);
    ASSERT_TRUE(WaitConnected(*m_Manager, id));
    ASSERT_EQ(m_Manager->writeFrame(id, Request(0x21, 0x33)), 0);
    EXPECT_EQ(m_Manager->recvFrame(id, reply, 0x61, 0x33, 3000), 0);
    EXPECT_NE(LogText().find("socket disconnect"), std::string::npos);

    faults.disconnectAfterNextRequest = boxsim::BoxSimulator::Disconnect::Reset;
    box.SetFaults(faults);
    ASSERT_EQ(m_Manager->writeFrame(id, Request(0x21, 0x05)), 0);
    // A socket error on reading makes the session invalid: it is no longer
    // found, so the same endpoint opens a new session.
    int next = id;
    for (int i = 0; i < 500 && next == id; ++i) {
        next = m_Manager->createNetworkSession({"127.0.0.1", box.MainPort(), 0});
        if (next == id)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(next, id);
    EXPECT_EQ(m_Manager->writeFrame(id, Request(0x21, 0x05)), -1);
    EXPECT_FALSE(m_Manager->isConnected(id));
    EXPECT_TRUE(WaitConnected(*m_Manager, next));
}

TEST_F(SessionTest, AModeSwitchThatRestartsTheBoxsLinkIsFollowedByAReconnect) {
    boxsim::BoxSimulator box(TcpOptions());
    boxsim::BoxModel model(
        boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Brackwell, boxsim::BoxModel::Firmware::Newer));
    model.Install(box);
    const int id = StartTcpBox(box);
    boxsim::BoxSimulator::Faults faults;
    faults.disconnectAfterNextAnswer = boxsim::BoxSimulator::Disconnect::Close;
    box.SetFaults(faults);

    BoxFrame reply;
    ASSERT_EQ(m_Manager->writeFrame(id, Request(0x21, 0x11)), 0);
    ASSERT_EQ(m_Manager->recvFrame(id, reply, 0x61, 0x11, 3000), 0);
    int status = -1;
    ASSERT_TRUE(kestrune::readReplyStatus(reply, status));
    EXPECT_EQ(status, 0);
    for (int i = 0; i < 500 && box.Stats().connections < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(box.Stats().connections, 2u);
    ASSERT_TRUE(WaitConnected(*m_Manager, id));
    ASSERT_EQ(m_Manager->writeFrame(id, Request(0x21, 0x14)), 0);
    ASSERT_EQ(m_Manager->recvFrame(id, reply, 0x61, 0x14, 3000), 0);
    ASSERT_TRUE(kestrune::readReplyStatus(reply, status));
    EXPECT_EQ(status, 2);  // now in J2534 mode
}

TEST_F(SessionTest, AWiFiKeyNeverReachesTheLog) {
    boxsim::BoxSimulator box(TcpOptions());
    const int id = StartTcpBox(box);
    const std::string key = "K3y!secret";
    Bytes data = {3, 'N', 'e', 't', 0x02, static_cast<uint8_t>(key.size())};
    data.insert(data.end(), key.begin(), key.end());
    const BoxFrame setWifi = Request(0x2C, 0x12, data);

    ASSERT_EQ(m_Manager->writeFrame(id, setWifi), 0);
    ASSERT_TRUE(box.WaitForFrames(1, 3s));
    EXPECT_EQ(boxsim::Encode(box.Received()[0]), setWifi.bytes());  // the box gets the whole frame

    const std::string log = LogText();
    const std::string hexKey = kestrune::toHexText(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    EXPECT_EQ(log.find(hexKey), std::string::npos);
    EXPECT_NE(log.find("send : " + kestrune::toHexText(setWifi.bytes().data(), 9)), std::string::npos) << log;
}

TEST_F(SessionTest, SerialSessionOverAPty) {
    testsupport::PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    boxsim::BoxSimulator::Options options;
    options.listen = false;
    boxsim::BoxSimulator box(options);
    ASSERT_TRUE(box.Start());
    ASSERT_TRUE(box.ServeFd(pty.ReleaseMaster()));

    kestrune::SerialSettings settings;
    settings.port = pty.SlavePath();
    const int id = m_Manager->createSerialSession(settings);
    EXPECT_EQ(m_Manager->createSerialSession(settings), id);
    ASSERT_TRUE(WaitConnected(*m_Manager, id));

    const BoxFrame request = Request(0x21, 0x33);
    ASSERT_EQ(m_Manager->writeFrame(id, request), 0);
    BoxFrame reply;
    ASSERT_EQ(m_Manager->recvFrame(id, reply, 0x61, 0x33, 3000), 0);
    EXPECT_EQ(reply.serial(), request.serial());
    ASSERT_EQ(box.Received().size(), 1u);
    EXPECT_EQ(boxsim::Encode(box.Received()[0]), request.bytes());

    boxsim::BoxSimulator::Faults faults;
    faults.silence = true;
    box.SetFaults(faults);
    ASSERT_EQ(m_Manager->writeFrame(id, Request(0x21, 0x03)), 0);
    EXPECT_EQ(m_Manager->recvFrame(id, reply, 0x61, 0x03, 500), -1);
    EXPECT_TRUE(m_Manager->isConnected(id));
}

// Hands out one end of a socket pair per connect and serves the other end
// with the simulator, as a paired box would answer.
class SocketPairConnector : public platform::RfcommConnector {
public:
    explicit SocketPairConnector(boxsim::BoxSimulator& box) : m_Box(box) {}
    int Connect(uint64_t address, int& error) override {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Addresses.push_back(address);
        }
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 || !m_Box.ServeFd(fds[1])) {
            error = ECONNREFUSED;
            return -1;
        }
        return fds[0];
    }
    std::vector<uint64_t> Addresses() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Addresses;
    }

private:
    boxsim::BoxSimulator& m_Box;
    std::mutex m_Mutex;
    std::vector<uint64_t> m_Addresses;
};

TEST_F(SessionTest, BluetoothSessionsReachTheAddressWithOrWithoutPrefix) {
    boxsim::BoxSimulator::Options options;
    options.listen = false;
    boxsim::BoxSimulator box(options);
    ASSERT_TRUE(box.Start());
    auto connector = std::make_shared<SocketPairConnector>(box);
    platform::SetRfcommConnectorForTesting(connector);

    for (const char* address : {"0x001122334455", "001122334455"}) {
        const int id = m_Manager->createBluetoothSession(address);
        EXPECT_EQ(m_Manager->createBluetoothSession(address), id);
        ASSERT_TRUE(WaitConnected(*m_Manager, id)) << address;
        ASSERT_EQ(m_Manager->writeFrame(id, Request(0x21, 0x03)), 0);
        BoxFrame reply;
        EXPECT_EQ(m_Manager->recvFrame(id, reply, 0x61, 0x03, 3000), 0) << address;
    }
    EXPECT_EQ(connector->Addresses(), (std::vector<uint64_t>{0x001122334455ull, 0x001122334455ull}));
    m_Manager->closeAll();
    platform::SetRfcommConnectorForTesting(nullptr);
}

// A connection whose connect fails as told, noting when each attempt began;
// a connected one reports a peer close when told.
class ScriptedConnection : public kestrune::DeviceConnection {
public:
    struct Script {
        std::mutex mutex;
        std::condition_variable attempted;
        std::vector<std::chrono::steady_clock::time_point> attempts;
        bool succeed = false;
        bool dropped = false;
    };
    explicit ScriptedConnection(std::shared_ptr<Script> script) : m_Script(std::move(script)) {}
    bool Connect() override {
        std::lock_guard<std::mutex> lock(m_Script->mutex);
        m_Script->attempts.push_back(std::chrono::steady_clock::now());
        m_Script->attempted.notify_all();
        m_Connected.store(m_Script->succeed);
        return m_Script->succeed;
    }
    void Close() override { m_Connected.store(false); }
    int writeData(const uint8_t*, int count, bool) override { return count; }
    int readData(uint8_t*, int) override {
        std::lock_guard<std::mutex> lock(m_Script->mutex);
        if (m_Script->dropped)
            m_Connected.store(false);  // the peer closed
        return 0;
    }
    int type() const override { return kestrune::kConnectionNetwork; }

private:
    std::shared_ptr<Script> m_Script;
};

// Connects every time without a box behind it, and counts the attempts.
class RadiolessConnector : public platform::RfcommConnector {
public:
    int Connect(uint64_t, int& error) override {
        ++attempts;
        error = EHOSTDOWN;
        return -1;
    }
    std::atomic<int> attempts{0};
};

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// A port or radio that is missing fails at once; such a session is tried
// again only every half second, and each run of failures is logged once.
TEST_F(SessionTest, ConnectionsThatCannotBeMadeAreRetriedEveryHalfSecondAndLoggedOnce) {
    auto radio = std::make_shared<RadiolessConnector>();
    platform::SetRfcommConnectorForTesting(radio);
    auto script = std::make_shared<ScriptedConnection::Script>();
    kestrune::SerialSettings missing;
    missing.port = (m_Home.Base() / "ttyUSB9").string();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_GE(m_Manager->createSerialSession(missing), 1);
    ASSERT_GE(m_Manager->createBluetoothSession("0x001122334455"), 1);
    ASSERT_GE(m_Manager->addSession(
                  std::make_shared<kestrune::Session>(std::make_unique<ScriptedConnection>(script))),
              1);

    {
        std::unique_lock<std::mutex> lock(script->mutex);
        ASSERT_TRUE(script->attempted.wait_for(lock, 10s, [&] { return script->attempts.size() >= 4; }));
        // The pause counts from the moment the session starts an attempt; the
        // script reads its clock a little later, inside Connect, and that
        // little can shrink from one attempt to the next (a busy machine, a
        // sanitizer build). A session retried in every pass of the loop shows
        // gaps far below this bound.
        constexpr auto kReadLater = 50ms;
        for (std::size_t i = 1; i < script->attempts.size(); ++i)
            EXPECT_GE(script->attempts[i] - script->attempts[i - 1],
                      kestrune::Session::kRetryPause - kReadLater)
                << i;
    }
    // As many Bluetooth attempts as fit into the time passed, give or take one.
    const auto passed = std::chrono::steady_clock::now() - start;
    EXPECT_LE(radio->attempts.load(), passed / kestrune::Session::kRetryPause + 1);
    std::string log = LogText();
    EXPECT_EQ(Count(log, "Session::connect|connect fail, retry.."), 3u) << log;
    EXPECT_EQ(Count(log, "BluetoothConnection::Connect|connect bluetooth err, errCode : "), 1u) << log;

    // A success ends the run; the next failure is a new run, logged again.
    std::size_t attempts = 0;
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        script->succeed = true;
        attempts = script->attempts.size();
    }
    {
        std::unique_lock<std::mutex> lock(script->mutex);
        ASSERT_TRUE(
            script->attempted.wait_for(lock, 10s, [&] { return script->attempts.size() > attempts; }));
        script->succeed = false;
        script->dropped = true;
        attempts = script->attempts.size();
        ASSERT_TRUE(
            script->attempted.wait_for(lock, 10s, [&] { return script->attempts.size() > attempts; }));
    }
    m_Manager->closeAll();
    log = LogText();
    EXPECT_EQ(Count(log, "Session::connect|connect successed."), 1u) << log;
    EXPECT_EQ(Count(log, "Session::connect|connect fail, retry.."), 4u) << log;
    platform::SetRfcommConnectorForTesting(nullptr);
}

}  // namespace
