#pragma once

#include <cstdint>
#include <string>

namespace pelloran50 {

// Milliseconds of the monotonic clock (arbitrary zero point): the time-outs
// and periodic schedules of the devices and channels measure with it.
int64_t SteadyClockMs();

// The full path of this library's own file; "" when it cannot be found.
std::string GetModuleFilePath();

}  // namespace pelloran50
