#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace common {

// What the log front ends of both J2534 libraries share, so that one reader
// understands the logs of both: the body of a line, the rotating log file and
// the scrambling key setting. The line stamp is TimeStamp.h, the scrambling
// LogScrambler.h.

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

// A thread-safe rotating file logger named `name` on `path`: 524,288,000
// bytes per file, 30 files, no rotation at open, pattern "%v" with "\r\n"
// line ends, every record of information level flushed at once, so the log
// is complete when the process dies. Missing folders are created. The logger
// is never registered with spdlog: the host program and the other library
// can neither reach nor replace it. Null when the file cannot be created
// (folder not writable, path is a folder); the caller then leaves the file
// copy out.
std::shared_ptr<spdlog::logger> CreateRotatingLogger(const std::string& name, const std::string& path);

// Applies the setting "LogScrambleKey" of the settings file (absent or empty:
// the built-in key stays). Must run before the first line reaches a log file:
// one file is scrambled with one key. Returns false when a value was present
// but refused (not 20 characters); the key then stays as it was.
bool ApplyLogScrambleKeySetting();

}  // namespace common
