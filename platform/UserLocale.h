#pragma once

namespace platform {

// Locale identifiers of the user's language as the program tells languages
// apart: 2052 Chinese (China), 1041 Japanese, 1033 English for every other
// language.
inline constexpr int kLocaleChinese = 2052;
inline constexpr int kLocaleJapanese = 1041;
inline constexpr int kLocaleEnglish = 1033;

// The user's default locale, from the first set of LC_ALL, LC_MESSAGES and
// LANG ("zh_CN.UTF-8" gives 2052, "ja_JP..." or "ja" 1041, anything else
// 1033). Read at every call; any thread.
int UserDefaultLocaleId();

}  // namespace platform
