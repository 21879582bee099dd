#pragma once

#include <map>
#include <memory>
#include <string>

struct cJSON;

namespace kestrune {

// A small document-object wrapper over cJSON for the web services' replies:
// chains such as root["result"][i]["softType"] never fail; a subscript that
// does not fit gives the shared null node, reads of a wrong type give safe
// defaults. Each node caches the child nodes it hands out; they live as long
// as it does. A document is used by one thread; the shared null node never
// changes (subscripts on it return it unchanged), so any thread may read it.
class JsonNode {
public:
    // A root holding a new null item.
    JsonNode();
    // A root over the parsed text (UTF-8). An empty or unparsable text gives a
    // node without item: every test false, every subscript the null node.
    explicit JsonNode(const std::string& text);
    ~JsonNode();
    JsonNode(const JsonNode&) = delete;
    JsonNode& operator=(const JsonNode&) = delete;

    // Object member by name (the lookup ignores letter case). A null item
    // becomes an empty object first; a missing member is added as null. Any
    // other item: the null node.
    JsonNode& operator[](const std::string& key);
    JsonNode& operator[](const char* key) { return (*this)[std::string(key)]; }
    // Array element. A null item becomes an empty array first. An index past
    // the end reuses a trailing null element, or appends a null element.
    // Any other item: the null node.
    JsonNode& operator[](int index);

    static JsonNode& nullNode();

    // Element count of an array, else 0.
    int size() const;
    // True for an object that has the member.
    bool has(const std::string& key) const;
    // A number's value with the fraction dropped; 0x1FFFFFFF for anything else.
    int asInt() const;
    // A string's text; "" for anything else.
    std::string asString() const;
    bool isArray() const;
    bool isNumber() const;
    bool isObject() const;
    bool isString() const;
    // The text (up to 32 characters) where this thread's last failed parse
    // stopped; "" when it has no position.
    static std::string lastError();

private:
    JsonNode(cJSON* parent, cJSON* item);
    void release();
    JsonNode& element(int index, cJSON* item);

    std::map<std::string, std::unique_ptr<JsonNode>> m_MemberCache;
    std::map<int, std::unique_ptr<JsonNode>> m_ElementCache;
    cJSON* m_Parent = nullptr;
    cJSON* m_Item = nullptr;
};

}  // namespace kestrune
