#include "Src/Library/LogPrint.h"

#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "Src/Library/LibraryState.h"
#include "common/LogLine.h"
#include "common/TimeStamp.h"
#include "platform/DataRoot.h"
#include "common/LoadLifetime.h"

namespace pelloran32 {
namespace {

std::mutex LogMutex;
// Library-wide buffers, used only under LogMutex, so a log call allocates no
// large buffer.
common::LogLineBuffers LineBuffers;

// The logger outlives every static destructor of the process (the unload
// hook, which logs its last lines, runs after them at process exit); the
// hook frees it last.
common::RotatingLogSlot& RotateLog() {
    static auto* slot = common::FreeAtUnload(new common::RotatingLogSlot());
    return *slot;
}

}  // namespace

bool OpenRotatingLog(const std::string& path) {
    return RotateLog().Open(path);
}

void CloseRotatingLog() {
    // A line being written on another thread keeps its own reference; the
    // file closes when the last one lets go.
    RotateLog().Close();
}

std::shared_ptr<spdlog::logger> RotatingLogger() {
    return RotateLog().Get();
}

bool LogEnabled() {
    return ConsoleOutput.load() || RotateLog().IsOpen();
}

void LogPrint(const char* file, int line, const char* function, const char* format, ...) {
    // Nothing to write to: skip the formatting (and the logger's lock).
    if (!LogEnabled())
        return;
    auto logger = RotatingLogger();
    const bool console = ConsoleOutput.load();
    if (!logger && !console)
        return;

    std::lock_guard<std::mutex> lock(LogMutex);
    va_list args;
    va_start(args, format);
    const char* body = common::FormatLogBodyV(LineBuffers, file, line, function, format, args);
    va_end(args);
    common::WriteLogLine(body, console, logger.get());
}

void debug_log(const char* text) {
    static const auto* logger = common::FreeAtUnload(new std::shared_ptr<spdlog::logger>([] {
        const auto folder = platform::MapPath("C:\\Kestrune\\log\\debug_log");
        return common::CreateRotatingLogger("debug_log",
                                            (folder / (common::GetTimeStamp().ToString() + ".txt")).string());
    }()));
    const char* t = text ? text : "";
    std::fprintf(stderr, "%s", t);
    if (*logger)
        (*logger)->info(common::GetTimeStamp().ToString() + ": " + t);
}

}  // namespace pelloran32
