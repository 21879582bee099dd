/*
 * Identifies the attached box over one session and then asks the web services which software they
 * hold for it. The working order is createConnect, readDevVer, requestDevOnlineVer, closeConnect:
 * the box reads put the serial and the system name into the DeviceInfoRecord, and the web queries
 * pick their service, product name and body from these. The box exchanges share sessionId, which
 * createConnect replaces, even in the middle of readDevVer when the mode switch costs the
 * connection. The web queries leave the session alone, and the warm-up thread shares nothing with
 * an instance.
 */
#include "Kestrune/task/DeviceInfo.h"

#include <cjson/cJSON.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "Kestrune/task/BoxExchange.h"
#include "Kestrune/task/DeviceContext.h"
#include "Kestrune/task/Notifiers.h"
#include "Kestrune/task/ReplyReaders.h"
#include "Kestrune/task/SessionApi.h"
#include "Kestrune/task/WebServices.h"
#include "Kestrune/utils/LogUtils.h"
#include "Kestrune/utils/RemoteUtils.h"
#include "Kestrune/utils/StaticTables.h"
#include "Kestrune/utils/TextUtils.h"

namespace kestrune {
namespace {

// Reply waits are in milliseconds, the web time-out is in seconds. The longer mode wait belongs to
// readMode alone: MorvikSwithToJ2534 sends the same 21 14 but waits kReplyMs.
constexpr int kReplyMs = 2000;
constexpr int kModeReplyMs = 5000;
constexpr int kWebTimeoutSeconds = 5;
// The prefix tells which stage failed: opening the session, reading the box or asking the web
// services. MorvikSwithToJ2534 and the single web queries post nothing of their own, they only
// log.
const std::wstring kConnectPrefix = L"ERR_CONNECT: ";
const std::wstring kReadPrefix = L"ERR_READ_DEV_VER: ";
const std::wstring kOnlinePrefix = L"ERR_READ_DEV_OL_VER: ";
// U+FF0C, the full-width comma of the request log line.
#define FULLWIDTH_COMMA "\xEF\xBC\x8C"

void Post(const std::wstring& prefix, const std::wstring& text) {
    TextNotifier::instance().postText(prefix, text, 2);
}

// A family's row of a name table; "" for a family the table has no row for.
std::string Row(const std::array<std::string_view, 5>& table, int family) {
    // The tables have rows for families 0 to 4. Family 7, for example, meets 7 >= 5 and gets "",
    // and requestVersionService refuses an empty name, so no query goes out for it.
    if (family < 0 || family >= static_cast<int>(table.size()))
        return std::string();
    return std::string(table[static_cast<std::size_t>(family)]);
}

}  // namespace

// Closes every session, not just this reader's, so an id held by a copy is of no use afterwards.
// When the wait runs out the result is -1, but sessionId still names the opened session and
// closeConnect has to remove it.
int CDeviceInfo::createConnect(int timeoutMs) {
    sessionCloseAll();
    const int init = sessionInit();
    if (init != 0) {
        LogMessage(kLogWarn, __FILE__, __LINE__, "CDeviceInfo::createConnect", "init session manager err");
        Post(kConnectPrefix, L"init session manager err");
        return init;
    }
    sessionId = sessionOpenByConfig();
    if (sessionId == -1) {
        LogMessage(kLogWarn, __FILE__, __LINE__, "CDeviceInfo::createConnect",
                   "create config session manager err");
        Post(kConnectPrefix, L"create config session manager err");
        return -1;
    }
    return sessionWaitConnected(sessionId, timeoutMs) ? 0 : -1;
}

void CDeviceInfo::closeConnect() {
    closeSession(sessionId);
}

// A failed send and a missing reply each use up one of the five attempts, so a silent box can hold
// the caller for about 5 x 5 s = 25 s. mode is written only when a reply came; after false it
// still has the caller's value.
bool CDeviceInfo::readMode(int& mode) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!writeRequest(sessionId, kFrameTargetMainUnit, 0x21, 0x14)) {
            Post(kReadPrefix, L"0x21,0x14");
            continue;
        }
        BoxFrame reply;
        // awaitReply is given the bytes of the request, while the status text names the answer,
        // whose first byte is 0x40 higher: 0x21 becomes 0x61 here, 0x2C becomes 0x6C in
        // readSystemVersion.
        if (!awaitReply(sessionId, reply, 0x21, 0x14, kModeReplyMs)) {
            Post(kReadPrefix, L"0x61,0x14");
            continue;
        }
        mode = readBoxMode(reply);
        return true;
    }
    return false;
}

// Twelve characters is the test for a usable serial, as deviceFamilyOf puts any other length into
// family 10. A missing or wrongly sized answer to 21 33 leads on to 21 03, but a failed send ends
// the read at once. record.serial is overwritten before its length is checked, so after false it
// can hold a text of the wrong length.
bool CDeviceInfo::readSerialNumber(DeviceInfoRecord& record) {
    if (!writeRequest(sessionId, kFrameTargetMainUnit, 0x21, 0x33)) {
        Post(kReadPrefix, L"0x21,0x33");
        return false;
    }
    BoxFrame reply;
    if (awaitReply(sessionId, reply, 0x21, 0x33, kReplyMs)) {
        std::string text;
        readReplyText(reply, text);
        record.serial = text;
        if (record.serial.size() == 12)
            return true;
    }
    if (!writeRequest(sessionId, kFrameTargetMainUnit, 0x21, 0x03)) {
        Post(kReadPrefix, L"0x21,0x03");
        return false;
    }
    if (awaitReply(sessionId, reply, 0x21, 0x03, kReplyMs)) {
        std::string first, second;
        readIdentityTexts(reply, first, second);
        record.serial = second;
        if (record.serial.size() == 12)
            return true;
    }
    Post(kReadPrefix, L"0x61,0x03");
    return false;
}

// Both outputs are written only after a reply, so a failure leaves the versions in the record as
// they were. The array counts from 0: texts[1] is the second entry and texts[4] the fifth.
bool CDeviceInfo::readFirmwareVersions(std::string& downloadVersion, std::string& j2534Version) {
    if (!writeRequest(sessionId, kFrameTargetMainUnit, 0x21, 0x05)) {
        Post(kReadPrefix, L"0x21,0x05");
        return false;
    }
    BoxFrame reply;
    if (!awaitReply(sessionId, reply, 0x21, 0x05, kReplyMs)) {
        Post(kReadPrefix, L"0x61,0x05");
        return false;
    }
    std::array<std::string, 5> texts;
    readVersionTexts(reply, texts);
    downloadVersion = texts[1];
    j2534Version = texts[4];
    return true;
}

// The value of the mode goes no further; only whether the box answered within readMode's attempts
// decides if the reads go on. The serial comes before the versions, so it is already in the record
// when the version read fails.
bool CDeviceInfo::readCurFirmwareInfo(DeviceInfoRecord& record) {
    int mode = 0;
    if (!readMode(mode)) {
        LogMessage(kLogWarn, __FILE__, __LINE__, "CDeviceInfo::readCurFirmwareInfo", "reade mode failed");
        return false;
    }
    if (!readSerialNumber(record))
        return false;
    return readFirmwareVersions(record.download.currentVersion, record.j2534.currentVersion);
}

// The one request here that goes to the system side instead of the main unit. The record changes
// only after a reply, and readDevVer goes on without one.
bool CDeviceInfo::readSystemVersion(DeviceInfoRecord& record) {
    if (!writeRequest(sessionId, kFrameTargetSystemSide, 0x2C, 0x0A)) {
        Post(kReadPrefix, L"0x2C,0x0A,0xF1,0xF8");
        return false;
    }
    BoxFrame reply;
    if (!awaitReply(sessionId, reply, 0x2C, 0x0A, kReplyMs)) {
        Post(kReadPrefix, L"0x6C,0x0A");
        return false;
    }
    std::string a, b;
    readSystemVersionTexts(reply, a, b);
    splitSystemVersions(a, b, record);
    return true;
}

// Needs a connected session. The mode is asked first and 21 11 is sent only when it is not 2, so
// calling this again on a switched box does not switch it a second time.
int CDeviceInfo::MorvikSwithToJ2534() {
    const char* fn = "CDeviceInfo::MorvikSwithToJ2534";
    if (!writeRequest(sessionId, kFrameTargetMainUnit, 0x21, 0x14)) {
        LogMessage(kLogWarn, __FILE__, __LINE__, fn, "send 2114 failed");
        return -1;
    }
    BoxFrame reply;
    if (!awaitReply(sessionId, reply, 0x21, 0x14, kReplyMs)) {
        LogMessage(kLogWarn, __FILE__, __LINE__, fn, "recv 6114 failed");
        return -1;
    }
    if (readBoxMode(reply) != 2) {
        if (!writeRequest(sessionId, kFrameTargetMainUnit, 0x21, 0x11)) {
            LogMessage(kLogWarn, __FILE__, __LINE__, fn, "send 2111 failed");
            return -1;
        }
        if (!awaitReply(sessionId, reply, 0x21, 0x11, kReplyMs)) {
            LogMessage(kLogWarn, __FILE__, __LINE__, fn, "recv 6111 failed");
            return -1;
        }
        int status = -1;
        readReplyStatus(reply, status);
        if (status != 0) {
            LogMessage(kLogWarn, __FILE__, __LINE__, fn, "6111 has errCode : %d", status);
            return -1;
        }
    }
    // The pause gives the box a second to drop the connection before it is tested; a test made at
    // once could still find the old session up. It is taken for a box already in mode 2 as well.
    // If the session is gone, createConnect closes every session and puts the new one into
    // sessionId.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (!sessionIsConnected(sessionId) && createConnect(5000) != 0) {
        LogMessage(kLogWarn, __FILE__, __LINE__, fn, "reconnect failed");
        return -1;
    }
    return 0;
}

bool CDeviceInfo::readDevVer(DeviceInfoRecord& record) {
    const char* fn = "CDeviceInfo::readDevVer";
    if (!sessionIsConnected(sessionId))
        return false;
    record.sessionId = sessionId;
    if (!readCurFirmwareInfo(record)) {
        LogMessage(kLogInfo, __FILE__, __LINE__, fn, "read firmware failed");
        return false;
    }
    // The family decides the rest, so the serial must have been read by now. Family 4 gets the
    // switch alone, 5, 8 and 9 the system version and then the switch, and the others, 10
    // included, the system version alone. A failed switch fails the whole read.
    const int family = deviceFamilyOf(record.serial);
    if (family == 4) {
        if (MorvikSwithToJ2534() == -1) {
            LogMessage(kLogInfo, __FILE__, __LINE__, fn, "Morvik switch to J2534mode failed");
            return false;
        }
    } else if (family == 5 || family == 8 || family == 9) {
        // Asked while the session that delivered the serial is still open; the switch after it may
        // end that session and open another.
        if (!readSystemVersion(record))
            LogMessage(kLogInfo, __FILE__, __LINE__, fn, "not find system version");
        if (MorvikSwithToJ2534() == -1) {
            LogMessage(kLogInfo, __FILE__, __LINE__, fn, "Morvik switch to J2534mode failed");
            return false;
        }
    } else {
        if (!readSystemVersion(record))
            LogMessage(kLogInfo, __FILE__, __LINE__, fn, "not find system version");
    }
    return true;
}

// ---- web queries ---------------------------------------------------------------------------------

bool CDeviceInfo::requestDevOnlineVer(DeviceInfoRecord& record) {
    // The second flavour is the other one of 0 and 1: a first of 1 gives 0, anything else gives 1.
    const int first = firstServiceFlavour();
    const int second = first == 1 ? 0 : 1;
    const char* fn = "CDeviceInfo::requestDevOnlineVer";
    bool r = false;
    auto fail = [&](const char* text) {
        LogMessage(kLogWarn, __FILE__, __LINE__, fn, "%s", text);
        Post(kOnlinePrefix, toWide(text));
    };
    // For these serials one firmware list is read for soft types 1 and 3 together. Digit serials
    // take only type 1 from the list, so their J2534 version needs a query of its own to the
    // version service.
    if (serialHasLetter(record.serial) || deviceFamilyOf(record.serial) == 3) {
        // An answer without a version counts like a failed query and is repeated on the other
        // flavour. The result of the repeat then replaces that of the first.
        r = requestAlphaSnFWLastVer(first, record);
        if (!r || record.download.latestVersion.empty())
            r = requestAlphaSnFWLastVer(second, record);
        if (!r)
            fail("request last firemware info error");
    } else {
        r = requestNumSnDownloadLastVer(first, record);
        if (!r || record.download.latestVersion.empty())
            r = requestNumSnDownloadLastVer(second, record);
        if (!r)
            fail("request last Download info error");
        r = requestNumSnJ2534LastVer(first, record);
        if (!r || record.j2534.latestVersion.empty())
            r = requestNumSnJ2534LastVer(second, record);
        if (!r)
            fail("request last J2534 info error");
    }
    // Without a system name there is nothing to ask for. When this query does run, its result is
    // the one returned: a failed firmware query followed by a good system query gives true, and
    // the failure shows only in the log and the status line.
    if (!record.system.name.empty()) {
        r = requestSysLastVer(first, record);
        if (!r || record.system.latestVersion.empty())
            r = requestSysLastVer(second, record);
        if (!r)
            fail("request last system info error");
    }
    return r;
}

bool CDeviceInfo::requestFirmwareList(int serviceFlavour, const DeviceInfoRecord& record,
                                      const char* function, std::string& reply) {
    // {"sn":"<serial>"} without blanks, escaped by the JSON library.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> object(cJSON_CreateObject(), cJSON_Delete);
    if (!object || !cJSON_AddStringToObject(object.get(), "sn", record.serial.c_str()))
        return false;
    // The printed text is a buffer of the JSON library and must go back through cJSON_free, not
    // delete. body takes a copy of it.
    std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_PrintUnformatted(object.get()), cJSON_free);
    if (!printed)
        return false;
    const std::string body = printed.get();
    const std::string url = firmwareListUrl(serviceFlavour);
    LogMessage(kLogInfo, __FILE__, __LINE__, function, "request url :%s" FULLWIDTH_COMMA " data : %s",
               url.c_str(), body.c_str());
    // 0 says only that the request went through. Whether the reply holds a usable list is decided
    // afterwards by readFirmwareListReply.
    const int rc = RemoteUtils::request(url, kHttpPost, body, kContentJson, reply, kWebTimeoutSeconds);
    if (rc != 0) {
        LogMessage(kLogWarn, __FILE__, __LINE__, function, "request url : %s failed, errCode : %d",
                   url.c_str(), rc);
        return false;
    }
    LogMessage(kLogInfo, __FILE__, __LINE__, function, "result: %s", reply.c_str());
    return true;
}

// The firmware list of the record's serial. Alphanumeric serials take soft
// types "1" and "3" (strings or numbers) and note the type; digit serials only
// the string "1", without noting it.
bool CDeviceInfo::readFirmwareList(int serviceFlavour, DeviceInfoRecord& record, const char* function,
                                   bool alphanumeric) {
    std::string reply;
    if (!requestFirmwareList(serviceFlavour, record, function, reply))
        return false;
    return readFirmwareListReply(reply, record, alphanumeric);
}

bool CDeviceInfo::requestAlphaSnFWLastVer(int serviceFlavour, DeviceInfoRecord& record) {
    return readFirmwareList(serviceFlavour, record, "CDeviceInfo::requestAlphaSnFWLastVer", true);
}

bool CDeviceInfo::requestNumSnDownloadLastVer(int serviceFlavour, DeviceInfoRecord& record) {
    return readFirmwareList(serviceFlavour, record, "CDeviceInfo::requestNumSnDownloadLastVer", false);
}

std::string CDeviceInfo::buildVersionQuery(const std::string& serial, const std::string& softName,
                                           const std::string& systemName) {
    std::string body =
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:Varnholt=\"" +
        xmlEscape(versionServiceNamespace()) + "\">";
    body += "<soapenv:Header/>";
    body += "<soapenv:Body>";
    body += "<Varnholt:getMaxVersionForMobileApp>";
    // Escaping keeps markup characters in a value from breaking the envelope. It also makes the
    // value longer: A&B goes out as A&amp;B and takes 7 characters of the limit instead of 3.
    body += "<imei>" + xmlEscape(serial) + "</imei>";
    body += "<softName>" + xmlEscape(softName) + "</softName>";
    body += "<systemName>" + xmlEscape(systemName) + "</systemName>";
    body += "<lanId>1002</lanId>";
    body += "</Varnholt:getMaxVersionForMobileApp>";
    body += "</soapenv:Body>";
    body += "</soapenv:Envelope>";
    // The limit counts the whole envelope after escaping: 1023 characters pass, 1024 are refused.
    // A finished body is never empty, so requestVersionService can take "" as the refusal.
    if (body.size() > kVersionQueryLimit)
        return std::string();  // refused whole, never cut
    return body;
}

bool CDeviceInfo::requestVersionService(int serviceFlavour, const std::string& serial,
                                        const std::string& softName, const std::string& systemName,
                                        const char* function, bool compactLog, std::string& url,
                                        std::string& version) {
    const int family = deviceFamilyOf(serial);
    // Refused before anything goes over the network. Family 10 stands for serials of the wrong
    // length or with an unknown prefix, an empty name for families without a row in the name
    // table.
    if (family == 10 || softName.empty()) {
        LogMessage(kLogWarn, __FILE__, __LINE__, function, "not support device");
        return false;
    }
    const std::string body = buildVersionQuery(serial, softName, systemName);
    if (body.empty()) {
        LogMessage(kLogWarn, __FILE__, __LINE__, function, "request body too long");
        return false;
    }
    const std::string address = versionServiceUrl(serviceFlavour);
    LogMessage(kLogInfo, __FILE__, __LINE__, function, "request url :%s" FULLWIDTH_COMMA " data : %s",
               address.c_str(), body.c_str());
    std::string reply;
    const int rc = RemoteUtils::request(address, kHttpPost, body, kContentXml, reply, kWebTimeoutSeconds);
    if (rc != 0) {
        LogMessage(kLogWarn, __FILE__, __LINE__, function, "request url : %s failed, errCode : %d",
                   address.c_str(), rc);
        return false;
    }
    LogMessage(kLogInfo, __FILE__, __LINE__, function, compactLog ? "result:%s" : "result: %s",
               reply.c_str());
    std::string foundUrl, foundVersion;
    if (!versionTagText(reply, "<downloadUrl>", "</downloadUrl>", foundUrl))
        return false;
    if (!versionTagText(reply, "<versionNo>", "</versionNo>", foundVersion))
        return false;
    url = foundUrl;  // both or neither: a failed query leaves the record as it was
    version = foundVersion;
    return true;
}

// The system name is left empty in this query. The product name is stored only after a good
// answer, so a failed flavour leaves the whole J2534 part of the record unchanged.
bool CDeviceInfo::requestNumSnJ2534LastVer(int serviceFlavour, DeviceInfoRecord& record) {
    const std::string softName = Row(SoftNameList, deviceFamilyOf(record.serial));
    if (!requestVersionService(serviceFlavour, record.serial, softName, std::string(),
                               "CDeviceInfo::requestNumSnJ2534LastVer", false, record.j2534.downloadUrl,
                               record.j2534.latestVersion))
        return false;
    record.j2534.name = softName;
    return true;
}

// The table's row goes out as the soft name here, and the name stored in the record's system part
// as the system name.
bool CDeviceInfo::requestSysLastVer(int serviceFlavour, DeviceInfoRecord& record) {
    const std::string systemName = Row(SystemNameList, deviceFamilyOf(record.serial));
    if (!requestVersionService(serviceFlavour, record.serial, systemName, record.system.name,
                               "CDeviceInfo::requestSysLastVer", true, record.system.downloadUrl,
                               record.system.latestVersion))
        return false;
    // Done before requestDevOnlineVer looks at the version, so with the system name filled in, a
    // "0" counts as an answer and the other flavour is not asked.
    if (record.system.latestVersion == "0")
        record.system.latestVersion = record.system.name;  // nothing newer
    return true;
}

namespace {

// The warm-up's thread, joined when the program ends (EndWarmUp).
struct WarmUpThread {
    // Destroying a std::thread that is still joinable calls std::terminate, so without this join a
    // program that never called EndWarmUp would abort on its way out.
    ~WarmUpThread() {
        if (thread.joinable())
            thread.join();  // a caller that never ended it
    }
    std::mutex mutex;  // guards thread
    std::thread thread;
};

// A local static is built on first use, and only once even when several threads arrive together.
WarmUpThread& WarmUp() {
    static WarmUpThread warmUp;
    return warmUp;
}

}  // namespace

// The thread is swapped out under the mutex and joined after the lock is released, so nobody waits
// on the mutex for the length of a web request. A further call finds an empty thread and returns
// without waiting.
void CDeviceInfo::EndWarmUp() {
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(WarmUp().mutex);
        finished.swap(WarmUp().thread);
    }
    if (finished.joinable())
        finished.join();
}

// Assigning to a std::thread that is still joinable calls std::terminate, so the former warm-up
// must be joined before the new one is stored. The call therefore waits when an earlier warm-up is
// still running.
void CDeviceInfo::WarmUpConnection(bool chinese) {
    EndWarmUp();  // at most one at a time
    const std::string url = versionServiceUrl(chinese ? 1 : 0);
    // url is captured by value because this function returns while the thread is still running. No
    // instance is captured, so a CDeviceInfo may be destroyed meanwhile. The reply is dropped;
    // only the connection attempt matters.
    std::thread warmUp([url] {
        std::string reply;
        if (RemoteUtils::request(url, kHttpGet, std::string(), kContentXml, reply, kWebTimeoutSeconds) != 0) {
            LogMessage(kLogWarn, __FILE__, __LINE__, "CDeviceInfo::WarmUpConnection",
                       "WarmUp: request failed (but TLS may have been cached anyway).");
        } else {
            LogMessage(kLogInfo, __FILE__, __LINE__, "CDeviceInfo::WarmUpConnection",
                       "WarmUp: TLS handshake completed.");
        }
    });
    std::lock_guard<std::mutex> lock(WarmUp().mutex);
    WarmUp().thread = std::move(warmUp);
}

}  // namespace kestrune
