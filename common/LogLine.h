#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace common {

// What the log front ends of both J2534 libraries share, so that one reader
// understands the logs of both: the body of a line, its stamped console and
// file forms, the rotating log file and the scrambling key setting. The line
// stamp is TimeStamp.h, the scrambling LogScrambler.h.

// A formatted message is cut at 24,999 characters; a whole body fits the line
// buffer. Both libraries keep buffers of these sizes in static storage, so a
// log call allocates no large buffer.
inline constexpr std::size_t kLogMessageSize = 25000;
inline constexpr std::size_t kLogLineSize = 35000;
inline constexpr std::size_t kLogHeaderSize = 300;

// Writes the body of a log line into `out` (always NUL-terminated, cut at
// outSize - 1 characters): when `line` is not 0 the header
// "<file> <line><function>: " (itself cut at 299 characters) from the
// character after its last '\' or '/', so a line names its source file
// without the folder; then `message`. With `line` 0 the body is the message
// alone. Null texts count as empty. Never blocks, never allocates.
void FormatLogBody(char* out, std::size_t outSize, const char* file, int line, const char* function,
                   const char* message);

// The two buffers a log front end builds a line in. A library keeps one set
// in static storage and uses it only under its log lock.
struct LogLineBuffers {
    char Message[kLogMessageSize];
    char Line[kLogLineSize];
};

// Formats `format` with `args` into buffers.Message (cut at 24,999
// characters; a null format counts as empty), then the body of FormatLogBody
// into buffers.Line, and returns buffers.Line. Never blocks.
const char* FormatLogBodyV(LogLineBuffers& buffers, const char* file, int line, const char* function,
                           const char* format, va_list args);

// "[<stamp>]  <body>": a line as the log file holds it before scrambling.
// A null body counts as empty.
std::string StampedLogLine(const std::string& stamp, const char* body);

// The same line as standard error shows it: "[<stamp>]  <body> \n".
std::string ConsoleLogLine(const std::string& stamp, const char* body);

// "J2534_LOG_<stamp>.txt": the name of the rotating log file a library opens
// at the time `stamp` (TimeStamp::ToString).
std::string RotatingLogFileName(const std::string& stamp);

// The hex dump of log lines: appends each byte as two lower-case hexadecimal
// digits and a blank ("01 ab "). Nothing for null bytes.
void AppendHexText(const uint8_t* bytes, std::size_t length, std::string& text);

// Writes one finished body: stamps it with the local time now, prints it to
// standard error when `console` is set (standard output belongs to the host
// program) and appends it scrambled to `file` when that is not null. Callers
// hold their log lock, so lines never interleave.
void WriteLogLine(const char* body, bool console, spdlog::logger* file);

// A thread-safe rotating file logger named `name` on `path`: 524,288,000
// bytes per file, 30 files, no rotation at open, pattern "%v" with "\r\n"
// line ends, every record of information level flushed at once, so the log
// is complete when the process dies. Missing folders are created. The logger
// is never registered with spdlog: the host program and the other library
// can neither reach nor replace it. Null when the file cannot be created
// (folder not writable) or something other than a regular file stands at
// `path` (a FIFO, socket, device or folder: never waited on, never written
// to, said once on standard error, see LogFileTarget.h); the caller then
// leaves the file copy out.
std::shared_ptr<spdlog::logger> CreateRotatingLogger(const std::string& name, const std::string& path);

// A library's rotating log "rotate_log", held by the library alone. Any
// thread may log while another opens or closes it: Get hands out a reference
// that keeps the file open for the length of a line.
class RotatingLogSlot {
public:
    // Opens the log on `path` (CreateRotatingLogger), replacing the one held.
    // False when the file cannot be created; the slot is then left as it was.
    bool Open(const std::string& path);
    // Lets go of the log; the file closes when the last line being written
    // elsewhere is done.
    void Close();
    // The open log, null when none is.
    std::shared_ptr<spdlog::logger> Get() const;
    // Whether a log is open, without the lock: a line nobody will see then
    // costs one load.
    bool IsOpen() const { return m_Open.load(); }

private:
    mutable std::mutex m_LoggerMutex;
    std::shared_ptr<spdlog::logger> m_Logger;
    std::atomic<bool> m_Open{false};
};

// Applies the setting "LogScrambleKey" of the settings file (absent or empty:
// the built-in key stays). Must run before the first line reaches a log file:
// one file is scrambled with one key. Returns false when a value was present
// but refused (not 20 characters); the key then stays as it was.
bool ApplyLogScrambleKeySetting();

}  // namespace common
