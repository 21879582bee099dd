#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace common {

// Takes over the join of a thread whose owner is freed while the thread is
// still on its way out: an object deleted from its own thread cannot join it.
// The thread sets `ended` as its last act and touches nothing of the freed
// owner after that owner's destructor ran. Threads handed over earlier whose
// flag is set are joined at each call; the rest when the library unloads.
void JoinWhenEnded(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended);

}  // namespace common
