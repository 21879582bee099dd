#pragma once

// The box families of the device manager's tests: their own serial-prefix
// file (tests/Pelloran/SerialPrefixes.json), copied beside the test programs.
// Tests whose program folder is that folder read it on their own; tests that
// point the program folder elsewhere (at the built skin folder's parent, for
// instance) call UseTestFamilies() so that they never read the program's
// placeholder rows.

#include <filesystem>

#include "Kestrune/utils/SerialPrefixes.h"

namespace testsupport {

inline void UseTestFamilies() {
    const std::filesystem::path tests = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    kestrune::SetSerialPrefixFileForTesting(tests / kestrune::kSerialPrefixFileName);
}

}  // namespace testsupport
