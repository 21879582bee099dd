// PassThruOpen, PassThruClose, PassThruConnect, PassThruDisconnect,
// PassThruReadVersion and PassThruGetLastError.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "Src/J2534/DeviceIo.h"
#include "Src/J2534/ErrorMessage.h"
#include "Vantrel/ChannelConnect.h"
#include "Vantrel/DeviceTable.h"
#include "Vantrel/ExportGuard.h"
#include "Vantrel/ExportLog.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "Vantrel/OpenClose.h"
#include "common/UsbFinder.h"
#include "include/j2534/j2534_v0404.h"

using namespace pelloran32;

namespace {

// PassThruReadVersion hands this out bare or with a leading V, depending on the registered device
// name.
constexpr const char* kLibraryVersion = "01.16";
constexpr const char* kApiVersion = "04.04";
// Given to the caller when the box's own version can't be read; it is never put into
// FirmwareVersionCache.
constexpr const char* kFallbackFirmwareVersion = "V00.00";
// J2534 version buffers hold 80 characters.
constexpr std::size_t kVersionBufferSize = 80;

// Cuts the text to 79 characters and terminates it, so out must have room for 80 bytes. A shorter
// text writes only its own length plus one: "04.04" touches 6 bytes and leaves the rest of the
// buffer as it was.
void CopyText(char* out, const std::string& text) {
    const std::size_t n = std::min(text.size(), kVersionBufferSize - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

// The function-level try keeps C++ exceptions from crossing the C interface. pDeviceID is input as
// well as output: OpenBox looks up a device by the value it holds before writing the new DeviceID,
// so the caller must set it first.
PELLORAN_EXPORT long PTAPI PassThruOpen(void* pName, unsigned long* pDeviceID) try {
    return ErrorMessage::GetInstance().SetStatus(OpenBox(pName, pDeviceID));
} catch (...) {
    return ExportFailed("PassThruOpen");
}

// Has effects even when nothing is open: CloseBox still raises GlobalStop and wakes the waiting
// threads before it returns ERR_DEVICE_NOT_OPEN.
PELLORAN_EXPORT long PTAPI PassThruClose(unsigned long DeviceID) try {
    return ErrorMessage::GetInstance().SetStatus(CloseBox(DeviceID));
} catch (...) {
    return ExportFailed("PassThruClose");
}

// ConnectChannel's status is returned as it comes; unlike open and close, no SetStatus call is
// made at this level.
PELLORAN_EXPORT long PTAPI PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID,
                                           unsigned long Flags, unsigned long BaudRate,
                                           unsigned long* pChannelID) try {
    return ConnectChannel(DeviceID, ProtocolID, Flags, BaudRate, pChannelID);
} catch (...) {
    return ExportFailed("PassThruConnect");
}

PELLORAN_EXPORT long PTAPI PassThruDisconnect(unsigned long ChannelID) try {
    return DisconnectChannel(ChannelID);
} catch (...) {
    return ExportFailed("PassThruDisconnect");
}

// The checks run in a fixed order: library open, null pointers, known DeviceID, connected device.
// The library and API versions are written between the second and third, so a caller that gets
// ERR_INVALID_DEVICE_ID still finds those two buffers filled.
PELLORAN_EXPORT long PTAPI PassThruReadVersion(unsigned long DeviceID, char* pFirmwareVersion,
                                               char* pDllVersion, char* pApiVersion) try {
    auto& status = ErrorMessage::GetInstance();
    if (!LibraryOpen.load()) {
        LOG_PRINT("%s", kNotOpenLine);
        return status.SetStatus(ERR_DEVICE_NOT_OPEN);
    }
    LOG_PRINT("----- PassThruReadVersion() ----- %s", kApiBeginMarker);
    if (pFirmwareVersion == nullptr || pDllVersion == nullptr || pApiVersion == nullptr) {
        return status.SetStatus(ERR_NULL_PARAMETER);
    }
    // Gives "V01.16" only if BoxModelFlag is clear and the registered name is VRMX4, else "01.16".
    // With the flag set, the registered name isn't read at all.
    if (!BoxModelFlag.load() && common::ReadRegisteredDeviceName() == "VRMX4") {
        CopyText(pDllVersion, std::string("V") + kLibraryVersion);
    } else {
        CopyText(pDllVersion, kLibraryVersion);
    }
    CopyText(pApiVersion, kApiVersion);

    DeviceRef device = GetDeviceIoByDeviceID(static_cast<int32_t>(DeviceID));
    if (device == nullptr)
        return status.SetStatus(ERR_INVALID_DEVICE_ID);
    if (!device->IsConnected())
        return status.SetStatus(ERR_DEVICE_NOT_CONNECTED);

    // The cache is consulted only after the device checks, so a version read earlier can't hide an
    // unknown DeviceID or a lost connection.
    const std::string cached = FirmwareVersionCache.Get();
    if (!cached.empty()) {
        CopyText(pFirmwareVersion, cached);
        return status.SetStatus(STATUS_NOERROR);
    }
    char firmware[kVersionBufferSize] = {};
    const int32_t result = status.SetStatus(device->Protocol()->PassThruReadVersion(firmware));
    // A failed read still leaves usable text in the caller's buffer, while the error status is
    // what gets returned.
    if (result != 0)
        std::snprintf(firmware, sizeof firmware, "%s", kFallbackFirmwareVersion);
    CopyText(pFirmwareVersion, firmware);
    // Only what the box reported is kept, and only for this session (a
    // close empties it): a failed read is tried again at the next call, and
    // the next session asks its own box.
    if (result == STATUS_NOERROR)
        FirmwareVersionCache.Set(firmware);
    LOG_PRINT("----- PassThruReadVersion() ----- %s", kApiEndMarker);
    // The connection can drop during the exchange, so it is checked again. A lost connection then
    // takes precedence over the status of the read.
    if (result != 0 && !device->IsConnected()) {
        LOG_PRINT("%s", kNotConnectedLine);
        return ERR_DEVICE_NOT_CONNECTED;
    }
    return result;
} catch (...) {
    return ExportFailed("PassThruReadVersion");
}

// The text must be fetched before the final SetStatus, which puts STATUS_NOERROR in place of the
// status being asked about. A null pointer skips the copy and still returns STATUS_NOERROR.
PELLORAN_EXPORT long PTAPI PassThruGetLastError(char* pErrorDescription) try {
    LOG_PRINT("----- PassThruGetLastError ----- ");
    auto& status = ErrorMessage::GetInstance();
    if (pErrorDescription != nullptr)
        status.GetLastErrorText(pErrorDescription);
    return status.SetStatus(STATUS_NOERROR);
} catch (...) {
    return ExportFailed("PassThruGetLastError");
}

// Clients call these exports through the typedefs of the J2534 header. Any drift in parameters or
// return type stops the build here instead of corrupting a call at run time.
static_assert(std::is_same_v<decltype(&PassThruOpen), PTOPEN>);
static_assert(std::is_same_v<decltype(&PassThruClose), PTCLOSE>);
static_assert(std::is_same_v<decltype(&PassThruConnect), PTCONNECT>);
static_assert(std::is_same_v<decltype(&PassThruDisconnect), PTDISCONNECT>);
static_assert(std::is_same_v<decltype(&PassThruReadVersion), PTREADVERSION>);
static_assert(std::is_same_v<decltype(&PassThruGetLastError), PTGETLASTERROR>);
