/*
 * Takes one box through the flashing of each firmware that an Upgradation_Manager hands out, as a
 * strict series of request and reply exchanges. Start checks the serial, performs the run and
 * reports a failure both to the error hook and to the caller. The cmd_ methods send their requests
 * through Exchange and throw when the expected answer does not come, so a failed step ends the
 * whole run. The exchange hook is shared state that run replaces after each switch to the boot
 * loader.
 */
#include "Src/update/Firmware_Updater.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace pelloran32 {

namespace {

constexpr int kReplyCapacity = 1024;
constexpr std::size_t kSerialLength = 12;
constexpr int kEnterBootSends = 5;
constexpr int kBlockSends = 3;
constexpr std::size_t kBlockSize = 4096;
constexpr std::size_t kDigestChars = 32;
constexpr auto kBlockRetryPause = std::chrono::seconds(1);
constexpr auto kAfterImage = std::chrono::milliseconds(500);
constexpr uint8_t kSkipUpgradeType2 = 1;

// The size is tested first because std::equal reads head.size() bytes of the reply; an empty or
// short reply simply does not match.
bool Begins(const std::vector<uint8_t>& reply, std::initializer_list<uint8_t> head) {
    return reply.size() >= head.size() && std::equal(head.begin(), head.end(), reply.begin());
}

// Appends the highest byte first: 4096 becomes 00 00 10 00.
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    char byte[4];
    for (const uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, "%02X ", b);
        text += byte;
    }
    return text;
}

}  // namespace

Firmware_Updater::Firmware_Updater(SendRecvBinaryHook send_recv_binary, Md5Hook getMD5,
                                   ProgressHook download_progress, ProgressHook update_progress,
                                   ErrorHook error, SendRecvFactory send_recv_factory) {
    try {
        func_send_recv_binary = send_recv_binary;
        func_getMD5 = getMD5;
        func_download_progress = download_progress;
        func_update_progress = update_progress;
        func_error = error;
        func_send_recv_factory = send_recv_factory;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("fw updater init failed:") + e.what());
    }
}

Firmware_Updater::~Firmware_Updater() = default;

void Firmware_Updater::Start(const std::string& serial) {
    try {
        CheckSerial(serial)();
    } catch (const std::exception& e) {
        // The text is thrown again as a plain runtime_error, so the caller sees one type whatever
        // standard exception the run raised.
        const std::string text = e.what();
        if (func_error)
            func_error(text);
        throw std::runtime_error(text);
    }
}

// The returned function holds a copy of the serial but only a pointer to this object, so it must
// be called while the updater still exists.
std::function<void()> Firmware_Updater::CheckSerial(const std::string& serial) {
    // Twelve ASCII letters and digits, whatever the host's locale.
    const auto alphanumeric = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    if (serial.size() != kSerialLength || !std::all_of(serial.begin(), serial.end(), alphanumeric))
        throw std::runtime_error("sn is not right");
    return [this, serial] { run(serial); };
}

void Firmware_Updater::run(const std::string& serial) {
    Upgradation_Manager manager(serial, kSkipUpgradeType2, DownloadProgress());
    while (manager.count() > 0) {
        cmd_switch_boot();
        // The box drops the connection when it switches.
        if (!func_send_recv_factory)
            throw std::runtime_error("invalid func_send_recv_factory");
        // Must precede the commands below: they all go through this hook, and the old one belongs
        // to the dropped connection. The next pass sends its switch command over this connection
        // too.
        func_send_recv_binary = func_send_recv_factory();
        Firmware firmware;
        manager.next(firmware);
        cmd_enter_boot();
        cmd_safety_check();
        cmd_write_bin_name_and_size(firmware, firmware.image.size());
        cmd_write_bin(firmware.image, func_update_progress);
        cmd_check_md5(firmware.image);
        std::this_thread::sleep_for(kAfterImage);
    }
}

int Firmware_Updater::send_recv_binary(const uint8_t* request, int length, uint8_t* reply, int capacity) {
    if (!func_send_recv_binary)
        throw std::runtime_error("invalid func_send_recv_binary");
    return func_send_recv_binary(request, length, reply, capacity);
}

void Firmware_Updater::getMD5(const uint8_t* image, std::size_t length, uint8_t* output) {
    if (!func_getMD5)
        throw std::runtime_error("invalid func_getMD5");
    const std::vector<uint8_t> digest = func_getMD5(image, length);
    std::copy_n(digest.begin(), std::min(digest.size(), kDigestChars), output);
}

std::vector<uint8_t> Firmware_Updater::Exchange(const std::vector<uint8_t>& request) {
    std::vector<uint8_t> reply(kReplyCapacity);
    const int count =
        send_recv_binary(request.data(), static_cast<int>(request.size()), reply.data(), kReplyCapacity);
    // A count of 0 or less gives an empty reply, which the callers take as no answer. A count
    // above the capacity is cut to 1024, the bytes the hook had room for.
    reply.resize(count > 0 ? std::min(count, kReplyCapacity) : 0);
    return reply;
}

void Firmware_Updater::cmd_switch_boot() {
    const std::vector<uint8_t> reply = Exchange({0x24, 0x07});
    if (!Begins(reply, {0x64, 0x07, 0x00}))
        throw std::runtime_error("24 07 failure:[" + HexBytes(reply) + "]");
}

void Firmware_Updater::cmd_enter_boot() {
    std::vector<uint8_t> reply;
    // Only silence is retried, up to five sends. The first non-empty reply ends the loop, so a
    // wrong answer fails at once in the test below.
    for (int send = 0; send < kEnterBootSends && reply.empty(); ++send)
        reply = Exchange({0x21, 0x14});
    if (!Begins(reply, {0x61, 0x14, 0x00}))
        throw std::runtime_error("enter boot failure");
}

void Firmware_Updater::cmd_safety_check() {
    const std::vector<uint8_t> token = Exchange({0x25, 0x02, 0x02});
    // Seven bytes are the three of the head and four of the token, which go back unchanged. The
    // exact size also makes the reads of token[3] to token[6] valid.
    if (token.size() != 7 || !Begins(token, {0x65, 0x02, 0x02}))
        throw std::runtime_error("connection lost");
    const std::vector<uint8_t> echo = Exchange({0x25, 0x03, 0x02, token[3], token[4], token[5], token[6]});
    if (echo.size() != 4 || !Begins(echo, {0x65, 0x03, 0x02, 0x00}))
        throw std::runtime_error("connection missed");
}

void Firmware_Updater::cmd_write_bin_name_and_size(const Firmware& firmware, std::size_t size) {
    std::string name;
    if (firmware.upgrade_type == "1" || firmware.upgrade_type == "2")
        name = "DOWNLOAD.BIN";
    else if (firmware.upgrade_type == "3")
        name = "J2534.BIN";
    else
        throw std::runtime_error("Firmware_Updater::cmd_write_bin_name_and_size: error upgrade type");
    // DOWNLOAD.BIN gives 12 + 1 = 13, sent as 00 0D; J2534.BIN gives 10, sent as 00 0A. The count
    // must include the NUL because the image size follows directly after it.
    const std::size_t nameLength = name.size() + 1;  // with its NUL
    std::vector<uint8_t> request{0x24, 0x02, static_cast<uint8_t>(nameLength >> 8),
                                 static_cast<uint8_t>(nameLength & 0xFF)};
    request.insert(request.end(), name.begin(), name.end());
    request.push_back(0x00);
    PutU32(request, static_cast<uint32_t>(size));
    const std::vector<uint8_t> reply = Exchange(request);
    if (reply.empty())
        throw std::runtime_error("sending filename failure");
    if (!Begins(reply, {0x64, 0x02, 0x00}))
        throw std::runtime_error("filename sending failure");
}

void Firmware_Updater::cmd_write_bin(const std::vector<uint8_t>& image, const ProgressHook& progress) {
    std::vector<uint8_t> request;
    // An image of 10000 bytes goes out as blocks of 4096, 4096 and 1808 bytes at offsets 0, 4096
    // and 8192.
    for (std::size_t offset = 0; offset < image.size(); offset += kBlockSize) {
        const std::size_t length = std::min(kBlockSize, image.size() - offset);
        request = {0x24, 0x03};
        PutU32(request, static_cast<uint32_t>(offset));
        request.push_back(static_cast<uint8_t>(length >> 8));
        request.push_back(static_cast<uint8_t>(length & 0xFF));
        request.insert(request.end(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                       image.begin() + static_cast<std::ptrdiff_t>(offset + length));
        std::vector<uint8_t> reply;
        // The same request goes out up to three times, a second apart, after silence and after a
        // wrong answer alike. No block is skipped: the third failure throws.
        for (int send = 1;; ++send) {
            reply = Exchange(request);
            if (Begins(reply, {0x64, 0x03, 0x00}))
                break;
            if (send == kBlockSends)
                throw std::runtime_error(reply.empty() ? "sending bin failure" : "bin sending failure");
            std::this_thread::sleep_for(kBlockRetryPause);
        }
        // The hook gets the size of this block, not a running total.
        if (progress)
            progress(length, image.size());
    }
}

void Firmware_Updater::cmd_check_md5(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> request{0x24, 0x04};
    // Filled with zeros first, so the request keeps its 34 bytes even when the digest hook returns
    // fewer than 32.
    request.resize(2 + kDigestChars, 0x00);
    getMD5(image.data(), image.size(), request.data() + 2);
    const std::vector<uint8_t> reply = Exchange(request);
    if (reply.empty())
        throw std::runtime_error("comm failure");
    if (!Begins(reply, {0x64, 0x04, 0x00}))
        throw std::runtime_error("checksum failure");
}

}  // namespace pelloran32
