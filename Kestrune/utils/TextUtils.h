#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

// Small text and time helpers of the device manager.

// True when at least one character of the serial number is an ASCII letter:
// such serials are "alphanumeric", all others "digit" serials.
bool serialHasLetter(const std::string& serial);

// Wall-clock time in milliseconds since the epoch.
int64_t currentTimeMs();

// Texts are UTF-8 inside the program; log and window texts are wide. Invalid
// UTF-8 bytes become U+FFFD; characters outside the wide range are dropped.
std::wstring toWide(const std::string& text);
std::string toNarrow(const std::wstring& text);

}  // namespace kestrune
