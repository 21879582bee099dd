// Loading and unloading libPelloran32.so the way a diagnostic application
// does, in an empty data root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <vector>

#include "common/SettingsStore.h"
#include "tests/support/Api0404.h"
#include "tests/support/DynamicSymbols.h"
#include "tests/support/FifoAtFirstOpen.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/LogReader.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"

namespace {

using testsupport::LoadedLibrary;
using testsupport::TestHome;

std::filesystem::path RotatingLogFolder(const TestHome& home) {
    return home.LogFolder() / "rotate_log";
}

// "[2024-12-10_09-46-05-123456]  <body>"
std::string BodyOf(const std::string& line) {
    // A line without the stamp comes back marked instead of failing here, so the comparison in the
    // calling test fails and prints the offending line. The pattern is static because building a
    // regex is costly and this runs once per log line.
    static const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{6}\]  )");
    std::smatch m;
    if (!std::regex_search(line, m, stamp))
        return "<no stamp> " + line;
    // The suffix is a pair of iterators into `line`; the conversion to the return type copies the
    // text out while `line` is still alive.
    return m.suffix();
}

// Bodies without the "file line: " prefix.
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    // For example "Vantrel.cpp 42: DLL_PROCESS_DETACH" becomes "DLL_PROCESS_DETACH". Dropping the
    // line number keeps the expected texts valid when code moves within its source file.
    static const std::regex prefix(R"(^[A-Za-z0-9_.]+ \d+: )");
    for (const auto& line : lines) {
        std::string body = BodyOf(line);
        std::smatch m;
        // The copy into a std::string is needed because `m` points into `body`, which ends with
        // this round of the loop.
        out.push_back(std::regex_search(body, m, prefix) ? std::string(m.suffix()) : "<no prefix> " + body);
    }
    return out;
}

// The inner block bounds the library's life: the settings and "Loader" 1 are read while it is
// loaded, "Loader" 0 and the log after the unload, when the detach lines have been written too.
TEST(LibraryLoad, EmptyDataRootGetsDefaultSettingsLoaderFlagAndScrambledLog) {
    TestHome home;
    ASSERT_FALSE(std::filesystem::exists(home.DataRoot()));
    {
        LoadedLibrary lib(PELLORAN32_LIBRARY_PATH);
        const std::string settings = home.ReadSettings();
        for (const char* line : {"TransferType=1", "Printf=0", "LogFile=1", "LogFilePath=C:\\Kestrune\\Log",
                                 "Name=", "Addr=23374016", "AddrEx=0", "serial=", "usbRxTimeoutComp=50",
                                 "wifiRxTimeoutComp=100", "btRxTimeoutComp=100", "commTxTimeoutComp=500"}) {
            // The line feed added to the search text pins the end of the value: "Name=" and
            // "serial=" must be empty, and "AddrEx=0" does not match a longer number. The order of
            // the settings is left open.
            EXPECT_NE(settings.find(std::string(line) + "\n"), std::string::npos) << line << " in\n"
                                                                                  << settings;
        }
        // The default file does not mention this optional setting, which is why the log below is
        // read with the built-in key.
        EXPECT_EQ(settings.find("LogScrambleKey"), std::string::npos);
        EXPECT_EQ(common::ReadConfigInt("Loader", 0), 1);
    }
    EXPECT_EQ(common::ReadConfigInt("Loader", 0), 0);

    const auto files = testsupport::FilesUnder(RotatingLogFolder(home));
    ASSERT_EQ(files.size(), 1u);
    // regex_match takes the whole name, so anything before or after the pattern fails. The name
    // ends in a time with six fractional digits, which keeps the files of successive loads apart.
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(R"(J2534_LOG_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{6}\.txt)")));
    const auto lines = testsupport::ReadScrambledLog(files[0], testsupport::kDefaultLogKey);
    // The list is compared whole and in order, so an added, missing or moved log line fails the
    // test. The address is the default setting in hexadecimal: 23374016 is 0x164a8c0. The two
    // address messages carry a line feed of their own, which stays in the body.
    const std::vector<std::string> expected = {
        "Current Version is V1.16--- by---2024-12-10",
        "Address=164a8c0\n",
        "AddressEx=0\n",
        "-- Vantrel() -- 0",
        "DLL_PROCESS_DETACH",
        "-- ~Vantrel() --",
        "-- ~Vantrel() --finish",
    };
    EXPECT_EQ(Messages(lines), expected);
    // Lines name their source file without its folder.
    EXPECT_EQ(BodyOf(lines[0]).rfind("Vantrel.cpp ", 0), 0u) << lines[0];
}

// The test reads the log with the configured key alone: had the library kept its built-in key, the
// first message would not come out as the version line.
TEST(LibraryLoad, LogScrambleKeySettingReplacesTheBuiltInKey) {
    TestHome home;
    // Exactly 20 characters, the one length the library accepts; any other is refused, as the next
    // test shows.
    const std::string key = "0123456789abcdefghij";
    home.WriteSettings("[Settings]\nTransferType=1\nLogFile=1\nPrintf=0\nLogScrambleKey=" + key + "\n");
    { LoadedLibrary lib(PELLORAN32_LIBRARY_PATH); }
    const auto lines = testsupport::ReadScrambledLogs(RotatingLogFolder(home), key);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Messages(lines).front(), "Current Version is V1.16--- by---2024-12-10");
}

TEST(LibraryLoad, LogScrambleKeyOfWrongLengthIsIgnoredWithALogLine) {
    TestHome home;
    home.WriteSettings("[Settings]\nTransferType=1\nLogFile=1\nPrintf=0\nLogScrambleKey=tooshort\n");
    { LoadedLibrary lib(PELLORAN32_LIBRARY_PATH); }
    // Reading with the default key also proves the fallback: after refusing the 8-character key
    // the library scrambles with its built-in one. The refusal is logged ahead of the version
    // line, so the order of the two messages matters.
    const auto messages =
        Messages(testsupport::ReadScrambledLogs(RotatingLogFolder(home), testsupport::kDefaultLogKey));
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "LogScrambleKey ignored: a key must hold 20 characters");
    EXPECT_EQ(messages[1], "Current Version is V1.16--- by---2024-12-10");
    // The refused key itself never reaches the log.
    for (const auto& m : messages)
        EXPECT_EQ(m.find("tooshort"), std::string::npos);
}

TEST(LibraryLoad, LogFileOffWritesNoLogFile) {
    TestHome home;
    home.WriteSettings("[Settings]\nTransferType=1\nLogFile=0\nPrintf=0\n");
    { LoadedLibrary lib(PELLORAN32_LIBRARY_PATH); }
    EXPECT_TRUE(testsupport::FilesUnder(RotatingLogFolder(home)).empty());
    EXPECT_EQ(common::ReadConfigInt("Loader", 0), 0);
}

// The whole file is compared, so the unreadable line and the non-numeric address must survive as
// they are and no default may be added. "Loader" is appended once at the end; the unload changes
// the value in place and adds no second line.
TEST(LibraryLoad, ExistingSettingsFileIsNotCompletedOnlyLoaderChanges) {
    TestHome home;
    home.WriteSettings("[Settings]\nTransferType=0\ngarbage line\nAddr=abc\n");
    { LoadedLibrary lib(PELLORAN32_LIBRARY_PATH); }
    EXPECT_EQ(home.ReadSettings(), "[Settings]\nTransferType=0\ngarbage line\nAddr=abc\nLoader=0\n");
}

// The count includes the descriptor that the directory iterator itself holds open while listing.
// That is one extra in every call, so two counts can still be compared with each other.
std::size_t OpenFiles() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Each load opens a log file and each unload releases it again.
TEST(LibraryLoad, UnloadAndReloadInOneProcess) {
    TestHome home;
    // Counted after the test home exists and before the first load, so only descriptors the
    // library leaves behind can make a difference. One leaked per load would show as `before` + 3.
    const std::size_t before = OpenFiles();
    for (int i = 0; i < 3; ++i) {
        LoadedLibrary lib(PELLORAN32_LIBRARY_PATH);
        EXPECT_EQ(common::ReadConfigInt("Loader", 0), 1);
    }
    EXPECT_EQ(common::ReadConfigInt("Loader", 0), 0);
    EXPECT_EQ(OpenFiles(), before);
}

// dlclose really unmaps the library, so the next load builds everything anew:
// a new log file, "Loader" 1 again.
TEST(LibraryLoad, UnloadUnmapsAndTheNextLoadStartsFresh) {
    TestHome home;
    {
        LoadedLibrary lib(PELLORAN32_LIBRARY_PATH);
        EXPECT_TRUE(testsupport::IsMapped(PELLORAN32_LIBRARY_PATH));
    }
    // If anything kept the library mapped, dlclose would only drop a reference, and the next
    // dlopen would hand back the same instance without running its static constructors again.
    EXPECT_FALSE(testsupport::IsMapped(PELLORAN32_LIBRARY_PATH));
    EXPECT_EQ(common::ReadConfigInt("Loader", 0), 0);
    ASSERT_EQ(testsupport::FilesUnder(RotatingLogFolder(home)).size(), 1u);

    // This instance stays loaded while its log is read below, so the version line must have
    // reached the file by the time the load returns.
    LoadedLibrary again(PELLORAN32_LIBRARY_PATH);
    EXPECT_EQ(common::ReadConfigInt("Loader", 0), 1);
    const auto files = testsupport::FilesUnder(RotatingLogFolder(home));
    ASSERT_EQ(files.size(), 2u);
    for (const auto& file : files) {
        const auto lines = Messages(testsupport::ReadScrambledLog(file, testsupport::kDefaultLogKey));
        ASSERT_FALSE(lines.empty()) << file;
        EXPECT_EQ(lines.front(), "Current Version is V1.16--- by---2024-12-10") << file;
    }
}

// Without a USB device list the library says "1" on standard error once per
// load, however often it looks (at load, at every open, read and write).
TEST(LibraryLoad, MissingUsbListIsReportedOncePerLoad) {
    TestHome home;
    // The list has to be gone before the load, since the library looks for it already then. For
    // the same reason the capture of standard error starts ahead of the loop.
    std::filesystem::remove_all(home.SysfsRoot() / "bus");
    testing::internal::CaptureStderr();
    for (int load = 0; load < 2; ++load) {
        LoadedLibrary lib(PELLORAN32_LIBRARY_PATH);
        const api0404::Api api(lib);
        unsigned long device = 0;
        // The status of the opens is ignored; they are here only to make the library look again.
        api.Open(nullptr, &device);
        api.Open(nullptr, &device);
    }
    // One line for each of the two loads. With a report at every look, the load and two opens
    // would give at least three lines per round. The second line shows that the memory of having
    // reported ends with the unload.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "1\n1\n");
}

// A FIFO in the log file's place (made as the library opens the file: its
// name holds the time of the load) is neither waited on nor written to, not
// even once a reader is there; the library says so once and works on.
TEST(LibraryLoad, FifoInPlaceOfTheLogFileIsNeitherWaitedOnNorWrittenTo) {
    TestHome home;
    // The settings must be in place before the helper below loads the library.
    home.WriteSettings("[Settings]\nTransferType=1\nAddr=16777343\nLogFile=1\nPrintf=0\n");
    boxsim::BoxSimulator sim;
    ASSERT_TRUE(sim.Start());
    boxsim::BoxModel box(
        boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Brackwell, boxsim::BoxModel::Firmware::Newer));
    box.Install(sim);
    testsupport::ExpectFifoAtTheLogFileNeitherWaitedOnNorWrittenTo(
        PELLORAN32_LIBRARY_PATH, RotatingLogFolder(home), [](const LoadedLibrary& lib) {
            const api0404::Api api(lib);
            unsigned long id = 0;
            // J2534 has the caller supply buffers of 80 characters for the version strings.
            char fw[80] = {}, dll[80] = {}, version[80] = {};
            // A braced list is evaluated from left to right, so the open fills `id` before the
            // next two calls use it, and the close comes last. A plain argument list of a function
            // would not promise that order.
            return std::vector<long>{api.Open(nullptr, &id), api.ReadVersion(id, fw, dll, version),
                                     api.Close(id)};
        });
}

// The dynamic symbol table holds the exports and nothing else: no other
// library can bind to the library's internals and keep it mapped.
TEST(LibraryLoad, DynamicSymbolTableHoldsExactlyTheExports) {
    // Compared as sets, so a missing export fails as much as an extra symbol does. A new export
    // has to be entered here as well.
    const std::set<std::string> exports = {
        "PassThruOpen",
        "PassThruClose",
        "PassThruConnect",
        "PassThruDisconnect",
        "PassThruReadMsgs",
        "PassThruWriteMsgs",
        "PassThruQueueMsgs",
        "PassThruStartPeriodicMsg",
        "PassThruStopPeriodicMsg",
        "PassThruStartMsgFilter",
        "PassThruStopMsgFilter",
        "PassThruSetProgrammingVoltage",
        "PassThruReadVersion",
        "PassThruGetLastError",
        "PassThruIoctl",
        "PassThruScanForDevices",
        "PassThruGetNextDevice",
        "PassThruLogicalConnect",
        "PassThruLogicalDisconnect",
        "PassThruSelect",
        "PassThruFirmwareUpdate",
        "read_info",
        "update_alphanumeric",
    };
    EXPECT_EQ(testsupport::DefinedDynamicSymbols(PELLORAN32_LIBRARY_PATH), exports);
}

// A fault anywhere in the host process after the library loaded leaves
// crash.dump in the current folder, and the process still dies of its signal.
TEST(LibraryLoad, FaultAfterLoadWritesCrashDumpAndDiesOfTheSignal) {
    if (testsupport::kAddressSanitizer || testsupport::kThreadSanitizer)
        GTEST_SKIP()
            << "the sanitizer's own fault handler, which the crash handler chains to, reports the fault "
               "and exits instead of dying of the signal";
    TestHome home;
    const auto folder = home.Base() / "cwd";
    std::filesystem::create_directories(folder);
    struct Case {
        int signal;
    };
    for (Case c : {Case{SIGSEGV}, Case{SIGFPE}, Case{SIGABRT}}) {
        // Removes the dump of the previous signal, so that the file found below can only come from
        // this child.
        std::filesystem::remove(folder / "crash.dump");
        // The fault has to kill a process, so each signal gets a child of its own, which loads the
        // library itself.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child leaves through _exit, so it runs neither the parent's exit handlers nor
            // the destructor of `home`. The exit code tells which step failed: 90 the folder, 91
            // the load, 92 a signal that did not kill. The raw status printed below holds it times
            // 256, so 90 shows as 23040.
            if (::chdir(folder.c_str()) != 0)
                ::_exit(90);
            void* lib = ::dlopen(PELLORAN32_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
            if (lib == nullptr)
                ::_exit(91);
            // SIGSEGV comes from a real bad store, the others from raise. `volatile` keeps the
            // compiler from dropping the store.
            if (c.signal == SIGSEGV) {
                volatile int* null = nullptr;
                *null = 1;
            }
            ::raise(c.signal);
            ::_exit(92);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Fails when the child exited normally, which would mean that the crash handler swallowed
        // the signal or ended the process itself.
        ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << c.signal << " status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        struct stat st {};
        ASSERT_EQ(::stat((folder / "crash.dump").c_str(), &st), 0) << "signal " << c.signal;
        // The mask strips the file type bits; what remains says that only the owner may read or
        // write the dump.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string dump = testsupport::ReadFileText(folder / "crash.dump");
        EXPECT_NE(dump.find("signal " + std::to_string(c.signal)), std::string::npos) << dump;
        EXPECT_NE(dump.find("backtrace:"), std::string::npos);
    }
}

// Unloading puts the host's own handler back.
TEST(LibraryLoad, UnloadRestoresThePreviousFaultHandler) {
    TestHome home;
    struct sigaction mine {};
    mine.sa_handler = [](int) {};
    sigemptyset(&mine.sa_mask);
    // Installed before the load, so that it is the handler the library finds and has to put back.
    ASSERT_EQ(::sigaction(SIGFPE, &mine, nullptr), 0);
    { LoadedLibrary lib(PELLORAN32_LIBRARY_PATH); }
    struct sigaction now {};
    // With a null new action sigaction only reports the current one and changes nothing.
    ASSERT_EQ(::sigaction(SIGFPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, mine.sa_handler);
}

}  // namespace
