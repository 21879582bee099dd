#pragma once

#include <ctime>
#include <string>

namespace common {

// Local calendar time with milliseconds and microseconds, for log lines and
// log file names.
struct TimeStamp {
    std::tm Time{};
    int Milliseconds = 0;  // 0..999 within the second
    int Microseconds = 0;  // 0..999 within the millisecond

    // "%04d-%02d-%02d_%02d-%02d-%02d-%03d%03d", 26 characters, such as
    // 2024-12-10_09-46-05-123456.
    std::string ToString() const;
};

// Now, from the system clock (wall time: it is shown to people).
TimeStamp GetTimeStamp();

}  // namespace common
