/*
 * Wraps a cJSON tree in nodes that are made when a subscript first reaches an item. A parent
 * node's caches own its child nodes, so a returned reference lasts until the parent is released.
 * Subscripts also write: they turn a null item into a container and add what is missing, so a
 * lookup can change the document. On release, children detach and free their own items before the
 * parent frees its own.
 */
#include "Kestrune/utils/JsonNode.h"

#include <cjson/cJSON.h>

namespace kestrune {
namespace {

// This is 536870911, a valid int, so a document holding that very number looks the same; isNumber
// tells the two apart.
constexpr int kNotANumber = 0x1FFFFFFF;
constexpr std::size_t kErrorContext = 32;

// The library's error position points into the parsed text, which is gone
// once the parse returns: keep a copy of the text there instead.
thread_local std::string t_LastError;

// cJSON keeps flags above the low byte of `type`, hence the mask. A null pointer gives false,
// which the array subscript relies on for an empty array.
bool IsNullItem(const cJSON* item) {
    return item != nullptr && (item->type & 0xFF) == cJSON_NULL;
}

}  // namespace

JsonNode::JsonNode() : m_Item(cJSON_CreateNull()) {}

JsonNode::JsonNode(const std::string& text) {
    // An empty text leaves the item null and the last error as it was.
    if (text.empty())
        return;
    m_Item = cJSON_Parse(text.c_str());
    if (m_Item != nullptr && cJSON_IsInvalid(m_Item)) {
        cJSON_Delete(m_Item);
        m_Item = nullptr;
    }
    if (m_Item == nullptr) {
        // The position is copied only when it lies within this text. A parse that stopped at
        // offset 5 keeps the characters from 5 to 36, or fewer if the text ends sooner.
        const char* at = cJSON_GetErrorPtr();
        const char* begin = text.c_str();
        t_LastError = at != nullptr && at >= begin && at <= begin + text.size()
                          ? text.substr(static_cast<std::size_t>(at - begin), kErrorContext)
                          : std::string();
    }
}

JsonNode::JsonNode(cJSON* parent, cJSON* item) : m_Parent(parent), m_Item(item) {}

JsonNode::~JsonNode() {
    release();
}

void JsonNode::release() {
    if (m_Item == nullptr)
        return;
    // Unlinks the item from the parent's tree, or the parent's own delete would free it a second
    // time.
    if (m_Parent != nullptr)
        cJSON_DetachItemViaPointer(m_Parent, m_Item);
    // Children detach their items from this one first.
    m_ElementCache.clear();
    // The caches are cleared by hand because members are destroyed only after the destructor body,
    // when the children would detach from an item already freed.
    m_MemberCache.clear();
    cJSON_Delete(m_Item);
    m_Item = nullptr;
}

JsonNode& JsonNode::nullNode() {
    static JsonNode* node = new JsonNode();  // never destroyed: references may outlive static destruction
    return *node;
}

JsonNode& JsonNode::operator[](const std::string& key) {
    // The shared node holds a null item too; without this test the conversion below would turn it
    // into an object for everyone.
    if (this == &nullNode() || m_Item == nullptr)
        return nullNode();
    // A null item has no children, so changing its type makes it a valid empty object. On a new
    // root, ["a"]["b"] leaves {"a":{"b":null}}.
    if (IsNullItem(m_Item))
        m_Item->type = cJSON_Object;
    if (!cJSON_IsObject(m_Item))
        return nullNode();
    const auto cached = m_MemberCache.find(key);
    if (cached != m_MemberCache.end())
        return *cached->second;
    cJSON* member = cJSON_GetObjectItem(m_Item, key.c_str());
    // Names match without regard to case (and end at a NUL): another
    // spelling may have handed out this member already, and two nodes over
    // one item would each detach and free it.
    for (const auto& entry : m_MemberCache) {
        // After ["code"], a lookup of ["Code"] returns the same node and adds no cache entry.
        if (member != nullptr && entry.second->m_Item == member)
            return *entry.second;
    }
    if (member == nullptr) {
        member = cJSON_AddNullToObject(m_Item, key.c_str());
        if (member == nullptr)
            return nullNode();
    }
    auto node = std::unique_ptr<JsonNode>(new JsonNode(m_Item, member));
    JsonNode& ref = *node;
    m_MemberCache.emplace(key, std::move(node));
    return ref;
}

// Call it only for an index that is not cached yet: replacing a cached node would destroy it, and
// its item with it.
JsonNode& JsonNode::element(int index, cJSON* item) {
    auto node = std::unique_ptr<JsonNode>(new JsonNode(m_Item, item));
    JsonNode& ref = *node;
    m_ElementCache[index] = std::move(node);
    return ref;
}

JsonNode& JsonNode::operator[](int index) {
    if (this == &nullNode() || m_Item == nullptr)
        return nullNode();
    if (IsNullItem(m_Item))
        m_Item->type = cJSON_Array;
    if (!cJSON_IsArray(m_Item))
        return nullNode();
    const int n = cJSON_GetArraySize(m_Item);
    if (index >= 0 && index < n) {
        const auto cached = m_ElementCache.find(index);
        if (cached != m_ElementCache.end())
            return *cached->second;
        return element(index, cJSON_GetArrayItem(m_Item, index));
    }
    // Negative indexes come here as well, and the index asked for is not kept: in [1,2] index 7
    // appends element 2, in [1,null] it gives element 1.
    cJSON* last = n > 0 ? cJSON_GetArrayItem(m_Item, n - 1) : nullptr;
    if (IsNullItem(last)) {
        const auto cached = m_ElementCache.find(n - 1);
        if (cached != m_ElementCache.end())
            return *cached->second;
        return element(n - 1, last);
    }
    cJSON* added = cJSON_CreateNull();
    if (added == nullptr || !cJSON_AddItemToArray(m_Item, added)) {
        // The new item belongs to no array yet, so it is freed here.
        cJSON_Delete(added);
        return nullNode();
    }
    return element(n, added);
}

int JsonNode::size() const {
    return cJSON_IsArray(m_Item) ? cJSON_GetArraySize(m_Item) : 0;
}

// Unlike the subscript, this adds nothing, so it can test for a member without changing the
// document.
bool JsonNode::has(const std::string& key) const {
    return cJSON_IsObject(m_Item) && cJSON_HasObjectItem(m_Item, key.c_str());
}

int JsonNode::asInt() const {
    if (!cJSON_IsNumber(m_Item))
        return kNotANumber;
    const double value = cJSON_GetNumberValue(m_Item);
    // Written as a negated range so that NaN fails too. The bounds allow for the dropped fraction:
    // 2147483647.5 still gives 2147483647.
    if (!(value > -2147483649.0 && value < 2147483648.0))
        return kNotANumber;  // no int holds it
    return static_cast<int>(value);
}

std::string JsonNode::asString() const {
    if (!cJSON_IsString(m_Item))
        return {};
    const char* text = cJSON_GetStringValue(m_Item);
    return text != nullptr ? text : "";
}

bool JsonNode::isArray() const {
    return cJSON_IsArray(m_Item);
}
bool JsonNode::isNumber() const {
    return cJSON_IsNumber(m_Item);
}
bool JsonNode::isObject() const {
    return cJSON_IsObject(m_Item);
}
bool JsonNode::isString() const {
    return cJSON_IsString(m_Item);
}

std::string JsonNode::lastError() {
    return t_LastError;
}

}  // namespace kestrune
