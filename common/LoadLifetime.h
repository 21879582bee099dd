// Objects that live for one load of a shared library.
//
// A library's unload hook runs at dlclose and, at process exit, after the
// process's static destructors, and it still uses the library's shared
// objects (logger, registries, their locks). A function-local static object
// would be gone by then; one made with a bare `new` is never freed, so each
// load and unload of the library leaks it. An object handed to FreeAtUnload
// stays until the unload hook calls FreeLoadLifetimeObjects, as its last step.
#pragma once

namespace common {

using LoadLifetimeDeleter = void (*)(void* object);

// Thread-safe; the record it keeps is one small allocation.
void RegisterForUnload(void* object, LoadLifetimeDeleter deleter);

// Takes ownership of `object` (made with new) until FreeLoadLifetimeObjects
// and returns it. Typical use: `static auto* lock = FreeAtUnload(new std::mutex);`
template <class T>
T* FreeAtUnload(T* object) {
    RegisterForUnload(const_cast<void*>(static_cast<const void*>(object)),
                      [](void* p) { delete static_cast<T*>(p); });
    return object;
}

// Deletes every object handed over, the newest first. Called once, by the
// unload hook, when no thread of the library runs any more: afterwards the
// statics that pointed at them must not be used.
void FreeLoadLifetimeObjects();

}  // namespace common
