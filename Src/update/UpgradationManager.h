#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "Src/update/HttpRequest.h"

namespace pelloran32 {

// Where the firmware web services live. Each is a key of section "Settings" of
// the settings file; an absent or empty key means the built-in address. Values
// are read at every query (at most 127 characters).
//
// "FirmwareListUrl", "FirmwareListFallbackUrl": scheme, host and optional port
// of the primary and fallback firmware-list services ("http://host:8080"); the
// service path kFirmwareListPath is appended.
// "FirmwareInfoUrl": the whole address of the firmware-information service;
// the serial is appended as the query key "sn".
inline constexpr std::string_view kFirmwareListUrlKey = "FirmwareListUrl";
inline constexpr std::string_view kFirmwareListFallbackUrlKey = "FirmwareListFallbackUrl";
inline constexpr std::string_view kFirmwareInfoUrlKey = "FirmwareInfoUrl";
inline constexpr std::string_view kFirmwareListPath = "/api/api/publicSoftInfo/getPublicSoftListBySn";

// Serials with this prefix are the maker's bench boxes: they get one local
// firmware without asking the list service.
inline constexpr std::string_view kLocalFirmwareSerialPrefix = "LOCALFW";

// One firmware to install. Moved, never copied (an image may be megabytes).
struct Firmware {
    std::string upgrade_type;  // "1", "2" or "3": picks the boot loader's file name
    std::string display_name;
    std::string version;
    std::string download_url;
    std::vector<uint8_t> image;
    std::string saved_file_name;  // full path of the saved copy
    // The image's MD5 text as the information service gave it ("md5"), or ""
    // when it gave none; a downloaded image must match it.
    std::string md5;

    Firmware() = default;
    Firmware(Firmware&& other) noexcept;
    Firmware& operator=(Firmware&& other) noexcept;
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;
    ~Firmware() = default;
};

// The firmwares a list reply names, in reply order: every object of the
// array "result" of a JSON object, its "softType" the upgrade type and its
// "firmwareDisplayName" the display name (a string as it is, a number as JSON
// writes it, "" for anything else; a repeated key counts with its last
// value). Empty for a reply of another shape. Pure.
std::list<Firmware> ReadFirmwareListReply(const std::string& reply);
// Fills version, download_url and md5 from an information reply: the first
// string members "version", "downloadUrlUS" (when `us`) or "downloadUrl" and
// "md5" anywhere in the document, in document order. Throws "download link
// absence" or "version absence" (record then partly filled) when the reply
// is empty, is no JSON or lacks them; md5 becomes "" without one. Pure.
void ReadFirmwareInfoReply(const std::string& text, Firmware& record, bool us);

enum class FirmwareListHost { Primary, Fallback };

// Which firmwares a box gets and their images, from the maker's web services.
// Lives for one update run, on the calling thread; every call blocks for its
// web exchanges. Failures are std::runtime_error with fixed texts (below).
class Upgradation_Manager {
public:
    // Fetches the list for the serial from the primary service and, when that
    // gives none, from the fallback. A failed or unreadable list reply gives an
    // empty list (no error). Throws only "not http/https" (a list address with
    // another scheme).
    Upgradation_Manager(std::string serial, uint8_t skip, DownloadProgress progress);
    virtual ~Upgradation_Manager();

    Upgradation_Manager(const Upgradation_Manager&) = delete;
    Upgradation_Manager& operator=(const Upgradation_Manager&) = delete;

    // Firmwares still to be taken.
    std::size_t count() const { return m_List.size(); }

    // False when the list is used up. Otherwise takes the front firmware: a
    // type "2" one while the skip flag is set is dropped, `out` untouched, with
    // no web request; any other gets its information and image (throwing as
    // QueryFirmwareInfo and prepare_download_firmware; the firmware then stays
    // in the list) and is moved into `out`. True.
    bool next(Firmware& out);

    // The firmwares that the service lists for the serial, in reply order;
    // empty when the request fails or the reply is not the expected JSON.
    static std::list<Firmware> QueryFirmwareList(const std::string& serial, FirmwareListHost which);

    // Fills version, download_url and md5 from the information service (the
    // US download address when `us`). Throws "download link absence" or
    // "version absence" when the reply lacks them (also when the request
    // failed), "not http/https" for an address of another scheme.
    static void QueryFirmwareInfo(const std::string& serial, Firmware& record, bool us);

    // Downloads record.download_url, checks it and saves a copy as
    // <program folder>download/<%Y-%m-%d-%H-%M-%S>_<serial>_<type>_<name>.bin;
    // fills image and saved_file_name. Throws:
    //   "need to prepare_download_firmware() in advance"  no download address;
    //   "not http/https"                                  address of another scheme;
    //   "download incomplete"     fewer bytes than the reply's Content-Length;
    //   "download failed"         no connection, non-2xx status, oversize image;
    //   "empty firmware image"    a reply without bytes;
    //   "firmware digest mismatch"  the image does not match record.md5;
    //   "failed to save download.bin：" + path   the copy cannot be written.
    // Nothing is saved and the record is unchanged when a check fails.
    static void prepare_download_firmware(const std::string& serial, Firmware& record,
                                          const DownloadProgress& progress);

private:
    std::string m_Serial;
    std::list<Firmware> m_List;
    DownloadProgress m_Progress;
    uint8_t m_Skip = 0;
};

}  // namespace pelloran32
