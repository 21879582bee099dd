#include "platform/UserLocale.h"

#include <cstdlib>
#include <string_view>

namespace platform {

int UserDefaultLocaleId() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        const std::string_view text(value);
        if (text.starts_with("zh_CN")) return kLocaleChinese;
        if (text.starts_with("ja_JP")) return 1041;
        return 1033;
    }
    return 1033;
}

}  // namespace platform
