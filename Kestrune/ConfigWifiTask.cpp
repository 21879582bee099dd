/*
 * Sends the name and key of a Wi-Fi network to the box over a session, and lists the networks the
 * PC can see. The run opens the session, switches the mode of certain device families, sends the
 * configuration frame, reports and closes. The first step that fails ends the run with its step
 * number and code. The steps share m_SessionId, which createConnect sets and closeSession puts
 * back to -1, so createConnect has to come before the others.
 */
#include "Kestrune/ConfigWifiTask.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Kestrune/scanner/RadioScanners.h"
#include "Kestrune/task/BoxExchange.h"
#include "Kestrune/task/SessionApi.h"
#include "Kestrune/utils/LogUtils.h"

namespace kestrune {

namespace {

#define WIFI_WARN(function, ...) LogMessage(kLogWarn, __FILE__, __LINE__, function, __VA_ARGS__)

}  // namespace

ConfigWifiTask::~ConfigWifiTask() {
    closeSession();
}

// Waits for a report in progress, because report keeps the same mutex during the callback. A
// notifier must therefore not call this from postTaskStep.
void ConfigWifiTask::setNotifier(ConfigWifiTaskNotifier* notifier) {
    std::lock_guard<std::mutex> lock(m_NotifierMutex);
    m_Notifier = notifier;
}

void ConfigWifiTask::report(int step, int code) {
    std::lock_guard<std::mutex> lock(m_NotifierMutex);
    if (m_Notifier != nullptr)
        m_Notifier->postTaskStep(step, code);
}

void ConfigWifiTask::run() {
    const int connected = createConnect(500);
    if (connected != 0) {
        report(0, connected);
        closeSession();
        return;
    }
    if (m_DeviceFamily == 4 || m_DeviceFamily == 5 || m_DeviceFamily == 8 || m_DeviceFamily == 9) {
        const int switched = MorvikSwithToJ2534();
        if (switched != 0) {
            report(1, switched);
            closeSession();
            return;
        }
    }
    const std::string ssid = getParam("ssid");
    const std::string key = getParam("password");
    if (ssid.empty() || key.empty()) {
        report(2, -1);
    } else {
        const int result = setWifiConfig(ssid, key);
        // Success is reported as step 3 with code 0, a failed configuration as step 2 with -1.
        report(result != 0 ? 2 : 3, result);
    }
    closeSession();
}

int ConfigWifiTask::createConnect(int timeoutMs) {
    const int init = sessionInit();
    if (init != 0) {
        WIFI_WARN("ConfigWifiTask::createConnect", "init sessionManager failed");
        return init;
    }
    m_SessionId = sessionOpenByConfig();
    return sessionWaitConnected(m_SessionId, timeoutMs) ? 0 : -1;
}

int ConfigWifiTask::MorvikSwithToJ2534() {
    const char* fn = "ConfigWifiTask::MorvikSwithToJ2534";
    BoxFrame reply;
    if (!writeRequest(m_SessionId, kFrameTargetMainUnit, 0x21, 0x14)) {
        WIFI_WARN(fn, "send 2114 failed");
        return -1;
    }
    if (!awaitReply(m_SessionId, reply, 0x21, 0x14, 2000)) {
        WIFI_WARN(fn, "recv 6114 failed");
        return -1;
    }
    // A box already in mode 2 gets no switch request but still takes the wait below.
    if (readBoxMode(reply) != 2) {
        if (!writeRequest(m_SessionId, kFrameTargetMainUnit, 0x21, 0x11)) {
            WIFI_WARN(fn, "send 2111 failed");
            return -1;
        }
        if (!awaitReply(m_SessionId, reply, 0x21, 0x11, 2000)) {
            WIFI_WARN(fn, "recv 6111 failed");
            return -1;
        }
        // A reply without data counts as -1, so the first byte is read only when there is one.
        const int status = reply.dataLength() < 1 ? -1 : reply.payload()[0];
        if (status != 0) {
            WIFI_WARN(fn, "6111 has errCode : %d", status);
            return -1;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The session may be gone after the switch. A new one then gets up to 5000 ms to connect,
    // against 500 ms for the first.
    if (!sessionIsConnected(m_SessionId) && createConnect(5000) != 0) {
        WIFI_WARN(fn, "reconnect failed");
        return -1;
    }
    return 0;
}

int ConfigWifiTask::CopySSidAndKeyToFrame(const std::string& ssid, const std::string& key, BoxFrame& frame) {
    if (ssid.size() > 255 || key.size() > 255) {
        WIFI_WARN("ConfigWifiTask::CopySSidAndKeyToFrame", "build frame error");
        return -1;
    }
    // Layout: name length, name, 0x02, key length, key. The name "ab" with the key "xyz" gives 02
    // 61 62 02 03 78 79 7A, which is 2 + 3 + 3 = 8 bytes.
    std::vector<uint8_t> data;
    data.reserve(ssid.size() + key.size() + 3);
    data.push_back(static_cast<uint8_t>(ssid.size()));
    data.insert(data.end(), ssid.begin(), ssid.end());
    data.push_back(0x02);
    data.push_back(static_cast<uint8_t>(key.size()));
    data.insert(data.end(), key.begin(), key.end());
    if (!frame.appendData(data.data(), data.size())) {
        WIFI_WARN("ConfigWifiTask::CopySSidAndKeyToFrame", "build frame error");
        return -1;
    }
    return 0;
}

int ConfigWifiTask::setWifiConfig(const std::string& ssid, const std::string& key) {
    const char* fn = "ConfigWifiTask::setWifiConfig";
    BoxFrame frame;
    if (!frame.build(kFrameTargetSystemSide, kFrameSourcePc, 0x2C, 0x12, nullptr, 0) ||
        CopySSidAndKeyToFrame(ssid, key, frame) != 0) {
        WIFI_WARN(fn, "build frame 2c12 error");
        return -1;
    }
    if (sessionWriteFrame(m_SessionId, frame) != 0) {
        WIFI_WARN(fn, "send 2c12 failed");
        return -1;
    }
    BoxFrame reply;
    if (!awaitReply(m_SessionId, reply, 0x2C, 0x12, 20000)) {
        WIFI_WARN(fn, "recv 6c12 failed");
        return -1;
    }
    const int status = reply.dataLength() < 1 ? -1 : reply.payload()[0];
    if (status != 0) {
        WIFI_WARN(fn, "set wifi confige failed, errCode : %d", status);
        return -1;
    }
    return 0;
}

void ConfigWifiTask::closeSession() {
    // Makes a second call do nothing, so the destructor can follow the close at the end of run.
    if (m_SessionId == -1)
        return;
    sessionRemove(m_SessionId);
    m_SessionId = -1;
}

std::vector<std::string> ListWifiNetworks() {
    std::vector<std::string> names;
    WifiScanner scanner;
    std::vector<ScanResult> found;
    if (scanner.init() != 0)
        return names;
    scanner.ScanJ2534Device(found);
    for (const ScanResult& result : found) {
        // Nameless networks share one placeholder, so several of them become a single entry.
        const std::string name = result.name.empty() ? "[Hidden SSID]" : result.name;
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

}  // namespace kestrune
