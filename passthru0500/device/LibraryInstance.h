#pragma once

#include <cstdint>
#include <string_view>

namespace pelloran50 {

// The library's one process-wide object, created when the library loads and
// deleted when it unloads; it holds no data, the library's state is
// process-wide. Construction loads the settings, opens the log (the console
// copy goes to standard error), marks the library as loaded for this user and
// logs the version; destruction logs, switches the log off and releases the
// last status. Neither blocks for longer than the file writes.
class LibraryInstance {
public:
    LibraryInstance();
    ~LibraryInstance();
    LibraryInstance(const LibraryInstance&) = delete;
    LibraryInstance& operator=(const LibraryInstance&) = delete;
};

// The per-user value that marks the library as loaded: 1 from the first load
// on where the key exists; an unload leaves it.
inline constexpr std::string_view kLoaderKey = "Software\\OstragoTool 3.0";
inline constexpr std::string_view kLoaderValueName = "Loader";

// Stores a 32-bit value under an existing key of the current user's key-value
// store. False when the key is missing (it is not created) or the store
// cannot be written.
bool WriteUserRegDword(std::string_view key, std::string_view name, uint32_t value);

}  // namespace pelloran50
