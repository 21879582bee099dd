// One request and its reply over the update socket, against a raw TCP peer
// on loopback that answers with exactly the bytes a case gives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Src/update/UpdateExchange.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran32;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1; Accept gives the connection the library made.
class RawPeer {
public:
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back for
    // Port(). Test runs side by side therefore don't collide. The backlog lets a client's connect
    // finish before Accept is called.
    RawPeer() {
        m_Listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_Listen, 4);
        socklen_t size = sizeof address;
        ::getsockname(m_Listen, reinterpret_cast<sockaddr*>(&address), &size);
        m_Port = ntohs(address.sin_port);
    }
    ~RawPeer() {
        if (m_Connection >= 0)
            ::close(m_Connection);
        ::close(m_Listen);
    }
    int Port() const { return m_Port; }
    void Accept() { m_Connection = ::accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC); }

    // The bytes that arrive within the time-out.
    Bytes Read(std::chrono::milliseconds timeout = 2000ms) {
        // Polling first bounds the wait, as recv on this blocking socket could hang for good.
        // Silence, a closed connection and an error all come back as empty bytes, so callers can't
        // tell them apart.
        pollfd entry{m_Connection, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
            return {};
        uint8_t buffer[2048];
        // A single recv takes what is there, up to 2048 bytes. It neither splits nor joins frames.
        const ssize_t n = ::recv(m_Connection, buffer, sizeof buffer, 0);
        return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the whole test program.
    void Write(const Bytes& bytes) { ::send(m_Connection, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

private:
    int m_Listen = -1;
    int m_Connection = -1;
    int m_Port = 0;
};

class UpdateExchangeTest : public testing::Test {
protected:
    void SetUp() override {
        // Connect and accept run on one thread, in this order: the connection waits in the listen
        // queue, whereas accepting first would block forever.
        socket = get_connected_socket("127.0.0.1", peer.Port());
        peer.Accept();
    }

    // Runs the exchange while the peer answers `reply` after `delay`.
    Bytes Exchange(const Bytes& request, const Bytes& reply, bool waiting,
                   std::chrono::milliseconds delay = 0ms) {
        // The thread holds references to this call's arguments, so both ways out of the function
        // join it first.
        std::thread answer([&] {
            // If no request comes within Read's 2000 ms the thread ends without answering, which
            // keeps the joins below from hanging.
            if (peer.Read().empty())
                return;
            std::this_thread::sleep_for(delay);
            peer.Write(reply);
        });
        Bytes result;
        try {
            // The last argument picks the target: true gives F0 in the frame, false F1.
            result = waiting ? send_recv(socket, request.data(), request.size(), true)
                             : send_recv_immediate(socket, request.data(), request.size(), true);
        } catch (...) {
            // Destroying a thread that is still joinable calls std::terminate, so the join must
            // come before the rethrow.
            answer.join();
            throw;
        }
        answer.join();
        return result;
    }

    // Members are destroyed in reverse order: the socket pointer goes first, then the peer, then
    // the home.
    testsupport::TestHome home;
    RawPeer peer;
    std::shared_ptr<MySocket> socket;
};

std::string FailureText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // This text matches no expected message, so an action that doesn't throw fails the comparison.
    return "<no failure>";
}

// The request frame: 55 AA, target (F0 for the main unit, F1 for the system
// side), F8, L = n + 1, the library's running sequence byte, the request and
// the XOR from the target on.
TEST_F(UpdateExchangeTest, FramesTheRequestForItsTarget) {
    std::thread answer([&] {
        const Bytes first = peer.Read();
        const Bytes second = peer.Read();
        ASSERT_EQ(first.size(), 10u);
        ASSERT_EQ(second.size(), 11u);
        // The starting sequence value isn't fixed, so it is taken from the frame itself; only the
        // step of one to the second frame is checked.
        const uint8_t seq = first[6];
        EXPECT_EQ(first, (Bytes{0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, seq, 0x21, 0x14,
                                static_cast<uint8_t>(0xF0 ^ 0xF8 ^ 0x03 ^ seq ^ 0x21 ^ 0x14)}));
        // The cast wraps FF to 00, as the sum is an int.
        const uint8_t next = static_cast<uint8_t>(seq + 1);
        EXPECT_EQ(second, (Bytes{0x55, 0xAA, 0xF1, 0xF8, 0x00, 0x04, next, 0x2C, 0x0A, 0x07,
                                 static_cast<uint8_t>(0xF1 ^ 0xF8 ^ 0x04 ^ next ^ 0x2C ^ 0x0A ^ 0x07)}));
    });
    const Bytes toMain{0x21, 0x14};
    const Bytes toSystem{0x2C, 0x0A, 0x07};
    EXPECT_TRUE(send_recv_immediate(socket, toMain.data(), toMain.size(), true).empty());
    EXPECT_TRUE(send_recv_immediate(socket, toSystem.data(), toSystem.size(), false).empty());
    answer.join();
}

TEST_F(UpdateExchangeTest, ReadsTheReplyOrFailsItsChecks) {
    const Bytes request{0x21, 0x14};
    struct Case {
        const char* name;
        Bytes reply;
        Bytes expected;
        std::string failure;
    };
    // L counts the sequence byte and the data: with L 4 the data is the three bytes at offsets 7
    // to 9. With L 8 seven data bytes would run to offset 13, but only twelve bytes came.
    const Case cases[] = {
        {"L 4: three bytes from the command on",
         {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x04, 0x05, 0x61, 0x14, 0x00, 0x7C},
         {0x61, 0x14, 0x00},
         ""},
        {"a second frame behind the first is dropped",
         {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x04, 0x05, 0x61, 0x14, 0x00, 0x7C,
          0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x06, 0x61, 0x05, 0x00},
         {0x61, 0x14, 0x00},
         ""},
        {"six bytes",
         {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x04},
         {},
         "check for \"response.size >= 7\" in send_recv failed in line 4414"},
        {"twelve bytes, L 8",
         {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x08, 0x05, 0x61, 0x14, 0x00, 0x01, 0x02},
         {},
         "check for \"(7 + size) <= response.size\" in send_recv failed in line 4418"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failure.empty()) {
            EXPECT_EQ(Exchange(request, c.reply, true), c.expected);
        } else {
            EXPECT_EQ(FailureText([&] { Exchange(request, c.reply, true); }), c.failure);
        }
        // All cases share one connection, so bytes still unread would pass for the next case's
        // request.
        while (!peer.Read(50ms).empty()) {
        }
    }
}

TEST_F(UpdateExchangeTest, RequestOfOneByteFailsBeforeSending) {
    const Bytes request{0x21};
    // Called directly, because Exchange's peer thread would wait its full 2000 ms for a request
    // that never comes.
    EXPECT_EQ(FailureText([&] { send_recv(socket, request.data(), request.size(), true); }),
              "check for \"data_size\" in send_recv failed in line 4390");
    EXPECT_TRUE(peer.Read(100ms).empty());
}

// A reply 200 ms late: the immediate form has given up (empty), the waiting
// form takes it.
TEST_F(UpdateExchangeTest, OnlyTheWaitingFormTakesALateReply) {
    const Bytes request{0x21, 0x14};
    const Bytes reply{0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x04, 0x05, 0x61, 0x14, 0x00, 0x7C};
    // Exchange joins the peer thread, so the late reply has been written by the time this returns.
    EXPECT_TRUE(Exchange(request, reply, false, 200ms).empty());
    std::this_thread::sleep_for(100ms);
    socket->Receive(1024, 0);  // the late reply is not the next exchange's
    // Both replies are the same bytes, so a leftover first one would satisfy this check without
    // any waiting.
    EXPECT_EQ(Exchange(request, reply, true, 200ms), (Bytes{0x61, 0x14, 0x00}));
}

}  // namespace
