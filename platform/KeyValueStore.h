#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Small per-user store of named values under keys, standing for the registry values the programs keep
// (for example key "Software\\OstragoTool 3.0", value "Loader"). It is one JSON file,
// RegistryFilePath(), an object of keys, each an object of named values (numbers or strings). Keys
// and names match without regard to (ASCII) case, as registry keys and values do.
//
// Reads take no lock and never block; a missing or corrupt file reads as empty. Writes replace the
// file whole and atomically with writers excluded (RewriteFile in AtomicFile.h), so concurrent writers
// of different values never lose one; a corrupt file is replaced by one holding just the new value.
// A write returns false when the data root cannot be written, or a key or name is empty or a key,
// name or text value holds a NUL character.

std::filesystem::path RegistryFilePath();  // DataRoot() / "registry.json"

bool WriteRegistryInt(std::string_view key, std::string_view name, int32_t value);
// As WriteRegistryInt, but only under a key that is already there (as a registry key opened for
// writing without being created); false, and nothing written, when the key is missing.
bool WriteRegistryIntToExistingKey(std::string_view key, std::string_view name, int32_t value);
// nullopt when the value is absent or is not a whole number in the 32-bit range.
std::optional<int32_t> ReadRegistryInt(std::string_view key, std::string_view name);

bool WriteRegistryString(std::string_view key, std::string_view name, std::string_view value);
// nullopt when the value is absent or is not a string.
std::optional<std::string> ReadRegistryString(std::string_view key, std::string_view name);

}  // namespace platform
