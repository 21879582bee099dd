#pragma once

#include <string>
#include <string_view>

namespace common {

// Log lines of both J2534 libraries are written scrambled: each byte XOR a
// repeating 20-character key, then standard Base64 (RFC 4648) without line
// breaks, so that one reader descrambles the logs of both libraries.

inline constexpr std::size_t kLogScrambleKeyLength = 20;

// The key built into the libraries; the setting "LogScrambleKey" may
// replace it.
std::string_view DefaultLogScrambleKey();

// Replaces the key for the rest of the process. A key that is not exactly
// 20 characters is refused (false) and the current key stays.
bool SetLogScrambleKey(std::string_view key);

// Base64 of (line XOR key). An empty line gives an empty text. Thread-safe.
std::string ScrambleLogLine(const std::string& line);

// Standard Base64 with '=' padding.
std::string Base64Encode(std::string_view bytes);

}  // namespace common
