#pragma once

// Threads that call into a library again and again while the test makes one
// event happen on its own thread (a close, a scan), and what every call
// answered, placed against the event: wholly before it, overlapping it, or
// begun after it returned. Only a call begun after the event has an answer
// that the event alone decides; one that overlapped it may also give what a
// call cut short gives, or what it would have given without the event.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class CallsAroundAnEvent {
public:
    struct Call {
        std::string name;
        std::function<long()> run;
    };
    // The answers a call may give: `before` while the event has not begun,
    // exactly `after` once it has returned, and while it is under way any
    // of those or of `between`.
    struct Rule {
        std::set<long> before;
        long after;
        std::set<long> between;
    };
    using Clock = std::chrono::steady_clock;

    CallsAroundAnEvent();
    CallsAroundAnEvent(const CallsAroundAnEvent&) = delete;
    CallsAroundAnEvent& operator=(const CallsAroundAnEvent&) = delete;
    ~CallsAroundAnEvent();

    // Starts a thread that makes the calls in turn, over and over, until
    // Stop().
    void StartCaller(std::vector<Call> calls);
    // Waits until the callers have made `count` calls in all; false when
    // `deadline` came first.
    bool WaitForCalls(int count, Clock::time_point deadline) const;
    // Runs the event on this thread between its two marks and returns its
    // answer.
    long Event(const std::function<long()>& event);
    // Waits until every call has been answered `count` times after the
    // event; false when `deadline` came first.
    bool WaitForCallsAfter(int count, Clock::time_point deadline) const;
    // Stops the callers and joins their threads.
    void Stop();

    // Each answer that breaks its call's rule, one line per call, place and
    // status, with how often it came; empty when every answer kept its rule.
    // A call without a rule breaks it with every answer. After Stop().
    std::string Breaches(const std::map<std::string, Rule>& rules) const;
    // How often `name` was answered after the event. After Stop().
    int AnsweredAfter(const std::string& name) const;

private:
    enum class Place { Before, During, After };
    struct Caller;

    std::atomic<Place> m_Place{Place::Before};
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Calls{0};
    std::vector<std::unique_ptr<Caller>> m_Callers;
};

}  // namespace testsupport
