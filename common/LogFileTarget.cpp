#include "common/LogFileTarget.h"

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>

#include "platform/FileHead.h"

namespace common {
namespace {

// The paths already refused, by hash: trivially destructible, so that a log
// opened late in the process's exit (a rotation in an unload hook) still
// finds it. Beyond the last slot a refusal is said again.
constexpr std::size_t kRememberedPaths = 16;
std::mutex SaidMutex;
constinit std::array<std::size_t, kRememberedPaths> SaidPaths{};
constinit std::size_t SaidCount = 0;

// True the first time `path` is given.
bool FirstRefusal(const std::string& path) {
    const std::size_t hash = std::hash<std::string>{}(path);
    std::lock_guard<std::mutex> lock(SaidMutex);
    for (std::size_t i = 0; i < SaidCount; ++i) {
        if (SaidPaths[i] == hash)
            return false;
    }
    if (SaidCount < SaidPaths.size())
        SaidPaths[SaidCount++] = hash;
    return true;
}

}  // namespace

bool RefuseNonRegularLogFile(const std::string& path) {
    int fd = -1;
    const platform::FileReadStatus status = platform::OpenRegularFileForAppend(path, fd);
    if (fd >= 0)
        ::close(fd);
    if (status != platform::FileReadStatus::NotRegular)
        return false;
    if (FirstRefusal(path))
        std::fprintf(stderr, "log not written: %s is not a regular file\n", path.c_str());
    return true;
}

}  // namespace common
