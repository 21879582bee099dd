#pragma once

// The box's side of the frame protocol, for tests (in-process) and for people
// (the boxsim program). It listens on loopback TCP only, answers requests
// through per-command handlers, records everything it receives, and can be
// told to misbehave in the ways a real box or link does.
//
// Threading: one I/O thread serves every connection. Handlers run on that
// thread, without any simulator lock held; they may call Send, SetFaults and
// the other setters, but must not call Start, Stop or the Wait functions.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/boxsim/Frame.h"

namespace boxsim {

class BoxSimulator {
public:
    // Where a connection came from.
    enum class Link { Main, Probe, Fd };

    // Returns the frames to write in answer to a request, in order; none
    // means silence.
    using Handler = std::function<std::vector<Frame>(const Frame& request)>;

    struct Options {
        // Numeric loopback address only: 127.0.0.0/8 or ::1.
        std::string address = "127.0.0.1";
        uint16_t mainPort = 22488;  // 0: an ephemeral port, see MainPort()
        uint16_t probePort = 22400;
        // false: no TCP listeners; only ServeFd connections are served.
        bool listen = true;
        // Log connections and every frame received and sent to standard error.
        bool verbose = false;
    };

    enum class Disconnect { None, Reset, Close };

    // Misbehaviour, changeable at any time (SetFaults). The answer faults act
    // on what a handler returns for a request; frames pushed with Send and
    // SendRaw are written as given.
    struct Faults {
        // Record requests but never answer them.
        bool silence = false;
        // Write the answer this long after the request arrived.
        std::chrono::milliseconds delay{0};
        // Write the answer in pieces of this many bytes (0: in one piece),
        // with chunkPause between pieces. Pieces may cross frame boundaries.
        size_t chunkSize = 0;
        std::chrono::milliseconds chunkPause{5};
        // Every frame of the answer carries a wrong XOR byte (inverted).
        bool badXor = false;
        // Written before the sync bytes of every frame of the answer.
        std::vector<uint8_t> garbage;
        // Before the reply (the answer's first frame), write a stale copy of
        // it whose sequence byte is the request's minus one.
        bool staleReply = false;
        // Write the reply (the answer's first frame) twice.
        bool duplicateReply = false;
        // One-shot: the next request is recorded, not answered, and its
        // connection is then reset (TCP RST through SO_LINGER 0) or closed
        // (FIN; the simulator drains and discards what the peer still sends
        // until the peer closes). Cleared once it has acted. On a ServeFd
        // connection that is not TCP, Reset acts as Close.
        Disconnect disconnectAfterNextRequest = Disconnect::None;
        // One-shot: the next request is answered as usual, then the
        // connection ends this way once the answer has been written (a box
        // that restarts its link after a mode switch). Cleared once taken.
        Disconnect disconnectAfterNextAnswer = Disconnect::None;
    };

    struct Counters {
        uint64_t bytes = 0;         // bytes received on every connection
        uint64_t garbageBytes = 0;  // bytes that did not belong to a frame
        uint64_t badXorFrames = 0;  // frames dropped for their XOR
        uint64_t frames = 0;        // good frames received (and recorded)
        uint64_t connections = 0;   // connections accepted or adopted
    };

    BoxSimulator();
    explicit BoxSimulator(Options options);
    ~BoxSimulator();  // Stop()
    BoxSimulator(const BoxSimulator&) = delete;
    BoxSimulator& operator=(const BoxSimulator&) = delete;

    // True when address is 127.0.0.0/8 or ::1 in numeric form.
    static bool IsLoopbackAddress(const std::string& address);

    // Binds the listeners and starts the I/O thread. Returns false, with a
    // reason in *error when given, for a non-loopback address, a port that
    // cannot be bound, or when already running. Does not block.
    bool Start(std::string* error = nullptr);
    // Closes every listener and connection and joins the I/O thread. Safe to
    // call more than once; Start may follow.
    void Stop();
    bool IsRunning() const;

    // The bound ports (useful with port 0); 0 when not listening.
    uint16_t MainPort() const;
    uint16_t ProbePort() const;

    // Serves a connected byte stream (one end of a socketpair, a pty master)
    // with the same handlers and faults as the TCP connections. On true the
    // simulator owns fd and closes it when the peer ends the stream, when a
    // Disconnect fault acts, or at Stop; on false (not running) the caller
    // keeps it. Several fds may be served at once. Tip for ptys: keep a slave
    // fd open in the test, or the master sees a hang-up between openings.
    bool ServeFd(int fd);

    // Handler for requests with this command and sub-command; a null handler
    // removes it.
    void SetHandler(uint8_t cmd, uint8_t sub, Handler handler);
    void ClearHandler(uint8_t cmd, uint8_t sub) { SetHandler(cmd, sub, nullptr); }
    // The handler set for this command and sub-command (null: none), so that
    // a model taking over part of a command can hand the rest on to it.
    Handler GetHandler(uint8_t cmd, uint8_t sub) const;
    // Handler for requests without a handler of their own; null restores
    // DefaultReply.
    void SetDefaultHandler(Handler handler);
    // The built-in answer: command + 0x40, same sub-command and sequence.
    // For command 0x40 with at least 3 data bytes the data is the status
    // reply {data[0], data[1], data[2], 00 00 00 00}; else {00 00 00 00}.
    static std::vector<Frame> DefaultReply(const Frame& request);

    void SetFaults(const Faults& faults);
    Faults GetFaults() const;

    // The box stops for `duration` from now, as a box process that is
    // stopped and then continued: requests are still read and recorded, but
    // nothing is answered until the time is up; then the answers of the
    // requests that came meanwhile go out in order of arrival, and the
    // answers of later requests after them. Faults act as usual.
    void StallFor(std::chrono::milliseconds duration);

    // The box stops taking bytes for `duration` from now, as a box whose
    // firmware stops reading its link (hung, or out of radio range and
    // back): nothing is read from the Main and Fd connections meanwhile, so
    // the peer's writes fill the socket buffers and then wait. Answers
    // already due and pushed frames still go out. When the time is up,
    // reading resumes and every request is served as usual, in order. A
    // later call replaces the end; 0 ends the stop now.
    void StopReadingFor(std::chrono::milliseconds duration);
    // During such a stop: the box reads `bytes` more bytes of its Main and
    // Fd links (as they come), then reads nothing again until the stop
    // ends. A later StopReadingFor drops what is left of them.
    void ReadBytesDuringStop(size_t bytes);

    // Pushes a box-originated frame (indication, vehicle message, event) to
    // every open Main and Fd connection (never to the probe port). Returns
    // false when none was open at the time of the call. Does not block; the
    // bytes leave on the I/O thread in call order.
    bool Send(const Frame& frame);
    // The same for arbitrary bytes (broken frames, several frames at once).
    bool SendRaw(std::vector<uint8_t> bytes);

    // Every good frame received since Start or ClearReceived, in arrival
    // order; or only those of one kind of link.
    std::vector<Frame> Received() const;
    std::vector<Frame> Received(Link link) const;
    // Blocks until at least count frames are recorded or timeout passes;
    // returns whether they are there.
    bool WaitForFrames(size_t count, std::chrono::milliseconds timeout) const;
    void ClearReceived();
    // Frames are recorded while on (the start). A long run that reads no
    // record, a benchmark, turns it off: the record grows with every frame,
    // and its growth would stall the answers being measured.
    void SetRecording(bool on);

    Counters Stats() const;

    // Blocks until a Main or Fd connection is open (so Send reaches a peer)
    // or timeout passes; returns whether one is open.
    bool WaitConnected(std::chrono::milliseconds timeout) const;

private:
    struct Connection;
    struct Output;
    struct Command;

    void Run();
    void AcceptOn(int listenFd, Link link);
    void Adopt(int fd, Link link, bool isSocket, bool isTcp);
    void ReadFrom(Connection& conn);
    void HandleRequest(Connection& conn, const Frame& request);
    void Flush(Connection& conn);
    void Drop(Connection& conn, Disconnect how);
    void EnqueueToDataLinks(const std::vector<uint8_t>& bytes);
    void Wake();
    void CloseAll();
    void UpdateDataLinkCount();
    void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void LogFrame(const char* direction, const Connection& conn, const Frame& frame) const;

    const Options m_Options;

    // Guards everything below up to the thread; the I/O thread's own state
    // (connections, listeners) is touched only by that thread.
    mutable std::mutex m_Mutex;
    mutable std::condition_variable m_Changed;  // frames recorded, links opened
    // Shared so that a request takes its handler without copying it; a
    // handler replaced meanwhile lives on until that request is answered.
    std::map<uint16_t, std::shared_ptr<const Handler>> m_Handlers;  // key: cmd << 8 | sub
    std::shared_ptr<const Handler> m_DefaultHandler;
    Faults m_Faults;
    std::chrono::steady_clock::time_point m_StalledUntil{};
    std::chrono::steady_clock::time_point m_ReadingStoppedUntil{};
    // The bytes the box still reads during a stop (ReadBytesDuringStop).
    size_t m_StopReadBudget = 0;
    // Under m_Mutex: whether the Main and Fd links are read now.
    bool ReadingStoppedLocked() const;
    struct Record {
        Link link;
        Frame frame;
    };
    std::vector<Record> m_Received;
    bool m_Recording = true;  // under m_Mutex
    Counters m_Counters;
    std::vector<Command> m_Commands;  // for the I/O thread
    size_t m_OpenDataLinks = 0;
    bool m_Running = false;
    uint16_t m_MainPort = 0;
    uint16_t m_ProbePort = 0;

    std::thread m_Thread;
    int m_WakeFd = -1;
    int m_MainListenFd = -1;
    int m_ProbeListenFd = -1;
    std::vector<std::unique_ptr<Connection>> m_Connections;  // I/O thread only
    bool m_Stopping = false;                                 // under m_Mutex
};

}  // namespace boxsim
