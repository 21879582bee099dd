// The byte pipes of box sessions: what a TCP connection does against a box
// that never accepts, a large write, and a serial connection that has not
// written yet.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "Kestrune/connection/NetworkConnection.h"
#include "Kestrune/connection/SerialConnection.h"
#include "Kestrune/utils/LogUtils.h"
#include "Kestrune/utils/ProgramFolder.h"
#include "tests/support/PtyPair.h"
#include "tests/Pelloran/TestLog.h"
#include "tests/support/TestHome.h"

namespace {

using namespace std::chrono_literals;

// Drives the TCP and serial connections through connect, write and read, with a hand-driven
// loopback listener and a pseudo terminal as the other ends. The listener binds to port 0, learns
// the real port from the kernel, and owns the sockets it opens or accepts until it is destroyed.
// Results are judged by return values, elapsed time and the log text kept under the test's own
// home folder.
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A loopback listener on an ephemeral port that the test drives by hand.
class Listener {
public:
    // A constructor cannot return a failure, so bind, listen and getsockname are folded into m_Ok,
    // which tests check before relying on Port(). getsockname has to come after bind, because it
    // overwrites the requested port 0 with the one the kernel picked.
    explicit Listener(int backlog) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        m_Ok = ::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(m_Fd, backlog) == 0 &&
               ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        m_Port = ntohs(address.sin_port);
    }
    ~Listener() {
        for (int fd : m_Others)
            ::close(fd);
        ::close(m_Fd);
    }
    bool Ok() const { return m_Ok; }
    uint16_t Port() const { return m_Port; }
    int Accept() {
        pollfd p{m_Fd, POLLIN, 0};
        // The wait is bounded to 3 s, so a client that never connects gives -1 instead of hanging
        // the test. An accepted descriptor stays owned by the listener and must not be closed by
        // the caller.
        if (::poll(&p, 1, 3000) != 1)
            return -1;
        const int fd = ::accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
        m_Others.push_back(fd);
        return fd;
    }
    // Fills the accept queue, so the kernel answers no further connect.
    bool FillQueue() {
        // With backlog 0 Linux still completes a connection or so, hence the loop. A socket that
        // becomes ready within 300 ms was answered and keeps its place in the queue; the first
        // that stays silent shows the queue is full. Sixteen answered connects give false.
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            m_Others.push_back(fd);
            sockaddr_in address = Loopback(m_Port);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0)
                return true;  // this one is left unanswered
        }
        return false;
    }

private:
    int m_Fd = -1;
    bool m_Ok = false;
    uint16_t m_Port = 0;
    std::vector<int> m_Others;
};

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::InstallDeviceManagerLog(m_Home); }
    std::string LogText() const { return testsupport::DeviceManagerLogText(m_Home); }

    testsupport::TestHome m_Home;
};

TEST_F(ConnectionTest, AConnectToABoxThatNeverAcceptsFailsAfterItsBoundedWait) {
    Listener box(/*backlog=*/0);
    ASSERT_TRUE(box.Ok());
    ASSERT_TRUE(box.FillQueue());
    kestrune::NetworkConnection connection({"127.0.0.1", box.Port(), 0});

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection.Connect());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2400ms);  // 2 s for the connect, then the 500 ms pause
    EXPECT_LT(took, 6s);
    EXPECT_FALSE(connection.isConnected());
    EXPECT_NE(LogText().find("NetworkConnection::connectServer|connect timeout, errCode : "),
              std::string::npos);
}

TEST_F(ConnectionTest, ALargeWriteLogsItsSizeOnly) {
    Listener box(/*backlog=*/4);
    ASSERT_TRUE(box.Ok());
    kestrune::NetworkConnection connection({"127.0.0.1", box.Port(), 0});
    ASSERT_TRUE(connection.Connect());
    // Connect could succeed before this accept because the kernel completes the handshake for
    // connections waiting in the backlog.
    ASSERT_GE(box.Accept(), 0);

    const std::vector<uint8_t> bytes(3000, 0xA5);
    EXPECT_EQ(connection.writeData(bytes.data(), 3000), 3000);
    const std::string log = LogText();
    EXPECT_NE(log.find("send msg ok , size : 3000"), std::string::npos) << log;
    // A dump of the payload as unbroken lower-case hex would contain this run, since the bytes are
    // all 0xA5.
    EXPECT_EQ(log.find("a5a5a5a5"), std::string::npos);
}

TEST_F(ConnectionTest, ASerialConnectionReadsOnlyAfterAWrite) {
    testsupport::PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    kestrune::SerialSettings settings;
    settings.port = pty.SlavePath();
    kestrune::SerialConnection connection(settings);
    ASSERT_TRUE(connection.Connect());

    const uint8_t early[] = {0x55, 0xAA};
    pty.WriteMaster({early, early + 2});
    // Without this wait, a read of 0 could merely mean that the bytes had not arrived yet.
    ASSERT_TRUE(pty.WaitSlaveInput(2, 2s));
    uint8_t buffer[16];
    EXPECT_EQ(connection.readData(buffer, sizeof buffer), 0);  // no request yet: the port is not read
    // Both bytes still being queued shows that they were left alone, not read and thrown away.
    EXPECT_EQ(pty.SlaveInputPending(), 2);
}

}  // namespace
