/*
 * Builds the web service addresses from the settings, with built-in values for absent ones, and
 * escapes text for URLs and XML. The address functions take their base from Base and append a
 * fixed path, with query values passed through percentEncode. Nothing is cached here: each call
 * reads the setting again.
 */
#include "Kestrune/task/WebServices.h"

#include <cstdio>
#include <string_view>

#include "Kestrune/utils/DeviceConfig.h"
#include "platform/UserLocale.h"

namespace kestrune {
namespace {

// An empty setting gives the placeholder. Callers append a path that starts with '/', so the
// result must not end in one.
std::string Base(std::string_view key, const char* placeholder) {
    std::string value = readSettingText(key);
    if (value.empty())
        value = placeholder;
    // Strips every trailing slash, so a base ending in "//" loses both; the emptiness test keeps
    // back() valid when the text is nothing but slashes.
    while (!value.empty() && value.back() == '/')
        value.pop_back();
    return value;
}

}  // namespace

// Any flavour other than 1 gets the international address.
std::string firmwareListUrl(int serviceFlavour) {
    const std::string base = serviceFlavour == 1
                                 ? Base("FirmwareListCnUrl", "http://softlist.cn.kestrune.invalid")
                                 : Base("FirmwareListUrl", "http://softlist.kestrune.invalid");
    return base + "/api/api/publicSoftInfo/getPublicSoftListBySn";
}

std::string versionServiceUrl(int serviceFlavour) {
    const std::string base = serviceFlavour == 1
                                 ? Base("VersionServiceCnUrl", "https://version.cn.kestrune.invalid")
                                 : Base("VersionServiceUrl", "https://version.kestrune.invalid");
    return base + "/Quillmark/Device/publicSoftService";
}

std::string versionServiceNamespace() {
    // Read without Base because a namespace URI is compared character by character: its final
    // slash belongs to the name and must stay.
    const std::string value = readSettingText("VersionServiceNamespace");
    return value.empty() ? "http://service.kestrune.invalid/" : value;
}

// Encoding keeps a character such as '&' or '#' in the serial from ending the parameter early.
std::string systemPackageQueryUrl(const std::string& serial) {
    return Base("SystemPackageUrl", "http://packages.kestrune.invalid") +
           "/Quillmark/v3/soft-wares?serial_number=" + percentEncode(serial);
}

std::string firmwareInfoUrl(const std::string& serial, const std::string& softType) {
    return Base("FirmwareInfoUrl", "http://firmware.kestrune.invalid") +
           "/api/api/publicSoftInfo/getSoftInfo?sn=" + percentEncode(serial) +
           "&softType=" + percentEncode(softType);
}

int firstServiceFlavour() {
    return platform::UserDefaultLocaleId() == platform::kLocaleChinese ? 1 : 0;
}

// Works on bytes, so each byte of a UTF-8 character gets its own escape: a space becomes %20 and é
// becomes %C3%A9. Pass raw text, because '%' is escaped too and a second call would turn %20 into
// %2520.
std::string percentEncode(const std::string& text) {
    std::string out;
    // Unsigned, because a negative char would be widened with leading F digits and no longer print
    // as two.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            // A percent sign, two digits and the closing null.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// Goes through the input once, so the ampersands it inserts are not escaped again. Text that is
// already escaped would be, so callers pass it raw.
std::string xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace kestrune
