#pragma once

#include <filesystem>

namespace platform {

// The file name of the installed 04.04 library.
inline constexpr const char* kPelloran32FileName = "libPelloran32.so";

// Where the installed 04.04 library is, for the version a 05.00 library
// reports beside its own: libPelloran32.so beside the module that holds this
// code (the 05.00 library, whether installed or in a build tree) when it is
// there, else the install prefix's lib folder (whether the file exists or
// not). Looks at the file system only; never loads anything.
std::filesystem::path InstalledPelloran32Path();

// The choice itself: `moduleFile`'s folder when it holds libPelloran32.so,
// else `installLibDir` / libPelloran32.so. An empty `moduleFile` goes
// straight to the install folder.
std::filesystem::path InstalledPelloran32PathFrom(const std::filesystem::path& moduleFile,
                                                  const std::filesystem::path& installLibDir);

}  // namespace platform
