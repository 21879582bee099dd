// The task scheduler: one worker per schedule runs its tasks one at a time,
// in the order they were added, and ends cleanly. The manager is one per
// process and keeps its ended workers, so each case uses schedule and task ids
// of its own: the cases also run together in one process, in any order.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Kestrune/schedule/ScheduleManager.h"

namespace {

using namespace std::chrono_literals;
using kestrune::ScheduleManager;
using kestrune::Task;

// What the tasks did, in order.
class Journal {
public:
    void add(int id) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Runs.push_back(id);
        m_Changed.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_Runs.size() >= count; });
    }
    std::vector<int> runs() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Runs;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<int> m_Runs;
};

// A task that notes its run and, when gated, blocks until released or stopped.
class JournalTask : public Task {
public:
    JournalTask(int id, Journal& journal, bool gated = false)
        : m_Id(id), m_Journal(journal), m_Gated(gated) {}
    void run() override {
        m_Journal.add(m_Id);
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Gate.wait(lock, [&] { return !m_Gated || m_Released; });
    }
    void stop() override { release(); }
    void release() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Released = true;
        m_Gate.notify_all();
    }

private:
    const int m_Id;
    Journal& m_Journal;
    const bool m_Gated;
    std::mutex m_Mutex;
    std::condition_variable m_Gate;
    bool m_Released = false;
};

bool WaitUntilRunning(int schedule, int task) {
    for (int i = 0; i < 500; ++i) {
        if (ScheduleManager::instance().getRunningTask(schedule) == task)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ScheduleManagerTest, PendingTasksRunOneAfterAnotherInAddingOrder) {
    Journal journal;
    auto running = std::make_shared<JournalTask>(2, journal, true);
    auto first = std::make_shared<JournalTask>(3, journal);
    auto second = std::make_shared<JournalTask>(4, journal);
    ScheduleManager& manager = ScheduleManager::instance();
    ASSERT_EQ(manager.createWorker(0), 0);
    EXPECT_EQ(manager.createWorker(0), -1);
    ASSERT_EQ(manager.addTask(0, 2, running), 0);
    ASSERT_EQ(manager.addTask(0, 3, first), 0);
    ASSERT_EQ(manager.addTask(0, 4, second), 0);
    EXPECT_EQ(manager.addTask(0, 3, second), -1);
    EXPECT_EQ(manager.addTask(9, 8, second), -1);

    ASSERT_EQ(manager.startTask(2), 0);
    ASSERT_TRUE(WaitUntilRunning(0, 2));
    EXPECT_EQ(manager.startTask(2), -1);  // running

    // Started in the other order while task 2 runs: both only become pending.
    EXPECT_EQ(manager.setTaskParam(4, "sn", "911200000417"), 0);
    EXPECT_EQ(manager.startTask(4), 0);
    EXPECT_EQ(manager.startTask(3), 0);
    EXPECT_EQ(manager.startTask(3), -1);  // pending
    EXPECT_EQ(manager.startTask(7), -1);  // nobody holds it
    EXPECT_EQ(first->getStatus(), Task::kStatusPending);
    EXPECT_EQ(second->getStatus(), Task::kStatusPending);
    EXPECT_EQ(journal.runs(), std::vector<int>{2});

    running->release();
    ASSERT_TRUE(journal.waitFor(3, 5s));
    EXPECT_EQ(journal.runs(), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(second->getParam("sn"), "911200000417");
    EXPECT_EQ(second->getParam("pkgPath"), "");

    // Removing waits for the end of a run; then the id is free again.
    manager.removeTask(0, 3);
    EXPECT_EQ(manager.startTask(3), -1);
    EXPECT_EQ(manager.removeTask(0, 3), 0);
    EXPECT_EQ(manager.removeTask(5, 1), 0);
    EXPECT_EQ(manager.getRunningTask(5), -1);
}

TEST(ScheduleManagerTest, RemoveTaskBlocksWhileTheTaskRuns) {
    Journal journal;
    auto task = std::make_shared<JournalTask>(5, journal, true);
    ScheduleManager& manager = ScheduleManager::instance();
    ASSERT_EQ(manager.createWorker(2), 0);
    ASSERT_EQ(manager.addTask(2, 5, task), 0);
    ASSERT_EQ(manager.startTask(5), 0);
    ASSERT_TRUE(WaitUntilRunning(2, 5));

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        manager.removeTask(2, 5);
        removed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(removed.load());
    task->release();
    remover.join();
    EXPECT_TRUE(removed.load());
    EXPECT_EQ(task->getStatus(), Task::kStatusIdle);
    EXPECT_EQ(manager.startTask(5), -1);  // no longer held
}

TEST(ScheduleManagerTest, ShutdownStopsTheRunningTaskAndJoinsEveryWorker) {
    Journal journal;
    auto endless = std::make_shared<JournalTask>(10, journal, true);  // ends only when stopped
    auto waiting = std::make_shared<JournalTask>(11, journal);
    ScheduleManager& manager = ScheduleManager::instance();
    ASSERT_EQ(manager.createWorker(4), 0);
    ASSERT_EQ(manager.createWorker(3), 0);  // idle worker, waiting for work
    ASSERT_EQ(manager.addTask(4, 10, endless), 0);
    ASSERT_EQ(manager.addTask(3, 11, waiting), 0);
    ASSERT_EQ(manager.startTask(10), 0);
    ASSERT_TRUE(WaitUntilRunning(4, 10));

    manager.shutdown();  // returns only once every thread has ended

    EXPECT_EQ(endless->getStatus(), Task::kStatusIdle);
    // No worker runs anything any more.
    EXPECT_EQ(manager.startTask(11), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(journal.runs(), std::vector<int>{10});
}

// Starts that race the worker's look at the table: each must still run. A
// lost wake-up shows as a start that never runs.
TEST(ScheduleManagerTest, NoStartIsLostWhileTheWorkerLooksForWork) {
    Journal journal;
    auto first = std::make_shared<JournalTask>(12, journal);
    auto second = std::make_shared<JournalTask>(13, journal);
    ScheduleManager& manager = ScheduleManager::instance();
    ASSERT_EQ(manager.createWorker(6), 0);
    ASSERT_EQ(manager.addTask(6, 12, first), 0);
    ASSERT_EQ(manager.addTask(6, 13, second), 0);
    constexpr int kRounds = 2000;
    // A lost start leaves its task pending for good: the starters give up then.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto starter = [&](int id, const std::shared_ptr<JournalTask>& task) {
        for (int round = 0; round < kRounds; ++round) {
            // Start as soon as the task is idle again: right when the worker
            // has finished it and looks at the table for the next one.
            while (manager.startTask(id) != 0) {
                if (std::chrono::steady_clock::now() >= deadline)
                    return;
                if (task->getStatus() == Task::kStatusIdle)
                    continue;
                std::this_thread::yield();
            }
        }
    };
    std::thread a(starter, 12, first);
    std::thread b(starter, 13, second);
    a.join();
    b.join();
    EXPECT_TRUE(journal.waitFor(2 * kRounds, 10s)) << journal.runs().size() << " runs";
}

TEST(TaskTest, StatusMoves) {
    struct Case {
        int from, to, result;
    };
    const Case cases[] = {
        {2, 0, 0}, {2, 1, 0},  {2, 2, 0},   // idle: anything
        {0, 1, 0}, {0, 0, -1}, {0, 2, -1},  // pending: only to running
        {1, 2, 0}, {1, 0, -1}, {1, 1, -1},  // running: only to idle
    };
    class Idle : public Task {
        void run() override {}
    };
    for (const Case& c : cases) {
        Idle task;
        if (c.from == 0)
            task.setStatus(0);
        if (c.from == 1)
            task.setStatus(1);
        ASSERT_EQ(task.getStatus(), c.from);
        EXPECT_EQ(task.setStatus(c.to), c.result) << c.from << " -> " << c.to;
        EXPECT_EQ(task.getStatus(), c.result == 0 ? c.to : c.from);
    }
}

}  // namespace
