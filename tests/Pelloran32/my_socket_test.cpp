// The update socket: creation count, connects and their failures on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Src/update/MySocket.h"
#include "Src/Library/LibraryState.h"

namespace {

using namespace pelloran32;

// A TCP listener on 127.0.0.1 with the given backlog; its port is Port().
class Listener {
public:
    // The address keeps port 0, so the bind picks a free port. Nothing here ever accepts: the
    // kernel completes handshakes into the backlog, which is enough for a client's connect to
    // succeed.
    explicit Listener(int backlog) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ::listen(m_Fd, backlog);
        // The port the system chose is known only after the bind, so it is read back here and
        // converted from network order.
        socklen_t size = sizeof local;
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&local), &size);
        m_Port = ntohs(local.sin_port);
    }
    ~Listener() { ::close(m_Fd); }
    int Port() const { return m_Port; }

private:
    int m_Fd = -1;
    int m_Port = 0;
};

// A loopback port that nobody listens on.
int ClosedPort() {
    // The probe's destructor closes the listener after its port has been read, so a later connect
    // to that port is refused.
    Listener probe(1);
    return probe.Port();
}

class MySocketTest : public testing::Test {
protected:
    // The tests read the log from captured stderr, so the console copy must be on before a socket
    // is made.
    void SetUp() override { ConsoleOutput.store(true); }
};

TEST_F(MySocketTest, ConnectsAndCountsOpenSockets) {
    Listener listener(4);
    testing::internal::CaptureStderr();
    {
        MySocket first;
        // This socket stays open to the end of the block, where its destructor must close it; the
        // first one is closed by hand.
        MySocket second(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_EQ(MySocket::OpenSocketCount(), 2);
        ASSERT_TRUE(first.Connect("127.0.0.1", listener.Port()));
        const auto& peer = reinterpret_cast<const sockaddr_in&>(first.Address());
        EXPECT_EQ(peer.sin_family, AF_INET);
        EXPECT_EQ(ntohs(peer.sin_port), listener.Port());
        EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
        const char bytes[] = "abc";
        EXPECT_TRUE(first.Send(bytes, 3, 0));
        EXPECT_FALSE(second.Send(bytes, 3, 0));  // never connected
        EXPECT_TRUE(first.Close());
        // A repeated close reports false and must not count down again: the count goes from 2 to 1
        // and stays there.
        EXPECT_FALSE(first.Close());
        EXPECT_FALSE(first.Send(bytes, 3, 0));
        EXPECT_EQ(MySocket::OpenSocketCount(), 1);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // Leaving the block closed the second socket, which takes the count from 1 to 0.
    EXPECT_EQ(MySocket::OpenSocketCount(), 0);
    EXPECT_NE(log.find("++++++++++++++++++++ create socket"), std::string::npos);
    EXPECT_NE(log.find(", count : 1"), std::string::npos);
    EXPECT_NE(log.find("========== create socket"), std::string::npos);
    EXPECT_NE(log.find("connect to host : 127.0.0.1, port : " + std::to_string(listener.Port())),
              std::string::npos);
    EXPECT_NE(log.find(" 1----------------- close socket"), std::string::npos);
}

TEST_F(MySocketTest, FailedConnectsCloseTheSocket) {
    // The number in closeText tells which path closed the socket: a refused connect gives 6 when
    // blocking and 5 when not.
    const struct {
        const char* name;
        const char* host;
        bool nonBlocking;
        const char* closeText;
    } cases[] = {
        {"refused", "127.0.0.1", false, " 6----------------- close socket"},
        {"refused without blocking", "127.0.0.1", true, " 5----------------- close socket"},
        {"host name", "localhost", false, " 6----------------- close socket"},
        {"no address", "", false, " 6----------------- close socket"},
    };
    const int port = ClosedPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a new socket, since a failed connect leaves the old one closed.
        MySocket socket;
        if (c.nonBlocking)
            ::fcntl(socket.Socket(), F_SETFL, ::fcntl(socket.Socket(), F_GETFL) | O_NONBLOCK);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(socket.Connect(c.host, port));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(socket.IsOpen());
        // The socket object still lives here, so a count of 0 shows that Connect closed it and not
        // the destructor.
        EXPECT_EQ(MySocket::OpenSocketCount(), 0);
        EXPECT_NE(log.find(c.closeText), std::string::npos) << log;
    }
}

TEST_F(MySocketTest, NonBlockingConnectGivesUpAfterTwoSeconds) {
    // A backlog of 0 takes one connection; the next one's handshake is never
    // answered.
    Listener listener(0);
    // This connection is never accepted, so it fills the queue for as long as the listener lives.
    MySocket filler;
    ASSERT_TRUE(filler.Connect("127.0.0.1", listener.Port()));

    // The socket is made non-blocking below so that the wait for the handshake is bounded by
    // Connect and not by the kernel's own retries.
    MySocket socket;
    ::fcntl(socket.Socket(), F_SETFL, ::fcntl(socket.Socket(), F_GETFL) | O_NONBLOCK);
    testing::internal::CaptureStderr();
    // The port is passed as text here, which covers the other form of Connect.
    EXPECT_FALSE(socket.Connect("127.0.0.1", std::to_string(listener.Port()).c_str()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Socket connect faild,Timeout!"), std::string::npos) << log;
    EXPECT_NE(log.find(" 4----------------- close socket"), std::string::npos) << log;
    EXPECT_FALSE(socket.IsOpen());
    // The one socket left is the filler; the timed-out one has already been counted off.
    EXPECT_EQ(MySocket::OpenSocketCount(), 1);
}

TEST(WsaExcept, TextCarriesTheErrorNumber) {
    EXPECT_STREQ(Wsa_Except(10093).what(), "SOCKET API INITIALIZATION ERROR #10093");
}

}  // namespace
