/*
 * Replaces the system package on the box with a state machine: run finds or is given a package,
 * has it unpacked, checked and sent in acknowledged chunks, then waits for the box to restart. The
 * query leads to a download when it yields an address, and otherwise to a wait until setParam
 * supplies a path. Both routes leave the file's path in packagePath, which the transfer step
 * reads. That field is shared with setParam's thread under m_Mutex, while stop clears running,
 * which the step, package and chunk loops test. The session must be open before the first step,
 * since the transfer and the finish command use it.
 */
#include "Kestrune/task/SystemUpgrader.h"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "Kestrune/task/BoxExchange.h"
#include "Kestrune/task/Notifiers.h"
#include "Kestrune/task/ReplyReaders.h"
#include "Kestrune/task/SessionApi.h"
#include "Kestrune/task/WebServices.h"
#include "Kestrune/utils/FileUtils.h"
#include "Kestrune/utils/LogUtils.h"
#include "Kestrune/utils/RemoteUtils.h"
#include "common/Md5Digest.h"
#include "platform/DataRoot.h"
#include "platform/IniFile.h"

namespace kestrune {
namespace {

// report passes these values to the window unchanged, so renumbering one changes what the window
// receives.
constexpr int kResultOk = 0;
constexpr int kResultChoice = 1;  // "nofile"
constexpr int kResultFailed = 2;
constexpr int kResultNoPackage = 3;
constexpr int kResultRefused = 4;
// File bytes per frame, not counting the five header bytes that sendUpgradeFile puts in front. The
// size must fit the header's two length bytes; 8192 is 0x2000.
constexpr std::size_t kChunk = 8192;
constexpr int kChunkReplyMs = 2000;
constexpr int kFinishReplyMs = 3000;
constexpr int kWebTimeoutSeconds = 5;
// waitReconnect: up to 100 looks 200 ms apart for the drop, then up to 100
// connection attempts of 200 ms each.
constexpr int kReconnectTries = 100;

// A fresh folder of our own to unpack a package into: only it is deleted afterwards.
std::string MakeUnpackFolder() {
    const std::filesystem::path parent = platform::MapPath("C:\\Kestrune\\Temp");
    std::error_code error;
    // The error is not looked at here: without the parent folder mkdtemp fails as well, and the
    // caller sees that as an empty name.
    std::filesystem::create_directories(parent, error);
    // mkdtemp needs the six trailing X's and overwrites them in place, so afterwards pattern holds
    // the real folder name.
    std::string pattern = (parent / "package.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::string();
    return pattern;
}

}  // namespace

std::string SystemUpgrader::downloadLocation() {
    return platform::MapPath("C:\\Kestrune\\Update\\SYSTEM_PACKAGE.zip").string();
}

void SystemUpgrader::stop() {
    // The lock closes the gap between waitBoxChoicePkg testing running and going to sleep. Without
    // it the notification could fall into that gap and the waiting run would sleep on.
    std::lock_guard<std::mutex> lock(m_Mutex);
    running = 0;
    m_Wake.notify_all();
}

int SystemUpgrader::setParam(const std::string& key, const std::string& value) {
    Task::setParam(key, value);
    // Read back whichever key was set, so setting "sn" later also copies an earlier "pkgPath" into
    // packagePath again. An empty value leaves packagePath as it was.
    const std::string path = getParam("pkgPath");
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!path.empty())
        packagePath = path;
    // Sent even when no path arrived; the waiting loop tests its condition again and goes back to
    // sleep.
    m_Wake.notify_all();
    return 0;
}

int SystemUpgrader::report(int stateValue, int result, int percent) {
    WindowNotifier::instance().notifySystemUpgradeStatus(static_cast<uint8_t>(stateValue),
                                                         static_cast<uint8_t>(result), percent);
    return 0;
}

// Each pass runs one step, which chooses the next state and leaves its outcome in lastResult and
// retries; the code after the switch then decides whether to pause or give up. For a successful
// download the path is 1, 2, 4, 5, 6; for a package chosen by the user it is 1, 3, 4, 5, 6, and
// for "nofile" 1, 3, 6.
void SystemUpgrader::run() {
    running = 1;
    int retries = 0;
    int lastResult = 0;
    const int entryState = state;
    std::string address;
    if (createConnect(10000) != 0) {
        closeConnect();  // no session left trying to connect in the background
        report(state, kResultFailed, 0);
        return;
    }
    // Reports the end with the last step's result, so "nofile" ends as (6, 1, 0) and a completed
    // upgrade as (6, 0, 0). The path and the parameters must be cleared, or the next run's step 3
    // would take the old choice without waiting.
    auto finish = [&] {
        running = 0;
        report(6, lastResult, 0);
        state = 1;
        address.clear();
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            packagePath.clear();
        }
        clearParams();
    };
    while (running) {
        switch (state) {
            case 1: {
                const int r = queryPackage(address);
                lastResult = r;
                report(1, r, 0);
                // A failed query does not end the run: it leads to the wait for a package chosen
                // by the user, just like a reply without an address.
                state = r == kResultOk ? 2 : 3;
                break;
            }
            case 2: {
                const std::string location = downloadLocation();
                const int r = downloadPackage(address, location);
                lastResult = r;
                if (r == kResultFailed) {
                    // The state stays 2, so the next pass downloads again. The count goes back to
                    // 0 on success, so only failures in a row add up to the limit of three.
                    ++retries;
                } else {
                    retries = 0;
                    {
                        // setParam may write packagePath from another thread at this moment. From
                        // here on the downloaded file is handled just like a chosen one.
                        std::lock_guard<std::mutex> lock(m_Mutex);
                        packagePath = location;
                    }
                    report(2, r, 0);
                    if (r == kResultOk)
                        state = 4;
                }
                break;
            }
            case 3: {
                const int r = waitBoxChoicePkg();
                lastResult = r;
                retries = 0;
                report(3, r, 0);
                state = r == kResultChoice ? 6 : 4;
                if (state == 6 && !running)
                    finish();  // stopped while waiting: ends as "nofile" does
                break;
            }
            case 4: {
                std::string package;
                {
                    // Copied under the lock, so the long transfer runs without holding it and a
                    // path set meanwhile cannot change the package being sent.
                    std::lock_guard<std::mutex> lock(m_Mutex);
                    package = packagePath;
                }
                const int r = transferPackage(package);
                lastResult = r;
                if (r == kResultFailed) {
                    // Reaches the limit in one go, so the check after the switch reports the
                    // failure and ends the run: a failed transfer is not repeated.
                    retries = 3;
                } else {
                    retries = 0;
                    report(4, r, 0);
                    if (r == kResultOk) {
                        state = 5;
                    } else {  // refused: the package will not change by trying again
                        state = 1;
                        running = 0;
                    }
                }
                break;
            }
            case 5: {
                const int r = finishUpgrade();
                lastResult = r;
                // Only the finish command is repeated, up to three times in a row; the package is
                // not sent again.
                if (r == kResultFailed) {
                    ++retries;
                    break;
                }
                // Tells the window that the box accepted the finish command before the long wait
                // for its restart begins. The second report of this step carries the outcome of
                // that wait.
                report(5, r, 100);
                const int d = waitReconnect();
                lastResult = d;
                if (d == kResultFailed) {
                    // No second wait: the limit is reached at once and the run ends as failed.
                    retries = 3;
                } else {
                    retries = 0;
                    Sleep(5000);
                    report(5, d, 0);
                    if (d == kResultOk)
                        state = 6;
                }
                break;
            }
            case 6:
                finish();
                break;
            default:
                state = 1;
                break;
        }
        // state is 1 on entry, since it starts there and a run that gets past connecting resets
        // it. Steps 2 to 5 therefore take the other branch, where a failed step is tried again
        // without a pause until retries reaches 3.
        if (state == entryState) {
            if (running)
                Sleep(100);
        } else if (retries >= 3) {
            report(state, kResultFailed, 0);
            state = 1;
            running = 0;
        }
    }
    if (state != 1)
        state = 1;  // a stopped run starts again from the query
    closeConnect();
}

int SystemUpgrader::createConnect(int timeoutMs) {
    return openSessionAndWait(sessionOpenDefault, timeoutMs, sessionId);
}

void SystemUpgrader::closeConnect() {
    closeSession(sessionId);
}

int SystemUpgrader::queryPackage(std::string& address) {
    serial = getParam("sn");
    const int r = requestPackageUrl(serial, address);
    // A failed request and a reply without an address give the same result, since both leave
    // nothing to download.
    return r != 0 || address.empty() ? kResultNoPackage : kResultOk;
}

int SystemUpgrader::requestPackageUrl(const std::string& serialNumber, std::string& address) {
    std::string reply;
    const int r = RemoteUtils::request(systemPackageQueryUrl(serialNumber), kHttpGet, std::string(),
                                       kContentJson, reply, kWebTimeoutSeconds);
    if (r != 0)
        return r;
    return readPackageUrlReply(reply, address);
}

int SystemUpgrader::downloadPackage(const std::string& address, const std::string& file) {
    if (address.empty() || file.empty())
        return kResultFailed;
    return RemoteUtils::download(address, kHttpGet, std::string(), file, kWebTimeoutSeconds) == 0
               ? kResultOk
               : kResultFailed;
}

int SystemUpgrader::waitBoxChoicePkg() {
    // wait releases this mutex while it sleeps, which lets setParam and stop take it. The loop
    // tests again after each wake-up because a condition variable can wake without a notification.
    // A path set before this step is taken at once, without waiting.
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (packagePath.empty() && running) {
        LogMessage(kLogInfo, __FILE__, __LINE__, "SystemUpgrader::waitBoxChoicePkg", "have not set pkgFile");
        m_Wake.wait(lock);
    }
    // Tested before the path, so a stop wins even when a package was chosen at the same time.
    if (!running)
        return kResultChoice;  // stopped: as if the user had declined
    return packagePath == "nofile" ? kResultChoice : kResultOk;
}

// Unpacks into a fresh folder, checks system.ini, then sends system.zip. A missing or rejected
// system.ini counts as refused, and unpacking or sending trouble as failed. run reports the two
// differently, though neither is tried again.
int SystemUpgrader::transferPackage(const std::string& package) {
    const std::string folder = MakeUnpackFolder();
    if (folder.empty())
        return kResultFailed;
    // Every exit after the folder exists must go through this, or the unpacked files stay behind.
    auto done = [&](int result) {
        deleteFolderTree(folder);
        return result;
    };
    if (unzipAll(package, folder) != 0)
        return done(kResultFailed);
    const std::string ini = findFileInTree(folder, "system.ini");
    if (ini.empty())
        return done(kResultRefused);
    if (checkSystemIni(ini) != 0)
        return done(kResultRefused);
    const std::string zip = findFileInTree(folder, "system.zip");
    if (zip.empty() || sendUpgradeFile(zip) != 0)
        return done(kResultFailed);
    return done(kResultOk);
}

// Kept as the box's tools have always checked it: the package passes when one
// of the four keys is missing or empty, and is refused when all four hold text.
int SystemUpgrader::checkSystemIni(const std::string& iniPath) {
    for (const char* key : {"Version", "Brackwellb_Version", "Brackwellc_Version", "Glendorquay_Version"}) {
        if (platform::ReadIniString(iniPath, "Info", key, "", 128).empty())
            return 0;
    }
    return -1;
}

// Loads the whole file into memory, then sends one chunk at a time and waits for its
// acknowledgement before the next. The first chunk that is not acknowledged ends the transfer; no
// chunk is repeated.
int SystemUpgrader::sendUpgradeFile(const std::string& path) {
    const char* fn = "SystemUpgrader::sendUpgradeFile";
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        const int error = errno;
        LogMessage(kLogWarn, __FILE__, __LINE__, fn,
                   "open file [%s] failed, errCode : %d\xEF\xBC\x8C errno : %d", path.c_str(), error, error);
        return -1;
    }
    LogMessage(kLogWarn, __FILE__, __LINE__, fn, "open file [%s] success", path.c_str());
    int rc = std::fseek(file, 0, SEEK_END);
    LogMessage(kLogWarn, __FILE__, __LINE__, fn, "fseek seek end rlt : %d", rc);
    const long length = std::ftell(file);
    LogMessage(kLogWarn, __FILE__, __LINE__, fn, "ftell  rlt : %d", static_cast<int>(length));
    rc = std::fseek(file, 0, SEEK_SET);
    LogMessage(kLogWarn, __FILE__, __LINE__, fn, "fseek seek set 0 rlt : %d", rc);
    // ftell gives -1 on failure, which would become a huge size in the cast to size_t below.
    if (length < 0) {
        std::fclose(file);
        return -1;
    }
    std::vector<uint8_t> bytes(static_cast<std::size_t>(length), 0);
    const std::size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    if (got < bytes.size()) {
        LogMessage(kLogWarn, __FILE__, __LINE__, fn, " read file failed");
        return -1;
    }
    common::Md5Digest digest;
    digest.Update(bytes.data(), bytes.size());
    LogMessage(kLogInfo, __FILE__, __LINE__, fn, "file MD5:%s", digest.Finalize().HexDigest().c_str());

    std::size_t sent = 0;
    uint8_t flow = 0;
    int lastPercent = 0;
    std::vector<uint8_t> chunk;
    // Room for the header and a full chunk (5 + 8192 bytes), so the buffer is not reallocated
    // inside the loop.
    chunk.reserve(kChunk + 16);
    while (sent < bytes.size() && running) {
        // A file of 20000 bytes goes out as 8192, 8192 and 3616 bytes. The first two carry 0x55
        // and length bytes 0x20 0x00, the last one 0xF5 and 0x0E 0x20, high byte first.
        const std::size_t n = std::min(kChunk, bytes.size() - sent);
        chunk.assign({0x02, static_cast<uint8_t>(n < kChunk ? 0xF5 : 0x55), flow,
                      static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)});
        chunk.insert(chunk.end(), bytes.begin() + static_cast<std::ptrdiff_t>(sent),
                     bytes.begin() + static_cast<std::ptrdiff_t>(sent + n));
        BoxFrame request;
        if (!writeRequest(sessionId, kFrameTargetSystemSide, 0x2C, 0x05, chunk.data(), chunk.size(),
                          &request)) {
            LogMessage(kLogWarn, __FILE__, __LINE__, fn, "send message failed, flowId : %d", flow);
            return -1;
        }
        BoxFrame reply;
        if (!awaitReply(sessionId, reply, 0x2C, 0x05, kChunkReplyMs)) {
            LogMessage(kLogWarn, __FILE__, __LINE__, fn, "recv pkg data failed");
            return -1;
        }
        const uint8_t* data = reply.payload();
        // The reply must repeat the flow number, hold 0 in its second byte and carry the request's
        // serial, so a late answer to an earlier chunk is not taken for this one. The pointer and
        // length are tested before the bytes are read.
        if (data == nullptr || reply.dataLength() < 2 || data[1] != 0 || data[0] != flow ||
            reply.serial() != request.serial()) {
            LogMessage(kLogWarn, __FILE__, __LINE__, fn, "send pkg data failed");
            return -1;
        }
        // Wraps from 255 to 1, so 0 is used for the first chunk alone.
        flow = flow == 255 ? 1 : static_cast<uint8_t>(flow + 1);
        sent += n;
        const int percent = static_cast<int>(sent * 100 / bytes.size());
        // Reports only when the whole percentage grows, so a large file does not flood the window.
        // 20000 bytes give 40, 81 and 100.
        if (percent > lastPercent) {
            report(4, kResultOk, percent);
            lastPercent = percent;
        }
        LogMessage(kLogInfo, __FILE__, __LINE__, fn, "start next frame");
    }
    // A transfer cut short by stop() did not send the package: never report it as sent.
    return sent < bytes.size() ? -1 : 0;
}

int SystemUpgrader::finishUpgrade() {
    if (!writeRequest(sessionId, kFrameTargetSystemSide, 0x2C, 0x07))
        return kResultFailed;
    BoxFrame reply;
    return awaitReply(sessionId, reply, 0x2C, 0x07, kFinishReplyMs) ? kResultOk : kResultFailed;
}

int SystemUpgrader::waitReconnect() {
    int tries = 0;
    // The drop must be seen first: a connection made before the restart would reach the box still
    // running and pass for a successful reconnect.
    while (sessionIsConnected(sessionId)) {  // the box restarts with the new package
        if (++tries > kReconnectTries)
            return kResultFailed;
        Sleep(200);
    }
    for (tries = 0; tries < kReconnectTries; ++tries) {
        if (createConnect(200) == 0)
            return kResultOk;
    }
    return kResultFailed;
}

}  // namespace kestrune
