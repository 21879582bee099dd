#include "platform/Registration.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/FileHead.h"

namespace platform {

namespace {

// A registration file is a few hundred bytes; anything past this is not one.
constexpr size_t kMaxFileBytes = 64 * 1024;
// The name is handed on through 512-byte buffers that keep a terminating zero.
constexpr size_t kMaxNameBytes = 511;

// Shortens UTF-8 text to at most `limit` bytes without splitting a character.
std::string CutAtCharacter(const char* text, size_t limit) {
    std::string s(text);
    if (s.size() <= limit)
        return s;
    size_t cut = limit;
    // Back off over continuation bytes (10xxxxxx) so the cut lands before a lead byte.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
        --cut;
    s.resize(cut);
    return s;
}

}  // namespace

std::filesystem::path RegistrationFile(RegistrationVersion version) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0')
        return {};
    const char* name = version == RegistrationVersion::V0500 ? "pelloran32_5.0.json" : "pelloran32.json";
    return std::filesystem::path(home) / ".passthru" / name;
}

namespace {

// A text value of the registration file; "" when the file or the value is missing.
std::string ReadRegistrationText(RegistrationVersion version, const char* key) {
    const std::filesystem::path path = RegistrationFile(version);
    if (path.empty())
        return {};
    const std::optional<std::string> text = ReadFileHead(path, kMaxFileBytes);
    if (!text)
        return {};

    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_ParseWithLength(text->data(), text->size()),
                                                         &cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get()))
        return {};
    const cJSON* value = cJSON_GetObjectItemCaseSensitive(root.get(), key);
    if (!cJSON_IsString(value) || value->valuestring == nullptr)
        return {};
    return CutAtCharacter(value->valuestring, kMaxNameBytes);
}

}  // namespace

std::string ReadRegisteredName(RegistrationVersion version) {
    return ReadRegistrationText(version, "NAME");
}

std::string ReadRegisteredLibraryPath(RegistrationVersion version) {
    return ReadRegistrationText(version, "FUNCTION_LIB");
}

}  // namespace platform
