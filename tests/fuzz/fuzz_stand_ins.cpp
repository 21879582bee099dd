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
// Never destroyed: code under fuzzing that lives for the process may still
// log from its destructor at exit.
std::vector<Counted>& Counts() {
    static auto* counts = new std::vector<Counted>;
    return *counts;
}
// The last line logged and its counter: a line mostly follows itself (one
// per garbage byte), so that costs one comparison. Set again whenever the
// table grows, which moves the counters.
const char* LastFormat = nullptr;
int* LastCount = nullptr;

void Remember(Counted& entry) {
    LastFormat = entry.Address;
    LastCount = &entry.Count;
}

// A format not met at this address before. Kept apart from Count, whose
// common path then sets up no stack objects.
[[gnu::noinline]] void CountNew(const char* format) {
    std::vector<Counted>& counts = Counts();
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i].Text == format) {
            ++counts[i].Count;
            counts.push_back({format, counts[i].Text, 0});  // the next lookup by address
            Remember(counts.back());
            return;
        }
    }
    counts.push_back({format, format, 1});
    Remember(counts.back());
}

void Count(const char* format) {
    if (format == LastFormat) {
        ++*LastCount;
        return;
    }
    for (Counted& entry : Counts()) {
        if (entry.Address == format) {
            ++entry.Count;
            Remember(entry);
            return;
        }
    }
    CountNew(format);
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
