// What the frame codec needs from the rest of the library, kept small so
// that the fuzz build compiles only the codec with coverage instrumentation.
// The decoder never reaches the channel map; the encoder's connect
// bookkeeping needs it to link.
#include "tests/fuzz/fuzz_stand_ins.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "Src/J2534/ProtocolModule.h"
#include "Src/Library/LogPrint.h"

namespace fuzzsupport {
namespace {
// Keyed by text, looked up without building a string: garbage logs a line per
// byte.
std::map<std::string, int, std::less<>>& Counts() {
    static std::map<std::string, int, std::less<>> counts;
    return counts;
}

void Count(std::string_view format) {
    auto it = Counts().find(format);
    if (it == Counts().end())
        it = Counts().emplace(std::string(format), 0).first;
    ++it->second;
}
}  // namespace

void ResetLogCounts() {
    for (auto& entry : Counts())
        entry.second = 0;
}

int LogCount(const char* format) {
    const auto it = Counts().find(std::string_view(format));
    return it == Counts().end() ? 0 : it->second;
}

}  // namespace fuzzsupport

namespace pelloran32 {

// Formats every line as the real log does, so that a format that does not
// match its arguments shows under the sanitizers, and counts it.
void LogPrint(const char* file, int line, const char* function, const char* format, ...) {
    (void)file;
    (void)line;
    (void)function;
    if (format == nullptr)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fuzzsupport::Count(format);
}

std::mutex& ChannelMapMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<uint8_t, ProtocolModule*>& ChannelMap() {
    static std::map<uint8_t, ProtocolModule*> map;
    return map;
}

}  // namespace pelloran32
