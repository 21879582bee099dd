/*
 * Runs caller threads that loop over their calls while the test thread makes one event happen, and
 * sorts each answer by when its call ran. Event moves a shared atomic mark from Before to During
 * to After, and the callers read it around each call. The order is StartCaller, WaitForCalls,
 * Event, WaitForCallsAfter, Stop, then Breaches or AnsweredAfter. Stop has to come before the
 * tallies are read, since those maps have no lock and joining the threads is what hands them over.
 */
#include "tests/support/CallsAroundAnEvent.h"

#include <cstdio>

namespace testsupport {

// One caller thread. The tallies belong to the thread until it is joined;
// only the counts of answers after the event are read while it runs.
struct CallsAroundAnEvent::Caller {
    // The members are initialised in declaration order, so calls is filled first and the sizes
    // come from it, not from the emptied parameter. The counters are a plain array because atomics
    // can't be moved, as a growing vector would need.
    explicit Caller(std::vector<Call> c)
        : calls(std::move(c)), tallies(calls.size()), answeredAfter(new std::atomic<int>[calls.size()]) {
        for (std::size_t n = 0; n < calls.size(); ++n)
            answeredAfter[n].store(0);
    }

    std::vector<Call> calls;
    std::vector<std::map<std::pair<Place, long>, int>> tallies;
    std::unique_ptr<std::atomic<int>[]> answeredAfter;
    std::thread thread;
};

CallsAroundAnEvent::CallsAroundAnEvent() = default;

CallsAroundAnEvent::~CallsAroundAnEvent() {
    Stop();
}

void CallsAroundAnEvent::StartCaller(std::vector<Call> calls) {
    m_Callers.push_back(std::make_unique<Caller>(std::move(calls)));
    // This reference stays valid when m_Callers grows, since the vector moves the owning pointers
    // and not the Caller objects.
    Caller& caller = *m_Callers.back();
    caller.thread = std::thread([this, &caller] {
        while (!m_Stop.load()) {
            for (std::size_t n = 0; n < caller.calls.size(); ++n) {
                // A call that starts at Before and ends at After had the whole event inside it, so
                // it counts as During, like one that met either edge.
                const Place begun = m_Place.load();
                const long status = caller.calls[n].run();
                const Place ended = m_Place.load();
                // Wholly before the event, begun after it, or overlapping it.
                const Place place = begun == Place::After    ? Place::After
                                    : ended == Place::Before ? Place::Before
                                                             : Place::During;
                ++caller.tallies[n][{place, status}];
                if (place == Place::After)
                    caller.answeredAfter[n].fetch_add(1);
                m_Calls.fetch_add(1);
            }
        }
    });
}

bool CallsAroundAnEvent::WaitForCalls(int count, Clock::time_point deadline) const {
    while (m_Calls.load() < count) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// After is stored only once the event has returned, so a call that reads After at its start truly
// began later. The mark never goes back, so an object serves one event.
long CallsAroundAnEvent::Event(const std::function<long()>& event) {
    m_Place.store(Place::During);
    const long status = event();
    m_Place.store(Place::After);
    return status;
}

// One deadline covers all callers and calls together. A call that hangs after the event shows up
// here as false.
bool CallsAroundAnEvent::WaitForCallsAfter(int count, Clock::time_point deadline) const {
    for (const auto& caller : m_Callers) {
        for (std::size_t n = 0; n < caller->calls.size(); ++n) {
            while (caller->answeredAfter[n].load() < count) {
                if (Clock::now() >= deadline)
                    return false;
                std::this_thread::yield();
            }
        }
    }
    return true;
}

// The flag is read between rounds, so the join waits until each thread finishes its current round
// of calls. Joined threads are skipped, which lets the destructor call Stop again.
void CallsAroundAnEvent::Stop() {
    m_Stop.store(true);
    for (const auto& caller : m_Callers) {
        if (caller->thread.joinable())
            caller->thread.join();
    }
}

std::string CallsAroundAnEvent::Breaches(const std::map<std::string, Rule>& rules) const {
    static const char* const kPlaceNames[] = {"before the event", "during the event", "after the event"};
    std::string text;
    for (const auto& caller : m_Callers) {
        for (std::size_t n = 0; n < caller->calls.size(); ++n) {
            const std::string& name = caller->calls[n].name;
            const auto rule = rules.find(name);
            for (const auto& [key, count] : caller->tallies[n]) {
                const auto [place, status] = key;
                bool kept = false;
                if (rule != rules.end()) {
                    const Rule& r = rule->second;
                    const bool normal = r.before.count(status) != 0;
                    // With before {0}, after 8 and between {9}: 0 is kept before and during the
                    // event, 8 during and after, and 9 only during.
                    kept = place == Place::Before ? normal
                           : place == Place::After
                               ? status == r.after
                               : normal || status == r.after || r.between.count(status) != 0;
                }
                if (kept)
                    continue;
                char line[160];
                std::snprintf(line, sizeof line, "%s %s: status 0x%lx, %d time(s)\n", name.c_str(),
                              kPlaceNames[static_cast<int>(place)], static_cast<unsigned long>(status),
                              count);
                text += line;
            }
        }
    }
    return text;
}

int CallsAroundAnEvent::AnsweredAfter(const std::string& name) const {
    int count = 0;
    for (const auto& caller : m_Callers) {
        for (std::size_t n = 0; n < caller->calls.size(); ++n) {
            if (caller->calls[n].name == name)
                count += caller->answeredAfter[n].load();
        }
    }
    return count;
}

}  // namespace testsupport
