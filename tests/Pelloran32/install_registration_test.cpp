// `cmake --install` into a prefix of the user's choice writes the J2534
// registration of both libraries under ~/.passthru, the way a diagnostic
// application on Linux finds them, and the library each names loads.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/Registration.h"
#include "tests/support/DynamicSymbols.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;

// Forks, runs the build's own cmake with `--install`, and returns its exit code. A failed fork or
// wait, or a child killed by a signal, gives -1. The child drops DESTDIR, which cmake would
// otherwise put in front of the prefix. If exec fails it leaves with 127 through _exit, so that no
// second copy of the test runner carries on.
int RunInstall(const fs::path& prefix) {
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        ::unsetenv("DESTDIR");
        ::execl(CMAKE_COMMAND_PATH, CMAKE_COMMAND_PATH, "--install", PELLORAN_BUILD_DIR, "--prefix",
                prefix.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Gives null when the text is not JSON, so callers assert on the pointer before they read from it.
// The pointer owns the whole tree, and items looked up in it die with it.
Json ReadJson(const fs::path& file) {
    const std::string text = testsupport::ReadFileText(file);
    return Json(cJSON_ParseWithLength(text.data(), text.size()), &cJSON_Delete);
}

// A missing key or a value that is no string becomes "<missing>", so the comparison fails with a
// readable text instead of building a string from null.
std::string Text(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "<missing>";
}

TEST(InstallRegistration, InstallWritesBothRegistrationsWhoseLibrariesLoad) {
    testsupport::TestHome home;
    const fs::path prefix = home.Base() / "prefix";
    ASSERT_EQ(RunInstall(prefix), 0);

    struct Case {
        platform::RegistrationVersion version;
        const char* file;
        const char* library;
    };
    for (const Case& c :
         {Case{platform::RegistrationVersion::V0404, "pelloran32.json", "libPelloran32.so"},
          Case{platform::RegistrationVersion::V0500, "pelloran32_5.0.json", "libPelloran32_5.0.so"}}) {
        SCOPED_TRACE(c.file);
        const fs::path file = home.Home() / ".passthru" / c.file;
        // The path the platform code looks up must be the one the installer wrote, or
        // ReadRegisteredName below would read another file.
        ASSERT_EQ(platform::RegistrationFile(c.version), file);
        const Json json = ReadJson(file);
        ASSERT_TRUE(json && cJSON_IsObject(json.get())) << testsupport::ReadFileText(file);
        EXPECT_EQ(Text(json.get(), "NAME"), "Pelloran");
        EXPECT_EQ(platform::ReadRegisteredName(c.version), "Pelloran");
        EXPECT_EQ(Text(json.get(), "VENDOR"), "Pelloran");
        for (const char* protocol : {"CAN", "ISO15765", "ISO9141", "ISO14230", "J1850PWM", "J1850VPW",
                                     "SCI_A_ENGINE", "SCI_A_TRANS", "SCI_B_ENGINE", "SCI_B_TRANS"}) {
            EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(json.get(), protocol))) << protocol;
        }

        const std::string library = Text(json.get(), "FUNCTION_LIB");
        EXPECT_EQ(fs::path(library), prefix / "lib" / c.library);
        {
            // The inner scope unloads the library at its end, so the check after it can tell that
            // nothing keeps the library mapped.
            testsupport::LoadedLibrary loaded(library);
            EXPECT_TRUE(testsupport::IsMapped(library));
        }
        EXPECT_FALSE(testsupport::IsMapped(library));
    }
    // Loaded from the prefix directly, not through the registration, to check that the entry point
    // can be found under its plain name.
    testsupport::LoadedLibrary older((prefix / "lib" / "libPelloran32.so").string());
    EXPECT_NE(older.TryGet("PassThruOpen"), nullptr);
    // The device manager reads these beside itself.
    for (const char* file : {"Pelloran", "SerialPrefixes.json", "log4cplus.properties"})
        EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / file)) << file;
}

// A second install writes the registrations again, naming the new prefix.
TEST(InstallRegistration, InstallIntoAnotherPrefixUpdatesTheRegistration) {
    testsupport::TestHome home;
    ASSERT_EQ(RunInstall(home.Base() / "first"), 0);
    ASSERT_EQ(RunInstall(home.Base() / "second"), 0);
    const Json json = ReadJson(home.Home() / ".passthru" / "pelloran32.json");
    ASSERT_TRUE(json);
    EXPECT_EQ(fs::path(Text(json.get(), "FUNCTION_LIB")),
              home.Base() / "second" / "lib" / "libPelloran32.so");
    // No temporary file may stay beside the registration once the second install has replaced it.
    EXPECT_FALSE(fs::exists(home.Home() / ".passthru" / "pelloran32.json.tmp"));
}

}  // namespace
