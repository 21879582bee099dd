#pragma once

#include <vector>

#include "Kestrune/ui/UIControl.h"

namespace DuiLib {

// A control that owns children. Its inset is the inner margin; child padding
// the gap between children of a layout. A plain container gives each child
// its whole inner area; the layouts below stack them.
class CContainerUI : public CControlUI {
public:
    ~CContainerUI() override;
    std::string_view GetClass() const override;
    void* GetInterface(std::string_view name) override;

    int GetCount() const { return static_cast<int>(m_items.size()); }
    CControlUI* GetItemAt(int index) const;
    int GetItemIndex(CControlUI* control) const;
    // Takes ownership of the child; false (and the child not taken) for null.
    virtual bool Add(CControlUI* control);
    virtual bool AddAt(CControlUI* control, int index);
    // Removes and deletes the child; false when it is not a child.
    virtual bool Remove(CControlUI* control);
    virtual void RemoveAll();

    // The first control named `name` below this one (depth first), or null.
    CControlUI* FindSubControl(const std::string& name) const;

    const RECT& GetInset() const { return m_rcInset; }
    void SetInset(const RECT& inset);
    int GetChildPadding() const { return m_iChildPadding; }
    void SetChildPadding(int padding);

    void SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init = true) override;
    void SetPos(const RECT& rc) override;
    void SetAttribute(const std::string& name, const std::string& value) override;

protected:
    // The rectangle a float child asks for, inside this container.
    RECT FloatRect(const CControlUI* child) const;
    RECT InnerRect() const;
    // Places the children one after another, stacked (vertical) or side by
    // side, inside the inner rectangle: fixed sizes are kept, the rest of the
    // length is shared equally (the last takes the remainder).
    void LayOutInLine(bool vertical);

    std::vector<CControlUI*> m_items;
    RECT m_rcInset;
    int m_iChildPadding = 0;
};

class CVerticalLayoutUI : public CContainerUI {
public:
    std::string_view GetClass() const override;
    void* GetInterface(std::string_view name) override;
    void SetPos(const RECT& rc) override;
};

class CHorizontalLayoutUI : public CContainerUI {
public:
    std::string_view GetClass() const override;
    void* GetInterface(std::string_view name) override;
    void SetPos(const RECT& rc) override;
};

// A list whose rows are stacked top to bottom.
class CListUI : public CVerticalLayoutUI {
public:
    std::string_view GetClass() const override;
    void* GetInterface(std::string_view name) override;
};

// A row of a list built from its own skin; its children fill the row.
class CListContainerElementUI : public CContainerUI {
public:
    std::string_view GetClass() const override;
    void* GetInterface(std::string_view name) override;
};

// A drop-down list of text items. Its text is the selected item's text.
class CComboUI : public CContainerUI {
public:
    std::string_view GetClass() const override;
    void* GetInterface(std::string_view name) override;
    std::string GetText() const override;
    void SetPos(const RECT& rc) override;
    bool Activate() override;
    bool Remove(CControlUI* control) override;
    void RemoveAll() override;
    void SetAttribute(const std::string& name, const std::string& value) override;

    int GetCurSel() const { return m_iCurSel; }
    // Selects item `index`: a change to a valid item sends "itemselect"
    // when `triggerEvent` is true; -1 clears the selection silently; any
    // other index is refused. True when the selection is `index` afterwards.
    bool SelectItem(int index, bool takeFocus = false, bool triggerEvent = true);
    int GetItemFont() const { return m_iItemFont; }
    void SetItemFont(int index);
    // True after Activate until the list is closed again (by a pick).
    bool IsDropped() const { return m_bDropped; }
    void SetDropped(bool dropped) { m_bDropped = dropped; }

protected:
    int m_iCurSel = -1;
    int m_iItemFont = -1;
    bool m_bDropped = false;
};

}  // namespace DuiLib
