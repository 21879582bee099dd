#include "Src/J2534/ChannelSlots.h"
#include "common/LoadLifetime.h"

namespace pelloran32 {

std::atomic<bool> EthernetChannelOpen{false};

std::mutex& ChannelSlotMutex() {
    // Freed at the end of the unload hook, which may still disconnect channels after the
    // process's static destructors ran.
    static auto* mutex = common::FreeAtUnload(new std::mutex());
    return *mutex;
}

std::vector<uint8_t>& ChannelSlots() {
    static auto* slots = common::FreeAtUnload(new std::vector<uint8_t>());
    return *slots;
}

}  // namespace pelloran32
