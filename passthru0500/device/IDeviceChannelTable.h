#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "passthru0500/base/ByteBuffer.h"

namespace pelloran50 {

// What a GenericDevice needs of the channel table that holds its protocol
// channels: where received channel frames go, how its repeat worker reaches
// the channels with repeat messages, what its Close and its device
// operations ask of the channels. The table implements it and attaches
// itself to its device (GenericDevice::AttachChannelTable) before the device
// opens; it stays attached until the device's workers have stopped.
//
// Threads: the Deliver operations run on the device transport's receive
// thread (and must not wait for the box), SendRepeatMsgs on the device's
// repeat thread (with its repeat-map lock held), the others on the
// application's threads. None of them may call GenericDevice::StopWorkers,
// Close or the destructor.
class IDeviceChannelTable {
public:
    virtual ~IDeviceChannelTable() = default;

    // A verified frame (55 AA ... XOR, whole) whose command byte is 0x7E:
    // hands a copy to the Ethernet, IPv4 or socket channel it names, or
    // takes the link or socket state it reports; drops it otherwise.
    virtual void DeliverDataFrame(const ByteBuffer& frame) = 0;
    // A verified frame (whole) of channel traffic, whose command's high
    // nibble and sub-command's low nibble make 0x89 (80 09 ...): reduces it
    // to its payload, finds the channel (a logical child where the routing
    // bytes name one) and the message handle, and hands both to the
    // channel's PushRecvFrame; drops it when no channel is found.
    virtual void DeliverReplyFrame(ByteBuffer frame) = 0;
    // Sends each active repeat message of the channel with this internal id
    // once; nothing when the channel is gone.
    virtual void SendRepeatMsgs(uint32_t channelId) = 0;
    // Disconnects every channel of the physical list in slot order, then the
    // Ethernet channel, ignoring their statuses; the channels stay listed.
    virtual void DisconnectAll() = 0;
    // Releases the single-use protocol claim.
    virtual void ClearSingleUseClaim() = 0;
    // Whether the channel with this internal id has something to read:
    // -1 no such channel, 0 nothing, 1 messages (or, for a TCP channel,
    // stream bytes) waiting.
    virtual int32_t ReadableState(uint32_t channelId) = 0;
    // A channel IOCTL (GET_CONFIG, SET_CONFIG, the inits, the clears, the
    // lookup table, BUS_ON, the repeat messages, J1939, TP 2.0, NDIS, the
    // auto-change messages, MAC address, socket state, first data length,
    // IPv4 address info) for the channel with this internal id.
    virtual int32_t ChannelIoctl(uint32_t channelId, uint32_t ioctlId, void* input, void* output) = 0;
};

// The internal ids of the channels on which a repeat message was started,
// in ascending order, with the lock and condition that the device's repeat
// worker waits on. The channel table adds and removes ids; the worker walks
// them. Thread-safe.
class RepeatChannelMap {
public:
    // Adds the id (once) and wakes the worker.
    void Add(uint32_t channelId);
    void Remove(uint32_t channelId);
    bool Contains(uint32_t channelId) const;
    // Empties the map and wakes the worker.
    void Clear();
    // Wakes every waiter, so that it looks at its stop condition again.
    void WakeAll();

    // For the repeat worker. Waits until `deadline` or until `stopped`
    // answers true.
    void PauseUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stopped);
    // Waits until the map holds an id or `stopped` answers true; then, unless
    // stopped, calls `visit` with each id in order, all under the map's lock
    // (so Add and Remove wait at most one walk; `visit` must not call them).
    // False when stopped.
    bool WalkWhenFilled(const std::function<bool()>& stopped, const std::function<void(uint32_t)>& visit);

private:
    mutable std::mutex m_Lock;  // guards m_Ids
    std::condition_variable m_Changed;
    std::set<uint32_t> m_Ids;
};

}  // namespace pelloran50
