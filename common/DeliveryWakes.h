#pragma once

#include <array>
#include <condition_variable>
#include <memory>
#include <vector>

namespace common {

class WakeSignal;

// Wake-ups that a receive thread gives while it delivers received bytes.
//
// A thread woken in the middle of a delivery usually wants what the delivery
// still holds: the rest of the chunk routed, or the transport's lock for its
// next write. Woken early, it runs into that at once and sleeps again until
// the receive thread lets go. While a hold is open on the thread, Notify keeps
// the wake-up and the hold gives it when it is released, after the thread has
// let go of what the woken thread needs.
//
// Holds nest: what is notified inside them is kept by the outermost, which
// gives it. A thread with no hold open notifies at once.
//
// Holds are found by thread without thread-local storage, so they serve on
// an application's thread too.
class DeliveryWakes {
public:
    DeliveryWakes();
    // Gives what is still held.
    ~DeliveryWakes();
    DeliveryWakes(const DeliveryWakes&) = delete;
    DeliveryWakes& operator=(const DeliveryWakes&) = delete;

    // Gives the wake-ups held so far; the hold stays open.
    void Release();

    // Wakes every waiter of `condition`, now or when this thread's open hold
    // is released. `owner` keeps the condition alive until then; the same
    // condition held twice is woken once.
    static void Notify(std::shared_ptr<void> owner, std::condition_variable& condition);
    // The same for the waiters of `signal`.
    static void Notify(std::shared_ptr<void> owner, WakeSignal& signal);

private:
    struct Held {
        std::shared_ptr<void> Owner;
        void* Target;  // the condition or signal, woken by Wake
        void (*Wake)(void*);
    };
    static void KeepInOpenHold(std::shared_ptr<void> owner, void* target, void (*wake)(void*));
    void KeepHere(std::shared_ptr<void> owner, void* target, void (*wake)(void*));
    // A delivery wakes a few waiters at most: they are kept in place, and
    // only more go to the list.
    static constexpr std::size_t kInPlace = 4;
    std::array<Held, kInPlace> m_Few{};
    std::size_t m_FewCount = 0;
    std::vector<Held> m_More;
    DeliveryWakes* m_Outer = nullptr;
    bool m_Listed = true;
};

}  // namespace common
