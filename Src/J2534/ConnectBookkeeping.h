#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "Src/DiagPlatform/DiagPlatformFrame.h"

namespace pelloran32 {

// Size of a kept copy of a channel-connect request frame.
constexpr std::size_t kSavedFrameSize = 512;

// A channel-connect request kept so that the connect logic can re-send it
// with its flag byte set once a single-wire CAN channel joins pins 6 and 14.
struct SavedConnectFrame {
    uint16_t Length = 0;  // bytes of Frame in use, XOR included
    uint8_t Frame[kSavedFrameSize] = {};
};

// The holder of one CAN controller slot of the box.
struct PinSlotRecord {
    uint8_t Channel = 0;
    uint32_t ProtocolID = 0;
    uint32_t Pins = 0;  // J1962 pin word: first pin in the high byte, second in the low byte
    uint32_t Baud = 0;
    uint16_t SavedLength = 0;                  // bytes of SavedFrame in use, XOR included
    uint8_t SavedFrame[kSavedFrameSize] = {};  // the channel's last connect request, a complete frame
};

// Library-wide connect bookkeeping, shared by every device and kept for the
// whole load of the library (the tables outlive the process's static
// destructors, so the unload hook may still empty them).
//
// Both tables are guarded by the channel-map lock (ChannelMapMutex()): hold
// it for each access, and never while waiting for a box reply (the send
// thread takes it in KeepConnectBookkeeping).
extern std::map<uint8_t, PinSlotRecord>& PinSlotTable;            // by slot number
extern std::map<uint8_t, SavedConnectFrame>& SavedConnectFrames;  // by channel number
// The J1962 pin words of the CAN pair 6/14 and of pin 1 alone (single-wire
// CAN), whose channels share the connector.
inline constexpr int32_t kPins6And14 = 0x060E;
inline constexpr int32_t kPin1Alone = 0x0100;

// Set by the bookkeeping when it sees a channel on pins 6/14, and on pin 1 alone.
extern std::atomic<bool> Pins6And14InUse;
extern std::atomic<bool> Pin1InUse;

// Empties PinSlotTable and SavedConnectFrames (close and unload). Takes the
// channel-map lock itself: the caller must not hold it. The two flags are
// left to the caller.
void ClearConnectTables();

// A channel-connect request as it must go to the box: a copy of the queued
// request whose flag byte tells the box that a single-wire CAN channel
// shares the connector with the pins 6/14 channel.
struct FlaggedConnectRequest {
    DiagPlatformFrame Header;
    std::vector<uint8_t> Data;
    DiagPlatformFrame* Frame() {
        Header.Data = Data.data();
        return &Header;
    }
};

// Runs on the send thread for every request just before it is framed: when
// `request` is a channel-connect request (40 09 01 ...), notes which pins
// the channels of the map use, keeps a flagged copy of the request for a
// later single-wire CAN connect, and refreshes the saved request of the
// request's channel in PinSlotTable. Takes the channel-map lock: the caller
// must not hold it. Returns the request to send instead when the flag byte
// must be set; the queued request itself is never changed.
std::optional<FlaggedConnectRequest> KeepConnectBookkeeping(const DiagPlatformFrame& request);

}  // namespace pelloran32
