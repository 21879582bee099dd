#pragma once

#include <string>

#include "Kestrune/utils/DeviceInfoRecord.h"

namespace kestrune {

// Reads the box's identity and installed versions over one session into a
// DeviceInfoRecord, switches a partner box into J2534 mode, and asks the web
// services for the latest versions. Copies share the session id and own
// nothing else. Every call blocks for its box exchanges (at most 2 s each,
// 5 s for the mode) or web requests (5 s each). Failed steps log a warning
// and, where the exchange says so, post a status line (code 2).
class CDeviceInfo {
public:
    CDeviceInfo() = default;
    virtual ~CDeviceInfo() = default;
    CDeviceInfo(const CDeviceInfo&) = default;
    CDeviceInfo& operator=(const CDeviceInfo&) = default;

    // Starts the session loop, closes every session and opens the configured
    // one; waits up to timeoutMs until it is connected: 0; -1 without a
    // session or without a connection in time; sessionInit's error unchanged.
    int createConnect(int timeoutMs);
    // Removes this reader's session (if any).
    void closeConnect();

    // Mode, serial, firmware versions, then by family the partner switch
    // and/or the system version. False when not connected or the firmware
    // read failed; a missing system version never makes it fail.
    bool readDevVer(DeviceInfoRecord& record);
    bool readCurFirmwareInfo(DeviceInfoRecord& record);
    // 21 14 up to five times: the first reply's mode (readBoxMode).
    bool readMode(int& mode);
    // 21 33 (12 characters), else 21 03's second text.
    bool readSerialNumber(DeviceInfoRecord& record);
    // 21 05: entry 2 the Download, entry 5 the J2534 image version.
    bool readFirmwareVersions(std::string& downloadVersion, std::string& j2534Version);
    // 2C 0A to the system side: the system name and versions.
    bool readSystemVersion(DeviceInfoRecord& record);
    // Mode 2 stays; otherwise 21 11 and a reconnect when the box dropped the
    // session. 0 or -1.
    int MorvikSwithToJ2534();

    // The latest versions and addresses of the record's parts, each query on
    // the locale's flavour first and then on the other. The last query's result.
    bool requestDevOnlineVer(DeviceInfoRecord& record);
    bool requestAlphaSnFWLastVer(int serviceFlavour, DeviceInfoRecord& record);
    bool requestNumSnDownloadLastVer(int serviceFlavour, DeviceInfoRecord& record);
    bool requestNumSnJ2534LastVer(int serviceFlavour, DeviceInfoRecord& record);
    bool requestSysLastVer(int serviceFlavour, DeviceInfoRecord& record);
    // The SOAP body of a version query, the values XML-escaped; "" when it
    // would pass 1023 characters (the query is then refused).
    static std::string buildVersionQuery(const std::string& serial, const std::string& softName,
                                         const std::string& systemName);
    // Opens a TLS session to the version service on a thread of its own, so
    // that the first real query is quicker; only logs. Returns at once.
    static void WarmUpConnection(bool chinese);
    // Waits for the warm-up's thread (its request is bounded by the web
    // time-out, or cut short by RemoteUtils::cancelAll).
    static void EndWarmUp();

    int sessionId = -1;

private:
    bool readFirmwareList(int serviceFlavour, DeviceInfoRecord& record, const char* function,
                          bool alphanumeric);
    bool requestFirmwareList(int serviceFlavour, const DeviceInfoRecord& record, const char* function,
                             std::string& reply);
    bool requestVersionService(int serviceFlavour, const std::string& serial, const std::string& softName,
                               const std::string& systemName, const char* function, bool compactLog,
                               std::string& url, std::string& version);
};

// The body limit of a version query (a zeroed 1024-byte buffer).
inline constexpr std::size_t kVersionQueryLimit = 1023;

}  // namespace kestrune
