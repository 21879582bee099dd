#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// Reads a regular file whole. nullopt when it is absent, is not a regular file (a folder in its
// place counts as absent) or cannot be read. Takes no lock: writers replace files by rename, so a
// reader sees either the old or the new content, never a mix.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file);

// Computes a file's new content from its current one. `current` is null when the file does not
// exist. Returning nullopt leaves the file as it is.
using FileEditor = std::function<std::optional<std::string>(const std::string* current)>;

// Read-modify-write of a whole file, safe against other writers and readers in any process:
// - writers of the same folder exclude each other with flock() on the folder itself (no lock file
//   is left behind, and both the old and the new file name are covered by one lock);
// - the new content goes to a temporary file in the same folder, is fsync'ed and renamed over the
//   old file, so readers never see a torn file and a crash leaves the old or the new file whole.
// The file's mode (and owner, where permitted) is kept; a new file gets newFileMode. A symbolic link
// is followed and its target replaced. The folder is never created.
// Blocks while another writer of the folder holds the lock. Returns false when the folder is missing,
// the path names something other than a regular file, the current file cannot be read, the editor
// returns nullopt, or any step of the write fails (the old file then stays untouched).
bool RewriteFile(const std::filesystem::path& file, mode_t newFileMode, const FileEditor& edit);

}  // namespace platform
