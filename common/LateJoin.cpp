/*
 * Keeps handed-over threads in one list under a mutex until they can be joined. Each JoinWhenEnded
 * call takes out those that have ended, adds the new thread, and joins the ended ones after
 * unlocking. The list is registered with FreeAtUnload, so its destructor joins the remainder.
 */
#include "common/LateJoin.h"

#include <mutex>
#include <utility>
#include <vector>

#include "common/LoadLifetime.h"

namespace common {
namespace {

struct HandedThread {
    std::thread Thread;
    std::shared_ptr<const std::atomic<bool>> Ended;
};

// Joins whatever is left when it is freed.
struct HandedThreads {
    ~HandedThreads() {
        for (HandedThread& handed : List) {
            // Destroying a std::thread that is still joinable would terminate the process.
            if (handed.Thread.joinable())
                handed.Thread.join();
        }
    }
    std::mutex Mutex;
    std::vector<HandedThread> List;
};

HandedThreads& Handed() {
    static auto* handed = FreeAtUnload(new HandedThreads());
    return *handed;
}

}  // namespace

void JoinWhenEnded(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended) {
    std::vector<HandedThread> finished;
    {
        HandedThreads& handed = Handed();
        std::lock_guard<std::mutex> lock(handed.Mutex);
        for (auto it = handed.List.begin(); it != handed.List.end();) {
            // A null flag counts as ended, so the next call joins that thread and may have to wait
            // for it.
            if (it->Ended == nullptr || it->Ended->load()) {
                finished.push_back(std::move(*it));
                it = handed.List.erase(it);
            } else {
                ++it;
            }
        }
        // Added after the scan, so this call never joins the thread it was given, which may be the
        // calling thread itself.
        if (thread.joinable())
            handed.List.push_back({std::move(thread), std::move(ended)});
    }
    // Joined outside the lock: each has set its flag and only returns.
    for (HandedThread& done : finished) {
        if (done.Thread.joinable())
            done.Thread.join();
    }
}

}  // namespace common
