// libFuzzer target of the readers of the web services' replies and of the
// box's system version texts:
//   - the 04.04 library's firmware list and firmware information readers
//     (ReadFirmwareListReply, ReadFirmwareInfoReply);
//   - the device manager's firmware list, firmware information and system
//     package readers, and JsonNode itself;
//   - the version service's tag reader and the split of the system version
//     texts.
// Half of the JSON inputs are documents the target builds from the input (a
// tree of objects, arrays, strings, numbers, true, false and null, keys from
// the services' vocabulary in any letter case, strings with characters to
// escape) and writes out; the readers' outputs must then be those of a model
// that walks the tree by the readers' rules (exact or case-blind member
// names, first or last of repeated keys, document order). The other half are
// raw bytes, which must be read without harm.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Kestrune/task/ReplyReaders.h"
#include "Kestrune/utils/JsonNode.h"
#include "Src/update/UpgradationManager.h"
#include "tests/fuzz/json_document.h"

namespace {

using fuzzmodel::First;
using fuzzmodel::IsNumber;
using fuzzmodel::IsString;
using fuzzmodel::Last;
using fuzzmodel::Number;
using fuzzmodel::Text;
using fuzzmodel::Value;

// Aborting rather than returning makes libFuzzer report a crash and keep the input that caused it.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "web reply invariant broken: %s\n", what);
    std::abort();
}

// Six names are repeated in another letter case, so a generated object can hold both "data" and
// "DATA". Only then do exact and case-blind lookups give different answers. CheckJsonNode also
// picks the keys it looks up from this list.
const std::vector<const char*> kKeys = {"result",  "softType",    "firmwareDisplayName",
                                        "version", "downloadUrl", "downloadUrlUS",
                                        "md5",     "data",        "downloadLink",
                                        "size",    "path",        "softPackageName",
                                        "RESULT",  "SoftType",    "DATA",
                                        "Path",    "MD5",         "DownloadLink"};

// ---- The 04.04 readers ----

// A member as text: a string as it is, a number as the JSON library writes
// it (%1.15g), "" for anything else.
std::string MemberText(const Value* v) {
    if (IsString(v))
        return v->text;
    if (IsNumber(v)) {
        char number[64];
        // Fifteen significant digits with sign, point and exponent take well under 64 characters.
        // 3 becomes "3", 0.5 becomes "0.5" and 1e20 becomes "1e+20".
        std::snprintf(number, sizeof number, "%1.15g", Number(*v));
        return number;
    }
    return "";
}

void CheckFirmwareList(const Value* doc, const std::string& reply) {
    // The reader runs before the test for a missing document, so raw bytes go through it too.
    // Nothing is caught here, so an exception that escapes it ends the run as a crash.
    const std::list<pelloran32::Firmware> got = pelloran32::ReadFirmwareListReply(reply);
    if (doc == nullptr) {
        // Raw bytes have no model tree, so only a bound is checked: each entry needs an object,
        // and each object needs its own opening brace in the text.
        if (got.size() > static_cast<size_t>(std::count(reply.begin(), reply.end(), '{')))
            Fail("firmware list: more entries than objects");
        return;
    }
    std::vector<std::pair<std::string, std::string>> expected;
    const Value* result = First(doc, "result", false);
    if (doc->kind == Value::Object && result != nullptr && result->kind == Value::Array) {
        for (const Value& item : result->items) {
            // Items that are not objects give no entry, but an object lacking both members still
            // gives one with empty texts: [5, {}] yields a single entry of "" and "".
            if (item.kind == Value::Object)
                expected.emplace_back(MemberText(Last(&item, "softType")),
                                      MemberText(Last(&item, "firmwareDisplayName")));
        }
    }
    // The counts must match before the loop below, which indexes expected by the position in got.
    if (got.size() != expected.size())
        Fail("firmware list: entries");
    size_t i = 0;
    for (const pelloran32::Firmware& firmware : got) {
        if (firmware.upgrade_type != expected[i].first || firmware.display_name != expected[i].second)
            Fail("firmware list: an entry's texts");
        ++i;
    }
}

// The first string member of that name anywhere, in document order.
const Value* FindString(const Value& v, const std::string& key) {
    // A member is tested before its own subtree, and that subtree before the next sibling:
    // {"data":{"md5":"a"},"md5":"b"} gives "a". A member of the right name that is not a string is
    // passed over but still searched inside. The kind is tested first, so names is read for
    // objects only.
    for (size_t i = 0; i < v.items.size(); ++i) {
        if (v.kind == Value::Object && v.names[i] == key && v.items[i].kind == Value::String)
            return &v.items[i];
        if (const Value* inner = FindString(v.items[i], key))
            return inner;
    }
    return nullptr;
}

void CheckFirmwareInfo(const Value* doc, const std::string& reply, bool us) {
    pelloran32::Firmware got;
    // The mark "before" shows which fields the reader left alone, which matters because it can
    // fail after writing some of them.
    got.version = got.download_url = got.md5 = "before";
    std::string error;
    try {
        pelloran32::ReadFirmwareInfoReply(reply, got, us);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    if (doc == nullptr) {
        // For raw bytes the one rule is that a read without an error has replaced the address.
        if (error.empty() && got.download_url == "before")
            Fail("firmware information: read without a link");
        return;
    }
    const Value* link = FindString(*doc, us ? "downloadUrlUS" : "downloadUrl");
    const Value* version = FindString(*doc, "version");
    const Value* md5 = FindString(*doc, "md5");
    // The link is judged first, so a document lacking both link and version must report the link.
    const std::string expectedError = link == nullptr      ? "download link absence"
                                      : version == nullptr ? "version absence"
                                                           : "";
    // The fields are expected to fill step by step. With us false, {"downloadUrl":"u"} fails with
    // "version absence", yet the address is already "u" while version and md5 keep their old
    // values. A missing md5 is no error and empties the field.
    if (error != expectedError || got.download_url != (link ? link->text : "before") ||
        got.version != (link && version ? version->text : "before") ||
        got.md5 != (link && version ? (md5 ? md5->text : "") : "before"))
        Fail("firmware information fields");
}

// ---- The device manager's readers ----

int AsInt(const Value* v) {
    if (!IsNumber(v))
        return 0x1FFFFFFF;
    const double d = Number(*v);
    // The range is tested before the cast because converting a double outside int is undefined.
    // The bounds lie one past the limits since the cast drops the fraction: 2147483647.5 gives
    // 2147483647, while 2147483648 gives the fallback 0x1FFFFFFF.
    return d > -2147483649.0 && d < 2147483648.0 ? static_cast<int>(d) : 0x1FFFFFFF;
}
std::string AsString(const Value* v) {
    return IsString(v) ? v->text : "";
}

void CheckDeviceManagerList(const Value* doc, const std::string& reply, bool alphanumeric) {
    kestrune::DeviceInfoRecord got, expected;
    // Both records start out equal, so a field the reader should leave alone must still match the
    // model's at the end.
    for (kestrune::DeviceInfoRecord* r : {&got, &expected}) {
        r->download.latestVersion = r->j2534.name = r->download.softType = "before";
    }
    const bool read = kestrune::readFirmwareListReply(reply, got, alphanumeric);
    if (doc == nullptr)
        return;
    const Value* result = First(doc, "result", true);
    // The reader's result depends on this shape alone, not on whether an entry was used:
    // {"result":[{}]} reads as true and changes nothing.
    const bool shaped = result != nullptr && result->kind == Value::Array && !result->items.empty();
    if (shaped) {
        // Elements are applied in document order to the same two blocks, so a later element of the
        // same type overwrites the members it carries and keeps the rest.
        for (const Value& element : result->items) {
            const Value* type = First(&element, "softType", true);
            if (type == nullptr)
                continue;
            std::string typeText;
            if (IsString(type))
                typeText = type->text;
            else if (IsNumber(type) && alphanumeric)
                typeText = std::to_string(AsInt(type));
            // Type "1" selects the download block in both modes, "3" the j2534 block in
            // alphanumeric mode only. Other types change neither.
            kestrune::VersionBlock* block = typeText == "1"                   ? &expected.download
                                            : typeText == "3" && alphanumeric ? &expected.j2534
                                                                              : nullptr;
            if (block == nullptr)
                continue;
            const auto take = [&](const char* name, std::string& field) {
                // A missing member leaves the field as it was, but one that is present and not a
                // string empties it.
                if (const Value* member = First(&element, name, true))
                    field = AsString(member);
            };
            take("version", block->latestVersion);
            take("softPackageName", block->name);
            take("downloadLink", block->downloadUrl);
            if (alphanumeric)
                block->softType = typeText;
        }
    }
    const auto same = [](const kestrune::VersionBlock& a, const kestrune::VersionBlock& b) {
        return a.softType == b.softType && a.name == b.name && a.latestVersion == b.latestVersion &&
               a.downloadUrl == b.downloadUrl;
    };
    if (read != shaped || !same(got.download, expected.download) || !same(got.j2534, expected.j2534))
        Fail("device manager firmware list");
}

// Both readers are run on the same reply because each looks in the "data" object, one for an
// image's link, size and md5, the other for a package's path.
void CheckImageAndPackage(const Value* doc, const std::string& reply) {
    std::string address = "before", md5 = "before", path = "before";
    long long size = -7;
    const bool info = kestrune::readImageInfoReply(reply, address, size, md5);
    const int package = kestrune::readPackageUrlReply(reply, path);
    if (doc == nullptr)
        return;
    const Value* data = First(doc, "data", true);
    const bool object = data != nullptr && data->kind == Value::Object;
    const Value* link = object ? First(data, "downloadLink", true) : nullptr;
    std::string expectedAddress = "before", expectedMd5 = "before";
    long long expectedSize = -7;
    // Without a link member nothing may be written, so the size stays at -7, a value distinct from
    // the -1 expected for an absent size.
    if (link != nullptr) {
        expectedAddress = AsString(link);
        const Value* sizeMember = First(data, "size", true);
        // -1 stands for a size that is missing or not a number. A number outside int gives
        // 0x1FFFFFFF instead, through AsInt.
        expectedSize = IsNumber(sizeMember) ? AsInt(sizeMember) : -1;
        const Value* md5Member = First(data, "md5", true);
        expectedMd5 = md5Member != nullptr ? AsString(md5Member) : "";
    }
    // An empty or non-string link makes the result false although the outputs are written:
    // {"data":{"downloadLink":5,"size":10}} gives false, address "", size 10 and md5 "".
    if (info != (link != nullptr && !expectedAddress.empty()) || address != expectedAddress ||
        size != expectedSize || md5 != expectedMd5)
        Fail("firmware information of the device manager");
    const Value* pathMember = object ? First(data, "path", true) : nullptr;
    // Unlike the link above, a path that is present but not a string still counts as success, with
    // an empty text.
    if (package != (pathMember != nullptr ? 0 : -1) ||
        path != (pathMember != nullptr ? AsString(pathMember) : "before"))
        Fail("system package address");
}

// JsonNode: member lookups (case-blind, the first of repeated names),
// element lookups, the type tests and the reads of each.
void CheckNode(const kestrune::JsonNode& node, const Value* v) {
    // A null v stands for an absent value, which must read as no type at all, with "", 0x1FFFFFFF
    // and size 0. An object also has size 0, since only arrays are counted.
    const bool object = v != nullptr && v->kind == Value::Object;
    if (node.isObject() != object || node.isArray() != (v != nullptr && v->kind == Value::Array) ||
        node.isString() != IsString(v) || node.isNumber() != IsNumber(v) || node.asString() != AsString(v) ||
        node.asInt() != AsInt(v) ||
        node.size() != (v != nullptr && v->kind == Value::Array ? int(v->items.size()) : 0))
        Fail("a JSON node reads otherwise than its value");
}

void CheckJsonNode(const Value* doc, const std::string& reply, FuzzedDataProvider& in) {
    // Constructed before the return below, so that raw bytes reach the parser as well.
    kestrune::JsonNode root(reply);
    if (doc == nullptr)
        return;
    CheckNode(root, doc);
    for (int step = 0; step < 4 && in.remaining_bytes() > 0; ++step) {
        const std::string key = kKeys[in.ConsumeIntegralInRange<size_t>(0, kKeys.size() - 1)];
        const bool had = First(doc, key, true) != nullptr;
        // This has to be asked before root[key], because that lookup adds a missing member and has
        // would then be true.
        if (root.has(key) != (doc->kind == Value::Object && had))
            Fail("JsonNode::has");
        const Value* member = First(doc, key, true);
        kestrune::JsonNode& child = root[key];
        // A null root is not handled here: looking up a member on it adds that member, as on an
        // object. Other non-objects must hand out the shared null node and stay unchanged, so the
        // loop can go on with another key.
        if (doc->kind != Value::Object && doc->kind != Value::Null) {
            if (&child != &kestrune::JsonNode::nullNode())
                Fail("a member of a non-object");
            continue;
        }
        CheckNode(child, member);
        if (member != nullptr && member->kind == Value::Array) {
            // The range reaches one step outside the array at both ends, to cover a negative index
            // and one just past the last element.
            const int index = in.ConsumeIntegralInRange<int>(-1, int(member->items.size()));
            const bool inside = index >= 0 && index < int(member->items.size());
            CheckNode(child[index], inside ? &member->items[size_t(index)] : nullptr);
            const bool trailingNull = !member->items.empty() && member->items.back().kind == Value::Null;
            // A lookup outside the array appends one null, unless the last element is null
            // already: [1,2] grows to 3 elements, [1,null] stays at 2.
            const int grown = int(member->items.size()) + (inside || trailingNull ? 0 : 1);
            if (child.size() != grown)
                Fail("JsonNode element past the end");
            return;  // the document and the model part ways from here
        }
        if (member == nullptr) {
            // The missing member was added as null.
            if (!root.has(key) || !child.asString().empty() || child.asInt() != 0x1FFFFFFF)
                Fail("a missing member reads otherwise than null");
            return;
        }
    }
}

// ---- Tags and system versions ----

void CheckTags(FuzzedDataProvider& in) {
    std::string reply;
    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 6); n > 0; --n) {
        // Two of the four choices add plain text, so the tags can come out missing, repeated or in
        // reverse order.
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                reply += "<versionNo>";
                break;
            case 1:
                reply += "</versionNo>";
                break;
            default:
                reply += Text(in);
                break;
        }
    }
    std::string text = "before";
    const bool found = kestrune::versionTagText(reply, "<versionNo>", "</versionNo>", text);
    const std::string open = "<versionNo>", close = "</versionNo>";
    const auto a = std::search(reply.begin(), reply.end(), open.begin(), open.end());
    const auto b = std::search(reply.begin(), reply.end(), close.begin(), close.end());
    // A tag at the very start counts as not found: "<versionNo>1</versionNo>" gives false and
    // leaves text alone, while the same with an "x" in front gives "1".
    const bool expected = a != reply.end() && b != reply.end() && a != reply.begin() && b != reply.begin();
    const auto start = expected ? a + static_cast<std::ptrdiff_t>(open.size()) : reply.end();
    // Each tag is searched from the start of the reply, so the first closing tag may lie before
    // the opening one. That still counts as found, with an empty text.
    const std::string expectedText = !expected ? "before" : b > start ? std::string(start, b) : "";
    if (found != expected || text != expectedText)
        Fail("version service tag");
}

void CheckSystemVersions(FuzzedDataProvider& in) {
    const std::string first = in.ConsumeRandomLengthString(24);
    const std::string second = in.ConsumeRandomLengthString(24);
    kestrune::DeviceInfoRecord got, expected;
    // Only the versions are marked, since they stay untouched when a text has no '-'. The names
    // are expected to be set in each case.
    for (kestrune::DeviceInfoRecord* r : {&got, &expected})
        r->systemParts.currentVersion = r->system.currentVersion = "before";
    kestrune::splitSystemVersions(first, second, got);
    // The first text: its name before the first '-', its version after it.
    const size_t p = first.find('-');
    // With no '-' the position is npos and the whole text is the name. Later dashes stay in the
    // version: "AB-1-2" splits into "AB" and "1-2".
    expected.systemParts.name = first.substr(0, p);
    if (p != std::string::npos)
        expected.systemParts.currentVersion = first.substr(p + 1);
    // The second: its version after the first '-'; its name what comes
    // before that, up to the first text's name inside it (the character in
    // front of a match dropped; a match at the start takes it whole).
    std::string b = second;
    const size_t q = b.find('-');
    if (q != std::string::npos) {
        expected.system.currentVersion = b.substr(q + 1);
        b.resize(q);
    }
    // For "CORE-1" and "BOX_CORE-2" the match is at 4, so the name is "BOX". An empty first name,
    // as from "-1", matches at 0 and leaves the second name whole.
    const size_t h = b.find(expected.systemParts.name);
    expected.system.name = h == std::string::npos || h == 0 ? b : b.substr(0, h - 1);
    if (got.systemParts.name != expected.systemParts.name ||
        got.systemParts.currentVersion != expected.systemParts.currentVersion ||
        got.system.name != expected.system.name ||
        got.system.currentVersion != expected.system.currentVersion)
        Fail("system version split");
}

}  // namespace

// The first value drawn picks the reader. Readers 6 and 7 build their own texts and return early;
// the others share one reply, either written from a generated tree or taken raw.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int reader = in.ConsumeIntegralInRange<int>(0, 7);
    if (reader == 6) {
        CheckTags(in);
        return 0;
    }
    if (reader == 7) {
        CheckSystemVersions(in);
        return 0;
    }
    // One flag serves two readers: the choice of link member in CheckFirmwareInfo and the
    // alphanumeric mode in CheckDeviceManagerList.
    const bool us = in.ConsumeBool();
    // Stays null for raw bytes, which tells each check that there is no model to compare with.
    std::unique_ptr<Value> doc;
    std::string reply;
    if (in.ConsumeBool()) {
        const bool escapeAll = in.ConsumeBool();
        const char* space = in.ConsumeBool() ? " " : "";
        doc = std::make_unique<Value>(fuzzmodel::Generate(in, kKeys, 0));
        fuzzmodel::Write(*doc, escapeAll, space, reply);
    } else {
        reply = in.ConsumeRandomLengthString(4096);
    }
    switch (reader) {
        case 0:
            CheckFirmwareList(doc.get(), reply);
            break;
        case 1:
            CheckFirmwareInfo(doc.get(), reply, us);
            break;
        case 2:
            CheckDeviceManagerList(doc.get(), reply, us);
            break;
        case 3:
        case 4:
            CheckImageAndPackage(doc.get(), reply);
            break;
        default:
            // The input is passed on because the keys and indexes to look up are drawn from what
            // the document left over.
            CheckJsonNode(doc.get(), reply, in);
            break;
    }
    return 0;
}
