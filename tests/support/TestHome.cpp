/*
 * Builds a temporary folder tree and points environment variables at it, so that code which finds
 * its folders through them lands in the tree. The object must exist before such code reads the
 * variables, and they hold for the whole process. Its end removes the tree. The free functions
 * read, write and list files, and the settings methods go through them.
 */
#include "tests/support/TestHome.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TestHome::TestHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelloran-test-XXXXXX").string();
    // Replaces the six X in place, so `tmpl` holds the real folder name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_Base = tmpl;
    std::filesystem::create_directories(Home());
    std::filesystem::create_directories(SysfsRoot() / "bus" / "usb" / "devices");
    ::setenv("HOME", Home().c_str(), 1);
    ::setenv("KESTRUNE_HOME", DataRoot().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (Home() / ".local" / "share").c_str(), 1);
    ::setenv("PELLORAN_SYSFS_ROOT", SysfsRoot().c_str(), 1);
}

TestHome::~TestHome() {
    std::error_code ec;
    // The form with an error code, since a throw from a destructor would end the program; a failed
    // removal is ignored.
    std::filesystem::remove_all(m_Base, ec);
}

void TestHome::WriteSettings(const std::string& text) const {
    WriteFileText(SettingsFile(), text);
}

std::string TestHome::ReadSettings() const {
    return ReadFileText(SettingsFile());
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFileText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A missing folder sets `ec` and gives an empty list. Directory order is unspecified, so the paths
// are sorted to let tests compare them by position.
std::vector<std::filesystem::path> FilesUnder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file())
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace testsupport
