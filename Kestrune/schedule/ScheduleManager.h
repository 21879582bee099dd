#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Kestrune/schedule/Task.h"

namespace kestrune {

// The worker of one schedule: a thread that runs the schedule's pending tasks
// strictly one after another, in the order the tasks were added. Results: 0
// success, -1 refusal. Every operation may be called from any thread; none of
// them waits for a running task except removeTask.
class ScheduleWorker {
public:
    explicit ScheduleWorker(int scheduleId);
    // shutdown().
    ~ScheduleWorker();
    ScheduleWorker(const ScheduleWorker&) = delete;
    ScheduleWorker& operator=(const ScheduleWorker&) = delete;

    // Starts the thread. -1 when it is already running or did not start.
    int start();
    // -1 when the id is present; otherwise adds the task (status untouched).
    int addTask(int taskId, std::shared_ptr<Task> task);
    bool hasTask(int taskId) const;
    // Id of the first task, in adding order, that is pending (running); -1 when none.
    int firstPendingTask() const;
    int runningTask() const;
    // Blocks while the task runs, then drops it. 0, also for an absent id.
    // Must not be called by the task itself.
    int removeTask(int taskId);
    // -1 for an absent id, else the task's setParam result.
    int setTaskParam(int taskId, const std::string& key, const std::string& value);
    // Marks an idle task pending and wakes the thread; -1 for an absent id or
    // a task that is pending or running already.
    int startTask(int taskId);
    // Ends the thread: no further task starts, every task is asked to stop
    // (Task::stop), and the thread is joined once the running task returned.
    // Pending tasks stay pending. Safe to call more than once.
    void shutdown();
    // Lets go of every task (after shutdown, when none runs): a task held
    // by nobody else is destroyed here, on the caller's thread.
    void dropTasks();

    int scheduleId() const { return m_ScheduleId; }

private:
    void loop();
    std::shared_ptr<Task> findTask(int taskId) const;
    std::shared_ptr<Task> firstWithStatus(int status, int* taskId) const;
    std::vector<std::shared_ptr<Task>> allTasks() const;

    const int m_ScheduleId;

    // Guards the task table; never held while a task runs.
    mutable std::mutex m_TableMutex;
    std::vector<std::pair<int, std::shared_ptr<Task>>> m_Tasks;  // adding order

    // Pairs with the two conditions; taken before the table lock.
    std::mutex m_WakeMutex;
    std::condition_variable m_Wake;      // a task became pending, or the run flag was cleared
    std::condition_variable m_TaskDone;  // a run ended

    std::atomic<int> m_Run{0};
    std::mutex m_ThreadMutex;  // guards m_Thread (start, shutdown)
    std::thread m_Thread;
};

// The process-wide set of schedule workers, by schedule id. Results: 0
// success, -1 failure. The workers live until shutdown() or the end of the
// process.
class ScheduleManager {
public:
    // Created on first use.
    static ScheduleManager& instance();
    // shutdown().
    ~ScheduleManager();
    ScheduleManager(const ScheduleManager&) = delete;
    ScheduleManager& operator=(const ScheduleManager&) = delete;

    // -1 when a worker with the id exists or its thread did not start.
    int createWorker(int scheduleId);
    // -1 without such a worker; -1 with the warning "add task failed, task id: %d"
    // when the worker already holds the task id.
    int addTask(int scheduleId, int taskId, std::shared_ptr<Task> task);
    // The running task of the schedule; -1 when none runs or there is no such worker.
    int getRunningTask(int scheduleId);
    // Blocks while the task runs, then drops it. Always 0.
    int removeTask(int scheduleId, int taskId);
    // Asks the workers in schedule-id order; 0 from the first that holds the
    // task id, else -1.
    int setTaskParam(int taskId, const std::string& key, const std::string& value);
    // 0 when a worker held the idle task and marked it pending; -1 when no
    // worker holds the id or the task is pending or running.
    int startTask(int taskId);
    // Shuts every worker down (ScheduleWorker::shutdown) and joins its thread.
    void shutdown();
    // ScheduleWorker::dropTasks of every worker; call after shutdown. The
    // tasks' destructors then end what they still run on threads of their
    // own (DevInfoReader's web query) before the process goes on ending.
    void dropTasks();

private:
    ScheduleManager() = default;
    ScheduleWorker* findWorker(int scheduleId);
    std::vector<ScheduleWorker*> allWorkers();

    std::mutex m_Mutex;  // guards the worker table
    std::map<int, std::unique_ptr<ScheduleWorker>> m_Workers;
};

}  // namespace kestrune
