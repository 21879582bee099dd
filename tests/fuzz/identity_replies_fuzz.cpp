// libFuzzer target of the identity read's 2C 0A, 21 03 and 21 33 readers
// (SystemVersionFields, SerialFields, SerialTextFields). Every reply goes to
// all three. Up to kOracleLength bytes, each reader must give the captures of
// a full ECMAScript match of the pattern it replaced (longer replies would
// spend the run in the pattern's backtracking); at every length, the 61 03
// and 61 33 readers are held to plain models and the 2C 0A reader's fields
// to what a match implies. The reply lies in a heap block of its exact size.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Src/update/IdentityReplies.h"

namespace {

using Texts = std::vector<std::string>;

constexpr std::size_t kOracleLength = 40;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "identity reply invariant broken: %s\n", what);
    std::abort();
}

Texts PatternCaptures(const uint8_t* data, std::size_t size, const std::regex& regex) {
    const std::string text(data, data + size);
    std::smatch match;
    Texts captures;
    if (std::regex_match(text, match, regex)) {
        for (std::size_t i = 1; i < match.size(); ++i)
            captures.push_back(match[i].str());
    }
    return captures;
}

bool LineEnd(uint8_t byte) {
    return byte == '\n' || byte == '\r';
}

bool Digit(uint8_t byte) {
    return byte >= '0' && byte <= '9';
}

bool NoLineEnd(const uint8_t* first, const uint8_t* last) {
    return std::none_of(first, last, LineEnd);
}

bool NoLineEnd(const std::string& text) {
    return NoLineEnd(reinterpret_cast<const uint8_t*>(text.data()),
                     reinterpret_cast<const uint8_t*>(text.data()) + text.size());
}

// 61 03: the entry's 0D is the first line end behind 61 03 (the run before
// 00 00 0D holds none), and its closing 0A must be the reply's last.
Texts ModelSerial(const uint8_t* data, std::size_t size) {
    if (size < 2 || data[0] != 0x61 || data[1] != 0x03)
        return {};
    const uint8_t* end = data + size;
    const uint8_t* first = std::find_if(data + 2, end, LineEnd);
    if (first == end || first - data < 4 || end - first < 16)
        return {};
    const uint8_t* k = first - 2;
    const uint8_t* serial = k + 3;
    const uint8_t* closing = serial + 14;  // 00 00 0A
    if (k[0] != 0 || k[1] != 0 || k[2] != 0x0D || closing[-2] != 0 || closing[-1] != 0 || closing[0] != 0x0A)
        return {};
    if (!NoLineEnd(serial, serial + 12) || !NoLineEnd(closing + 1, end))
        return {};
    return {std::string(serial, serial + 12)};
}

// 61 33: the twelve bytes before a closing zero.
Texts ModelSerialText(const uint8_t* data, std::size_t size) {
    if (size < 15 || data[0] != 0x61 || data[1] != 0x33 || data[size - 1] != 0)
        return {};
    if (!NoLineEnd(data + size - 13, data + size - 1))
        return {};
    return {std::string(data + size - 13, data + size - 1)};
}

// 2C 0A: what the fields of a match imply about the reply. The application
// version starts at byte 3 and ends at a '-'; behind it come digits, then
// non-digits, then the system version, a non-digit and text bytes to the end.
void CheckSystemVersion(const uint8_t* data, std::size_t size, const Texts& fields) {
    if (fields.empty())
        return;
    if (fields.size() != 2)
        Fail("2C 0A: not two fields");
    if (size < 3 || data[0] != 0x6C || data[1] != 0x0A || LineEnd(data[2]))
        Fail("2C 0A: fields from another reply");
    const std::string& app = fields[0];
    const std::string& system = fields[1];
    const std::size_t dash = 3 + app.size();
    if (dash >= size || std::memcmp(data + 3, app.data(), app.size()) != 0 || data[dash] != '-')
        Fail("2C 0A: the application version is not the text before a dash");
    if (!NoLineEnd(app) || !NoLineEnd(system))
        Fail("2C 0A: a line end in a version");
    if (std::count(system.begin(), system.end(), '.') < 3)
        Fail("2C 0A: a system version of fewer than three dots");
    std::size_t start = dash + 1;
    while (start < size && Digit(data[start]))
        ++start;
    std::size_t last = start;
    while (last < size && !Digit(data[last]))
        ++last;
    bool found = false;
    for (std::size_t c = dash + 1; c <= last && !found; ++c) {
        const std::size_t end = c + system.size();
        found = end < size && std::memcmp(data + c, system.data(), system.size()) == 0 && !Digit(data[end]) &&
                NoLineEnd(data + end + 1, data + size);
    }
    if (!found)
        Fail("2C 0A: the system version is not where a match puts it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());

    const Texts system = pelloran32::SystemVersionFields(exact.get(), size);
    const Texts serial = pelloran32::SerialFields(exact.get(), size);
    const Texts text = pelloran32::SerialTextFields(exact.get(), size);

    if (size <= kOracleLength) {
        static const std::regex systemPattern("\\x6c\\x0a.(.*?)-\\d*\\D*(.*?\\..*?\\..*?\\..*?)\\D.*");
        static const std::regex serialPattern("\\x61\\x03.*?\\x00\\x00\\x0d(.{12})\\x00\\x00\\x0a.*");
        static const std::regex textPattern("\\x61\\x33[\\s\\S]*?(.{12})\\x00");
        if (system != PatternCaptures(data, size, systemPattern))
            Fail("2C 0A: fields differ from the pattern's captures");
        if (serial != PatternCaptures(data, size, serialPattern))
            Fail("61 03: fields differ from the pattern's captures");
        if (text != PatternCaptures(data, size, textPattern))
            Fail("61 33: fields differ from the pattern's captures");
    }
    if (serial != ModelSerial(data, size))
        Fail("61 03: fields differ from the model");
    if (text != ModelSerialText(data, size))
        Fail("61 33: fields differ from the model");
    CheckSystemVersion(data, size, system);
    return 0;
}
