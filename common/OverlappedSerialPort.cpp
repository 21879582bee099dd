/*
 * Drives a tty device in non-blocking mode and builds the timed waits on top with poll. Read,
 * Write and WaitForInput each register an Operation, which copies the descriptors and time-outs
 * under the mutex, and then work without holding it; Read and Write try the transfer first and
 * wait only when the device has nothing to give or take. Close raises m_Closing, makes the eventfd
 * readable to wake waiting calls, and closes the device once m_Active is 0. Open begins with Close
 * and resets both signals only when the new descriptor is ready.
 */
#include "common/OverlappedSerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace common {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr std::size_t kMaxPortNameChars = 260;

Deadline DeadlineAfter(Clock::time_point start, uint64_t ms) {
    return start + std::chrono::milliseconds(ms);
}

// An empty deadline means no limit. std::optional orders empty below every value, so a plain min
// of the two would wrongly pick "no limit" as the earlier one.
Deadline Earliest(Deadline a, Deadline b) {
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

bool Passed(const Deadline& deadline, Clock::time_point now) {
    return deadline && now >= *deadline;
}

// Milliseconds for poll until `deadline`, rounded up so a wait never ends
// just before it; -1 without one.
int PollTimeout(const Deadline& deadline, Clock::time_point now) {
    // poll takes a negative timeout as "wait without limit".
    if (!deadline)
        return -1;
    if (now >= *deadline)
        return 0;
    // With 1,200 microseconds left, (1200 + 999) / 1000 gives 2 ms; rounding down to 1 would wake
    // the caller early and make it spin. The INT_MAX cap can end a very long wait early, so
    // callers test their deadline again after a wait that reports nothing.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - now).count();
    return static_cast<int>(std::min<int64_t>((left + 999) / 1000, INT_MAX));
}

// termios takes speed codes, not plain numbers, so only an exact match in the table is accepted:
// 115200 gives B115200, 115201 gives false and leaves `speed` alone.
bool SpeedOf(uint32_t baudRate, speed_t& speed) {
    static constexpr struct {
        uint32_t rate;
        speed_t code;
    } kRates[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& entry : kRates) {
        if (entry.rate == baudRate) {
            speed = entry.code;
            return true;
        }
    }
    return false;
}

// How one read ends, from the port's time-outs (see SerialTimeouts).
struct ReadPlan {
    bool atOnce = false;   // return with what is there
    bool anyByte = false;  // return as soon as there is at least one byte
    std::optional<uint64_t> totalMs;
    std::optional<uint64_t> intervalMs;
};

// Turns the time-outs into flags and limits for one read of `size` bytes. An interval of 20,
// multiplier of 2 and constant of 100 with size 10 give totalMs = 2 * 10 + 100 = 120 and
// intervalMs = 20. With an interval of kMaxDword, a multiplier of 0 and a constant of 200, the
// result is anyByte with totalMs = 200.
ReadPlan PlanRead(const SerialTimeouts& t, uint32_t size) {
    ReadPlan plan;
    if (t.ReadInterval == kMaxDword) {
        if (t.ReadTotalMultiplier == 0 && t.ReadTotalConstant == 0) {
            plan.atOnce = true;
        } else if (t.ReadTotalConstant != kMaxDword) {
            plan.anyByte = true;
            const uint64_t multiplier = t.ReadTotalMultiplier == kMaxDword ? 0 : t.ReadTotalMultiplier;
            plan.totalMs = multiplier * size + t.ReadTotalConstant;
        }
        // A constant of kMaxDword sets no timer at all: the read waits for
        // a full buffer, as the Windows serial driver does.
        return plan;
    }
    if (t.ReadTotalMultiplier != 0 || t.ReadTotalConstant != 0) {
        // The cast makes the product 64 bits wide; a multiplier of 1,000,000 and 5,000 bytes would
        // already wrap in 32 bits.
        plan.totalMs = static_cast<uint64_t>(t.ReadTotalMultiplier) * size + t.ReadTotalConstant;
    }
    if (t.ReadInterval != 0)
        plan.intervalMs = t.ReadInterval;
    return plan;
}

// A read of an eventfd returns its counter and sets it to 0. The descriptor is non-blocking, so
// the next read fails with EAGAIN and ends the loop instead of hanging.
void DrainEventFd(int fd) {
    uint64_t value = 0;
    while (::read(fd, &value, sizeof value) > 0) {
    }
}

}  // namespace

bool ApplyLineSettings(termios& tio, uint32_t baudRate, uint8_t byteSize, uint8_t parity, uint8_t stopBits) {
    speed_t speed = 0;
    if (!SpeedOf(baudRate, speed))
        return false;

    tcflag_t size = 0;
    switch (byteSize) {
        case 5:
            size = CS5;
            break;
        case 6:
            size = CS6;
            break;
        case 7:
            size = CS7;
            break;
        case 8:
            size = CS8;
            break;
        default:
            return false;
    }

    tcflag_t parityBits = 0;
    switch (parity) {
        case kNoParity:
            break;
        case kOddParity:
            parityBits = PARENB | PARODD;
            break;
        case kEvenParity:
            parityBits = PARENB;
            break;
        case kMarkParity:
            // With CMSPAR the parity bit is constant: 1 (mark) when PARODD is set, 0 (space) when
            // it is not.
            parityBits = PARENB | CMSPAR | PARODD;
            break;
        case kSpaceParity:
            parityBits = PARENB | CMSPAR;
            break;
        default:
            return false;
    }

    // A UART sends 1.5 stop bits for "two" when the character has 5 bits,
    // which is the only size Windows accepts 1.5 with.
    tcflag_t stop = 0;
    switch (stopBits) {
        case kOneStopBit:
            break;
        case kOne5StopBits:
            if (byteSize != 5)
                return false;
            stop = CSTOPB;
            break;
        case kTwoStopBits:
            stop = CSTOPB;
            break;
        default:
            return false;
    }

    // Work goes on in a copy, so a speed that is refused here leaves the caller's settings
    // untouched.
    termios result = tio;
    if (::cfsetispeed(&result, speed) != 0 || ::cfsetospeed(&result, speed) != 0)
        return false;
    // The old bits must go first: CSIZE is a field of several bits, and OR-ing CS7 onto a port set
    // to CS8 would leave it at CS8.
    result.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    result.c_cflag |= size | parityBits | stop;
    tio = result;
    return true;
}

// One read, write or wait in progress: Close waits for it to end before it
// closes the device, so the descriptor it uses cannot be closed (and its
// number reused) under it.
class OverlappedSerialPort::Operation {
public:
    // Refuses (errno set) when the port is not open or is closing.
    explicit Operation(OverlappedSerialPort& port) : m_Port(port) {
        std::lock_guard<std::mutex> lock(port.m_Mutex);
        if (port.m_Fd < 0) {
            errno = EBADF;
            return;
        }
        if (port.m_Closing.load()) {
            errno = ECANCELED;
            return;
        }
        // Counted under the same lock as the m_Closing test, so Close either sees this operation
        // and waits for it, or the operation sees the closing and is refused.
        ++port.m_Active;
        m_Fd = port.m_Fd;
        m_WakeFd = port.m_WakeFd;
        // A copy: SetTimeouts during a call takes effect from the next call on.
        m_Timeouts = port.m_Timeouts;
        m_Started = true;
    }
    ~Operation() {
        if (!m_Started)
            return;
        // The caller reads errno after this destructor has run, so the locking and notifying here
        // must not disturb it.
        const int saved = errno;
        {
            std::lock_guard<std::mutex> lock(m_Port.m_Mutex);
            // Notified with the lock held, so Close, and a destructor waiting in it, cannot go on
            // before the notification is done.
            if (--m_Port.m_Active == 0)
                m_Port.m_Idle.notify_all();
        }
        errno = saved;
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    bool Started() const { return m_Started; }
    bool Closing() const { return m_Port.m_Closing.load(); }
    int Fd() const { return m_Fd; }
    const SerialTimeouts& Timeouts() const { return m_Timeouts; }

    // Waits for `events` on the device or for Close, until `deadline`.
    // Returns the device's revents (0 when the deadline passed); -1 with
    // errno ECANCELED when Close woke it, or another errno from poll.
    int Wait(short events, const Deadline& deadline) {
        for (;;) {
            if (Closing()) {
                errno = ECANCELED;
                return -1;
            }
            pollfd fds[2] = {{m_Fd, events, 0}, {m_WakeFd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, PollTimeout(deadline, Clock::now()));
            if (ready < 0) {
                // The timeout is worked out again from the fixed deadline, so signals do not
                // lengthen the wait.
                if (errno == EINTR)
                    continue;
                return -1;
            }
            // Closing wins over device events that arrive together with it. The eventfd is not
            // read here: it has to stay readable for the other waiting calls.
            if ((fds[1].revents & POLLIN) != 0 || Closing()) {
                errno = ECANCELED;
                return -1;
            }
            return fds[0].revents;
        }
    }

private:
    OverlappedSerialPort& m_Port;
    bool m_Started = false;
    int m_Fd = -1;
    int m_WakeFd = -1;
    SerialTimeouts m_Timeouts;
};

OverlappedSerialPort::OverlappedSerialPort(std::optional<SerialTimeouts> openTimeouts)
    : m_OpenTimeouts(openTimeouts) {}

OverlappedSerialPort::~OverlappedSerialPort() {
    // Close first: it waits for the operations that still poll m_WakeFd, which is closed after it.
    Close();
    if (m_WakeFd >= 0)
        ::close(m_WakeFd);
}

std::string OverlappedSerialPort::DevicePath(const std::string& portName) {
    if (portName.empty() || portName.size() > kMaxPortNameChars)
        return std::string();
    if (portName.find('/') != std::string::npos)
        return portName;
    return "/dev/" + portName;
}

bool OverlappedSerialPort::Open(const std::string& portName, uint32_t baudRate, uint8_t byteSize,
                                uint8_t parity, uint8_t stopBits) {
    Close();

    const std::string path = DevicePath(portName);
    if (path.empty()) {
        errno = portName.empty() ? ENOENT : ENAMETOOLONG;
        return false;
    }
    // Look before opening: the name comes from a setting, and opening some
    // other kind of file (a FIFO, a regular file) is not this class's business.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    if (!S_ISCHR(info.st_mode)) {
        errno = ENOTTY;
        return false;
    }

    // O_NONBLOCK keeps open from waiting for a carrier and makes read and write return EAGAIN,
    // which the loops below rely on. O_NOCTTY keeps the device from becoming the controlling
    // terminal of the process.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // errno is set after close, which may change it; `error` was evaluated before the call.
    auto fail = [fd](int error) {
        ::close(fd);
        errno = error;
        return false;
    };

    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return fail(ENOTTY);
    // Held exclusively, as the port is on Windows. The terminal's exclusive
    // mode alone lets a privileged process open the port anyway; the lock
    // holds for every user of this class.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    if (::ioctl(fd, TIOCEXCL) != 0)
        return fail(errno);
    // From here on a failure must also lift the exclusive mode, which belongs to the terminal and
    // not to this descriptor.
    auto failShared = [fd](int error) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        errno = error;
        return false;
    };

    ::cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines, so a peer without carrier detect does not count as a
    // hang-up; CREAD turns the receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~CRTSCTS;
    // cfmakeraw clears only IXON of these. With flow control on, the bytes 0x11 and 0x13 could be
    // taken as start and stop signals instead of data.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Reads never block in the driver; waits are this class's own.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (!ApplyLineSettings(tio, baudRate, byteSize, parity, stopBits))
        return failShared(EINVAL);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        return failShared(errno);

    // The descriptor is published only when fully set up; until then other threads find the port
    // closed.
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_WakeFd < 0) {
        m_WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_WakeFd < 0)
            return failShared(errno);
    } else {
        // The Close at the start of Open has written to the eventfd. Left readable, it would end
        // the first wait on the new port with ECANCELED.
        DrainEventFd(m_WakeFd);
    }
    m_Fd = fd;
    if (m_OpenTimeouts)
        m_Timeouts = *m_OpenTimeouts;
    // Cleared under the lock together with the new m_Fd. After a failed Open it stays set, but
    // callers get EBADF because m_Fd is tested first.
    m_Closing.store(false);
    return true;
}

bool OverlappedSerialPort::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Fd >= 0;
}

// Starts from the device's current settings, so flags outside the line settings survive. TCSANOW
// applies the change at once, without waiting for queued output to be sent.
bool OverlappedSerialPort::Configure(uint32_t baudRate, uint8_t byteSize, uint8_t parity, uint8_t stopBits) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Fd < 0) {
        errno = EBADF;
        return false;
    }
    termios tio{};
    if (::tcgetattr(m_Fd, &tio) != 0)
        return false;
    if (!ApplyLineSettings(tio, baudRate, byteSize, parity, stopBits)) {
        errno = EINVAL;
        return false;
    }
    return ::tcsetattr(m_Fd, TCSANOW, &tio) == 0;
}

bool OverlappedSerialPort::SetTimeouts(uint32_t readInterval, uint32_t readTotalMultiplier,
                                       uint32_t readTotalConstant, uint32_t writeTotalMultiplier,
                                       uint32_t writeTotalConstant) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Fd < 0) {
        errno = EBADF;
        return false;
    }
    m_Timeouts = SerialTimeouts{readInterval, readTotalMultiplier, readTotalConstant, writeTotalMultiplier,
                                writeTotalConstant};
    return true;
}

SerialTimeouts OverlappedSerialPort::GetTimeouts() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Timeouts;
}

bool OverlappedSerialPort::Purge(uint32_t flags) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Fd < 0) {
        errno = EBADF;
        return false;
    }
    const bool input = (flags & kPurgeRxClear) != 0;
    const bool output = (flags & kPurgeTxClear) != 0;
    if (input && output)
        return ::tcflush(m_Fd, TCIOFLUSH) == 0;
    if (input)
        return ::tcflush(m_Fd, TCIFLUSH) == 0;
    if (output)
        return ::tcflush(m_Fd, TCOFLUSH) == 0;
    // With neither flag set nothing is discarded and the call still succeeds; other bits are
    // ignored.
    return true;
}

void OverlappedSerialPort::Close() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Set before the wake-up, so a woken call finds it, and under the lock, so no new operation
    // can start after it.
    m_Closing.store(true);
    if (m_WakeFd >= 0) {
        const uint64_t one = 1;
        (void)!::write(m_WakeFd, &one, sizeof one);
    }
    // The wait releases the mutex, which ~Operation needs to count down. A read blocked without a
    // deadline wakes, returns ECANCELED, takes m_Active from 1 to 0, and only then is the
    // descriptor closed.
    m_Idle.wait(lock, [this] { return m_Active == 0; });
    if (m_Fd >= 0) {
        ::ioctl(m_Fd, TIOCNXCL);
        ::close(m_Fd);
        // Marks the port closed, so a second Close skips the device.
        m_Fd = -1;
    }
}

bool OverlappedSerialPort::Write(const uint8_t* bytes, uint32_t length, uint32_t* written,
                                 uint32_t timeoutMs) {
    if (written != nullptr)
        *written = 0;
    Operation op(*this);
    if (!op.Started())
        return false;
    if (bytes == nullptr || length == 0) {
        errno = EINVAL;
        return false;
    }

    const auto start = Clock::now();
    // Both deadlines count from `start`, so time spent in partial transfers is included. The
    // caller's wait fails the write, the port's own time-out ends it as a success.
    const Deadline waitDeadline = timeoutMs == kMaxDword ? Deadline() : DeadlineAfter(start, timeoutMs);
    const SerialTimeouts& t = op.Timeouts();
    Deadline portDeadline;
    if (t.WriteTotalMultiplier != 0 || t.WriteTotalConstant != 0) {
        // With kReturnAtOnceTimeouts this is 0 * length + 500, so 500 ms for any length.
        portDeadline = DeadlineAfter(
            start, static_cast<uint64_t>(t.WriteTotalMultiplier) * length + t.WriteTotalConstant);
    }

    uint32_t done = 0;
    auto result = [&](bool ok, int error) {
        if (written != nullptr)
            *written = done;
        if (!ok)
            errno = error;
        return ok;
    };
    for (;;) {
        // Tested on every round: while the device keeps taking bytes the loop never reaches Wait,
        // and Close would be held up until the end.
        if (op.Closing())
            return result(false, ECANCELED);
        const ssize_t n = ::write(op.Fd(), bytes + done, length - done);
        if (n > 0) {
            // Of 100 bytes the device may take 64; the next round offers the remaining 36 from
            // bytes + 64.
            done += static_cast<uint32_t>(n);
            if (done == length)
                return result(true, 0);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return result(false, errno);

        const auto now = Clock::now();
        // The port's time-out is tested first, so when both have run out the write succeeds with a
        // partial count.
        if (Passed(portDeadline, now))
            return result(true, 0);
        if (Passed(waitDeadline, now))
            return result(false, ETIMEDOUT);
        const int revents = op.Wait(POLLOUT, Earliest(waitDeadline, portDeadline));
        if (revents < 0)
            return result(false, errno);
        // When POLLOUT is set too, the loop goes round and lets write report the device's own
        // error.
        if ((revents & POLLOUT) == 0 && (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return result(false, EIO);
        }
    }
}

bool OverlappedSerialPort::Read(uint8_t* buffer, uint32_t size, uint32_t* count, uint32_t timeoutMs) {
    if (count != nullptr)
        *count = 0;
    Operation op(*this);
    if (!op.Started())
        return false;
    if (buffer == nullptr || size == 0) {
        errno = EINVAL;
        return false;
    }

    const auto start = Clock::now();
    const Deadline waitDeadline = timeoutMs == kMaxDword ? Deadline() : DeadlineAfter(start, timeoutMs);
    const ReadPlan plan = PlanRead(op.Timeouts(), size);
    const Deadline totalDeadline = plan.totalMs ? DeadlineAfter(start, *plan.totalMs) : Deadline();
    // Stays empty until the first bytes arrive, so the interval time-out cannot end a read that
    // has received nothing.
    Deadline intervalDeadline;

    uint32_t got = 0;
    auto success = [&] {
        if (count != nullptr)
            *count = got;
        return true;
    };
    // Bytes already taken from the device go to the caller whatever ended
    // the read; only an empty read reports the failure.
    auto failure = [&](int error) {
        if (got > 0)
            return success();
        errno = error;
        return false;
    };

    for (;;) {
        if (op.Closing()) {
            errno = ECANCELED;
            return false;
        }
        const ssize_t n = ::read(op.Fd(), buffer + got, size - got);
        if (n > 0) {
            got += static_cast<uint32_t>(n);
            if (got == size || plan.atOnce || plan.anyByte)
                return success();
            // Restarted after every chunk: with 20 ms, bytes arriving 15 ms apart keep the read
            // going until the buffer is full or the total time-out ends it.
            if (plan.intervalMs)
                intervalDeadline = DeadlineAfter(Clock::now(), *plan.intervalMs);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return failure(errno);

        // Nothing there now (a read of 0 on a terminal that has hung up
        // looks the same; the wait below tells them apart).
        const auto now = Clock::now();
        Deadline deadline;
        if (plan.atOnce) {
            // A deadline of now makes Wait poll once with timeout 0: it still notices a hang-up,
            // or bytes that came just after the empty read, but does not block.
            deadline = now;
        } else {
            const Deadline portDeadline = Earliest(totalDeadline, intervalDeadline);
            // The port's own time-outs end the read as a success, even with 0 bytes, and take
            // precedence over the caller's wait.
            if (Passed(portDeadline, now))
                return success();
            if (Passed(waitDeadline, now))
                return failure(ETIMEDOUT);
            deadline = Earliest(waitDeadline, portDeadline);
        }
        const int revents = op.Wait(POLLIN, deadline);
        if (revents < 0) {
            if (errno == ECANCELED)
                return false;  // closed under the read
            return failure(errno);
        }
        // A terminal that has hung up reads empty for ever while it polls
        // readable: after an empty read, a hang-up is the end of the device.
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return failure(EIO);
        if ((revents & POLLIN) != 0)
            continue;
        // Nothing was reported by the single poll, so the read ends with 0 bytes. In the other
        // modes the loop goes round and tests the deadlines again.
        if (plan.atOnce)
            return success();
    }
}

bool OverlappedSerialPort::WaitForInput(uint32_t timeoutMs) {
    Operation op(*this);
    if (!op.Started())
        return false;
    const Deadline deadline = timeoutMs == kMaxDword ? Deadline() : DeadlineAfter(Clock::now(), timeoutMs);
    for (;;) {
        const int revents = op.Wait(POLLIN, deadline);
        if (revents < 0)
            return false;
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            // Input that came before the hang-up is still the caller's.
            int pending = 0;
            // FIONREAD gives the number of bytes waiting in the input queue without taking them.
            if (::ioctl(op.Fd(), FIONREAD, &pending) == 0 && pending > 0)
                return true;
            errno = EIO;
            return false;
        }
        if ((revents & POLLIN) != 0)
            return true;
        // Reached when poll reported nothing. A timeoutMs of 0 therefore polls once and then fails
        // with ETIMEDOUT; a wait that ended early goes round again.
        if (Passed(deadline, Clock::now())) {
            errno = ETIMEDOUT;
            return false;
        }
    }
}

}  // namespace common
