#pragma once

// Basic types of the window layer. The window code keeps the names of the
// toolkit it was written for (message numbers, handles, rectangles), so that
// it reads as designed; underneath, a handle is a number that the window
// registry hands out and never reuses, so a stale handle is simply dead.

#include <cstdint>
#include <string>

namespace DuiLib {

using UINT = unsigned int;
using DWORD = std::uint32_t;  // colours are ARGB in one DWORD
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using HWND = std::uintptr_t;  // 0 is no window

struct RECT {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool operator==(const RECT&) const = default;
};

struct SIZE {
    int cx = 0;
    int cy = 0;
    bool operator==(const SIZE&) const = default;
};

// Window messages the layer itself produces or the windows handle.
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr WPARAM SC_MINIMIZE = 0xF020;

// Window styles the windows set or clear; only their bits matter here.
inline constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
inline constexpr DWORD WS_THICKFRAME = 0x00040000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

// Message boxes: button sets and answers.
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Notification types the controls send.
inline constexpr const char* DUI_MSGTYPE_CLICK = "click";
inline constexpr const char* DUI_MSGTYPE_SELECTCHANGED = "selectchanged";
inline constexpr const char* DUI_MSGTYPE_ITEMSELECT = "itemselect";

// "#AARRGGBB", "#RRGGBB" (opaque), "0xAARRGGBB" or a decimal number; 0 when
// the text is none of these.
DWORD ParseColour(const std::string& text);
// "l,t,r,b" (missing numbers are 0).
RECT ParseRect(const std::string& text);
// "true" or "1".
bool ParseBool(const std::string& text);
int ParseInt(const std::string& text);

}  // namespace DuiLib
