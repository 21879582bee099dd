#pragma once

namespace platform {

// The user's default locale as a Windows locale identifier, from the first
// of LC_ALL, LC_MESSAGES and LANG that is set and not empty: 2052 for
// Chinese (People's Republic of China, "zh_CN..."), 1041 for Japanese
// ("ja_JP..."), 1033 for anything else. Read at every call.
int UserDefaultLocaleId();

inline constexpr int kLocaleChinese = 2052;

}  // namespace platform
