/*
 * Installs an image on the box and records what the box then reports about itself.
 * RunFirmwareUpdate drives the sequence: check the mode, detect the box, load the matching image,
 * reset, pass a token, then send header, blocks and digest. Each box command is one
 * BoxCommandDataDeal method that repeats its request up to kTries times, and the first step that
 * fails ends the run with a return code of its own. After the transfer the version is read back,
 * and it goes with the serial into existing entries of an ini file chosen by the module path.
 */
#include "passthru0500/device/FirmwareUpdate.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/Md5Digest.h"
#include "passthru0500/device/BoxCommandDataDeal.h"
#include "passthru0500/device/GenericDevice.h"
#include "passthru0500/base/Utilities.h"
#include "platform/AtomicFile.h"
#include "platform/DataRoot.h"
#include "platform/FileHead.h"

namespace pelloran50 {
namespace {

// Used for the header request alone; WriteFileHeader sets it and puts the earlier timeout back.
constexpr uint32_t kHeaderReplyTimeoutMs = 2500;
constexpr uint32_t kHeaderRetryPauseMs = 1000;
// The box needs this long after a reset before it answers again.
constexpr auto kAfterResetPause = std::chrono::milliseconds(1500);
// The name announced to the box, whatever the local file is called.
constexpr const char* kImageName = "J2534.BIN";
constexpr size_t kTokenSize = 5;
constexpr size_t kSerialChars = 12;
constexpr size_t kVersionChars = 5;

ByteBuffer Payload(std::initializer_list<uint8_t> bytes) {
    ByteBuffer payload;
    for (uint8_t b : bytes)
        payload.AppendByte(b);
    return payload;
}

// Only the low 16 bits are sent, high byte first: 0x1234 becomes 12 34, while 0x12345 would become
// 23 45. Callers must keep the value below 65536.
void AppendBe16(ByteBuffer& buffer, uint32_t value) {
    buffer.AppendByte(static_cast<uint8_t>(value >> 8));
    buffer.AppendByte(static_cast<uint8_t>(value));
}

// The image file whole; nullopt when it does not open or is not a regular
// file (a FIFO or a device in its place would hold the update for ever). An
// image that cannot be read or does not fit 32 bits reads as empty, so that
// no allocation follows a size the transfer could not announce anyway.
std::optional<std::vector<uint8_t>> ReadImage(const char* path) {
    if (path == nullptr)
        return std::nullopt;
    std::string text;
    // Opening is tested apart from reading, so the caller can tell a file that did not open
    // (nullopt) from one that gave no bytes (an empty vector).
    if (!platform::WasOpened(platform::ReadRegularFile(path, std::numeric_limits<uint32_t>::max(), text)))
        return std::nullopt;
    return std::vector<uint8_t>(text.begin(), text.end());
}

// "C:\" of a Windows path on this machine: the parent of the data root.
std::filesystem::path MapDrivePath(const std::string& windowsPath) {
    std::string rest = windowsPath;
    // Any drive letter is dropped, not just C. A path without one is taken as it stands and lands
    // under the same parent directory.
    if (rest.size() >= 3 && rest[1] == ':' && (rest[2] == '\\' || rest[2] == '/'))
        rest = rest.substr(3);
    std::filesystem::path out = platform::DataRoot().parent_path();
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find_first_of("\\/", start);
        if (end == std::string::npos)
            end = rest.size();
        std::string part = rest.substr(start, end - start);
        const bool last = end == rest.size();
        // Empty parts come from doubled or trailing separators. Dropping ".." instead of resolving
        // it keeps the result below the parent of the data root.
        if (!part.empty() && part != "." && part != "..") {
            // Directories are lowercased, and a last part with a dot counts as a file name and
            // keeps its case: "C:\J2534\config\config.ini" ends in j2534/config/config.ini.
            if (!(last && part.find('.') != std::string::npos))
                std::transform(part.begin(), part.end(), part.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            out /= part;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

// ---- Box commands of the update ----

int32_t BoxCommandDataDeal::ResetBox() {
    int32_t status = ERR_TIMEOUT;
    RequestCall call = Call(0x25, 0x05);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // Try leaves the reply in the buffer that carried the request, so every attempt has to
        // build its request afresh.
        ByteBuffer payload = Payload({0x25, 0x05});
        status = Try(call, payload);
        if (status == STATUS_NOERROR)
            return status;
        Pause(kRetryPauseMs);
    }
    return status;
}

// Fills the token from reply bytes 2 to 6 and leaves the caller's array untouched on failure. A
// reply under 8 bytes ends the call at once as ERR_TIMEOUT, without another attempt.
int32_t BoxCommandDataDeal::ReadSafetyToken(uint8_t token[5]) {
    int32_t status = ERR_TIMEOUT;
    RequestCall call = Call(0x25, 0x02);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        ByteBuffer payload = Payload({0x25, 0x02, 0x02});
        status = Try(call, payload);
        if (status == STATUS_NOERROR) {
            // Command, sub-command, the token and the checksum: in a shorter
            // reply the checksum would pass for the token's last byte.
            if (payload.Size() < 2 + kTokenSize + 1)
                return ERR_TIMEOUT;
            for (size_t i = 0; i < kTokenSize; ++i)
                token[i] = payload.At(static_cast<uint32_t>(2 + i));
            return status;
        }
        Pause(kRetryPauseMs);
    }
    return status;
}

// An answered request is not yet an accepted token: bytes 2 and 3 of the reply must be 02 00. Any
// other answer gives ERR_TIMEOUT without a retry, since retries cover only a failed Try.
int32_t BoxCommandDataDeal::SendSafetyToken(const uint8_t token[5]) {
    int32_t status = ERR_TIMEOUT;
    RequestCall call = Call(0x25, 0x03);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        ByteBuffer payload = Payload({0x25, 0x03});
        for (size_t i = 0; i < kTokenSize; ++i)
            payload.AppendByte(token[i]);
        status = Try(call, payload);
        if (status == STATUS_NOERROR)
            return payload.At(2) == 0x02 && payload.At(3) == 0x00 ? STATUS_NOERROR : ERR_TIMEOUT;
        Pause(kRetryPauseMs);
    }
    return status;
}

// Sends the name length including its terminating zero, the name, the zero and the image size, all
// numbers big-endian. For "J2534.BIN" the length is 00 0A, and a size of 70000 goes out as 00 01
// 11 70.
int32_t BoxCommandDataDeal::WriteFileHeader(const std::string& name, uint32_t imageSize) {
    const uint32_t previous = ReplyTimeoutMs();
    SetReplyTimeoutMs(kHeaderReplyTimeoutMs);
    int32_t status = ERR_TIMEOUT;
    RequestCall call = Call(0x24, 0x02);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        ByteBuffer payload = Payload({0x24, 0x02});
        AppendBe16(payload, static_cast<uint32_t>(name.size() + 1));
        for (char c : name)
            payload.AppendByte(static_cast<uint8_t>(c));
        payload.AppendByte(0x00);
        payload.AppendUInt32BE(imageSize);
        status = Try(call, payload);
        // Leaves the loop instead of returning, so that the previous reply timeout is restored on
        // success as well as on failure.
        if (status == STATUS_NOERROR)
            break;
        Pause(kHeaderRetryPauseMs);
    }
    SetReplyTimeoutMs(previous);
    return status;
}

// The block carries its absolute offset in the image, so a repeated attempt names the same place
// again. The caller must supply at least length readable bytes.
int32_t BoxCommandDataDeal::WriteFileChunk(uint32_t offset, const uint8_t* bytes, uint16_t length) {
    int32_t status = ERR_TIMEOUT;
    RequestCall call = Call(0x24, 0x03);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        ByteBuffer payload = Payload({0x24, 0x03});
        payload.AppendUInt32BE(offset);
        AppendBe16(payload, length);
        for (uint16_t i = 0; i < length; ++i)
            payload.AppendByte(bytes[i]);
        status = Try(call, payload);
        if (status == STATUS_NOERROR)
            return status;
        Pause(kRetryPauseMs);
    }
    return status;
}

// The digest goes out as its text characters, with neither a length nor a terminating zero, unlike
// the name in the header.
int32_t BoxCommandDataDeal::WriteFileDigest(const std::string& digestText) {
    int32_t status = ERR_TIMEOUT;
    RequestCall call = Call(0x24, 0x04);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        ByteBuffer payload = Payload({0x24, 0x04});
        for (char c : digestText)
            payload.AppendByte(static_cast<uint8_t>(c));
        status = Try(call, payload);
        if (status == STATUS_NOERROR)
            return status;
        Pause(kRetryPauseMs);
    }
    return status;
}

// Success means the box answered, not that a version was found: an unparsable reply still returns
// STATUS_NOERROR and sets the string to empty. A null pointer skips the parsing.
int32_t BoxCommandDataDeal::ReadDeviceInfo(std::string* version) {
    int32_t status = ERR_TIMEOUT;
    RequestCall call = Call(0x21, 0x05);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        ByteBuffer payload = Payload({0x21, 0x05});
        status = Try(call, payload);
        if (status == STATUS_NOERROR) {
            if (version != nullptr)
                *version = ParseDeviceInfoVersion(payload);
            return status;
        }
        Pause(kRetryPauseMs);
    }
    return status;
}

// ---- Helpers ----

std::string ParseDeviceInfoVersion(const ByteBuffer& reply) {
    if (reply.Size() <= 10)
        return {};
    uint32_t at = 2;
    // Entries follow the two command bytes, each a big-endian 16-bit length and then that many
    // bytes; the fifth holds the version. If the first four have length 1, at moves 2, 5, 8, 11,
    // 14, the fifth length is read at 14, and the text starts at 17.
    for (int entry = 0; entry < 5; ++entry) {
        // A length that leads past the end of the reply is caught here on the next round, before
        // its bytes are read.
        if (at + 2 > reply.Size())
            return {};
        const uint32_t length = uint32_t(reply.At(at)) << 8 | reply.At(at + 1);
        at += 2;
        if (entry == 4) {
            // The entry's first byte is not part of the text; the text is as
            // long as the entry, as far as the reply reaches.
            const uint32_t from = at + 1;
            if (from >= reply.Size())
                return {};
            // The check above guarantees from is below the size, so the unsigned subtraction
            // cannot wrap.
            const uint32_t count = std::min(length, reply.Size() - from);
            return std::string(reinterpret_cast<const char*>(reply.Data()) + from, count);
        }
        at += length;
    }
    return {};
}

// Characters are removed, not replaced, so the result can be shorter than the input; length checks
// belong after this call. "AB\r\n[C" becomes "ABC".
std::string IniSafeText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '\r' && c != '\n' && c != '\0' && c != '[')
            out += c;
    }
    return out;
}

std::string ConfigIniWindowsPath(const std::string& modulePath) {
    static const std::pair<const char*, const char*> kChoices[] = {
        {"Lunaret", "C:\\Kestrune\\config\\config.ini"},
        {"Dovecrest", "C:\\DovecrestTool\\config\\config.ini"},
        {"Tressa", "C:\\TressaTool\\config\\config.ini"},
        {"Kestrune", "C:\\J2534\\config\\config.ini"},
    };
    // The first marker found anywhere in the path wins, directories included, and case matters.
    // Order therefore counts: a path containing both "Tressa" and "Kestrune" gets the Tressa file.
    for (const auto& [marker, path] : kChoices) {
        if (modulePath.find(marker) != std::string::npos)
            return path;
    }
    return "C:\\Kestrune\\config\\config.ini";
}

std::filesystem::path ConfigIniFile(const std::string& modulePath) {
    const std::string windowsPath = ConfigIniWindowsPath(modulePath);
    static const std::string kDataRootPrefix = "C:\\Kestrune\\";
    // Paths under the Kestrune directory go through the platform's own mapping; the others are
    // placed beside the data root.
    if (windowsPath.compare(0, kDataRootPrefix.size(), kDataRootPrefix) == 0)
        return platform::MapPath(windowsPath);
    return MapDrivePath(windowsPath);
}

// Changes the value of an existing key only. A missing section or key yields no new text, so
// nothing is ever added to the file.
bool WriteIniValue(const std::filesystem::path& file, const std::string& section, const std::string& key,
                   const std::string& value) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return false;  // never creates the file
    return platform::RewriteFile(
        file, info.st_mode & 07777, [&](const std::string* current) -> std::optional<std::string> {
            if (current == nullptr)
                return std::nullopt;
            // Text mode: a line end is one line-feed.
            std::string text;
            text.reserve(current->size());
            for (size_t i = 0; i < current->size(); ++i) {
                // Only a carriage return directly before a line feed is dropped; a lone one stays
                // in the text.
                if ((*current)[i] == '\r' && i + 1 < current->size() && (*current)[i + 1] == '\n')
                    continue;
                text += (*current)[i];
            }
            const std::string header = "[" + section + "]";
            const std::string prefix = key + "=";
            bool inSection = false;
            size_t lineStart = 0;
            while (lineStart < text.size()) {
                size_t lineEnd = text.find('\n', lineStart);
                if (lineEnd == std::string::npos)
                    lineEnd = text.size();
                const std::string_view line(text.data() + lineStart, lineEnd - lineStart);
                if (!line.empty() && line.front() == '[') {
                    // Every line starting with '[' decides anew whether the section applies. The
                    // closing bracket is part of the comparison, so "[Information]" does not pass
                    // for "[Info]".
                    inSection = line.substr(0, header.size()) == header;
                } else if (inSection && line.substr(0, prefix.size()) == prefix) {
                    // The key must start the line with '=' right behind it. For "FirmwareSN=" the
                    // value begins 11 characters into the line and runs to its end; only the first
                    // match is changed.
                    const size_t valueStart = lineStart + prefix.size();
                    text.replace(valueStart, lineEnd - valueStart, value);
                    return text;
                }
                lineStart = lineEnd + 1;
            }
            return std::nullopt;
        });
}

// ---- The update ----

int32_t RunFirmwareUpdate(const char* firstImagePath, const char* secondImagePath) {
    // The module path affects only which ini file is updated, not the transfer.
    return RunFirmwareUpdate(firstImagePath, secondImagePath, GetModuleFilePath());
}

int32_t RunFirmwareUpdate(const char* firstImagePath, const char* secondImagePath,
                          const std::string& modulePath) {
    // Its own device for the length of the call: the destructor stops the
    // workers and closes the transport on every return.
    auto device = std::make_unique<GenericDevice>();
    // A box that cannot be reached fails at the first request.
    device->OpenTransport();
    BoxCommandDataDeal& deal = device->Deal();

    // Starts as nonzero, the value that leads to a reset; a box reporting mode 0 skips this first
    // reset and its pause.
    uint8_t mode = 1;
    if (deal.ReadBoxMode(&mode) != STATUS_NOERROR)
        return 0x2114;
    if (mode != 0) {
        if (deal.ResetBox() != STATUS_NOERROR)
            return 0x2505;
        std::this_thread::sleep_for(kAfterResetPause);
    }

    uint8_t family = 0;
    std::string serial;
    if (deal.DetectBoxType(&family, &serial, 1) != STATUS_NOERROR)
        return 0x2103;

    // One of the two paths is used, chosen by the detected family; the other is never opened.
    // Loading here means a missing or empty image ends the run before the token exchange and
    // before any image data is sent.
    const std::optional<std::vector<uint8_t>> image =
        ReadImage(family == 0 ? firstImagePath : secondImagePath);
    if (!image)
        return kUpdateImageNotOpened;
    if (image->empty())
        return kUpdateImageEmpty;
    // Nothing is lost in the cast, because ReadImage limits the file to what 32 bits can hold.
    const uint32_t size = static_cast<uint32_t>(image->size());
    std::string digest;
    common::Md5HexOfBuffer(image->data(), image->size(), digest);

    // This reset happens whatever the mode was, and the token exchange starts only after the
    // pause.
    if (deal.ResetBox() != STATUS_NOERROR)
        return 0x2505;
    std::this_thread::sleep_for(kAfterResetPause);

    uint8_t token[kTokenSize] = {};
    if (deal.ReadSafetyToken(token) != STATUS_NOERROR)
        return 0x2502;
    if (deal.SendSafetyToken(token) != STATUS_NOERROR)
        return 0x2503;
    if (deal.WriteFileHeader(kImageName, size) != STATUS_NOERROR)
        return 0x2402;
    for (uint32_t offset = 0; offset < size;) {
        // The last block carries the remainder: an image of two blocks and 10 bytes goes out as
        // full, full, 10. An exact multiple ends without an empty block. The block size must fit
        // the 16-bit length field.
        const uint32_t n = offset + kUpdateBlockSize < size ? kUpdateBlockSize : size - offset;
        if (deal.WriteFileChunk(offset, image->data() + offset, static_cast<uint16_t>(n)) != STATUS_NOERROR)
            return 0x2403;
        offset += n;
    }
    if (deal.WriteFileDigest(digest) != STATUS_NOERROR)
        return 0x2404;
    std::string version;
    // A failure here is reported although image and digest have already been sent, and the ini
    // file then keeps its old values.
    if (deal.ReadDeviceInfo(&version) != STATUS_NOERROR)
        return 0x2105;

    const std::filesystem::path configFile = ConfigIniFile(modulePath);
    // The box's texts go into the file without anything that could start a
    // new line or section.
    serial = IniSafeText(serial);
    version = IniSafeText(version);
    // A serial under 12 characters leaves the old entry alone, and a longer one is cut: 14
    // characters keep the first 12. The write's result is ignored, so an ini problem does not turn
    // a finished update into a failure.
    if (serial.size() >= kSerialChars)
        WriteIniValue(configFile, "Info", "FirmwareSN", serial.substr(0, kSerialChars));
    if (version.size() >= kVersionChars)
        WriteIniValue(configFile, "Info", "FirmwareVersion", version.substr(0, kVersionChars));
    return STATUS_NOERROR;
}

}  // namespace pelloran50
