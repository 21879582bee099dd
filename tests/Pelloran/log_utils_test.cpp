// The device manager's log: configured from the program's own folder,
// earlier runs' rotated files archived at start, entries as specified.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Kestrune/utils/FileUtils.h"
#include "Kestrune/utils/LogUtils.h"
#include "Kestrune/utils/ProgramFolder.h"
#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileText;
using testsupport::WriteFileText;

// The bars let a test compare a whole line: level, file, line number, function and text. With
// Append=true, a line already in the file stays, which the archive test relies on for its "live"
// line.
constexpr const char* kProperties =
    "log4cplus.rootLogger=INFO, F\n"
    "log4cplus.appender.F=log4cplus::FileAppender\n"
    "log4cplus.appender.F.File=${KestruneLogFolder}/Kestrune.log\n"
    "log4cplus.appender.F.Append=true\n"
    "log4cplus.appender.F.layout=log4cplus::PatternLayout\n"
    "log4cplus.appender.F.layout.ConversionPattern=%p|%F|%L|%M|%m%n\n";

// A newline at the very end gives no extra empty element, so the size equals the number of lines
// written.
std::vector<std::string> Lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileText(file));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class LogUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_ProgramFolder);
        WriteFileText(m_ProgramFolder / "log4cplus.properties", kProperties);
        kestrune::SetProgramFolderForTesting(m_ProgramFolder);
        fs::create_directories(m_Home.LogFolder());
        // A properties file in the current directory must play no part.
        fs::create_directories(m_WorkingFolder);
        WriteFileText(m_WorkingFolder / "log4cplus.properties",
                      "log4cplus.rootLogger=INFO, W\n"
                      "log4cplus.appender.W=log4cplus::FileAppender\n"
                      "log4cplus.appender.W.File=" +
                          (m_WorkingFolder / "wrong.log").string() + "\n");
        // The decoy works only as the current directory: a lookup of the bare name
        // log4cplus.properties would now find it and send entries to wrong.log, whose absence the
        // tests check.
        ASSERT_EQ(::chdir(m_WorkingFolder.c_str()), 0);
    }

    fs::path LogFile() const { return m_Home.LogFolder() / "Kestrune.log"; }

    // Must stay ahead of the two paths below: members are initialized in the order of their
    // declaration, and both paths are built from its Base().
    testsupport::TestHome m_Home;
    fs::path m_ProgramFolder = m_Home.Base() / "program";
    fs::path m_WorkingFolder = m_Home.Base() / "cwd";
};

TEST_F(LogUtilsTest, InstallReadsTheProgramFolderAndArchivesEarlierLogs) {
    const fs::path log = m_Home.LogFolder();
    WriteFileText(log / "Kestrune.log", "live\n");
    WriteFileText(log / "Kestrune.log.1", "old one\n");
    WriteFileText(log / "Kestrune.log.2", "old two\n");
    std::vector<std::string> earlier;
    // The stamps run from 20200101000001 to 20200101000006, so the order by name is also the order
    // by age. With the two rotated files that makes eight archives, three more than are kept.
    for (int i = 1; i <= 6; ++i) {
        earlier.push_back("Kestrune_2020010100000" + std::to_string(i) + ".log.zip");
        WriteFileText(log / earlier.back(), "zip");
    }

    ASSERT_EQ(kestrune::CLogUtils::instance()->Install(), 0);

    EXPECT_FALSE(fs::exists(m_WorkingFolder / "wrong.log"));
    EXPECT_FALSE(fs::exists(log / "Kestrune.log.1"));
    EXPECT_FALSE(fs::exists(log / "Kestrune.log.2"));

    // Five archives are kept: the three oldest went, the two new ones stay.
    std::vector<std::string> archives;
    // The names are compared in the order listFiles gives them, so the check also needs that order
    // to be oldest first.
    for (const std::string& name : kestrune::listFiles(log.string())) {
        if (name.find(".zip") != std::string::npos)
            archives.push_back(name);
    }
    // An ASSERT, since the code below indexes up to archives[4] and would read past the end of a
    // shorter list.
    ASSERT_EQ(archives.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(archives.begin(), archives.begin() + 3),
              std::vector<std::string>(earlier.begin() + 3, earlier.end()));
    // A multiset, because the test leaves open which of the two new archives holds which rotated
    // file.
    std::multiset<std::string> contents;
    for (std::size_t i = 3; i < 5; ++i) {
        const std::string& name = archives[i];
        ASSERT_EQ(name.rfind("Kestrune_", 0), 0u) << name;
        // Each archive gets a folder of its own, so an entry found there can only have come from
        // that archive.
        const fs::path out = m_Home.Base() / ("unzipped" + std::to_string(i));
        kestrune::unzipAll((log / name).string(), out.string());
        const std::string entry =
            name.substr(0, name.size() - 4);  // the entry is the archive's name without .zip
        contents.insert(ReadFileText(out / entry));
    }
    EXPECT_EQ(contents, (std::multiset<std::string>{"old one\n", "old two\n"}));

    // The live file is only appended to; the start entry follows its old line.
    const std::vector<std::string> lines = Lines(LogFile());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "live");
    const std::string prefix = "INFO|LogUtils.cpp|";
    const std::string start = "|CLogUtils::Install|start log time : ";
    // rfind with position 0 matches only at the start of the line. The line number between this
    // prefix and the function name goes unchecked, so edits to LogUtils.cpp don't break the test.
    ASSERT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
    const std::size_t at = lines[1].find(start);
    ASSERT_NE(at, std::string::npos) << lines[1];
    const std::string time = lines[1].substr(at + start.size());
    EXPECT_EQ(time.size(), 14u) << time;
    // The cast is needed because isdigit is undefined for a negative char other than EOF.
    EXPECT_TRUE(std::all_of(time.begin(), time.end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }));
}

TEST_F(LogUtilsTest, EntriesCarryLevelFileLineFunctionAndText) {
    ASSERT_EQ(kestrune::CLogUtils::instance()->Install(), 0);
    kestrune::LogMessage(kestrune::kLogWarn, "C:\\src\\Kestrune\\session\\Session.cpp", 42,
                         "Session::connect", "connect fail, retry..");
    kestrune::LogMessage(kestrune::kLogInfo, "/build/Kestrune/session/SessionManager.cpp", 7,
                         "SessionManager::run", "session %d become invalid", 3);
    // The boundary of the text length: 40959 characters arrive whole, while 40960 or more leave an
    // entry with empty text rather than a shortened one.
    kestrune::LogMessage(kestrune::kLogInfo, "plain.cpp", 1, "A::b", "%s", std::string(40959, 'y').c_str());
    kestrune::LogMessage(kestrune::kLogInfo, "plain.cpp", 2, "A::b", "%s", std::string(40960, 'z').c_str());
    kestrune::LogMessage(kestrune::kLogInfo, "plain.cpp", 3, "A::b", "%s", std::string(50000, 'z').c_str());

    const std::vector<std::string> lines = Lines(LogFile());
    // Install's start entry is lines[0] and the five calls above follow it, hence six.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "WARN|Session.cpp|42|Session::connect|connect fail, retry..");
    EXPECT_EQ(lines[2], "INFO|SessionManager.cpp|7|SessionManager::run|session 3 become invalid");
    EXPECT_EQ(lines[3], "INFO|plain.cpp|1|A::b|" + std::string(40959, 'y'));
    EXPECT_EQ(lines[4], "INFO|plain.cpp|2|A::b|");
    EXPECT_EQ(lines[5], "INFO|plain.cpp|3|A::b|");
}

// The properties file that ships beside the program: the folder is made, and
// the lines land in Kestrune.log there unless the setting LogFile is 0; the
// switch turns the file output on and off while the program runs.
TEST_F(LogUtilsTest, ShippedPropertiesWriteTheLogFolderUnlessTheSwitchIsOff) {
    // Replaces the folder chosen in SetUp, and has to come before Install, which takes its
    // properties from there.
    kestrune::SetProgramFolderForTesting(PELLORAN_PROGRAM_FOLDER);
    fs::remove_all(m_Home.LogFolder());
    struct Case {
        const char* settings;
        // The order matters. The log file is kept from case to case, and the first mark, "a line
        // for ", is the beginning of the others, so it proves something only while no other mark
        // has been written. Empty settings stand for a missing key, which leaves the output on.
        bool written;
    } cases[] = {{"", true}, {"[Settings]\r\nLogFile=1\r\n", true}, {"[Settings]\r\nLogFile=0\r\n", false}};
    for (const Case& c : cases) {
        m_Home.WriteSettings(c.settings);
        ASSERT_EQ(kestrune::CLogUtils::instance()->Install(), 0);
        EXPECT_EQ(kestrune::CLogUtils::instance()->fileOutput(), c.written) << c.settings;
        const std::string mark = std::string("a line for ") + c.settings;
        kestrune::LogMessage(kestrune::kLogWarn, "/src/Kestrune/session/Session.cpp", 42, "Session::connect",
                             "%s", mark.c_str());
        const std::string text = ReadFileText(LogFile());
        EXPECT_EQ(text.find(mark) != std::string::npos, c.written) << text;
    }
    const std::string text = ReadFileText(LogFile());
    // This is the first case's entry: its settings are empty, so the text ends in a space right
    // before the newline.
    EXPECT_NE(text.find(" WARN  Session.cpp:42 Session::connect - a line for \n"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(m_WorkingFolder / "wrong.log"));

    kestrune::CLogUtils& log = *kestrune::CLogUtils::instance();
    // The last case left the output off, so the entry below reaches the file only if the switch
    // works without another Install.
    log.setFileOutput(true);
    kestrune::LogMessage(kestrune::kLogInfo, "A.cpp", 1, "A::b", "switched on");
    log.setFileOutput(false);
    kestrune::LogMessage(kestrune::kLogInfo, "A.cpp", 2, "A::b", "switched off");
    EXPECT_NE(ReadFileText(LogFile()).find("switched on"), std::string::npos);
    EXPECT_EQ(ReadFileText(LogFile()).find("switched off"), std::string::npos);
}

}  // namespace
