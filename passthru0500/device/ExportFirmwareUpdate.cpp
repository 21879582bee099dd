// PassThruFirmwareUpdate of the 05.00 library.
#include <type_traits>

#include "j2534/j2534_v0500.h"
#include "passthru0500/device/FirmwareUpdate.h"

// Flashes the image that fits the box (see RunFirmwareUpdate): 0, or the
// code of what failed. Nothing is thrown out of the export.
PELLORAN_EXPORT int PTAPI PassThruFirmwareUpdate(const char* pFirstImagePath, const char* pSecondImagePath) {
    try {
        return pelloran50::RunFirmwareUpdate(pFirstImagePath, pSecondImagePath);
    } catch (...) {
        return ERR_FAILED;
    }
}

static_assert(std::is_same_v<decltype(&PassThruFirmwareUpdate), PTFIRMWAREUPDATE>);
