// What the frame codec needs from the rest of the library, kept small so
// that the fuzz build compiles only the codec with coverage instrumentation.
// The decoder never reaches the channel map; the encoder's connect
// bookkeeping needs it to link.
#include "tests/fuzz/fuzz_stand_ins.h"

#include <vector>
#include <string>

#include "Src/J2534/ProtocolModule.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "common/UsbFinder.h"

namespace fuzzsupport {
namespace {
// Log lines counted by their format text. The code under fuzzing logs a line
// per garbage byte, so a line costs a pointer comparison: the formats are
// literals, found by address first and by text only the first time an
// address is seen. (LogPrint's format attribute checks the arguments at
// compile time, so nothing is formatted.)
struct Counted {
    const char* Address;
    std::string Text;
    int Count;
};
std::vector<Counted>& Counts() {
    static std::vector<Counted> counts;
    return counts;
}

void Count(const char* format) {
    for (Counted& entry : Counts()) {
        if (entry.Address == format) {
            ++entry.Count;
            return;
        }
    }
    for (Counted& entry : Counts()) {
        if (entry.Text == format) {
            ++entry.Count;
            Counts().push_back({format, entry.Text, 0});  // the next lookup by address
            return;
        }
    }
    Counts().push_back({format, format, 1});
}
}  // namespace

const char* RegisteredName = "";

void SetRegisteredDeviceName(const char* name) {
    RegisteredName = name;
}

void ResetLogCounts() {
    for (Counted& entry : Counts())
        entry.Count = 0;
}

int LogCount(const char* format) {
    int count = 0;
    for (const Counted& entry : Counts()) {
        if (entry.Text == format)
            count += entry.Count;
    }
    return count;
}

}  // namespace fuzzsupport

namespace common {
// The registration file, without the file.
std::string ReadRegisteredDeviceName() {
    return fuzzsupport::RegisteredName;
}
}  // namespace common

namespace pelloran32 {

// Counts the line; formats nothing.
void LogPrint(const char* file, int line, const char* function, const char* format, ...) {
    (void)file;
    (void)line;
    (void)function;
    if (format != nullptr)
        fuzzsupport::Count(format);
}

std::atomic<bool> BoxModelFlag{false};

std::mutex& ChannelMapMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<uint8_t, std::shared_ptr<ProtocolModule>>& ChannelMap() {
    static std::map<uint8_t, std::shared_ptr<ProtocolModule>> map;
    return map;
}

}  // namespace pelloran32
