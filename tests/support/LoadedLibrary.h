#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace testsupport {

// A shared library loaded with dlopen, the way a diagnostic application
// loads a J2534 library. Unloads (dlclose) on destruction or Unload().
class LoadedLibrary {
public:
    explicit LoadedLibrary(const std::string& path);
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    // Resolves an export; throws std::runtime_error when it is missing.
    template <typename Fn>
    Fn* Get(const char* name) const {
        return reinterpret_cast<Fn*>(Symbol(name));
    }
    // Null when the symbol is not exported.
    void* TryGet(const char* name) const;

    void Unload();
    bool Loaded() const { return m_Handle != nullptr; }

private:
    void* Symbol(const char* name) const;
    void* m_Handle = nullptr;
};

}  // namespace testsupport
