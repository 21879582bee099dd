/*
 * Clock, version and path helpers that share no state; the two text helpers report failure as an
 * empty string.
 */
#include "passthru0500/base/Utilities.h"

#include <dlfcn.h>

#include <chrono>
#include <filesystem>

#include "common/FileVersion.h"
#include "platform/Registration.h"

namespace pelloran50 {

int64_t SteadyClockMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Integer division drops the part below a millisecond: 1,999,999 ns gives 1.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000000;
}

std::string GetInstalledPelloran32Version() {
    const std::string path = platform::ReadRegisteredLibraryPath(platform::RegistrationVersion::V0404);
    return path.empty() ? std::string() : common::GetFileVersionText(path, 2);
}

std::string GetModuleFilePath() {
    // An address inside this library names its file; dladdr takes no
    // reference on the library.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&GetModuleFilePath), &info) == 0 || info.dli_fname == nullptr)
        return {};
    // With an error code, absolute() reports a failed lookup of the working directory through ec,
    // and the name from dladdr is then returned unchanged.
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(info.dli_fname, ec);
    return ec ? std::string(info.dli_fname) : path.string();
}

}  // namespace pelloran50
