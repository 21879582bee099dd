#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/AdaptiveSpin.h"
#include "common/WakeSignal.h"
#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/ChannelFacts.h"
#include "passthru0500/channels/ChannelRecords.h"
#include "passthru0500/base/ByteBuffer.h"
#include "passthru0500/base/INioCallback.h"
#include "passthru0500/base/RequestCall.h"

namespace pelloran50 {

// Box protocol codes whose transmissions the box reports itself and whose
// replies carry routing bytes for logical children (the CAN group).
bool IsCanGroupBoxCode(uint32_t boxProtocolCode);

// The abstract base of every channel object of this library. The device's
// channel table creates a channel, sets its identity fields, calls Connect,
// forwards every channel-level J2534 call and channel IOCTL to one virtual
// operation, and feeds it the box frames that name it (PushRecvFrame). The
// base holds the receive queue that those frames wait in, turns them into
// PASSTHRU_MSGs for ReadMsgs, frames and queues outgoing messages for
// QueueMsgs, and runs the box command exchanges of the derived classes.
//
// Statuses are J2534 05.00 codes (and the library's extended codes). Threads:
// J2534 calls on the application's threads; PushRecvFrame on the device
// transport's receive thread; PushTxDoneMsg also on the device's periodic and
// repeat threads.
// No lock of the channel is held while it calls into the device.
class BaseProtocolChannel : private IReplyPost {
public:
    // `device` is not owned and must outlive the channel. The reply time-out
    // is 1000 ms, 2500 ms when the device is in remote mode.
    BaseProtocolChannel(INioCallback* device, bool isLogical);
    // Empties the receive queue and the repeat list and asks the device to
    // drop the periodic messages this channel scheduled.
    virtual ~BaseProtocolChannel();
    BaseProtocolChannel(const BaseProtocolChannel&) = delete;
    BaseProtocolChannel& operator=(const BaseProtocolChannel&) = delete;

    // ---- Operations the device's channel table calls (defaults of the base) ----

    // Fills the parameter table; each class's constructor calls its own.
    virtual void InitConfig() {}
    virtual int32_t Disconnect(uint32_t channelId);
    // Checks and frames the message and registers it with the device's
    // periodic schedule under ++*msgIdCounter. 4 for a null message or data
    // buffer, 10 when DataLength exceeds DataBufferSize, or a class check's
    // status. Does not wait.
    virtual int32_t StartPeriodicMsg(uint32_t channelId, const PASSTHRU_MSG* msg, uint32_t* msgIdCounter,
                                     uint32_t intervalMs);
    // Message checks of the class; mode 0 for QueueMsgs, 1 for periodic.
    virtual int32_t CheckTxMsg(PASSTHRU_MSG msg, int mode);
    // Checks TxFlags and ORs the box flag bits into *flagWord.
    virtual int32_t GetTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord);
    // The box transmit payload (40 09 08 ...) for one chunk of data; empty in
    // the base, which makes QueueMsgs answer 17.
    virtual ByteBuffer BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle);
    // Appends a protocol checksum or checks the data before framing.
    virtual int32_t PrepareTxData(ByteBuffer* data);
    // 13 for id 0; otherwise the device drops the message (0, also for an id
    // never given out).
    virtual int32_t StopPeriodicMsg(uint32_t channelId, uint32_t msgId);
    virtual int32_t StartMsgFilter(uint32_t channelId, uint32_t filterType, const PASSTHRU_MSG* mask,
                                   const PASSTHRU_MSG* pattern, unsigned long* filterId);
    virtual int32_t StopMsgFilter(uint32_t channelId, uint32_t filterId);
    // Checks, frames and hands each of the *numMsgs messages to the device in
    // order (the frames of several messages together, so that they may leave
    // in one write), without waiting for transmissions (a transmit
    // indication of a channel outside the CAN group reads the box clock, up
    // to the reply time-out). 10 for null msgs or when a DataLength exceeds its
    // DataBufferSize, 4 for a null DataBuffer, a class check's status (both
    // leave *numMsgs as it was), 17 when a payload cannot be queued: no room
    // in the send queue, or a frame the box acknowledges as a request finds
    // no byte for its acknowledgement (SendFrame) (*numMsgs = the messages
    // handed over).
    virtual int32_t QueueMsgs(uint32_t channelId, PASSTHRU_MSG* msgs, unsigned long* numMsgs);
    virtual int32_t OnMsgSent(ByteBuffer data);
    // Waits up to timeoutMs (plus the transport's compensation when it is
    // below 100) for received messages and converts up to *numMsgs of them
    // into msgs, never writing more than a message's DataBufferSize bytes.
    // *numMsgs = the number read. 0; 16 when none was read; 18 on receive
    // overflow; 35 when the last message read did not fit its DataBuffer (it
    // holds the first DataBufferSize bytes); 10 for null msgs.
    virtual int32_t ReadMsgs(uint32_t channelId, PASSTHRU_MSG* msgs, unsigned long* numMsgs,
                             uint32_t timeoutMs);
    // Parses a queued frame into *entry; 0 on success. The base leaves the
    // entry empty; both derived bases use ParseBoxRxFrame.
    virtual int32_t ParseRxFrame(ByteBuffer frame, ChannelRxEntry* entry);
    virtual int32_t GetRxStatus(uint32_t lastTxFlags, uint32_t* rxStatus, uint32_t flagWord);
    // Non-zero drops the received message.
    virtual int32_t CheckRxMsg(PASSTHRU_MSG* msg, uint32_t flagWord);
    virtual int32_t LogicalConnect(uint32_t protocolId, uint32_t flags, void* descriptor,
                                   unsigned long* channelId);
    virtual int32_t LogicalDisconnect(uint32_t channelId);
    // GET_CONFIG: each SCONFIG in turn takes the value of the first table
    // entry with its Parameter. The first Parameter the table does not hold
    // ends the walk with 0x1E, its Value and those after it untouched. 4 for
    // a null list (or a null ConfigPtr with parameters); else 0.
    virtual int32_t GetConfig(SCONFIG_LIST* list, void* unused);
    virtual int32_t SetConfig(SCONFIG_LIST* list, void* unused);
    // CLEAR_RX_BUFFER; 0.
    virtual int32_t ClearRxBuffer();
    virtual bool CheckBaudRate(uint32_t* baudRate);
    // Sees (and may rewrite) each received message frame before it is
    // queued, on a channel whose facts have the TP 2.0 receive form.
    virtual void OnRecvFrame(ByteBuffer* frame);

    // ---- Receive path (device threads) ----

    // A box payload routed to this channel (command byte on, no header, no
    // checksum) with the message handle the routing found (0 when none) and
    // the frame's sequence byte. Echoes are dropped unless the box reported
    // them for a CAN-group code with a handle (the other channels make their
    // own indications); the rest goes on as DeliverRxItem says. Never blocks
    // for long. `localRxStatus`: RxStatus bits that a message the channel
    // makes itself carries to the application, whatever its flag word says.
    void PushRecvFrame(ByteBuffer frame, uint32_t msgHandle, uint8_t sequence = 0,
                       uint32_t localRxStatus = 0);
    // A payload for this channel with the sequence byte of its frame: a
    // message (80 09 08 ..., 7E 5C ...) joins the receive queue
    // (PushRxQueue); a reply goes to the waiting request it answers
    // (common::IsReplyTo: command + 0x40, sub-command, the operation byte
    // where the request matches three bytes, sequence byte) and wakes it;
    // a reply that answers no waiting request is dropped with a log line,
    // so that it can never answer a later request.
    void DeliverRxItem(RxQueueItem item, uint8_t sequence);
    // Appends the item under the receive lock (and logs it) and wakes the
    // readers once the lock is let go (on the receive thread, once its whole
    // chunk is routed).
    void PushRxQueue(RxQueueItem item);
    // Local transmit indication for a message sent with a non-zero handle on
    // a channel outside the CAN group: reads the box clock and queues an
    // indication message. 0, or 9 when the clock cannot be read.
    int32_t PushTxDoneMsg(uint32_t msgHandle);
    // Whether PushTxDoneMsg makes an indication for this handle (and asks
    // the box for its clock): a non-zero handle outside the CAN group.
    bool MakesTxDoneMsg(uint32_t msgHandle) const;
    // Complete messages waiting in the receive queue.
    uint32_t CountRxMsgs();

    // ---- Periodic and repeat messages ----

    // CLEAR_PERIODIC_MSGS: the device drops every periodic message of the
    // channel. 0.
    virtual int32_t ClearPeriodicMsgs();
    // Appends the record under the repeat lock.
    void AddRepeatMsg(RepeatMsgItem item);
    // One pass of the device's repeat thread. Each active record that is due
    // (its interval passed since its last transmission; at once before the
    // first) is either queued on the device again, with a transmit
    // indication for a handle outside the CAN group, and its match cleared;
    // or, when its condition has ended it (condition 0: a matching message
    // came; non-zero: a whole interval passed without one), stopped and its
    // box filter removed. The box exchanges (box clock, filter removal) are
    // made after the repeat lock is released, so the receive thread is never
    // held up behind them. Blocks up to the reply time-out per exchange. 1.
    int32_t SendRepeatMsgs();
    // QUERY_REPEAT_MESSAGE: *status = the record's active field (1 while it
    // repeats, 0 once its condition stopped it). 0; 13 for an id that no
    // record has; 4 for a null status.
    int32_t QueryRepeatMsg(uint32_t msgId, uint32_t* status);
    // STOP_REPEAT_MESSAGE: removes the record's box filter through
    // StopMsgFilter (waiting up to the reply time-out), then the record. 0;
    // 13 for an id that no record has; the filter removal's status when it
    // fails, the record then kept with its filter.
    int32_t StopRepeatMsg(uint32_t msgId);
    // Marks the first active record whose mask and pattern the received
    // message frame matches (messages with a non-zero flag word match
    // nothing); true when one matched.
    bool MatchRepeatMsgs(const ByteBuffer& frame);
    // Empties the repeat list (the records' box filters stay).
    void ClearRepeatMsgs();

    // ---- Box command exchange (for the derived classes) ----

    // Frames the payload in item.Frame and hands it to the device; with
    // UseAltTransport set, to the system side (random sequence byte) for the
    // alternate path. A channel operation other than a message (40 09 08),
    // which the box acknowledges as it answers a request, takes its byte
    // from the request numbering: where as many acknowledgements are still
    // to come as the numbering holds bytes for, it waits up to the reply
    // time-out for one to come, and gives 17 (buffer full) when none came.
    // 10 for an empty payload or one too long to frame, else 0.
    int32_t SendFrame(SendFrameItem item);
    // As SendFrame for a frame of an application's message, within the
    // device's send queue's room: 17 (buffer full) when it has none.
    int32_t SendMessageFrame(SendFrameItem item);
    // Frames and queues the request with a sequence byte of its own
    // (RequestCall), then waits up to timeoutMs for its reply (command +
    // 0x40, the same sub-command and sequence byte and, unless twoByteMatch,
    // the same third byte), which replaces the payload. 0, or 9 on time-out
    // or when the device stops (the payload then still holds the request); a
    // request none of whose bytes went by then never goes.
    int32_t SendCommandAndWait(ByteBuffer& payload, uint32_t timeoutMs, bool twoByteMatch);
    // As SendCommandAndWait on the alternate path (the system side, whose
    // byte is chosen at random), two-byte matching.
    int32_t SendAltCommandAndWait(ByteBuffer& payload, uint32_t timeoutMs);
    // A call on the alternate path, two-byte matching, whose replies arrive
    // at this channel: for a request the box answers more than once.
    RequestCall AltRequestCall();
    // Takes the next received message frame (80 09 08, or with ipFrames 7E 5C)
    // into `out`. 9 when none came within timeoutMs (`out` then holds the
    // pattern it looked for); timeoutMs 0 looks once with zeroWait and
    // answers 9 at once without.
    int32_t ReceiveOne(ByteBuffer& out, uint32_t timeoutMs, uint32_t* msgHandle, bool zeroWait, bool ipFrames,
                       uint32_t* localRxStatus = nullptr);

    // ---- Helpers ----

    // A read time-out below 100 ms plus the transport's receive
    // compensation (USB, Bluetooth or TCP setting); others unchanged.
    static uint32_t CompensateReadTimeout(uint32_t timeoutMs);

    // Data byte i of an application's message; 0 past DataLength or
    // DataBufferSize or without a buffer.
    static uint8_t MsgDataByte(const PASSTHRU_MSG& msg, uint32_t i);
    // The address-type byte of ISO 15765 style TxFlags: 0x01 CAN_29BIT_ID,
    // 0x02 extended addressing, 0x10 frame padding.
    static uint8_t AddressTypeOf(uint32_t txFlags);
    // Big-endian value of `size` (1, 2 or 4) bytes at `offset`; none when the
    // bytes are not all present.
    static std::optional<uint32_t> ReadValueBE(const ByteBuffer& reply, uint32_t offset, uint32_t size);
    // Fills msg from a parsed entry (time stamp, flags, RxStatus, data bounded
    // by DataBufferSize). 4 for a null msg; 35 when the data did not fit; 0.
    int32_t ConvertRxMsg(ChannelRxEntry entry, PASSTHRU_MSG* msg);
    // SAE J1850 CRC-8 (polynomial 0x1D, initial 0xFF, result inverted).
    static uint8_t J1850Crc(const ByteBuffer& data);
    // Sets protocolId when still 0, then stores and returns the box protocol
    // code of the class's facts for it; a class without a code for the
    // ProtocolID leaves the code as it was.
    uint32_t GetBoxProtocolCode(uint32_t protocolId);

    // ---- The class's facts ----

    // One row per ProtocolID the class serves (box protocol code, line code,
    // set-up kind and the rest of ChannelFacts). Each concrete class lists
    // its own; the base has none.
    virtual std::span<const ChannelFacts> ClassFacts() const;
    // The class's row for the channel's ProtocolID; a row of defaults (no box
    // protocol code) when the class has none for it.
    const ChannelFacts& Facts() const;
    // The common frame parser of physical and logical channels: 80 09 08 ...
    // with time stamp at 9, flag word at 13, length at 17 and data from 19.
    // -1 for a message frame shorter than 17 bytes or of another kind.
    static int32_t ParseBoxRxFrame(const ByteBuffer& frame, ChannelRxEntry* entry);
    // The same; the data takes the frame's storage.
    static int32_t ParseBoxRxFrame(ByteBuffer&& frame, ChannelRxEntry* entry);

    // ---- Parameter table ----
    //
    // GET_CONFIG and SET_CONFIG of one channel come from several application
    // threads at once: the table is read and written only through these
    // members, each under the table's lock, and none hands out a pointer or
    // reference into it. None waits for the box, so the lock is never held
    // across an exchange: a class reads what it needs (a copy), sends and
    // waits without the lock, then stores.

    // Appends a cell (entry's id, value) to `cells` when the entry accepts the
    // value; whether it did.
    static bool AcceptConfigCell(ParameterEntry entry, uint32_t value, ConfigCellList& cells);
    // Writes each cell's value into the first table entry with its id, all
    // under one hold of the lock. The values the cells replaced: one cell per
    // id that has an entry, with the value it had before the first of them.
    ConfigCellList StoreConfigCells(const ConfigCellList& cells);
    // Undoes StoreConfigCells(cells), which gave back `replaced`: each entry
    // that still holds the last value the cells wrote into it takes its
    // replaced value again; one that another call stored meanwhile keeps it.
    void RestoreConfigCells(const ConfigCellList& replaced, const ConfigCellList& cells);
    // A copy of the first entry with `id`; none when there is none.
    std::optional<ParameterEntry> CopyParamEntry(uint32_t id) const;
    bool HasParamEntry(uint32_t id) const;
    // Value of the first entry with `id`; 0xFFFFFFFF when there is none.
    uint32_t GetParamValue(uint32_t id) const;
    // False when no entry has `id`.
    bool SetParamValue(uint32_t id, uint32_t value);
    // A copy of the whole table, in order.
    std::vector<ParameterEntry> CopyParamTable() const;
    // nominal - d <= actual <= nominal + d with d = nominal * percent / 100.
    static bool IsWithinTolerance(uint32_t actual, uint32_t nominal, double percent);

    // ---- The configuration turn ----
    //
    // A channel's SET_CONFIG calls run one after another: the device's
    // forwarder holds the turn for the whole SetConfig call, so that each
    // call sends its own values, gets the box's verdict on them and stores
    // or restores them before the next call begins, and the channel keeps
    // what the box accepted last. The PWM channel's lookup-table calls,
    // which change a table the box holds and the channel keeps a copy of,
    // take it too. The holder keeps it across box exchanges (up to their
    // time-outs): GET_CONFIG, messages and the receive path never take it,
    // and no other lock of the channel or the device is held while it is
    // taken.
    std::mutex& ConfigTurn() const { return m_ConfigTurn; }

    // ---- Fields the channel table reads and sets ----

    INioCallback* Device() const { return m_Device; }
    bool IsLogical() const { return m_IsLogical; }
    uint32_t ProtocolId() const { return m_ProtocolId; }
    void SetProtocolId(uint32_t id) { m_ProtocolId = id; }
    uint32_t Flags() const { return m_Flags; }
    void SetFlags(uint32_t flags) { m_Flags = flags; }
    uint32_t ChannelId() const { return m_ChannelId; }
    void SetChannelId(uint32_t id) { m_ChannelId = id; }
    // Box channel number; its low byte goes into every box command.
    uint32_t BoxChannel() const { return m_BoxChannel; }
    void SetBoxChannel(uint32_t channel) { m_BoxChannel = channel; }
    uint32_t BoxProtocolCode() const { return m_BoxProtocolCode; }
    void SetBoxProtocolCode(uint32_t code) { m_BoxProtocolCode = code; }
    uint32_t LogicalId() const { return m_LogicalId; }
    void SetLogicalId(uint32_t id) { m_LogicalId = id; }
    // Last periodic message id handed out; StartPeriodicMsg increments it.
    uint32_t& MsgIdCounter() { return m_MsgIdCounter; }
    // Last repeat message id handed out; the START_REPEAT_MESSAGE forwarder
    // increments it.
    uint32_t& RepeatIdCounter() { return m_RepeatIdCounter; }
    bool IsConnected() const { return m_Connected; }
    void SetConnected(bool connected) { m_Connected = connected; }
    // Whether the channel table finds the channel by its id: from the end of
    // its connect on, so that no call reaches a channel whose connect still
    // runs (the receive routing reaches it all along, for the connect's
    // replies).
    bool IsPublished() const { return m_Published.load(); }
    void Publish() { m_Published.store(true); }
    uint32_t LastTxFlags() const { return m_LastTxFlags.load(); }
    uint32_t ReplyTimeoutMs() const { return m_ReplyTimeoutMs; }

protected:
    // The class's checks of an outgoing message (mode 0 queued, 1 periodic):
    // CheckTxMsg, then GetTxFlags into *flagWord. The first non-zero status.
    int32_t CheckOutgoingMsg(const PASSTHRU_MSG& msg, int mode, uint32_t* flagWord);
    // The table builders of the classes: the whole table, or one more entry
    // at its end.
    void SetParamTable(std::vector<ParameterEntry> table);
    void AddParamEntry(ParameterEntry entry);

    INioCallback* const m_Device;

    std::list<RxQueueItem> m_RxQueue;
    std::mutex m_RxLock;  // guards m_RxQueue and m_ReplyWaits with their replies
    // The requests of this channel that wait for their replies.
    PendingReplies m_ReplyWaits;
    // Notified after every push, once m_RxLock is let go; waiters sleep on
    // it without the lock. Shared, so that a wake-up kept until the receive
    // thread has routed its whole chunk outlives a channel disconnected
    // meanwhile.
    const std::shared_ptr<common::WakeSignal> m_RxSignal = std::make_shared<common::WakeSignal>();
    // Over a fast link the next push comes sooner than a sleeping waiter is
    // woken: a waiter watches for it a little while, without the lock, first.
    common::PushSpin m_RxSpin{std::chrono::microseconds(50)};

    std::vector<RepeatMsgItem> m_RepeatList;
    std::mutex m_RepeatLock;  // guards m_RepeatList

    const bool m_IsLogical;
    uint32_t m_ProtocolId = 0;
    uint32_t m_Flags = 0;
    std::atomic<uint32_t> m_LastTxFlags{0};  // written by QueueMsgs, read by ReadMsgs
    uint32_t m_BoxProtocolCode = 0;
    uint32_t m_ChannelId = 0;
    uint32_t m_BoxChannel = 0xFFFFFFFF;
    uint32_t m_LogicalId = 0;
    uint32_t m_MsgIdCounter = 0;
    uint32_t m_RepeatIdCounter = 0;
    bool m_Connected = false;
    std::atomic<bool> m_Published{false};
    uint32_t m_ReplyTimeoutMs = 1000;

private:
    std::vector<ParameterEntry> m_ParamTable;
    mutable std::mutex m_ParamLock;  // guards m_ParamTable, its entries and their values
    // Held for a whole SET_CONFIG call (see ConfigTurn).
    mutable std::mutex m_ConfigTurn;

    // IReplyPost: the requests that wait for replies, under m_RxLock.
    void Register(PendingReply& wait) override;
    size_t Unregister(PendingReply& wait) override;
    bool TakeReply(PendingReply& wait, ByteBuffer& out,
                   std::chrono::steady_clock::time_point deadline) override;

    // The first bytes of the messages a reader takes from the queue.
    struct ReplyPattern {
        uint8_t Bytes[3];
        uint32_t Size;
    };
    // As the request of each kind of message would be: 80 09 08 ..., and on
    // the IP channels 7E 5C ...
    static constexpr ReplyPattern kMessagePattern{{0x40, 0x09, 0x08}, 3};
    static constexpr ReplyPattern kIpPattern{{0x3E, 0x5C, 0x00}, 2};
    // Takes the first queued item that answers `request` within timeoutMs
    // (0: one look, no wait) into `out` (and its handle into *msgHandle when
    // given), removing that item alone; `out` is left alone when none comes.
    bool WaitForMatch(const ReplyPattern& request, ByteBuffer& out, uint32_t timeoutMs, uint32_t* msgHandle,
                      bool twoByteMatch, uint32_t* localRxStatus);
    // Looks (`look`, under m_RxLock) until it finds what it waits for, until
    // `deadline`, or until the device stops; with `once`, one look.
    template <typename Look>
    bool WaitOnQueue(std::chrono::steady_clock::time_point deadline, bool once, Look&& look);
    bool DeviceRunning() const;
};

}  // namespace pelloran50
