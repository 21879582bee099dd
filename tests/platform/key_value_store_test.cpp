/*
 * Exercises a registry-like store of integers and strings that is addressed by key and value name
 * and kept in one JSON file. Each test creates a TestHome first, so that the file path resolves
 * inside a test folder, then writes and reads back through the same path. A read that finds no
 * value of the requested type gives nullopt, and a write reports success as a bool. Writes that
 * later reads depend on are therefore asserted.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cjson/cJSON.h>

#include <filesystem>
#include <string>

#include "platform/KeyValueStore.h"
#include "tests/support/TestHome.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kToolKey = "Software\\OstragoTool 3.0";

TEST(KeyValueStore, ValuesRoundTripThroughTheFile) {
    testsupport::TestHome home;
    EXPECT_EQ(platform::RegistryFilePath(), home.DataRoot() / "registry.json");

    ASSERT_TRUE(platform::WriteRegistryInt(kToolKey, "Loader", 1));
    // INT32_MIN is the lower edge of the range. cJSON keeps numbers as doubles, which hold every
    // 32-bit integer exactly, so nothing may be lost.
    ASSERT_TRUE(platform::WriteRegistryInt(kToolKey, "Min", INT32_MIN));
    // Backslashes and quotes must be escaped in JSON, and the last character is two UTF-8 bytes.
    // All of them must come back unchanged.
    ASSERT_TRUE(platform::WriteRegistryString(kToolKey, "Path", "C:\\Kestrune \"x\" \xC3\xA9"));
    // The same value name under a second key must not disturb the first, and an empty string must
    // read back as present, not as nullopt.
    ASSERT_TRUE(platform::WriteRegistryString("Software\\Other", "Loader", ""));

    EXPECT_EQ(platform::ReadRegistryInt(kToolKey, "Loader"), 1);
    EXPECT_EQ(platform::ReadRegistryInt(kToolKey, "Min"), INT32_MIN);
    EXPECT_EQ(platform::ReadRegistryString(kToolKey, "Path"), "C:\\Kestrune \"x\" \xC3\xA9");
    EXPECT_EQ(platform::ReadRegistryString("Software\\Other", "Loader"), "");
    // Registry names ignore case.
    EXPECT_EQ(platform::ReadRegistryInt("software\\ostragotool 3.0", "LOADER"), 1);

    // A new value replaces the old one, also when its type changes.
    ASSERT_TRUE(platform::WriteRegistryInt(kToolKey, "loader", 0));
    EXPECT_EQ(platform::ReadRegistryInt(kToolKey, "Loader"), 0);
    ASSERT_TRUE(platform::WriteRegistryString(kToolKey, "Loader", "text"));
    // The name now holds a string, so an integer read gives nothing instead of the old 0.
    EXPECT_EQ(platform::ReadRegistryInt(kToolKey, "Loader"), std::nullopt);
    EXPECT_EQ(platform::ReadRegistryString(kToolKey, "Loader"), "text");
    EXPECT_EQ(platform::ReadRegistryInt(kToolKey, "Min"), INT32_MIN);

    // The file is plain JSON that other tools can read.
    cJSON* root = cJSON_Parse(testsupport::ReadFileText(platform::RegistryFilePath()).c_str());
    ASSERT_NE(root, nullptr);
    // cJSON_GetObjectItem returns null for a null object, so a missing key fails the number check
    // below instead of crashing.
    const cJSON* min = cJSON_GetObjectItem(cJSON_GetObjectItem(root, kToolKey), "Min");
    EXPECT_TRUE(cJSON_IsNumber(min));
    cJSON_Delete(root);
}

TEST(KeyValueStore, WriteToAnExistingKeyNeverCreatesTheKey) {
    testsupport::TestHome home;
    std::filesystem::create_directories(platform::RegistryFilePath().parent_path());
    // The folder already exists, so the refusal comes from the absent key and not from a missing
    // folder.
    EXPECT_FALSE(platform::WriteRegistryIntToExistingKey(kToolKey, "Loader", 1));
    EXPECT_EQ(platform::ReadRegistryInt(kToolKey, "Loader"), std::nullopt);
    ASSERT_TRUE(platform::WriteRegistryInt(kToolKey, "Other", 7));
    // Only the key has to exist beforehand: the value is new here and is added beside Other.
    EXPECT_TRUE(platform::WriteRegistryIntToExistingKey(kToolKey, "loader", 1));
    EXPECT_EQ(platform::ReadRegistryInt(kToolKey, "Loader"), 1);
    EXPECT_EQ(platform::ReadRegistryInt(kToolKey, "Other"), 7);
}

TEST(KeyValueStore, AbsentValuesReadAsNothing) {
    testsupport::TestHome home;
    EXPECT_EQ(platform::ReadRegistryInt(kToolKey, "Loader"), std::nullopt);
    EXPECT_EQ(platform::ReadRegistryString(kToolKey, "Loader"), std::nullopt);
    ASSERT_TRUE(platform::WriteRegistryInt(kToolKey, "Loader", 1));
    EXPECT_EQ(platform::ReadRegistryInt(kToolKey, "Other"), std::nullopt);
    EXPECT_EQ(platform::ReadRegistryInt("Software\\Missing", "Loader"), std::nullopt);
    EXPECT_EQ(platform::ReadRegistryString(kToolKey, "Loader"), std::nullopt);
    EXPECT_FALSE(platform::WriteRegistryInt("", "Loader", 1));
    EXPECT_FALSE(platform::WriteRegistryInt(kToolKey, "", 1));
}

TEST(KeyValueStore, CorruptFileReadsEmptyAndIsReplacedOnWrite) {
    testsupport::TestHome home;
    // Each text breaks at a different level: incomplete JSON, a root that is an array, a key that
    // holds a number instead of an object, a fraction, and 1e12, which is above the int32 maximum
    // of 2147483647.
    const char* corrupt[] = {
        "{\"Software\\\\OstragoTool 3.0\": {\"Loader\": 1",  // cut short
        "[1, 2]",
        "{\"Software\\\\OstragoTool 3.0\": 5}",
        "{\"Software\\\\OstragoTool 3.0\": {\"Loader\": 1.5}}",
        "{\"Software\\\\OstragoTool 3.0\": {\"Loader\": 1e12}}",
    };
    for (const char* text : corrupt) {
        testsupport::WriteFileText(platform::RegistryFilePath(), text);
        EXPECT_EQ(platform::ReadRegistryInt(kToolKey, "Loader"), std::nullopt) << text;
        ASSERT_TRUE(platform::WriteRegistryInt(kToolKey, "Other", 7)) << text;
        EXPECT_EQ(platform::ReadRegistryInt(kToolKey, "Other"), 7) << text;
    }
}

TEST(KeyValueStore, UnwritableDataRootFailsTheWrite) {
    testsupport::TestHome home;
    // A regular file stands where a parent folder is needed, so the path below it cannot be
    // created whatever the user's permissions are.
    const fs::path blocker = home.Base() / "file";
    testsupport::WriteFileText(blocker, "not a folder");
    ::setenv("KESTRUNE_HOME", (blocker / "Kestrune").c_str(), 1);
    EXPECT_FALSE(platform::WriteRegistryInt(kToolKey, "Loader", 1));
    EXPECT_EQ(platform::ReadRegistryInt(kToolKey, "Loader"), std::nullopt);
}

}  // namespace
