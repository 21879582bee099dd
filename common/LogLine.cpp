/*
 * Composes log lines and writes them to standard error and to a rotating file. FormatLogBodyV
 * expands the arguments and FormatLogBody puts the source position in front; WriteLogLine then
 * stamps the body, prints it plain and scrambles the file copy. CreateRotatingLogger makes the
 * file logger, and RotatingLogSlot shares it between threads under a mutex.
 */
#include "common/LogLine.h"

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>

#include "common/LogFileTarget.h"
#include "common/LogScrambler.h"
#include "common/SettingsStore.h"
#include "common/TimeStamp.h"

namespace common {
namespace {

// 500 MiB a file. spdlog keeps the current file besides the 30 rotated ones, so a full set is 31
// files.
constexpr std::size_t kLogFileSize = 524288000;
constexpr std::size_t kLogFileCount = 30;

}  // namespace

void FormatLogBody(char* out, std::size_t outSize, const char* file, int line, const char* function,
                   const char* message) {
    if (out == nullptr || outSize == 0)
        return;
    char header[kLogHeaderSize] = {};
    if (line != 0) {
        std::snprintf(header, sizeof header, "%s %d%s: ", file ? file : "", line, function ? function : "");
    }
    // Drops the folders by starting after the last slash of either kind: "src/io/Port.cpp", 42 and
    // "Open" give "Port.cpp 42Open: ".
    const char* start = header;
    for (const char* p = header; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/')
            start = p + 1;
    }
    std::snprintf(out, outSize, "%s%s", start, message ? message : "");
}

const char* FormatLogBodyV(LogLineBuffers& buffers, const char* file, int line, const char* function,
                           const char* format, va_list args) {
    // Expanded into its own buffer because snprintf must not read from the buffer it writes. The
    // call uses up args, and the returned pointer is good only until the buffers are reused or
    // freed.
    std::vsnprintf(buffers.Message, sizeof buffers.Message, format ? format : "", args);
    FormatLogBody(buffers.Line, sizeof buffers.Line, file, line, function, buffers.Message);
    return buffers.Line;
}

std::string StampedLogLine(const std::string& stamp, const char* body) {
    return "[" + stamp + "]  " + (body ? body : "");
}

std::string ConsoleLogLine(const std::string& stamp, const char* body) {
    return StampedLogLine(stamp, body) + " \n";
}

std::string RotatingLogFileName(const std::string& stamp) {
    return "J2534_LOG_" + stamp + ".txt";
}

void AppendHexText(const uint8_t* bytes, std::size_t length, std::string& text) {
    if (bytes == nullptr)
        return;
    static constexpr char kDigits[] = "0123456789abcdef";
    // Three characters a byte, the last one a space: 0A FF appends "0a ff ".
    text.reserve(text.size() + length * 3);
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
        text += ' ';
    }
}

void WriteLogLine(const char* body, bool console, spdlog::logger* file) {
    // Taken once, so both copies of a line carry the same time.
    const std::string stamp = GetTimeStamp().ToString();
    if (console)
        std::fprintf(stderr, "%s", ConsoleLogLine(stamp, body).c_str());
    if (file != nullptr)
        file->info(ScrambleLogLine(StampedLogLine(stamp, body)));
}

std::shared_ptr<spdlog::logger> CreateRotatingLogger(const std::string& name, const std::string& path) {
    // spdlog opens the file by name, blocking, and takes no file from us: the
    // non-blocking look comes just before each of its opens (the first, and
    // the one after each rotation), its folder made first as spdlog would.
    spdlog::file_event_handlers handlers;
    // At the first open the exception leaves the sink's constructor and is caught below, giving a
    // null logger. At a rotation it arises inside a log call, where spdlog's logger catches it.
    handlers.before_open = [](const spdlog::filename_t& file) {
        spdlog::details::os::create_dir(spdlog::details::os::dir_name(file));
        if (RefuseNonRegularLogFile(file))
            throw spdlog::spdlog_ex("not a regular file: " + file);
    };
    try {
        // The false means no rotation on open: an existing file is continued.
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kLogFileSize, kLogFileCount,
                                                                           false, handlers);
        // Built directly and not entered in spdlog's registry, so the same name can be used again
        // without a clash.
        auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
        // Only the text itself is written, since the line already carries its stamp.
        logger->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\r\n"));
        logger->set_level(spdlog::level::info);
        // Lines are written at info level, so each one is flushed at once and is not left in the
        // buffer if the process dies.
        logger->flush_on(spdlog::level::info);
        return logger;
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool RotatingLogSlot::Open(const std::string& path) {
    // Opened before the lock is taken, so slow file work does not hold up Get, and a failure
    // leaves the present logger in place.
    auto logger = CreateRotatingLogger("rotate_log", path);
    if (!logger)
        return false;
    std::lock_guard<std::mutex> lock(m_LoggerMutex);
    m_Logger = std::move(logger);
    m_Open.store(true);
    return true;
}

void RotatingLogSlot::Close() {
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard<std::mutex> lock(m_LoggerMutex);
        // Get returns null from here on. A caller that already has a reference can still log, and
        // the file stays open until it lets go.
        logger.swap(m_Logger);
        m_Open.store(false);
    }
    // Released outside the lock: the last reference closes the file.
}

std::shared_ptr<spdlog::logger> RotatingLogSlot::Get() const {
    std::lock_guard<std::mutex> lock(m_LoggerMutex);
    return m_Logger;
}

bool ApplyLogScrambleKeySetting() {
    const std::string key = ReadConfigString("LogScrambleKey");
    // No configured key counts as success and leaves the scrambler's key untouched; false comes
    // only from a key that SetLogScrambleKey refuses.
    if (key.empty())
        return true;
    return SetLogScrambleKey(key);
}

}  // namespace common
