// Zip archives and folder helpers of the device manager: an archive is
// extracted below its target folder and never beside or above it.

#include <gtest/gtest.h>

#include <minizip/zip.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Kestrune/utils/FileUtils.h"
#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileText;
using testsupport::WriteFileText;

// Writes an archive the way another tool would: entries with any names.
void WriteArchive(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& entries) {
    // The archive is built with minizip directly, so entry names such as "../evil" are stored
    // exactly as given. The ASSERT macros leave only this helper: after a failure here the calling
    // test is marked failed but still runs on.
    zipFile zip = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, content] : entries) {
        zip_fileinfo info{};
        // Entries are written strictly one after another: open, write, close. A name ending in a
        // slash with empty content, such as "bin/", stands for a folder.
        ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                        Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    // Closing writes the central directory at the end of the file, without which the archive could
    // not be opened.
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

class FileUtilsTest : public ::testing::Test {
protected:
    testsupport::TestHome m_Home;
    // Members are initialised in the order they are declared, so m_Home has to stay above m_Base,
    // which is computed from it.
    fs::path m_Base = m_Home.Base() / "work";
    void SetUp() override { fs::create_directories(m_Base); }
};

TEST_F(FileUtilsTest, ZipOneFileThenUnzipAllGivesTheFileBack) {
    WriteFileText(m_Base / "Kestrune.log.1", "line one\nline two\n");
    const fs::path archive = m_Base / "Kestrune_20240611093000.log.zip";
    // The third argument is the name stored in the archive. It differs from the source file's
    // name, and it is the one that appears after extraction.
    ASSERT_TRUE(kestrune::zipOneFile((m_Base / "Kestrune.log.1").string(), archive.string(),
                                     "Kestrune_20240611093000.log"));

    // The "out" folder does not exist yet; extraction has to create it.
    EXPECT_EQ(kestrune::unzipAll(archive.string(), (m_Base / "out").string()), 0);
    EXPECT_EQ(ReadFileText(m_Base / "out" / "Kestrune_20240611093000.log"), "line one\nline two\n");
}

TEST_F(FileUtilsTest, ZipOneFileOfAMissingSourceFails) {
    EXPECT_FALSE(kestrune::zipOneFile((m_Base / "absent").string(), (m_Base / "a.zip").string(), "absent"));
}

TEST_F(FileUtilsTest, UnzipAllExtractsFoldersAndRefusesEntriesThatLeaveTheDestination) {
    const fs::path archive = m_Base / "package.zip";
    // The absolute path lies inside the test's own tree, so a write to it would be noticed there
    // and would not touch the rest of the system.
    const fs::path outsideAbsolute = m_Base / "absolute.txt";
    // Each bad name leaves the destination in its own way. From dest, "bin/../../evil2" goes into
    // bin, back to dest and up to work, so it would land at work/evil2. The backslash and drive
    // forms must be refused as well, although Linux treats them as ordinary characters. A good
    // entry stands last to show that extraction continues past the refused ones.
    WriteArchive(archive, {
                              {"system.ini", "[System]\n"},
                              {"bin/", ""},
                              {"bin/app.img", "image"},
                              {"../evil", "climbed"},
                              {"bin/../../evil2", "climbed"},
                              {"..\\evil3", "climbed"},
                              {outsideAbsolute.string(), "absolute"},
                              {"C:\\evil4", "drive"},
                              {"docs/readme.txt", "read me"},
                          });
    const fs::path dest = m_Base / "dest";

    // Refused entries are passed over and do not turn the result into a failure.
    EXPECT_EQ(kestrune::unzipAll(archive.string(), dest.string()), 0);

    EXPECT_EQ(ReadFileText(dest / "system.ini"), "[System]\n");
    EXPECT_EQ(ReadFileText(dest / "bin" / "app.img"), "image");
    EXPECT_EQ(ReadFileText(dest / "docs" / "readme.txt"), "read me");
    // Each name is looked for at two levels, beside the destination and one folder higher.
    for (const char* name : {"evil", "evil2", "evil3", "evil4"}) {
        EXPECT_FALSE(fs::exists(m_Base / name)) << name;
        EXPECT_FALSE(fs::exists(m_Home.Base() / name)) << name;
    }
    EXPECT_FALSE(fs::exists(outsideAbsolute));
    // Nothing but the three good files landed anywhere in the test's tree.
    std::vector<fs::path> expected = {archive, dest / "bin" / "app.img", dest / "docs" / "readme.txt",
                                      dest / "system.ini"};
    // Vectors compare element by element, so the order matters. The archive itself is in the list
    // because it lies in the same tree.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testsupport::FilesUnder(m_Base), expected);
}

TEST_F(FileUtilsTest, UnzipAllDoesNotWriteThroughALinkInTheDestination) {
    const fs::path elsewhere = m_Base / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path dest = m_Base / "dest";
    fs::create_directories(dest);
    // The entry "linked/planted.txt" contains no "..", so looking at names alone would let it
    // pass; followed through this link it would end up in the elsewhere folder.
    fs::create_directory_symlink(elsewhere, dest / "linked");
    const fs::path archive = m_Base / "package.zip";
    WriteArchive(archive, {{"linked/planted.txt", "planted"}, {"ok.txt", "ok"}});

    kestrune::unzipAll(archive.string(), dest.string());

    EXPECT_FALSE(fs::exists(elsewhere / "planted.txt"));
    // The entry after the refused one is still extracted.
    EXPECT_EQ(ReadFileText(dest / "ok.txt"), "ok");
}

// What a download may bring instead of a package: nothing, or an error page.
TEST_F(FileUtilsTest, UnzipAllOfAnArchiveThatCannotBeOpenedFailsAndWritesNothing) {
    WriteFileText(m_Base / "page.zip", "<html><body>502 Bad Gateway</body></html>");
    for (const char* name : {"absent.zip", "page.zip"}) {
        EXPECT_EQ(kestrune::unzipAll((m_Base / name).string(), (m_Base / "dest").string()), -1) << name;
        // The destination may not even be created when the archive fails to open.
        EXPECT_FALSE(fs::exists(m_Base / "dest")) << name;
    }
}

TEST_F(FileUtilsTest, FolderHelpers) {
    WriteFileText(m_Base / "b.txt", "b");
    WriteFileText(m_Base / "A.txt", "a");
    WriteFileText(m_Base / "sub" / "pkg" / "system.ini", "x");
    // This file and sub/Target.bin are decoys: one has the exact name but sits in a dot folder,
    // the other differs in case. Only the copy in zdeeper is a valid match.
    WriteFileText(m_Base / ".hidden" / "target.bin", "hidden");
    WriteFileText(m_Base / "sub" / "Target.bin", "other case");
    WriteFileText(m_Base / "sub" / "zdeeper" / "target.bin", "found");

    // Plain files only, in the listing order of the Windows file system.
    EXPECT_EQ(kestrune::listFiles(m_Base.string()), (std::vector<std::string>{"A.txt", "b.txt"}));
    EXPECT_TRUE(kestrune::listFiles((m_Base / "absent").string()).empty());

    // Dot folders are skipped, names match with case.
    EXPECT_EQ(kestrune::findFileInTree(m_Base.string(), "target.bin"),
              (m_Base / "sub" / "zdeeper" / "target.bin").string());
    // A name that is not found gives an empty string, so callers must test for that before using
    // the path.
    EXPECT_EQ(kestrune::findFileInTree(m_Base.string(), "missing.bin"), "");

    EXPECT_EQ(kestrune::deleteFolderTree((m_Base / "sub").string()), 0);
    EXPECT_FALSE(fs::exists(m_Base / "sub"));
}

TEST_F(FileUtilsTest, DeleteFolderTreeStopsAtAReadOnlyFile) {
    const fs::path tree = m_Base / "tree";
    WriteFileText(tree / "inner" / "locked.bin", "keep");
    // On Linux the right to delete a file comes from its folder, not from the file's own mode, so
    // a plain removal would succeed here. The expected -1 therefore depends on the helper
    // respecting the read-only mode itself.
    fs::permissions(tree / "inner" / "locked.bin", fs::perms::owner_read | fs::perms::group_read);

    EXPECT_EQ(kestrune::deleteFolderTree(tree.string()), -1);
    EXPECT_TRUE(fs::exists(tree / "inner" / "locked.bin"));
}

}  // namespace
