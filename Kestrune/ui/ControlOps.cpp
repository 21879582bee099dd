/*
 * Applies small changes to window controls and tolerates missing ones, so windows need no checks
 * of their own. The versions that take a name look the control up and, where a pointer version
 * exists, hand the result on to it, which is where null is caught.
 */
#include "Kestrune/ui/ControlOps.h"

namespace DuiLib {

void SetControlText(CControlUI* control, const std::string& text) {
    if (control != nullptr)
        control->SetText(text);
}

void SetControlText(CPaintManagerUI& manager, const std::string& name, const std::string& text) {
    SetControlText(manager.FindControl(name), text);
}

void SetControlEnabled(CControlUI* control, bool enabled) {
    if (control != nullptr)
        control->SetEnabled(enabled);
}

void SetControlEnabled(CPaintManagerUI& manager, const std::string& name, bool enabled) {
    SetControlEnabled(manager.FindControl(name), enabled);
}

void SetControlVisible(CControlUI* control, bool visible) {
    if (control != nullptr)
        control->SetVisible(visible);
}

void SetControlVisible(CPaintManagerUI& manager, const std::string& name, bool visible) {
    SetControlVisible(manager.FindControl(name), visible);
}

// Has no pointer version to rely on, so it tests the lookup itself.
void SetControlBkColor(CPaintManagerUI& manager, const std::string& name, DWORD colour) {
    if (CControlUI* control = manager.FindControl(name))
        control->SetBkColor(colour);
}

void SetOptionSelected(CControlUI* control, bool selected) {
    // GetInterface is asked by kind, and its answer is tested before use: a control that is not an
    // option is left alone instead of being cast wrongly.
    auto* option = control == nullptr ? nullptr : static_cast<COptionUI*>(control->GetInterface("Option"));
    if (option != nullptr)
        option->Selected(selected);
}

void SetProgressValue(CControlUI* control, int value) {
    auto* progress =
        control == nullptr ? nullptr : static_cast<CProgressUI*>(control->GetInterface("Progress"));
    if (progress != nullptr)
        progress->SetValue(value);
}

// A missing control and one without text give the same empty result, so callers cannot tell them
// apart.
std::string GetControlText(CPaintManagerUI& manager, const std::string& name) {
    CControlUI* control = manager.FindControl(name);
    return control == nullptr ? std::string() : control->GetText();
}

}  // namespace DuiLib
