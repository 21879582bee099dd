#pragma once

#include <cstdint>

namespace kestrune {

// What the notifiers need of a window: an alive test, a synchronous send and
// an asynchronous post of a numbered message with two word-sized parameters.
// The window layer implements it over its message queue; tests implement it
// to see what was sent. Any thread may call it.
class IMessageWindow {
public:
    virtual ~IMessageWindow() = default;
    // False once the window is destroyed: nothing is then sent or posted.
    virtual bool isAlive() const = 0;
    // Handles the message on the window's thread and returns its result when
    // done; the caller blocks until then.
    virtual intptr_t sendMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    // Queues the message and returns at once; false when it was not queued
    // (the window is gone or its queue is full).
    virtual bool postMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
};

// The window messages through which tasks report.
inline constexpr uint32_t kMsgScanResult = 0x434;           // wParam result code
inline constexpr uint32_t kMsgDeviceInfo = 0x436;           // wParam const DeviceInfoRecord*, lParam status
inline constexpr uint32_t kMsgFirmwareProgress = 0x437;     // wParam image, lParam step
inline constexpr uint32_t kMsgSystemUpgradeStatus = 0x438;  // wParam state * 256 + result, lParam percent
inline constexpr uint32_t kMsgWifiTaskStep = 0x43A;         // wParam step, lParam code
inline constexpr uint32_t kMsgStatusText = 0x43B;  // wParam code, lParam new wchar_t[] (receiver deletes)
inline constexpr uint32_t kMsgMessageBox = 0x43E;  // wParam text, lParam caption: new wchar_t[] each
inline constexpr uint32_t kMsgVoltageRequest = 0x43F;

}  // namespace kestrune
