// The serial transport over a pseudo-terminal: the transport opens the slave
// path as its serial device; the box simulator (or the test by hand) serves
// the master.

#include <gtest/gtest.h>

#include <termios.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "Vantrel/SerialPortDeviceIo.h"
#include "tests/support/LogReader.h"
#include "tests/support/ByteRecorder.h"
#include "tests/support/ProcessProbes.h"
#include "tests/support/PtyPair.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Frame.h"

namespace {

using namespace pelloran32;
using namespace std::chrono_literals;
using testsupport::PtyPair;
using Bytes = std::vector<uint8_t>;

// Frames from the frame codec's documentation: a 21 14 request with sequence
// 1, its 61 14 reply, and a 21 33 request with sequence 5.
const Bytes kBootStatusRequest = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x14, 0x3F};
// The last byte is the XOR of all bytes after 55 AA: F8^F0^00^03^01^61^14 gives 7F. Compared with
// the request, the two address bytes are swapped, the sequence byte is kept and the command is
// raised by 0x40.
const Bytes kBootStatusReply = {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7F};
// The length 00 03 counts the sequence, command and subcommand bytes. Sequence 5 differs from the
// first request's 1, so a repeated old reply cannot pass for this one's.
const Bytes kSerialInfoRequest = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x05, 0x21, 0x33, 0x1C};

// Bytes from the transport go straight into the recorder; tests wait with WaitForBytes and then
// empty it with Take.
class RecordingOwner : public INioCallback, public testsupport::ByteRecorder {
public:
    void OnReceive(const uint8_t* bytes, uint16_t count) override { Record(bytes, count); }
};

// The log lines, as the console copy shows them.
class LogCapture {
public:
    // GoogleTest allows only one stderr capture at a time, so two of these objects must not be
    // alive together.
    LogCapture() {
        ConsoleOutput.store(true);
        testing::internal::CaptureStderr();
    }
    // A failed ASSERT can leave a test before Text is called. The capture is ended here then, or
    // the next one could not start.
    ~LogCapture() {
        if (!m_Done)
            testing::internal::GetCapturedStderr();
    }
    // This ends the capture, so it may be called once per object, and nothing logged later is
    // seen.
    std::string Text() {
        m_Done = true;
        return testing::internal::GetCapturedStderr();
    }
    // This uses up the capture through Text, so a test calls either Text or Count, and only once.
    size_t Count(const std::string& text) {
        const std::string all = Text();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }

private:
    bool m_Done = false;
};

using testsupport::WaitUntil;

class SerialTransportTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Valid());
        io.SetName(pty.SlavePath().c_str());
    }

    testsupport::TestHome home;
    PtyPair pty;
    RecordingOwner owner;
    // Declared last, so it is destroyed first, while the owner it reports to and the pty still
    // exist.
    SerialPortDeviceIo io{&owner};
};

TEST_F(SerialTransportTest, ExchangesFramesWithTheBoxAcrossCloseAndReopen) {
    boxsim::BoxSimulator::Options options;
    // The simulator opens no listeners of its own and serves just the descriptor handed to it.
    options.listen = false;
    boxsim::BoxSimulator box(options);
    ASSERT_TRUE(box.Start());
    // Answers without data, as the documented 61 14 reply.
    box.SetDefaultHandler(
        [](const boxsim::Frame& request) { return std::vector<boxsim::Frame>{boxsim::Reply(request)}; });
    ASSERT_TRUE(box.ServeFd(pty.ReleaseMaster()));

    LogCapture log;
    ASSERT_TRUE(io.Open());
    EXPECT_TRUE(io.IsOpen());
    EXPECT_EQ(io.Write(kBootStatusRequest.data(), static_cast<int32_t>(kBootStatusRequest.size())),
              static_cast<int32_t>(kBootStatusRequest.size()));
    ASSERT_TRUE(owner.WaitForBytes(kBootStatusReply.size(), 3s));
    EXPECT_EQ(owner.Take(), kBootStatusReply);

    EXPECT_TRUE(io.Close());
    EXPECT_FALSE(io.IsOpen());

    // The same object opens again with the name given in SetUp, which shows that a close leaves it
    // reusable.
    ASSERT_TRUE(io.Open());
    ASSERT_EQ(io.Write(kSerialInfoRequest.data(), static_cast<int32_t>(kSerialInfoRequest.size())),
              static_cast<int32_t>(kSerialInfoRequest.size()));
    // Ten bytes is a whole frame without data: two start bytes, two addresses, two length bytes,
    // three bytes of content and the checksum.
    ASSERT_TRUE(owner.WaitForBytes(10, 3s));
    const Bytes reply = owner.Take();
    ASSERT_GE(reply.size(), 10u);
    // Index 6 holds the sequence byte, which must echo the request's 5; the next two are the
    // command 21 raised to 61 and the subcommand 33.
    EXPECT_EQ(reply[6], 0x05);
    EXPECT_EQ(reply[7], 0x61);
    EXPECT_EQ(reply[8], 0x33);
    io.Close();

    ASSERT_TRUE(box.WaitForFrames(2, 2s));
    const auto frames = box.Received();
    ASSERT_EQ(frames.size(), 2u);
    // Encoding the received frames again must give the exact bytes written, in the order they were
    // sent.
    EXPECT_EQ(boxsim::Encode(frames[0]), kBootStatusRequest);
    EXPECT_EQ(boxsim::Encode(frames[1]), kSerialInfoRequest);

    const std::string port = pty.SlavePath();
    // The text can be taken only once, so it is kept here and searched by the local lambda for
    // each line.
    const std::string text = log.Text();
    auto count = [&](const std::string& line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    // Two rounds of open and close must log each line twice; a third would mean an extra thread or
    // close.
    EXPECT_EQ(count("serial port recv thread start, port: " + port), 2u);
    EXPECT_EQ(count("SerialPortDeviceIo Close"), 2u);
    EXPECT_EQ(count("close serial port"), 2u);
    EXPECT_EQ(count("serial port closed, exit recv thread normally"), 2u);
    EXPECT_EQ(count("serial port recv thread exit"), 2u);
}

TEST_F(SerialTransportTest, OpenFailures) {
    // A plain file can be opened but is no terminal, so its error is 25 (ENOTTY), while the
    // missing path gives 2 (ENOENT).
    testsupport::WriteFileText(home.Base() / "plain-file", "x");
    struct Case {
        std::string name;
        std::string line;
    } cases[] = {
        {"", "mStrCom is empty"},
        {"/dev/no-such-serial-port", "SerialPort open error, port: /dev/no-such-serial-port, error: 2"},
        {(home.Base() / "plain-file").string(),
         "SerialPort open error, port: " + (home.Base() / "plain-file").string() + ", error: 25"},
    };
    for (const auto& c : cases) {
        // Each row gets its own transport, so no name or state carries over from the row before.
        SerialPortDeviceIo failing(&owner);
        failing.SetName(c.name.c_str());
        LogCapture log;
        EXPECT_FALSE(failing.Open()) << c.name;
        EXPECT_FALSE(failing.IsOpen()) << c.name;
        EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.line;
    }
}

TEST_F(SerialTransportTest, SecondOpenWhileOpenKeepsThePort) {
    LogCapture log;
    ASSERT_TRUE(io.Open());
    // A second open succeeds without starting another receive thread. Two readers on one port
    // could split the bytes between them.
    ASSERT_TRUE(io.Open());
    pty.WriteMaster({0x11, 0x22});
    ASSERT_TRUE(owner.WaitForBytes(2, 3s));
    EXPECT_EQ(owner.Take(), (Bytes{0x11, 0x22}));
    io.Close();
    EXPECT_EQ(log.Count("serial port recv thread start"), 1u);
}

TEST_F(SerialTransportTest, WriteAndReadRefusals) {
    uint8_t byte = 0;
    const struct {
        const uint8_t* bytes;
        // The rows are a null buffer with a valid length, then a valid buffer with lengths 0 and
        // -1.
        int32_t length;
    } bad[] = {{nullptr, 1}, {&byte, 0}, {&byte, -1}};
    ASSERT_TRUE(io.Open());
    for (const auto& b : bad) {
        // Cleared before each call, so that an errno left by the previous one cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(io.Write(b.bytes, b.length), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(io.Read(const_cast<uint8_t*>(b.bytes), b.length), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    io.Close();
    // The arguments are valid from here on, so the closed port alone decides the error: EBADF
    // instead of EINVAL.
    errno = 0;
    EXPECT_EQ(io.Write(&byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(io.Read(&byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(SerialTransportTest, ContextNameAndLineSettings) {
    // The scan's description has no port name: the name given before stays.
    auto* scanned = new SerialDeviceDesc;
    EXPECT_STREQ(scanned->Name, "serialDev");
    EXPECT_EQ(scanned->BaudRate, 115200);
    // Both values differ from what a plain open would use or show, so finding them on the line
    // proves that the description was applied.
    scanned->BaudRate = 9600;
    scanned->StopBits = 2;
    io.SetContext(scanned);
    ASSERT_TRUE(io.Open());
    termios tio{};
    // Line settings belong to the terminal and not to one descriptor, so the test's own slave
    // descriptor shows what the transport set.
    ASSERT_EQ(::tcgetattr(pty.Slave(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), B9600);
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    io.Close();

    // A description with a name replaces it.
    PtyPair other;
    auto* named = new SerialDeviceDesc;
    named->PortName = other.SlavePath();
    io.SetContext(named);
    ASSERT_TRUE(io.Open());
    // The byte goes in at the second pty, so it can arrive only if the new name replaced the old
    // one.
    other.WriteMaster({0x7E});
    ASSERT_TRUE(owner.WaitForBytes(1, 3s));
    EXPECT_EQ(owner.Take(), Bytes{0x7E});
    io.Close();
}

TEST_F(SerialTransportTest, PeerHangUpEndsTheReceiveThread) {
    // This test has to poll the log while the thread runs, which LogCapture cannot do because its
    // text can be taken once. It reads a log file instead.
    const auto logFile = home.LogFolder() / "rotate_log" / "serial.txt";
    ASSERT_TRUE(OpenRotatingLog(logFile.string()));
    // The whole file is read again on each call, so lines added between two polls are found.
    auto logHas = [&](const std::string& text) {
        for (const auto& line : testsupport::ReadScrambledLog(logFile, testsupport::kDefaultLogKey)) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(io.Open());
    pty.CloseMaster();
    // EIO (5): the far end of the line is gone.
    ASSERT_TRUE(WaitUntil(
        [&] { return logHas("serial port read fatal error, port: " + pty.SlavePath() + ", error code: 5"); },
        3s));
    EXPECT_TRUE(WaitUntil([&] { return logHas("serial port recv thread exit"); }, 3s));
    // Still counted as open until the owner closes it.
    EXPECT_TRUE(io.IsOpen());
    // The thread has already left through the error path, so this close finds nothing to stop, and
    // the line for a normal exit must stay absent.
    io.Close();
    EXPECT_FALSE(io.IsOpen());
    EXPECT_FALSE(logHas("serial port closed, exit recv thread normally"));
}

TEST_F(SerialTransportTest, CloseIsPromptAndIdleCostsNoCpu) {
    ASSERT_TRUE(io.Open());
    // The start of the thread is kept out of the measured second.
    std::this_thread::sleep_for(100ms);  // the receive thread is waiting now

    timespec before{}, after{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    // The clock counts the CPU time of all threads in the process. A receive thread that spun
    // would use about 1000 ms here, far above the limit of 50.
    std::this_thread::sleep_for(1s);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    // The nanosecond difference may be negative and still adds up: 1 s and -990,000,000 ns give
    // 1000 - 990 = 10 ms.
    const double cpuMs = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 50.0);

    // The receive thread waits up to 5 s per pass; the close must not.
    const auto start = std::chrono::steady_clock::now();
    // The close has to wake the waiting thread; one that let the wait run out could take about
    // five seconds and miss the limit of one.
    io.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
