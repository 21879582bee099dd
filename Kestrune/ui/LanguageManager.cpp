/*
 * Flattens an XML language file into a map from element path to text and answers lookups from it.
 * load picks the file by locale and hands it to loadFile, which walks the tree through addElement;
 * getString adds the root prefix and goes through lookup. One mutex covers reload and lookup, so a
 * reader waits for a load to finish.
 */
#include "Kestrune/ui/LanguageManager.h"

#include <tinyxml.h>

#include "Kestrune/utils/ProgramFolder.h"
#include "platform/UserLocale.h"

namespace kestrune {

LanguageManager& LanguageManager::instance() {
    static LanguageManager manager;
    return manager;
}

std::string LanguageManager::fileNameForLocale(int localeId) {
    if (localeId == platform::kLocaleChinese)
        return "Lang//zh_CN.xml";
    if (localeId == platform::kLocaleJapanese)
        return "Lang//ja_JP.xml";
    return "Lang//en_US.xml";
}

int LanguageManager::load() {
    // The switch is global to TinyXML and acts during parsing, so it has to come before loadFile.
    TiXmlBase::SetCondenseWhiteSpace(false);
    return loadFile(fileNameForLocale(platform::UserDefaultLocaleId())) ? 0 : -1;
}

bool LanguageManager::loadFile(const std::string& name) {
    const std::string path = (ProgramFolder() / "skin").string() + "/" + name;
    std::lock_guard<std::mutex> guard(m_lock);
    // Cleared before parsing, so a failed load leaves no texts of the former language behind.
    m_table.clear();
    TiXmlDocument document;
    if (!document.LoadFile(path.c_str(), TIXML_ENCODING_UTF8))
        return false;
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr)
        return false;
    addElement(root, {});
    return true;
}

// Runs with m_lock already held by loadFile and must not take it again. For a root "Root" with a
// child A that holds the text x and then an element B with the text y, it stores "Root/A" = x and
// "Root/A/B" = y.
void LanguageManager::addElement(const TiXmlElement* element, const std::string& prefix) {
    const std::string path = prefix.empty() ? std::string(element->Value()) : prefix + "/" + element->Value();
    const TiXmlNode* first = element->FirstChild();
    if (first != nullptr && first->ToText() != nullptr)
        m_table[path] = first->Value();
    for (const TiXmlElement* child = element->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        addElement(child, path);
    }
}

std::string LanguageManager::getString(const std::string& key) const {
    return lookup("Root/" + key);
}

std::string LanguageManager::lookup(const std::string& path) const {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_table.find(path);
    if (it == m_table.end())
        return {};
    std::string text = it->second;
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

}  // namespace kestrune
