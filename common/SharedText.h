#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace common {

// A text that one thread writes (settings, identities) while others read it.
// Copies in and out under its own lock; never blocks for long. It can be
// constant-initialised (constinit) with either compiler: a library's load
// hook sets such texts before the dynamic initialisers of other files may
// have run.
class SharedText {
public:
    std::string Get() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Text ? *m_Text : std::string();
    }
    void Set(std::string text) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Text = std::move(text);
    }
    void Clear() { Set(std::string()); }

private:
    mutable std::mutex m_Mutex;
    // Empty until the first Set: an empty optional, unlike a string, is a
    // constant initialiser for clang with this standard library as well.
    std::optional<std::string> m_Text;
};

}  // namespace common
