#include "platform/InstalledLibrary.h"

#include <dlfcn.h>

#include <system_error>

// The lib folder of the install prefix, set by the build.
#ifndef PELLORAN_INSTALL_LIBDIR
#define PELLORAN_INSTALL_LIBDIR "/usr/local/lib"
#endif

namespace platform {
namespace {

// The file of the module this code was linked into; dladdr takes no
// reference on it.
std::filesystem::path OwnModuleFile() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&InstalledPelloran32Path), &info) == 0 ||
        info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
        return {};
    }
    std::error_code ec;
    std::filesystem::path file = std::filesystem::absolute(info.dli_fname, ec);
    return ec ? std::filesystem::path(info.dli_fname) : file;
}

}  // namespace

std::filesystem::path InstalledPelloran32PathFrom(const std::filesystem::path& moduleFile,
                                                  const std::filesystem::path& installLibDir) {
    if (!moduleFile.empty()) {
        const std::filesystem::path beside = moduleFile.parent_path() / kPelloran32FileName;
        std::error_code ec;
        if (std::filesystem::is_regular_file(beside, ec))
            return beside;
    }
    return installLibDir / kPelloran32FileName;
}

std::filesystem::path InstalledPelloran32Path() {
    return InstalledPelloran32PathFrom(OwnModuleFile(), PELLORAN_INSTALL_LIBDIR);
}

}  // namespace platform
