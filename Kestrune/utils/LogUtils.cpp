#include "Kestrune/utils/LogUtils.h"

#include <log4cplus/configurator.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/spi/loggingevent.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include "Kestrune/utils/DeviceConfig.h"
#include "Kestrune/utils/FileUtils.h"
#include "Kestrune/utils/ProgramFolder.h"
#include "common/LogFileTarget.h"
#include "platform/DataRoot.h"

namespace kestrune {
namespace {

constexpr std::size_t kMessageChars = 40960;
constexpr std::size_t kKeptArchives = 5;

std::atomic<CLogUtils*> g_Instance{nullptr};

// The process-wide log object, constructed before main.
CLogUtils g_LogUtils;

std::string LocalTimeText(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::snprintf(text, sizeof text, format, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// Characters of a UTF-8 text (bytes that do not continue a character).
std::size_t CharacterCount(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// log4cplus opens an appender's file by name, blocking, while it builds the
// appender: a FIFO there would hold the program's start for ever. Each file
// is looked at first, without waiting, with every variable already
// substituted; an appender whose file is not a regular file becomes a
// NullAppender, so its entries go nowhere and the other appenders work on.
class RegularFilesConfigurator : public log4cplus::PropertyConfigurator {
public:
    using PropertyConfigurator::PropertyConfigurator;

    void configure() override {
        // The "log4cplus." prefix is gone by now (the base's init()).
        const std::string prefix = "appender.";
        const log4cplus::helpers::Properties appenders = properties.getPropertySubset(prefix);
        for (const std::string& name : appenders.propertyNames()) {
            if (name.find('.') != std::string::npos)
                continue;  // an option, not an appender
            const std::string file = appenders.getProperty(name + ".File");
            if (!file.empty() && common::RefuseNonRegularLogFile(file))
                properties.setProperty(prefix + name, "log4cplus::NullAppender");
        }
        PropertyConfigurator::configure();
    }
};

}  // namespace

CLogUtils::CLogUtils() : m_Logger(log4cplus::Logger::getRoot()) {
    g_Instance.store(this);
}

CLogUtils::~CLogUtils() {
    CLogUtils* self = this;
    g_Instance.compare_exchange_strong(self, nullptr);
}

CLogUtils* CLogUtils::instance() {
    return g_Instance.load();
}

std::filesystem::path CLogUtils::logFolder() {
    return platform::MapPath("C:\\Kestrune\\log");
}

int CLogUtils::Install() {
    const std::filesystem::path file = ProgramFolder() / "log4cplus.properties";
    std::error_code ec;
    std::filesystem::create_directories(logFolder(), ec);
    if (std::filesystem::is_regular_file(file, ec)) {
        log4cplus::helpers::Properties properties(file.string());
        // Windows builds name C:\Kestrune\log in the file; here the folder
        // moves with the data root, so the file names it by a variable.
        const std::string token = std::string("${") + kLogFolderVariable + "}";
        const std::string folder = logFolder().string();
        for (const std::string& name : properties.propertyNames()) {
            std::string value = properties.getProperty(name);
            if (value.find(token) == std::string::npos)
                continue;
            ReplaceAll(value, token, folder);
            properties.setProperty(name, value);
        }
        RegularFilesConfigurator configurator(properties, log4cplus::Logger::getDefaultHierarchy(), 0);
        configurator.configure();
    }
    m_Logger = log4cplus::Logger::getRoot();
    // The switch filters the file appenders rather than detaching them, so
    // that it can flip while other threads log.
    const std::shared_ptr<const std::atomic<bool>> on = m_FileOutput;
    for (const log4cplus::SharedAppenderPtr& appender : m_Logger.getAllAppenders()) {
        if (dynamic_cast<log4cplus::FileAppenderBase*>(appender.get()) == nullptr)
            continue;
        appender->addFilter([on](const log4cplus::spi::InternalLoggingEvent&) {
            return on->load() ? log4cplus::spi::NEUTRAL : log4cplus::spi::DENY;
        });
    }
    setFileOutput(readSettingInt("LogFile", 1) != 0);
    archiveOldLogs();
    LogMessage(kLogInfo, __FILE__, __LINE__, "CLogUtils::Install", "start log time : %s",
               LocalTimeText("%04d%02d%02d%02d%02d%02d").c_str());
    return 0;
}

std::string CLogUtils::makeLogStamp() {
    return LocalTimeText("%04d%02d%02d%02d%02d%02d") + ".log";
}

void CLogUtils::archiveOldLogs() {
    const std::string folder = logFolder().string();
    for (const std::string& name : listFiles(folder)) {
        if (name.find("Kestrune.log.") == std::string::npos || name.find(".zip") != std::string::npos)
            continue;
        std::string stamp = makeLogStamp();
        const std::string second = stamp.substr(0, stamp.size() - 4);
        for (int n = 1; Exists(folder + "/Kestrune_" + stamp + ".zip") && n < 1000; ++n) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "_%02d", n);
            stamp = second + suffix + ".log";
        }
        const std::string archive = folder + "/Kestrune_" + stamp + ".zip";
        if (Exists(archive))
            continue;
        std::error_code ec;
        if (zipOneFile(folder + "/" + name, archive, "Kestrune_" + stamp)) {
            std::filesystem::remove(folder + "/" + name, ec);
        } else {
            std::filesystem::remove(archive, ec);  // ours, and incomplete
        }
    }
    std::vector<std::string> archives;
    for (const std::string& name : listFiles(folder)) {
        if (name.find(".zip") != std::string::npos)
            archives.push_back(name);
    }
    if (archives.size() <= kKeptArchives)
        return;
    for (std::size_t i = 0; i + kKeptArchives < archives.size(); ++i) {
        std::error_code ec;
        std::filesystem::remove(folder + "/" + archives[i], ec);
    }
}

void LogMessage(int level, const char* sourcePath, int line, const char* function, const char* format, ...) {
    CLogUtils* log = CLogUtils::instance();
    if (log == nullptr || format == nullptr)
        return;

    std::string text;
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A UTF-8 character takes at most 4 bytes: longer texts are too long.
    if (needed > 0 && static_cast<std::size_t>(needed) < kMessageChars * 4) {
        text.resize(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<std::size_t>(needed));
        if (CharacterCount(text) >= kMessageChars)
            text.clear();
    }
    va_end(args);

    const char* file = sourcePath != nullptr ? sourcePath : "";
    for (const char* p = file; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/')
            file = p + 1;
    }
    const log4cplus::Logger logger = log->logger();
    log4cplus::spi::InternalLoggingEvent event(logger.getName(), level, text, file, line);
    event.setFunction(function != nullptr ? function : "");
    logger.forcedLog(event);
}

}  // namespace kestrune
