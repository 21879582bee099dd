#pragma once

#include <string>

#include "Kestrune/ui/UIManager.h"

namespace DuiLib {

// The small control operations windows use everywhere. Each takes the
// control by pointer or by name in a window's tree and does nothing when the
// control is missing (null, or no such name) or is not of the needed kind.
// Window thread only.
void SetControlText(CControlUI* control, const std::string& text);
void SetControlText(CPaintManagerUI& manager, const std::string& name, const std::string& text);
void SetControlEnabled(CControlUI* control, bool enabled);
void SetControlEnabled(CPaintManagerUI& manager, const std::string& name, bool enabled);
void SetControlVisible(CControlUI* control, bool visible);
void SetControlVisible(CPaintManagerUI& manager, const std::string& name, bool visible);
void SetControlBkColor(CPaintManagerUI& manager, const std::string& name, DWORD colour);
// Changes an option's state; a change sends "selectchanged" as a click would.
void SetOptionSelected(CControlUI* control, bool selected);
void SetProgressValue(CControlUI* control, int value);
// The control's text, empty when it is missing.
std::string GetControlText(CPaintManagerUI& manager, const std::string& name);

}  // namespace DuiLib
