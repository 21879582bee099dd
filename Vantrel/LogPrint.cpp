/*
 * Turns log calls into single timestamped lines and sends them to stderr, to a rotating file, or
 * to both. OpenRotatingLog installs the file logger, and LogPrint works on its own shared copy, so
 * a logger replaced meanwhile lives until the line is written. LoggerMutex guards only that slot,
 * while LogMutex is held through formatting and output because the text buffers are shared.
 * LogPrint scrambles what goes to the file but not what goes to stderr; debug_log has a separate
 * logger and writes plain text to both.
 */
#include "Vantrel/LogPrint.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Vantrel/LibraryState.h"
#include "common/LogScrambler.h"
#include "common/TimeStamp.h"
#include "platform/DataRoot.h"

namespace pelloran32 {
namespace {

constexpr std::size_t kMessageSize = 25000;
// Large enough that joining never cuts: at most 299 header characters plus 24999 of message make
// 25298.
constexpr std::size_t kLineSize = 35000;
constexpr std::size_t kHeaderSize = 300;
// This is 500 MiB per file. With 30 rotated files beside the active one, a log can take about 15
// GiB of disk.
constexpr std::size_t kLogFileSize = 524288000;
constexpr std::size_t kLogFileCount = 30;

std::mutex LogMutex;
// Library-wide buffers, used only under LogMutex, so a log call allocates no
// large buffer.
char MessageBuffer[kMessageSize];
char LineBuffer[kLineSize];

// The logger outlives every static destructor of the process: the unload
// hook, which logs its last lines, runs after them at process exit.
std::mutex LoggerMutex;
// Returns a reference to the slot itself, so callers must hold LoggerMutex while they use it.
std::shared_ptr<spdlog::logger>& RotateLog() {
    static auto* slot = new std::shared_ptr<spdlog::logger>();
    return *slot;
}

// Failure, such as a path that can't be opened, comes back as null instead of an exception. The
// final false makes the sink append to an existing file rather than rotate it at opening.
std::shared_ptr<spdlog::logger> MakeRotatingLogger(const std::string& name, const std::string& path) {
    try {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kLogFileSize, kLogFileCount, false);
        auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
        // The pattern writes the message alone, since callers put their own time stamp in front.
        logger->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\r\n"));
        logger->set_level(spdlog::level::info);
        // Lines are logged at info level, so each one is flushed at once and survives a later
        // crash of the process.
        logger->flush_on(spdlog::level::info);
        return logger;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

// The new logger is built before the lock is taken, and a failure leaves the current one in place.
bool OpenRotatingLog(const std::string& path) {
    auto logger = MakeRotatingLogger("rotate_log", path);
    if (!logger) return false;
    std::lock_guard<std::mutex> lock(LoggerMutex);
    RotateLog() = std::move(logger);
    return true;
}

std::shared_ptr<spdlog::logger> RotatingLogger() {
    std::lock_guard<std::mutex> lock(LoggerMutex);
    return RotateLog();
}

bool LogEnabled() { return ConsoleOutput.load() || RotatingLogger() != nullptr; }

void LogPrint(const char* file, int line, const char* function, const char* format, ...) {
    // Nothing to write to: skip the formatting.
    auto logger = RotatingLogger();
    const bool console = ConsoleOutput.load();
    if (!logger && !console) return;

    std::lock_guard<std::mutex> lock(LogMutex);

    char header[kHeaderSize] = {};
    if (line != 0) {
        std::snprintf(header, sizeof header, "%s %d%s: ", file ? file : "", line, function ? function : "");
    }

    va_list args;
    va_start(args, format);
    std::vsnprintf(MessageBuffer, sizeof MessageBuffer, format ? format : "", args);
    va_end(args);

    // The body starts after the last path separator of the header, so a line
    // names the source file without its folder.
    const char* start = header;
    for (const char* p = header; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') start = p + 1;
    }
    std::snprintf(LineBuffer, sizeof LineBuffer, "%s%s", start, MessageBuffer);

    // Taken under LogMutex, so stamps are drawn in the order the lines are written.
    const std::string stamp = common::GetTimeStamp().ToString();
    if (console) {
        std::fprintf(stderr, "%s", ("[" + stamp + "]  " + LineBuffer + " \n").c_str());
    }
    if (logger) {
        logger->info(common::ScrambleLogLine("[" + stamp + "]  " + LineBuffer));
    }
}

// The file is named after the time of the first call and kept for the whole process. If it can't
// be opened then, later calls don't retry and write to stderr only. No line end is added on
// stderr, so the text must bring its own.
void debug_log(const char* text) {
    static const auto* logger = new std::shared_ptr<spdlog::logger>([] {
        const auto folder = platform::MapPath("C:\\Kestrune\\log\\debug_log");
        return MakeRotatingLogger("debug_log", (folder / (common::GetTimeStamp().ToString() + ".txt")).string());
    }());
    const char* t = text ? text : "";
    std::fprintf(stderr, "%s", t);
    if (*logger) (*logger)->info(common::GetTimeStamp().ToString() + ": " + t);
}

}  // namespace pelloran32
