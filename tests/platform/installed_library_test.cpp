// Where a 05.00 library finds the installed 04.04 library whose version it
// reports: beside itself, else in the install prefix's lib folder.
#include "platform/InstalledLibrary.h"

#include <gtest/gtest.h>

#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;

TEST(InstalledLibrary, BesideTheModuleElseTheInstallFolder) {
    testsupport::TestHome home;
    const fs::path build = home.Base() / "build";
    const fs::path installLib = home.Base() / "prefix" / "lib";
    fs::create_directories(build);
    const fs::path module = build / "libPelloran32_5.0.so";
    testsupport::WriteFileText(module, "");

    // Nothing beside the module: the install folder, whether the file is there or not.
    EXPECT_EQ(platform::InstalledPelloran32PathFrom(module, installLib), installLib / "libPelloran32.so");
    EXPECT_EQ(platform::InstalledPelloran32PathFrom("", installLib), installLib / "libPelloran32.so");
    // A folder of that name is not the library.
    fs::create_directories(build / "libPelloran32.so");
    EXPECT_EQ(platform::InstalledPelloran32PathFrom(module, installLib), installLib / "libPelloran32.so");
    fs::remove(build / "libPelloran32.so");

    testsupport::WriteFileText(build / "libPelloran32.so", "");
    EXPECT_EQ(platform::InstalledPelloran32PathFrom(module, installLib), build / "libPelloran32.so");
}

TEST(InstalledLibrary, OwnPathNamesTheLibraryFile) {
    const fs::path path = platform::InstalledPelloran32Path();
    EXPECT_EQ(path.filename(), "libPelloran32.so");
    EXPECT_TRUE(path.is_absolute());
}

}  // namespace
