#include "platform/IniFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/FileHead.h"

namespace platform {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

// At most maxChars UTF-8 code points; a cut never splits a multi-byte character.
std::string CutChars(std::string_view text, std::size_t maxChars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool startsCharacter = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (startsCharacter && chars++ == maxChars)
            return std::string(text.substr(0, i));
    }
    return std::string(text);
}

struct Line {
    std::string_view text;  // without its line end
    std::string_view end;   // "\r\n", "\n" or "" for a last line without one
};

std::vector<Line> SplitLines(std::string_view content) {
    std::vector<Line> lines;
    while (!content.empty()) {
        const std::size_t newline = content.find('\n');
        if (newline == std::string_view::npos) {
            lines.push_back({content, {}});
            break;
        }
        std::size_t textEnd = newline;
        if (textEnd > 0 && content[textEnd - 1] == '\r')
            --textEnd;
        lines.push_back({content.substr(0, textEnd), content.substr(textEnd, newline + 1 - textEnd)});
        content.remove_prefix(newline + 1);
    }
    return lines;
}

enum class LineKind { Other, Section, Key };

struct Parsed {
    LineKind kind = LineKind::Other;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // trimmed and unquoted
};

Parsed ParseLine(std::string_view line) {
    const std::string_view text = Trim(line);
    if (text.empty() || text.front() == ';')
        return {};
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return {};
        return {LineKind::Section, Trim(text.substr(1, close - 1)), {}};
    }
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        return {};
    return {LineKind::Key, Trim(text.substr(0, equals)), Unquote(Trim(text.substr(equals + 1)))};
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Where section/key stands in the file. Keys are looked up in every section of that name, first
// occurrence first; a new key belongs after the last non-blank line of the first such section.
struct Location {
    std::size_t keyLine = kNone;
    std::string_view keyName;  // as spelled in the file
    std::string_view value;
    std::size_t sectionEnd = kNone;  // last non-blank line of the first matching section
};

Location Locate(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
    Location where;
    bool inSection = false;
    bool inFirstSection = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Parsed parsed = ParseLine(lines[i].text);
        if (parsed.kind == LineKind::Section) {
            inSection = SameName(parsed.name, section);
            inFirstSection = inSection && where.sectionEnd == kNone;
            if (inFirstSection)
                where.sectionEnd = i;
            continue;
        }
        if (!inSection)
            continue;
        if (inFirstSection && !Trim(lines[i].text).empty())
            where.sectionEnd = i;
        if (parsed.kind == LineKind::Key && where.keyLine == kNone && SameName(parsed.name, key)) {
            where.keyLine = i;
            where.keyName = parsed.name;
            where.value = parsed.value;
        }
    }
    return where;
}

// The INI files read here hold a few dozen short lines. One thousands of times
// larger (a line of megabytes, a hundred thousand sections) is no such file,
// and parsing it at every key read would cost each reader seconds: it is
// treated as unreadable. The limits stay far above anything the programs write.
constexpr std::size_t kMaxFileBytes = 256 * 1024;
constexpr std::size_t kMaxLineBytes = 64 * 1024;

std::size_t LongestLine(std::string_view content) {
    std::size_t longest = 0;
    while (!content.empty()) {
        const std::size_t end = std::min(content.find('\n'), content.size());
        longest = std::max(longest, end);
        content.remove_prefix(std::min(end + 1, content.size()));
    }
    return longest;
}

// Says on standard error that a file is not read, once for each state of the
// file however many keys are asked of it. Standard error, not a library log:
// the settings file decides where the libraries log, so its readers come first.
void ReportRefused(const std::filesystem::path& file, const char* why, std::size_t limit) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return;
    static std::mutex mutex;
    static std::string lastPath;
    static struct stat last {};
    std::lock_guard<std::mutex> lock(mutex);
    if (lastPath == file.native() && last.st_dev == st.st_dev && last.st_ino == st.st_ino &&
        last.st_size == st.st_size && last.st_mtim.tv_sec == st.st_mtim.tv_sec &&
        last.st_mtim.tv_nsec == st.st_mtim.tv_nsec) {
        return;
    }
    lastPath = file.native();
    last = st;
    std::fprintf(stderr, "INI file %s not read: %s %zu bytes\n", file.c_str(), why, limit);
}

// The text of an INI file; nullopt when it is absent, not a regular file, cannot be read, or is
// beyond the limits above.
std::optional<std::string> ReadIniText(const std::filesystem::path& file) {
    std::string content;
    const FileReadStatus status = ReadRegularFile(file, kMaxFileBytes, content);
    if (status == FileReadStatus::TooLarge) {
        ReportRefused(file, "larger than", kMaxFileBytes);
        return std::nullopt;
    }
    if (status != FileReadStatus::Ok)
        return std::nullopt;
    if (LongestLine(content) > kMaxLineBytes) {
        ReportRefused(file, "a line longer than", kMaxLineBytes);
        return std::nullopt;
    }
    return content;
}

// The value of section/key, or nullopt when the file, the section or the key is absent.
std::optional<std::string> FindValue(const std::filesystem::path& file, std::string_view section,
                                     std::string_view key) {
    const std::optional<std::string> content = ReadIniText(file);
    if (!content)
        return std::nullopt;
    const Location where = Locate(SplitLines(*content), section, key);
    if (where.keyLine == kNone)
        return std::nullopt;
    return std::string(where.value);
}

int32_t ParseLeadingInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    }
    return static_cast<int32_t>(negative ? 0u - value : value);
}

std::string EditIni(const std::string* current, std::string_view section, std::string_view key,
                    std::string_view value) {
    const std::vector<Line> lines = current ? SplitLines(*current) : std::vector<Line>{};
    // New lines follow the file's own line ends.
    std::string_view newline = "\n";
    if (!lines.empty() && !lines.front().end.empty())
        newline = lines.front().end;

    const Location where = Locate(lines, section, key);
    std::string out;
    out.reserve((current ? current->size() : 0) + section.size() + key.size() + value.size() + 8);
    auto appendKeyLine = [&](std::string_view name, std::string_view end) {
        out.append(name).append("=").append(value).append(end);
    };

    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == where.keyLine) {
            appendKeyLine(where.keyName, lines[i].end);
            continue;
        }
        out.append(lines[i].text).append(lines[i].end);
        if (where.keyLine == kNone && i == where.sectionEnd) {
            if (lines[i].end.empty())
                out.append(newline);
            appendKeyLine(key, newline);
        }
    }
    if (where.keyLine == kNone && where.sectionEnd == kNone) {
        if (!lines.empty() && lines.back().end.empty())
            out.append(newline);
        out.append("[").append(section).append("]").append(newline);
        appendKeyLine(key, newline);
    }
    return out;
}

bool Storable(std::string_view section, std::string_view key, std::string_view value) {
    constexpr std::string_view kLineBreaks("\r\n\0", 3);
    for (std::string_view text : {section, key, value}) {
        if (text.find_first_of(kLineBreaks) != std::string_view::npos)
            return false;
    }
    // Such names would read back as other names than the ones written, or
    // not at all: the reader trims names, and takes a line that starts with
    // ';' or '[' for a comment or a section (a key written so would be added
    // again at every write).
    return !Trim(key).empty() && key.find('=') == std::string_view::npos &&
           section.find(']') == std::string_view::npos && Trim(key) == key && Trim(section) == section &&
           key.front() != ';' && key.front() != '[';
}

}  // namespace

std::string ReadIniString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                          std::string_view defaultValue, std::size_t bufferChars) {
    if (bufferChars == 0)
        return {};
    const std::optional<std::string> value = FindValue(file, section, key);
    return CutChars(value ? std::string_view(*value) : defaultValue, bufferChars - 1);
}

int32_t ReadIniInt(const std::filesystem::path& file, std::string_view section, std::string_view key,
                   int32_t defaultValue) {
    const std::optional<std::string> value = FindValue(file, section, key);
    if (!value || value->empty())
        return defaultValue;
    return ParseLeadingInt(*value);
}

bool WriteIniString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                    std::string_view value) {
    if (!Storable(section, key, value))
        return false;
    return RewriteFile(file, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH, [&](const std::string* current) {
        return std::optional<std::string>(EditIni(current, section, key, value));
    });
}

}  // namespace platform
