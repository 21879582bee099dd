#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

struct termios;  // <termios.h>, kept out of the includers' way

namespace common {

// The five serial time-outs in milliseconds, with the meaning that the
// Windows COMMTIMEOUTS record gives them: every caller's figures were chosen
// for those semantics, so they are kept, figures and meaning alike.
//
// Reads:
//   - ReadInterval = kMaxDword with both totals 0: a read returns at once
//     with the bytes already received, possibly none.
//   - ReadInterval = kMaxDword with a total constant below kMaxDword: a read
//     returns as soon as at least one byte is there; with none, it waits
//     for the first byte at most the total time-out (the multiplier counts
//     as 0 when it is kMaxDword).
//   - Otherwise the total time-out (multiplier x bytes asked + constant; 0
//     and 0 mean none) bounds the whole read, the interval time-out (0:
//     none) the gap between two bytes once the first has come; the read
//     ends when the buffer is full or a time-out runs out, and reports the
//     bytes it got as a success.
// Writes: the total time-out (multiplier x bytes + constant; 0 and 0 mean
// none) bounds the write; when it runs out the write succeeds with the
// bytes that went.
struct SerialTimeouts {
    uint32_t ReadInterval = 0;
    uint32_t ReadTotalMultiplier = 0;
    uint32_t ReadTotalConstant = 0;
    uint32_t WriteTotalMultiplier = 0;
    uint32_t WriteTotalConstant = 0;
};

// Windows' MAXDWORD, the special time-out value above; as a wait it means
// "no limit".
inline constexpr uint32_t kMaxDword = 0xFFFFFFFFu;

// Time-outs that the 04.04 library has Open set: reads return at once with
// what is there, a write may take 500 ms.
inline constexpr SerialTimeouts kReturnAtOnceTimeouts{kMaxDword, 0, 0, 0, 500};

// Line-setting codes, as the settings and callers give them.
inline constexpr uint8_t kNoParity = 0;
inline constexpr uint8_t kOddParity = 1;
inline constexpr uint8_t kEvenParity = 2;
inline constexpr uint8_t kMarkParity = 3;
inline constexpr uint8_t kSpaceParity = 4;
inline constexpr uint8_t kOneStopBit = 0;
inline constexpr uint8_t kOne5StopBits = 1;  // only with 5 data bits
inline constexpr uint8_t kTwoStopBits = 2;

// Purge flags (Windows values).
inline constexpr uint32_t kPurgeTxClear = 0x0004;  // discard output not yet sent
inline constexpr uint32_t kPurgeRxClear = 0x0008;  // discard input not yet read

// Writes baud rate, byte size, parity and stop bits (codes above) into the
// control flags and speeds of `settings`, leaving the rest alone; false, with
// `settings` unchanged, for a value a port cannot take. Open and Configure
// use it.
bool ApplyLineSettings(::termios& settings, uint32_t baudRate, uint8_t byteSize, uint8_t parity,
                       uint8_t stopBits);

// A serial port (a tty device) with reads and writes that are each bounded
// by a wait of the caller, on top of the port's own time-outs, and a Close
// that wakes and ends every pending read and write at once.
//
// Only tty devices are opened: the path must be a character device whose
// terminal settings can be read. The port is put into raw mode (no echo, no
// line editing, no character translation, no signals), so bytes pass as
// they are.
//
// Failures leave the reason in errno (the thread's last error):
//   ETIMEDOUT  the caller's wait ran out before anything was transferred
//   ECANCELED  the port was closed while the call waited, or is closing
//   EBADF      the port is not open
//   EINVAL     no buffer, a length of 0, or a line setting the port cannot take
//   ENOTTY     the device is not a terminal
//   EIO, ENXIO, ENODEV  the device went away (adapter unplugged, peer hung up)
//   ENOENT, EACCES, EBUSY, ...  from opening the device
//
// Thread-safe: one read and one write may run at the same time on different
// threads, beside Configure, SetTimeouts, Purge and Close.
class OverlappedSerialPort {
public:
    // `openTimeouts`: the time-outs that every Open sets; without them the
    // port keeps those it had (all 0, no time-outs, for a new object).
    explicit OverlappedSerialPort(std::optional<SerialTimeouts> openTimeouts = std::nullopt);
    // Closes the port.
    ~OverlappedSerialPort();
    OverlappedSerialPort(const OverlappedSerialPort&) = delete;
    OverlappedSerialPort& operator=(const OverlappedSerialPort&) = delete;

    // The device path of a port name: a name with a '/' is used as it
    // stands, a bare name ("ttyUSB0") is taken under /dev. Empty for an
    // empty name or one longer than 260 characters.
    static std::string DevicePath(const std::string& portName);

    // Closes the port if it is open, then opens the port exclusively (no
    // second open of the device through this class succeeds while it is
    // held, EBUSY, whatever the caller's privileges; other programs without
    // the privilege to override the terminal's exclusive mode are refused
    // too), in raw mode with the given
    // line settings and, when the object has them, the open time-outs.
    // Does not block on the device. False with errno on failure, leaving the
    // port closed.
    bool Open(const std::string& portName, uint32_t baudRate, uint8_t byteSize, uint8_t parity,
              uint8_t stopBits);
    bool IsOpen() const;

    // Replaces baud rate (the standard rates 50 to 4000000, 115200 among
    // them), byte size (5 to 8), parity and stop bits (codes above); every
    // other setting stays as the port has it. False (EBADF, EINVAL, or the
    // device's refusal) changes nothing.
    bool Configure(uint32_t baudRate, uint8_t byteSize, uint8_t parity, uint8_t stopBits);
    // Replaces all five time-outs (see SerialTimeouts). False when not open.
    bool SetTimeouts(uint32_t readInterval, uint32_t readTotalMultiplier, uint32_t readTotalConstant,
                     uint32_t writeTotalMultiplier, uint32_t writeTotalConstant);
    SerialTimeouts GetTimeouts() const;
    // Discards buffered input and/or output (kPurgeRxClear, kPurgeTxClear).
    // False when not open.
    bool Purge(uint32_t flags);

    // Ends every pending read, write and wait (they fail with ECANCELED),
    // waits until they have returned, then closes the device. Safe on a
    // closed port. Reads and writes are refused until the next Open.
    void Close();

    // Writes `length` bytes, waiting at most `timeoutMs` (kMaxDword: no
    // limit) on top of the port's write time-out. True with *written set to
    // the bytes that went (all of them, or fewer when the port's write
    // time-out ran out). False with errno: refused (EBADF, EINVAL,
    // ECANCELED; *written 0), the caller's wait ran out (ETIMEDOUT), the
    // port was closed meanwhile (ECANCELED) or the device failed; *written
    // then holds the bytes that went before. `written` may be null.
    bool Write(const uint8_t* bytes, uint32_t length, uint32_t* written, uint32_t timeoutMs);

    // Reads at most `size` bytes as the port's read time-outs say, waiting at
    // most `timeoutMs` (kMaxDword: no limit). True with *count set (0 when a
    // time-out ended the read empty). When the caller's wait runs out after
    // some bytes came, the read returns them (true): bytes taken from the
    // device are never dropped. False with errno and *count 0: refused
    // (EBADF, EINVAL, ECANCELED), nothing came within the caller's wait
    // (ETIMEDOUT), the port was closed meanwhile (ECANCELED), or the device
    // failed or went away. `count` may be null.
    bool Read(uint8_t* buffer, uint32_t size, uint32_t* count, uint32_t timeoutMs);

    // Blocks until input is there to read, at most `timeoutMs` (kMaxDword:
    // no limit), without taking any. True when a Read will find bytes.
    // False with errno: ETIMEDOUT, ECANCELED (closed or closing), EBADF (not
    // open), EIO (the device hung up: its peer or adapter is gone).
    bool WaitForInput(uint32_t timeoutMs);

private:
    class Operation;

    const std::optional<SerialTimeouts> m_OpenTimeouts;

    // Guards the fields below; never held while a call waits on the device.
    mutable std::mutex m_Mutex;
    std::condition_variable m_Idle;  // m_Active dropped to 0
    int m_Fd = -1;
    // Made readable by Close; polled by every waiting call. Kept for the
    // object's life, emptied by Open.
    int m_WakeFd = -1;
    int m_Active = 0;  // reads, writes and waits in progress
    SerialTimeouts m_Timeouts;
    std::atomic<bool> m_Closing{false};
};

}  // namespace common
