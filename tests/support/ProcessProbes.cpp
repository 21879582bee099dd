#include "tests/support/ProcessProbes.h"

#include <dirent.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

namespace {

// The kernel's flag of a task in its exit (PF_EXITING), set before the
// thread's id is cleared and its joiner woken.
constexpr unsigned long kExiting = 0x4;

// Whether the thread `name` (its id) of this process is listed and has not
// begun to exit: false once it has gone, or when its flags (the ninth field
// of its stat line, the seventh after the name in parentheses) show it
// exiting.
bool Living(const char* name) {
    std::ifstream in(std::string("/proc/self/task/") + name + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return false;
    const size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos)
        return false;
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string skipped;
    for (int field = 0; field < 6; ++field)
        fields >> skipped;  // state, parent, group, session, terminal, its group
    unsigned long flags = 0;
    if (!(fields >> flags))
        return false;
    return (flags & kExiting) == 0;
}

}  // namespace

std::size_t ThreadCount() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.' && Living(entry->d_name))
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
