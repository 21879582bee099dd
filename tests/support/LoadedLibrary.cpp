#include "tests/support/LoadedLibrary.h"

namespace testsupport {

LoadedLibrary::LoadedLibrary(const std::string& path) {
    // RTLD_LOCAL as an application's plug-in loader does; RTLD_NOW so a
    // missing symbol fails here rather than on first call.
    m_Handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_Handle == nullptr) {
        const char* err = ::dlerror();
        throw std::runtime_error("dlopen " + path + ": " + (err ? err : "?"));
    }
}

LoadedLibrary::~LoadedLibrary() {
    Unload();
}

void LoadedLibrary::Unload() {
    if (m_Handle != nullptr) {
        ::dlclose(m_Handle);
        m_Handle = nullptr;
    }
}

void* LoadedLibrary::TryGet(const char* name) const {
    return m_Handle ? ::dlsym(m_Handle, name) : nullptr;
}

void* LoadedLibrary::Symbol(const char* name) const {
    void* p = TryGet(name);
    if (p == nullptr)
        throw std::runtime_error(std::string("missing export ") + name);
    return p;
}

}  // namespace testsupport
