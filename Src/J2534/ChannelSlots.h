#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace pelloran32 {

// The channel slots in use (0..6), in the order they were taken. A slot is
// the top four bits of a ChannelID and the channel number that keys the
// channel map. Library-wide; hold ChannelSlotMutex() for every access.
//
// PassThruConnect holds the mutex while the protocol layer connects the
// channel; the protocol layer's disconnects take it themselves to give a
// number back, so their callers must not hold it.
inline constexpr uint8_t kChannelSlotCount = 7;

std::mutex& ChannelSlotMutex();
std::vector<uint8_t>& ChannelSlots();

// Whether the Ethernet channel, which takes no slot and keeps no record, is
// connected: set by its connect, cleared by its disconnect and when its
// session ends. Library-wide.
extern std::atomic<bool> EthernetChannelOpen;

}  // namespace pelloran32
