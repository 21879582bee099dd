/*
 * Runs jobs on one thread per schedule and routes calls to the worker that holds a task id.
 * startTask turns an idle task pending and signals m_Wake; loop takes the first pending entry,
 * runs it, sets it back to idle and signals m_TaskDone, on which removeTask waits. The status
 * lives in the task under its own lock, so the table lock covers only the list. Where the wake
 * mutex and the table lock nest, the wake mutex comes first. The manager hands out raw worker
 * pointers, which stay valid while it lives because entries are never erased from its map.
 */
#include "Kestrune/schedule/ScheduleManager.h"

#include <system_error>

#include "Kestrune/utils/LogUtils.h"

namespace kestrune {

ScheduleWorker::ScheduleWorker(int scheduleId) : m_ScheduleId(scheduleId) {}

ScheduleWorker::~ScheduleWorker() {
    shutdown();
}

int ScheduleWorker::start() {
    std::lock_guard<std::mutex> lock(m_ThreadMutex);
    // A thread stays joinable after its function has returned, until it is joined or detached.
    // After shutdown has joined it, start can therefore launch a new one.
    if (m_Thread.joinable())
        return -1;
    // Set before the thread exists: loop tests the flag first and would end at once on 0.
    m_Run.store(1);
    try {
        m_Thread = std::thread(&ScheduleWorker::loop, this);
    } catch (const std::system_error&) {
        m_Run.store(0);
        return -1;
    }
    return 0;
}

int ScheduleWorker::addTask(int taskId, std::shared_ptr<Task> task) {
    if (!task)
        return -1;
    std::lock_guard<std::mutex> lock(m_TableMutex);
    // The vector keeps the adding order that firstWithStatus relies on, so a duplicate id has to
    // be found by scanning.
    for (const auto& entry : m_Tasks) {
        if (entry.first == taskId)
            return -1;
    }
    m_Tasks.emplace_back(taskId, std::move(task));
    return 0;
}

bool ScheduleWorker::hasTask(int taskId) const {
    return findTask(taskId) != nullptr;
}

// Returns a shared copy, so the task stays alive for the caller even if another thread removes the
// entry once the lock is released.
std::shared_ptr<Task> ScheduleWorker::findTask(int taskId) const {
    std::lock_guard<std::mutex> lock(m_TableMutex);
    for (const auto& entry : m_Tasks) {
        if (entry.first == taskId)
            return entry.second;
    }
    return nullptr;
}

// Leaves *taskId alone when nothing matches, which is why the callers preset it to -1. With 7
// idle, 9 pending and 4 pending, in that adding order, a search for pending yields 9.
std::shared_ptr<Task> ScheduleWorker::firstWithStatus(int status, int* taskId) const {
    std::lock_guard<std::mutex> lock(m_TableMutex);
    for (const auto& entry : m_Tasks) {
        if (entry.second->getStatus() == status) {
            if (taskId != nullptr)
                *taskId = entry.first;
            return entry.second;
        }
    }
    return nullptr;
}

// A snapshot, so that shutdown can call stop() on each task without holding the table lock.
std::vector<std::shared_ptr<Task>> ScheduleWorker::allTasks() const {
    std::lock_guard<std::mutex> lock(m_TableMutex);
    std::vector<std::shared_ptr<Task>> tasks;
    for (const auto& entry : m_Tasks)
        tasks.push_back(entry.second);
    return tasks;
}

int ScheduleWorker::firstPendingTask() const {
    int id = -1;
    firstWithStatus(Task::kStatusPending, &id);
    return id;
}

int ScheduleWorker::runningTask() const {
    int id = -1;
    firstWithStatus(Task::kStatusRunning, &id);
    return id;
}

int ScheduleWorker::removeTask(int taskId) {
    // This reference keeps the task alive during the wait and after the erase. Being declared
    // before the table lock below, it is released after it, so a destructor triggered here runs
    // unlocked.
    const std::shared_ptr<Task> task = findTask(taskId);
    if (!task)
        return 0;
    {
        std::unique_lock<std::mutex> lock(m_WakeMutex);
        // An idle or pending task passes at once. A task calling this on itself would wait for its
        // own end.
        m_TaskDone.wait(lock, [&] { return task->getStatus() != Task::kStatusRunning; });
    }
    std::lock_guard<std::mutex> lock(m_TableMutex);
    // Searched afresh, because the table may have changed during the wait; if another caller has
    // already erased the entry, nothing happens.
    for (auto it = m_Tasks.begin(); it != m_Tasks.end(); ++it) {
        if (it->first == taskId) {
            m_Tasks.erase(it);
            break;
        }
    }
    return 0;
}

int ScheduleWorker::setTaskParam(int taskId, const std::string& key, const std::string& value) {
    const std::shared_ptr<Task> task = findTask(taskId);
    if (!task)
        return -1;
    return task->setParam(key, value);
}

int ScheduleWorker::startTask(int taskId) {
    const std::shared_ptr<Task> task = findTask(taskId);
    if (!task)
        return -1;
    // Refused for a pending or running task: only an idle one may become pending.
    const int result = task->setStatus(Task::kStatusPending);
    if (result == 0) {
        // Taking the wake mutex orders this against the worker's check of the table.
        { std::lock_guard<std::mutex> lock(m_WakeMutex); }
        m_Wake.notify_all();
    }
    return result;
}

void ScheduleWorker::shutdown() {
    std::lock_guard<std::mutex> threadLock(m_ThreadMutex);
    {
        std::lock_guard<std::mutex> lock(m_WakeMutex);
        // Cleared under the wake mutex so that the change cannot fall between loop's check and its
        // going to sleep. The notification would then be lost and the join below would hang.
        m_Run.store(0);
    }
    m_Wake.notify_all();
    // Comes after the flag is cleared: when a stopped task returns, loop ends instead of taking
    // the next pending one.
    for (const std::shared_ptr<Task>& task : allTasks())
        task->stop();
    if (m_Thread.joinable()) {
        if (m_Thread.get_id() == std::this_thread::get_id()) {
            m_Thread.detach();  // a task shutting its own worker down: the loop ends after it
        } else {
            m_Thread.join();
        }
    }
}

void ScheduleWorker::dropTasks() {
    std::vector<std::pair<int, std::shared_ptr<Task>>> tasks;
    {
        std::lock_guard<std::mutex> lock(m_TableMutex);
        tasks.swap(m_Tasks);
    }
    // The tasks go here, outside the table lock: a destructor may wait.
}

void ScheduleWorker::loop() {
    while (m_Run.load() == 1) {
        std::shared_ptr<Task> task;
        {
            std::unique_lock<std::mutex> lock(m_WakeMutex);
            // The predicate runs with the wake mutex held and takes the table lock inside it,
            // which fixes the lock order. It also fills in task, which stays null when the cleared
            // flag ended the wait, so the flag is tested again before task is used.
            m_Wake.wait(lock, [&] {
                if (m_Run.load() != 1)
                    return true;
                task = firstWithStatus(Task::kStatusPending, nullptr);
                return task != nullptr;
            });
        }
        if (m_Run.load() != 1)
            break;
        task->setStatus(Task::kStatusRunning);
        // An exception leaving a thread function would end the process. Caught here, it costs only
        // this run: the task still becomes idle and the loop goes on.
        try {
            task->run();
        } catch (...) {
            LogMessage(kLogWarn, __FILE__, __LINE__, "ScheduleWorker::loop", "task of schedule %d failed",
                       m_ScheduleId);
        }
        // Idle must be set before the signal, since removeTask's predicate reads the status.
        // Passing through the wake mutex keeps the signal from slipping in between that check and
        // the wait.
        task->setStatus(Task::kStatusIdle);
        { std::lock_guard<std::mutex> lock(m_WakeMutex); }
        m_TaskDone.notify_all();
    }
}

ScheduleManager& ScheduleManager::instance() {
    static ScheduleManager manager;
    return manager;
}

ScheduleManager::~ScheduleManager() {
    shutdown();
}

ScheduleWorker* ScheduleManager::findWorker(int scheduleId) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Workers.find(scheduleId);
    return it == m_Workers.end() ? nullptr : it->second.get();
}

// Copying the pointers lets callers do slow work, such as the join in shutdown, without m_Mutex,
// so a task that is still running can call the manager meanwhile.
std::vector<ScheduleWorker*> ScheduleManager::allWorkers() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<ScheduleWorker*> workers;
    for (const auto& entry : m_Workers)
        workers.push_back(entry.second.get());
    return workers;
}

// The mutex is held from the check to the insertion, so two callers with the same id cannot both
// create a worker. A failed start leaves the map unchanged and the id free.
int ScheduleManager::createWorker(int scheduleId) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Workers.count(scheduleId) != 0)
        return -1;
    auto worker = std::make_unique<ScheduleWorker>(scheduleId);
    if (worker->start() != 0)
        return -1;
    m_Workers.emplace(scheduleId, std::move(worker));
    return 0;
}

int ScheduleManager::addTask(int scheduleId, int taskId, std::shared_ptr<Task> task) {
    ScheduleWorker* worker = findWorker(scheduleId);
    if (worker == nullptr)
        return -1;
    // A null task is refused by the worker as well and gives the same warning and -1.
    if (worker->addTask(taskId, std::move(task)) != 0) {
        LogMessage(kLogWarn, __FILE__, __LINE__, "ScheduleManager::addTask", "add task failed, task id: %d",
                   taskId);
        return -1;
    }
    return 0;
}

int ScheduleManager::getRunningTask(int scheduleId) {
    ScheduleWorker* worker = findWorker(scheduleId);
    return worker == nullptr ? -1 : worker->runningTask();
}

int ScheduleManager::removeTask(int scheduleId, int taskId) {
    ScheduleWorker* worker = findWorker(scheduleId);
    if (worker != nullptr)
        worker->removeTask(taskId);
    return 0;
}

int ScheduleManager::setTaskParam(int taskId, const std::string& key, const std::string& value) {
    for (ScheduleWorker* worker : allWorkers()) {
        if (worker->setTaskParam(taskId, key, value) == 0)
            return 0;
    }
    return -1;
}

int ScheduleManager::startTask(int taskId) {
    // A refusal moves the search on to the next worker. If schedules 1 and 2 both hold task 5 and
    // it is pending in 1 but idle in 2, the one in 2 is started.
    for (ScheduleWorker* worker : allWorkers()) {
        if (worker->startTask(taskId) == 0)
            return 0;
    }
    return -1;
}

void ScheduleManager::shutdown() {
    // Each worker is joined before the next is told to stop, so the waiting times add up.
    for (ScheduleWorker* worker : allWorkers())
        worker->shutdown();
}

void ScheduleManager::dropTasks() {
    for (ScheduleWorker* worker : allWorkers())
        worker->dropTasks();
}

}  // namespace kestrune
