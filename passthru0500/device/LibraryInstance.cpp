#include "passthru0500/device/LibraryInstance.h"

#include "common/LogLine.h"
#include "passthru0500/device/LastStatus.h"
#include "passthru0500/base/LogWrite.h"
#include "passthru0500/base/StartupSettings.h"
#include "platform/KeyValueStore.h"

namespace pelloran50 {

bool WriteUserRegDword(std::string_view key, std::string_view name, uint32_t value) {
    // The key is opened, never created: a user without it gets no mark.
    return platform::WriteRegistryIntToExistingKey(key, name, static_cast<int32_t>(value));
}

LibraryInstance::LibraryInstance() {
    LoadStartupSettings();
    // The key must be fixed before the first line reaches the file: one log
    // file is scrambled with one key.
    const bool keyAccepted = common::ApplyLogScrambleKeySetting();
    if (IsFileLogOn())
        OpenRotatingLog(GetLogFilePath());
    if (!keyAccepted)
        LOG_WRITE(1, "LogScrambleKey ignored: a key must hold 20 characters");

    WriteUserRegDword(kLoaderKey, kLoaderValueName, 1);
    LOG_WRITE(1, "Load Vantrel");
    LOG_WRITE(1, "DllVersion :%s by 2025-2-11 APIVersion :%s", "V01.00", "05.00");
}

LibraryInstance::~LibraryInstance() {
    LOG_WRITE(1, "~ Vantrel");
    SetFileLogOn(false);
    SetConsoleLogOn(false);
    LastStatus::Release();
}

}  // namespace pelloran50
