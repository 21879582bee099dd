/*
 * Runs a simulated device on a worker thread that answers framed requests on two loopback ports
 * and on descriptors handed in by the caller. Callers change settings, handlers and faults under
 * m_Mutex or queue commands, and an eventfd interrupts the worker's poll when it must look again.
 * The worker alone uses the connection list: bytes it reads go through a decoder, each frame picks
 * a handler, and the answer becomes a timed output that the next round of the loop writes. Start
 * must succeed before descriptors or raw bytes are accepted, and Stop joins the worker before it
 * closes what the worker was polling.
 */
#include "tools/boxsim/BoxSimulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>

namespace boxsim {

namespace {

using Clock = std::chrono::steady_clock;

const char* LinkName(BoxSimulator::Link link) {
    switch (link) {
        case BoxSimulator::Link::Main:
            return "main";
        case BoxSimulator::Link::Probe:
            return "probe";
        case BoxSimulator::Link::Fd:
            return "fd";
    }
    // Reached only when the value is none of the three links, so log lines still get a printable
    // name.
    return "?";
}

// Takes the descriptor by reference and leaves -1 behind, so a repeated call, or one on a
// descriptor that was never opened, does nothing. The failure path of Start and Stop both rely on
// that.
void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A listening socket on a loopback address; -1 and a reason on failure.
int CreateListener(const std::string& address, uint16_t port, uint16_t* boundPort, std::string* error) {
    // Large enough for either family; v4 and v6 are two views of the same bytes, and only the one
    // whose parse succeeds is filled in.
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // inet_pton accepts numeric addresses only, so a host name ends in the error branch without
    // any name lookup.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        *error = "not a numeric address: " + address;
        return -1;
    }

    // Non-blocking, because a client that gives up between poll and accept would otherwise leave
    // the worker stuck in accept.
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    // A restarted simulator must get its fixed port back while old
    // connections still sit in TIME_WAIT.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps the IPv6 listener from also claiming the IPv4 side of the same port.
    if (family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // The message is built before the close below, since close may overwrite errno.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 8) != 0) {
        *error =
            "cannot listen on " + address + " port " + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // With port 0 the kernel picks a free port, so the real number has to be read back from the
    // socket.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    *boundPort = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return fd;
}

}  // namespace

// One queued write with its pacing. With 10 bytes and a chunkSize of 4, chunkEnd moves through 4,
// 8 and 10, and chunkPause passes after the first and second piece.
struct BoxSimulator::Output {
    Clock::time_point due;  // when the first byte may go
    std::vector<uint8_t> bytes;
    size_t chunkSize = 0;  // 0: all at once
    std::chrono::milliseconds chunkPause{0};
    size_t offset = 0;                    // bytes written so far
    size_t chunkEnd = 0;                  // end of the piece being written
    Disconnect after = Disconnect::None;  // how the connection ends once these bytes went
};

// State of one peer, used by the worker thread without a lock. An fd of -1 marks it dead; the
// object itself stays in the list until Run erases it at a safe point.
struct BoxSimulator::Connection {
    int fd = -1;
    Link link = Link::Main;
    uint64_t number = 0;
    // Decides between send and write, and whether a half-close is possible at all.
    bool isSocket = false;
    // Only a TCP link can be ended with RST; Drop ends other links in another way.
    bool isTcp = false;
    // Our side has said FIN; the rest of the peer's bytes are discarded.
    bool closing = false;
    // The last write would have blocked: wait for POLLOUT.
    bool wantWrite = false;
    // Hung up or failed while reading was stopped: left out of the poll
    // until reading resumes, since poll reports that state without end.
    bool parked = false;
    Decoder decoder;
    Decoder::Counters seen;      // decoder counters already added to the totals
    std::vector<Frame> decoded;  // the decoder's output, storage kept between reads
    // Outputs by due time; equal times keep their order. Once started, an
    // output is `current` until its last byte is out, so nothing else can
    // land in the middle of a frame. A deque: the answers to a backlog of
    // thousands of requests are taken from the front one by one.
    std::deque<Output> pending;
    std::optional<Output> current;
    // When the next piece of `current` may go. It starts at the moment the output is taken up and
    // moves on by chunkPause after each piece but the last.
    Clock::time_point currentDue;
    // The storage of the last output written, for the next one to fill.
    std::vector<uint8_t> spare;

    // Queues an output behind every other due no later than it.
    void Enqueue(Output output) {
        // upper_bound finds the place after all equal times: with dues 5, 10, 10 and 20 queued, a
        // new 10 goes in just before the 20.
        const auto at = std::upper_bound(pending.begin(), pending.end(), output.due,
                                         [](Clock::time_point due, const Output& o) { return due < o.due; });
        pending.insert(at, std::move(output));
    }
    // Empty storage for an output's bytes.
    std::vector<uint8_t> TakeSpare() {
        // The move hands over the old capacity and clear drops the old bytes but keeps that
        // capacity. A second call before another output has been written simply starts with no
        // storage.
        std::vector<uint8_t> bytes = std::move(spare);
        bytes.clear();
        return bytes;
    }
};

// Work handed from a caller's thread to the worker. AdoptFd uses the descriptor and its two flags,
// Write uses only the bytes. While an AdoptFd is queued the simulator owns its descriptor, so Stop
// closes those the worker did not pick up.
struct BoxSimulator::Command {
    enum class Kind { AdoptFd, Write } kind = Kind::Write;
    int fd = -1;
    bool isSocket = false;
    bool isTcp = false;
    std::vector<uint8_t> bytes;
};

BoxSimulator::BoxSimulator() : BoxSimulator(Options{}) {}

BoxSimulator::BoxSimulator(Options options) : m_Options(std::move(options)) {}

// The worker uses this object, and destroying a std::thread that is still joinable terminates the
// process, so the thread has to be joined first.
BoxSimulator::~BoxSimulator() {
    Stop();
}

bool BoxSimulator::IsLoopbackAddress(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// Opens every descriptor before the thread exists, so a failure only has to close what was opened
// and m_Running stays false. The error pointer may be null.
bool BoxSimulator::Start(std::string* error) {
    std::string reason;
    auto fail = [&](std::string text) {
        if (error)
            *error = std::move(text);
        CloseFd(m_MainListenFd);
        CloseFd(m_ProbeListenFd);
        CloseFd(m_WakeFd);
        return false;
    };
    {
        // This case must not go through `fail`, which would close the descriptors the running
        // worker is polling.
        std::lock_guard lock(m_Mutex);
        if (m_Running) {
            if (error)
                *error = "already running";
            return false;
        }
    }
    // Both ports stay 0 when listening is off; connections then come from ServeFd alone.
    uint16_t mainPort = 0;
    uint16_t probePort = 0;
    if (m_Options.listen) {
        // The simulator is a test tool: it must never be reachable from
        // another machine.
        if (!IsLoopbackAddress(m_Options.address))
            return fail("refusing to listen on " + m_Options.address +
                        ": only 127.0.0.0/8 and ::1 are allowed");
        m_MainListenFd = CreateListener(m_Options.address, m_Options.mainPort, &mainPort, &reason);
        if (m_MainListenFd < 0)
            return fail(reason);
        m_ProbeListenFd = CreateListener(m_Options.address, m_Options.probePort, &probePort, &reason);
        if (m_ProbeListenFd < 0)
            return fail(reason);
    }
    m_WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_WakeFd < 0)
        return fail(std::string("eventfd: ") + std::strerror(errno));

    {
        // Clears what an earlier run left behind before the new thread can see it. Handlers,
        // faults and stall times are not touched, so they can be set before Start and carry over a
        // restart.
        std::lock_guard lock(m_Mutex);
        m_Received.clear();
        m_Counters = Counters{};
        m_Commands.clear();
        m_OpenDataLinks = 0;
        // Run tests this flag first in every round and would leave at once if it were still set
        // from the last Stop.
        m_Stopping = false;
        m_Running = true;
        m_MainPort = mainPort;
        m_ProbePort = probePort;
    }
    m_Thread = std::thread(&BoxSimulator::Run, this);
    return true;
}

// The order matters: raise the flag and wake the worker under the lock, join without it, then
// close. Joining with the lock held would deadlock, because the worker needs m_Mutex to see the
// flag. Does nothing when not running.
void BoxSimulator::Stop() {
    {
        std::lock_guard lock(m_Mutex);
        if (!m_Running)
            return;
        m_Stopping = true;
        Wake();
    }
    if (m_Thread.joinable())
        m_Thread.join();
    CloseFd(m_MainListenFd);
    CloseFd(m_ProbeListenFd);
    std::lock_guard lock(m_Mutex);
    // Commands queued after the worker last emptied the list were never adopted, so their
    // descriptors have no other owner left to close them.
    for (Command& command : m_Commands) {
        if (command.kind == Command::Kind::AdoptFd)
            CloseFd(command.fd);
    }
    m_Commands.clear();
    CloseFd(m_WakeFd);
    m_Running = false;
    m_OpenDataLinks = 0;
    m_MainPort = 0;
    m_ProbePort = 0;
    m_Changed.notify_all();
}

bool BoxSimulator::IsRunning() const {
    std::lock_guard lock(m_Mutex);
    return m_Running;
}

uint16_t BoxSimulator::MainPort() const {
    std::lock_guard lock(m_Mutex);
    return m_MainPort;
}

uint16_t BoxSimulator::ProbePort() const {
    std::lock_guard lock(m_Mutex);
    return m_ProbePort;
}

// On true the simulator owns the descriptor and will close it. On false it has not been closed and
// stays with the caller. Adoption happens later on the worker thread, so the link does not count
// as open yet when this returns.
bool BoxSimulator::ServeFd(int fd) {
    if (fd < 0)
        return false;
    std::lock_guard lock(m_Mutex);
    if (!m_Running || m_Stopping)
        return false;
    Command command;
    command.kind = Command::Kind::AdoptFd;
    command.fd = fd;
    int type = 0;
    socklen_t size = sizeof type;
    // The query fails on anything that is not a socket, such as a pipe or a pty, which is how the
    // two kinds are told apart.
    command.isSocket = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0;
    int protocol = 0;
    // getsockopt overwrites the length with what it returned, so it is set again before the second
    // query.
    size = sizeof protocol;
    command.isTcp = command.isSocket && ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 &&
                    protocol == IPPROTO_TCP;
    // The worker serves all links from one loop, so a blocking read or write on this one would
    // hold up the rest. The current flags are read first so that the others survive.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    m_Commands.push_back(std::move(command));
    Wake();
    return true;
}

// An empty handler removes the entry, and such requests fall back to the default handler. The
// shared pointer lets the worker finish a call with the old handler while a new one is being put
// in its place.
void BoxSimulator::SetHandler(uint8_t cmd, uint8_t sub, Handler handler) {
    // The command goes in the high byte and the subcommand in the low one: 0x40 and 0x02 give
    // 0x4002.
    const uint16_t key = static_cast<uint16_t>(cmd << 8 | sub);
    std::lock_guard lock(m_Mutex);
    if (handler)
        m_Handlers[key] = std::make_shared<Handler>(std::move(handler));
    else
        m_Handlers.erase(key);
}

// Returns a copy, or an empty Handler when nothing is registered for exactly this pair; the
// default handler is not consulted.
BoxSimulator::Handler BoxSimulator::GetHandler(uint8_t cmd, uint8_t sub) const {
    const uint16_t key = static_cast<uint16_t>(cmd << 8 | sub);
    std::lock_guard lock(m_Mutex);
    const auto found = m_Handlers.find(key);
    return found == m_Handlers.end() ? Handler() : *found->second;
}

// An empty handler is stored as a null pointer, which makes HandleRequest use DefaultReply.
void BoxSimulator::SetDefaultHandler(Handler handler) {
    std::lock_guard lock(m_Mutex);
    m_DefaultHandler = handler ? std::make_shared<Handler>(std::move(handler)) : nullptr;
}

// Answers with four zero bytes. A 0x40 request with at least three data bytes gets those three
// back first: 01 02 03 09 is answered with 01 02 03 00 00 00 00. A shorter 0x40 request gets just
// the four zeros.
std::vector<Frame> BoxSimulator::DefaultReply(const Frame& request) {
    std::vector<uint8_t> data{0, 0, 0, 0};
    if (request.cmd == 0x40 && request.data.size() >= 3)
        data = {request.data[0], request.data[1], request.data[2], 0, 0, 0, 0};
    std::vector<Frame> frames;
    frames.push_back(Reply(request, std::move(data)));
    return frames;
}

void BoxSimulator::SetFaults(const Faults& faults) {
    std::lock_guard lock(m_Mutex);
    m_Faults = faults;
}

// Requests are still read and handled during a stall, but their answers fall due no earlier than
// its end. Answers already queued keep their time, and bytes from SendRaw are not held. No wake-up
// is needed, as the time is looked up per request.
void BoxSimulator::StallFor(std::chrono::milliseconds duration) {
    std::lock_guard lock(m_Mutex);
    m_StalledUntil = Clock::now() + duration;
}

// Replaces any earlier stop and drops its leftover budget; a zero duration ends a stop in
// progress. The wake-up makes a worker already waiting in poll work out its events and timeout
// again.
void BoxSimulator::StopReadingFor(std::chrono::milliseconds duration) {
    std::lock_guard lock(m_Mutex);
    m_ReadingStoppedUntil = Clock::now() + duration;
    m_StopReadBudget = 0;
    Wake();
}

// Sets the budget rather than adding to it: 100 followed by 50 leaves 50. The worker is woken so
// that it polls the stopped links for input again.
void BoxSimulator::ReadBytesDuringStop(size_t bytes) {
    std::lock_guard lock(m_Mutex);
    m_StopReadBudget = bytes;
    Wake();
}

// The caller holds m_Mutex. With budget left this reports false although the stop is still on, so
// that Run polls for input and ReadFrom can spend the budget.
bool BoxSimulator::ReadingStoppedLocked() const {
    return Clock::now() < m_ReadingStoppedUntil && m_StopReadBudget == 0;
}

BoxSimulator::Faults BoxSimulator::GetFaults() const {
    std::lock_guard lock(m_Mutex);
    return m_Faults;
}

bool BoxSimulator::Send(const Frame& frame) {
    return SendRaw(Encode(frame));
}

// True means the bytes were queued, not that they were written. It needs a data link that is
// already open, so after Start or ServeFd a caller has to let WaitConnected succeed first. Probe
// links neither count nor receive the bytes.
bool BoxSimulator::SendRaw(std::vector<uint8_t> bytes) {
    std::lock_guard lock(m_Mutex);
    if (!m_Running || m_Stopping || m_OpenDataLinks == 0)
        return false;
    Command command;
    command.kind = Command::Kind::Write;
    command.bytes = std::move(bytes);
    m_Commands.push_back(std::move(command));
    Wake();
    return true;
}

std::vector<Frame> BoxSimulator::Received() const {
    std::lock_guard lock(m_Mutex);
    std::vector<Frame> frames;
    frames.reserve(m_Received.size());
    for (const Record& record : m_Received)
        frames.push_back(record.frame);
    return frames;
}

std::vector<Frame> BoxSimulator::Received(Link link) const {
    std::lock_guard lock(m_Mutex);
    std::vector<Frame> frames;
    for (const Record& record : m_Received) {
        if (record.link == link)
            frames.push_back(record.frame);
    }
    return frames;
}

// The count is a total since Start or the last ClearReceived, not a number of new frames, so the
// call returns at once if enough are there. Frames that arrive while recording is off do not add
// to it.
bool BoxSimulator::WaitForFrames(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, timeout, [&] { return m_Received.size() >= count; });
}

void BoxSimulator::ClearReceived() {
    std::lock_guard lock(m_Mutex);
    m_Received.clear();
}

BoxSimulator::Counters BoxSimulator::Stats() const {
    std::lock_guard lock(m_Mutex);
    return m_Counters;
}

// Affects only the stored frames; the counters go on either way.
void BoxSimulator::SetRecording(bool on) {
    std::lock_guard lock(m_Mutex);
    m_Recording = on;
}

// Satisfied by a main or adopted link; a probe connection alone does not end the wait.
bool BoxSimulator::WaitConnected(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, timeout, [&] { return m_OpenDataLinks > 0; });
}

// Called with m_Mutex held, so Stop cannot close the descriptor meanwhile.
void BoxSimulator::Wake() {
    // An eventfd takes an 8-byte number and adds it up, so several wake-ups can merge into one.
    // Run therefore takes the whole command list each round.
    const uint64_t one = 1;
    if (m_WakeFd >= 0) {
        ssize_t ignored = ::write(m_WakeFd, &one, sizeof one);
        (void)ignored;  // a full counter still wakes the thread
    }
}

// Each round takes the queued commands, writes what is due, works out the next deadline, polls,
// then reads and accepts. Answers made while reading are thus written at the top of the following
// round.
void BoxSimulator::Run() {
    std::vector<pollfd> polls;
    for (;;) {
        std::vector<Command> commands;
        Clock::time_point readingStoppedUntil;
        bool readingStopped = false;
        {
            std::lock_guard lock(m_Mutex);
            if (m_Stopping)
                break;
            // Swapping the list out keeps the lock short and lets the commands run without it,
            // which Adopt needs because it takes m_Mutex itself.
            commands.swap(m_Commands);
            readingStoppedUntil = m_ReadingStoppedUntil;
            readingStopped = ReadingStoppedLocked();
        }
        for (Command& command : commands) {
            if (command.kind == Command::Kind::AdoptFd)
                Adopt(command.fd, Link::Fd, command.isSocket, command.isTcp);
            else
                EnqueueToDataLinks(command.bytes);
        }

        // The earliest time at which some link has more to write. A link waiting for POLLOUT is
        // left out: its due time has passed already and would turn the poll timeout into 0 round
        // after round.
        std::optional<Clock::time_point> nextDue;
        for (auto& conn : m_Connections) {
            if (conn->fd >= 0 && !conn->closing)
                Flush(*conn);
            if (conn->fd < 0 || conn->closing || conn->wantWrite)
                continue;
            std::optional<Clock::time_point> due;
            if (conn->current)
                due = conn->currentDue;
            else if (!conn->pending.empty())
                due = conn->pending.front().due;
            if (due && (!nextDue || *due < *nextDue))
                nextDue = due;
        }
        // Dead connections are removed here and not in Drop, whose callers still hold references
        // to them. From here until the results have been read, list positions must match the poll
        // entries.
        std::erase_if(m_Connections, [](const auto& conn) { return conn->fd < 0; });
        UpdateDataLinkCount();
        // Makes poll return when the stop ends, since the stopped links are not watched for input
        // until then.
        if (readingStopped && (!nextDue || readingStoppedUntil < *nextDue))
            nextDue = readingStoppedUntil;

        // Each port serves one client at a time. While it is busy its listener is not polled and
        // further clients wait in the backlog. A link that is only closing does not count, so a
        // client can reconnect before the old link is gone.
        bool mainBusy = false;
        bool probeBusy = false;
        for (const auto& conn : m_Connections) {
            if (conn->closing)
                continue;
            if (conn->link == Link::Main)
                mainBusy = true;
            if (conn->link == Link::Probe)
                probeBusy = true;
        }

        polls.clear();
        polls.push_back({m_WakeFd, POLLIN, 0});
        // -1 means the listener is not in this round's poll set, so its result must not be looked
        // up.
        const int mainIndex = m_MainListenFd >= 0 && !mainBusy ? static_cast<int>(polls.size()) : -1;
        if (mainIndex >= 0)
            polls.push_back({m_MainListenFd, POLLIN, 0});
        const int probeIndex = m_ProbeListenFd >= 0 && !probeBusy ? static_cast<int>(polls.size()) : -1;
        if (probeIndex >= 0)
            polls.push_back({m_ProbeListenFd, POLLIN, 0});
        const size_t firstConn = polls.size();
        const size_t connCount = m_Connections.size();
        for (const auto& conn : m_Connections) {
            // Probe links keep being read and answered while the others are stopped.
            const bool stopped = readingStopped && conn->link != Link::Probe;
            if (!stopped)
                conn->parked = false;
            short events = stopped ? 0 : POLLIN;
            if (conn->wantWrite && !conn->closing)
                events |= POLLOUT;
            // poll skips a negative descriptor.
            polls.push_back({conn->parked ? -1 : conn->fd, events, 0});
        }

        // Without a deadline the poll waits for as long as it takes; callers end the wait through
        // Wake.
        int timeout = -1;
        if (nextDue) {
            const auto wait = *nextDue - Clock::now();
            // Round up so a due time a fraction of a millisecond away does
            // not turn into a busy loop.
            timeout = wait <= Clock::duration::zero()
                          ? 0
                          : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        }
        if (::poll(polls.data(), polls.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            Log("poll failed: %s", std::strerror(errno));
            break;
        }

        // Reading sets the eventfd back to zero; left unread, it would make every later poll
        // return at once.
        if (polls[0].revents & POLLIN) {
            uint64_t value = 0;
            ssize_t ignored = ::read(m_WakeFd, &value, sizeof value);
            (void)ignored;
            // A stop that came during the poll holds back the bytes that
            // woke it.
            std::lock_guard lock(m_Mutex);
            readingStopped = readingStopped || ReadingStoppedLocked();
        }
        for (size_t i = 0; i < connCount; ++i) {
            Connection& conn = *m_Connections[i];
            const short revents = polls[firstConn + i].revents;
            if (conn.fd < 0 || revents == 0)
                continue;
            // Only the flag is cleared here; Flush tries the write again at the top of the next
            // round.
            if (revents & POLLOUT)
                conn.wantWrite = false;
            if (readingStopped && conn.link != Link::Probe) {
                // What the hang-up leaves unread is read once reading resumes.
                conn.parked = (revents & (POLLHUP | POLLERR)) != 0;
                continue;
            }
            // A hang-up or error also leads to a read, which fetches any data still waiting before
            // it reports the end.
            if (revents & (POLLIN | POLLHUP | POLLERR))
                ReadFrom(conn);
        }
        // Accepting comes after the loop above, because Adopt appends to m_Connections and the new
        // link has no poll entry yet.
        if (mainIndex >= 0 && (polls[mainIndex].revents & POLLIN))
            AcceptOn(m_MainListenFd, Link::Main);
        if (probeIndex >= 0 && (polls[probeIndex].revents & POLLIN))
            AcceptOn(m_ProbeListenFd, Link::Probe);
    }
    CloseAll();
}

void BoxSimulator::AcceptOn(int listenFd, Link link) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;  // the peer gave up already, or a spurious wake-up
    int one = 1;
    // Split-reply pieces must leave as separate segments.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Adopt(fd, link, true, true);
}

// Takes over the descriptor for the worker. The number is the running connection count, which
// Start resets, so the first link of a run is #1.
void BoxSimulator::Adopt(int fd, Link link, bool isSocket, bool isTcp) {
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    conn->link = link;
    conn->isSocket = isSocket;
    conn->isTcp = isTcp;
    {
        std::lock_guard lock(m_Mutex);
        conn->number = ++m_Counters.connections;
    }
    Log("[%s#%llu] connected", LinkName(link), static_cast<unsigned long long>(conn->number));
    m_Connections.push_back(std::move(conn));
    UpdateDataLinkCount();
}

// Does one read of at most 16384 bytes per round, so a busy link cannot starve the others; poll
// reports whatever is left again.
void BoxSimulator::ReadFrom(Connection& conn) {
    uint8_t buffer[16384];
    size_t most = sizeof buffer;
    // During a stop, only what ReadBytesDuringStop lets through.
    const bool budgeted = [&] {
        std::lock_guard lock(m_Mutex);
        if (conn.link == Link::Probe || Clock::now() >= m_ReadingStoppedUntil)
            return false;
        // With a budget of 100 and 60 bytes read, 40 remain for the next read. The lock is
        // released before the read itself.
        most = std::min(most, m_StopReadBudget);
        return true;
    }();
    if (most == 0)
        return;
    ssize_t n;
    do {
        n = ::read(conn.fd, buffer, most);
    } while (n < 0 && errno == EINTR);
    if (budgeted && n > 0) {
        std::lock_guard lock(m_Mutex);
        // Another thread may have lowered the budget since it was looked up; the min keeps the
        // unsigned subtraction from wrapping.
        m_StopReadBudget -= std::min(m_StopReadBudget, static_cast<size_t>(n));
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        // End of stream, reset by the peer, or a pty whose slave side closed.
        Log("[%s#%llu] %s", LinkName(conn.link), static_cast<unsigned long long>(conn.number),
            n == 0 ? "closed by peer" : std::strerror(errno));
        Drop(conn, Disconnect::None);
        return;
    }
    // Reading goes on after our FIN only so that the peer's close is noticed above.
    if (conn.closing)
        return;  // we hung up: what still comes is not served

    // The loop below goes by this count and not by the size of `decoded`, whose storage is reused
    // from read to read.
    const size_t count = conn.decoder.FeedInto(std::span(buffer, static_cast<size_t>(n)), conn.decoded);
    {
        const Decoder::Counters& stats = conn.decoder.Stats();
        std::lock_guard lock(m_Mutex);
        // The decoder counts over the life of its connection, so only the growth is added: 150
        // bytes now with 100 already seen adds 50.
        m_Counters.bytes += stats.bytes - conn.seen.bytes;
        m_Counters.garbageBytes += stats.garbageBytes - conn.seen.garbageBytes;
        m_Counters.badXorFrames += stats.badXorFrames - conn.seen.badXorFrames;
        conn.seen = stats;
    }
    for (size_t i = 0; i < count; ++i) {
        // A request can hang up the link through a fault; the frames decoded after it are then
        // neither recorded nor answered.
        if (conn.fd < 0 || conn.closing)
            break;
        HandleRequest(conn, conn.decoded[i]);
    }
}

// Copies everything it needs under one lock and calls the handler without it, so a handler may
// itself use SetFaults or SendRaw. Handlers run on the worker thread: a slow one delays every
// link, and one that called Stop would make the thread join itself.
void BoxSimulator::HandleRequest(Connection& conn, const Frame& request) {
    Faults faults;
    std::shared_ptr<const Handler> handler;
    Clock::time_point stalledUntil;
    {
        std::lock_guard lock(m_Mutex);
        stalledUntil = m_StalledUntil;
        if (m_Recording)
            m_Received.push_back({conn.link, request});
        ++m_Counters.frames;
        faults = m_Faults;
        // The two disconnect faults work once: the local copy keeps them for this request while
        // the shared ones are cleared. The other faults last until SetFaults changes them.
        m_Faults.disconnectAfterNextRequest = Disconnect::None;
        m_Faults.disconnectAfterNextAnswer = Disconnect::None;
        auto it = m_Handlers.find(static_cast<uint16_t>(request.cmd << 8 | request.sub));
        handler = it != m_Handlers.end() ? it->second : m_DefaultHandler;
    }
    m_Changed.notify_all();
    LogFrame("rx", conn, request);

    // The request has been counted by now, but no handler runs and no answer is made.
    if (faults.disconnectAfterNextRequest != Disconnect::None) {
        Drop(conn, faults.disconnectAfterNextRequest);
        return;
    }
    if (faults.silence)
        return;

    std::vector<Frame> answer;
    // An exception that left the thread function would terminate the process; here it costs only
    // this one answer.
    try {
        answer = handler ? (*handler)(request) : DefaultReply(request);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boxsim: handler for %02X %02X threw: %s\n", request.cmd, request.sub, e.what());
        return;
    }
    if (answer.empty())
        return;

    // The reply may go out up to three times (stale copy, itself, duplicate).
    const size_t replyCopies = 1 + (faults.staleReply ? 1 : 0) + (faults.duplicateReply ? 1 : 0);
    // The extra copies repeat the first frame only. With 3 garbage bytes, one answer frame of 10
    // encoded bytes and both copies on, this gives 2 * 13 = 26, and the loop adds 13 for 39 in
    // all.
    size_t size = (replyCopies - 1) * (faults.garbage.size() + EncodedSize(answer.front()));
    for (const Frame& frame : answer)
        size += faults.garbage.size() + EncodedSize(frame);

    Output output;
    output.chunkSize = faults.chunkSize;
    output.chunkPause = faults.chunkPause;
    output.after = faults.disconnectAfterNextAnswer;
    output.bytes = conn.TakeSpare();
    output.bytes.reserve(size);
    // Garbage goes in front of each frame, copies included. For badXor every bit of the frame's
    // last byte is flipped, so that byte is sure to differ from the encoded one.
    const auto put = [&](const Frame& frame) {
        LogFrame("tx", conn, frame);
        output.bytes.insert(output.bytes.end(), faults.garbage.begin(), faults.garbage.end());
        EncodeTo(frame, output.bytes);
        if (faults.badXor)
            output.bytes.back() ^= 0xFF;
    };
    // The stale copy goes first, so the client meets the wrong sequence number before the right
    // one. The number wraps: one before 0x00 is 0xFF.
    if (faults.staleReply) {
        Frame stale = answer.front();
        stale.seq = static_cast<uint8_t>(stale.seq - 1);
        put(stale);
    }
    put(answer.front());
    // Only the first frame is doubled. An answer of A and B with both faults on goes out as stale
    // A, A, A, B.
    if (faults.duplicateReply)
        put(answer.front());
    for (size_t i = 1; i < answer.size(); ++i)
        put(answer[i]);
    // Outputs of one due time go out in the order they were queued, so the
    // answers held by a stall keep the order of their requests.
    output.due = std::max(Clock::now() + faults.delay, stalledUntil);
    // The delay and the stall overlap rather than add up: a 200 ms delay with 50 ms of stall left
    // makes the answer due in 200 ms.
    conn.Enqueue(std::move(output));
}

// Due at once and free of faults and stalls, so these bytes can overtake answers that are still
// held back, though not an output already being written. Each link gets its own copy.
void BoxSimulator::EnqueueToDataLinks(const std::vector<uint8_t>& bytes) {
    const Clock::time_point now = Clock::now();
    for (auto& conn : m_Connections) {
        if (conn->fd < 0 || conn->closing || conn->link == Link::Probe)
            continue;
        Output output;
        output.due = now;
        output.bytes = conn->TakeSpare();
        output.bytes.assign(bytes.begin(), bytes.end());
        conn->Enqueue(std::move(output));
    }
}

// Writes until nothing more is due, the descriptor takes no more, or the link is dropped. Run
// calls it for links that are open and not closing.
void BoxSimulator::Flush(Connection& conn) {
    while (conn.fd >= 0 && !conn.wantWrite) {
        const Clock::time_point now = Clock::now();
        if (!conn.current) {
            if (conn.pending.empty() || conn.pending.front().due > now)
                return;
            conn.current = std::move(conn.pending.front());
            conn.pending.pop_front();
            // Pauses count from the real start, so an output taken up late does not send its
            // pieces in a burst to catch up.
            conn.currentDue = now;
            Output& out = *conn.current;
            out.chunkEnd = out.chunkSize == 0 ? out.bytes.size() : std::min(out.chunkSize, out.bytes.size());
        }
        if (conn.currentDue > now)
            return;

        Output& out = *conn.current;
        if (out.offset < out.chunkEnd) {
            const uint8_t* data = out.bytes.data() + out.offset;
            const size_t size = out.chunkEnd - out.offset;
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that could end the process.
            ssize_t n = conn.isSocket ? ::send(conn.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT)
                                      : ::write(conn.fd, data, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // The offset stays where it is, so the write resumes at the same byte once
                    // POLLOUT arrives.
                    conn.wantWrite = true;
                    return;
                }
                Log("[%s#%llu] write failed: %s", LinkName(conn.link),
                    static_cast<unsigned long long>(conn.number), std::strerror(errno));
                Drop(conn, Disconnect::None);
                return;
            }
            out.offset += static_cast<size_t>(n);
            // A short write continues with the rest of the same piece, without a pause.
            if (out.offset < out.chunkEnd)
                continue;
        }
        if (out.offset >= out.bytes.size()) {
            // Copied out first, because `out` refers into conn.current and is gone after the
            // reset.
            const Disconnect after = out.after;
            conn.spare = std::move(out.bytes);
            conn.current.reset();
            if (after != Disconnect::None) {
                Drop(conn, after);
                return;
            }
            continue;
        }
        // chunkSize is not 0 here, since an unsplit output has its end at the last byte from the
        // start. With a zero pause the next piece follows at once, but still in a write of its
        // own.
        out.chunkEnd = std::min(out.offset + out.chunkSize, out.bytes.size());
        conn.currentDue = now + out.chunkPause;
    }
}

// Throws away all unsent output and ends the link. None means a plain close, used when the peer is
// gone or a write failed. The object stays valid for the caller; only its fd or closing flag
// changes.
void BoxSimulator::Drop(Connection& conn, Disconnect how) {
    if (conn.fd < 0)
        return;
    conn.pending.clear();
    conn.current.reset();
    conn.wantWrite = false;
    const auto number = static_cast<unsigned long long>(conn.number);
    if (how == Disconnect::Reset && conn.isTcp) {
        // Closing with a zero linger time aborts the connection: the peer
        // gets RST instead of FIN.
        linger abort{1, 0};
        ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        Log("[%s#%llu] reset", LinkName(conn.link), number);
        CloseFd(conn.fd);
    } else if (how != Disconnect::None && !conn.closing && conn.isSocket &&
               ::shutdown(conn.fd, SHUT_WR) == 0) {
        // Half-close and keep reading until the peer closes too: closing a
        // socket with unread input would send RST rather than an orderly FIN.
        Log("[%s#%llu] closing", LinkName(conn.link), number);
        conn.closing = true;
    } else {
        if (how != Disconnect::None)
            Log("[%s#%llu] closed", LinkName(conn.link), number);
        // Also the way out for pipes and ptys, which have no half-close, and for sockets where
        // shutdown fails or has been done before.
        CloseFd(conn.fd);
    }
    UpdateDataLinkCount();
}

void BoxSimulator::CloseAll() {
    for (auto& conn : m_Connections)
        CloseFd(conn->fd);
    m_Connections.clear();
    UpdateDataLinkCount();
}

// Counts afresh instead of adjusting a number, so calling it once too often does no harm. It locks
// m_Mutex itself and must be called without it. Waiters are notified only when the count has
// changed.
void BoxSimulator::UpdateDataLinkCount() {
    size_t open = 0;
    for (const auto& conn : m_Connections) {
        if (conn->fd >= 0 && !conn->closing && conn->link != Link::Probe)
            ++open;
    }
    std::lock_guard lock(m_Mutex);
    if (open != m_OpenDataLinks) {
        m_OpenDataLinks = open;
        m_Changed.notify_all();
    }
}

void BoxSimulator::Log(const char* format, ...) const {
    if (!m_Options.verbose)
        return;
    // vsnprintf cuts off whatever does not fit, so a long message is shortened and never overruns
    // the buffer.
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "boxsim: %s\n", line);
}

// Checks verbose itself, before Log would, to spare the hex formatting for each frame.
void BoxSimulator::LogFrame(const char* direction, const Connection& conn, const Frame& frame) const {
    if (!m_Options.verbose)
        return;
    // At three characters per byte this is at most 192 characters, which leaves room in Log's line
    // for the rest. The printed byte count is still that of the whole frame.
    constexpr size_t kShown = 64;
    std::string hex;
    for (size_t i = 0; i < frame.data.size() && i < kShown; ++i) {
        // A space, two hex digits and the terminating zero.
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02X", frame.data[i]);
        hex += byte;
    }
    if (frame.data.size() > kShown)
        hex += " ...";
    Log("[%s#%llu] %s seq %02X cmd %02X sub %02X, %zu data bytes:%s", LinkName(conn.link),
        static_cast<unsigned long long>(conn.number), direction, frame.seq, frame.cmd, frame.sub,
        frame.data.size(), hex.c_str());
}

}  // namespace boxsim
