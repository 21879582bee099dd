#include "Src/Library/LogPrint.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Src/Library/LibraryState.h"
#include "common/LogLine.h"
#include "common/LogScrambler.h"
#include "common/TimeStamp.h"
#include "platform/DataRoot.h"
#include "common/LoadLifetime.h"

namespace pelloran32 {
namespace {

std::mutex LogMutex;
// Library-wide buffers, used only under LogMutex, so a log call allocates no
// large buffer.
char MessageBuffer[common::kLogMessageSize];
char LineBuffer[common::kLogLineSize];

// The logger outlives every static destructor of the process (the unload
// hook, which logs its last lines, runs after them at process exit); the
// hook frees it last.
std::mutex LoggerMutex;
std::shared_ptr<spdlog::logger>& RotateLog() {
    static auto* slot = common::FreeAtUnload(new std::shared_ptr<spdlog::logger>());
    return *slot;
}
// Whether RotateLog() holds a logger: read without the lock by every line,
// so that a line nobody will see costs one load.
std::atomic<bool> RotateLogOpen{false};

}  // namespace

bool OpenRotatingLog(const std::string& path) {
    auto logger = common::CreateRotatingLogger("rotate_log", path);
    if (!logger) return false;
    std::lock_guard<std::mutex> lock(LoggerMutex);
    RotateLog() = std::move(logger);
    RotateLogOpen.store(true);
    return true;
}

void CloseRotatingLog() {
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard<std::mutex> lock(LoggerMutex);
        logger.swap(RotateLog());
        RotateLogOpen.store(false);
    }
    // A line being written on another thread keeps its own reference; the
    // file closes when the last one lets go.
}

std::shared_ptr<spdlog::logger> RotatingLogger() {
    std::lock_guard<std::mutex> lock(LoggerMutex);
    return RotateLog();
}

bool LogEnabled() { return ConsoleOutput.load() || RotateLogOpen.load(); }

void LogPrint(const char* file, int line, const char* function, const char* format, ...) {
    // Nothing to write to: skip the formatting (and the logger's lock).
    if (!LogEnabled()) return;
    auto logger = RotatingLogger();
    const bool console = ConsoleOutput.load();
    if (!logger && !console) return;

    std::lock_guard<std::mutex> lock(LogMutex);

    va_list args;
    va_start(args, format);
    std::vsnprintf(MessageBuffer, sizeof MessageBuffer, format ? format : "", args);
    va_end(args);
    common::FormatLogBody(LineBuffer, sizeof LineBuffer, file, line, function, MessageBuffer);

    const std::string stamp = common::GetTimeStamp().ToString();
    if (console) {
        std::fprintf(stderr, "%s", ("[" + stamp + "]  " + LineBuffer + " \n").c_str());
    }
    if (logger) {
        logger->info(common::ScrambleLogLine("[" + stamp + "]  " + LineBuffer));
    }
}

void debug_log(const char* text) {
    static const auto* logger = common::FreeAtUnload(new std::shared_ptr<spdlog::logger>([] {
        const auto folder = platform::MapPath("C:\\Kestrune\\log\\debug_log");
        return common::CreateRotatingLogger("debug_log",
                                            (folder / (common::GetTimeStamp().ToString() + ".txt")).string());
    }()));
    const char* t = text ? text : "";
    std::fprintf(stderr, "%s", t);
    if (*logger) (*logger)->info(common::GetTimeStamp().ToString() + ": " + t);
}

}  // namespace pelloran32
