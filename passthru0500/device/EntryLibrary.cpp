// Load and unload hooks of libPelloran32_5.0.so.
#include "passthru0500/device/DeviceRegistry.h"
#include "passthru0500/device/LibraryInstance.h"
#include "passthru0500/base/LogWrite.h"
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
    try {
        pelloran50::DeviceRegistry::Create();
    } catch (...) {
        // Without a registry every export answers that no device is there.
    }
}

// Runs at dlclose, and at process exit after the process's static
// destructors: everything it reaches is built to outlive them.
__attribute__((destructor)) void OnLibraryUnload() {
    LOG_WRITE(1, "Unload Dll!");
    if (TheInstance != nullptr) {
        delete TheInstance;
        TheInstance = nullptr;
    }
    // The devices still registered go now, after the log went quiet; each
    // stops and joins its threads (none of them waits for the loader).
    pelloran50::DeviceRegistry::Destroy();

    // The log file is closed last, so that loading the library again does not
    // keep the old file open.
    pelloran50::CloseRotatingLog();
    // Last: what the shared code keeps for the length of a load.
    common::FreeLoadLifetimeObjects();
}

}  // namespace
