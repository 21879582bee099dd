/*
 * Turns the JSON prefix file into checked tables and keeps one process-wide copy of them behind a
 * mutex. SerialPrefixes() fills that copy on first use through Load, which calls
 * ReadSerialPrefixTables and logs a failed read; SetSerialPrefixFileForTesting replaces it. A file
 * counts as a whole or not at all: the first wrong entry ends the read with empty tables and valid
 * false.
 */
#include "Kestrune/utils/SerialPrefixes.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "Kestrune/utils/LogUtils.h"
#include "Kestrune/utils/ProgramFolder.h"

namespace kestrune {
namespace {

// The supported list must have exactly this many entries; a file with more or fewer is refused, so
// the two must change together.
constexpr size_t kSupportedPrefixCount = 21;

bool IsSevenCharacterFamily(int family) {
    return family >= 5 && family <= 7;
}

bool IsFiveCharacterFamily(int family) {
    return (family >= 0 && family <= 4) || family == 8 || family == 9;
}

// The text of a string item of exactly `length` characters, else nothing.
bool PrefixText(const cJSON* item, size_t length, std::string& text) {
    // A missing key arrives here as null, which cJSON_IsString answers with false, so absent and
    // wrongly typed items fail alike.
    if (!cJSON_IsString(item) || item->valuestring == nullptr)
        return false;
    text = item->valuestring;
    return text.size() == length;
}

// An empty array passes. On failure `out` keeps the items added so far; the caller then discards
// the whole table set.
bool PrefixList(const cJSON* array, size_t length, std::vector<std::string>& out) {
    if (!cJSON_IsArray(array))
        return false;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
        std::string text;
        if (!PrefixText(item, length, text))
            return false;
        out.push_back(std::move(text));
    }
    return true;
}

bool LetterPrefixes(const cJSON* array, std::vector<std::pair<std::string, int>>& out) {
    if (!cJSON_IsArray(array))
        return false;
    const cJSON* row = nullptr;
    cJSON_ArrayForEach(row, array) {
        const cJSON* prefix = cJSON_GetObjectItemCaseSensitive(row, "prefix");
        const cJSON* family = cJSON_GetObjectItemCaseSensitive(row, "family");
        if (!cJSON_IsString(prefix) || prefix->valuestring == nullptr || !cJSON_IsNumber(family))
            return false;
        const std::string text = prefix->valuestring;
        const int code = family->valueint;
        // valueint is the number cut to an int, so a fraction shows up as a difference: 5.5 gives
        // code 5 and the row is refused.
        if (family->valuedouble != code)
            return false;
        // Length and family must agree: "ABC01PA" with family 5 passes, the same text with family
        // 4 does not.
        const bool fits = (text.size() == 7 && IsSevenCharacterFamily(code)) ||
                          (text.size() == 5 && IsFiveCharacterFamily(code));
        if (!fits)
            return false;
        out.emplace_back(text, code);
    }
    // The stable form keeps the file order inside each group, which the order of testing relies
    // on.
    std::stable_partition(out.begin(), out.end(), [](const auto& row) { return row.first.size() == 7; });
    return true;
}

}  // namespace

SerialPrefixTables ReadSerialPrefixTables(const std::filesystem::path& file, std::string* error) {
    // Returns fresh tables, so rows already read from a broken file never reach the caller. `why`
    // is worded to follow the file name in Load's warning.
    auto fail = [error](const char* why) {
        if (error != nullptr)
            *error = why;
        return SerialPrefixTables{};
    };
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return fail("cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    // Frees the parsed tree on every return path; the tables hold string copies and outlive it.
    // Text that does not parse gives null, which the object check below also refuses.
    const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(text.str().c_str()), cJSON_Delete);
    if (!cJSON_IsObject(root.get()))
        return fail("is not a JSON object");

    SerialPrefixTables tables;
    if (!LetterPrefixes(cJSON_GetObjectItemCaseSensitive(root.get(), "letterSerialPrefixes"),
                        tables.letterPrefixes))
        return fail("has a wrong letterSerialPrefixes table");
    if (!PrefixList(cJSON_GetObjectItemCaseSensitive(root.get(), "digitSerialLongPrefixes"), 7,
                    tables.digitLongPrefixes))
        return fail("has a wrong digitSerialLongPrefixes table");
    if (!PrefixText(cJSON_GetObjectItemCaseSensitive(root.get(), "digitSerialShortPrefix"), 5,
                    tables.digitShortPrefix))
        return fail("has a wrong digitSerialShortPrefix");
    if (!PrefixList(cJSON_GetObjectItemCaseSensitive(root.get(), "supportedSerialPrefixes"), 5,
                    tables.supportedPrefixes) ||
        tables.supportedPrefixes.size() != kSupportedPrefixCount)
        return fail("has a wrong supportedSerialPrefixes list");
    // Set last, so valid true means that all four entries passed their checks.
    tables.valid = true;
    return tables;
}

namespace {

// The tables in use: read once from the program folder, or set by a test.
struct LoadedTables {
    std::mutex mutex;
    std::unique_ptr<const SerialPrefixTables> tables;
};

LoadedTables& Loaded() {
    static LoadedTables loaded;
    return loaded;
}

std::unique_ptr<const SerialPrefixTables> Load(const std::filesystem::path& file) {
    std::string error;
    // Non-null even when the read fails, so SerialPrefixes() keeps the empty tables and does not
    // try the file again on each call.
    auto tables = std::make_unique<const SerialPrefixTables>(ReadSerialPrefixTables(file, &error));
    if (!tables->valid)
        LogMessage(kLogWarn, __FILE__, __LINE__, "SerialPrefixes",
                   "serial prefix file %s %s: no box is recognised", file.string().c_str(), error.c_str());
    return tables;
}

}  // namespace

const SerialPrefixTables& SerialPrefixes() {
    LoadedTables& loaded = Loaded();
    // Held during the file read too: threads that arrive during the first load wait for it instead
    // of loading a second time.
    std::lock_guard<std::mutex> lock(loaded.mutex);
    if (!loaded.tables)
        loaded.tables = Load(ProgramFolder() / kSerialPrefixFileName);
    return *loaded.tables;
}

void SetSerialPrefixFileForTesting(const std::filesystem::path& file) {
    // Read before the lock is taken, so the mutex covers only the exchange of the pointer.
    auto tables = Load(file);
    LoadedTables& loaded = Loaded();
    std::lock_guard<std::mutex> lock(loaded.mutex);
    loaded.tables = std::move(tables);
}

}  // namespace kestrune
