#pragma once

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace pelloran32 {

// The library's one log entry: stamps the line with the local time to the
// microsecond, echoes it to standard error when console output is on, and
// writes it scrambled to the rotating log when that is open. `file` is cut
// after its last '/' or '\'. Thread-safe; lines never interleave.
void LogPrint(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// True when a log line would reach the console or the file; lets callers
// skip building expensive texts (hex dumps) that nobody would see.
bool LogEnabled();

// Opens the rotating log "rotate_log" on `path` (524,288,000 bytes per file,
// 30 files, every line flushed). Returns false when it cannot be created; the
// file copy of the log is then left out.
bool OpenRotatingLog(const std::string& path);

// Closes the rotating log (its file is released); later lines reach only the
// console. The unload's last step.
void CloseRotatingLog();

// The rotating logger, null when none is open. Kept in the library, never in
// a registry shared with the host program.
std::shared_ptr<spdlog::logger> RotatingLogger();

// The plain, unscrambled log of the firmware-update code: the text goes to
// standard error and, with a time stamp, to the "debug_log" file under the
// log folder.
void debug_log(const char* text);

}  // namespace pelloran32

#define LOG_PRINT(...) ::pelloran32::LogPrint(__FILE__, __LINE__, "", __VA_ARGS__)
