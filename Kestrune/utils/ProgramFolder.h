#pragma once

#include <filesystem>

namespace kestrune {

// The folder of the running program: the device manager reads its log
// configuration, language and skin files from there, never from the current
// directory. The folder of /proc/self/exe, or the folder set by
// SetProgramFolderForTesting. Empty when neither can be found. Thread-safe.
std::filesystem::path ProgramFolder();

// Makes ProgramFolder() answer `folder` for the rest of the process (tests
// give it a folder of their own); an empty path restores the real one.
void SetProgramFolderForTesting(const std::filesystem::path& folder);

}  // namespace kestrune
