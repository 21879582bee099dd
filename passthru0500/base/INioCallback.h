#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/RequestSequence.h"
#include "passthru0500/base/ByteBuffer.h"

namespace pelloran50 {

class BaseProtocolChannel;

// When the first of a request's frames began to leave: its place in the
// order in which frames leave for the box (0 until one has). Shared by the
// tries of one request and the post that matches answers to it.
class DepartureMark {
public:
    uint64_t Order() const { return m_Order.load(); }
    // The frame that began to leave now took place `order`: kept when it is
    // the first.
    void Note(uint64_t order) {
        uint64_t none = 0;
        m_Order.compare_exchange_strong(none, order);
    }

private:
    std::atomic<uint64_t> m_Order{0};
};

// What became of one frame handed over for sending, shared by whoever
// handed it over and the send path. Waiting until the send path is about to
// hand its first byte to the link (Leave), or until its sender takes it back
// (Withdraw); exactly one of the two wins.
class SendTicket {
public:
    SendTicket() = default;
    // A frame of a request: its departure is noted in `departure`.
    explicit SendTicket(std::shared_ptr<DepartureMark> departure) : m_Departure(std::move(departure)) {}

    // Whether the frame still waits: queued, or taken by the send thread
    // with none of its bytes handed to the link.
    bool Waiting() const { return m_State.load() == State::kWaiting; }
    // The send path, just before the frame's first byte goes: true when it
    // may go (it is leaving from now on); false when it was withdrawn.
    bool Leave() {
        if (!Settle(State::kLeaving))
            return false;
        if (m_Departure != nullptr)
            m_Departure->Note(NextDepartureOrder());
        return true;
    }
    // The sender: true when none of the frame's bytes had gone; it then
    // never goes. False when it has begun to leave.
    bool Withdraw() { return Settle(State::kWithdrawn); }

private:
    enum class State { kWaiting, kLeaving, kWithdrawn };
    bool Settle(State to) {
        State expected = State::kWaiting;
        return m_State.compare_exchange_strong(expected, to);
    }
    // Places in the order of departure, counted across the process: a
    // device's frames leave one write at a time, so their places follow
    // the order in which they reach the link.
    static uint64_t NextDepartureOrder();

    std::atomic<State> m_State{State::kWaiting};
    const std::shared_ptr<DepartureMark> m_Departure;
};

// A finished box frame on its way to the transport.
struct SendFrameItem {
    ByteBuffer Frame;
    // Set for frames to the box's system side (BuildFrameRandomSeq): the send
    // thread writes them through the alternate transport.
    uint8_t UseAltTransport = 0;
    // A request that waits for its reply: it starts a write of its own, once
    // the link has room for it, so that until its first byte goes its caller
    // can still take it back (its Ticket).
    bool AwaitsReply = false;
    // An application's message, within the room its channel took with
    // TakeSendRoom: the send queue gives that room back once it leaves.
    bool Bounded = false;
    // A later frame of an application's message cut into several: nothing
    // goes between it and the frame before it.
    bool ContinuesMessage = false;
    // A periodic or repeat message's firing, or a frame the device's
    // periodic or repeat worker hands over for one: it goes ahead of the
    // application's messages queued before it (never into one), so that the
    // application's backlog does not hold it past its next firing.
    bool Firing = false;
    // Follows the frame to the link, for a sender that may take it back or
    // wants to know whether it still waits; may be empty.
    std::shared_ptr<SendTicket> Ticket;
};

// One periodic message, filled by the channel that starts it.
struct PeriodicMsgItem {
    ByteBuffer Frame;         // the complete frame to send
    uint64_t LastSentMs = 0;  // steady-clock ms of the last transmission; 0: due at once
    // The last firing, while it may still wait to leave: a firing that falls
    // due meanwhile is skipped.
    std::shared_ptr<SendTicket> LastFiring;
    uint32_t IntervalMs = 0;
    uint32_t MsgHandle = 0;  // the application's MsgHandle; 0: no transmit indication
    uint32_t MsgId = 0;      // the id the channel returned to the application
    // Borrowed: the channel removes its periodic messages before it goes.
    BaseProtocolChannel* Owner = nullptr;
};

struct PeriodicMsgRequest {
    uint32_t ChannelId = 0;
    PeriodicMsgItem Item;
};

// One entry of a device's schedule; the items in the order they were added.
struct PeriodicMsgGroup {
    uint32_t ChannelId = 0;
    std::vector<PeriodicMsgItem> Items;
};

// How the transport, the protocol channels and the box command exchange reach
// their device. Every operation has a harmless default, so a part that needs
// only some of them (a test owner, the command exchange) overrides just those.
class INioCallback {
public:
    INioCallback();
    virtual ~INioCallback() = default;
    INioCallback(const INioCallback&) = delete;
    INioCallback& operator=(const INioCallback&) = delete;

    // Bytes from the transport, on its receive thread. Must only take the
    // bytes (queue them): it must not close or delete the transport that
    // calls it.
    virtual void OnReceive(const uint8_t* data, uint16_t length);
    // Writes at once, bypassing the send queue.
    virtual void SendDirect(const uint8_t* data, uint16_t length, bool useAltTransport);
    // Hands a finished frame to the send thread; the default discards it.
    virtual void QueueSendFrame(SendFrameItem item);
    // Hands several finished frames over at once, in order, so that they may
    // leave in one write; the default hands them to QueueSendFrame one by
    // one.
    virtual void QueueSendFrames(std::vector<SendFrameItem> items);
    // Takes a frame handed over with QueueSendFrame back, through its
    // ticket, so that it never goes: the request of a caller that stopped
    // waiting for its reply before any of its bytes went. True when none
    // had gone; false when it has begun to leave, and for a frame without
    // a ticket. The default answers false.
    virtual bool WithdrawFrame(const SendFrameItem& item);
    // Takes room in the send queue for `frames` frames of an application's
    // message, which the caller then hands over marked Bounded. False when
    // the queue has no room for them all (the caller reports its buffer
    // full). The default (no queue of its own) always has room.
    virtual bool TakeSendRoom(size_t frames);
    // Schedules a periodic message; the default discards it.
    virtual void AddPeriodicMsg(PeriodicMsgRequest request);
    // The default answers true.
    virtual bool RemovePeriodicMsg(uint32_t channelId, uint32_t msgId, bool single);
    // Removes the periodic messages that `owner` scheduled under channelId,
    // and only those: a channel that goes after another channel took its id
    // (a call held it past its disconnect) leaves the new channel's. The
    // default removes the channel's whole group (RemovePeriodicMsg).
    virtual void RemovePeriodicMsgsOf(uint32_t channelId, const BaseProtocolChannel* owner);
    // Ethernet activation-line request; the default answers status 0.
    virtual uint32_t SetEthActivation(uint8_t* state, uint8_t mode);
    // The box's current 32-bit time stamp, 0 on failure; the default answers 0.
    virtual uint32_t ReadBoxTimestamp();
    // Bytes from a connection accepted by a listening transport.
    virtual void OnReceiveExe(const uint8_t* data, uint16_t length);

    // Whether the current thread is routing frames this owner received (the
    // wake-ups it gives are then held until the whole chunk is routed); the
    // default answers false.
    virtual bool IsRoutingThread() const;
    // Whether some thread is routing a chunk of received frames right now;
    // the default answers false.
    virtual bool IsRouting() const;
    // Reads from the box and routes on the caller's thread while it waits,
    // until `done()` is true or `until` (see the transport's
    // ReadWhileWaiting). False at once when that is not possible just now:
    // the caller then waits as before. The default answers false.
    virtual bool ReadWhileWaiting(std::chrono::steady_clock::time_point until,
                                  const std::function<bool()>& done);

    // The numbering of the requests that wait for a reply (RequestCall): to
    // the box's main unit, and to its system side, whose bytes lie below 100
    // and whose answers may carry a byte of the box's own. Where a reply
    // arrives, one that no waiting request takes is settled with the
    // numbering of its kind (PendingReplies::Claim).
    common::RequestBook& MainUnitRequests() { return m_MainUnitRequests; }
    common::RequestBook& SystemSideRequests() { return m_SystemSideRequests; }
    // The numbering of the requests a reply with this command answers: the
    // system side's for 7E, the main unit's for any other.
    common::RequestBook& RequestsAnsweredBy(uint8_t replyCommand);

    // Set while the device's worker threads run; transports and waits read it
    // to stop.
    bool IsRunning() const { return m_Running.load(); }
    void SetRunning(bool running) { m_Running.store(running); }
    // Nothing sets it; it stays false.
    bool IsRemoteMode() const { return m_RemoteMode; }

protected:
    std::atomic<bool> m_Running{false};
    bool m_RemoteMode = false;

private:
    common::RequestBook m_MainUnitRequests;
    common::RequestBook m_SystemSideRequests;
};

}  // namespace pelloran50
