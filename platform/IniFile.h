#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// INI files read and written with the behaviour of the Windows private-profile functions that the
// settings file relies on. Lines "[section]" open a section, lines "key=value" hold a value, lines
// beginning with ';' are comments; "\r\n" and "\n" line ends are both read. Section and key names
// match without regard to (ASCII) case; names and values are trimmed of blanks, and a value wholly
// enclosed in matching single or double quotes loses them. When a key occurs more than once, the
// first occurrence counts. Readers take no lock and never block. A file of more than 256 KiB or with
// a line of more than 64 KiB is no settings file: readers treat it as unreadable (as if absent) and
// say so on standard error, once for each state of the file.

// The value of section/key, at most bufferChars - 1 characters (UTF-8 code points, never cut inside
// a character; bufferChars 0 gives ""). An absent file, section or key gives defaultValue, cut the
// same way; a present key with an empty value gives "".
std::string ReadIniString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                          std::string_view defaultValue, std::size_t bufferChars);

// The integer that the value of section/key begins with: leading blanks, an optional sign, then
// decimal digits up to the first other character, accumulated modulo 2^32 ("4294967295" reads -1,
// "12abc" 12, "abc" 0). An absent key or an empty value gives defaultValue.
int32_t ReadIniInt(const std::filesystem::path& file, std::string_view section, std::string_view key,
                   int32_t defaultValue);

// Sets section/key to value. The file and the section are created when missing (a new file gets mode
// 0644), the folder never. An existing key (its first occurrence) keeps its place and gets the new
// value; a new key goes to the end of its section; every other line stays as it was. The file is
// replaced whole and atomically, writers exclude each other (RewriteFile in AtomicFile.h), so
// concurrent writers never lose each other's keys. Blocks only while another writer of the folder
// works. Returns false when the folder is missing, the path is not a regular file, the write fails,
// or the names or value cannot be stored faithfully: a line break anywhere, an empty key, '=' in the
// key, ']' in the section, blanks at either end of a name, or a key starting with ';' or '['.
bool WriteIniString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                    std::string_view value);

}  // namespace platform
