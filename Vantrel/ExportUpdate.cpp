// PassThruFirmwareUpdate, read_info and update_alphanumeric: firmware and
// identity of a box on the network, without PassThruOpen and without any J2534
// device object.
#include <cstdint>
#include <type_traits>

#include "Src/update/AlphanumericUpdate.h"
#include "Src/update/BoxInfoReader.h"
#include "Src/update/FirmwareFileUpdate.h"
#include "Vantrel/ExportGuard.h"
#include "include/j2534/j2534_v0404.h"

using namespace pelloran32;

// Needs no open session: LibraryOpen isn't consulted here. The cast fits ExportFailed's result to
// the int this export returns, where the PassThru session exports return long.
PELLORAN_EXPORT int PTAPI PassThruFirmwareUpdate(const char* pFirstImagePath,
                                                 const char* pSecondImagePath) try {
    return UpdateFirmwareFromFile(pFirstImagePath, pSecondImagePath);
} catch (...) {
    return static_cast<int>(ExportFailed("PassThruFirmwareUpdate"));
}

// Both text buffers, their length pointers and the two selector bytes reach ReadBoxInfo unchanged,
// and its result is returned without a SetStatus call at this level.
PELLORAN_EXPORT int PTAPI read_info(char* pOutput, unsigned short* pOutputLength, char* pError,
                                    unsigned short* pErrorLength, unsigned char ReadSystemVersions,
                                    unsigned char ReadAlphanumericSerial) try {
    return ReadBoxInfo(pOutput, pOutputLength, pError, pErrorLength, ReadSystemVersions,
                       ReadAlphanumericSerial);
} catch (...) {
    return static_cast<int>(ExportFailed("read_info"));
}

// The box is named by pAddress and Port in the call itself, so BoxAddress and the stored settings
// aren't used at this level. Only an exception replaces UpdateAlphanumeric's own result.
PELLORAN_EXPORT int PTAPI update_alphanumeric(const char* pSerial, const char* pAddress, int Port,
                                              char* pError, unsigned short* pErrorLength) try {
    return UpdateAlphanumeric(pSerial, pAddress, Port, pError, pErrorLength);
} catch (...) {
    return static_cast<int>(ExportFailed("update_alphanumeric"));
}

// As these exports lie outside the standard J2534 calls, their typedefs are the contract with
// callers; change a signature and its typedef together.
static_assert(std::is_same_v<decltype(&PassThruFirmwareUpdate), PTFIRMWAREUPDATE>);
static_assert(std::is_same_v<decltype(&read_info), PTREADINFO>);
static_assert(std::is_same_v<decltype(&update_alphanumeric), PTUPDATEALPHANUMERIC>);
