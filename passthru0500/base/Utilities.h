#pragma once

#include <cstdint>
#include <string>

namespace pelloran50 {

// Milliseconds of the monotonic clock (arbitrary zero point): the time-outs
// and periodic schedules of the devices and channels measure with it.
int64_t SteadyClockMs();

// "0<major>.<minor>" of the installed 04.04 library: the version note of the
// file its J2534 registration names (FUNCTION_LIB); "" without a
// registration, a file or a note. Reads files only; never loads anything.
std::string GetInstalledPelloran32Version();

// The full path of this library's own file; "" when it cannot be found.
std::string GetModuleFilePath();

}  // namespace pelloran50
