#pragma once

#include <cstdint>

#include "Src/J2534/DiagPlatformQueue.h"

namespace pelloran32 {
// Replaces the engine's time source (ages, stamps, the holds of sequence
// bytes) in tests.
struct DiagPlatformQueueTestPeer {
    static void SetClock(DiagPlatformQueue& queue, int64_t (*clock)()) { queue.m_Clock.store(clock); }
};
}  // namespace pelloran32
