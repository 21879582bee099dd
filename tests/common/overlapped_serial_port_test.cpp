// The serial port with Windows-style time-outs, driven over a pseudo-terminal:
// the port opens the slave, the test plays the far end on the master.

#include <gtest/gtest.h>

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/OverlappedSerialPort.h"
#include "tests/support/PtyPair.h"
#include "tests/support/TestHome.h"

namespace {

using common::kMaxDword;
using common::OverlappedSerialPort;
using common::SerialTimeouts;
using testsupport::PtyPair;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set. The cast drops fractions, so the
// result may be just under the real time.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class SerialPortTest : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works on a pty that
    // was not created.
    void SetUp() override { ASSERT_TRUE(pty.Valid()); }
    bool OpenDefault() {
        return port.Open(pty.SlavePath(), 115200, 8, common::kNoParity, common::kOneStopBit);
    }
    // ASSERT_TRUE needs a function that returns void. A failure leaves only this helper; the
    // calling test carries on.
    void SetTimeouts(const SerialTimeouts& t) {
        ASSERT_TRUE(port.SetTimeouts(t.ReadInterval, t.ReadTotalMultiplier, t.ReadTotalConstant,
                                     t.WriteTotalMultiplier, t.WriteTotalConstant));
    }
    // Terminal settings belong to the device, not to a descriptor, so the test's own slave
    // descriptor shows what the port has set.
    termios SlaveSettings() {
        termios tio{};
        EXPECT_EQ(::tcgetattr(pty.Slave(), &tio), 0);
        return tio;
    }

    PtyPair pty;
    // Declared after pty and so destroyed before it: the port closes while the terminal still
    // exists.
    OverlappedSerialPort port;
};

// A name that contains a slash is kept as it is, even a relative one. Empty and overlong names,
// such as 261 characters, give an empty path.
TEST(SerialPortPath, BareNamesAreTakenUnderDev) {
    EXPECT_EQ(OverlappedSerialPort::DevicePath("ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(OverlappedSerialPort::DevicePath("/dev/pts/7"), "/dev/pts/7");
    EXPECT_EQ(OverlappedSerialPort::DevicePath("./ttyS0"), "./ttyS0");
    EXPECT_EQ(OverlappedSerialPort::DevicePath(""), "");
    EXPECT_EQ(OverlappedSerialPort::DevicePath(std::string(261, 'x')), "");
}

TEST(SerialPortOpen, OnlyTerminalsAreOpened) {
    testsupport::TestHome home;
    const auto regular = home.Base() / "not-a-port";
    testsupport::WriteFileText(regular, "data");
    // ENOTTY is expected for whatever exists but is no terminal. That includes the folder,
    // although open() for writing would report EISDIR for it.
    struct Case {
        std::string name;
        int error;
    } cases[] = {
        {regular.string(), ENOTTY},
        {"/dev/null", ENOTTY},
        {"null", ENOTTY},  // a bare name: /dev/null
        {home.Base().string(), ENOTTY},
        {"no-such-port-here", ENOENT},  // the missing-file code 2 that callers log
        {"", ENOENT},
    };
    for (const auto& c : cases) {
        OverlappedSerialPort port;
        // Cleared first, so that a code left by the previous case cannot pass for this one.
        errno = 0;
        EXPECT_FALSE(port.Open(c.name, 115200, 8, 0, 0)) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
        EXPECT_FALSE(port.IsOpen()) << c.name;
    }
    // A refused open must neither truncate the file nor write to it.
    EXPECT_EQ(testsupport::ReadFileText(regular), "data");

    // A bare name that is a terminal opens.
    OverlappedSerialPort ptmx;
    EXPECT_TRUE(ptmx.Open("ptmx", 115200, 8, 0, 0));
}

TEST(SerialLineSettings, MapToTermios) {
    // termios has no flag of its own for 1.5 stop bits, so they map to CSTOPB, here with 5 data
    // bits. Mark and space parity both use CMSPAR: with PARODD the bit is fixed at 1, without it
    // at 0.
    struct Case {
        uint32_t baud;
        uint8_t bits, parity, stop;
        speed_t speed;
        tcflag_t size, parityFlags, stopFlag;
    } cases[] = {
        {115200, 8, common::kNoParity, common::kOneStopBit, B115200, CS8, 0, 0},
        {9600, 7, common::kEvenParity, common::kTwoStopBits, B9600, CS7, PARENB, CSTOPB},
        {57600, 8, common::kOddParity, common::kOneStopBit, B57600, CS8, PARENB | PARODD, 0},
        {19200, 5, common::kNoParity, common::kOne5StopBits, B19200, CS5, 0, CSTOPB},
        {38400, 8, common::kMarkParity, common::kOneStopBit, B38400, CS8, PARENB | PARODD | CMSPAR, 0},
        {4800, 6, common::kSpaceParity, common::kOneStopBit, B4800, CS6, PARENB | CMSPAR, 0},
        {230400, 8, common::kNoParity, common::kOneStopBit, B230400, CS8, 0, 0},
        {921600, 8, common::kNoParity, common::kOneStopBit, B921600, CS8, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        termios tio{};
        // Settings the mapping must clear, and one it must keep.
        tio.c_cflag = CS5 | PARENB | PARODD | CMSPAR | CSTOPB | CLOCAL;
        ASSERT_TRUE(common::ApplyLineSettings(tio, c.baud, c.bits, c.parity, c.stop));
        EXPECT_EQ(::cfgetospeed(&tio), c.speed);
        EXPECT_EQ(::cfgetispeed(&tio), c.speed);
        EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
        // The whole mask is compared, so a parity flag left over from the starting value fails the
        // case just as a missing one does.
        EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), c.parityFlags);
        EXPECT_EQ(tio.c_cflag & CSTOPB, c.stopFlag);
        // CLOCAL is not part of the line settings and must survive.
        EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    }
}

TEST(SerialLineSettings, UnsupportedValuesAreRefusedAndChangeNothing) {
    struct Case {
        uint32_t baud;
        uint8_t bits, parity, stop;
    } cases[] = {
        {12345, 8, 0, 0},  // not a rate a port has
        {0, 8, 0, 0},     {9600, 9, 0, 0},
        {9600, 4, 0, 0},  {9600, 8, 5, 0},
        {9600, 8, 0, 3},  {9600, 8, 0, common::kOne5StopBits},  // 1.5 stop bits only with 5 data bits
    };
    for (const auto& c : cases) {
        // The unary plus turns uint8_t into int, which prints as a number and not as a character.
        SCOPED_TRACE(testing::Message() << c.baud << " " << +c.bits << " " << +c.parity << " " << +c.stop);
        termios tio{};
        ::cfsetospeed(&tio, B1200);
        ::cfsetispeed(&tio, B1200);
        // The starting values are distinctive, so a partial change becomes visible. For {9600, 9}
        // the rate is valid and only the bits are wrong, yet 9600 must not be left in the
        // structure.
        tio.c_cflag |= CS7 | PARENB;
        const termios before = tio;
        EXPECT_FALSE(common::ApplyLineSettings(tio, c.baud, c.bits, c.parity, c.stop));
        EXPECT_EQ(std::memcmp(&tio, &before, sizeof tio), 0);

        // The same values through Open have to fail with EINVAL and leave the port closed, even
        // though the terminal itself could be opened.
        PtyPair pty;
        OverlappedSerialPort port;
        errno = 0;
        EXPECT_FALSE(port.Open(pty.SlavePath(), c.baud, c.bits, c.parity, c.stop));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(port.IsOpen());
    }
}

// A pty keeps the speed and the stop bits (it forces 8 bits without parity),
// and the raw mode.
TEST_F(SerialPortTest, OpenAndConfigureSetTheTerminal) {
    ASSERT_TRUE(port.Open(pty.SlavePath(), 9600, 8, common::kNoParity, common::kTwoStopBits));
    termios tio = SlaveSettings();
    EXPECT_EQ(::cfgetospeed(&tio), B9600);
    EXPECT_EQ(tio.c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB));
    // Raw: no line editing, echo, signals or character translation.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u);

    // A refused Configure keeps the port open with its old speed.
    EXPECT_FALSE(port.Configure(12345, 8, 0, 0));
    tio = SlaveSettings();
    EXPECT_EQ(::cfgetospeed(&tio), B9600);

    EXPECT_TRUE(port.Configure(115200, 8, common::kNoParity, common::kOneStopBit));
    tio = SlaveSettings();
    EXPECT_EQ(::cfgetospeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(tio.c_lflag & ICANON, 0u);  // the rest stays as it was
}

TEST_F(SerialPortTest, EveryByteValuePassesUnchangedBothWays) {
    ASSERT_TRUE(OpenDefault());
    // The read ends when 256 bytes are in or after 2000 ms. The caller's wait of 3000 ms is
    // longer, so it does not decide the outcome.
    SetTimeouts({0, 0, 2000, 0, 0});
    // The values include those that a terminal in line mode acts on: 0x03 interrupts, 0x04 ends
    // the input, 0x0D becomes 0x0A, and 0x11 and 0x13 control the flow. One raw flag missing would
    // lose or change bytes.
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<uint8_t>(i);

    pty.WriteMaster(all);
    Bytes got(256);
    uint32_t count = 0;
    ASSERT_TRUE(port.Read(got.data(), 256, &count, 3000));
    EXPECT_EQ(count, 256u);
    EXPECT_EQ(got, all);

    uint32_t written = 0;
    ASSERT_TRUE(port.Write(all.data(), 256, &written, 1000));
    EXPECT_EQ(written, 256u);
    EXPECT_EQ(pty.ReadMaster(256, 2s), all);
}

// How the five time-outs end a read, measured loosely.
TEST_F(SerialPortTest, ReadTimeoutsBehaveAsWindowsDefinesThem) {
    // The time counts from the start of the read. 0 ms means the bytes are written and waited for
    // before the read begins.
    struct Arrival {
        std::chrono::milliseconds at;
        Bytes bytes;
    };
    struct Case {
        const char* name;
        // In order: read interval, read multiplier, read constant, write multiplier, write
        // constant. The total read limit is multiplier x size + constant, so {0, 20, 100} with 10
        // bytes gives 300 ms. The interval restarts with each arrival: with 150 ms and bytes at
        // 50, 150 and 250 ms the read ends at 400 ms.
        SerialTimeouts timeouts;
        std::vector<Arrival> arrivals;
        uint32_t size;
        // In the last three cases this wait runs out first. The read then fails with ETIMEDOUT if
        // nothing came, but succeeds with the partial count if something did.
        uint32_t wait;  // the caller's wait
        bool ok;
        uint32_t count;
        int error;        // when !ok
        long long endMs;  // when the read should end
    } cases[] = {
        {"at once, nothing there", {kMaxDword, 0, 0, 0, 0}, {}, 16, 2000, true, 0, 0, 0},
        {"at once, takes what is there",
         {kMaxDword, 0, 0, 0, 0},
         {{0ms, {1, 2, 3}}},
         16,
         2000,
         true,
         3,
         0,
         0},
        {"at least one byte, none comes", {kMaxDword, kMaxDword, 300, 0, 0}, {}, 16, 5000, true, 0, 0, 300},
        {"at least one byte, one comes",
         {kMaxDword, kMaxDword, 2000, 0, 0},
         {{150ms, {7}}, {800ms, {8}}},
         16,
         5000,
         true,
         1,
         0,
         150},
        {"total constant only, nothing", {0, 0, 300, 0, 0}, {}, 16, 5000, true, 0, 0, 300},
        {"total constant only, some", {0, 0, 400, 0, 0}, {{50ms, {1, 2}}}, 16, 5000, true, 2, 0, 400},
        {"total multiplier x size + constant", {0, 20, 100, 0, 0}, {}, 10, 5000, true, 0, 0, 300},
        {"buffer full ends the read", {0, 0, 2000, 0, 0}, {{50ms, {1, 2, 3, 4}}}, 4, 5000, true, 4, 0, 50},
        {"interval after the last byte", {100, 0, 0, 0, 0}, {{50ms, {1, 2, 3}}}, 16, 5000, true, 3, 0, 150},
        {"interval keeps going while bytes come",
         {150, 0, 0, 0, 0},
         {{50ms, {1}}, {150ms, {2}}, {250ms, {3}}},
         16,
         5000,
         true,
         3,
         0,
         400},
        {"interval waits for the first byte; the caller's wait ends it",
         {100, 0, 0, 0, 0},
         {},
         16,
         300,
         false,
         0,
         ETIMEDOUT,
         300},
        {"no time-outs, caller's wait runs out empty", {0, 0, 0, 0, 0}, {}, 4, 300, false, 0, ETIMEDOUT, 300},
        {"no time-outs, caller's wait keeps what came",
         {0, 0, 0, 0, 0},
         {{50ms, {9, 9}}},
         4,
         300,
         true,
         2,
         0,
         300},
    };
    ASSERT_TRUE(OpenDefault());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A byte may arrive after its read has ended, like the one at 800 ms in a case that ends
        // at 150 ms. It has to be removed before the next case.
        ASSERT_TRUE(port.Purge(common::kPurgeRxClear));
        SetTimeouts(c.timeouts);
        // Data that is there before the read starts.
        for (const auto& a : c.arrivals) {
            if (a.at == 0ms)
                pty.WriteMaster(a.bytes);
        }
        if (!c.arrivals.empty() && c.arrivals.front().at == 0ms) {
            // Bytes written to the master may reach the slave's queue a moment later. Without this
            // wait, a read that returns at once could find nothing.
            ASSERT_TRUE(pty.WaitSlaveInput(static_cast<int>(c.arrivals.front().bytes.size()), 2s));
        }
        // Reader and feeder share this start time, and the feeder sleeps until absolute points, so
        // delays do not add up.
        const auto start = Clock::now();
        std::thread feeder([&] {
            for (const auto& a : c.arrivals) {
                if (a.at == 0ms)
                    continue;
                std::this_thread::sleep_until(start + a.at);
                pty.WriteMaster(a.bytes);
            }
        });
        Bytes buffer(c.size);
        // Not 0, so that the cases expecting 0 prove that Read writes the count.
        uint32_t count = 99;
        errno = 0;
        const bool ok = port.Read(buffer.data(), c.size, &count, c.wait);
        // Saved right after the read, before other calls can overwrite errno.
        const int error = errno;
        const long long elapsed = MsSince(start);
        // The elapsed time is taken before the join, because the feeder may still have bytes to
        // send. The join must come before the next case, since the thread uses c and the pty by
        // reference.
        feeder.join();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(count, c.count);
        if (!c.ok) {
            EXPECT_EQ(error, c.error);
        }
        // The lower limit allows for rounding of the timers, the wider upper one for a busy
        // machine.
        EXPECT_GE(elapsed, c.endMs - 30);
        EXPECT_LT(elapsed, c.endMs + 700);
    }
}

TEST_F(SerialPortTest, WriteTimeouts) {
    ASSERT_TRUE(OpenDefault());
    // Nobody reads the master, so the line fills up and a large write stalls.
    const Bytes big(1 << 20, 0x5A);

    // The port's write time-out ends the write as a success with what went.
    SetTimeouts({0, 0, 0, 0, 200});
    uint32_t written = 0;
    auto start = Clock::now();
    // The port's 200 ms end the write long before the caller's 5000 ms. This counts as a success,
    // so callers have to compare the written count with the size.
    EXPECT_TRUE(port.Write(big.data(), static_cast<uint32_t>(big.size()), &written, 5000));
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    EXPECT_GE(MsSince(start), 170);
    EXPECT_LT(MsSince(start), 1500);

    // Without one, the caller's wait ends it as a failure.
    SetTimeouts({0, 0, 0, 0, 0});
    errno = 0;
    start = Clock::now();
    // The line is still full from the first write, so this one stalls from the start and runs into
    // the caller's 200 ms.
    EXPECT_FALSE(port.Write(big.data(), static_cast<uint32_t>(big.size()), &written, 200));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(MsSince(start), 170);
    EXPECT_LT(MsSince(start), 1500);
}

TEST_F(SerialPortTest, CloseWakesPendingReadAtOnceAndReopenWorks) {
    ASSERT_TRUE(OpenDefault());
    SetTimeouts({0, 0, 0, 0, 0});  // a read waits for a full buffer
    // These start with the opposite of the expected results, so a thread that never gets to its
    // assignment fails the checks.
    bool readOk = true;
    int readError = 0;
    bool waitOk = true;
    int waitError = 0;
    Clock::time_point readEnd, waitEnd;
    std::thread reader([&] {
        uint8_t buffer[16];
        // The count pointer may be null. The wait is so long that in practice only Close can end
        // the read.
        readOk = port.Read(buffer, sizeof buffer, nullptr, kMaxDword);
        // errno is separate for each thread, so it has to be saved here and not after the join.
        readError = errno;
        readEnd = Clock::now();
    });
    std::thread waiter([&] {
        waitOk = port.WaitForInput(kMaxDword);
        waitError = errno;
        waitEnd = Clock::now();
    });
    // Gives both threads time to block. Otherwise Close could come first, and the calls would meet
    // a closed port instead of being woken.
    std::this_thread::sleep_for(200ms);
    const auto closeStart = Clock::now();
    // One Close has to wake both the reader and the waiter, and must itself return promptly.
    port.Close();
    const auto closeEnd = Clock::now();
    // The results are plain variables, so they may be read only after both threads have been
    // joined.
    reader.join();
    waiter.join();
    EXPECT_FALSE(readOk);
    EXPECT_EQ(readError, ECANCELED);
    EXPECT_FALSE(waitOk);
    EXPECT_EQ(waitError, ECANCELED);
    EXPECT_LT(closeEnd - closeStart, 500ms);
    EXPECT_LT(readEnd - closeStart, 500ms);
    EXPECT_LT(waitEnd - closeStart, 500ms);
    EXPECT_FALSE(port.IsOpen());

    // Closed: refused, count 0.
    uint8_t byte = 1;
    uint32_t count = 7;
    EXPECT_FALSE(port.Write(&byte, 1, &count, 100));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(port.Read(&byte, 1, &count, 100));
    EXPECT_EQ(count, 0u);

    // The wake-up of the close must not end the reads of the next opening.
    ASSERT_TRUE(OpenDefault());
    SetTimeouts({0, 0, 0, 0, 0});
    errno = 0;
    const auto start = Clock::now();
    // A wake-up left over from the close would end this read at once with ECANCELED. It must last
    // its full 200 ms instead.
    EXPECT_FALSE(port.Read(&byte, 1, &count, 200));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(MsSince(start), 170);
    // After that time-out the port still works: a byte sent now arrives in the next read.
    pty.WriteMaster({0x42});
    EXPECT_TRUE(port.Read(&byte, 1, &count, 2000));
    EXPECT_EQ(byte, 0x42);
}

TEST_F(SerialPortTest, ASecondOpenIsRefusedWhileThePortIsHeld) {
    // Also for a privileged process, which the terminal's own exclusive
    // mode lets through.
    ASSERT_TRUE(OpenDefault());
    OverlappedSerialPort second;
    errno = 0;
    EXPECT_FALSE(second.Open(pty.SlavePath(), 115200, 8, common::kNoParity, common::kOneStopBit));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_FALSE(second.IsOpen());
    // The holder is untouched by the refused open.
    ASSERT_EQ(::write(pty.Master(), "x", 1), 1);
    uint8_t byte = 0;
    uint32_t got = 0;
    EXPECT_TRUE(port.Read(&byte, 1, &got, 5000));
    EXPECT_EQ(got, 1u);
    port.Close();
    // Closing the first port releases the hold, so the same object that was refused can now open
    // the terminal.
    EXPECT_TRUE(second.Open(pty.SlavePath(), 115200, 8, common::kNoParity, common::kOneStopBit));
}

TEST_F(SerialPortTest, RefusesMissingBuffersAndClosedPorts) {
    uint8_t byte = 0;
    uint32_t count = 5;
    errno = 0;
    // The port has never been opened here. The call fails with EBADF and still sets the count to
    // 0.
    EXPECT_FALSE(port.Read(&byte, 1, &count, 10));
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(port.SetTimeouts(1, 2, 3, 4, 5));
    EXPECT_FALSE(port.Purge(common::kPurgeRxClear));
    EXPECT_FALSE(port.Configure(9600, 8, 0, 0));

    ASSERT_TRUE(OpenDefault());
    // Each entry breaks one precondition: a null buffer with a length, and a valid buffer with
    // length 0.
    const struct {
        const uint8_t* bytes;
        uint32_t length;
    } bad[] = {{nullptr, 1}, {&byte, 0}};
    for (const auto& b : bad) {
        count = 5;
        errno = 0;
        EXPECT_FALSE(port.Write(b.bytes, b.length, &count, 10));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(count, 0u);
        errno = 0;
        // Read takes a writable pointer. The cast is allowed because byte itself is not const, and
        // the call is refused before anything is stored.
        EXPECT_FALSE(port.Read(const_cast<uint8_t*>(b.bytes), b.length, &count, 10));
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_F(SerialPortTest, PurgeDiscardsWaitingInput) {
    ASSERT_TRUE(OpenDefault());
    // An interval of kMaxDword with both totals at 0 makes a read return at once with what is
    // queued, so a count of 0 later means an empty queue.
    SetTimeouts({kMaxDword, 0, 0, 0, 0});
    pty.WriteMaster({1, 2, 3, 4, 5});
    // The bytes must be in the slave's queue before the purge, or they could arrive after it and
    // be read.
    ASSERT_TRUE(pty.WaitSlaveInput(5, 2s));
    EXPECT_TRUE(port.Purge(common::kPurgeRxClear));
    uint8_t buffer[8];
    uint32_t count = 9;
    EXPECT_TRUE(port.Read(buffer, sizeof buffer, &count, 100));
    EXPECT_EQ(count, 0u);
}

TEST_F(SerialPortTest, PeerHangUpFailsReadsAndWaits) {
    ASSERT_TRUE(OpenDefault());
    // These time-outs normally turn an empty queue into a success with count 0. A hang-up must
    // fail all the same, so a caller can tell a lost peer from a quiet line.
    SetTimeouts({kMaxDword, 0, 0, 0, 0});
    pty.CloseMaster();
    errno = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(port.WaitForInput(5000));
    EXPECT_EQ(errno, EIO);
    // The hang-up ends the wait well before its 5000 ms.
    EXPECT_LT(MsSince(start), 1000);
    uint8_t buffer[8];
    uint32_t count = 0;
    errno = 0;
    EXPECT_FALSE(port.Read(buffer, sizeof buffer, &count, 1000));
    EXPECT_EQ(errno, EIO);
}

}  // namespace
