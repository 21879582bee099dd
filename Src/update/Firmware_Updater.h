#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Src/update/UpgradationManager.h"

namespace pelloran32 {

// One box exchange: sends the request (command, sub-command, data) and writes
// the reply (command on) into `reply`; returns the reply's byte count, 0 or
// less when no reply came.
using SendRecvBinaryHook =
    std::function<int(const uint8_t* request, int length, uint8_t* reply, int capacity)>;
// The image's MD5 as 32 lower-case hexadecimal characters.
using Md5Hook = std::function<std::vector<uint8_t>(const uint8_t* image, std::size_t length)>;
// (done, total): bytes received / expected, or bytes of a flashed block / image size.
using ProgressHook = std::function<void(std::size_t done, std::size_t total)>;
using ErrorHook = std::function<void(const std::string& text)>;
// Opens the connection to the box again and returns the exchange over it.
using SendRecvFactory = std::function<SendRecvBinaryHook()>;

// Flashes the firmwares that the web lists for a box into the box's boot
// loader. Knows no sockets or frames: every exchange goes through the hooks.
// Every failure is a std::runtime_error with a fixed text; nothing is resumed.
// Lives for one update on one thread.
class Firmware_Updater {
public:
    // Throws std::runtime_error "fw updater init failed:<reason>" when a hook
    // cannot be copied.
    Firmware_Updater(SendRecvBinaryHook func_send_recv_binary, Md5Hook func_getMD5,
                     ProgressHook func_download_progress, ProgressHook func_update_progress,
                     ErrorHook func_error, SendRecvFactory func_send_recv_factory);
    virtual ~Firmware_Updater();

    Firmware_Updater(const Firmware_Updater&) = delete;
    Firmware_Updater& operator=(const Firmware_Updater&) = delete;

    // CheckSerial, then run. A failure's text goes to func_error and on to
    // the caller (std::runtime_error with the same text).
    void Start(const std::string& serial);

    // Throws "sn is not right" unless the serial is exactly twelve ASCII
    // letters or digits; returns the run for it.
    std::function<void()> CheckSerial(const std::string& serial);

    // For each firmware of the web list: switch to the boot loader (24 07),
    // reconnect, fetch the image, enter boot (21 14), token exchange
    // (25 02, 25 03), name and size (24 02), blocks (24 03), digest (24 04).
    virtual void run(const std::string& serial);

    int send_recv_binary(const uint8_t* request, int length, uint8_t* reply, int capacity);
    // Writes the 32 digest characters of the image to `output` (32 bytes).
    void getMD5(const uint8_t* image, std::size_t length, uint8_t* output);

    void cmd_switch_boot();
    void cmd_enter_boot();
    void cmd_safety_check();
    void cmd_write_bin_name_and_size(const Firmware& firmware, std::size_t size);
    void cmd_write_bin(const std::vector<uint8_t>& image, const ProgressHook& progress);
    void cmd_check_md5(const std::vector<uint8_t>& image);

private:
    // The reply to `request`, empty when none came.
    std::vector<uint8_t> Exchange(const std::vector<uint8_t>& request);

    SendRecvBinaryHook func_send_recv_binary;
    Md5Hook func_getMD5;
    ProgressHook func_download_progress;
    ProgressHook func_update_progress;
    ErrorHook func_error;
    SendRecvFactory func_send_recv_factory;
};

}  // namespace pelloran32
