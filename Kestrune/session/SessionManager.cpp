/*
 * Keeps a table of box sessions by id and runs the loop that serves them. Callers put a session in
 * through the create functions or addSession; the loop connects it, reads its bytes and has it cut
 * them into frames, and recvFrame takes those frames out of the session's own store. Writes do not
 * pass through the loop: the caller's thread makes them under the manager mutex, which also covers
 * connect and read. New sessions and stop wake the loop in two ways, because it may be blocked
 * either on a condition variable or in poll.
 */
#include "Kestrune/session/SessionManager.h"

#include <poll.h>

#include <chrono>
#include <exception>
#include <vector>

#include "Kestrune/schedule/ScheduleManager.h"
#include "Kestrune/utils/LogUtils.h"

namespace kestrune {
namespace {

constexpr int kIdleWaitMs = 10;
// The share of a recvFrame wait after which the session is looked up again.
constexpr int kWaitStepMs = 100;

}  // namespace

std::shared_ptr<SessionManager> SessionManager::instance() {
    static const std::shared_ptr<SessionManager> manager = std::make_shared<SessionManager>();
    return manager;
}

SessionManager::SessionManager() = default;

SessionManager::~SessionManager() = default;

int SessionManager::init() {
    if (m_Running.load() == 1)
        return 0;
    ScheduleManager& schedules = ScheduleManager::instance();
    int result = schedules.createWorker(kSessionSchedule);
    if (result != 0) {
        LogMessage(kLogWarn, __FILE__, __LINE__, "SessionManager::init", "create worker SCH_SESSMGR false");
        return result;
    }
    // shared_from_this needs a manager that a shared_ptr already owns, as instance() provides; on
    // a plain object it throws std::bad_weak_ptr.
    result = schedules.addTask(kSessionSchedule, kSessionManagerTaskId, shared_from_this());
    if (result != 0) {
        LogMessage(kLogWarn, __FILE__, __LINE__, "SessionManager::init", "create task SCH_SESSMGR false");
        return result;
    }
    // Set before the task starts, because run() returns at once when it finds any value but 1. If
    // the start fails the flag goes back to 0, so that a later init tries again.
    m_Running.store(1);
    m_Wake.Drain();
    result = schedules.startTask(kSessionManagerTaskId);
    if (result != 0)
        m_Running.store(0);
    return result;
}

void SessionManager::stop() {
    {
        // The flag changes under the mutex so that the loop cannot miss the notification between
        // testing its wait condition and going to sleep.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Running.store(0);
    }
    m_Cv.notify_all();
    // poll does not notice a condition variable, so a loop that is blocked there needs this second
    // signal.
    m_Wake.Signal();
}

void SessionManager::idleWait() {
    std::vector<pollfd> fds;
    {
        // The descriptors are gathered under the mutex, but poll runs without it, so creating,
        // writing and looking up sessions need not wait for the idle time.
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const auto& entry : m_Sessions) {
            const int fd = entry.second->isConnected() ? entry.second->pollFd() : -1;
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
        }
    }
    if (m_Wake.Fd() >= 0)
        fds.push_back({m_Wake.Fd(), POLLIN, 0});
    // With no descriptor to poll, the loop sleeps on m_Cv instead. Only the end of the loop cuts
    // this wait short; a notification for a new session finds the condition false and the rest of
    // the 10 ms passes first.
    if (fds.empty()) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Cv.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs), [&] { return m_Running.load() != 1; });
        return;
    }
    ::poll(fds.data(), fds.size(), kIdleWaitMs);
    // Clears the signal that may have ended the poll; left in place, it would end the next one at
    // once too.
    m_Wake.Drain();
}

void SessionManager::run() {
    while (m_Running.load() == 1) {
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            // An empty table puts the loop to sleep with no time limit, so whoever stores a
            // session must notify m_Cv afterwards.
            m_Cv.wait(lock, [&] { return m_Running.load() != 1 || !m_Sessions.empty(); });
            if (m_Running.load() != 1)
                break;

            // Connect.
            bool connected = false;
            for (const auto& entry : m_Sessions) {
                // Caught for each session, so that one connection that throws does not keep the
                // others from being tried in this pass.
                try {
                    const std::shared_ptr<Session>& session = entry.second;
                    // An invalid session is not connected again; its transport comes back only as
                    // a new session with a new id.
                    if (session->state() != Session::kStateInvalid && !session->isConnected()) {
                        session->connect();
                        connected = connected || session->isConnected();
                    }
                } catch (const std::exception&) {
                }
            }
            if (connected)
                m_ConnectedCv.notify_all();
        }

        // The sum over all sessions: the loop idles only when a whole pass brought no byte, and
        // otherwise reads again at once.
        int readBytes = 0;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // Read.
            try {
                for (const auto& entry : m_Sessions) {
                    const std::shared_ptr<Session>& session = entry.second;
                    if (!session->isConnected())
                        continue;
                    const int got = session->readData();
                    if (got > 0) {
                        readBytes += got;
                        // Every complete frame now, not one per pass: a frame
                        // left in the buffer would wait for the box's next bytes.
                        while (session->parseFrame() == 0) {
                        }
                    }
                    if (got < 0 || session->state() == Session::kStateInvalid) {
                        LogMessage(kLogInfo, __FILE__, __LINE__, "SessionManager::run",
                                   "session %d become invalid", entry.first);
                    }
                }
            } catch (const std::exception&) {
                // Counts the pass as empty, so that a connection that keeps throwing leads to the
                // idle wait and not to a busy loop.
                readBytes = 0;
            }

            // Clear.
            for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
                // An invalid session stays in the table while frames are stored, because recvFrame
                // finds it by id and can still take them. Once the store is empty, the next pass
                // drops it.
                if (it->second->state() == Session::kStateInvalid && !it->second->hasPendingData()) {
                    LogMessage(kLogInfo, __FILE__, __LINE__, "SessionManager::run",
                               "clear invailed session %d ", it->first);
                    // erase gives the iterator to the next entry; the old one is no longer valid,
                    // which is why the id is logged first.
                    it = m_Sessions.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (readBytes == 0)
            idleWait();
    }
}

// Counts on from the last id given, so a removed id is not handed out again straight away: after
// sessions 1 and 2, with 2 removed, the next is 3, and a caller still holding 2 does not reach
// another box. The loop skips ids that are in the table.
int SessionManager::nextSessionId() {
    do {
        ++m_LastSessionId;
    } while (m_Sessions.count(m_LastSessionId) != 0);
    return m_LastSessionId;
}

int SessionManager::storeSession(std::shared_ptr<Session> session) {
    const int id = nextSessionId();
    m_Sessions.emplace(id, std::move(session));
    return id;
}

// The caller holds the manager mutex. Invalid sessions are passed over because one may still be in
// the table with unread frames while its address is opened anew.
int SessionManager::findBluetoothSession(const std::string& address) {
    for (const auto& entry : m_Sessions) {
        const Session& s = *entry.second;
        if (s.state() != Session::kStateInvalid && s.kind() == kConnectionBluetooth &&
            s.bluetoothAddress() == address) {
            return entry.first;
        }
    }
    return -1;
}

int SessionManager::findNetworkSession(const NetworkEndpoint& endpoint) {
    for (const auto& entry : m_Sessions) {
        const Session& s = *entry.second;
        if (s.state() != Session::kStateInvalid && s.kind() == kConnectionNetwork &&
            s.networkEndpoint() == endpoint) {
            return entry.first;
        }
    }
    return -1;
}

int SessionManager::findSerialSession(const SerialSettings& settings) {
    for (const auto& entry : m_Sessions) {
        const Session& s = *entry.second;
        if (s.state() != Session::kStateInvalid && s.kind() == kConnectionSerial &&
            s.serialSettings() == settings) {
            return entry.first;
        }
    }
    return -1;
}

int SessionManager::createBluetoothSession(const std::string& address) {
    int id;
    {
        // The search and the insertion share one lock, so two threads that ask for the same
        // address at once get the same id and not two sessions.
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Closed)
            return -1;
        id = findBluetoothSession(address);
        if (id != -1)
            return id;
        id = storeSession(std::make_shared<Session>(address));
    }
    // Both wake-ups follow the release of the mutex: m_Cv for a loop asleep on an empty table,
    // m_Wake for one in poll.
    m_Cv.notify_all();
    m_Wake.Signal();
    return id;
}

int SessionManager::createNetworkSession(const NetworkEndpoint& endpoint) {
    int id;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Closed)
            return -1;
        id = findNetworkSession(endpoint);
        if (id != -1)
            return id;
        id = storeSession(std::make_shared<Session>(endpoint));
    }
    m_Cv.notify_all();
    m_Wake.Signal();
    return id;
}

int SessionManager::createSerialSession(const SerialSettings& settings) {
    int id;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Closed)
            return -1;
        id = findSerialSession(settings);
        if (id != -1)
            return id;
        id = storeSession(std::make_shared<Session>(settings));
    }
    m_Cv.notify_all();
    m_Wake.Signal();
    return id;
}

// Unlike the create functions, this does not search for a match, so adding the same session twice
// gives two ids. A null session gives -1.
int SessionManager::addSession(std::shared_ptr<Session> session) {
    if (!session)
        return -1;
    int id;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Closed)
            return -1;
        id = storeSession(std::move(session));
    }
    m_Cv.notify_all();
    m_Wake.Signal();
    return id;
}

// Returns a shared pointer, so the session lives on for the caller even if the loop or
// removeSession drops it from the table right after.
std::shared_ptr<Session> SessionManager::findSession(int sessionId) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Sessions.find(sessionId);
    return it == m_Sessions.end() ? nullptr : it->second;
}

bool SessionManager::waitConnected(int sessionId, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Each test of the condition sets this anew. The wait ends when the session is connected or
    // its id is gone, and the final test of `known` turns the second case into false.
    bool known = true;
    const auto connected = [&] {
        const auto it = m_Sessions.find(sessionId);
        known = it != m_Sessions.end();
        if (!known)
            return false;
        try {
            return it->second->isConnected();
        } catch (const std::exception&) {
            return false;
        }
    };
    // A negative time-out counts as 0, which leaves a single check without waiting.
    return m_ConnectedCv.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), [&] {
        return connected() || !known;
    }) && known;
}

bool SessionManager::isConnected(int sessionId) {
    const std::shared_ptr<Session> session = findSession(sessionId);
    if (!session)
        return false;
    try {
        return session->isConnected();
    } catch (const std::exception&) {
        return false;
    }
}

int SessionManager::removeSession(int sessionId) {
    // Declared outside the locked block so that the last reference, and with it the closing of the
    // connection, goes after the mutex is released.
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto it = m_Sessions.find(sessionId);
        if (it == m_Sessions.end())
            return -1;
        session = std::move(it->second);
        m_Sessions.erase(it);
    }
    return 0;  // the last holder of `session` closes its connection
}

int SessionManager::closeAll() {
    std::map<int, std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Disconnecting needs the mutex because the loop uses the same connections under it. The
        // swapped-out sessions are destroyed only after the lock ends.
        for (const auto& entry : m_Sessions)
            entry.second->disconnect();
        sessions.swap(m_Sessions);
    }
    return 0;
}

void SessionManager::closeForGood() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Set before closeAll, and tested by the create functions under the same mutex, so no
        // session can enter the table after it has been emptied.
        m_Closed = true;
    }
    closeAll();
    m_ConnectedCv.notify_all();  // waiters for a session that is gone
}

int SessionManager::writeFrame(int sessionId, const BoxFrame& frame) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Sessions.find(sessionId);
    if (it == m_Sessions.end() || it->second->state() == Session::kStateInvalid)
        return -1;
    // Turns the byte count into 0 or -1; a write of 0 bytes counts as failed.
    return it->second->writeFrame(frame) > 0 ? 0 : -1;
}

int SessionManager::recvFrame(int sessionId, BoxFrame& frame, uint8_t command, uint8_t subCommand,
                              int timeoutMs) {
    LogMessage(kLogInfo, __FILE__, __LINE__, "SessionManager::recvFrame", "recvFrame start");
    if (!findSession(sessionId)) {
        LogMessage(kLogWarn, __FILE__, __LINE__, "SessionManager::recvFrame", "not find sessionid : %d",
                   sessionId);
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const auto passed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        // Tested before each wait, so a time-out of 0 or less ends here without looking at the
        // stored frames.
        if (passed >= timeoutMs) {
            LogMessage(kLogInfo, __FILE__, __LINE__, "SessionManager::recvFrame",
                       "recv msg timeout, cmd : %02x %02x, session : %d", command, subCommand, sessionId);
            return -1;
        }
        // Looked up again in each step, so that a removed session ends the wait within about 100
        // ms. The manager mutex is free during waitFrame, which lets the loop read the awaited
        // reply.
        const std::shared_ptr<Session> session = findSession(sessionId);
        if (!session) {
            LogMessage(kLogWarn, __FILE__, __LINE__, "SessionManager::recvFrame", "not find session : %d",
                       sessionId);
            return -1;
        }
        // The last step is cut to the time left: 250 ms are waited as steps of about 100, 100 and
        // 50.
        const int left = static_cast<int>(timeoutMs - passed);
        if (session->waitFrame(frame, command, subCommand, left < kWaitStepMs ? left : kWaitStepMs) == 0) {
            LogMessage(kLogInfo, __FILE__, __LINE__, "SessionManager::recvFrame",
                       "recv frame cmd : %02x %02x ", command, subCommand);
            return 0;
        }
    }
}

}  // namespace kestrune
