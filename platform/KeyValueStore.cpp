/*
 * Keeps registry-style values as a two-level JSON tree, and parses the file afresh on each call,
 * so no state is held between calls. The typed readers go through ReadValue, which ends in a
 * converter that also turns absence into nullopt. The typed writers go through WriteValue, which
 * edits and reprints the tree inside the RewriteFile callback. Converters and value makers are the
 * parts that know a type; lookup, ownership and failure handling stay in the two templates.
 */
#include "platform/KeyValueStore.h"

#include <sys/stat.h>

#include <cjson/cJSON.h>

#include <cmath>
#include <limits>
#include <memory>

#include "platform/AtomicFile.h"
#include "platform/DataRoot.h"

namespace platform {
namespace {

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The file's root object; an empty one when the text is not a JSON object.
JsonPtr ParseStore(const std::string* text) {
    // A null text takes the same path as a corrupt one, so callers need no separate case for a
    // first write.
    if (text != nullptr) {
        JsonPtr root(cJSON_ParseWithLength(text->data(), text->size()));
        if (root && cJSON_IsObject(root.get()))
            return root;
    }
    // When allocation fails this is null; the cJSON lookup and add calls then yield null too, so a
    // read finds nothing and a write is abandoned.
    return JsonPtr(cJSON_CreateObject());
}

// cJSON takes names as C strings, so "ab\0cd" would be cut to "ab" and reach another entry.
bool ValidName(std::string_view text) {
    return !text.empty() && text.find('\0') == std::string_view::npos;
}

// Looks key/name up (cJSON_GetObjectItem ignores ASCII case) and hands the value, or null when it is
// absent, to convert while the parsed file is alive.
template <typename Convert>
auto ReadValue(std::string_view key, std::string_view name, Convert convert) -> decltype(convert(nullptr)) {
    if (!ValidName(key) || !ValidName(name))
        return convert(nullptr);
    const std::optional<std::string> text = ReadWholeFile(RegistryFilePath());
    if (!text)
        return convert(nullptr);
    const JsonPtr root = ParseStore(&*text);
    // The copy supplies the terminating zero that a string_view does not promise.
    const cJSON* entry = cJSON_GetObjectItem(root.get(), std::string(key).c_str());
    if (!cJSON_IsObject(entry))
        return convert(nullptr);
    // The converter must return a copy, never a pointer into the tree, because root is freed on
    // return.
    return convert(cJSON_GetObjectItem(entry, std::string(name).c_str()));
}

// Stores a value made by makeValue under key/name, replacing what was there.
// With createKey false, a key that is not there yet is not made and nothing is written.
template <typename MakeValue>
bool WriteValue(std::string_view key, std::string_view name, MakeValue makeValue, bool createKey = true) {
    if (!ValidName(key) || !ValidName(name))
        return false;
    const std::string keyText(key);
    const std::string nameText(name);
    return RewriteFile(RegistryFilePath(), S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH,
                       [&](const std::string* current) -> std::optional<std::string> {
                           // Parsing the text handed to the callback, not an earlier read, is what
                           // keeps values stored by other writers in the meantime.
                           JsonPtr root = ParseStore(current);
                           cJSON* entry = cJSON_GetObjectItem(root.get(), keyText.c_str());
                           if (!cJSON_IsObject(entry)) {
                               if (!createKey)
                                   return std::nullopt;
                               // A non-object under this key has to go first: otherwise the new
                               // object would be a second entry of the same name, and lookups
                               // would keep finding the old one.
                               cJSON_DeleteItemFromObject(root.get(), keyText.c_str());
                               entry = cJSON_AddObjectToObject(root.get(), keyText.c_str());
                               if (entry == nullptr)
                                   return std::nullopt;
                           }
                           // Until it is attached to entry, value belongs to this callback, so
                           // both failure paths below delete it.
                           cJSON* value = makeValue();
                           if (value == nullptr)
                               return std::nullopt;
                           // Adding without this check would leave two entries of one name, with
                           // the older one found first.
                           if (cJSON_GetObjectItem(entry, nameText.c_str()) != nullptr) {
                               if (!cJSON_ReplaceItemInObject(entry, nameText.c_str(), value)) {
                                   cJSON_Delete(value);
                                   return std::nullopt;
                               }
                           } else if (!cJSON_AddItemToObject(entry, nameText.c_str(), value)) {
                               cJSON_Delete(value);
                               return std::nullopt;
                           }
                           std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_Print(root.get()),
                                                                                &cJSON_free);
                           if (!printed)
                               return std::nullopt;
                           return std::string(printed.get()) + "\n";
                       });
}

}  // namespace

std::filesystem::path RegistryFilePath() {
    return DataRoot() / "registry.json";
}

bool WriteRegistryInt(std::string_view key, std::string_view name, int32_t value) {
    return WriteValue(key, name, [value] { return cJSON_CreateNumber(static_cast<double>(value)); });
}

bool WriteRegistryIntToExistingKey(std::string_view key, std::string_view name, int32_t value) {
    return WriteValue(
        key, name, [value] { return cJSON_CreateNumber(static_cast<double>(value)); }, false);
}

std::optional<int32_t> ReadRegistryInt(std::string_view key, std::string_view name) {
    return ReadValue(key, name, [](const cJSON* value) -> std::optional<int32_t> {
        if (!cJSON_IsNumber(value))
            return std::nullopt;
        const double number = value->valuedouble;
        // With 3.5 the floor is 3, so it is refused; 2147483648 is refused by the range. Both
        // tests must precede the cast, which is undefined for a double outside the int32_t range.
        if (number != std::floor(number) || number < std::numeric_limits<int32_t>::min() ||
            number > std::numeric_limits<int32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<int32_t>(number);
    });
}

bool WriteRegistryString(std::string_view key, std::string_view name, std::string_view value) {
    // cJSON_CreateString stops at the first NUL and would store a shortened value.
    if (value.find('\0') != std::string_view::npos)
        return false;
    const std::string text(value);
    return WriteValue(key, name, [&text] { return cJSON_CreateString(text.c_str()); });
}

std::optional<std::string> ReadRegistryString(std::string_view key, std::string_view name) {
    return ReadValue(key, name, [](const cJSON* value) -> std::optional<std::string> {
        if (!cJSON_IsString(value) || value->valuestring == nullptr)
            return std::nullopt;
        return std::string(value->valuestring);
    });
}

}  // namespace platform
