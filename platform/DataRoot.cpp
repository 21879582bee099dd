/*
 * Chooses the data folder from the environment and translates Windows paths into it. RootVariable
 * makes the choice for DataRoot, DataRootChoice and IsDataRootChoice alike, so a remembered choice
 * text and the folder follow the same rule. MapPath measures the root prefix, splits the rest into
 * components and appends them to DataRoot(), which means that mapping a path can also create the
 * root folders. Nothing is cached between calls.
 */
#include "platform/DataRoot.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {
namespace {

const char* NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

std::filesystem::path HomeFolder() {
    if (const char* home = NonEmptyEnv("HOME"))
        return home;
    // Services may run without HOME; the account's entry still names a home folder.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        // The text lies in buffer; the returned path takes its own copy before buffer is
        // destroyed.
        return found->pw_dir;
    }
    return ".";
}

// mkdir -p with mode 0755 for every folder it makes.
void MakeFolders(const std::filesystem::path& folder) {
    std::error_code ec;
    // The recursion ends at a folder that exists or at the empty parent of a relative path. With
    // only "/a" present, "/a/b/c" makes "/a/b" first and then "/a/b/c".
    if (folder.empty() || std::filesystem::is_directory(folder, ec))
        return;
    const std::filesystem::path parent = folder.parent_path();
    // The parent of "/" is "/" itself, so without this test the recursion might not end.
    if (parent != folder)
        MakeFolders(parent);
    ::mkdir(folder.c_str(), 0755);
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay intact whatever the
// locale.
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = LowerAscii(c);
    return out;
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// Length of the "C:\Kestrune" prefix in path (0 when absent); the prefix must end at a separator or at
// the end of the path, so "C:\KestruneOld" is not below the root.
std::size_t RootPrefixLength(std::string_view path) {
    constexpr std::string_view kDrive = "c:";
    constexpr std::string_view kRootName = "kestrune";
    // The shortest match, "c:\kestrune", has 2 + 1 + 8 = 11 characters. Passing this check also
    // keeps path[pos] below within range.
    if (path.size() < kDrive.size() + 1 + kRootName.size())
        return 0;
    if (Lower(path.substr(0, kDrive.size())) != kDrive)
        return 0;
    std::size_t pos = kDrive.size();
    if (!IsSeparator(path[pos]))
        return 0;
    // Repeated separators count as one. pos ends at path.size() at most, where substr still gives
    // an empty text instead of throwing.
    while (pos < path.size() && IsSeparator(path[pos]))
        ++pos;
    if (Lower(path.substr(pos, kRootName.size())) != kRootName)
        return 0;
    pos += kRootName.size();
    if (pos < path.size() && !IsSeparator(path[pos]))
        return 0;
    return pos;
}

// The variable the data root comes from, tagged with its name: the
// first of these that is set and not empty (HOME also when empty: the
// account's entry then names the folder, and it does not change).
std::string_view RootVariable(std::string_view& value) {
    // The order is the precedence. The views cover string literals, so data() is null-terminated
    // as getenv needs.
    static constexpr std::string_view kNames[] = {"KESTRUNE_HOME", "XDG_DATA_HOME", "HOME"};
    for (std::string_view name : kNames) {
        const char* text = std::getenv(name.data());
        if (text != nullptr && (text[0] != '\0' || name == "HOME")) {
            // The view points into the environment itself and holds only until that variable is
            // changed.
            value = text;
            return name;
        }
    }
    // An unset HOME gives the same answer as an empty one, so both produce the choice text
    // "HOME=".
    value = {};
    return "HOME";
}

}  // namespace

std::filesystem::path DataRoot() {
    std::string_view value;
    const std::string_view variable = RootVariable(value);
    std::filesystem::path root;
    if (variable == "KESTRUNE_HOME") {
        root = value;
    } else if (variable == "XDG_DATA_HOME") {
        root = std::filesystem::path(value) / "Kestrune";
    } else {
        // value is not used here, because it may be empty; HomeFolder then falls back to the
        // account's entry.
        root = HomeFolder() / ".local" / "share" / "Kestrune";
    }
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) {
        MakeFolders(root);
        MakeFolders(root / "config");
        MakeFolders(root / "log");
    }
    return root;
}

std::string DataRootChoice() {
    std::string_view value;
    const std::string_view name = RootVariable(value);
    std::string choice(name);
    choice += '=';
    choice += value;
    return choice;
}

bool IsDataRootChoice(std::string_view choice) {
    std::string_view value;
    const std::string_view name = RootVariable(value);
    // The sizes are compared first, so indexing the '=' stays in range: "HOME=/root" must have 4 +
    // 1 + 5 = 10 characters.
    return choice.size() == name.size() + 1 + value.size() && choice.substr(0, name.size()) == name &&
           choice[name.size()] == '=' && choice.substr(name.size() + 1) == value;
}

std::filesystem::path MapPath(std::string_view windowsPath) {
    const std::size_t prefix = RootPrefixLength(windowsPath);
    // 0 can only mean no match, since a matched prefix is at least 11 long.
    if (prefix == 0) {
        std::string converted(windowsPath);
        for (char& c : converted) {
            if (c == '\\')
                c = '/';
        }
        return converted;
    }

    std::vector<std::string_view> components;
    std::size_t pos = prefix;
    // Runs of separators yield no empty components: "\Log\\a.txt" gives "Log" and "a.txt". The
    // views point into windowsPath.
    while (pos < windowsPath.size()) {
        while (pos < windowsPath.size() && IsSeparator(windowsPath[pos]))
            ++pos;
        std::size_t end = pos;
        while (end < windowsPath.size() && !IsSeparator(windowsPath[end]))
            ++end;
        if (end > pos)
            components.push_back(windowsPath.substr(pos, end - pos));
        pos = end;
    }

    std::filesystem::path mapped = DataRoot();
    for (std::size_t i = 0; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        // "C:\Kestrune\Log\Main.TXT" becomes "log/Main.TXT" below the root, while
        // "C:\Kestrune\Log.d\X" becomes "log.d/x", as a dot counts only in the last component.
        const bool fileName = last && components[i].find('.') != std::string_view::npos;
        // A component holds no '/', so it is never an absolute path, which /= would put in place
        // of the root.
        mapped /= fileName ? std::string(components[i]) : Lower(components[i]);
    }
    return mapped;
}

}  // namespace platform
