// Loading and unloading libPelloran32_5.0.so the way a diagnostic application
// does, alone and together with libPelloran32.so.
#include <dirent.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <vector>

#include "common/SettingsStore.h"
#include "platform/KeyValueStore.h"
#include "tests/Pelloran32_5.0/DeviceTestSupport.h"
#include "tests/support/Api0500.h"
#include "tests/support/DynamicSymbols.h"
#include "tests/support/FifoAtFirstOpen.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/LogReader.h"
#include "tests/support/TestHome.h"

namespace {

using testsupport::LoadedLibrary;
using testsupport::TestHome;
using Lines = std::vector<std::string>;

// LoaderMark reads this key and CreateLoaderKey makes it, so both have to use the same string.
constexpr const char* kLoaderKey = "Software\\OstragoTool 3.0";

// The whole log of one load and unload, in order and without time stamps. Tests compare it as a
// complete list, so one extra, missing or swapped line fails them.
const Lines kLoadAndUnloadLines = {
    "Load Vantrel",
    "DllVersion :V01.00 by 2025-2-11 APIVersion :05.00",
    "Unload Dll!",
    "~ Vantrel",
};

// "[2024-12-10_09-46-05-123456]  <message>": this library's lines carry no
// source header.
Lines MessagesOf(const Lines& lines) {
    // The two spaces after the bracket belong to the match, so the suffix starts at the message
    // itself: "[2024-12-10_09-46-05-123456]  Unload Dll!" becomes "Unload Dll!".
    static const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{6}\]  )");
    Lines out;
    for (const auto& line : lines) {
        std::smatch m;
        // A line without a stamp is kept and marked rather than dropped, so the comparison with
        // the expected lines fails and shows it.
        out.push_back(std::regex_search(line, m, stamp) ? std::string(m.suffix()) : "<no stamp> " + line);
    }
    return out;
}

// The log files of this library directly in `folder` (the 04.04 library
// writes into its "rotate_log" subfolder).
std::vector<std::filesystem::path> LogFilesIn(const std::filesystem::path& folder) {
    static const std::regex name(R"(J2534_LOG_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{6}\.txt)");
    std::vector<std::filesystem::path> files;
    for (const auto& file : testsupport::FilesUnder(folder)) {
        // Path comparison goes by spelling, so `folder` must be written as the parent of the found
        // files is, without a trailing slash. The name has to match in full, not just in part.
        if (file.parent_path() == folder && std::regex_match(file.filename().string(), name))
            files.push_back(file);
    }
    return files;
}

// For logs written with the built-in key; a test that sets LogScrambleKey reads its log with that
// key instead.
Lines Log(const std::filesystem::path& file) {
    return MessagesOf(testsupport::ReadScrambledLog(file, testsupport::kDefaultLogKey));
}

// An absent mark comes back as nullopt, which the tests tell apart from a mark that holds 0.
std::optional<int32_t> LoaderMark() {
    return platform::ReadRegistryInt(kLoaderKey, "Loader");
}

// The per-user key as an installation leaves it: present, without the mark.
void CreateLoaderKey() {
    // Creating directories that already exist is no error, so this works on a fresh home and on a
    // used one.
    std::filesystem::create_directories(platform::RegistryFilePath().parent_path());
    ASSERT_TRUE(platform::WriteRegistryInt(kLoaderKey, "Installed", 1));
}

TEST(Library50Load, EmptyDataRootGetsDefaultSettingsAndScrambledLogButNoLoaderKey) {
    TestHome home;
    ASSERT_FALSE(std::filesystem::exists(home.DataRoot()));
    {
        // The inner block ends the library's life before the log is examined; the settings are
        // read while it is still loaded.
        LoadedLibrary lib(PELLORAN32_5_0_LIBRARY_PATH);
        const std::string settings = home.ReadSettings();
        for (const char* line :
             {"TransferType=1", "Printf=0", "LogFile=1", "LogFilePath=C:\\Kestrune\\Log", "Loader=0",
              "Name=", "Addr=23374016", "AddrEx=0", "serial=", "usbRxTimeoutComp=50", "wifiRxTimeoutComp=100",
              "btRxTimeoutComp=100", "commTxTimeoutComp=500"}) {
            // The added newline pins the end of the value: "Name=" is found only when nothing
            // follows it, and "Printf=0" does not accept "Printf=01".
            EXPECT_NE(settings.find(std::string(line) + "\n"), std::string::npos) << line << " in\n"
                                                                                  << settings;
        }
        EXPECT_EQ(settings.find("LogScrambleKey"), std::string::npos);
        // The per-user key is not there, and loading never creates it.
        EXPECT_EQ(LoaderMark(), std::nullopt);
    }
    EXPECT_EQ(LoaderMark(), std::nullopt);
    // The settings file's own "Loader" belongs to the 04.04 library.
    EXPECT_EQ(common::ReadConfigInt("Loader", 0), 0);

    // Read after the block has closed, because the last two expected lines are written during the
    // unload.
    const auto files = LogFilesIn(home.LogFolder());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Log(files[0]), kLoadAndUnloadLines);
}

TEST(Library50Load, ConsoleCopyGoesToStandardErrorOnly) {
    TestHome home;
    home.WriteSettings("[Settings]\nTransferType=1\nPrintf=1\nLogFile=0\n");
    // Both captures start before the load, since the first expected lines are written while the
    // library loads.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    { LoadedLibrary lib(PELLORAN32_5_0_LIBRARY_PATH); }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    Lines lines;
    // Each console line ends with a space and a newline, and the step of 2 skips both. In "A \nB
    // \n" the first end is 1, the next start is 3, and the lines are "A" and "B".
    for (std::size_t start = 0, end; (end = err.find(" \n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(err.substr(start, end - start));
    }
    EXPECT_EQ(MessagesOf(lines), kLoadAndUnloadLines) << err;
    EXPECT_TRUE(LogFilesIn(home.LogFolder()).empty());
}

TEST(Library50Load, LogScrambleKeySettingReplacesTheBuiltInKey) {
    TestHome home;
    const std::string key = "0123456789abcdefghij";
    home.WriteSettings(
        "[Settings]\nTransferType=1\nPrintf=0\nLogFile=1\nLogFilePath=C:\\Kestrune\\Log\n"
        "LogScrambleKey=" +
        key + "\n");
    { LoadedLibrary lib(PELLORAN32_5_0_LIBRARY_PATH); }
    const auto files = LogFilesIn(home.LogFolder());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(MessagesOf(testsupport::ReadScrambledLog(files[0], key)), kLoadAndUnloadLines);
}

TEST(Library50Load, LogFolderComesFromTheSettingAndAnUnwritableOneLeavesTheLogOut) {
    TestHome home;
    const auto custom = home.Base() / "logs";
    const auto plainFile = home.Base() / "not-a-folder";
    // A plain file where the log folder should be: no directory can be created at that path,
    // whatever rights the test runs with.
    testsupport::WriteFileText(plainFile, "x");
    struct Case {
        std::string setting;
        std::filesystem::path folder;  // empty: no log file anywhere
    } cases[] = {
        {"LogFilePath=" + custom.string(), custom},
        // An empty setting keeps the log in the data root, not in "/".
        {"LogFilePath=", home.LogFolder()},
        {"LogFilePath=" + plainFile.string(), {}},
    };
    // Loading does not create the key, so it has to be there first for the mark to be set.
    CreateLoaderKey();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        // Both possible folders are cleared for each case, so the count of one file below cannot
        // include a log of the case before.
        std::filesystem::remove_all(custom);
        std::filesystem::remove_all(home.LogFolder());
        home.WriteSettings("[Settings]\nTransferType=1\nPrintf=0\nLogFile=1\n" + c.setting + "\n");
        { LoadedLibrary lib(PELLORAN32_5_0_LIBRARY_PATH); }
        // The library is already unloaded here: the mark stays at 1 after the unload.
        EXPECT_EQ(LoaderMark(), 1);
        if (c.folder.empty()) {
            // Looks in the data root as well, so a log that fell back to there would be noticed.
            EXPECT_TRUE(testsupport::FilesUnder(home.DataRoot() / "log").empty());
            continue;
        }
        const auto files = LogFilesIn(c.folder);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(Log(files[0]), kLoadAndUnloadLines);
    }
}

// A FIFO in the log file's place (made as the library opens the file: its
// name holds the time of the load) is neither waited on nor written to, not
// even once a reader is there; the library says so once and works on.
TEST(Library50Load, FifoInPlaceOfTheLogFileIsNeitherWaitedOnNorWrittenTo) {
    TestHome home;
    home.WriteSettings("[Settings]\nTransferType=1\nAddr=16777343\nPrintf=0\nLogFile=1\n");
    // The simulated box must be running before the calls below try to open it.
    devicetest::Box box;
    ASSERT_TRUE(box.Start());
    testsupport::ExpectFifoAtTheLogFileNeitherWaitedOnNorWrittenTo(
        PELLORAN32_5_0_LIBRARY_PATH, home.LogFolder(), [](const LoadedLibrary& lib) {
            const api0500::Api api(lib);
            unsigned long id = 0;
            char fw[80] = {}, dll[80] = {}, version[80] = {};
            // A braced list is evaluated from left to right, so Open fills `id` before ReadVersion
            // and Close use it. With parentheses, as in a function call, that order would not be
            // guaranteed.
            return std::vector<long>{api.Open("J2534-1:Brackwell #1", &id),
                                     api.ReadVersion(id, fw, dll, version), api.Close(id)};
        });
}

// The directory iterator holds a descriptor of its own while it counts. It is in every result
// alike, so two counts can be compared but one is not exact by itself.
std::size_t OpenFileCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// dlclose really unloads: each load starts afresh and leaves no file open.
TEST(Library50Load, LoadAndUnloadAgainInOneProcess) {
    TestHome home;
    CreateLoaderKey();
    { LoadedLibrary lib(PELLORAN32_5_0_LIBRARY_PATH); }
    // Counted after a first full load and unload, so that whatever the process opens once and
    // keeps is in both counts.
    const std::size_t openFiles = OpenFileCount();
    for (int i = 0; i < 3; ++i) {
        LoadedLibrary lib(PELLORAN32_5_0_LIBRARY_PATH);
        EXPECT_EQ(LoaderMark(), 1);
    }
    EXPECT_EQ(OpenFileCount(), openFiles);
    const auto files = LogFilesIn(home.LogFolder());
    // One file from the load before the loop and three from the loop.
    ASSERT_EQ(files.size(), 4u);
    for (const auto& file : files)
        EXPECT_EQ(Log(file), kLoadAndUnloadLines) << file;
}

TEST(Library50Load, UnloadUnmapsTheLibrary) {
    TestHome home;
    {
        LoadedLibrary lib(PELLORAN32_5_0_LIBRARY_PATH);
        EXPECT_TRUE(testsupport::IsMapped(PELLORAN32_5_0_LIBRARY_PATH));
    }
    // A dlclose that succeeds can still leave a library mapped, for instance when it has unique
    // symbols or another reference to it remains, so the mapping itself is checked.
    EXPECT_FALSE(testsupport::IsMapped(PELLORAN32_5_0_LIBRARY_PATH));
}

// The dynamic symbol table holds only the library's exports: the 19 J2534
// 05.00 functions and PassThruFirmwareUpdate, nothing of its internals.
TEST(Library50Load, DynamicSymbolTableHoldsOnlyTheExports) {
    const std::set<std::string> exports = {
        "PassThruScanForDevices",
        "PassThruGetNextDevice",
        "PassThruOpen",
        "PassThruClose",
        "PassThruConnect",
        "PassThruDisconnect",
        "PassThruLogicalConnect",
        "PassThruLogicalDisconnect",
        "PassThruSelect",
        "PassThruReadMsgs",
        "PassThruQueueMsgs",
        "PassThruStartPeriodicMsg",
        "PassThruStopPeriodicMsg",
        "PassThruStartMsgFilter",
        "PassThruStopMsgFilter",
        "PassThruSetProgrammingVoltage",
        "PassThruReadVersion",
        "PassThruGetLastError",
        "PassThruIoctl",
        "PassThruFirmwareUpdate",
    };
    // Each symbol found must be in the set, so a newly exported function has to be added there
    // too.
    for (const std::string& name : testsupport::DefinedDynamicSymbols(PELLORAN32_5_0_LIBRARY_PATH))
        EXPECT_TRUE(exports.count(name)) << name << " is exported";
}

// A host that exits with the library still loaded: the unload runs after the
// process's static destructors and must still write its lines cleanly.
TEST(Library50Load, ProcessExitWithTheLibraryLoadedUnloadsCleanly) {
    TestHome home;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Opened directly and never closed, which leaves the unload to the exit of the process.
        if (::dlopen(PELLORAN32_5_0_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL) == nullptr)
            ::_exit(91);
        // Runs the exit handlers and static destructors but does not unwind the stack: `home` is
        // not destroyed in the child, and the child never returns into the test runner.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // False when a signal ended the child, as a crash during the unload would.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto files = LogFilesIn(home.LogFolder());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Log(files[0]), kLoadAndUnloadLines);
}

// A diagnostic application may load both libraries: each keeps its settings
// marks, its logger and its log file to itself.
TEST(BothLibraries, LoadAndUnloadTogetherInEitherOrder) {
    // All four combinations of load order and unload order.
    struct Case {
        bool olderFirst;
        bool olderUnloadedFirst;
    } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "04.04 loaded first " << c.olderFirst << ", unloaded first " << c.olderUnloadedFirst);
        TestHome home;
        CreateLoaderKey();
        {
            std::unique_ptr<LoadedLibrary> older, newer;
            if (c.olderFirst)
                older = std::make_unique<LoadedLibrary>(PELLORAN32_LIBRARY_PATH);
            newer = std::make_unique<LoadedLibrary>(PELLORAN32_5_0_LIBRARY_PATH);
            if (!c.olderFirst)
                older = std::make_unique<LoadedLibrary>(PELLORAN32_LIBRARY_PATH);
            // The two marks are separate: this one is in the settings file and goes back to 0 once
            // both are unloaded, while the one in the per-user key stays at 1.
            EXPECT_EQ(common::ReadConfigInt("Loader", 0), 1);
            EXPECT_EQ(LoaderMark(), 1);
            // Neither library put a logger into the host's spdlog registry.
            EXPECT_EQ(spdlog::get("rotate_log"), nullptr);
            if (c.olderUnloadedFirst)
                older.reset();
            newer.reset();
            // Does nothing when the older library was already reset above, so these lines serve
            // both unload orders.
            older.reset();
        }
        EXPECT_EQ(common::ReadConfigInt("Loader", 0), 0);
        EXPECT_EQ(LoaderMark(), 1);

        const auto newerFiles = LogFilesIn(home.LogFolder());
        ASSERT_EQ(newerFiles.size(), 1u);
        EXPECT_EQ(Log(newerFiles[0]), kLoadAndUnloadLines);

        const auto olderFiles = LogFilesIn(home.LogFolder() / "rotate_log");
        ASSERT_EQ(olderFiles.size(), 1u);
        const Lines olderLines = Log(olderFiles[0]);
        ASSERT_FALSE(olderLines.empty());
        // Searches for part of a line, as the older library's lines may hold more than the
        // message.
        const auto holds = [&](const char* text) {
            return std::any_of(olderLines.begin(), olderLines.end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
        };
        EXPECT_TRUE(holds("Current Version is V1.16--- by---2024-12-10"));
        EXPECT_TRUE(holds("-- ~Vantrel() --finish"));
        // No line of the newer library may have ended up in the older one's log; the exact
        // comparison of the newer log above covers the other direction.
        for (const auto& line : olderLines) {
            for (const auto& newerLine : kLoadAndUnloadLines)
                EXPECT_NE(line, newerLine);
        }
    }
}

}  // namespace
