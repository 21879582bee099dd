/*
 * Answers the spin templates' questions to the system: whether several CPUs may be used, and
 * whether a descriptor is ready, plus the yield between turns.
 */
#include "common/AdaptiveSpin.h"

#include <poll.h>
#include <sched.h>

namespace common {

bool AdaptiveSpin::Worthwhile() {
    static const bool several = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0)
            return false;
        return CPU_COUNT(&set) > 1;
    }();
    return several;
}

void AdaptiveSpin::Yield() {
    ::sched_yield();
}

bool ReceiveSpin::Readable(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    // A failed poll (-1) also counts as readable and so ends the spin.
    return ::poll(&pfd, 1, 0) != 0;
}

}  // namespace common
