/*
 * Keeps a lock-free linked list of objects with their deleters, newest at the head.
 * RegisterForUnload pushes a record, and FreeLoadLifetimeObjects detaches the whole list and walks
 * it. The release on the push pairs with the acquire on the detach, so the walk sees complete
 * records.
 */
#include "common/LoadLifetime.h"

#include <atomic>
#include <type_traits>

namespace common {
namespace {

struct Owned {
    void* Object;
    LoadLifetimeDeleter Deleter;
    Owned* Next;
};

// Trivially destructible, so no exit handler takes it away before the unload
// hook reads it.
constinit std::atomic<Owned*> Newest{nullptr};
static_assert(std::is_trivially_destructible_v<std::atomic<Owned*>>);

}  // namespace

void RegisterForUnload(void* object, LoadLifetimeDeleter deleter) {
    if (object == nullptr || deleter == nullptr)
        return;
    auto* owned = new Owned{object, deleter, Newest.load(std::memory_order_relaxed)};
    // A failed exchange stores the current head in owned->Next, so the empty loop retries with the
    // right link.
    while (!Newest.compare_exchange_weak(owned->Next, owned, std::memory_order_release,
                                         std::memory_order_relaxed)) {
    }
}

void FreeLoadLifetimeObjects() {
    // An object registered by a running deleter goes to a new list, which this walk does not free.
    Owned* owned = Newest.exchange(nullptr, std::memory_order_acquire);
    while (owned != nullptr) {
        Owned* next = owned->Next;
        owned->Deleter(owned->Object);
        delete owned;
        owned = next;
    }
}

}  // namespace common
