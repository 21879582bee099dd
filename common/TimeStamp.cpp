/*
 * Splits one reading of the system clock into local calendar fields, milliseconds and
 * microseconds, and formats them as text.
 */
#include "common/TimeStamp.h"

#include <chrono>
#include <cstdio>

namespace common {

std::string TimeStamp::ToString() const {
    char text[64];  // 26 characters for any real date; room for the compiler's worst case
    std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d-%02d-%02d-%03d%03d", Time.tm_year + 1900,
                  Time.tm_mon + 1, Time.tm_mday, Time.tm_hour, Time.tm_min, Time.tm_sec, Milliseconds % 1000,
                  Microseconds % 1000);
    return text;
}

TimeStamp GetTimeStamp() {
    using namespace std::chrono;
    // A single count feeds all fields, so they can't disagree at a second's edge: 5123456 gives 5
    // s, 5123 % 1000 = 123 ms and 456 us.
    const int64_t us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    TimeStamp stamp;
    const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
    localtime_r(&seconds, &stamp.Time);
    stamp.Milliseconds = static_cast<int>((us / 1000) % 1000);
    stamp.Microseconds = static_cast<int>(us % 1000);
    return stamp;
}

}  // namespace common
