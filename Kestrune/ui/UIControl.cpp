/*
 * Keeps the state of the control kinds and turns skin attributes into it. An attribute enters at
 * the most derived kind, which handles its own names and hands the rest to its base, down to
 * CControlUI, where unknown names go into a map; GetInterface climbs the same chain to answer what
 * kind a control is. Setters that change the display end in Invalidate, which does nothing without
 * a manager, so a control can be filled in before it joins a window. Activate also builds on the
 * base: CControlUI decides whether a click is accepted, a button then notifies, and an option then
 * changes its selection.
 */
#include "Kestrune/ui/UIControl.h"

#include <cstdlib>
#include <vector>

#include "Kestrune/ui/UIBackend.h"
#include "Kestrune/ui/UIContainer.h"
#include "Kestrune/ui/UIManager.h"

namespace DuiLib {
namespace {

// Collects the decimal numbers of a text and treats everything else as a separator, so "1,2,-3"
// and "1 2 -3" both give 1, 2, -3.
std::vector<int> ParseInts(const std::string& text) {
    std::vector<int> values;
    const char* p = text.c_str();
    while (*p != '\0') {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        // When no number starts at p, strtol leaves end at p. Stepping over one character keeps
        // the loop moving; without it the loop would never end.
        if (end == p) {
            ++p;
            continue;
        }
        values.push_back(static_cast<int>(v));
        p = end;
    }
    return values;
}

}  // namespace

// Takes the numbers in the order left, top, right, bottom and ignores any after the fourth:
// "10,20,110,50" gives left 10, top 20, right 110, bottom 50.
RECT ParseRect(const std::string& text) {
    const std::vector<int> v = ParseInts(text);
    RECT rc;
    if (v.size() > 0)
        rc.left = v[0];
    if (v.size() > 1)
        rc.top = v[1];
    if (v.size() > 2)
        rc.right = v[2];
    if (v.size() > 3)
        rc.bottom = v[3];
    return rc;
}

// The match is exact and case-sensitive: "TRUE", "yes" and an empty text all read as false.
bool ParseBool(const std::string& text) {
    return text == "true" || text == "1";
}

// Reads the leading number and ignores what follows it, so "12px" gives 12; a text that does not
// start with a number gives 0.
int ParseInt(const std::string& text) {
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// Reads "#" or "0x" followed by hex digits, or else a plain decimal number. Empty or malformed
// text gives 0, which callers cannot tell from a colour written as 0.
DWORD ParseColour(const std::string& text) {
    std::string t = text;
    bool hex = false;
    if (!t.empty() && t[0] == '#') {
        t.erase(0, 1);
        hex = true;
    } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t.erase(0, 2);
        hex = true;
    }
    if (t.empty())
        return 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(t.c_str(), &end, hex ? 16 : 10);
    // The whole text must be a number: "#12G4" stops at the G and gives 0, not 0x12.
    if (end == nullptr || *end != '\0')
        return 0;
    // Six hex digits leave the top byte unset, so it is filled here: "#336699" becomes 0xFF336699.
    // Eight digits keep the top byte they name, as in "#80336699", and decimal values are not
    // touched.
    if (hex && t.size() == 6)
        v |= 0xFF000000UL;
    return static_cast<DWORD>(v);
}

// ---- CControlUI ----

CControlUI::CControlUI() = default;

// Makes the manager forget this control before its memory goes. The derived parts are already
// destroyed at this point, so a virtual call made on the control from ReapObjects would reach only
// the CControlUI versions.
CControlUI::~CControlUI() {
    if (m_pManager != nullptr)
        m_pManager->ReapObjects(this);
}

std::string_view CControlUI::GetClass() const {
    return "Control";
}

// The result is an untyped pointer to the class that recognised the name, so the caller must cast
// it to that class. Derived kinds test their own name and then ask their base, so an Option also
// answers to "Button", "Label" and "Control".
void* CControlUI::GetInterface(std::string_view name) {
    if (name == "Control")
        return this;
    return nullptr;
}

// Registering again moves the manager's entry to the new name. Without a manager the name is only
// stored, and SetManager registers it later.
void CControlUI::SetName(const std::string& name) {
    m_sName = name;
    if (m_pManager != nullptr)
        m_pManager->RegisterName(this);
}

void CControlUI::SetText(const std::string& text) {
    // Setting the same text again costs no refresh, so callers may repeat it freely.
    if (m_sText == text)
        return;
    m_sText = text;
    Invalidate();
}

void CControlUI::SetEnabled(bool enable) {
    if (m_bEnabled == enable)
        return;
    m_bEnabled = enable;
    Invalidate();
}

void CControlUI::SetVisible(bool visible) {
    if (m_bVisible == visible)
        return;
    m_bVisible = visible;
    Invalidate();
}

void CControlUI::SetBkColor(DWORD colour) {
    m_dwBackColor = colour;
    Invalidate();
}

void CControlUI::SetBkImage(const std::string& image) {
    m_sBkImage = image;
    Invalidate();
}

void CControlUI::SetFixedWidth(int cx) {
    m_cxyFixed.cx = cx < 0 ? 0 : cx;
    Invalidate();
}

void CControlUI::SetFixedHeight(int cy) {
    m_cxyFixed.cy = cy < 0 ? 0 : cy;
    Invalidate();
}

void CControlUI::SetPadding(const RECT& padding) {
    m_rcPadding = padding;
    Invalidate();
}

void CControlUI::SetFloat(bool isFloat) {
    m_bFloat = isFloat;
    Invalidate();
}

// Does not call Invalidate: the manager's UpdateLayout sets positions, and a refresh request from
// here would mark the layout as outdated again while it is being done.
void CControlUI::SetPos(const RECT& rc) {
    m_rcItem = rc;
}

// The name is registered here because a skin sets the attributes of a control, its name included,
// before the control joins a manager.
void CControlUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool /*init*/) {
    m_pManager = manager;
    m_pParent = parent;
    if (m_pManager != nullptr)
        m_pManager->RegisterName(this);
}

bool CControlUI::Activate() {
    return m_bEnabled && m_bVisible;
}

// Names handled here or in a derived kind do not enter m_Attributes, so GetAttribute gives an
// empty string for "width" even after it was set. Names are case-sensitive.
void CControlUI::SetAttribute(const std::string& name, const std::string& value) {
    if (name == "name") {
        SetName(value);
    } else if (name == "text") {
        SetText(value);
    } else if (name == "enabled") {
        SetEnabled(ParseBool(value));
    } else if (name == "visible") {
        SetVisible(ParseBool(value));
    } else if (name == "bkcolor") {
        SetBkColor(ParseColour(value));
    } else if (name == "bkimage") {
        SetBkImage(value);
    } else if (name == "width") {
        SetFixedWidth(ParseInt(value));
    } else if (name == "height") {
        SetFixedHeight(ParseInt(value));
    } else if (name == "padding") {
        SetPadding(ParseRect(value));
    } else if (name == "float") {
        SetFloat(ParseBool(value));
    } else if (name == "pos") {
        // A position also fixes the size, as the skins expect.
        m_rcFloatPos = ParseRect(value);
        // "10,20,110,50" gives a width of 100 and a height of 30. A "width" or "height" applied
        // later replaces the derived size, and the float flag is left as it was.
        SetFixedWidth(m_rcFloatPos.right - m_rcFloatPos.left);
        SetFixedHeight(m_rcFloatPos.bottom - m_rcFloatPos.top);
    } else if (name == "tooltip") {
        m_sToolTip = value;
    } else if (name == "userdata") {
        m_sUserData = value;
    } else {
        m_Attributes[name] = value;
        Invalidate();
    }
}

// Applies the pairs from left to right and stops at the first malformed one, keeping those already
// applied. The quote may be single or double, and the other kind may stand inside the value; there
// is no escape for the quote itself. No blanks may stand around the '='.
void CControlUI::ApplyAttributeList(const std::string& list) {
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == '\n' || list[i] == '\r'))
            ++i;
        const size_t eq = list.find('=', i);
        if (eq == std::string::npos)
            return;
        const std::string name = list.substr(i, eq - i);
        if (eq + 1 >= list.size())
            return;
        const char quote = list[eq + 1];
        if (quote != '"' && quote != '\'')
            return;
        const size_t close = list.find(quote, eq + 2);
        if (close == std::string::npos)
            return;
        // For width="80" the '=' is at 5 and the closing quote at 9, so the value starts at 7 and
        // has 9 - 5 - 2 = 2 characters. The next pair is then sought from 10.
        SetAttribute(name, list.substr(eq + 2, close - eq - 2));
        i = close + 1;
    }
}

std::string CControlUI::GetAttribute(const std::string& name) const {
    const auto it = m_Attributes.find(name);
    return it == m_Attributes.end() ? std::string() : it->second;
}

void CControlUI::Invalidate() {
    if (m_pManager != nullptr)
        m_pManager->NeedUpdate();
}

// ---- CLabelUI, CTextUI ----

std::string_view CLabelUI::GetClass() const {
    return "Label";
}

void* CLabelUI::GetInterface(std::string_view name) {
    if (name == "Label")
        return this;
    return CControlUI::GetInterface(name);
}

void CLabelUI::SetAttribute(const std::string& name, const std::string& value) {
    if (name == "textcolor") {
        SetTextColor(ParseColour(value));
    } else if (name == "font") {
        SetFont(ParseInt(value));
    } else {
        CControlUI::SetAttribute(name, value);
    }
}

void CLabelUI::SetTextColor(DWORD colour) {
    m_dwTextColor = colour;
    Invalidate();
}

void CLabelUI::SetFont(int index) {
    m_iFont = index;
    Invalidate();
}

std::string_view CTextUI::GetClass() const {
    return "Text";
}

void* CTextUI::GetInterface(std::string_view name) {
    if (name == "Text")
        return this;
    return CLabelUI::GetInterface(name);
}

// ---- CButtonUI ----

std::string_view CButtonUI::GetClass() const {
    return "Button";
}

void* CButtonUI::GetInterface(std::string_view name) {
    if (name == "Button")
        return this;
    return CLabelUI::GetInterface(name);
}

// The listeners run inside this call, so their work for the click is done before it returns true.
bool CButtonUI::Activate() {
    if (!CControlUI::Activate())
        return false;
    if (m_pManager != nullptr)
        m_pManager->SendNotify(this, DUI_MSGTYPE_CLICK);
    return true;
}

void CButtonUI::SetAttribute(const std::string& name, const std::string& value) {
    if (name == "normalimage") {
        SetNormalImage(value);
    } else {
        CLabelUI::SetAttribute(name, value);
    }
}

void CButtonUI::SetNormalImage(const std::string& image) {
    m_sNormalImage = image;
    Invalidate();
}

// ---- COptionUI ----

std::string_view COptionUI::GetClass() const {
    return "Option";
}

void* COptionUI::GetInterface(std::string_view name) {
    if (name == "Option")
        return this;
    return CButtonUI::GetInterface(name);
}

// The click goes out first, so its listeners still see the old selection. An option in a group can
// only be turned on by a click, and clicking the selected one sends no "selectchanged"; an option
// without a group toggles.
bool COptionUI::Activate() {
    if (!CButtonUI::Activate())
        return false;
    if (!m_sGroupName.empty()) {
        Selected(true);
    } else {
        Selected(!m_bSelected);
    }
    return true;
}

void COptionUI::SetAttribute(const std::string& name, const std::string& value) {
    if (name == "selected") {
        // The state given by a skin is set silently, so building a window sends no
        // "selectchanged".
        Selected(ParseBool(value), false);
    } else if (name == "group") {
        SetGroup(value);
    } else if (name == "selectedimage") {
        SetSelectedImage(value);
    } else {
        CButtonUI::SetAttribute(name, value);
    }
}

// The new state is stored before the siblings are visited. Each of them is called with false and
// so skips the loop, which keeps the recursion one level deep. If A is selected and B of the same
// group is turned on, A's "selectchanged" goes out before B's, and both listeners' calls already
// see B selected.
void COptionUI::Selected(bool selected, bool triggerEvent) {
    if (m_bSelected == selected)
        return;
    m_bSelected = selected;
    if (m_bSelected && !m_sGroupName.empty() && m_pParent != nullptr) {
        // Options of one group are siblings; the others lose their selection.
        auto* container = static_cast<CContainerUI*>(m_pParent->GetInterface("Container"));
        for (int i = 0; container != nullptr && i < container->GetCount(); ++i) {
            auto* other = static_cast<COptionUI*>(container->GetItemAt(i)->GetInterface("Option"));
            // Only direct children of the same parent are compared, so the same group name in
            // another container is independent.
            if (other != nullptr && other != this && other->m_sGroupName == m_sGroupName) {
                other->Selected(false, triggerEvent);
            }
        }
    }
    Invalidate();
    if (triggerEvent && m_pManager != nullptr)
        m_pManager->SendNotify(this, DUI_MSGTYPE_SELECTCHANGED);
}

void COptionUI::SetGroup(const std::string& group) {
    m_sGroupName = group;
}

void COptionUI::SetSelectedImage(const std::string& image) {
    m_sSelectedImage = image;
    Invalidate();
}

// ---- CProgressUI ----

std::string_view CProgressUI::GetClass() const {
    return "Progress";
}

void* CProgressUI::GetInterface(std::string_view name) {
    if (name == "Progress")
        return this;
    return CLabelUI::GetInterface(name);
}

void CProgressUI::SetAttribute(const std::string& name, const std::string& value) {
    if (name == "min") {
        SetMinValue(ParseInt(value));
    } else if (name == "max") {
        SetMaxValue(ParseInt(value));
    } else if (name == "value") {
        SetValue(ParseInt(value));
    } else if (name == "forecolor") {
        SetForeColor(ParseColour(value));
    } else {
        CLabelUI::SetAttribute(name, value);
    }
}

void CProgressUI::SetForeColor(DWORD colour) {
    m_dwForeColor = colour;
    Invalidate();
}

// Setting the value again pulls it into the new range: with a value of 50, a minimum of 60 moves
// it to 60. SetMaxValue does the same from above.
void CProgressUI::SetMinValue(int value) {
    m_nMin = value;
    SetValue(m_nValue);
}

void CProgressUI::SetMaxValue(int value) {
    m_nMax = value;
    SetValue(m_nValue);
}

// The maximum is tested last and wins if the bounds cross. Order matters in a skin: with the
// default maximum of 100, value="150" placed before max="200" is cut to 100 and stays there.
void CProgressUI::SetValue(int value) {
    if (value < m_nMin)
        value = m_nMin;
    if (value > m_nMax)
        value = m_nMax;
    m_nValue = value;
    Invalidate();
}

// ---- CEditUI ----

std::string_view CEditUI::GetClass() const {
    return "Edit";
}

void* CEditUI::GetInterface(std::string_view name) {
    if (name == "Edit")
        return this;
    return CLabelUI::GetInterface(name);
}

void CEditUI::SetAttribute(const std::string& name, const std::string& value) {
    if (name == "password") {
        SetPasswordMode(ParseBool(value));
    } else if (name == "maxchar") {
        SetMaxChar(ParseInt(value));
    } else {
        CLabelUI::SetAttribute(name, value);
    }
}

void CEditUI::SetPasswordMode(bool password) {
    m_bPasswordMode = password;
    Invalidate();
}

// Only records the limit; text already in the field is not shortened.
void CEditUI::SetMaxChar(int count) {
    m_uMaxChar = count;
}

// ---- CListLabelElementUI ----

std::string_view CListLabelElementUI::GetClass() const {
    return "ListLabelElement";
}

// The chain goes straight to CControlUI, so unlike the other text kinds this one gives null for
// "Label".
void* CListLabelElementUI::GetInterface(std::string_view name) {
    if (name == "ListLabelElement" || name == "ListElement")
        return this;
    return CControlUI::GetInterface(name);
}

}  // namespace DuiLib
