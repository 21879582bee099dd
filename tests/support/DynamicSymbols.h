#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace testsupport {

// The names a 64-bit ELF shared library defines in its dynamic symbol table
// (what `nm -D --defined-only` lists), read from the file without loading it.
// Throws std::runtime_error when the file is not such a library.
std::set<std::string> DefinedDynamicSymbols(const std::filesystem::path& library);

// Whether the library is mapped into this process (dlopen with RTLD_NOLOAD).
bool IsMapped(const std::string& library);

}  // namespace testsupport
