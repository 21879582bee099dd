/*
 * Opens a pseudo-terminal pair, makes the slave raw and lets a test play the far end of a serial
 * line through the master. Setup trouble is recorded as a gtest failure without throwing: the
 * object still exists, with the slave at -1, so Valid() is false. Reads and waits run against a
 * steady-clock deadline.
 */
#include "tests/support/PtyPair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

namespace testsupport {

PtyPair::PtyPair() {
    m_Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_Master < 0 || ::grantpt(m_Master) != 0 || ::unlockpt(m_Master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return;
    }
    char name[128] = {};
    if (::ptsname_r(m_Master, name, sizeof name) != 0) {
        ADD_FAILURE() << "no slave name";
        return;
    }
    m_SlavePath = name;
    m_Slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_Slave < 0) {
        ADD_FAILURE() << "cannot open " << name;
        return;
    }
    // The mode belongs to the terminal, not to this descriptor, so it also holds for whoever opens
    // the slave path later.
    termios tio{};
    ::tcgetattr(m_Slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_Slave, TCSANOW, &tio);
}

PtyPair::~PtyPair() {
    if (m_Slave >= 0)
        ::close(m_Slave);
    if (m_Master >= 0)
        ::close(m_Master);
}

// From here the caller must close the descriptor; Master() gives -1 and the destructor skips it.
int PtyPair::ReleaseMaster() {
    const int fd = m_Master;
    m_Master = -1;
    return fd;
}

void PtyPair::CloseMaster() {
    if (m_Master >= 0)
        ::close(m_Master);
    m_Master = -1;
}

void PtyPair::WriteMaster(const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    // One write may take only part: if 100 of 300 bytes go, the next call starts at byte 100.
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_Master, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ADD_FAILURE() << "write to the pty master failed";
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::vector<uint8_t> PtyPair::ReadMaster(std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is cut to whole milliseconds, so 0.6 ms counts as over. The caller then
        // gets the bytes read so far.
        if (left.count() <= 0)
            break;
        pollfd pfd{m_Master, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above ends the
        // loop.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        // A hang-up with no data left would make poll return at once each time.
        if ((pfd.revents & POLLIN) == 0)
            break;
        uint8_t chunk[4096];
        // Capped at what is still wanted, so that later bytes stay for the next call: for 5000, at
        // most 4096 and then 904.
        const ssize_t n = ::read(m_Master, chunk, std::min(sizeof chunk, count - bytes.size()));
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

int PtyPair::SlaveInputPending() const {
    int pending = 0;
    if (::ioctl(m_Slave, TIOCINQ, &pending) != 0)
        return -1;
    return pending;
}

bool PtyPair::WaitSlaveInput(int count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A failed query gives -1, which is below a count of 0 or more, so it is retried until the
    // deadline.
    while (SlaveInputPending() < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport
