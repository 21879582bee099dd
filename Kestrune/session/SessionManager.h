#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Kestrune/connection/NetworkConnection.h"
#include "Kestrune/connection/SerialConnection.h"
#include "Kestrune/schedule/Task.h"
#include "Kestrune/session/BoxFrame.h"
#include "Kestrune/session/Session.h"
#include "common/SocketWait.h"

namespace kestrune {

// Schedule and task id of the session loop.
inline constexpr int kSessionSchedule = 1;
inline constexpr int kSessionManagerTaskId = 0;

// Every box session of the process, by id (from 1 upwards; -1 means none),
// and the loop that connects them, reads them and drops the failed ones. The
// loop runs as task 0 of schedule 1 (init). Tasks talk to a box only through
// the operations below. A request and its reply are matched by command and
// sub-command alone.
//
// The manager mutex guards the session table and is held for every connect,
// read and write of a connection, so a slow connect (up to 2.5 s over TCP,
// longer over Bluetooth) or a serial read (up to 2 s) delays the other
// operations for that long. recvFrame holds it only for its look-ups.
class SessionManager : public Task, public std::enable_shared_from_this<SessionManager> {
public:
    // The process-wide manager, created on first use.
    static std::shared_ptr<SessionManager> instance();
    SessionManager();
    ~SessionManager() override;

    // Creates schedule 1 with this manager as its task 0 and starts it; 0 at
    // once when the loop already runs. Otherwise the result of the step that
    // failed (warnings "create worker SCH_SESSMGR false", "create task
    // SCH_SESSMGR false"), or of starting the task.
    int init();

    // The loop: connect what is not connected, read what is, store the
    // frames, drop invalid sessions without pending frames; while nothing
    // arrives it waits up to 10 ms on the connections.
    void run() override;
    // Ends the loop (at its next pass).
    void stop() override;

    // The id of a matching session that is not invalid (Bluetooth: same
    // address; network: same host, port and udp flag; serial: same port and
    // line settings), else a new session's id: a transport whose session
    // failed can be opened again. The loop
    // connects a new session in its next pass.
    int createBluetoothSession(const std::string& address);
    int createNetworkSession(const NetworkEndpoint& endpoint);
    int createSerialSession(const SerialSettings& settings);
    // Adds a session made elsewhere (tests); its id.
    int addSession(std::shared_ptr<Session> session);

    bool isConnected(int sessionId);
    // Blocks until the session is connected (the loop connects it in its
    // next pass): true as soon as it is; false when timeoutMs pass first or
    // the id is not in the table.
    bool waitConnected(int sessionId, int timeoutMs);
    // Drops the session from the table (its connection closes when no thread
    // uses it any more): 0; -1 for an unknown id.
    int removeSession(int sessionId);
    // Disconnects and drops every session. 0.
    int closeAll();
    // closeAll, and every later create* or addSession gives -1: the program
    // is ending, and the box waits of its threads end at once (recvFrame
    // within its 100 ms look-up step, waitConnected immediately).
    void closeForGood();
    // Writes the frame: 0 when bytes went; -1 for an unknown or invalid
    // session or a failed write.
    int writeFrame(int sessionId, const BoxFrame& frame);
    // Waits at most timeoutMs for a frame with this command and sub-command
    // on the session: 0 with the frame in `frame`; -1 on time-out (frame
    // untouched) or when the session is unknown or goes away.
    int recvFrame(int sessionId, BoxFrame& frame, uint8_t command, uint8_t subCommand, int timeoutMs);

private:
    std::shared_ptr<Session> findSession(int sessionId);
    int findBluetoothSession(const std::string& address);  // manager mutex held
    int findNetworkSession(const NetworkEndpoint& endpoint);
    int findSerialSession(const SerialSettings& settings);
    int nextSessionId();                                 // manager mutex held
    int storeSession(std::shared_ptr<Session> session);  // manager mutex held
    // Waits up to 10 ms for a connection to have bytes or for a wake-up.
    void idleWait();

    std::atomic<int> m_Running{0};
    bool m_Closed = false;                  // closeForGood was called; guarded by the manager mutex
    std::mutex m_Mutex;                     // the manager mutex: guards the table and every connection use
    std::condition_variable m_Cv;           // a session was created, or the loop shall end
    std::condition_variable m_ConnectedCv;  // the loop connected a session
    std::map<int, std::shared_ptr<Session>> m_Sessions;
    int m_LastSessionId = 0;
    common::WakeEvent m_Wake;  // ends the loop's idle wait early
};

}  // namespace kestrune
