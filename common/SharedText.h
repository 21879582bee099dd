#pragma once

#include <mutex>
#include <string>

namespace common {

// A text that one thread writes (settings, identities) while others read it.
// Copies in and out under its own lock; never blocks for long.
class SharedText {
public:
    std::string Get() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Text;
    }
    void Set(std::string text) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Text = std::move(text);
    }
    void Clear() { Set(std::string()); }

private:
    mutable std::mutex m_Mutex;
    std::string m_Text;
};

}  // namespace common
