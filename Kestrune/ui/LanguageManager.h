#pragma once

#include <map>
#include <mutex>
#include <string>

class TiXmlElement;

namespace kestrune {

// The texts the program shows, in the user's language, read from an XML
// language file below the program folder's skin/. Each element whose first
// child node is text gives an entry under its path from the root ("Root/A",
// "Root/B/C"); a later element of the same path replaces an earlier one.
// Texts are UTF-8 as the file holds them. One instance per process, loaded
// once at start before any window exists; any thread may read.
class LanguageManager {
public:
    static LanguageManager& instance();

    // Chooses the file by the user's locale (2052 "Lang//zh_CN.xml", 1041
    // "Lang//ja_JP.xml", any other "Lang//en_US.xml") with the reader's
    // white-space condensing switched off; 0 when it loaded, -1 otherwise.
    int load();
    // Reads skin/<name> of the program folder into a fresh table. False, and
    // an empty table, when the file is missing, malformed or has no root.
    bool loadFile(const std::string& name);
    // The text of "Root/" + key; empty for a key the file does not hold.
    std::string getString(const std::string& key) const;
    // The text of a whole path, without trailing NUL characters; empty when
    // the path is not in the table.
    std::string lookup(const std::string& path) const;
    // The language file's name for a locale identifier.
    static std::string fileNameForLocale(int localeId);

private:
    void addElement(const TiXmlElement* element, const std::string& prefix);

    mutable std::mutex m_lock;  // guards m_table
    std::map<std::string, std::string> m_table;
};

}  // namespace kestrune
