// File versions read from the version note of an ELF file.
#include <gtest/gtest.h>

#include "common/FileVersion.h"
#include "tests/support/TestHome.h"

namespace {

// The count keeps that many leading fields, so 2 gives "01.16". Asking for 7 gives the four there
// are.
TEST(FileVersion, TheLibraryCarriesItsVersionInEveryFormat) {
    struct Case {
        int parts;
        const char* text;
    } cases[] = {{1, "01"}, {2, "01.16"}, {3, "01.16.0"}, {4, "01.16.0.0"}, {7, "01.16.0.0"}};
    for (const auto& c : cases)
        EXPECT_EQ(common::GetFileVersionText(PELLORAN32_LIBRARY_PATH, c.parts), c.text);
}

TEST(FileVersion, FilesWithoutANoteGiveAnEmptyText) {
    testsupport::TestHome home;
    const auto text = home.Base() / "plain.txt";
    testsupport::WriteFileText(text, "not an ELF file at all");
    const auto truncated = home.Base() / "truncated.so";
    // Only the first seven bytes of an ELF header. The literal is split because `E` is a hex digit
    // and would otherwise join the \x7f escape.
    testsupport::WriteFileText(truncated,
                               "\x7f"
                               "ELF\x02\x01\x01");
    // The test program itself is a valid ELF file, but without the version note.
    for (const auto& path :
         {std::filesystem::path("/proc/self/exe"), text, truncated, home.Base() / "missing.so"}) {
        EXPECT_EQ(common::GetFileVersionText(path, 2), "") << path;
    }
}

}  // namespace
