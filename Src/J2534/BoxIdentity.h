#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pelloran32 {

// Configuration of this implementation: the first five characters of the
// serials of the older box family. A box whose serial starts with one of them
// is an older-family box; every other box belongs to the newer family.
inline constexpr std::array<std::string_view, 3> kOlderFamilySerialPrefixes{"91120", "91121", "91150"};

// Box family bytes as the identity reads report them.
inline constexpr uint8_t kNewerBoxFamily = 0;
inline constexpr uint8_t kOlderBoxFamily = 1;

// The family words the identity reads store as the model text.
inline constexpr std::string_view kOlderFamilyWord = "Ostrago3.0";
inline constexpr std::string_view kNewerFamilyWord = "Brackwell";

// kOlderBoxFamily when the serial's first five characters are an
// older-family prefix, else kNewerBoxFamily (also for a serial shorter than
// five characters).
uint8_t BoxFamilyOfSerial(std::string_view serial);

}  // namespace pelloran32
