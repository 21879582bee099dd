/*
 * Serves a loopback UDP socket from one thread, which records a datagram, hands it to an answer
 * function and sends the results back to the sender. Start opens the socket and an eventfd before
 * it launches the thread; Stop signals the eventfd, joins the thread and then closes both. The
 * list of received datagrams is shared with callers under a mutex.
 */
#include "tools/boxsim/ProbeResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/boxsim/Frame.h"

namespace boxsim {

ProbeResponder::ProbeResponder(std::string address, uint16_t port, Answer answer)
    : m_Address(std::move(address)),
      m_Port(port),
      m_Answer(answer ? std::move(answer) : ModelAnswer(BoxModel())) {}

ProbeResponder::~ProbeResponder() {
    Stop();
}

ProbeResponder::Answer ProbeResponder::ModelAnswer(BoxModel model) {
    return [model](const Bytes& datagram) {
        std::vector<Bytes> answers;
        // A new decoder per datagram, so a frame cut short in one datagram cannot join up with the
        // bytes of the next.
        Decoder decoder;
        for (const Frame& request : decoder.Feed(datagram)) {
            for (const Frame& reply : model.Answer(request))
                answers.push_back(Encode(reply));
        }
        return answers;
    };
}

bool ProbeResponder::Start(std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr)
            *error = why;
        Stop();
        return false;
    };
    in_addr bound{};
    if (::inet_pton(AF_INET, m_Address.c_str(), &bound) != 1 || (ntohl(bound.s_addr) >> 24) != 127) {
        return fail("not a loopback IPv4 address: " + m_Address);
    }
    if (m_Thread.joinable())
        return fail("already running");
    m_Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(m_Socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_Port);
    address.sin_addr = bound;
    if (m_Socket < 0 || ::bind(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return fail(std::string("cannot bind: ") + std::strerror(errno));
    }
    m_Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_Wake < 0)
        return fail("no eventfd");
    m_Thread = std::thread(&ProbeResponder::Run, this);
    return true;
}

void ProbeResponder::Stop() {
    // The thread does not read the eventfd, so one write leaves it readable until poll reports it.
    // Joining before the closes keeps Run from using a descriptor number that has been reused.
    if (m_Wake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_Wake, &one, sizeof one);
    }
    if (m_Thread.joinable())
        m_Thread.join();
    if (m_Socket >= 0)
        ::close(m_Socket);
    if (m_Wake >= 0)
        ::close(m_Wake);
    m_Socket = -1;
    m_Wake = -1;
}

std::vector<ProbeResponder::Bytes> ProbeResponder::Received() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Received;
}

void ProbeResponder::Run() {
    for (;;) {
        pollfd fds[2] = {{m_Socket, POLLIN, 0}, {m_Wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the socket, so datagrams still queued at Stop are neither recorded nor
        // answered.
        if (fds[1].revents != 0)
            return;
        uint8_t buffer[2048];
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const ssize_t n =
            ::recvfrom(m_Socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
        if (n < 0)
            continue;
        const Bytes datagram(buffer, buffer + n);
        {
            // Recorded before the answer is sent, so a client that has its answer finds the
            // datagram in Received. The lock ends before m_Answer runs.
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Received.push_back(datagram);
        }
        for (const Bytes& answer : m_Answer(datagram)) {
            ::sendto(m_Socket, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
        }
    }
}

}  // namespace boxsim
