// PassThruFirmwareUpdate, read_info and update_alphanumeric: firmware and
// identity of a box on the network, without PassThruOpen and without any J2534
// device object.
#include <cstdint>
#include <type_traits>

#include "Src/update/AlphanumericUpdate.h"
#include "Src/update/BoxInfoReader.h"
#include "Src/update/FirmwareFileUpdate.h"
#include "include/j2534/j2534_v0404.h"

using namespace pelloran32;

PELLORAN_EXPORT int PTAPI PassThruFirmwareUpdate(const char* pFirstImagePath, const char* pSecondImagePath) {
    return UpdateFirmwareFromFile(pFirstImagePath, pSecondImagePath);
}

PELLORAN_EXPORT int PTAPI read_info(char* pOutput, unsigned short* pOutputLength, char* pError,
                                    unsigned short* pErrorLength, unsigned char ReadSystemVersions,
                                    unsigned char ReadAlphanumericSerial) {
    return ReadBoxInfo(pOutput, pOutputLength, pError, pErrorLength, ReadSystemVersions,
                       ReadAlphanumericSerial);
}

PELLORAN_EXPORT int PTAPI update_alphanumeric(const char* pSerial, const char* pAddress, int Port,
                                              char* pError, unsigned short* pErrorLength) {
    return UpdateAlphanumeric(pSerial, pAddress, Port, pError, pErrorLength);
}

static_assert(std::is_same_v<decltype(&PassThruFirmwareUpdate), PTFIRMWAREUPDATE>);
static_assert(std::is_same_v<decltype(&read_info), PTREADINFO>);
static_assert(std::is_same_v<decltype(&update_alphanumeric), PTUPDATEALPHANUMERIC>);
