/*
 * Runs the settings store against real files under the data root that each test's own TestHome
 * supplies. A test writes the text itself or lets InitConfigFile create the file, calls the load,
 * read and write functions, then compares the record with expected values and often with the raw
 * file. Two results recur for keys that are not stored: -1 in the plain integer fields and fixed
 * fallbacks in the four timeout fields. The last three tests deal with a reading that is kept
 * between loads and must give way once the file or the data root changes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <chrono>

#include "common/SettingsStore.h"
#include "platform/IniFile.h"
#include "tests/support/TestHome.h"

namespace fs = std::filesystem;
using common::GlobalPara;

namespace {

class SettingsStoreTest : public ::testing::Test {
protected:
    // Reads a key from the file without the store's own functions. The fallback text sets a
    // missing key apart from one stored with an empty value, so a created Name must give "" here
    // and not "<absent>".
    std::string FileValue(const char* key) const {
        return platform::ReadIniString(m_Home.SettingsFile(), "Settings", key, "<absent>", 1024);
    }
    // The record a load gives when it finds no usable value. Addr and AddrEx show the bits of -1
    // as unsigned numbers. This is not the record of a newly created file, where TransferType is 1
    // and LogFilePath is filled.
    void ExpectNothingStored(const GlobalPara& para) const {
        EXPECT_EQ(para.TransferType, -1);
        EXPECT_EQ(para.Printf, -1);
        EXPECT_EQ(para.LogFile, -1);
        EXPECT_EQ(para.Loader, -1);
        EXPECT_EQ(para.Addr, 0xFFFFFFFFu);
        EXPECT_EQ(para.AddrEx, 0xFFFFFFFFu);
        EXPECT_EQ(para.LogFilePath, "");
        EXPECT_EQ(para.Name, "");
        EXPECT_EQ(para.serial, "");
        EXPECT_EQ(para.usbRxTimeoutComp, 50);
        EXPECT_EQ(para.wifiRxTimeoutComp, 100);
        EXPECT_EQ(para.btRxTimeoutComp, 100);
        EXPECT_EQ(para.commTxTimeoutComp, 500);
    }

    testsupport::TestHome m_Home;
};

TEST_F(SettingsStoreTest, TableHoldsTheThirteenKeys) {
    EXPECT_EQ(common::ConfigKeyTable::Get().Entries().size(), 13u);
    // Find gives null for an unknown key, so the pointer is asserted: a failed ASSERT leaves the
    // test before the lines below use it.
    const common::ConfigKeyItem* path = common::ConfigKeyTable::Get().Find("LogFilePath");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->kind, common::kConfigKindText);
    EXPECT_EQ(path->key, "LogFilePath");
    EXPECT_EQ(path->textDefault, "C:\\Kestrune\\Log");
    EXPECT_EQ(common::ConfigKeyTable::Get().Find("Addr")->intDefault, 23374016);
    EXPECT_EQ(common::ConfigKeyTable::Get().Find("Unknown"), nullptr);
}

TEST_F(SettingsStoreTest, MissingFileIsCreatedWithTheDefaults) {
    EXPECT_EQ(common::SettingsFilePath(), m_Home.SettingsFile());
    EXPECT_FALSE(common::ConfigFileExists());
    // The 1 says that no file was found, not that one was written: MissingFolderWritesNothing gets
    // 1 as well and ends with nothing on disk.
    EXPECT_EQ(common::InitConfigFile(), 1);
    EXPECT_TRUE(common::ConfigFileExists());

    const std::pair<const char*, const char*> expected[] = {
        {"TransferType", "1"},
        {"Printf", "0"},
        {"LogFile", "1"},
        {"LogFilePath", "C:\\Kestrune\\Log"},
        {"Loader", "0"},
        {"Name", ""},
        {"Addr", "23374016"},
        {"AddrEx", "0"},
        {"serial", ""},
        {"usbRxTimeoutComp", "50"},
        {"wifiRxTimeoutComp", "100"},
        {"btRxTimeoutComp", "100"},
        {"commTxTimeoutComp", "500"},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(FileValue(key), value) << key;
    // Thirteen equals signs mean thirteen stored lines, so nothing beyond the expected keys was
    // written. The count works because no default value holds an equals sign.
    const std::string text = m_Home.ReadSettings();
    EXPECT_EQ(std::count(text.begin(), text.end(), '='), 13);

    GlobalPara para;
    EXPECT_EQ(common::LoadGlobalPara(para), 0);
    EXPECT_EQ(para.TransferType, 1);
    EXPECT_EQ(para.Printf, 0);
    EXPECT_EQ(para.LogFile, 1);
    EXPECT_EQ(para.LogFilePath, "C:\\Kestrune\\Log");
    EXPECT_EQ(para.Loader, 0);
    EXPECT_EQ(para.Name, "");
    EXPECT_EQ(para.Addr, 23374016u);
    EXPECT_EQ(para.AddrEx, 0u);
    EXPECT_EQ(para.serial, "");
    EXPECT_EQ(para.usbRxTimeoutComp, 50);
    EXPECT_EQ(para.wifiRxTimeoutComp, 100);
    EXPECT_EQ(para.btRxTimeoutComp, 100);
    EXPECT_EQ(para.commTxTimeoutComp, 500);

    EXPECT_EQ(common::InitConfigFile(), 0);
    EXPECT_EQ(m_Home.ReadSettings(), text);
}

// The twelve keys that the file lacks must read as not stored, so Printf gives -1 here although a
// created file would give 0. The file's bytes stay as they were.
TEST_F(SettingsStoreTest, ExistingFileIsNeverCompleted) {
    const std::string text = "[Settings]\nTransferType=0\n";
    m_Home.WriteSettings(text);
    EXPECT_EQ(common::InitConfigFile(), 0);
    GlobalPara para;
    common::LoadGlobalPara(para);
    EXPECT_EQ(para.TransferType, 0);
    EXPECT_EQ(para.Printf, -1);
    EXPECT_EQ(para.LogFile, -1);
    EXPECT_EQ(para.Loader, -1);
    EXPECT_EQ(para.Addr, 0xFFFFFFFFu);
    EXPECT_EQ(para.AddrEx, 0xFFFFFFFFu);
    EXPECT_EQ(para.usbRxTimeoutComp, 50);
    EXPECT_EQ(para.wifiRxTimeoutComp, 100);
    EXPECT_EQ(para.btRxTimeoutComp, 100);
    EXPECT_EQ(para.commTxTimeoutComp, 500);
    EXPECT_EQ(para.LogFilePath, "");
    EXPECT_EQ(para.Name, "");
    EXPECT_EQ(para.serial, "");
    EXPECT_EQ(m_Home.ReadSettings(), text);
}

// A key with nothing after its equals sign falls back as if it were missing, while a stored 0 is a
// real value: usbRxTimeoutComp becomes 50, but wifiRxTimeoutComp stays 0 and does not become 100.
TEST_F(SettingsStoreTest, EmptyValueCountsAsAbsent) {
    m_Home.WriteSettings("[Settings]\nusbRxTimeoutComp=\nPrintf=\nName=\nwifiRxTimeoutComp=0\n");
    EXPECT_FALSE(common::HasConfigKey("usbRxTimeoutComp"));
    EXPECT_TRUE(common::HasConfigKey("wifiRxTimeoutComp"));
    // The 5 passed in does not come back for an empty value; the caller gets -1.
    EXPECT_EQ(common::ReadConfigInt("Printf", 5), -1);
    GlobalPara para;
    common::LoadGlobalPara(para);
    EXPECT_EQ(para.usbRxTimeoutComp, 50);
    EXPECT_EQ(para.wifiRxTimeoutComp, 0);
    EXPECT_EQ(para.Printf, -1);
    EXPECT_EQ(para.Name, "");
}

// Texts are cut without an error: 200 and 130 characters both arrive as 127, from the single read
// as well as from the load.
TEST_F(SettingsStoreTest, LongTextArrivesCut) {
    m_Home.WriteSettings("[Settings]\nName=" + std::string(200, 'n') + "\nserial=" + std::string(130, 's') +
                         "\n");
    EXPECT_EQ(common::ReadConfigString("Name"), std::string(127, 'n'));
    GlobalPara para;
    common::LoadGlobalPara(para);
    EXPECT_EQ(para.Name, std::string(127, 'n'));
    EXPECT_EQ(para.serial, std::string(127, 's'));
}

TEST_F(SettingsStoreTest, IntegersAreWrittenUnsigned) {
    m_Home.WriteSettings("[Settings]\n");
    // -1 is stored as the unsigned number with the same 32 bits, 2^32 - 1 = 4294967295, and
    // reading turns it back into -1. By its value alone it cannot be told from a missing key.
    EXPECT_EQ(common::WriteConfigInt("Printf", -1), 0);
    EXPECT_EQ(FileValue("Printf"), "4294967295");
    EXPECT_EQ(common::ReadConfigInt("Printf", 0), -1);
    EXPECT_EQ(common::WriteConfigInt("Addr", static_cast<int32_t>(0xC0A86401u)), 0);
    EXPECT_EQ(FileValue("Addr"), "3232261121");
    // An empty text leaves the key in the file with nothing after it.
    EXPECT_EQ(common::WriteConfigString("Name", ""), 0);
    EXPECT_EQ(FileValue("Name"), "");
}

TEST_F(SettingsStoreTest, SavedRecordReadsBack) {
    ASSERT_EQ(common::InitConfigFile(), 1);
    GlobalPara saved;
    saved.TransferType = 4;
    saved.Printf = 1;
    saved.LogFile = 0;
    saved.LogFilePath = "C:\\Kestrune\\Log\\mine";
    saved.Loader = 1;
    // The two escaped bytes form one UTF-8 character, so the round trip also covers bytes outside
    // ASCII and spaces inside a text.
    saved.Name = "Box \xC3\xA9 1";
    saved.Addr = 0xA1B2C3D4u;
    saved.AddrEx = 0x0000E5F6u;
    saved.serial = "/dev/ttyUSB0";
    saved.usbRxTimeoutComp = 1;  // not written
    common::SaveGlobalPara(saved);

    GlobalPara loaded;
    common::LoadGlobalPara(loaded);
    EXPECT_EQ(loaded.TransferType, 4);
    EXPECT_EQ(loaded.Printf, 1);
    EXPECT_EQ(loaded.LogFile, 0);
    EXPECT_EQ(loaded.LogFilePath, saved.LogFilePath);
    EXPECT_EQ(loaded.Loader, 1);
    EXPECT_EQ(loaded.Name, saved.Name);
    EXPECT_EQ(loaded.Addr, 0xA1B2C3D4u);
    EXPECT_EQ(loaded.AddrEx, 0x0000E5F6u);
    EXPECT_EQ(loaded.serial, "/dev/ttyUSB0");
    // This 50 was stored by InitConfigFile; the save left it alone, so the 1 set above is lost.
    EXPECT_EQ(loaded.usbRxTimeoutComp, 50);
    // The top bit of 0xA1B2C3D4 is set, so a signed number would show a minus sign in the file.
    EXPECT_EQ(FileValue("Addr"), "2712847316");
}

TEST_F(SettingsStoreTest, MissingFolderWritesNothing) {
    fs::create_directories(m_Home.DataRoot());  // an installed root whose config folder is gone
    EXPECT_EQ(common::InitConfigFile(), 1);
    EXPECT_FALSE(fs::exists(m_Home.DataRoot() / "config"));
    // A write does not create the folder; it reports -1 and leaves the disk alone.
    EXPECT_EQ(common::WriteConfigInt("Loader", 1), -1);
    EXPECT_EQ(common::WriteConfigString("Name", "x"), -1);
    EXPECT_EQ(common::ReadConfigInt("Loader", 0), -1);
    GlobalPara para;
    // The load gives 0 with and without a file, so its result does not tell a caller whether
    // anything was read; the fields do.
    EXPECT_EQ(common::LoadGlobalPara(para), 0);
    ExpectNothingStored(para);
    EXPECT_FALSE(fs::exists(m_Home.DataRoot() / "config"));
}

TEST_F(SettingsStoreTest, FolderInPlaceOfTheFileCountsAsMissing) {
    // Makes a directory with the settings file's own name. A check for mere existence would take
    // it for the file, and InitConfigFile would give 0.
    fs::create_directories(m_Home.SettingsFile());
    EXPECT_FALSE(common::ConfigFileExists());
    EXPECT_EQ(common::InitConfigFile(), 1);
    EXPECT_EQ(common::WriteConfigInt("Loader", 1), -1);
    GlobalPara para;
    common::LoadGlobalPara(para);
    ExpectNothingStored(para);
    EXPECT_TRUE(fs::is_directory(m_Home.SettingsFile()));
}

// Integers are read up to the first character that does not fit: "abc" gives 0, "  7x" gives 7.
// Unlike an empty value, such text counts as stored. 4294967295 becomes -1 in 32 signed bits, so
// the timeout falls back to 500.
TEST_F(SettingsStoreTest, GarbageValuesReadAsTheLeadingIntegerAndSurviveWrites) {
    const std::string text =
        "; edited by hand\n[Settings]\nTransferType=abc\nPrintf=  7x\nAddr=-1\nLoader=0\n"
        "commTxTimeoutComp=4294967295\n[Other]\nLoader=9\n";
    m_Home.WriteSettings(text);
    GlobalPara para;
    common::LoadGlobalPara(para);
    EXPECT_EQ(para.TransferType, 0);
    EXPECT_EQ(para.Printf, 7);
    EXPECT_EQ(para.Addr, 0xFFFFFFFFu);
    EXPECT_EQ(para.commTxTimeoutComp, 500);  // the stored -1 is no compensation either
    EXPECT_EQ(m_Home.ReadSettings(), text);

    EXPECT_EQ(common::WriteConfigInt("Loader", 1), 0);
    std::string expected = text;
    // The search meets the Loader of [Settings] first. Only those eight characters may change; the
    // comment line, the odd values and Loader=9 under [Other] stay byte for byte.
    expected.replace(expected.find("Loader=0"), 8, "Loader=1");
    EXPECT_EQ(m_Home.ReadSettings(), expected);
}

// Loads see every change of the file at once: a rewrite in place of the same
// size, right after a load or long after it, and a replacement of the file.
TEST_F(SettingsStoreTest, LoadSeesEveryChangeOfTheFile) {
    GlobalPara para;
    m_Home.WriteSettings("[Settings]\ncommTxTimeoutComp=500\n");
    common::LoadGlobalPara(para);
    EXPECT_EQ(para.commTxTimeoutComp, 500);
    // 400 is as long as 500, so the file keeps its size, and the write follows the load directly.
    // A store that compared sizes alone would still give 500.
    m_Home.WriteSettings("[Settings]\ncommTxTimeoutComp=400\n");
    common::LoadGlobalPara(para);
    EXPECT_EQ(para.commTxTimeoutComp, 400);

    // A file that has settled is kept between loads; a change still counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    common::LoadGlobalPara(para);
    common::LoadGlobalPara(para);
    EXPECT_EQ(para.commTxTimeoutComp, 400);
    m_Home.WriteSettings("[Settings]\ncommTxTimeoutComp=300\n");
    common::LoadGlobalPara(para);
    EXPECT_EQ(para.commTxTimeoutComp, 300);
    // The store's own write must also show in the next load, where a kept reading would still say
    // 300.
    EXPECT_EQ(common::WriteConfigInt("commTxTimeoutComp", 7), 0);
    common::LoadGlobalPara(para);
    EXPECT_EQ(para.commTxTimeoutComp, 7);
    // Removing the file counts as a change too: the 7 may not survive, and the timeout returns to
    // 500.
    fs::remove(m_Home.SettingsFile());
    common::LoadGlobalPara(para);
    ExpectNothingStored(para);
}

// A kept reading belongs to its file: when the environment names another
// data root, the next load reads that root's file, settled or not.
TEST_F(SettingsStoreTest, LoadFollowsTheDataRootTheEnvironmentNames) {
    GlobalPara para;
    m_Home.WriteSettings("[Settings]\ncommTxTimeoutComp=500\n");
    const fs::path otherRoot = m_Home.Base() / "other";
    fs::create_directories(otherRoot / "config");
    {
        // The inner block closes the stream, so the text has left its buffer before the pause and
        // the loads.
        std::ofstream other(otherRoot / "config" / "paramsConfig.ini");
        other << "[Settings]\ncommTxTimeoutComp=200\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    common::LoadGlobalPara(para);
    common::LoadGlobalPara(para);
    EXPECT_EQ(para.commTxTimeoutComp, 500);

    // Taken before the variable changes, so that the first root can be named again below.
    const std::string home = m_Home.DataRoot().string();
    ::setenv("KESTRUNE_HOME", otherRoot.c_str(), 1);
    common::LoadGlobalPara(para);
    EXPECT_EQ(para.commTxTimeoutComp, 200);
    ::setenv("KESTRUNE_HOME", home.c_str(), 1);
    common::LoadGlobalPara(para);
    EXPECT_EQ(para.commTxTimeoutComp, 500);
}

// How often the file was opened since the watch began, as the kernel tells
// it (inotify): a load that keeps its reading opens nothing.
class OpenCounter {
public:
    // IN_NONBLOCK lets Take stop at an empty queue instead of waiting for an event. The watch
    // needs an existing file and follows that file, not its name, so opens of a later replacement
    // would not count.
    explicit OpenCounter(const fs::path& file) : m_Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(::inotify_add_watch(m_Fd, file.c_str(), IN_OPEN), 0) << file;
    }
    ~OpenCounter() { ::close(m_Fd); }
    // The opens since the last call.
    int Take() {
        int opens = 0;
        // The cast below needs a buffer aligned for inotify_event.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_Fd, buffer, sizeof buffer);
            // An empty queue makes the read fail, which ends the count; any other error ends it
            // too.
            if (n <= 0)
                return opens;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The kernel can queue events nobody asked for, such as IN_IGNORED, so the open
                // bit is tested.
                if ((event->mask & IN_OPEN) != 0)
                    ++opens;
                // Records differ in length: len bytes of name may follow the fixed part, and a
                // step without them would land inside a record.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_Fd;
};

// A settings file far beyond any real one (a line of 8 MB) is not read: the
// load gives what an absent file gives and says so once, and later loads of
// the unchanged file keep that reading without opening it again.
TEST_F(SettingsStoreTest, OversizedFileIsRefusedAndTheRefusalKept) {
    // TransferType stands before the long line, so a reader that stopped at the limit and used the
    // beginning would give 0 where -1 is expected.
    m_Home.WriteSettings("[Settings]\nTransferType=0\nName=" + std::string(8 << 20, 'n') + "\n");
    // Only a reading of a file that has settled is kept (see LoadSeesEveryChangeOfTheFile).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    OpenCounter opens(m_Home.SettingsFile());
    testing::internal::CaptureStderr();
    GlobalPara para;
    common::LoadGlobalPara(para);
    ExpectNothingStored(para);
    // This also proves that the watch works, without which the 0 below would mean nothing. Take
    // empties the queue, so the later count starts anew.
    EXPECT_GT(opens.Take(), 0);
    for (int n = 0; n < 5; ++n) {
        GlobalPara again;
        common::LoadGlobalPara(again);
        ExpectNothingStored(again);
    }
    EXPECT_EQ(opens.Take(), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    // The capture spans all six loads, so equality with one line proves that the repeats were
    // silent.
    EXPECT_EQ(said, "INI file " + m_Home.SettingsFile().string() + " not read: larger than 262144 bytes\n");
}

}  // namespace
