#pragma once

#include <string>

#include "Kestrune/ui/UIManager.h"

class TiXmlElement;

namespace DuiLib {

// Builds a control tree from an XML skin file. A "Window" root carries the
// window's attributes (size, caption), its fonts ("Font") and default
// attributes ("Default"); its child elements are the controls. Any other
// root element is itself the control to build. <Include source="file"
// count="n"/> inserts the controls of another skin file (n times) where it
// stands. A relative file name is read below the resource path.
class CDialogBuilder {
public:
    // The tree's root (owned by the caller, or by `parent` when given), or
    // null with the error in GetLastErrorMessage. `type` is unused here.
    CControlUI* Create(const std::string& xml, const std::string& type = {},
                       IDialogBuilderCallback* callback = nullptr, CPaintManagerUI* manager = nullptr,
                       CControlUI* parent = nullptr);
    const std::string& GetLastErrorMessage() const { return m_sError; }
    const std::string& GetLastErrorLocation() const { return m_sErrorLocation; }

private:
    CControlUI* Parse(const TiXmlElement* first, CControlUI* parent, CPaintManagerUI* manager,
                      const std::string& file, int depth);
    CControlUI* CreateFile(const std::string& xml, CControlUI* parent, CPaintManagerUI* manager, int depth);
    void Fail(const std::string& message, const std::string& location);

    IDialogBuilderCallback* m_pCallback = nullptr;
    std::string m_sError;
    std::string m_sErrorLocation;
};

// A new control of a skin class name ("Button", "VerticalLayout", ...), or
// null for a name the layer does not know.
CControlUI* CreateControlOfClass(const std::string& className);

}  // namespace DuiLib
