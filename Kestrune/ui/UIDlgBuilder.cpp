/*
 * Builds a control tree from an XML skin. Create clears the last error and calls CreateFile, which
 * loads one document, applies the window settings and hands its elements to Parse; Parse builds
 * siblings in document order, calls itself for children and goes back to CreateFile for an
 * Include. A null result can be valid, as for an included file that holds only fonts, so the
 * recursion takes a non-empty m_sError as the sign of failure. Children are built before their
 * control is added to its own parent.
 */
#include "Kestrune/ui/UIDlgBuilder.h"

#include <tinyxml.h>

#include <functional>
#include <map>

#include "Kestrune/ui/UIContainer.h"

namespace DuiLib {
namespace {

// Include files that include each other would never end.
constexpr int kMaxIncludeDepth = 16;

// TinyXML returns null for a missing attribute; callers here treat missing and empty alike.
std::string Attribute(const TiXmlElement* element, const char* name) {
    const char* value = element->Attribute(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Gives file:row:column, for example "main.xml:12:5".
std::string Where(const std::string& file, const TiXmlBase* node) {
    return file + ":" + std::to_string(node->Row()) + ":" + std::to_string(node->Column());
}

}  // namespace

// The table is built on the first call. Each call with a known name allocates a new control, which
// the caller owns. Names are case-sensitive.
CControlUI* CreateControlOfClass(const std::string& className) {
    static const std::map<std::string, std::function<CControlUI*()>> kinds{
        {"Control", [] { return new CControlUI; }},
        {"Label", [] { return new CLabelUI; }},
        {"Text", [] { return new CTextUI; }},
        {"Button", [] { return new CButtonUI; }},
        {"Option", [] { return new COptionUI; }},
        {"Progress", [] { return new CProgressUI; }},
        {"Edit", [] { return new CEditUI; }},
        {"Container", [] { return new CContainerUI; }},
        {"VerticalLayout", [] { return new CVerticalLayoutUI; }},
        {"HorizontalLayout", [] { return new CHorizontalLayoutUI; }},
        {"List", [] { return new CListUI; }},
        {"ListContainerElement", [] { return new CListContainerElementUI; }},
        {"ListLabelElement", [] { return new CListLabelElementUI; }},
        {"Combo", [] { return new CComboUI; }},
    };
    const auto it = kinds.find(className);
    return it == kinds.end() ? nullptr : it->second();
}

// An empty m_sError means no error, so a message must not be empty. Location "a.xml:3:1" and
// message "bad" give "a.xml:3:1: bad".
void CDialogBuilder::Fail(const std::string& message, const std::string& location) {
    if (!m_sError.empty())
        return;  // the first fault is the one to report
    m_sError = location.empty() ? message : location + ": " + message;
    m_sErrorLocation = location;
}

CControlUI* CDialogBuilder::Create(const std::string& xml, const std::string& /*type*/,
                                   IDialogBuilderCallback* callback, CPaintManagerUI* manager,
                                   CControlUI* parent) {
    m_pCallback = callback;
    // A builder may be used again: a leftover error would keep Fail from recording a new one and
    // make Parse give up on a sound skin.
    m_sError.clear();
    m_sErrorLocation.clear();
    return CreateFile(xml, parent, manager, 0);
}

CControlUI* CDialogBuilder::CreateFile(const std::string& xml, CControlUI* parent, CPaintManagerUI* manager,
                                       int depth) {
    // The skin given to Create has depth 0 and each nested Include adds one, so depth 16 still
    // loads and 17 fails.
    if (depth > kMaxIncludeDepth) {
        Fail("skin includes nest too deeply", xml);
        return nullptr;
    }
    if (xml.empty()) {
        Fail("no skin file named", {});
        return nullptr;
    }
    // The two parts are joined without a separator, since SetResourcePath already ends a non-empty
    // path with one.
    const std::string path = xml.front() == '/' ? xml : CPaintManagerUI::GetResourcePath() + xml;
    TiXmlDocument document;
    if (!document.LoadFile(path.c_str(), TIXML_ENCODING_UTF8)) {
        std::string location = xml;
        // A file that could not be opened has no row, so only its name is reported; a syntax error
        // also gets its place.
        if (document.ErrorRow() > 0) {
            location += ":" + std::to_string(document.ErrorRow()) + ":" + std::to_string(document.ErrorCol());
        }
        Fail(std::string("cannot read skin: ") + document.ErrorDesc(), location);
        return nullptr;
    }
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr) {
        Fail("skin has no root element", xml);
        return nullptr;
    }
    if (std::string(root->Value()) != "Window")
        return Parse(root, parent, manager, xml, depth);
    // Only the outermost file may set the window's size and caption. The "Window" of an included
    // file just wraps its controls.
    if (manager != nullptr && depth == 0) {
        const std::string size = Attribute(root, "size");
        if (!size.empty()) {
            const RECT rc = ParseRect(size);
            // The size has two numbers, so ParseRect leaves the width in left and the height in
            // top: "800,600" gives 800 and 600.
            manager->SetInitSize(rc.left, rc.top);
        }
        const std::string caption = Attribute(root, "caption");
        if (!caption.empty())
            manager->SetCaptionText(caption);
    }
    return Parse(root->FirstChildElement(), parent, manager, xml, depth);
}

// Returns the first control built among the siblings, or null; the others are reachable only
// through the parent.
CControlUI* CDialogBuilder::Parse(const TiXmlElement* first, CControlUI* parent, CPaintManagerUI* manager,
                                  const std::string& file, int depth) {
    CControlUI* firstBuilt = nullptr;
    auto* container =
        parent == nullptr ? nullptr : static_cast<CContainerUI*>(parent->GetInterface("Container"));
    for (const TiXmlElement* e = first; e != nullptr; e = e->NextSiblingElement()) {
        const std::string cls = e->Value();
        if (cls == "Font") {
            if (manager != nullptr) {
                TFontInfo font;
                font.sFontName = Attribute(e, "name");
                const std::string size = Attribute(e, "size");
                if (!size.empty())
                    font.iSize = ParseInt(size);
                font.bBold = ParseBool(Attribute(e, "bold"));
                manager->AddFont(font);
            }
            continue;
        }
        // The list is looked up as each control is built, so a Default affects only controls that
        // come after it.
        if (cls == "Default") {
            if (manager != nullptr)
                manager->AddDefaultAttributeList(Attribute(e, "name"), Attribute(e, "value"));
            continue;
        }
        if (parent == nullptr && firstBuilt != nullptr) {
            // Built standalone, a skin has exactly one top control.
            Fail("skin holds more than one top control", Where(file, e));
            delete firstBuilt;
            return nullptr;
        }
        if (cls == "Include") {
            const std::string countText = Attribute(e, "count");
            // A missing count means 1, while 0, a negative number or text without a leading number
            // inserts nothing. The file is read anew in each round, so every copy has its own
            // controls.
            const int count = countText.empty() ? 1 : ParseInt(countText);
            for (int i = 0; i < count; ++i) {
                // An included file may bring only fonts and defaults.
                CControlUI* built = CreateFile(Attribute(e, "source"), parent, manager, depth + 1);
                if (!m_sError.empty())
                    return nullptr;
                if (firstBuilt == nullptr)
                    firstBuilt = built;
            }
            continue;
        }
        CControlUI* control = CreateControlOfClass(cls);
        // The callback is asked only for names the table lacks, so it cannot replace a built-in
        // kind.
        if (control == nullptr && m_pCallback != nullptr)
            control = m_pCallback->CreateControl(cls);
        if (control == nullptr) {
            Fail("unknown control class \"" + cls + "\"", Where(file, e));
            return nullptr;
        }
        // The class defaults go first so that the element's own attributes override them: a
        // default width of 80 and width="120" on the element end at 120.
        if (manager != nullptr) {
            const std::string defaults = manager->GetDefaultAttributeList(cls);
            if (!defaults.empty())
                control->ApplyAttributeList(defaults);
        }
        for (const TiXmlAttribute* a = e->FirstAttribute(); a != nullptr; a = a->Next()) {
            control->SetAttribute(a->Name(), a->Value());
        }
        if (e->FirstChildElement() != nullptr) {
            if (control->GetInterface("Container") == nullptr) {
                Fail("control \"" + cls + "\" cannot hold children", Where(file, e));
                delete control;
                return nullptr;
            }
            // The result is not needed, because the nested call adds the children to the control
            // itself. On failure, deleting the control also deletes the children it has taken.
            Parse(e->FirstChildElement(), control, manager, file, depth);
            if (!m_sError.empty()) {
                delete control;
                return nullptr;
            }
        }
        // A control under a container is handed over to it, and from then on the container deletes
        // it. A top control with a manager only joins that manager; making it the window's root is
        // left to AttachDialog. Without either it simply goes back to the caller.
        if (container != nullptr) {
            container->Add(control);
        } else if (parent != nullptr) {
            Fail("control cannot hold children", Where(file, e));
            delete control;
            return nullptr;
        } else if (manager != nullptr) {
            manager->InitControls(control);
        }
        if (firstBuilt == nullptr)
            firstBuilt = control;
    }
    // Limited to the outermost call without a parent, since an included file may hold no control
    // at all.
    if (firstBuilt == nullptr && parent == nullptr && depth == 0)
        Fail("skin holds no control", file);
    return firstBuilt;
}

}  // namespace DuiLib
