/*
 * Turns replies of the web services and the box into record fields and plain values. The JSON
 * readers check the shape before they index into it and report a wrong one by their return value.
 * The two text functions work on search positions: one cuts out what lies between two tags, the
 * other splits a pair of version texts, using the name from the first to trim the second.
 */
#include "Kestrune/task/ReplyReaders.h"

#include "Kestrune/utils/JsonNode.h"

namespace kestrune {
namespace {

// Reads a string member into `field` when the element has it.
void Take(JsonNode& element, const char* member, std::string& field) {
    // A missing member leaves the field's earlier value in place.
    if (element.has(member))
        field = element[member].asString();
}

}  // namespace

bool readFirmwareListReply(const std::string& reply, DeviceInfoRecord& record, bool alphanumeric) {
    JsonNode root(reply);
    if (!root.has("result") || !root["result"].isArray() || root["result"].size() <= 0)
        return false;
    JsonNode& result = root["result"];
    const int count = result.size();
    for (int i = 0; i < count; ++i) {
        JsonNode& element = result[i];
        if (!element.has("softType"))
            continue;
        JsonNode& type = element["softType"];
        std::string typeText;
        if (type.isString()) {
            typeText = type.asString();
        } else if (type.isNumber() && alphanumeric) {
            typeText = std::to_string(type.asInt());
        }
        // For a digit serial a numeric soft type leaves typeText empty and matches no block; for
        // an alphanumeric one the number 3 becomes "3" and selects j2534. If a type occurs twice,
        // the later element overwrites the members it has.
        VersionBlock* block = typeText == "1"                   ? &record.download
                              : typeText == "3" && alphanumeric ? &record.j2534
                                                                : nullptr;
        if (block == nullptr)
            continue;
        Take(element, "version", block->latestVersion);
        Take(element, "softPackageName", block->name);
        Take(element, "downloadLink", block->downloadUrl);
        if (alphanumeric)
            block->softType = typeText;
    }
    // True speaks for the list's shape only; it is also returned when no element matched a block.
    return true;
}

bool readImageInfoReply(const std::string& reply, std::string& address, long long& size, std::string& md5) {
    JsonNode root(reply);
    if (!root.has("data") || !root["data"].isObject())
        return false;
    JsonNode& data = root["data"];
    if (!data.has("downloadLink"))
        return false;
    address = data["downloadLink"].asString();
    // A size given as text counts as missing and yields -1.
    size = data.has("size") && data["size"].isNumber() ? data["size"].asInt() : -1;
    md5 = data.has("md5") ? data["md5"].asString() : std::string();
    return !address.empty();
}

int readPackageUrlReply(const std::string& reply, std::string& address) {
    JsonNode root(reply);
    if (!root.has("data") || !root["data"].isObject())
        return -1;
    if (!root["data"].has("path"))
        return -1;
    address = root["data"]["path"].asString();
    return 0;
}

bool versionTagText(const std::string& reply, const std::string& open, const std::string& close,
                    std::string& text) {
    const std::size_t a = reply.find(open);
    const std::size_t b = reply.find(close);
    // A tag at position 0 counts as not found. With "<v>" and "</v>", "<v>1</v>" fails, while the
    // same reply after one space has a = 1, b = 5 and start = 4, giving "1".
    if (a == std::string::npos || b == std::string::npos || a < 1 || b < 1)
        return false;
    const std::size_t start = a + open.size();
    // Without the comparison, b - start would wrap around when the close tag comes first.
    text = b > start ? reply.substr(start, b - start) : std::string();
    return true;
}

// Example: "core-1.2" and "box_core-3.4" give systemParts "core" and "1.2", then system version
// "3.4"; "core" is found at 4 in "box_core", so the system name is "box". The first text must be
// split before the second, which needs its name.
void splitSystemVersions(const std::string& first, std::string second, DeviceInfoRecord& record) {
    const std::size_t p = first.find('-');
    if (p != std::string::npos) {
        record.systemParts.name = first.substr(0, p);
        record.systemParts.currentVersion = first.substr(p + 1);
    } else {
        record.systemParts.name = first;
    }
    const std::size_t q = second.find('-');
    if (q != std::string::npos) {
        record.system.currentVersion = second.substr(q + 1);
        second.resize(q);
    }
    const std::size_t h = second.find(record.systemParts.name);
    // Position 0 also covers an empty name, and keeps h - 1 from wrapping below.
    if (h == std::string::npos || h == 0) {
        record.system.name = second;
    } else {
        record.system.name = second.substr(0, h - 1);  // the separator before the match goes too
    }
}

}  // namespace kestrune
