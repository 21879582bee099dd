#include "Src/J2534/ChannelSlots.h"

namespace pelloran32 {

std::mutex& ChannelSlotMutex() {
    // Never freed: the unload hook may still disconnect channels after the
    // process's static destructors ran.
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::vector<uint8_t>& ChannelSlots() {
    static auto* slots = new std::vector<uint8_t>();
    return *slots;
}

}  // namespace pelloran32
