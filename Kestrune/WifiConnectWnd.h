#pragma once

#include <string>

#include "Kestrune/ConfigWifiTask.h"
#include "Kestrune/ui/UIlib.h"
#include "Kestrune/utils/MessageWindow.h"

namespace kestrune {

// The modal window in which the user picks a Wi-Fi network and types its key
// for the box to join; the work is task 5 of schedule 0, whose steps come
// back as message 0x43A. Window thread only, except postTaskStep.
class CWifiConnectWnd : public DuiLib::WindowImplBase, public ConfigWifiTaskNotifier {
public:
    explicit CWifiConnectWnd(int deviceFamily) : m_DeviceFamily(deviceFamily) {}
    ~CWifiConnectWnd() override;

    std::string GetWindowClassName() const override { return "WifiConnectWnd"; }
    DuiLib::UINT GetClassStyle() const override { return 0x80B; }
    DuiLib::LRESULT HandleMessage(DuiLib::UINT message, DuiLib::WPARAM wParam,
                                  DuiLib::LPARAM lParam) override;
    void Notify(DuiLib::TNotifyUI& msg) override;
    // Any thread: posts the step to the window.
    void postTaskStep(int step, int code) override;

    // 0 when the task was started, -1 when the input was refused.
    int onConnect(const std::string& ssid, const std::string& key);
    static std::string stepErrorText(int step);

protected:
    std::string GetSkinFile() override;
    void InitWindow() override;

private:
    void onTaskStep(int step, int code);
    void setControlEnabled(const char* name, bool enabled);
    // Detaches the task from this window and waits until it has ended.
    void releaseTask();

    const int m_DeviceFamily;
    DuiLib::CControlUI* m_ErrorText = nullptr;
    std::shared_ptr<ConfigWifiTask> m_Task;
};

}  // namespace kestrune
