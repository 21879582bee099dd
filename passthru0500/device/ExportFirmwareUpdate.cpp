// PassThruFirmwareUpdate of the 05.00 library.
#include <type_traits>

#include "j2534/j2534_v0500.h"

// The box firmware is not flashed through this library yet: the call
// answers "not supported" and touches nothing.
PELLORAN_EXPORT int PTAPI PassThruFirmwareUpdate(const char* /*pFirstImagePath*/, const char* /*pSecondImagePath*/) {
    return ERR_NOT_SUPPORTED;
}

static_assert(std::is_same_v<decltype(&PassThruFirmwareUpdate), PTFIRMWAREUPDATE>);
