#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

namespace kestrune {

// A long job of the device manager (scan, device read, upgrades, Wi-Fi set-up,
// the session reader), run by a worker of the ScheduleManager. Held in shared
// ownership by its worker and by whoever created it. Status and parameters are
// safe to read and write from any thread.
class Task {
public:
    static constexpr int kStatusPending = 0;
    static constexpr int kStatusRunning = 1;
    static constexpr int kStatusIdle = 2;

    using Params = std::unordered_map<std::string, std::string>;

    Task() = default;
    virtual ~Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // The job; called only by the worker thread, with the status already
    // running.
    virtual void run() = 0;
    // Asks a running job to end soon; the base ignores it. Any thread.
    virtual void stop() {}
    // Replaces the whole parameter map. Returns 0.
    virtual int setParams(const Params& params);
    // Sets one parameter (replacing an earlier value). Returns 0.
    virtual int setParam(const std::string& key, const std::string& value);

    int getStatus() const;
    // Moves the status: from running only to idle; from pending only to
    // running; from idle to anything. 0 when changed, -1 when refused (the
    // status stays).
    int setStatus(int next);
    // The value of key, "" when it was never set.
    std::string getParam(const std::string& key) const;
    void clearParams();

private:
    mutable std::mutex m_Mutex;  // guards status and parameters
    int m_Status = kStatusIdle;
    Params m_Params;
};

}  // namespace kestrune
