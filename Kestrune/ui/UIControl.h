#pragma once

#include <map>
#include <string>
#include <string_view>

#include "Kestrune/ui/UIBase.h"

namespace DuiLib {

class CPaintManagerUI;
class CContainerUI;

// The base of every control: a node of a window's control tree with the
// properties that the skins set and the windows change. Setters only record
// the value and ask the manager for a refresh; what a value looks like on
// screen is the backend's business. A control belongs to its parent
// container, which deletes it; a control removed from the tree tells its
// manager, so that nothing keeps a pointer to it. Used on the window thread
// only.
class CControlUI {
public:
    CControlUI();
    virtual ~CControlUI();
    CControlUI(const CControlUI&) = delete;
    CControlUI& operator=(const CControlUI&) = delete;

    // The kind's class name as the skins spell it ("Button", "Label", ...).
    virtual std::string_view GetClass() const;
    // This control seen as the kind `name` (the skins' class name), or null
    // when it is not one.
    virtual void* GetInterface(std::string_view name);

    const std::string& GetName() const { return m_sName; }
    void SetName(const std::string& name);
    virtual std::string GetText() const { return m_sText; }
    virtual void SetText(const std::string& text);

    bool IsEnabled() const { return m_bEnabled; }
    virtual void SetEnabled(bool enable = true);
    bool IsVisible() const { return m_bVisible; }
    virtual void SetVisible(bool visible = true);

    DWORD GetBkColor() const { return m_dwBackColor; }
    void SetBkColor(DWORD colour);
    const std::string& GetBkImage() const { return m_sBkImage; }
    void SetBkImage(const std::string& image);

    std::uintptr_t GetTag() const { return m_uTag; }
    void SetTag(std::uintptr_t tag) { m_uTag = tag; }
    const std::string& GetUserData() const { return m_sUserData; }
    void SetUserData(const std::string& data) { m_sUserData = data; }
    const std::string& GetToolTip() const { return m_sToolTip; }
    void SetToolTip(const std::string& text) { m_sToolTip = text; }

    // Size and place, as the layout engine reads them: a fixed width or
    // height of 0 means "share what is left"; padding is the margin around
    // the control inside its parent; a float control is placed at its float
    // position relative to its parent's top-left corner.
    int GetFixedWidth() const { return m_cxyFixed.cx; }
    void SetFixedWidth(int cx);
    int GetFixedHeight() const { return m_cxyFixed.cy; }
    void SetFixedHeight(int cy);
    const RECT& GetPadding() const { return m_rcPadding; }
    void SetPadding(const RECT& padding);
    bool IsFloat() const { return m_bFloat; }
    void SetFloat(bool isFloat = true);
    const RECT& GetFloatPos() const { return m_rcFloatPos; }
    // The place the last layout gave this control, in window coordinates.
    const RECT& GetPos() const { return m_rcItem; }
    virtual void SetPos(const RECT& rc);

    CControlUI* GetParent() const { return m_pParent; }
    CPaintManagerUI* GetManager() const { return m_pManager; }
    // Joins the control (and its children) to a manager and parent; the
    // manager learns its name. `init` is kept for the familiar signature.
    virtual void SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init = true);

    // Does what a user's click does: nothing when disabled or hidden; a
    // button sends "click", an option "click" then "selectchanged", a
    // combo opens its list. True when the control accepted the click.
    virtual bool Activate();

    // Sets one skin attribute by name; attributes this kind does not know
    // are kept and can be read back with GetAttribute.
    virtual void SetAttribute(const std::string& name, const std::string& value);
    // Applies a list of attributes written as in a skin: name="value" ...
    void ApplyAttributeList(const std::string& list);
    std::string GetAttribute(const std::string& name) const;

    // Asks the manager to show the control's new state.
    void Invalidate();

protected:
    CPaintManagerUI* m_pManager = nullptr;
    CControlUI* m_pParent = nullptr;
    std::string m_sName;
    std::string m_sText;
    std::string m_sBkImage;
    std::string m_sUserData;
    std::string m_sToolTip;
    bool m_bEnabled = true;
    bool m_bVisible = true;
    bool m_bFloat = false;
    DWORD m_dwBackColor = 0;
    std::uintptr_t m_uTag = 0;
    SIZE m_cxyFixed;
    RECT m_rcPadding;
    RECT m_rcFloatPos;
    RECT m_rcItem;
    std::map<std::string, std::string> m_Attributes;
};

// A text on the window; text colour, font (index into the skin's fonts) and
// alignment are kept for the backend.
class CLabelUI : public CControlUI {
public:
    std::string_view GetClass() const override;
    void* GetInterface(std::string_view name) override;
    void SetAttribute(const std::string& name, const std::string& value) override;
    DWORD GetTextColor() const { return m_dwTextColor; }
    void SetTextColor(DWORD colour);
    int GetFont() const { return m_iFont; }
    void SetFont(int index);

protected:
    DWORD m_dwTextColor = 0;
    int m_iFont = -1;
};

class CTextUI : public CLabelUI {
public:
    std::string_view GetClass() const override;
    void* GetInterface(std::string_view name) override;
};

class CButtonUI : public CLabelUI {
public:
    std::string_view GetClass() const override;
    void* GetInterface(std::string_view name) override;
    bool Activate() override;
    void SetAttribute(const std::string& name, const std::string& value) override;
    const std::string& GetNormalImage() const { return m_sNormalImage; }
    void SetNormalImage(const std::string& image);

protected:
    std::string m_sNormalImage;
};

// A button with a selected state; options of one group exclude each other.
class COptionUI : public CButtonUI {
public:
    std::string_view GetClass() const override;
    void* GetInterface(std::string_view name) override;
    bool Activate() override;
    void SetAttribute(const std::string& name, const std::string& value) override;
    bool IsSelected() const { return m_bSelected; }
    // Changes the state; a change (and only a change) sends "selectchanged"
    // when `triggerEvent` is true and the option is in a window.
    void Selected(bool selected, bool triggerEvent = true);
    const std::string& GetGroup() const { return m_sGroupName; }
    void SetGroup(const std::string& group);
    const std::string& GetSelectedImage() const { return m_sSelectedImage; }
    void SetSelectedImage(const std::string& image);

protected:
    bool m_bSelected = false;
    std::string m_sGroupName;
    std::string m_sSelectedImage;
};

class CProgressUI : public CLabelUI {
public:
    std::string_view GetClass() const override;
    void* GetInterface(std::string_view name) override;
    void SetAttribute(const std::string& name, const std::string& value) override;
    int GetMinValue() const { return m_nMin; }
    void SetMinValue(int value);
    int GetMaxValue() const { return m_nMax; }
    void SetMaxValue(int value);
    int GetValue() const { return m_nValue; }
    // Kept within the minimum and maximum.
    void SetValue(int value);
    // The colour of the filled part ("forecolor"); 0 leaves it to the backend.
    DWORD GetForeColor() const { return m_dwForeColor; }
    void SetForeColor(DWORD colour);

protected:
    int m_nMin = 0;
    int m_nMax = 100;
    int m_nValue = 0;
    DWORD m_dwForeColor = 0;
};

// An entry field; the user's typing changes its text without a notification.
class CEditUI : public CLabelUI {
public:
    std::string_view GetClass() const override;
    void* GetInterface(std::string_view name) override;
    void SetAttribute(const std::string& name, const std::string& value) override;
    bool IsPasswordMode() const { return m_bPasswordMode; }
    void SetPasswordMode(bool password);
    int GetMaxChar() const { return m_uMaxChar; }
    void SetMaxChar(int count);
    // The backend's way in: a user's edit, without a refresh request.
    void TextChangedByUser(const std::string& text) { m_sText = text; }

protected:
    bool m_bPasswordMode = false;
    int m_uMaxChar = 255;
};

// One text item of a combo's list.
class CListLabelElementUI : public CControlUI {
public:
    std::string_view GetClass() const override;
    void* GetInterface(std::string_view name) override;
};

}  // namespace DuiLib
