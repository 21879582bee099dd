#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Reads a file from its start, at most `maxBytes` bytes: for small files of
// known purpose (a registration file, a sysfs attribute) where anything longer
// is not what the caller looks for. Blocks only for the file's own reads.
// nullopt when the file cannot be opened or a read fails (a folder in its
// place fails).
std::optional<std::string> ReadFileHead(const std::filesystem::path& file, std::size_t maxBytes);

}  // namespace platform
