// Load and unload hooks of libPelloran32.so.
#include "Src/Library/LogPrint.h"
#include "common/FileVersion.h"
#include "common/LoadLifetime.h"
#include "Vantrel/Vantrel.h"
#include "platform/CrashHandler.h"

// The library's file version, 1.16.0.0 (reported as "01.16").
PELLORAN_FILE_VERSION_NOTE(1, 16, 0, 0);

namespace {

pelloran32::Vantrel* TheVantrel = nullptr;
bool VantrelCreated = false;

__attribute__((constructor)) void OnLibraryLoad() {
    if (TheVantrel != nullptr)
        return;
    platform::InstallCrashHandler();
    TheVantrel = new pelloran32::Vantrel;
    VantrelCreated = true;
}

// Runs at dlclose, and at process exit after the process's static
// destructors: everything it reaches is built to outlive them.
__attribute__((destructor)) void OnLibraryUnload() {
    LOG_PRINT("DLL_PROCESS_DETACH");
    if (TheVantrel != nullptr && VantrelCreated) {
        VantrelCreated = false;
        delete TheVantrel;
        TheVantrel = nullptr;
    }
    // The handler's code leaves with the library.
    platform::UninstallCrashHandler();
    // Release the log file: a host that loads and unloads the library again
    // and again must not collect open files.
    pelloran32::CloseRotatingLog();
    // Last: the registries, locks and loggers that lived for this load.
    common::FreeLoadLifetimeObjects();
}

}  // namespace
