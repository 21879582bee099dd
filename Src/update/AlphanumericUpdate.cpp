/*
 * Runs one serial's firmware update by handing Firmware_Updater a set of hooks for socket
 * exchange, MD5, progress, errors and reconnecting. The exchange hook and the reconnect factory
 * share one socket through a common holder, so a connection the factory replaces reaches the
 * exchange without a new hook. Failures leave Run as exceptions, and UpdateAlphanumeric turns them
 * into a status and a text.
 */
#include "Src/update/AlphanumericUpdate.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Src/update/BoxInfoReader.h"
#include "Src/update/Firmware_Updater.h"
#include "Src/update/UpdateExchange.h"
#include "Src/Library/LogPrint.h"
#include "common/Md5Digest.h"

namespace pelloran32 {

namespace {

// "<what>: <done/total> (<done> / <total> )" and a line end, to the debug log.
void LogProgress(const char* what, std::size_t done, std::size_t total) {
    std::ostringstream line;
    // Dividing as doubles logs a fraction, 512 of 2048 as 0.25; a total of 0 prints inf or nan
    // instead of trapping.
    line << what << ": " << static_cast<double>(done) / static_cast<double>(total) << " (" << done << " / "
         << total << " )" << '\n';
    debug_log(line.str().c_str());
}

void Run(const std::string& serial, const std::string& address, int port) {
    // The connection the exchange uses; the factory replaces it.
    auto holder = std::make_shared<std::shared_ptr<MySocket>>(get_connected_socket(address, port));

    // Captures the holder, not the socket in it, so each call uses whichever connection is
    // current.
    SendRecvBinaryHook exchange = [holder](const uint8_t* request, int length, uint8_t* reply, int capacity) {
        const std::vector<uint8_t> answer =
            send_recv(*holder, request, length > 0 ? static_cast<std::size_t>(length) : 0, true);
        // An answer longer than the reply buffer is cut: 1500 bytes into a capacity of 1024 return
        // 1024. A negative capacity counts as 0.
        const std::size_t count = std::min(answer.size(), static_cast<std::size_t>(std::max(capacity, 0)));
        if (count > 0)
            std::memcpy(reply, answer.data(), count);
        return static_cast<int>(count);
    };
    Md5Hook md5 = [](const uint8_t* image, std::size_t length) {
        std::string text;
        if (!common::Md5HexOfBuffer(image, length, text))
            return std::vector<uint8_t>();
        // The digest goes back as its hex characters, not as raw digest bytes; an empty vector
        // means that it failed.
        return std::vector<uint8_t>(text.begin(), text.end());
    };
    ProgressHook download = [](std::size_t received, std::size_t expected) {
        LogProgress("download", received, expected);
    };
    auto flashed = std::make_shared<std::size_t>(0);  // over every image of this call
    // Takes the size of one block and adds it up, so two blocks of 4096 log 8192, whereas download
    // logs its count as given.
    ProgressHook update = [flashed](std::size_t block, std::size_t total) {
        *flashed += block;
        LogProgress("update", *flashed, total);
    };
    ErrorHook error = [](const std::string& text) {
        debug_log(("\n-----------\n" + text + "\n-----------\n").c_str());
    };
    SendRecvFactory factory = [holder, exchange, address, port]() {
        holder->reset();
        *holder = get_connected_socket(address, port);
        return exchange;
    };

    Firmware_Updater updater(exchange, md5, download, update, error, factory);
    updater.Start(serial);
}

}  // namespace

int UpdateAlphanumeric(const char* serial, const char* address, int port, char* error,
                       uint16_t* errorLength) {
    try {
        Run(serial != nullptr ? serial : "", address != nullptr ? address : "", port);
        return 0;
    } catch (const std::exception& e) {
        debug_log((std::string("update_alphanumeric failed: ") + e.what()).c_str());
        CopyOutText(e.what(), error, errorLength);
        return kUpdateTextFailure;
    } catch (...) {
        debug_log("update_alphanumeric failed: unknown failure");
        CopyOutText("unknown failure", error, errorLength);
        return kUpdateTextFailure;
    }
}

}  // namespace pelloran32
