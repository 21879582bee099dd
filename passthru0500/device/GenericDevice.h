#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "j2534/j2534_v0500.h"
#include "passthru0500/device/BoxCommandDataDeal.h"
#include "passthru0500/device/BoxFrameReassembler.h"
#include "passthru0500/base/ByteBuffer.h"
#include "passthru0500/device/IDeviceChannelTable.h"
#include "passthru0500/base/INioCallback.h"
#include "passthru0500/device/NioBase.h"

namespace pelloran50 {

// The serial number the box announces (21 33) over a short-lived probe
// connection of the configured transport, after the settings were read
// again. "" when there is no probe for the transport, the connection does
// not open, or no answer comes within 3 s. Blocks for the connect and the
// answer (up to about 8 s over TCP).
std::string ProbeBoxSerialNumber();

// The name of an IOCTL id for the log ("READ_PIN_VOLTAGE", ...); "" for an
// id without a name.
const char* IoctlIdName(uint32_t ioctlId);

// The library's object for one box: owns its transport, its box command
// exchange and three worker threads (periodic, send, repeat), runs the box's
// open sequence, reassembles the box's frames from the received bytes and
// routes each either to a channel (through the attached channel table) or to
// the command exchange.
//
// Threads: the transport's receive thread, or a caller reading in its place
// while it waits (ReadWhileWaiting), calls OnReceive, one at a time, which
// reassembles and routes the frames itself; the channels call QueueSendFrame,
// AddPeriodicMsg, RemovePeriodicMsg, SetEthActivation and ReadBoxTimestamp
// from the application's threads and from the device's own workers; Open,
// Close, the destructor and the device operations run on the application's
// threads, one at a time. Locks: a thread holding the schedule lock or the
// repeat-map lock may take the send-queue lock, never the reverse. Statuses
// are J2534 05.00 codes.
class GenericDevice : public virtual INioCallback {
public:
    static constexpr uint32_t kPassIntervalMs = 3;
    // Transfer code of the last settings read, serial: the box needs a
    // moment after its probe before the port opens again.
    static constexpr uint32_t kSerialSettleMs = 50;
    static constexpr uint32_t kRestartSettleMs = 5000;
    static constexpr uint32_t kStopPauseMs = 500;
    // The application's messages the send queue holds at most, in frames:
    // a box that stops reading fills it within moments, and the application
    // is then told its buffer is full instead of the process's memory
    // growing with messages that would go out long after their time.
    static constexpr size_t kSendQueueFrames = 1024;

    // Creates the transport of the configured transfer type (closed; none
    // for type 3) and starts the three workers. Does not touch the box.
    GenericDevice();
    // StopWorkers, then the members go.
    ~GenericDevice() override;
    GenericDevice(const GenericDevice&) = delete;
    GenericDevice& operator=(const GenericDevice&) = delete;

    // ---- Life cycle (device registry) ----

    // Probes the box's serial number, opens the transport and runs the
    // box's open sequence: reads its mode, restarts a box in mode 1 (5 s
    // and a new connection), takes its identity, and switches it into
    // service (or has a box in mode 2 reset itself). 0; 8 without a
    // transport or when it does not open; 34 when the box does not report
    // its mode; 7 without an identity; 27, 9 or 1 from the last step. A
    // device closed before gets a new transport and new workers first. The
    // arguments are not used. Blocks for the exchanges (seconds).
    int32_t Open(const char* name, unsigned long* pDeviceID);
    // Disconnects every channel, closes the transport, releases the
    // single-use claim, stops the workers (joining them) and deletes the
    // transport; clears the open flag. Always 0. Blocks about 0.5 s.
    int32_t Close(uint32_t deviceId);
    // Stops the workers: clears running, wakes every wait, empties the send
    // queue, pauses 0.5 s, closes the transport when a write is still under
    // way then (it waits for room the box does not give), joins send, repeat
    // and periodic, waits for a frame that a caller is writing, closes and
    // lets go of the transport (a call on another thread that holds it
    // deletes it at its end), empties the schedule. A second call does
    // nothing.
    void StopWorkers();

    void SetOpenFlag(bool open) { m_Open.store(open); }
    bool IsOpen() const { return m_Open.load(); }
    void SetDeviceName(const std::string& name);
    std::string GetDeviceName() const;
    void SetDeviceId(uint32_t id) { m_DeviceId.store(id); }
    uint32_t GetDeviceId() const { return m_DeviceId.load(); }
    // True when the transport exists and reports itself open.
    bool IsConnectionUp() const;
    // Opens the transport (the firmware update's own device); false without
    // a transport.
    bool OpenTransport();
    // The serial number the probe of the last Open found ("" for none).
    std::string ProbedSerial() const;

    // ---- Channel table ----

    // Attaches the table that receives channel frames and serves the
    // channel operations; before Open, and kept until the workers stopped.
    // Null detaches: channel frames are then dropped.
    void AttachChannelTable(IDeviceChannelTable* table);
    // The channels with repeat messages, which the repeat worker walks
    // every pass.
    RepeatChannelMap& RepeatChannels() { return m_RepeatChannels; }

    // ---- Application ChannelIDs ----

    // Hands out the next application ChannelID (1, 2, ... in connect order)
    // for an internal channel id and remembers the pair.
    uint32_t AddApiChannelId(uint32_t internalId);
    // Forgets every pair (the numbering starts again only after the
    // workers stopped).
    void ClearChannelIdMap();
    // Forgets the pairs whose internal id `gone` answers true for: the
    // channels a disconnect took down, whose internal ids a later connect
    // may take again. `gone` runs without the map's lock.
    void ForgetChannelIds(const std::function<bool(uint32_t internalId)>& gone);
    // Replaces an application ChannelID by its internal id: 0, or 2 for an
    // id never handed out or forgotten (4 for null).
    int32_t MapChannelId(unsigned long* channelId);
    // Whether the application ChannelID still names that internal id (not
    // forgotten meanwhile); nothing is logged.
    bool NamesChannelId(uint32_t apiId, uint32_t internalId);

    // ---- Device operations ----

    // The versions for PassThruReadVersion into 80-character buffers: the
    // box's firmware, the installed 04.04 library's version and "05.00" on
    // the first call; later calls answer the firmware text of the first
    // ("00.00" when it failed) with "V01.00", without asking the box. 4 for
    // a null buffer; the first call's exchange status (9 without a reply).
    int32_t ReadVersion(uint32_t deviceId, char* firmware, char* dllVersion, char* apiVersion);
    // Programming voltage on one J1962 pin (0, 6, 9, 11 to 15): 5000 to
    // 20000 mV, 0xFFFFFFFE (short to ground) or 0xFFFFFFFF (off). 4 for a
    // null list, 19 for another connector, count or pin, 31 for another
    // voltage; else the box's answer.
    int32_t SetProgrammingVoltage(uint32_t deviceId, uint32_t connector, uint32_t numOfResources,
                                  const unsigned long* resourceList, uint32_t millivolts);
    // Runs an IOCTL: `id` is the internal channel id of a channel IOCTL
    // (handed to the channel table; 2 without one) or the DeviceID of a
    // device-level one. 7 answers 0; unknown ids 5.
    int32_t Ioctl(uint32_t id, uint32_t ioctlId, void* input, void* output);
    // ETH_ACTIVATION_PULLUP: 4700, 1000 or 510 ohms, or 0xFFFFFFFF (off).
    // 1000 needs a battery of at least 18 V, 510 at most 18 V (unchecked
    // when the battery cannot be read). 4 for null, 7 for a refused value.
    int32_t SetActivationPullup(const unsigned long* input, void* output);
    // PassThruSelect on this device's channels (select type 1, readable):
    // waits until ChannelThreshold of the listed channels have messages or
    // timeoutMs passed (one look for a time-out or threshold of 0), and
    // reports the ready ones in the set. See the statuses of the standard:
    // 4, 37, 12, 2 (no known channel, or a channel gone), 16, 9 (fewer than
    // the threshold), 0.
    int32_t Select(SCHANNELSET* set, uint32_t selectType, uint32_t timeoutMs);

    BoxCommandDataDeal& Deal() { return m_Deal; }

    // ---- INioCallback ----

    // Reassembles the chunk's frames and routes each at once, on the thread
    // that read them (the transport's receive thread, or a waiting caller),
    // so that a reply reaches its waiter without a hop through another
    // thread. The waiters this wakes are woken when
    // the whole chunk is routed, with no lock of the path held. Never sends
    // (frames queued meanwhile go to the send thread).
    void OnReceive(const uint8_t* data, uint16_t length) override;
    // Writes at once on the caller's thread, bypassing the send queue.
    void SendDirect(const uint8_t* data, uint16_t length, bool useAltTransport) override;
    // Hands the frame to the transport in queue order; returns at once, never
    // waiting for the box. A periodic or repeat firing (Firing), like every
    // frame the periodic and repeat workers hand over (the box clock read of
    // a firing's transmit indication), is queued ahead of the application's
    // messages that wait, but behind the rest of
    // a message whose first frames left and behind every other frame queued
    // before it. Never refuses a frame: an application's messages are
    // bounded by the room their channel took (TakeSendRoom); a periodic
    // message and a repeat message each have at most one firing waiting;
    // requests are as many as the callers waiting for their replies. A
    // request (AwaitsReply) starts a write of its own once the link has room
    // for its first byte, so that until then its caller can withdraw it. While the send thread has nothing to
    // write and the transport keeps nothing back, the caller's thread writes the frame itself without waiting
    // for room (SendAtOnce) and the send thread stays asleep; what the link cannot take at once is left to
    // the send thread, which writes it before any later frame. Otherwise, and on the device's own receive,
    // periodic and repeat threads, the frame is queued for the send thread, the only thread that waits for
    // room on the link.
    void QueueSendFrame(SendFrameItem item) override;
    // As QueueSendFrame for several frames, which leave in this order; those
    // a caller's thread writes go in one write of the transport.
    void QueueSendFrames(std::vector<SendFrameItem> items) override;
    // Withdraws a request through its ticket (false for any other frame):
    // true while none of its bytes had gone, wherever it waited (the send
    // queue, the send thread's write, or a write that waits for room); it
    // then never goes and leaves the queue.
    bool WithdrawFrame(const SendFrameItem& item) override;
    // Room for `frames` more of the application's frames, within
    // kSendQueueFrames; given back as they leave the queue.
    bool TakeSendRoom(size_t frames) override;
    // Adds the message to its channel's group of the schedule; the first
    // sending is due at the next pass. Its firings go ahead of the
    // application's messages that wait to leave. A firing that falls due
    // while the message's last firing still waits to leave (the box reads
    // nothing) is skipped, without a transmit indication: lateness is not
    // made up.
    void AddPeriodicMsg(PeriodicMsgRequest request) override;
    // Removes one message (single) or the channel's whole group. False when
    // a single message is not in the schedule (so an unknown MsgID is told
    // apart); true for a whole group, also when there was none. Waits at
    // most one pass.
    bool RemovePeriodicMsg(uint32_t channelId, uint32_t msgId, bool single) override;
    void RemovePeriodicMsgsOf(uint32_t channelId, const BaseProtocolChannel* owner) override;
    uint32_t SetEthActivation(uint8_t* state, uint8_t mode) override;
    uint32_t ReadBoxTimestamp() override;
    void OnReceiveExe(const uint8_t* data, uint16_t length) override;
    // True on the thread that routes a chunk, while it does.
    bool IsRoutingThread() const override;
    bool IsRouting() const override;
    // The main transport reads on the caller's thread, when it can.
    bool ReadWhileWaiting(std::chrono::steady_clock::time_point until,
                          const std::function<bool()>& done) override;

private:
    // Tests feed the receive path directly, without a transport, or fit a
    // transport of their own.
    friend struct GenericDeviceTestPeer;

    void StartWorkers();
    void CreateTransport();
    // The transport, held for the caller; none before it is made and after
    // the workers stopped.
    std::shared_ptr<NioBase> Transport() const;
    void WakeWorkers();
    // After a connection closed: the bytes of a frame it cut off go, so
    // they cannot swallow the next connection's frames.
    void DropPartialFrame();
    void ParseReceivedBytes(const uint8_t* data, int length);
    bool DispatchFrame(ByteBuffer frame);
    void SendPeriodicIfDue(PeriodicMsgItem& item);
    void NotifyChannelData();
    void PeriodicThreadProc();
    void SendThreadProc();
    void RepeatThreadProc();
    // Whether the current thread hands frames to the send thread and never
    // writes them itself: the receive thread while it routes (the thread that
    // reads the box must never wait for the box to read), and the periodic
    // and repeat threads, which hold the schedule or the repeat-map lock
    // through their passes.
    bool QueuesOnly() const;
    // Whether the current thread is the periodic or the repeat worker.
    bool OnScheduleThread() const;
    void HandOverFrames(SendFrameItem* items, size_t count);
    // Under m_TxLock: puts the frame in its place in the queue: a firing at
    // m_FiringSlot, any other frame at the end.
    void QueueLocked(SendFrameItem item);
    // Under m_TxLock: moves the frames one write carries from the front of
    // the queue to `items` (at least one), giving back their room.
    void TakeOneWrite(std::vector<SendFrameItem>& items);
    // Under m_TxLock: gives back the room of the application's frames among
    // these.
    void GiveBackRoom(const SendFrameItem* items, size_t count);
    struct WriteEnd {
        size_t Handed;  // the frames the transports took (or refused)
        bool Kept;      // the last of them left bytes kept with its transport
    };
    // Writes the frames in order, those of one transport that follow each
    // other in one write; a request begins a write, once the link has room
    // for it and unless it was withdrawn. `mayWait` (the send thread): each
    // write waits for room. Else nothing waits: the writes stop before a
    // transport that is not ready for a write at once, before a request the
    // link has no room for, and after a write that kept bytes.
    WriteEnd WriteFrames(const SendFrameItem* items, size_t count, bool mayWait);
    // The send thread's: writes what the transports kept of a frame a caller
    // wrote, waiting for room, before any other frame.
    void FinishKeptBytes();

    // Destroyed last: the workers and transport that use it are gone first.
    BoxCommandDataDeal m_Deal;
    RepeatChannelMap m_RepeatChannels;
    std::atomic<IDeviceChannelTable*> m_Channels{nullptr};

    std::atomic<uint32_t> m_DeviceId{0};
    std::atomic<bool> m_Open{false};
    // Set from the start of the workers to the end of StopWorkers; only the
    // application's (one) thread at a time reads and writes it.
    bool m_WorkersStarted = false;

    // Changed under the lock by the application's thread while no worker
    // runs, so the workers read them without it; the application's other
    // threads take a hold of the transport under the lock (Transport) for
    // the length of their call. The alternative transport is the main one
    // (or none with it).
    mutable std::mutex m_TransportLock;
    std::shared_ptr<NioBase> m_Transport;
    NioBase* m_AltTransport = nullptr;

    mutable std::mutex m_InfoLock;  // guards the texts below
    std::string m_DeviceName;
    std::string m_ProbedSerial;
    std::string m_FirmwareVersionCache;

    std::mutex m_ChannelIdLock;  // guards the two below
    uint32_t m_LastApiChannelId = 0;
    std::unordered_map<uint32_t, uint32_t> m_ChannelIdMap;

    // The reading thread's own (one at a time): the bytes of a frame not yet
    // complete.
    BoxFrameReassembler m_Reassembler;

    std::mutex m_ScheduleLock;  // guards m_Schedule
    std::condition_variable m_ScheduleCond;
    std::vector<PeriodicMsgGroup> m_Schedule;

    // Guards m_TxQueue, m_FiringSlot, m_BoundedFrames, m_TxWriting and
    // m_FinishKept.
    std::mutex m_TxLock;
    // Wakes the send thread for a queued frame, and StopWorkers when a
    // caller's write ends.
    std::condition_variable m_TxCond;
    std::deque<SendFrameItem> m_TxQueue;
    // The frames at the front of the queue that a firing does not pass: the
    // library's own frames and the firings queued before, with the
    // application's frames ahead of them. Behind them wait only the
    // application's frames, where a firing goes, though not before the rest
    // of a message whose first frame left or waits ahead.
    size_t m_FiringSlot = 0;
    // The application's frames in the queue, and those whose room a channel
    // took and has yet to hand over.
    size_t m_BoundedFrames = 0;
    // A frame is being written (by the send thread or by a caller): the next
    // one waits in the queue, so frames leave one at a time and in order.
    bool m_TxWriting = false;
    // A caller's write left the end of a frame with the transport: the send
    // thread writes it (FinishKeptBytes) before anything else.
    bool m_FinishKept = false;

    // Counts deliveries to channels, so that Select waits for news instead
    // of spinning.
    std::mutex m_ChannelDataLock;
    std::condition_variable m_ChannelDataCond;
    uint64_t m_ChannelDataCount = 0;

    // Each thread marks itself here while it is one of these, so that no
    // application thread ever reaches this library's thread-local storage.
    std::atomic<std::thread::id> m_RoutingThread{};
    std::atomic<std::thread::id> m_PeriodicThreadId{};
    std::atomic<std::thread::id> m_RepeatThreadId{};

    std::thread m_PeriodicThread;
    std::thread m_SendThread;
    std::thread m_RepeatThread;
};

}  // namespace pelloran50
