#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "passthru0500/base/ByteBuffer.h"

namespace pelloran50 {

class BaseProtocolChannel;

// A finished box frame on its way to the transport.
struct SendFrameItem {
    ByteBuffer Frame;
    // Set for frames to the box's system side (BuildFrameRandomSeq): the send
    // thread writes them through the alternate transport.
    uint8_t UseAltTransport = 0;
};

// One periodic message, filled by the channel that starts it.
struct PeriodicMsgItem {
    ByteBuffer Frame;         // the complete frame to send
    uint64_t LastSentMs = 0;  // steady-clock ms of the last transmission; 0: due at once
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
    INioCallback() = default;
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
    // Takes a frame handed over with QueueSendFrame back out of the send
    // queue, so that it never goes: the request of a caller that stopped
    // waiting for its reply before it could leave. True when it was still
    // queued; false when it has left or is leaving. The default answers
    // false.
    virtual bool WithdrawFrame(const SendFrameItem& item);
    // Schedules a periodic message; the default discards it.
    virtual void AddPeriodicMsg(PeriodicMsgRequest request);
    // The default answers true.
    virtual bool RemovePeriodicMsg(uint32_t channelId, uint32_t msgId, bool single);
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

    // Set while the device's worker threads run; transports and waits read it
    // to stop.
    bool IsRunning() const { return m_Running.load(); }
    void SetRunning(bool running) { m_Running.store(running); }
    // Nothing sets it; it stays false.
    bool IsRemoteMode() const { return m_RemoteMode; }

protected:
    std::atomic<bool> m_Running{false};
    bool m_RemoteMode = false;
};

}  // namespace pelloran50
