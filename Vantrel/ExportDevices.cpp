// PassThruScanForDevices and PassThruGetNextDevice. They return their codes
// directly and do not record them as the last status.
#include "Vantrel/DeviceTable.h"
#include "Vantrel/ExportGuard.h"
#include "Vantrel/ExportLog.h"
#include "Src/Library/LogPrint.h"
#include "include/j2534/j2534_v0404.h"

using namespace pelloran32;

// The argument works both ways: on entry it holds the USB listing limit, so the caller must set
// it, and on success it holds the number of device objects.
PELLORAN_EXPORT long PTAPI PassThruScanForDevices(unsigned long* pDeviceCount) try {
    LOG_PRINT("----- PassThruScanForDevices ----- %s", kApiBeginMarker);
    if (pDeviceCount == nullptr)
        return ERR_NULL_PARAMETER;
    *pDeviceCount = ScanForDevices(*pDeviceCount);
    LOG_PRINT(
        "----- PassThruScanForDevices -----  <<<<<<<<<<<<<<<<<api_end<<<<<<<<<<<<<<<<  DeviceCount=%d\r\n",
        static_cast<int>(*pDeviceCount));
    return STATUS_NOERROR;
} catch (...) {
    return ExportFailed("PassThruScanForDevices");
}

// One call fills the whole array, so psDevice must point to as many records as the last scan
// counted, not to one.
PELLORAN_EXPORT long PTAPI PassThruGetNextDevice(SDEVICE* psDevice) try {
    if (psDevice == nullptr)
        return ERR_NULL_PARAMETER;
    GetNextDevices(psDevice);
    return STATUS_NOERROR;
} catch (...) {
    return ExportFailed("PassThruGetNextDevice");
}

#include <type_traits>
// The build stops here if an export's signature drifts from the function pointer type that
// applications call it through.
static_assert(std::is_same_v<decltype(&PassThruScanForDevices), PTSCANFORDEVICES>);
static_assert(std::is_same_v<decltype(&PassThruGetNextDevice), PTGETNEXTDEVICE>);
