// Load and unload hooks of libPelloran32_5.0.so.
#include "passthru0500/device/LibraryInstance.h"
#include "passthru0500/device/LogWrite.h"
#include "common/LoadLifetime.h"

namespace {

pelloran50::LibraryInstance* TheInstance = nullptr;

__attribute__((constructor)) void OnLibraryLoad() {
    if (TheInstance != nullptr)
        return;
    try {
        TheInstance = new pelloran50::LibraryInstance;
    } catch (...) {
        // Nothing may leave a load hook: the host process would end. The
        // library then works without its settings applied and without a log.
    }
    // The device registry starts empty: nothing to clear yet.
}

// Runs at dlclose, and at process exit after the process's static
// destructors: everything it reaches is built to outlive them.
__attribute__((destructor)) void OnLibraryUnload() {
    LOG_WRITE(1, "Unload Dll!");
    if (TheInstance != nullptr) {
        delete TheInstance;
        TheInstance = nullptr;
    }
    // The device registry deletes the devices still registered here, after
    // the log went quiet.

    // The log file is closed last, so that loading the library again does not
    // keep the old file open.
    pelloran50::CloseRotatingLog();
    // Last: what the shared code keeps for the length of a load.
    common::FreeLoadLifetimeObjects();
}

}  // namespace
