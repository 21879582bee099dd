#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "passthru0500/base/ByteBuffer.h"

namespace pelloran50 {

// Results of the firmware update besides 0 and the failing box command
// (command << 8 | sub-command, for example 0x2403 for a refused block).
constexpr int32_t kUpdateImageNotOpened = 3;
constexpr int32_t kUpdateImageEmpty = 2;
// Blocks of the image transfer.
constexpr uint32_t kUpdateBlockSize = 4096;

// Puts the box into its boot loader, sends it the image of its family
// (firstImagePath for the newer family and for a box whose identity is not
// recognised, secondImagePath for the partner brand) in blocks of 4096 bytes
// with the image's MD5, reads its device information back and records its
// serial number and firmware version in the "Info" section of config.ini.
// Works on a device object of its own (transport from the current
// settings), destroyed before it returns. Blocks for the whole exchange:
// seconds (two 1.5 s pauses after resets, and one reply per block).
//
// Results: 0; 3 the image does not open; 2 it reads as empty, its size
// cannot be found or exceeds 32 bits; 0x2114, 0x2505, 0x2103, 0x2502,
// 0x2503, 0x2402, 0x2403, 0x2404, 0x2105 for the box command that failed.
// A failed config.ini write leaves the result 0.
// `modulePath` is the library's own file path, which selects config.ini.
int32_t RunFirmwareUpdate(const char* firstImagePath, const char* secondImagePath,
                          const std::string& modulePath);
// The same with this library's own file path.
int32_t RunFirmwareUpdate(const char* firstImagePath, const char* secondImagePath);

// The Windows path of the config.ini that belongs to a library installed at
// `modulePath` (case-sensitive substrings, the first that matches).
std::string ConfigIniWindowsPath(const std::string& modulePath);
// That path on this machine: below the data root for "C:\Kestrune\...",
// otherwise the drive's folders beside the data root (lower-case), as
// "C:\" stands for the data root's parent.
std::filesystem::path ConfigIniFile(const std::string& modulePath);

// Replaces the value of `key` in `section` of an INI file: the text after
// "key=" up to the line's end, for the first line that starts with "key="
// between the line "[section]" and the next section. Line ends become single
// line-feeds. Never creates the file, the section or the key (false then);
// the file is replaced atomically (false when that fails, the old file left
// whole).
bool WriteIniValue(const std::filesystem::path& file, const std::string& section, const std::string& key,
                   const std::string& value);

// The version text of a 21 05 reply (command, sub-command, data, checksum):
// the fifth of the five length-prefixed entries from reply byte 2, taken
// from its second byte for the entry's length, and never beyond the reply.
// Empty for a reply of 10 bytes or fewer or with fewer than five entries.
std::string ParseDeviceInfoVersion(const ByteBuffer& reply);

// The text with line breaks, NUL and '[' removed, so that it can stand as an
// INI value without changing the file's structure.
std::string IniSafeText(const std::string& text);

}  // namespace pelloran50
