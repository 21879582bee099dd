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
    int Resumes() const { return m_Resumes.load(); }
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
                m_Holding.store(true);
                ++m_Resumes;
                if (const int end = m_Turn.TakeCallerEnd(); end != 0)
                    m_CallerEnd.store(end);
                continue;
            }
            std::this_thread::sleep_for(10us);  // awake, as after a delivery
        }
    }

    ReadTurn& m_Turn;
    std::atomic<bool> m_Started{false};
    std::atomic<bool> m_End{false};
    std::atomic<bool> m_Holding{false};
    std::atomic<int> m_Resumes{0};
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
    EXPECT_FALSE(turn.Take());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20ms) << "no wait for a sleeping thread";
    held.unlock();

    ReceiveThread thread(turn);
    bool taken = false;
    for (int attempt = 0; attempt < 100 && !taken; ++attempt)
        taken = turn.Take();  // the awake thread lets go within a turn of its loop
    ASSERT_TRUE(taken);
    EXPECT_FALSE(thread.Holding());
    turn.GiveBack();
    // The callers stopped: the thread reads again after the grace.
    EXPECT_TRUE(WaitFor([&] { return thread.Holding(); }));
}

TEST(ReadTurn, ACallerAsksTheThreadBackForWhatOnlyItHandles) {
    ReadTurn turn;
    ReceiveThread thread(turn);
    ASSERT_TRUE(WaitFor([&] { return turn.Take(); }));
    // Another caller cannot read meanwhile; it wants the thread back.
    auto other = std::async(std::launch::async, [&] { return turn.Take(); });
    EXPECT_FALSE(other.get());

    turn.AskBack(-1);  // the end of the stream, met by this caller
    turn.GiveBack();
    EXPECT_FALSE(turn.Take()) << "the thread comes first once asked back";
    ASSERT_TRUE(WaitFor([&] { return thread.Holding(); }, 500ms));
    EXPECT_EQ(thread.LastCallerEnd(), -1);
}

}  // namespace
