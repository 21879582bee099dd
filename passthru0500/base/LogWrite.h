#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/LogLine.h"
#include "j2534/j2534_v0500.h"

namespace pelloran50 {

// The library's log: one entry, LogWrite, stamps each line with the local
// time, writes it to standard error when console output is on (setting
// Printf) and scrambled to the rotating log "rotate_log" when file output is
// on (setting LogFile) and that log is open. Lines carry no source header.
//
// Applications often poll PassThruReadMsgs or PassThruSelect with time-out 0
// in a tight loop. The traces below log the first call of such a poll run in
// full and suppress the repetitions; the first later line that closes the run
// (closesRun non-zero) is preceded by "TimeOut is 0, Repeat count :<n>", n
// being the number of suppressed calls. Any thread may log; lines never
// interleave.

// The two outputs' switches; read inline, since every export asks them
// several times.
namespace logswitch {
inline std::atomic<bool> ConsoleOn{false};
inline std::atomic<bool> FileOn{false};
}  // namespace logswitch

inline bool IsConsoleLogOn() {
    return logswitch::ConsoleOn.load();
}
inline bool IsFileLogOn() {
    return logswitch::FileOn.load();
}
// Whether either output is on: with both off a line is not worth building.
inline bool IsLogOn() {
    return IsConsoleLogOn() || IsFileLogOn();
}
void SetConsoleLogOn(bool on);
void SetFileLogOn(bool on);

// Opens the rotating log on `path`, 524,288,000 bytes per file, 30 files,
// every line flushed; the log is held by this library alone. False when the
// file cannot be created: the file copy of the log is then left out.
bool OpenRotatingLog(const std::string& path);
// Closes the rotating log; for the last step of the unload.
void CloseRotatingLog();

// Consecutive zero-time-out polls of one kind with the same arguments; lines
// that are not worth repeating are left out while it is 2 or more.
extern std::atomic<uint32_t> PollRepeatCount;

// The one log entry. `file`, `line` and `function` form the header of a line
// when `line` is not 0 (this library passes "", 0, ""); the formatted message
// is cut at 24,999 characters. With both outputs off it returns at once and
// leaves the poll run alone.
void LogWrite(const char* file, int line, const char* function, int closesRun, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Logs a message field by field; the last line closes a poll run. The data
// bytes shown are bounded by DataBufferSize: the application's buffer is not
// read past its stated size. Nothing for null.
void LogPassThruMsg(const PASSTHRU_MSG* msg);

// Appends each byte as two lower-case hexadecimal digits and a blank.
using common::AppendHexText;

// Around PassThruReadMsgs: the call trace gets the application's ChannelID
// before any check; the result trace the channel id the read used, the count
// the application asked for, and is skipped when pMsg or pNumMsgs is null.
// At most `requested` messages of pMsg are read.
void TraceReadMsgsCall(uint32_t timeout, uint32_t channelId, const unsigned long* pNumMsgs);
void TraceReadMsgsResult(uint32_t timeout, uint32_t channelId, const PASSTHRU_MSG* pMsg,
                         const unsigned long* pNumMsgs, uint32_t requested);

// Around PassThruSelect; the result trace sees the set as the wait left it.
void TraceSelectCall(uint32_t timeout, const SCHANNELSET* set, uint32_t type);
void TraceSelectResult(uint32_t timeout, const SCHANNELSET* set);

// With `store`: keeps the set's ids, threshold and `type` as the current
// select poll; true. Without: true when `type` and the threshold are the
// stored ones and every id of the set is among the stored ids (order and
// repetitions do not count). False for a null set.
bool MatchLastSelect(const SCHANNELSET* set, uint32_t type, bool store);

}  // namespace pelloran50

// With both outputs off nothing of a line is built, its arguments included.
#define LOG_WRITE(closesRun, ...)                                        \
    do {                                                                 \
        if (::pelloran50::IsLogOn())                                     \
            ::pelloran50::LogWrite("", 0, "", (closesRun), __VA_ARGS__); \
    } while (0)
