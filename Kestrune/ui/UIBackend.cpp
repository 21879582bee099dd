/*
 * Holds the one backend of the process and forwards message boxes and file choosers to it. The
 * mutex and the pointer are function-local statics, created on first use, so they are ready even
 * for calls made during static initialisation.
 */
#include "Kestrune/ui/UIBackend.h"

#include <mutex>

#include "Kestrune/ui/HeadlessBackend.h"

namespace DuiLib {
namespace {

std::mutex& BackendLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<UiBackend>& Backend() {
    static std::shared_ptr<UiBackend> backend;
    return backend;
}

}  // namespace

// The lock covers only the lookup. The backend call itself runs unlocked, so a handler inside a
// modal box can come back here without a deadlock.
UiBackend& CurrentBackend() {
    std::lock_guard<std::mutex> guard(BackendLock());
    if (!Backend())
        Backend() = std::make_shared<HeadlessBackend>();
    return *Backend();
}

void InstallBackend(std::shared_ptr<UiBackend> backend) {
    std::lock_guard<std::mutex> guard(BackendLock());
    Backend() = std::move(backend);
}

int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) {
    return CurrentBackend().MessageBox(owner, text, caption, type);
}

std::string ChooseOpenFile(HWND owner, const std::string& title, const std::vector<FileFilter>& filters,
                           int selectedFilter) {
    return CurrentBackend().ChooseOpenFile(owner, title, filters, selectedFilter);
}

}  // namespace DuiLib
