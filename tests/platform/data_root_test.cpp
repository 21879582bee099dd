/*
 * Checks how the data root is chosen from the environment and how Windows-style paths are mapped
 * below it. The tests set environment variables and create a TestHome first, then call the
 * platform functions and compare the returned paths with what stands on disk. The environment and
 * the umask belong to the whole process, so a variable has to be set before the call that is meant
 * to see it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/DataRoot.h"
#include "tests/support/TestHome.h"

namespace fs = std::filesystem;

namespace {

// 07777 keeps the permission, set-id and sticky bits and drops the file type. When stat fails, the
// zeroed struct makes the result 0, and the test goes on.
mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(DataRoot, UsesKestruneHomeAndCreatesTheInstalledFolders) {
    testsupport::TestHome home;
    ::umask(022);
    const fs::path root = home.DataRoot();
    // With the root absent here, the folders checked below can only come from the DataRoot() call.
    ASSERT_FALSE(fs::exists(root));

    EXPECT_EQ(platform::DataRoot(), root);
    EXPECT_TRUE(fs::is_directory(root / "config"));
    EXPECT_TRUE(fs::is_directory(root / "log"));
    // The umask of 022 set above takes the write bits of group and others from 0777, which leaves
    // 0755 whatever umask the test was started with.
    EXPECT_EQ(ModeOf(root), 0755u);
    EXPECT_EQ(ModeOf(root / "config"), 0755u);
}

TEST(DataRoot, FallsBackToXdgDataHomeThenHome) {
    testsupport::TestHome home;
    ::setenv("KESTRUNE_HOME", "", 1);
    ::setenv("XDG_DATA_HOME", (home.Base() / "xdg").c_str(), 1);
    // An empty KESTRUNE_HOME counts as not set. The second half swaps the two: KESTRUNE_HOME is
    // unset and XDG_DATA_HOME empty, so HOME decides.
    EXPECT_EQ(platform::DataRoot(), home.Base() / "xdg" / "Kestrune");
    EXPECT_TRUE(fs::is_directory(home.Base() / "xdg" / "Kestrune" / "config"));

    ::unsetenv("KESTRUNE_HOME");
    ::setenv("XDG_DATA_HOME", "", 1);
    EXPECT_EQ(platform::DataRoot(), home.Home() / ".local" / "share" / "Kestrune");
    EXPECT_TRUE(fs::is_directory(home.Home() / ".local" / "share" / "Kestrune" / "log"));
}

TEST(DataRoot, ExistingRootIsNotCompleted) {
    // A user who removed the config folder gets the missing-folder behaviour, not a silent repair.
    testsupport::TestHome home;
    fs::create_directories(home.DataRoot());
    EXPECT_EQ(platform::DataRoot(), home.DataRoot());
    EXPECT_FALSE(fs::exists(home.DataRoot() / "config"));
}

// The choice follows the variable that names the root, as DataRoot() takes
// them, and no other.
TEST(DataRoot, ChoiceFollowsTheVariableThatNamesTheRoot) {
    testsupport::TestHome home;
    // Every folder the steps name lies in the test's own base folder.
    const std::string a = (home.Base() / "a").string(), b = (home.Base() / "b").string();
    // The steps share one environment and build on each other, so their order matters. Once
    // KESTRUNE_HOME is empty, the root goes from a/Kestrune to b/Kestrune, then to
    // a/.local/share/Kestrune. Unsetting the already empty KESTRUNE_HOME changes nothing.
    struct Step {
        const char* name;
        const char* value;  // null: unset
        bool rootChanges;
    } steps[] = {
        {"PELLORAN_UNRELATED", "x", false}, {"XDG_DATA_HOME", a.c_str(), false},  // KESTRUNE_HOME still wins
        {"HOME", a.c_str(), false},         {"KESTRUNE_HOME", b.c_str(), true},
        {"KESTRUNE_HOME", "", true},                                           // now XDG_DATA_HOME names it
        {"XDG_DATA_HOME", b.c_str(), true}, {"XDG_DATA_HOME", nullptr, true},  // now HOME
        {"KESTRUNE_HOME", nullptr, false},  {"HOME", b.c_str(), true},
    };
    for (const Step& step : steps) {
        // Taken before the variable changes: the old choice must stop matching exactly when the
        // root moves.
        const std::string before = platform::DataRootChoice();
        const fs::path rootBefore = platform::DataRoot();
        EXPECT_TRUE(platform::IsDataRootChoice(before)) << step.name;
        if (step.value != nullptr) {
            ::setenv(step.name, step.value, 1);
        } else {
            ::unsetenv(step.name);
        }
        EXPECT_EQ(!platform::IsDataRootChoice(before), step.rootChanges) << step.name;
        EXPECT_EQ(platform::DataRoot() != rootBefore, step.rootChanges) << step.name;
        EXPECT_TRUE(platform::IsDataRootChoice(platform::DataRootChoice())) << step.name;
    }
    EXPECT_FALSE(platform::IsDataRootChoice(platform::DataRootChoice() + "x"));
    EXPECT_FALSE(platform::IsDataRootChoice(""));
}

TEST(MapPath, MapsBelowTheRootWithLowerCaseFolders) {
    testsupport::TestHome home;
    const fs::path root = home.DataRoot();
    struct Case {
        const char* windows;
        fs::path expected;
    };
    // Folder names go to lower case, as Update to update, but a file such as Firmware.BIN keeps
    // its case. A trailing separator must vanish, since fs::path counts it as an empty last part
    // and log/ differs from log.
    const Case cases[] = {
        {"C:\\Kestrune\\config\\paramsConfig.ini", root / "config" / "paramsConfig.ini"},
        {"c:/KESTRUNE/Config/paramsConfig.ini", root / "config" / "paramsConfig.ini"},
        {"C:\\Kestrune\\Log", root / "log"},
        {"C:\\Kestrune\\log\\", root / "log"},
        {"C:\\Kestrune\\Log\\rotate_log\\J2534_LOG_2024.txt",
         root / "log" / "rotate_log" / "J2534_LOG_2024.txt"},
        {"C:\\Kestrune\\Update\\Firmware.BIN", root / "update" / "Firmware.BIN"},
        {"C:\\\\Kestrune\\\\config\\\\config.ini", root / "config" / "config.ini"},
        {"C:\\Kestrune", root},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::MapPath(c.windows), c.expected) << c.windows;
    }
}

TEST(MapPath, OtherPathsOnlyChangeSeparators) {
    testsupport::TestHome home;
    // KestruneOld only begins like the mapped folder, so a match has to end at a separator.
    EXPECT_EQ(platform::MapPath("C:\\KestruneOld\\Log"), fs::path("C:/KestruneOld/Log"));
    EXPECT_EQ(platform::MapPath("D:\\Logs\\Run.txt"), fs::path("D:/Logs/Run.txt"));
    EXPECT_EQ(platform::MapPath("/var/tmp/Log"), fs::path("/var/tmp/Log"));
}

}  // namespace
