#include "common/LogLine.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>

#include "common/LogScrambler.h"
#include "common/SettingsStore.h"

namespace common {
namespace {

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
    const char* start = header;
    for (const char* p = header; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/')
            start = p + 1;
    }
    std::snprintf(out, outSize, "%s%s", start, message ? message : "");
}

std::shared_ptr<spdlog::logger> CreateRotatingLogger(const std::string& name, const std::string& path) {
    try {
        auto sink =
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kLogFileSize, kLogFileCount, false);
        auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
        logger->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\r\n"));
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);
        return logger;
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool ApplyLogScrambleKeySetting() {
    const std::string key = ReadConfigString("LogScrambleKey");
    if (key.empty())
        return true;
    return SetLogScrambleKey(key);
}

}  // namespace common
