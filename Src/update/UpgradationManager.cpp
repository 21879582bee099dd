/*
 * Finds the firmwares meant for a serial, then fetches, checks and stores their images one at a
 * time. The constructor fills the list, and next() works on its front entry: the information query
 * must come first, because it supplies the link and digest that the download step uses. Parsing is
 * kept apart from the web requests, so the reply readers work on plain text. A failed list request
 * only leaves the list empty, whereas failures in the later steps throw.
 */
#include "Src/update/UpgradationManager.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/Md5Digest.h"
#include "common/SettingsStore.h"

namespace pelloran32 {
namespace {

// Built-in service addresses, used while the settings name none. The maker
// publishes its hosts to its installers; they belong in the settings file.
constexpr const char* kDefaultFirmwareListUrl = "http://fwlist.pelloran.invalid";
constexpr const char* kDefaultFirmwareListFallbackUrl = "http://fwlist2.pelloran.invalid";
constexpr const char* kDefaultFirmwareInfoUrl = "https://fwinfo.pelloran.invalid/api/firmware/info";

// Display name of the bench boxes' local firmware.
constexpr const char* kLocalFirmwareName = "本地固件（临时）";

// Each web-given part of a saved file's name is kept below this many bytes,
// so the whole name stays under the file system's 255-byte limit.
constexpr std::size_t kNamePartBytes = 64;

void DebuggerOutput(const char* text) {
    std::fputs(text, stderr);
}

std::string Setting(std::string_view key, const char* fallback) {
    std::string value = common::ReadConfigString(key);
    return value.empty() ? std::string(fallback) : value;
}

std::string ListAddress(FirmwareListHost which) {
    std::string base = which == FirmwareListHost::Primary
                           ? Setting(kFirmwareListUrlKey, kDefaultFirmwareListUrl)
                           : Setting(kFirmwareListFallbackUrlKey, kDefaultFirmwareListFallbackUrl);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + std::string(kFirmwareListPath);
}

std::string InfoAddress(const std::string& serial) {
    std::string url = Setting(kFirmwareInfoUrlKey, kDefaultFirmwareInfoUrl);
    // Joins the serial to whatever the setting holds: ".../info" gets "?sn=", ".../info?a=1" gets
    // "&sn=", and an address already ending in ? or & gets just "sn=".
    if (url.find('?') == std::string::npos)
        url += '?';
    else if (url.back() != '?' && url.back() != '&')
        url += '&';
    // Escaping keeps characters such as & or a space in the serial from changing the query. The
    // buffer belongs to curl and goes back through curl_free.
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, serial.data(), static_cast<int>(serial.size())), &curl_free);
    if (!escaped)
        throw std::bad_alloc();
    return url + "sn=" + escaped.get();
}

// Deleting the root frees the whole tree, so item pointers and their valuestring are valid only
// while the owning Json lives; texts must be copied out before that.
struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// {"sn":"<serial>"} with the serial escaped as JSON asks for.
std::string SerialRequestBody(const std::string& serial) {
    Json root(cJSON_CreateObject());
    if (!root || cJSON_AddStringToObject(root.get(), "sn", serial.c_str()) == nullptr)
        throw std::bad_alloc();
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(root.get()), &cJSON_free);
    if (!text)
        throw std::bad_alloc();
    return text.get();
}

// A member's value as text: a string as it is, a number as JSON writes it
// (the service sends "softType" either way); "" for anything else or when the
// member is missing. A repeated key counts with its last value.
std::string MemberText(const cJSON* object, const char* key) {
    // The loop runs on after a match so that the last one wins; cJSON's own lookup would stop at
    // the first. A missing member stays null, which both type tests below answer with false.
    const cJSON* found = nullptr;
    for (const cJSON* item = object->child; item != nullptr; item = item->next) {
        if (item->string != nullptr && std::strcmp(item->string, key) == 0)
            found = item;
    }
    if (cJSON_IsString(found) && found->valuestring != nullptr)
        return found->valuestring;
    if (cJSON_IsNumber(found)) {
        // The number 2 becomes "2", so next() can compare the type as text whichever way it was
        // sent.
        std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(found), &cJSON_free);
        if (text)
            return text.get();
    }
    return "";
}

// The first string member named `key` anywhere in the document, in document
// order; the information service's reply may nest its fields.
const cJSON* FindStringMember(const cJSON* item, const char* key) {
    // Goes depth first: {"data":{"version":"A"},"version":"B"} gives "A", since the nested member
    // comes earlier. A member with the right name but no string value is not returned, though its
    // children are still searched.
    for (const cJSON* child = item->child; child != nullptr; child = child->next) {
        if (child->string != nullptr && std::strcmp(child->string, key) == 0 && cJSON_IsString(child) &&
            child->valuestring != nullptr) {
            return child;
        }
        if (const cJSON* inner = FindStringMember(child, key))
            return inner;
    }
    return nullptr;
}

// An MD5 digest is 16 bytes, hence 32 hex digits. The cast matters because isxdigit is undefined
// for negative char values.
bool IsDigestText(const std::string& text) {
    if (text.size() != 32)
        return false;
    for (const char ch : text) {
        if (!std::isxdigit(static_cast<unsigned char>(ch)))
            return false;
    }
    return true;
}

std::string Lower(std::string text) {
    for (char& ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// A web-given text made safe as part of one file name: no folder separator,
// no control character, at most kNamePartBytes bytes (cut at a character).
std::string NamePart(const std::string& text) {
    std::string part;
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        part += (ch == '/' || byte < 0x20 || byte == 0x7F) ? '_' : ch;
    }
    if (part.size() > kNamePartBytes) {
        // part[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
        // moves back, so that a character goes as a whole: with 22 three-byte characters (66
        // bytes), 64 moves to 63 and 21 characters stay.
        std::size_t cut = kNamePartBytes;
        while (cut > 0 && (static_cast<unsigned char>(part[cut]) & 0xC0) == 0x80)
            --cut;
        part.resize(cut);
    }
    return part;
}

}  // namespace

// Both move operations list the members by hand: a new member has to be added to each, or a move
// leaves it behind.
Firmware::Firmware(Firmware&& other) noexcept
    : upgrade_type(std::move(other.upgrade_type)),
      display_name(std::move(other.display_name)),
      version(std::move(other.version)),
      download_url(std::move(other.download_url)),
      image(std::move(other.image)),
      saved_file_name(std::move(other.saved_file_name)),
      md5(std::move(other.md5)) {
    DebuggerOutput("\nFirmware(Firmware&&)\n");
}

Firmware& Firmware::operator=(Firmware&& other) noexcept {
    DebuggerOutput("\noperator=(Firmware&&)\n");
    // Moving a string or vector onto itself may lose its content, so self-assignment leaves the
    // record as it is.
    if (this != &other) {
        upgrade_type = std::move(other.upgrade_type);
        display_name = std::move(other.display_name);
        version = std::move(other.version);
        download_url = std::move(other.download_url);
        image = std::move(other.image);
        saved_file_name = std::move(other.saved_file_name);
        md5 = std::move(other.md5);
    }
    return *this;
}

std::list<Firmware> ReadFirmwareListReply(const std::string& reply) {
    std::list<Firmware> list;
    // Parsing by length needs no terminator. Text that is no JSON gives a null root, which the
    // object test rejects as well.
    const Json root(cJSON_ParseWithLength(reply.data(), reply.size()));
    if (!cJSON_IsObject(root.get()))
        return list;
    const cJSON* result = cJSON_GetObjectItemCaseSensitive(root.get(), "result");
    if (!cJSON_IsArray(result))
        return list;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, result) {
        if (!cJSON_IsObject(item))
            continue;
        // Built in place because Firmware cannot be copied. An object without the two members
        // still makes an entry, with empty texts.
        Firmware& firmware = list.emplace_back();
        firmware.upgrade_type = MemberText(item, "softType");
        firmware.display_name = MemberText(item, "firmwareDisplayName");
    }
    return list;
}

// The link is looked up before the version, so a reply lacking both reports the link. When only
// the version is missing, the record already holds the new link.
void ReadFirmwareInfoReply(const std::string& text, Firmware& record, bool us) {
    const Json root(text.empty() ? nullptr : cJSON_ParseWithLength(text.data(), text.size()));
    const cJSON* link = root ? FindStringMember(root.get(), us ? "downloadUrlUS" : "downloadUrl") : nullptr;
    if (link == nullptr)
        throw std::runtime_error("download link absence");
    record.download_url = link->valuestring;
    const cJSON* version = FindStringMember(root.get(), "version");
    if (version == nullptr)
        throw std::runtime_error("version absence");
    record.version = version->valuestring;
    const cJSON* digest = FindStringMember(root.get(), "md5");
    // Assigned even when the reply has no digest, so that one from an earlier query is not held
    // against the new image.
    record.md5 = digest != nullptr ? digest->valuestring : "";
}

// The body has to use m_Serial, as the parameter has been moved from. The fallback is asked
// whenever the first list is empty, whether the request failed or the service listed nothing.
Upgradation_Manager::Upgradation_Manager(std::string serial, uint8_t skip, DownloadProgress progress)
    : m_Serial(std::move(serial)), m_Progress(std::move(progress)), m_Skip(skip) {
    m_List = QueryFirmwareList(m_Serial, FirmwareListHost::Primary);
    if (m_List.empty())
        m_List = QueryFirmwareList(m_Serial, FirmwareListHost::Fallback);
}

Upgradation_Manager::~Upgradation_Manager() = default;

// The entry is removed only after its work is done. If a step throws, it stays at the front and
// the following call starts it again, with a new information query that overwrites what was filled
// in.
bool Upgradation_Manager::next(Firmware& out) {
    if (m_List.empty())
        return false;
    Firmware& front = m_List.front();
    if (!(front.upgrade_type == "2" && m_Skip != 0)) {
        // The final argument true selects the US download link.
        QueryFirmwareInfo(m_Serial, front, true);
        prepare_download_firmware(m_Serial, front, m_Progress);
        out = std::move(front);
    }
    m_List.pop_front();
    return true;
}

std::list<Firmware> Upgradation_Manager::QueryFirmwareList(const std::string& serial,
                                                           FirmwareListHost which) {
    std::list<Firmware> list;
    // Only the list request is left out: the entry has no link yet, so next() still asks the
    // information service for it. The prefix is compared case-sensitively.
    if (std::string_view(serial).starts_with(kLocalFirmwareSerialPrefix)) {
        Firmware& local = list.emplace_back();
        local.upgrade_type = "1";
        local.display_name = kLocalFirmwareName;
        return list;
    }
    std::string reply;
    // A cut reply may still parse: only a whole one counts.
    if (!HttpRequestWide("POST", ListAddress(which), "Content-type:application/json",
                         SerialRequestBody(serial), reply)) {
        return list;
    }
    return ReadFirmwareListReply(reply);
}

void Upgradation_Manager::QueryFirmwareInfo(const std::string& serial, Firmware& record, bool us) {
    const std::string url = InfoAddress(serial);
    HttpLog(url, "LOG_PREHTTP");
    std::string reply;
    const bool whole = HttpRequestLogged("GET", url, "", "", reply);
    const std::vector<char> clean = Utf8ToAnsi(reply.data(), reply.size());
    // Takes the converted reply up to its first zero byte. It is logged before parsing, so the log
    // shows the reply even when the reader throws.
    const std::string text(clean.data());
    HttpLog("url:[" + url + "]\nresp:[" + text + "]", "LOG_DOWNLOAD_BIN");

    // A cut reply may still parse: only a whole one counts.
    ReadFirmwareInfoReply(whole ? text : std::string(), record, us);
}

// Works on a local image and touches the record only in the last two lines, after the file has
// been closed successfully.
void Upgradation_Manager::prepare_download_firmware(const std::string& serial, Firmware& record,
                                                    const DownloadProgress& progress) {
    if (record.download_url.empty())
        throw std::runtime_error("need to prepare_download_firmware() in advance");
    HttpLog(record.download_url, "LOG_PREHTTP");

    // An image goes into the box's flash: only a complete, verified one may.
    std::vector<uint8_t> image;
    // The sink fills image through a reference, so image is declared first and outlives it.
    DownloadSink sink(image, progress);
    const bool ok = HttpDownload("GET", record.download_url, "", "", sink);
    // Tested before the general result, so a transfer that breaks off at 600 of 1000 bytes is
    // reported as incomplete, not as failed. An expected size of 0 means there is no length to
    // compare with.
    if (sink.Expected() != 0 && image.size() != sink.Expected())
        throw std::runtime_error("download incomplete");
    if (!ok)
        throw std::runtime_error("download failed");
    if (image.empty())
        throw std::runtime_error("empty firmware image");
    if (!record.md5.empty()) {
        std::string digest;
        common::Md5HexOfBuffer(image.data(), image.size(), digest);
        // Digest text that is not 32 hex digits counts as a mismatch instead of being ignored.
        // Lower-casing makes the comparison accept either case from the service.
        if (!IsDigestText(record.md5) || Lower(record.md5) != digest) {
            throw std::runtime_error("firmware digest mismatch");
        }
    }

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
    // The folder name is appended directly, which relies on get_containing_dir() ending in a
    // separator.
    const std::string folder = get_containing_dir() + "download";
    std::error_code ec;
    // An existing folder is no error here. Any other failure is left to fopen, which then cannot
    // create the file and reports the path.
    std::filesystem::create_directory(folder, ec);
    // The longest name is 19 bytes of time stamp, three parts of 64, three underscores and ".bin":
    // 218 bytes.
    const std::string path = folder + "/" + stamp + "_" + NamePart(serial) + "_" +
                             NamePart(record.upgrade_type) + "_" + NamePart(record.display_name) + ".bin";

    const std::string saveFailure = "failed to save download.bin：" + path;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        throw std::runtime_error(saveFailure);
    const bool written = std::fwrite(image.data(), 1, image.size(), file) == image.size();
    // fclose writes out buffered data, so a full disk may show only here. It stands first in the
    // condition so that the file is closed after a short write too; the partial file is then
    // removed.
    if (std::fclose(file) != 0 || !written) {
        std::remove(path.c_str());
        throw std::runtime_error(saveFailure);
    }
    record.image = std::move(image);
    record.saved_file_name = path;
}

}  // namespace pelloran32
