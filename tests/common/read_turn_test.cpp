// How a receive thread and the callers waiting for the box take turns at
// reading the socket.
#include "common/ReadTurn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using common::ReadTurn;

// A receive thread's part: holds the turn, awake or asleep as the test says,
// and stands aside whenever a caller asks while it is awake.
class ReceiveThread {
public:
    explicit ReceiveThread(ReadTurn& turn) : m_Turn(turn), m_Thread([this] { Run(); }) {
        while (!m_Started.load())
            std::this_thread::yield();
    }
    ~ReceiveThread() {
        m_End.store(true);
        m_Turn.Wake();
        m_Thread.join();
    }
    // Whether the thread holds the turn now (not standing aside).
    bool Holding() const { return m_Holding.load(); }
    int LastCallerEnd() const { return m_CallerEnd.load(); }

private:
    void Run() {
        std::unique_lock<std::mutex> turn(m_Turn.Mutex());
        m_Turn.SetAwake(true);
        m_Holding.store(true);
        m_Started.store(true);
        while (!m_End.load()) {
            if (m_Turn.Wanted()) {
                m_Holding.store(false);
                m_Turn.StandAside(turn, [this] { return m_End.load(); });
                if (const int end = m_Turn.TakeCallerEnd(); end != 0)
                    m_CallerEnd.store(end);
                m_Holding.store(true);
                continue;
            }
            std::this_thread::sleep_for(10us);  // awake, as after a delivery
        }
    }

    ReadTurn& m_Turn;
    std::atomic<bool> m_Started{false};
    std::atomic<bool> m_End{false};
    std::atomic<bool> m_Holding{false};
    std::atomic<int> m_CallerEnd{0};
    std::thread m_Thread;
};

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// Whether a caller on a thread of its own gets the turn (given back at once).
bool TryOnAnotherThread(ReadTurn& turn) {
    return std::async(std::launch::async,
                      [&turn] {
                          const bool got = turn.Take();
                          if (got)
                              turn.GiveBack();
                          return got;
                      })
        .get();
}

TEST(ReadTurn, ACallerGetsTheTurnFromAnAwakeThreadButNeverFromOneAsleepInPoll) {
    ReadTurn turn;
    {
        // Nobody holds it: at once.
        ASSERT_TRUE(turn.Take());
        EXPECT_TRUE(turn.IsReadingCaller());
        turn.GiveBack();
        EXPECT_FALSE(turn.IsReadingCaller());
    }
    std::unique_lock<std::mutex> held(turn.Mutex());
    turn.SetAwake(false);  // the receive thread sleeps in poll: it reads for the caller
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(TryOnAnotherThread(turn));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "no wait for a sleeping thread";
    held.unlock();

    ReceiveThread thread(turn);
    // The awake thread lets go within a turn of its loop (a try may miss it
    // while the thread waits for its CPU).
    ASSERT_TRUE(WaitFor([&] { return turn.Take(); }));
    EXPECT_FALSE(thread.Holding());
    turn.GiveBack();
    // The callers stopped: the thread reads again after the grace.
    EXPECT_TRUE(WaitFor([&] { return thread.Holding(); }));
}

TEST(ReadTurn, ACallerAsksTheThreadBackForWhatOnlyItHandles) {
    ReadTurn turn;
    ReceiveThread thread(turn);
    ASSERT_TRUE(WaitFor([&] { return turn.Take(); }));
    // Another caller cannot read meanwhile.
    EXPECT_FALSE(TryOnAnotherThread(turn));

    turn.AskBack(-1);  // the end of the stream, met by this caller
    EXPECT_FALSE(TryOnAnotherThread(turn)) << "the thread comes first once asked back";
    turn.GiveBack();
    ASSERT_TRUE(WaitFor([&] { return thread.Holding(); }));
    EXPECT_EQ(thread.LastCallerEnd(), -1);
}

}  // namespace
