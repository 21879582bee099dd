/*
 * Copies a status text into a caller's 80-byte buffer: a 100-character text arrives as its first
 * 79 and a zero.
 */
#include "common/StatusTexts.h"

#include <cstring>

namespace common {

void CopyErrorText(char* buffer, const char* text) {
    if (buffer == nullptr)
        return;
    const char* source = text != nullptr ? text : "";
    const std::size_t n = ::strnlen(source, kErrorTextSize - 1);
    std::memcpy(buffer, source, n);
    buffer[n] = '\0';
}

}  // namespace common
