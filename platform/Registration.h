#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Which J2534 registration of this product to read.
enum class RegistrationVersion {
    V0404,  // ~/.passthru/pelloran32.json
    V0500,  // ~/.passthru/pelloran32_5.0.json
};

// The registration file of a version under $HOME (read at every call); empty when HOME is not set.
std::filesystem::path RegistrationFile(RegistrationVersion version);

// The "NAME" text of the registration file: a JSON object with "NAME", "VENDOR", "FUNCTION_LIB" and
// protocol flags. "" when the file is missing or unreadable, is not a JSON object, or has no "NAME"
// string. Reads at most the first 64 KiB of the file and returns at most 511 bytes of the name, cut
// at a character boundary. Blocks only for the file read; never throws.
std::string ReadRegisteredName(RegistrationVersion version);

// The "FUNCTION_LIB" text of the registration file (the path of the registered library), read as
// ReadRegisteredName reads "NAME"; "" without one.
std::string ReadRegisteredLibraryPath(RegistrationVersion version);

}  // namespace platform
