/*
 * Owns child controls and gives them their places. Adding a child takes ownership and passes the
 * manager down; removing one deletes it. Placement runs from parent to child through SetPos: a
 * plain container overlays its children, the layouts line them up with LayOutInLine, and a combo
 * places none. Changes to the children or margins call Invalidate and do not place anything
 * themselves. GetInterface takes the place of a type test, each class answering to its own name
 * and passing others to its base.
 */
#include "Kestrune/ui/UIContainer.h"

#include <algorithm>

#include "Kestrune/ui/UIBackend.h"
#include "Kestrune/ui/UIManager.h"

namespace DuiLib {

// ---- CContainerUI ----

CContainerUI::~CContainerUI() {
    // Each child that is a container does the same for its own children, so the whole subtree
    // goes.
    for (CControlUI* item : m_items)
        delete item;
    m_items.clear();
}

std::string_view CContainerUI::GetClass() const {
    return "Container";
}

// The result is untyped, so the caller must cast it to exactly the class that belongs to the name
// it asked for, as FindSubControl does.
void* CContainerUI::GetInterface(std::string_view name) {
    if (name == "Container")
        return this;
    return CControlUI::GetInterface(name);
}

CControlUI* CContainerUI::GetItemAt(int index) const {
    if (index < 0 || index >= GetCount())
        return nullptr;
    return m_items[static_cast<size_t>(index)];
}

int CContainerUI::GetItemIndex(CControlUI* control) const {
    const auto it = std::find(m_items.begin(), m_items.end(), control);
    return it == m_items.end() ? -1 : static_cast<int>(it - m_items.begin());
}

bool CContainerUI::Add(CControlUI* control) {
    return AddAt(control, GetCount());
}

// An index equal to the count appends; Add relies on that. When the call is refused, the caller
// still owns the control.
bool CContainerUI::AddAt(CControlUI* control, int index) {
    if (control == nullptr || index < 0 || index > GetCount())
        return false;
    m_items.insert(m_items.begin() + index, control);
    // Passes manager and parent to the child and, if it is a container, to everything below it, so
    // a subtree built beforehand is connected in one step.
    control->SetManager(m_pManager, this, true);
    Invalidate();
    return true;
}

// The pointer is only compared until it is found among the children, and it is dangling once this
// returns true.
bool CContainerUI::Remove(CControlUI* control) {
    const auto it = std::find(m_items.begin(), m_items.end(), control);
    if (it == m_items.end())
        return false;
    m_items.erase(it);
    delete control;
    Invalidate();
    return true;
}

void CContainerUI::RemoveAll() {
    std::vector<CControlUI*> items;
    // The list is emptied before the deletes, so code that runs during a child's destruction finds
    // no half-deleted children here.
    items.swap(m_items);
    for (CControlUI* item : items)
        delete item;
    Invalidate();
}

// A child is tested before its own descendants, and its whole subtree before the next sibling.
// With children A (holding X) and another X after A, the X inside A is returned. The container
// itself is not tested.
CControlUI* CContainerUI::FindSubControl(const std::string& name) const {
    for (CControlUI* item : m_items) {
        if (item->GetName() == name)
            return item;
        auto* container = static_cast<CContainerUI*>(item->GetInterface("Container"));
        if (container != nullptr) {
            if (CControlUI* found = container->FindSubControl(name))
                return found;
        }
    }
    return nullptr;
}

void CContainerUI::SetInset(const RECT& inset) {
    m_rcInset = inset;
    Invalidate();
}

void CContainerUI::SetChildPadding(int padding) {
    m_iChildPadding = padding;
    Invalidate();
}

void CContainerUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init) {
    CControlUI::SetManager(manager, parent, init);
    for (CControlUI* item : m_items)
        item->SetManager(manager, this, init);
}

void CContainerUI::SetAttribute(const std::string& name, const std::string& value) {
    if (name == "inset") {
        SetInset(ParseRect(value));
    } else if (name == "childpadding") {
        SetChildPadding(ParseInt(value));
    } else {
        CControlUI::SetAttribute(name, value);
    }
}

// Insets larger than the area give an empty rectangle, not a negative one: a width of 10 from 0
// with insets of 8 on both sides gives left 8 and right 2, and right is then raised to 8.
RECT CContainerUI::InnerRect() const {
    RECT rc = m_rcItem;
    rc.left += m_rcInset.left;
    rc.top += m_rcInset.top;
    rc.right -= m_rcInset.right;
    rc.bottom -= m_rcInset.bottom;
    if (rc.right < rc.left)
        rc.right = rc.left;
    if (rc.bottom < rc.top)
        rc.bottom = rc.top;
    return rc;
}

// All four numbers are offsets from the container's top left corner, and the inset is not applied.
// In a container at 100,50, a float position of 10,10,60,30 becomes 110,60,160,80.
RECT CContainerUI::FloatRect(const CControlUI* child) const {
    const RECT& pos = child->GetFloatPos();
    return RECT{m_rcItem.left + pos.left, m_rcItem.top + pos.top, m_rcItem.left + pos.right,
                m_rcItem.top + pos.bottom};
}

void CContainerUI::SetPos(const RECT& rc) {
    // Has to come first, since InnerRect and FloatRect work from m_rcItem.
    CControlUI::SetPos(rc);
    const RECT inner = InnerRect();
    for (CControlUI* item : m_items) {
        // A hidden child is skipped and keeps its former rectangle until a later pass finds it
        // visible.
        if (!item->IsVisible())
            continue;
        if (item->IsFloat()) {
            item->SetPos(FloatRect(item));
            continue;
        }
        const RECT& pad = item->GetPadding();
        RECT r{inner.left + pad.left, inner.top + pad.top, inner.right - pad.right,
               inner.bottom - pad.bottom};
        // A fixed size counts from the padded top left corner and replaces the far edge, so it may
        // reach beyond the inner area. With inner left 10, left padding 5 and width 50, the child
        // spans 15 to 65.
        if (item->GetFixedWidth() > 0)
            r.right = r.left + item->GetFixedWidth();
        if (item->GetFixedHeight() > 0)
            r.bottom = r.top + item->GetFixedHeight();
        item->SetPos(r);
    }
}

// Works in two passes: the first adds up what is already taken, the second places the children.
// For a length of 101, a gap of 5, one child fixed at 30 and two without a size, 30 + 10 is taken
// and 61 remains. The share is 30, so the children span 0 to 30, 35 to 65 and 70 to 101.
void CContainerUI::LayOutInLine(bool vertical) {
    const RECT inner = InnerRect();
    // Along the line (main) and across it (cross), for either direction.
    const auto mainFixed = [&](const CControlUI* c) {
        return vertical ? c->GetFixedHeight() : c->GetFixedWidth();
    };
    const auto crossFixed = [&](const CControlUI* c) {
        return vertical ? c->GetFixedWidth() : c->GetFixedHeight();
    };
    const auto mainPad = [&](const RECT& p) { return vertical ? p.top + p.bottom : p.left + p.right; };
    const auto leadPad = [&](const RECT& p) { return vertical ? p.top : p.left; };
    const auto crossLeadPad = [&](const RECT& p) { return vertical ? p.left : p.top; };
    const auto crossPad = [&](const RECT& p) { return vertical ? p.left + p.right : p.top + p.bottom; };
    const int length = vertical ? inner.Height() : inner.Width();
    const int breadth = vertical ? inner.Width() : inner.Height();
    const int start = vertical ? inner.top : inner.left;
    const int crossStart = vertical ? inner.left : inner.top;

    // Hidden and float children take no length and no gap, so both passes must leave out the same
    // ones.
    int fixed = 0;
    int autoCount = 0;
    int count = 0;
    for (CControlUI* item : m_items) {
        if (!item->IsVisible() || item->IsFloat())
            continue;
        ++count;
        fixed += mainPad(item->GetPadding());
        if (mainFixed(item) > 0) {
            fixed += mainFixed(item);
        } else {
            ++autoCount;
        }
    }
    if (count > 1)
        fixed += m_iChildPadding * (count - 1);
    // When the fixed parts exceed the length, children without a size get 0 and the fixed ones run
    // past the end; nothing is shrunk.
    int remain = std::max(length - fixed, 0);
    const int share = autoCount > 0 ? remain / autoCount : 0;
    int at = start;
    int autoSeen = 0;
    for (CControlUI* item : m_items) {
        if (!item->IsVisible())
            continue;
        if (item->IsFloat()) {
            item->SetPos(FloatRect(item));
            continue;
        }
        const RECT& pad = item->GetPadding();
        int size = mainFixed(item);
        if (size == 0) {
            ++autoSeen;
            // The last one takes all that is left, so the rounding loss of the division leaves no
            // gap at the end.
            size = autoSeen == autoCount ? remain : share;
            remain -= size;
        }
        at += leadPad(pad);
        // Across the line a fixed size wins; otherwise the child fills the breadth less its
        // padding, but never below 0.
        const int across = std::max(crossFixed(item) > 0 ? crossFixed(item) : breadth - crossPad(pad), 0);
        const int crossAt = crossStart + crossLeadPad(pad);
        item->SetPos(vertical ? RECT{crossAt, at, crossAt + across, at + size}
                              : RECT{at, crossAt, at + size, crossAt + across});
        // The leading padding was added before placing, so only the trailing part is added here,
        // with the gap to the next child.
        at += size + (mainPad(pad) - leadPad(pad)) + m_iChildPadding;
    }
}

// ---- layouts ----
// Children of fixed size get it; the others share what is left equally (the
// last one takes the remainder). Padding is each child's margin, child
// padding the gap between neighbours, float children sit at their position.

std::string_view CVerticalLayoutUI::GetClass() const {
    return "VerticalLayout";
}

void* CVerticalLayoutUI::GetInterface(std::string_view name) {
    if (name == "VerticalLayout")
        return this;
    return CContainerUI::GetInterface(name);
}

void CVerticalLayoutUI::SetPos(const RECT& rc) {
    // Goes past CContainerUI::SetPos to the base control on purpose: the container's version would
    // first place every child over the full inner area.
    CControlUI::SetPos(rc);
    LayOutInLine(true);
}

std::string_view CHorizontalLayoutUI::GetClass() const {
    return "HorizontalLayout";
}

void* CHorizontalLayoutUI::GetInterface(std::string_view name) {
    if (name == "HorizontalLayout")
        return this;
    return CContainerUI::GetInterface(name);
}

void CHorizontalLayoutUI::SetPos(const RECT& rc) {
    CControlUI::SetPos(rc);
    LayOutInLine(false);
}

std::string_view CListUI::GetClass() const {
    return "List";
}

// Falls back to the vertical layout, so a list also answers to "VerticalLayout" and "Container".
void* CListUI::GetInterface(std::string_view name) {
    if (name == "List")
        return this;
    return CVerticalLayoutUI::GetInterface(name);
}

std::string_view CListContainerElementUI::GetClass() const {
    return "ListContainerElement";
}

void* CListContainerElementUI::GetInterface(std::string_view name) {
    if (name == "ListContainerElement" || name == "ListElement")
        return this;
    return CContainerUI::GetInterface(name);
}

// ---- CComboUI ----

std::string_view CComboUI::GetClass() const {
    return "Combo";
}

void* CComboUI::GetInterface(std::string_view name) {
    if (name == "Combo")
        return this;
    return CContainerUI::GetInterface(name);
}

// With no selection the index is -1, for which GetItemAt gives null, and the text is empty.
std::string CComboUI::GetText() const {
    const CControlUI* item = GetItemAt(m_iCurSel);
    return item == nullptr ? std::string() : item->GetText();
}

void CComboUI::SetPos(const RECT& rc) {
    // The items live in the drop-down list, not in the combo's own area.
    CControlUI::SetPos(rc);
}

bool CComboUI::Activate() {
    if (!CControlUI::Activate())
        return false;
    // Set before the backend is called, so a pick made during that call can clear it through
    // SelectItem and it stays cleared.
    m_bDropped = true;
    if (m_pManager != nullptr)
        CurrentBackend().ShowDropDown(this);
    return true;
}

bool CComboUI::Remove(CControlUI* control) {
    // The index is read first because the base call deletes the control. For a control that is not
    // a child it is -1, and the refused removal returns before it is used.
    const int index = GetItemIndex(control);
    if (!CContainerUI::Remove(control))
        return false;
    // Keeps the selection on the same item: with item 3 selected, removing item 1 makes it 2.
    // Removing the selected item clears the selection without a notification.
    if (index == m_iCurSel) {
        m_iCurSel = -1;
    } else if (index < m_iCurSel) {
        --m_iCurSel;
    }
    return true;
}

void CComboUI::RemoveAll() {
    m_iCurSel = -1;
    CContainerUI::RemoveAll();
}

void CComboUI::SetAttribute(const std::string& name, const std::string& value) {
    if (name == "itemfont") {
        SetItemFont(ParseInt(value));
    } else {
        CContainerUI::SetAttribute(name, value);
    }
}

bool CComboUI::SelectItem(int index, bool /*takeFocus*/, bool triggerEvent) {
    // The list counts as closed after any pick, even one that repeats the selection or is refused
    // below.
    m_bDropped = false;
    if (index == m_iCurSel)
        return true;
    if (index == -1) {
        m_iCurSel = -1;
        Invalidate();
        return true;
    }
    if (index < 0 || index >= GetCount())
        return false;
    const int old = m_iCurSel;
    // Stored before the notification, so a handler that asks for the selection or the text gets
    // the new item; the former index travels as the last argument.
    m_iCurSel = index;
    Invalidate();
    if (triggerEvent && m_pManager != nullptr) {
        m_pManager->SendNotify(this, DUI_MSGTYPE_ITEMSELECT, static_cast<WPARAM>(index), old);
    }
    return true;
}

void CComboUI::SetItemFont(int index) {
    m_iItemFont = index;
    Invalidate();
}

}  // namespace DuiLib
