#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Gives the running test its own HOME, data root (KESTRUNE_HOME) and sysfs
// stand-in, all under a fresh temporary folder removed at the end, so that
// nothing reads or writes the user's real files.
class TestHome {
public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const std::filesystem::path& Base() const { return m_Base; }
    std::filesystem::path Home() const { return m_Base / "home"; }
    std::filesystem::path DataRoot() const { return m_Base / "Kestrune"; }
    std::filesystem::path SysfsRoot() const { return m_Base / "sys"; }
    std::filesystem::path SettingsFile() const { return DataRoot() / "config" / "paramsConfig.ini"; }
    std::filesystem::path LogFolder() const { return DataRoot() / "log"; }

    // Writes the settings file whole (folders created as needed).
    void WriteSettings(const std::string& text) const;
    std::string ReadSettings() const;

private:
    std::filesystem::path m_Base;
};

// Small file helpers for tests.
std::string ReadFileText(const std::filesystem::path& path);
void WriteFileText(const std::filesystem::path& path, const std::string& text);
std::vector<std::filesystem::path> FilesUnder(const std::filesystem::path& folder);

}  // namespace testsupport
