/*
 * Finds the folder of the running program: a folder set for tests wins, otherwise the link
 * /proc/self/exe is read anew on each call. One mutex guards the shared override.
 */
#include "Kestrune/utils/ProgramFolder.h"

#include <mutex>
#include <system_error>

namespace kestrune {
namespace {

std::mutex& OverrideMutex() {
    static std::mutex mutex;
    return mutex;
}

std::filesystem::path& Override() {
    static std::filesystem::path folder;
    return folder;
}

}  // namespace

std::filesystem::path ProgramFolder() {
    {
        std::lock_guard<std::mutex> lock(OverrideMutex());
        // The returned copy is made while the lock is still held.
        if (!Override().empty())
            return Override();
    }
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return exe.parent_path();
}

void SetProgramFolderForTesting(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    Override() = folder;
}

}  // namespace kestrune
