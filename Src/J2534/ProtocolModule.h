#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "Src/J2534/ModuleCodec.h"
#include "Src/J2534/ModuleCodes.h"
#include "Src/J2534/SyncQueue.h"
#include "common/AdaptiveSpin.h"
#include "common/WakeSignal.h"

namespace pelloran32 {

// One SCONFIG of a channel as the channel keeps it.
struct ConfigItem {
    uint32_t Parameter = 0;
    uint32_t Value = 0;
};

// A filter of an ISO 15765-type channel: the box's id and the record sent.
struct FilterTableEntry {
    uint32_t BoxFilterId = 0;
    FilterRecord Filter;
};

// The protocol checksum state of a channel.
struct ChecksumState {
    uint8_t Code = 0;
    uint8_t On = 0;  // the library appends and checks the protocol checksum
    uint8_t Pending = 0;
};

// Queue limits every module record gets (a queue accepts one entry more).
inline constexpr uint32_t kDefaultQueueLimit = 1024;
inline constexpr uint32_t kPeriodicQueueLimit = 64;
inline constexpr uint32_t kRepeatQueueLimit = 20;

// Module code of the record that carries box-level requests.
inline constexpr uint8_t kOtherModuleCode = static_cast<uint8_t>(ModuleCode::Other);

// The per-channel record of the protocol layer (and the box-level
// OtherModule). A new record is unconnected: every field zero but Pins -1 and
// PinsPending 1. Records in the channel map live until the queue engine that
// made them is destroyed and the last call holding them has returned;
// deleting a record frees the entries left in its queues.
struct ProtocolModule {
    ProtocolModule() = default;
    ~ProtocolModule();
    ProtocolModule(const ProtocolModule&) = delete;
    ProtocolModule& operator=(const ProtocolModule&) = delete;

    // Back to the unconnected state. Keeps Connected, ClaimedAddress, the
    // checksum state and the codec slots but RecvError (the next connect
    // binds them again).
    void Reset();

    uint8_t SubCmd = 0;  // box module code; the sub-command of module-style commands
    uint32_t ProtocolID = 0;
    // J1962 pins word: high byte first pin, low byte second; -1 none
    // assigned, 0 after a disconnect. Pins, PinsPending and Connected are
    // atomic: calls on other threads (a write, an IOCTL) look at them while a
    // close or a disconnect resets them.
    std::atomic<int32_t> Pins{-1};
    uint64_t FilterCounter = 0;  // last local filter number (ISO 15765-type channels)
    std::map<uint64_t, FilterTableEntry> FilterTable;
    // J1939 address claim: 0 none, 1 claimed, 2 lost. Written by the receive
    // thread, read by the read path.
    std::atomic<uint8_t> ClaimState{0};
    std::map<uint8_t, uint8_t> J1939AddressTable;
    uint8_t ClaimedAddress = 0;
    uint8_t PhysicalCode = 0;
    uint8_t ModuleCode = 0;     // copy of the module code
    uint8_t ChannelNumber = 0;  // channel slot 0..6
    uint32_t ConnectFlags = 0;
    uint32_t BaudRate = 0;
    std::atomic<uint8_t> PinsPending{1};  // 1 until the box accepted the pins-and-baud command
    // Read by the queue engine's send thread.
    std::atomic<uint8_t> LoopbackFlag{0};
    // Box flag byte of the last message written, queued or started; a read
    // on another thread looks at it while a write sets it.
    std::atomic<uint8_t> LastTxFlagByte{0};
    std::vector<ConfigItem> ConfigList;  // the channel's SCONFIG state
    uint8_t FdFlag = 0;
    uint32_t FdDataPhaseRate = 0;
    // The last write was a raw CAN frame on an ISO 15765-type channel; set
    // by a write, read by a read on another thread.
    std::atomic<uint8_t> RawCanWrite{0};
    std::atomic<uint32_t> Connected{0};
    ChecksumState Checksum;

    SyncQueue LoopbackQueue;
    SyncQueue SendQueue;
    SyncQueue ReceiveQueue;
    SyncQueue ResponseQueue;
    SyncQueue PeriodicQueue;
    SyncQueue RepeatQueue;

    // Transmit done: set by the receive thread under TxDoneMutex, announced
    // on TxDoneSignal; atomic, so a writer may watch it before it sleeps.
    std::atomic<uint32_t> TxDone{0};
    // How a writer waits for the confirmation before it sleeps on
    // TxDoneSignal: a confirmation over a fast link (loopback, a local
    // simulator) comes sooner than a sleeping writer is woken.
    common::RestingSpin ConfirmationSpin{std::chrono::microseconds(50)};
    // Set with TxDone's lock when the transport refused the message the
    // writer waits for: no confirmation will come.
    uint32_t TxFailed = 0;
    std::mutex TxDoneMutex;
    // Notified after TxDone or TxFailed is set (once TxDoneMutex is let go)
    // and at a stop.
    common::WakeSignal TxDoneSignal;

    ModuleCodec Codec;

    // The queue engine of the device that connected the channel last: only
    // that engine sends and fires this record's frames, and its destruction
    // removes the record from the channel map. Set under the channel-map
    // lock.
    std::atomic<const void*> OwnerEngine{nullptr};
};

// A channel record held for the length of a call. It converts to the plain
// pointer the queue operations take only while it is a named holder, so a
// lookup's result cannot be dropped while its record is still in use.
class ChannelRecordRef : public std::shared_ptr<ProtocolModule> {
public:
    ChannelRecordRef() = default;
    ChannelRecordRef(std::shared_ptr<ProtocolModule> record)
        : std::shared_ptr<ProtocolModule>(std::move(record)) {}
    // A holder for a record someone else owns for longer (OtherModule).
    static ChannelRecordRef Unowned(ProtocolModule* record) {
        return ChannelRecordRef(std::shared_ptr<ProtocolModule>(std::shared_ptr<ProtocolModule>(), record));
    }
    operator ProtocolModule*() const& { return get(); }
    operator ProtocolModule*() const&& = delete;
};

// The library-wide channel map: channel number -> record, ascending, shared by
// every device object; a record is owned by the map and by the calls holding
// it. Hold ChannelMapMutex() for one lookup or one walk
// only, and never while calling a queue operation or waiting for a reply.
std::mutex& ChannelMapMutex();
std::map<uint8_t, std::shared_ptr<ProtocolModule>>& ChannelMap();
// The channel's record from the channel map, held by the caller; empty when
// the channel has none. Takes ChannelMapMutex() for the lookup.
ChannelRecordRef FindChannelRecord(uint8_t channel);

// Guards the lifetime of the records in the channel map: the queue threads
// and the receive path hold it shared while they use a record they found in
// the map; a queue engine's destructor holds it exclusively while it removes
// its records from the map. Taken before ChannelMapMutex when both are needed.
std::shared_mutex& ChannelRecordsLifetimeMutex();

// The two pins of a J1962 pins word: the first in the high byte, the second
// in the low byte. An unassigned word (-1) gives 0xFF for both.
inline uint8_t HighPin(int32_t pins) {
    return static_cast<uint8_t>((static_cast<uint32_t>(pins) >> 8) & 0xFF);
}
inline uint8_t LowPin(int32_t pins) {
    return static_cast<uint8_t>(static_cast<uint32_t>(pins) & 0xFF);
}
// Whether a channel of the map uses one of the two pins. Unassigned pins
// (-1) read as 0xFF and never clash; pin byte 0 clashes like any other.
// Takes ChannelMapMutex() for the walk.
bool PinsClash(uint8_t high, uint8_t low);

// The module table: J2534 ProtocolID -> box module code (0: no module).
uint8_t ModuleCodeForProtocol(uint32_t protocolId);
// Physical-layer code of a module code (0 for codes without one).
uint8_t PhysicalCodeForModule(uint8_t moduleCode);
// The J1962 pins word connect assigns by default (0 for codes without one).
int32_t DefaultPinsForModule(uint8_t moduleCode);
// The channel's configuration after connect, by module code, in order.
std::vector<ConfigItem> DefaultConfigForModule(uint8_t moduleCode);

}  // namespace pelloran32
