#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "common/WakeSignal.h"

namespace common {

// Who reads a transport's socket and delivers what comes: its receive
// thread, or a caller waiting for the box that reads in the thread's place,
// sleeping in poll on the socket itself, as a plain client of a socket does.
// The box's answer then wakes the caller where it sleeps, with no other
// thread in between. One thread at a time reads: the holder of the turn.
//
// The receive thread holds the turn except while it stands aside. When a
// caller asks for the turn while the thread is awake (delivering, or
// watching its socket just after a delivery), the thread lets go and rests
// until no caller has read for kGrace, or until a caller asks it back: one
// that could not read because another caller reads, or one that met what
// only the thread handles (the end of the stream, an error, a wake). A
// thread asleep in poll that keeps the turn makes Take fail at once: the
// caller then waits for the thread to deliver. A thread that lets go of the
// turn while it sleeps in poll lets the caller take it at once; the bytes
// that come then wake both, and the thread, finding the turn taken, stands
// aside as above. In a run of requests and answers the thread so stays out
// of the way; once callers stop, it reads again.
//
// Every member may be called on any thread; the receive thread's members
// only by that thread.
class ReadTurn {
public:
    // How long the receive thread stands aside after the last caller read:
    // in a run of requests and answers the next caller comes well within it.
    static constexpr std::chrono::milliseconds kGrace{1};
    // How long a caller waits for the awake receive thread to let go; it
    // lets go within one turn of its watch.
    static constexpr std::chrono::microseconds kTakeWait{50};
    // The longest rest of a receive thread while a caller reads; the
    // caller's give-back ends it sooner.
    static constexpr std::chrono::seconds kLongestAside{1};

    // ---- The receive thread ----

    // The turn itself: the thread holds it (a unique_lock) while it runs,
    // and lets go only in StandAside.
    std::mutex& Mutex() { return m_Turn; }
    // Whether a caller waits for the turn: the thread then stands aside.
    bool Wanted() const { return m_Wanted.load(std::memory_order_relaxed) > 0; }
    // Whether the thread, holding the turn, is awake (false just before it
    // sleeps in poll, true again once it wakes).
    void SetAwake(bool awake) { m_Awake.store(awake); }
    // Lets go of the turn (if `turn` holds it) while callers read and takes
    // it back when they are done, or, once `end()` is true, as soon as no
    // caller holds it.
    void StandAside(std::unique_lock<std::mutex>& turn, const std::function<bool()>& end);
    // The thread's sleep in poll (`sleep`), without the turn: a caller that
    // comes meanwhile (the first request after a quiet while) takes it and
    // reads for itself, instead of waiting for the thread to be woken and to
    // deliver the answer. Returns holding the turn again: true when the
    // thread goes on as after a sleep of its own; false when a caller took
    // the turn meanwhile (the thread then stood aside, as above) or left an
    // end for it to handle, and the thread starts its loop again.
    template <typename Sleep>
    bool SleepWithoutTurn(std::unique_lock<std::mutex>& turn, Sleep&& sleep,
                          const std::function<bool()>& end) {
        SetAwake(false);
        turn.unlock();
        sleep();
        if (!turn.try_lock()) {
            StandAside(turn, end);
            return false;
        }
        SetAwake(true);
        return m_CallerEnd.load() == 0;
    }
    // What a caller's read met for the thread to handle, taken once: 0
    // nothing, -1 the end of the stream, otherwise the errno of the read.
    int TakeCallerEnd() { return m_CallerEnd.exchange(0); }
    // A new connection: nothing asked back and no end left from the last.
    void Reset();
    // Ends the thread's rest at once (a close).
    void Wake() { m_AsideSignal.NotifyAll(); }

    // ---- A caller ----

    // Takes the turn: at once when nobody holds it, after a short wait
    // while the receive thread holds it awake; false otherwise.
    bool Take();
    void GiveBack();
    // Wants the receive thread back, to handle what the caller met (and
    // `end`, for the thread to take as its own read's outcome, when not 0).
    void AskBack(int end = 0);
    // Whether the current thread holds the turn as a caller.
    bool IsReadingCaller() const {
        return m_Reader.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    static int64_t NowNs();

    std::mutex m_Turn;
    std::atomic<int> m_Wanted{0};
    std::atomic<bool> m_Awake{false};
    std::atomic<std::thread::id> m_Reader{};
    std::atomic<bool> m_CallerReading{false};
    std::atomic<bool> m_ResumeWanted{false};
    // Set by the receive thread that rests until the reading caller gives
    // the turn back: that caller then wakes it.
    std::atomic<bool> m_WakeOnGiveBack{false};
    std::atomic<int64_t> m_LastCallerRead{0};  // steady clock, ns
    std::atomic<int> m_CallerEnd{0};
    WakeSignal m_AsideSignal;
};

}  // namespace common
