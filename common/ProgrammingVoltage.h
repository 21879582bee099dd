#pragma once

#include <cstdint>

namespace common {

// What the box can put on a pin of the vehicle connector for programming:
// the pins it can drive (0 is the auxiliary pin) and the values it takes
// in millivolts, besides the two special ones.
inline constexpr uint32_t kShortToGround = 0xFFFFFFFE;
inline constexpr uint32_t kVoltageOff = 0xFFFFFFFF;
inline constexpr uint32_t kMinProgrammingMillivolts = 5000;
inline constexpr uint32_t kMaxProgrammingMillivolts = 20000;

constexpr bool IsProgrammablePin(unsigned long pin) {
    switch (pin) {
        case 0:
        case 6:
        case 9:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
            return true;
        default:
            return false;
    }
}

constexpr bool IsProgrammingVoltage(unsigned long millivolts) {
    return (millivolts >= kMinProgrammingMillivolts && millivolts <= kMaxProgrammingMillivolts) ||
           millivolts == kShortToGround || millivolts == kVoltageOff;
}

}  // namespace common
