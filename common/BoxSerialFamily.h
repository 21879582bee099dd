#pragma once

#include <array>
#include <string_view>

namespace common {

// Configuration of this implementation: the box family shows in the first
// five characters of the box's serial number. These three prefixes mark the
// older family; every serial that matches neither them nor the partner
// prefix belongs to the newer family.
inline constexpr std::array<std::string_view, 3> kOlderFamilySerialPrefixes{"91120", "91121", "91150"};
// The prefix of the boxes sold under the partner brand.
inline constexpr std::string_view kPartnerSerialPrefix = "96530";

// True when the serial's first five characters are one of the prefixes
// (false for a serial shorter than five characters).
inline bool IsOlderFamilySerial(std::string_view serial) {
    if (serial.size() < 5)
        return false;
    for (std::string_view prefix : kOlderFamilySerialPrefixes) {
        if (serial.substr(0, 5) == prefix)
            return true;
    }
    return false;
}
inline bool IsPartnerSerial(std::string_view serial) {
    return serial.size() >= 5 && serial.substr(0, 5) == kPartnerSerialPrefix;
}

}  // namespace common
