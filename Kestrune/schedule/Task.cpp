/*
 * Guards a task's status and string parameters with one mutex and lets the status move only along
 * permitted steps, usually idle to pending to running and back. Check and change share one lock,
 * so two simultaneous starts of an idle task cannot both succeed.
 */
#include "Kestrune/schedule/Task.h"

namespace kestrune {

int Task::setParams(const Params& params) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Params = params;
    return 0;
}

int Task::setParam(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Params[key] = value;
    return 0;
}

int Task::getStatus() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Status;
}

int Task::setStatus(int next) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Idle accepts all three values, itself included. Pending to pending is refused, so a second
    // start of a waiting task gets -1.
    const bool accepted = (m_Status == kStatusRunning && next == kStatusIdle) ||
                          (m_Status == kStatusPending && next == kStatusRunning) ||
                          (m_Status == kStatusIdle &&
                           (next == kStatusPending || next == kStatusRunning || next == kStatusIdle));
    if (!accepted)
        return -1;
    m_Status = next;
    return 0;
}

std::string Task::getParam(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Params.find(key);
    return it == m_Params.end() ? std::string() : it->second;
}

void Task::clearParams() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Params.clear();
}

}  // namespace kestrune
