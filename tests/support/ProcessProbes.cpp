#include "tests/support/ProcessProbes.h"

#include <dirent.h>
#include <sys/resource.h>

namespace testsupport {

std::size_t ThreadCount() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        ::closedir(dir);
    }
    return count;
}

bool ThreadCountComesTo(std::size_t count, std::chrono::milliseconds timeout) {
    return WaitUntil([count] { return ThreadCount() == count; }, timeout);
}

std::chrono::microseconds ProcessCpuTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

}  // namespace testsupport
