/*
 * Maps the environment's locale variables to one of three language numbers, with English as the
 * fallback.
 */
#include "platform/UserLocale.h"

#include <cstdlib>
#include <string_view>

namespace platform {

int UserDefaultLocaleId() {
    std::string_view name;
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // An empty variable counts as unset, so an empty LC_ALL still lets LANG decide.
        if (value != nullptr && *value != '\0') {
            name = value;
            break;
        }
    }
    if (name.starts_with("zh_CN"))
        return kLocaleChinese;
    if (name.starts_with("ja_JP") || name == "ja" || name.starts_with("ja."))
        return kLocaleJapanese;
    return kLocaleEnglish;
}

}  // namespace platform
