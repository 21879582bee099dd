/*
 * Brings a firmware image to the box: fetches it from the web, puts the box into its boot loader,
 * sends the image in blocks and lets the box confirm the digest. A Prepare method leaves the image
 * on disk, and FirmwareUpDate sends such a file. Both kinds of serial run through firmwareUpDate,
 * where each step relies on the one before: boot loader, safety check, announcement, blocks,
 * digest. The steps share sessionId, which createConnect must have opened, and productType, which
 * they read but never set. AlphaFirmwareUpgradePrepare needs the session too,
 * DigitFirmwareUpgradePrepare only network and disk.
 */
#include "Kestrune/task/FirmwareUpDateUtils.h"

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "Kestrune/task/BoxExchange.h"
#include "Kestrune/task/ReplyReaders.h"
#include "Kestrune/task/SessionApi.h"
#include "Kestrune/task/WebServices.h"
#include "Kestrune/utils/FileUtils.h"
#include "Kestrune/utils/LogUtils.h"
#include "Kestrune/utils/RemoteUtils.h"
#include "Kestrune/utils/TextUtils.h"
#include "common/Md5Digest.h"
#include "platform/DataRoot.h"
#include "platform/FileHead.h"

namespace kestrune {
namespace {

// The longer kNameReplyMs applies to the announcement 24 02 alone; the other exchanges wait
// kReplyMs. kWebTimeoutSeconds is the one value here in seconds.
constexpr int kReplyMs = 2000;
constexpr int kNameReplyMs = 5000;
constexpr int kConnectWaitMs = 10000;
// Image bytes in one 24 03 request. With four offset bytes and two length bytes in front, a full
// request carries 4 + 2 + 4096 = 4102 data bytes.
constexpr std::size_t kBlockSize = 4096;
constexpr int kWebTimeoutSeconds = 5;
// Starts with a slash because it is appended straight to the folder name. The J2534 package keeps
// its image under this name as well, so the soft type, not the file name, tells the two images
// apart.
constexpr const char* kImageInPackage = "/Diagnostic/Configure/Download/DOWNLOAD.BIN";

// A regular file only: a FIFO or a device in the image's place would hold the
// upgrade for ever.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
    // The cap of 0xFFFFFFFF bytes matches the four-byte length and offset fields sent to the box,
    // so the later cast of the size to uint32_t loses nothing.
    std::string text;
    if (platform::ReadRegularFile(path, std::numeric_limits<uint32_t>::max(), text) !=
        platform::FileReadStatus::Ok)
        return false;
    bytes.assign(text.begin(), text.end());
    return true;
}

// Status byte of the reply (0 = accepted); false without one.
bool Accepted(const BoxFrame& reply) {
    int status = -1;
    return readReplyStatus(reply, status) && status == 0;
}

}  // namespace

std::string downloadPackagePath() {
    return platform::MapPath("C:\\Kestrune\\Update\\DOWNLOAD_BIN.zip").string();
}
std::string j2534PackagePath() {
    return platform::MapPath("C:\\Kestrune\\Update\\J2534_BOX_BIN.zip").string();
}
// Built from the same two parts as the path that unzipPackage checks at its end; change them
// together. A package DOWNLOAD_BIN.zip has its image below the folder DOWNLOAD_BIN beside it.
std::string downloadImagePath() {
    return CFirmwareUpDateUtils::zipFolderOf(downloadPackagePath()) + kImageInPackage;
}
std::string j2534ImagePath() {
    return CFirmwareUpDateUtils::zipFolderOf(j2534PackagePath()) + kImageInPackage;
}

// Serves the first connection and also the reconnects after the box was sent into its boot loader.
// 0 is success.
int CFirmwareUpDateUtils::createConnect() {
    return openSessionAndWait(sessionOpenByConfig, kConnectWaitMs, sessionId);
}

void CFirmwareUpDateUtils::closeConnect() {
    closeSession(sessionId);
}

// Whether the serial has a letter decides how the box is brought into its boot loader and which
// name the log shows. An empty serial is refused before anything is stored or sent.
bool CFirmwareUpDateUtils::FirmwareUpDate(const std::string& serialNumber, const std::string& softType,
                                          const std::string& file) {
    if (serialNumber.empty())
        return false;
    serial = serialNumber;
    return serialHasLetter(serialNumber) ? FirmwareUpDateAlphanumeric(softType, file)
                                         : FirmwareUpDateDigit(softType, file);
}

bool CFirmwareUpDateUtils::FirmwareUpDateAlphanumeric(const std::string& softType, const std::string& file) {
    return firmwareUpDate(softType, file, false);
}

bool CFirmwareUpDateUtils::FirmwareUpDateDigit(const std::string& softType, const std::string& file) {
    return firmwareUpDate(softType, file, true);
}

bool CFirmwareUpDateUtils::firmwareUpDate(const std::string& softType, const std::string& file, bool digit) {
    const char* fn = digit ? "CFirmwareUpDateUtils::FirmwareUpDateDigit"
                           : "CFirmwareUpDateUtils::FirmwareUpDateAlphanumeric";
    // With the error_code argument a missing file is reported through error instead of an
    // exception.
    std::error_code error;
    const auto length = std::filesystem::file_size(file, error);
    if (error)
        return false;
    LogMessage(kLogInfo, __FILE__, __LINE__, fn, "fileLength : %d, productType:%d, softType:%s",
               static_cast<int>(length), productType, softType.c_str());
    // Checked before the box is touched, so a file of the wrong size is refused without any change
    // to the box's state.
    if (!checkFileSize(static_cast<std::size_t>(length), productType, softType)) {
        LogMessage(kLogWarn, __FILE__, __LINE__, fn, "file size not right");
        return false;
    }
    // Digit serials are reset with 25 05 each time. The others are asked for their mode first, so
    // a box that AlphaFirmwareUpgradePrepare has already put into its boot loader is not switched
    // again.
    if (!(digit ? resetToBoot() : EnterBoot()))
        return false;
    if (!SafetyCheck())
        return false;
    std::string digest;
    // The digest comes from the same bytes that are sent. The box's final answer therefore covers
    // the transfer, not the question whether this was the right file for it.
    if (!readAndSendImage(softType, file, digest))
        return false;
    return checkDigest(digest);
}

bool CFirmwareUpDateUtils::EnterBoot() {
    int mode = 0;
    // Only a failed send or a missing reply leads to another attempt; the first reply ends the
    // loop whatever mode it names.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!writeRequest(sessionId, kFrameTargetMainUnit, 0x21, 0x14))
            continue;
        BoxFrame reply;
        if (!awaitReply(sessionId, reply, 0x21, 0x14, kReplyMs))
            continue;
        mode = readBoxMode(reply);
        break;
    }
    if (mode == 0)
        return true;  // the boot loader runs
    if (switchBoot() != 0) {
        LogMessage(kLogWarn, __FILE__, __LINE__, "CFirmwareUpDateUtils::EnterBoot", "switch boot failed");
        return false;
    }
    return true;
}

// Product types 4, 5 and 8 are sent 24 07, which ends the connection, so they need the pause and a
// new session. The others are sent 25 05 and go on over the session they have. A refused request
// gives -1 before any pause or reconnect.
int CFirmwareUpDateUtils::switchBoot() {
    const char* fn = "CFirmwareUpDateUtils::switchBoot";
    BoxFrame reply;
    if (productType == 4 || productType == 5 || productType == 8) {
        if (!writeRequest(sessionId, kFrameTargetMainUnit, 0x24, 0x07)) {
            LogMessage(kLogWarn, __FILE__, __LINE__, fn, "send 2407 failed");
            return -1;
        }
        if (!awaitReply(sessionId, reply, 0x24, 0x07, kReplyMs)) {
            LogMessage(kLogWarn, __FILE__, __LINE__, fn, "recv 6407 failed");
            return -1;
        }
        if (!Accepted(reply))
            return -1;
        Sleep(4000);  // the box restarts into its boot loader and drops the connection
        if (createConnect() != 0)
            LogMessage(kLogWarn, __FILE__, __LINE__, fn, "create config connect failed");
        return 0;
    }
    // The same request as in resetToBoot but without its data byte 02.
    if (!writeRequest(sessionId, kFrameTargetMainUnit, 0x25, 0x05))
        return -1;
    if (!awaitReply(sessionId, reply, 0x25, 0x05, kReplyMs))
        return -1;
    return Accepted(reply) ? 0 : -1;
}

// Sends the reset without asking for the mode. True means that the box accepted it; whether the
// box can be reached again shows in the first exchange of SafetyCheck, which firmwareUpDate runs
// next.
bool CFirmwareUpDateUtils::resetToBoot() {
    const uint8_t boot = 0x02;
    if (!writeRequest(sessionId, kFrameTargetMainUnit, 0x25, 0x05, &boot, 1))
        return false;
    BoxFrame reply;
    if (!awaitReply(sessionId, reply, 0x25, 0x05, kReplyMs))
        return false;
    if (!Accepted(reply))
        return false;
    Sleep(1000);
    createConnect();
    return true;
}

// A question and answer in two exchanges, needed before the image is announced. 25 02 asks for a
// token, and 25 03 hands it back. If the first reply is 02 A1 B2 C3 D4, the second request carries
// the same five bytes, and a reply starting 02 00 passes.
bool CFirmwareUpDateUtils::SafetyCheck() {
    const char* fn = "CFirmwareUpDateUtils::SafetyCheck";
    const uint8_t ask = 0x02;
    if (!writeRequest(sessionId, kFrameTargetMainUnit, 0x25, 0x02, &ask, 1))
        return false;
    BoxFrame reply;
    if (!awaitReply(sessionId, reply, 0x25, 0x02, kReplyMs)) {
        LogMessage(kLogWarn, __FILE__, __LINE__, fn, "fail to recieve 6502");
        return false;
    }
    const uint8_t* data = reply.payload();
    if (data == nullptr)
        return false;
    if (data[0] != 0x02) {
        LogMessage(kLogWarn, __FILE__, __LINE__, fn, "val is not 0x02, actually val is %02x", data[0]);
        return false;
    }
    if (reply.dataLength() < 5)
        return false;  // no whole token to hand back
    // data belongs to the first reply, so its bytes are copied here before the next awaitReply
    // fills reply again. Do not use data after that.
    const uint8_t unlock[5] = {0x02, data[1], data[2], data[3], data[4]};
    if (!writeRequest(sessionId, kFrameTargetMainUnit, 0x25, 0x03, unlock, sizeof unlock))
        return false;
    const bool answered = awaitReply(sessionId, reply, 0x25, 0x03, kReplyMs);
    LogMessage(kLogInfo, __FILE__, __LINE__, fn, "date size %d", answered ? reply.dataLength() : 0);
    if (!answered) {
        LogMessage(kLogWarn, __FILE__, __LINE__, fn, "fail to recieve 6503");
        return false;
    }
    const uint8_t* result = reply.payload();
    // The length is tested before result[1] is read. Any second byte other than 00 is a refusal.
    if (result == nullptr || reply.dataLength() < 2 || result[0] != 0x02 || result[1] != 0x00) {
        LogMessage(kLogWarn, __FILE__, __LINE__, fn, "safety check failed");
        return false;
    }
    return true;
}

// The file is read once, and digest, announced length and sent blocks all come from that copy, so
// a change on disk during the transfer cannot make them disagree. An empty file is refused before
// the box hears of it.
bool CFirmwareUpDateUtils::readAndSendImage(const std::string& softType, const std::string& file,
                                            std::string& digest) {
    std::vector<uint8_t> image;
    if (!ReadWholeFile(file, image) || image.empty())
        return false;
    imageDigest(image.data(), image.size(), digest);
    if (notifyFirmwareInfo(softType, static_cast<uint32_t>(image.size())) != 0)
        return false;
    return sendBin(image.data(), image.size()) == 0;
}

bool CFirmwareUpDateUtils::imageDigest(const uint8_t* bytes, std::size_t length, std::string& digest) {
    return common::Md5HexOfBuffer(bytes, length, digest);
}

// Announces name and size before the first block. The data are a two-byte name length, the name
// with its closing zero and a four-byte image length, high bytes first. For DOWNLOAD.BIN with
// 0x60000 bytes that is 00 0D, 13 name bytes, 00 06 00 00: 19 bytes in all.
int CFirmwareUpDateUtils::notifyFirmwareInfo(const std::string& softType, uint32_t length) {
    const char* fn = "CFirmwareUpDateUtils::notifyFirmwareInfo";
    std::string name;
    if (softType == "1" || softType == "2") {
        name = "DOWNLOAD.BIN";
    } else if (softType == "3") {
        name = "J2534.BIN";
    } else {
        LogMessage(kLogWarn, __FILE__, __LINE__, fn, "not support firmware type : %s", softType.c_str());
        return -1;
    }
    std::vector<uint8_t> data;
    // The closing zero counts: J2534.BIN has 9 characters and is announced as 10, 00 0A.
    const std::size_t nameLength = name.size() + 1;
    data.push_back(static_cast<uint8_t>(nameLength >> 8));
    data.push_back(static_cast<uint8_t>(nameLength & 0xFF));
    data.insert(data.end(), name.begin(), name.end());
    data.push_back(0);
    for (int shift = 24; shift >= 0; shift -= 8)
        data.push_back(static_cast<uint8_t>(length >> shift));
    if (!writeRequest(sessionId, kFrameTargetMainUnit, 0x24, 0x02, data.data(), data.size())) {
        LogMessage(kLogWarn, __FILE__, __LINE__, fn, "send 2402 failed");
        return -1;
    }
    BoxFrame reply;
    if (!awaitReply(sessionId, reply, 0x24, 0x02, kNameReplyMs)) {
        LogMessage(kLogWarn, __FILE__, __LINE__, fn, "recv 6402 failed");
        return -1;
    }
    return Accepted(reply) ? 0 : -1;
}

// Sends the image front to back and stops at the first block that cannot be delivered. An image of
// 0x60000 bytes makes 96 blocks, the last at offset 0x5F000.
int CFirmwareUpDateUtils::sendBin(const uint8_t* bytes, std::size_t length) {
    const char* fn = "CFirmwareUpDateUtils::sendBin";
    std::vector<uint8_t> data;
    for (std::size_t offset = 0; offset < length; offset += kBlockSize) {
        // The last block may be shorter: 10000 bytes go out as 4096, 4096 and 1808.
        const std::size_t n = std::min(kBlockSize, length - offset);
        data.clear();
        // Each block names its own offset and length, high byte first. The second full block
        // starts with 00 00 10 00 and 10 00.
        for (int shift = 24; shift >= 0; shift -= 8)
            data.push_back(static_cast<uint8_t>(offset >> shift));
        data.push_back(static_cast<uint8_t>(n >> 8));
        data.push_back(static_cast<uint8_t>(n & 0xFF));
        data.insert(data.end(), bytes + offset, bytes + offset + n);
        bool done = false;
        // A failed send or a missing reply repeats the same block, offset included, up to three
        // times in all. A reply that refuses the block ends the attempts at once, as the same
        // bytes would only be offered again.
        for (int attempt = 0; attempt < 3 && !done; ++attempt) {
            if (!writeRequest(sessionId, kFrameTargetMainUnit, 0x24, 0x03, data.data(), data.size())) {
                LogMessage(kLogWarn, __FILE__, __LINE__, fn, " send msg 6403 failed, retry...");
                continue;
            }
            BoxFrame reply;
            if (!awaitReply(sessionId, reply, 0x24, 0x03, kReplyMs)) {
                LogMessage(kLogWarn, __FILE__, __LINE__, fn, " recv msg 6403 failed, retry...");
                continue;
            }
            if (!Accepted(reply)) {
                LogMessage(kLogWarn, __FILE__, __LINE__, fn, " parse msg 6403 failed, exist");
                break;
            }
            done = true;
        }
        if (!done) {
            LogMessage(kLogWarn, __FILE__, __LINE__, fn, "retry too many times");
            return -1;
        }
    }
    return 0;
}

// The digest goes out as its text, without a closing zero. The box's status byte is the final
// verdict on the whole update.
bool CFirmwareUpDateUtils::checkDigest(const std::string& digest) {
    if (!writeRequest(sessionId, kFrameTargetMainUnit, 0x24, 0x04,
                      reinterpret_cast<const uint8_t*>(digest.data()), digest.size()))
        return false;
    BoxFrame reply;
    if (!awaitReply(sessionId, reply, 0x24, 0x04, kReplyMs))
        return false;
    return Accepted(reply);
}

// Only product types 0 to 3 have fixed image sizes: 0x70000 (458752) bytes for soft type 3 and
// 0x60000 (393216) for 1 and 2. An unknown soft type passes here and is refused later by
// notifyFirmwareInfo.
bool CFirmwareUpDateUtils::checkFileSize(std::size_t length, int productType, const std::string& softType) {
    if (productType < 0 || productType > 3)
        return true;
    if (softType == "3")
        return length == 0x70000;
    if (softType == "1" || softType == "2")
        return length == 0x60000;
    return true;
}

// ---- preparation -----------------------------------------------------------------------------

bool CFirmwareUpDateUtils::requestImageInfo(const std::string& serialNumber, const std::string& softType,
                                            std::string& address, long long& size, std::string& md5) {
    // False covers both a failed request and a reply that cannot be read, so the caller treats
    // them alike and tries again.
    std::string reply;
    if (RemoteUtils::request(firmwareInfoUrl(serialNumber, softType), kHttpGet, std::string(), kContentJson,
                             reply, kWebTimeoutSeconds) != 0)
        return false;
    return readImageInfoReply(reply, address, size, md5);
}

// Switches the box first, so it needs an open session, and a failed download leaves the box in its
// boot loader. Each of the three rounds asks the service again for address, size and digest, and
// downloadFile itself tries three times, so up to nine downloads can happen.
int CFirmwareUpDateUtils::AlphaFirmwareUpgradePrepare(const std::string& serialNumber,
                                                      const std::string& softType,
                                                      const std::string& imageFile) {
    const char* fn = "CFirmwareUpDateUtils::AlphaFirmwareUpgradePrepare";
    if (!EnterBoot())
        return -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string address, md5;
        // A negative size stands for a size that was not given.
        long long size = -1;
        if (!requestImageInfo(serialNumber, softType, address, size, md5))
            continue;
        if (downloadFile(address, imageFile) != 0) {
            if (RemoteUtils::cancelled())
                break;  // the program is ending: no further attempt
            continue;
        }
        // An image that is not the one the service describes never reaches the box.
        std::vector<uint8_t> image;
        // The image is read back from disk, so the check covers the very file that FirmwareUpDate
        // will open later.
        if (!ReadWholeFile(imageFile, image))
            continue;
        std::string digest;
        imageDigest(image.data(), image.size(), digest);
        // A size or digest that the service did not give is not compared. With 393216 announced
        // and 393215 bytes on disk, the round fails and the next one fetches the image anew.
        if ((size >= 0 && static_cast<long long>(image.size()) != size) || (!md5.empty() && md5 != digest)) {
            LogMessage(kLogWarn, __FILE__, __LINE__, fn,
                       "downloaded image does not match its size or digest");
            continue;
        }
        return 0;
    }
    if (RemoteUtils::cancelled())
        LogMessage(kLogInfo, __FILE__, __LINE__, fn, "download firmware cancelled");
    else
        LogMessage(kLogWarn, __FILE__, __LINE__, fn, "download firmware error");
    return -1;
}

// Does not talk to the box. The result tells the stage: -1 for the download, -2 for the unpacking,
// 0 when the image lies in the package's folder.
int CFirmwareUpDateUtils::DigitFirmwareUpgradePrepare(const std::string& serialNumber,
                                                      const std::string& address,
                                                      const std::string& package) {
    (void)serialNumber;
    const char* fn = "CFirmwareUpDateUtils::DigitFirmwareUpgradePrepare";
    int r = downloadFile(address, package);
    if (r != 0) {
        if (RemoteUtils::cancelled())
            LogMessage(kLogInfo, __FILE__, __LINE__, fn, "Firmware download cancelled, url : %s",
                       urlForLog(address).c_str());
        else
            LogMessage(kLogWarn, __FILE__, __LINE__, fn, "Firmware download failed rlt : %d, url : %s", r,
                       urlForLog(address).c_str());
        return -1;
    }
    r = unzipPackage(package, zipFolderOf(package));
    if (r != 0) {
        LogMessage(kLogWarn, __FILE__, __LINE__, fn, "Firmware unzip failed rlt : %d, url : %s", r,
                   urlForLog(address).c_str());
        return -2;
    }
    return 0;
}

// 0 or -1, whatever the download itself reported. The cancel test follows a failure only, so a
// download that finished still counts although the program is ending.
int CFirmwareUpDateUtils::downloadFile(const std::string& address, const std::string& file) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (RemoteUtils::download(address, kHttpGet, std::string(), file, kWebTimeoutSeconds) == 0)
            return 0;
        if (RemoteUtils::cancelled())
            break;  // the program is ending: every further attempt fails at once
        Sleep(100);
    }
    return -1;
}

// Cuts at the first ".zip" in the whole path, so no folder above the package may have it in its
// name: a.zip/b.zip would give a. The match is case-sensitive, and "" for a path without it makes
// unzipPackage refuse.
std::string CFirmwareUpDateUtils::zipFolderOf(const std::string& package) {
    const std::size_t at = package.find(".zip");
    return at == std::string::npos ? std::string() : package.substr(0, at);
}

int CFirmwareUpDateUtils::unzipPackage(const std::string& package, const std::string& folder) {
    if (folder.empty())
        return -1;  // no folder to unpack into: never the current directory
    // The folder still holds the image of the last upgrade: a package without
    // one must not pass for good by it.
    std::error_code error;
    // symlink_status looks at the entry itself. A link in the folder's place is not taken for a
    // directory: the link is removed, and the tree it points to stays untouched. If nothing is
    // there, both branches are passed over.
    const auto status = std::filesystem::symlink_status(folder, error);
    if (std::filesystem::is_directory(status)) {
        if (deleteFolderTree(folder) != 0)
            return -1;
    } else if (std::filesystem::exists(status) && !std::filesystem::remove(folder, error)) {
        return -1;
    }
    if (unzipAll(package, folder) != 0)
        return -1;
    // Unpacking without an error is not enough: the image must be there as a regular file, not as
    // a link. Since the old folder is gone by now, a file found here came from this package.
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(folder + kImageInPackage, error))
               ? 0
               : -1;
}

}  // namespace kestrune
