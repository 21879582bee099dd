#pragma once

#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace kestrune {

// Levels of the device manager's log entries (log4cplus INFO and WARN).
inline constexpr int kLogInfo = 20000;
inline constexpr int kLogWarn = 30000;

// The device manager's log: log4cplus configured by "log4cplus.properties" in
// the program's folder (ProgramFolder()). Where lines go, how files rotate and
// how lines look is the properties file's business; the program makes the log
// folder, archives the rotated files of earlier runs at start, and lets the
// setting LogFile (the window's Log switch) turn the file output on and off.
//
// One process-wide instance lives from static construction to static
// destruction (it is defined in LogUtils.cpp); LogMessage writes nothing
// outside that time.
class CLogUtils {
public:
    CLogUtils();
    ~CLogUtils();
    CLogUtils(const CLogUtils&) = delete;
    CLogUtils& operator=(const CLogUtils&) = delete;

    // The process-wide instance; null before its construction and after its
    // destruction.
    static CLogUtils* instance();

    // The name under which the properties file may refer to the log folder,
    // as "${KestruneLogFolder}" (the folder that stands for C:\Kestrune\log).
    static constexpr const char* kLogFolderVariable = "KestruneLogFolder";

    // Creates the log folder, configures log4cplus from the program folder's
    // "log4cplus.properties" (a missing file is skipped; an appender whose
    // file is not a regular file, a FIFO say, writes nothing and is never
    // waited on, which is said once on standard error), sets the file output
    // by the setting LogFile (absent: on), archives earlier logs, then writes
    // the start entry. Returns 0. Call once, first thing, before other
    // threads log; blocks for the file work.
    int Install();

    // While off, no entry reaches the file appenders that Install found (the
    // log's files); other appenders still get every entry. Any thread.
    void setFileOutput(bool on) { m_FileOutput->store(on); }
    bool fileOutput() const { return m_FileOutput->load(); }

    // The local time as YYYYMMDDhhmmss followed by ".log".
    static std::string makeLogStamp();

    // Zips every rotated log file of the log folder (a name holding
    // "Kestrune.log." and not ".zip") into "Kestrune_" + stamp + ".zip" with
    // the single entry "Kestrune_" + stamp, deletes the file once zipped, then
    // keeps only the five archives last in listing order. An archive name
    // already taken gets "_NN" before ".log" in its stamp, so no archive ever
    // replaces an earlier one. Failures are skipped silently.
    void archiveOldLogs();

    // The folder that stands for C:\Kestrune\log.
    static std::filesystem::path logFolder();

    log4cplus::Logger logger() const { return m_Logger; }

private:
    // Held for the whole life of the object: the last Initializer to go shuts
    // log4cplus down, and entries are written until static destruction.
    log4cplus::Initializer m_Initializer;
    log4cplus::Logger m_Logger;
    // Shared with the filters of the file appenders, which may outlive this object.
    std::shared_ptr<std::atomic<bool>> m_FileOutput = std::make_shared<std::atomic<bool>>(true);
};

// Writes one entry: level (kLogInfo, kLogWarn), the source file (only its last
// path element is kept, after the last '\' or '/'), line, function name (by
// convention "Class::method") and a printf-style UTF-8 text. A text of 40960
// characters or more is logged empty. Goes to the root logger whatever its
// level; the appenders may still filter. Any thread; blocks only for the
// appenders' output.
void LogMessage(int level, const char* sourcePath, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace kestrune
