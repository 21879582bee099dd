#pragma once

// The device manager's log for a test: a properties file in the test's own
// program folder that sends every entry, as "function|message", to
// Kestrune.log in the test's log folder.

#include <filesystem>
#include <string>

#include "Kestrune/utils/LogUtils.h"
#include "Kestrune/utils/ProgramFolder.h"
#include "tests/support/TestHome.h"

namespace testsupport {

inline void InstallDeviceManagerLog(const TestHome& home) {
    const auto program = home.Base() / "program";
    WriteFileText(program / "log4cplus.properties",
                  "log4cplus.rootLogger=INFO, F\n"
                  "log4cplus.appender.F=log4cplus::FileAppender\n"
                  "log4cplus.appender.F.File=${KestruneLogFolder}/Kestrune.log\n"
                  "log4cplus.appender.F.layout=log4cplus::PatternLayout\n"
                  "log4cplus.appender.F.layout.ConversionPattern=%M|%m%n\n");
    std::filesystem::create_directories(home.LogFolder());
    kestrune::SetProgramFolderForTesting(program);
    kestrune::CLogUtils::instance()->Install();
}

// What the log holds so far.
inline std::string DeviceManagerLogText(const TestHome& home) {
    return ReadFileText(home.LogFolder() / "Kestrune.log");
}

}  // namespace testsupport
