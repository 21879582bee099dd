#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Kestrune/schedule/Task.h"
#include "Kestrune/session/BoxFrame.h"

namespace kestrune {

// Where the Wi-Fi task reports its steps: 0 connect, 1 switch to J2534
// mode, 2 configuration request, 3 finished; code 0 success.
class ConfigWifiTaskNotifier {
public:
    virtual ~ConfigWifiTaskNotifier() = default;
    virtual void postTaskStep(int step, int code) = 0;
};

// Task 5: gives the box the name and key of a Wi-Fi network to join
// (parameters "ssid" and "password"), after switching a partner box into
// J2534 mode. Ends with one report. The key never reaches the log.
class ConfigWifiTask : public Task {
public:
    static constexpr int kTaskId = 5;

    explicit ConfigWifiTask(int deviceFamily) : m_DeviceFamily(deviceFamily) {}
    ~ConfigWifiTask() override;

    void run() override;

    // The notifier may be cleared (null) while a run reports; once this
    // returns, no report reaches the old one.
    void setNotifier(ConfigWifiTaskNotifier* notifier);

    int createConnect(int timeoutMs);
    int MorvikSwithToJ2534();
    int setWifiConfig(const std::string& ssid, const std::string& key);
    // Appends the set-Wi-Fi data to a built frame: 0, or -1 when a text is
    // longer than its one length byte can say or the frame refuses it.
    static int CopySSidAndKeyToFrame(const std::string& ssid, const std::string& key, BoxFrame& frame);
    void closeSession();

private:
    void report(int step, int code);

    int m_SessionId = -1;
    const int m_DeviceFamily;
    std::mutex m_NotifierMutex;  // held while reporting and while the notifier changes
    ConfigWifiTaskNotifier* m_Notifier = nullptr;
};

// The names of the Wi-Fi networks the PC sees, each once, in the order
// found; "[Hidden SSID]" for a network without a name. Empty without a
// wireless interface.
std::vector<std::string> ListWifiNetworks();

}  // namespace kestrune
