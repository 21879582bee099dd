/*
 * Sets up one temporary home per process for fuzz targets.
 */
#include "tests/fuzz/fuzz_home.h"

#include <cstdlib>

#include "tests/support/TestHome.h"

namespace fuzzsupport {

const std::filesystem::path& UsePrivateHome(const std::string& settings) {
    // Static, so later calls reuse this home, which lives until exit.
    static testsupport::TestHome home;
    home.WriteSettings(settings);
    ::setenv("PELLORAN_SYSFS_ROOT", (home.Base() / "none").c_str(), 1);
    return home.Base();
}

}  // namespace fuzzsupport
