// libFuzzer target of the readers of files that come from outside: the
// fuzzer's bytes are written to a file of a private folder (tmpfs when the
// machine has one), which the reader under test then reads.
//   - image: the 04.04 firmware image reader, the platform's whole-file and
//     file-head readers: the bytes read are the file's (within the head's
//     bound);
//   - zip entry names: the components the extraction makes of a stored name
//     stay below the destination, and are those of a model of the rule;
//   - INI: the settings file engine (platform/IniFile.cpp) reads each
//     section/key, as text and as integer, as a model of the format says;
//     a write of one key reads back (or is refused for names the reader
//     could not find), leaves the other keys as they were; the
//     system package's check of its "system.ini" follows the four keys;
//   - registration: the J2534 registration file's "NAME" and "FUNCTION_LIB"
//     (a JSON document built from the input, or raw bytes) as a model of the
//     first exact member, cut at 511 bytes on a character boundary.
// Each file is written under a new name, so no reader can take it for the
// file of an earlier input.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Kestrune/task/SystemUpgrader.h"
#include "Kestrune/utils/FileUtils.h"
#include "Src/update/FirmwareFileUpdate.h"
#include "platform/AtomicFile.h"
#include "platform/FileHead.h"
#include "platform/IniFile.h"
#include "platform/Registration.h"
#include "tests/fuzz/json_document.h"
#include "tests/fuzz/fuzz_home.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "file reader invariant broken: %s\n", what);
    std::abort();
}

const fs::path* Base = nullptr;  // the private folder of the files

void WriteFile(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::close(fd) != 0)
        Fail("the fuzzer's file could not be written");
}

// A file name never used before in this run.
fs::path NextFile(const char* stem) {
    static unsigned long counter = 0;
    return *Base / (std::string(stem) + "-" + std::to_string(++counter));
}

// ---- Images ----

void CheckImage(FuzzedDataProvider& in) {
    const size_t head = in.ConsumeIntegralInRange<size_t>(0, 300);
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    const fs::path file = NextFile("image");
    WriteFile(file, bytes);
    std::vector<uint8_t> image;
    if (!pelloran32::ReadFirmwareImage(file.c_str(), image) ||
        std::string(image.begin(), image.end()) != bytes)
        Fail("firmware image");
    if (platform::ReadWholeFile(file) != std::optional<std::string>(bytes))
        Fail("whole file");
    if (platform::ReadFileHead(file, head) != std::optional<std::string>(bytes.substr(0, head)))
        Fail("file head");
    fs::remove(file);
    std::vector<uint8_t> none;
    if (bytes.empty() &&
        (pelloran32::ReadFirmwareImage(file.c_str(), none) || pelloran32::ReadFirmwareImage(nullptr, none) ||
         platform::ReadWholeFile(file) || platform::ReadFileHead(file, head)))
        Fail("a missing file read");
}

// ---- Zip entry names ----

void CheckZipEntry(FuzzedDataProvider& in) {
    std::string name;
    if (in.ConsumeBool()) {
        // Parts of the kinds that matter, joined by either separator.
        static const char* const kParts[] = {"..", ".", "", "C:", "a", "b.bin", "..x", "x..", "\\", "/"};
        for (size_t n = in.ConsumeIntegralInRange<size_t>(1, 6); n > 0; --n) {
            name += kParts[in.ConsumeIntegralInRange<size_t>(0, std::size(kParts) - 1)];
            if (n > 1)
                name += in.ConsumeBool() ? '/' : '\\';
        }
    } else {
        name = in.ConsumeRemainingBytesAsString();
    }
    bool folder = false;
    const std::optional<std::vector<std::string>> parts = kestrune::zipEntryComponents(name, folder);

    // The rule: no empty, absolute or NUL-holding name; split at '/' and
    // '\'; ".." anywhere refuses; "" and "." go; "X:" first is a drive.
    std::optional<std::vector<std::string>> expected;
    const bool absolute = !name.empty() && (name[0] == '/' || name[0] == '\\');
    if (!name.empty() && !absolute && name.find('\0') == std::string::npos) {
        std::vector<std::string> kept;
        bool climbs = false;
        size_t start = 0;
        while (start <= name.size()) {
            const size_t end = std::min(name.find_first_of("/\\", start), name.size());
            const std::string part = name.substr(start, end - start);
            climbs = climbs || part == "..";
            if (!part.empty() && part != ".")
                kept.push_back(part);
            start = end + 1;
        }
        const bool drive = !kept.empty() && kept[0].size() == 2 && kept[0][1] == ':';
        if (!climbs && !drive)
            expected = kept;
    }
    if (parts != expected)
        Fail("zip entry components");
    if (parts) {
        if (folder != (name.back() == '/' || name.back() == '\\'))
            Fail("zip entry folder mark");
        // Below the destination, whatever the parts.
        const fs::path base = "/dest";
        fs::path joined = base;
        for (const std::string& part : *parts) {
            if (part.find_first_of("/\\") != std::string::npos || part == ".." || part == "." || part.empty())
                Fail("a zip entry component that can leave its folder");
            joined /= part;
        }
        if (joined.lexically_normal().string().rfind("/dest", 0) != 0)
            Fail("a zip entry outside the destination");
    }
}

// ---- INI files ----

std::string Trim(const std::string& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    size_t a = 0, b = text.size();
    while (a < b && blank(text[a]))
        ++a;
    while (b > a && blank(text[b - 1]))
        --b;
    return text.substr(a, b - a);
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

// The values of a file: section and key without letter case, the first
// occurrence of a key counting, over every section of the name.
std::map<std::pair<std::string, std::string>, std::string> IniModel(const std::string& content) {
    std::map<std::pair<std::string, std::string>, std::string> values;
    std::optional<std::string> section;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = Trim(content.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            if (close != std::string::npos)
                section = Lower(Trim(line.substr(1, close - 1)));
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos || !section)
            continue;
        std::string value = Trim(line.substr(equals + 1));
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        values.emplace(std::make_pair(*section, Lower(Trim(line.substr(0, equals)))), value);
    }
    return values;
}

// At most `chars` UTF-8 characters, never cut inside one.
std::string CutChars(const std::string& text, size_t chars) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == chars)
            return text.substr(0, i);
    }
    return text;
}

int32_t LeadingInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + uint32_t(text[i] - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}

const char* const kNames[] = {"Info",
                              "Settings",
                              "Version",
                              "TransferType",
                              "INFO",
                              "Brackwellb_Version",
                              "Brackwellc_Version",
                              "Glendorquay_Version",
                              "version",
                              "key"};

std::string Name(FuzzedDataProvider& in) {
    if (in.ConsumeBool())
        return kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
    return in.ConsumeRandomLengthString(8);
}

void CheckIni(FuzzedDataProvider& in) {
    std::string content;
    if (in.ConsumeBool()) {
        // Lines of every kind, with blanks, quotes and either line end.
        for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 12); n > 0; --n) {
            const std::string pad = in.ConsumeBool() ? " \t" : "";
            switch (in.ConsumeIntegralInRange<int>(0, 4)) {
                case 0:
                    content += pad + "[" + pad + Name(in) + pad + "]" + pad;
                    break;
                case 1:
                    content += "; " + Name(in);
                    break;
                case 2:
                    content += in.ConsumeRandomLengthString(10);
                    break;
                default: {
                    std::string value = in.ConsumeRandomLengthString(10);
                    if (in.ConsumeBool())
                        value = "\"" + value + "\"";
                    content += pad + Name(in) + pad + "=" + pad + value + pad;
                    break;
                }
            }
            content += in.ConsumeBool() ? "\r\n" : "\n";
        }
    } else {
        content = in.ConsumeRandomLengthString(2048);
    }
    const fs::path file = NextFile("settings");
    WriteFile(file, content);
    const auto model = IniModel(content);
    const auto lookup = [&](const std::string& section,
                            const std::string& key) -> std::optional<std::string> {
        const auto found = model.find({Lower(section), Lower(key)});
        return found == model.end() ? std::nullopt : std::optional<std::string>(found->second);
    };

    for (int reads = 0; reads < 1; ++reads) {
        const std::string section = Name(in), key = Name(in);
        const std::optional<std::string> value = lookup(section, key);
        if (in.ConsumeBool()) {
            const size_t chars = in.ConsumeIntegralInRange<size_t>(0, 20);
            const std::string expected = chars == 0 ? "" : CutChars(value ? *value : "dflt", chars - 1);
            if (platform::ReadIniString(file, section, key, "dflt", chars) != expected)
                Fail("INI text value");
        } else {
            const int32_t fallback = in.ConsumeIntegral<int32_t>();
            const int32_t number = value && !value->empty() ? LeadingInt(*value) : fallback;
            if (platform::ReadIniInt(file, section, key, fallback) != number)
                Fail("INI integer value");
        }
    }

    // Then, for some inputs, the system package's check, refused only when
    // all four keys of section "Info" hold text, or a write: each reads the
    // file several times, and a file's open, read and close cost more than
    // the rest of an input.
    const int then = in.ConsumeIntegralInRange<int>(0, 3);
    if (then == 0) {
        fs::remove(file);
        return;
    }
    if (then == 1) {
        bool allFour = true;
        for (const char* key :
             {"Version", "Brackwellb_Version", "Brackwellc_Version", "Glendorquay_Version"}) {
            const std::optional<std::string> value = lookup("Info", key);
            allFour = allFour && value && !CutChars(*value, 127).empty();
        }
        if (kestrune::SystemUpgrader::checkSystemIni(file.string()) != (allFour ? -1 : 0))
            Fail("system package check");
        fs::remove(file);
        return;
    }
    // A write: refused for names or values that could not be read back as
    // written; otherwise the key reads back, and the keys asked before keep
    // their values.
    const std::string section = Name(in), key = Name(in), written = in.ConsumeRandomLengthString(12);
    const bool storable = section.find_first_of(std::string("\r\n\0]", 4)) == std::string::npos &&
                          key.find_first_of(std::string("\r\n\0=", 4)) == std::string::npos && !key.empty() &&
                          Trim(key) == key && Trim(section) == section && key[0] != ';' && key[0] != '[' &&
                          written.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
    if (platform::WriteIniString(file, section, key, written) != storable)
        Fail("INI write verdict");
    if (storable) {
        std::string readBack = Trim(written);
        if (readBack.size() >= 2 && (readBack[0] == '"' || readBack[0] == '\'') &&
            readBack.back() == readBack[0])
            readBack = readBack.substr(1, readBack.size() - 2);
        if (platform::ReadIniString(file, section, key, "dflt", 64) != CutChars(readBack, 63))
            Fail("an INI write does not read back");
        const std::string otherSection = Name(in), otherKey = Name(in);
        if (Lower(otherSection) != Lower(section) || Lower(otherKey) != Lower(key)) {
            const std::optional<std::string> before = lookup(otherSection, otherKey);
            if (platform::ReadIniString(file, otherSection, otherKey, "dflt", 64) !=
                CutChars(before ? *before : "dflt", 63))
                Fail("an INI write changed another key");
        }
    }
    fs::remove(file);
}

// ---- Registration ----

const std::vector<const char*> kRegistrationKeys = {"NAME", "FUNCTION_LIB", "VENDOR",
                                                    "name", "CAN",          "ISO15765"};

void CheckRegistration(FuzzedDataProvider& in) {
    const platform::RegistrationVersion version =
        in.ConsumeBool() ? platform::RegistrationVersion::V0404 : platform::RegistrationVersion::V0500;
    std::unique_ptr<fuzzmodel::Value> doc;
    std::string text;
    if (in.ConsumeBool()) {
        doc = std::make_unique<fuzzmodel::Value>(fuzzmodel::Generate(in, kRegistrationKeys, 0));
        if (in.ConsumeBool() && doc->kind == fuzzmodel::Value::Object && !doc->items.empty()) {
            // A long name: the reader keeps 511 bytes of it, whole characters.
            doc->names[0] = "NAME";
            doc->items[0].kind = fuzzmodel::Value::String;
            doc->items[0].text =
                std::string(in.ConsumeIntegralInRange<size_t>(400, 700), 'n') + "\xC3\xA9\xE2\x82\xAC";
        }
        fuzzmodel::Write(*doc, in.ConsumeBool(), in.ConsumeBool() ? " " : "", text);
    } else {
        text = in.ConsumeRemainingBytesAsString();
    }
    const fs::path file = platform::RegistrationFile(version);
    fs::create_directories(file.parent_path());
    WriteFile(file, text);
    const std::string name = platform::ReadRegisteredName(version);
    const std::string library = platform::ReadRegisteredLibraryPath(version);
    const auto cut = [](const std::string& value) {
        if (value.size() <= 511)
            return value;
        size_t end = 511;
        while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80)
            --end;
        return value.substr(0, end);
    };
    if (doc) {
        const auto member = [&](const char* key) {
            const fuzzmodel::Value* v = fuzzmodel::First(doc.get(), key, false);
            return fuzzmodel::IsString(v) ? cut(v->text) : std::string();
        };
        if (name != member("NAME") || library != member("FUNCTION_LIB"))
            Fail("registration member");
    } else if (name.size() > 511 || library.size() > 511) {
        Fail("registration text beyond its bound");
    }
    fs::remove(file);
    if (!platform::ReadRegisteredName(version).empty())
        Fail("a registration without a file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Files in memory where the machine has a tmpfs for them.
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0)
        ::setenv("TMPDIR", "/dev/shm", 1);
    Base = &fuzzsupport::UsePrivateHome("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            CheckImage(in);
            break;
        case 1:
            CheckZipEntry(in);
            break;
        case 2:
            CheckIni(in);
            break;
        default:
            CheckRegistration(in);
            break;
    }
    return 0;
}
