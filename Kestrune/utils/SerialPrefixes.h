#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {

// The serial-number prefixes of the boxes this program serves. They are data,
// not code: the file "SerialPrefixes.json" beside the program holds them
// (kSerialPrefixFileName), in this shape:
//
//   { "letterSerialPrefixes": [ {"prefix": "ABC01PA", "family": 5}, ... ],
//     "digitSerialLongPrefixes": ["1234567", ...],
//     "digitSerialShortPrefix": "12345",
//     "supportedSerialPrefixes": ["12345", ... 21 entries] }
//
// Letter prefixes have seven characters (families 5, 6, 7) or five (families
// 0 to 4, 8, 9); digit long prefixes seven characters, the short one five;
// the supported list 21 prefixes of five characters. The rows shipped with
// the program are placeholders, to be replaced by the real boxes' prefixes.
inline constexpr const char* kSerialPrefixFileName = "SerialPrefixes.json";

struct SerialPrefixTables {
    // False when the file was missing or broken: then every table is empty
    // and every serial number has family 10.
    bool valid = false;
    // Tested in this order: the seven-character prefixes first, then the
    // five-character ones, each group in file order.
    std::vector<std::pair<std::string, int>> letterPrefixes;
    std::vector<std::string> digitLongPrefixes;  // give family 1
    std::string digitShortPrefix;                // gives family 3
    // A serial number that begins with one of these is a supported box.
    std::vector<std::string> supportedPrefixes;
};

// Reads a prefix file. A missing, unreadable or malformed file (wrong shape,
// prefix length or family) gives tables with valid false and `error` set.
SerialPrefixTables ReadSerialPrefixTables(const std::filesystem::path& file, std::string* error = nullptr);

// The program folder's prefix file, read once on first use; a missing or
// broken file is logged as a warning. Any thread; the tables live to the end
// of the process.
const SerialPrefixTables& SerialPrefixes();

// Makes SerialPrefixes() answer the tables of `file` from now on, for tests
// that bring their own box families. Call before other threads use the
// tables: references handed out earlier become invalid.
void SetSerialPrefixFileForTesting(const std::filesystem::path& file);

}  // namespace kestrune
