#pragma once

// Queues batches of messages until the queue refuses one: for tests that
// fill what a library may have outstanding at once.

#include <cstddef>

namespace testsupport {

// What QueueUntilRefused saw: the messages taken in all, and the status and
// count of the last call.
struct QueuedUntilRefused {
    std::size_t queued = 0;
    long status = 0;
    unsigned long count = 0;
};

// Calls `queue(&count)` (a PassThruQueueMsgs of one batch, count = how many
// it took) up to `calls` times, as long as it answers 0.
template <typename Queue>
QueuedUntilRefused QueueUntilRefused(Queue queue, int calls) {
    QueuedUntilRefused seen;
    for (int call = 0; call < calls && seen.status == 0; ++call) {
        seen.status = queue(&seen.count);
        seen.queued += seen.count;
    }
    return seen;
}

}  // namespace testsupport
