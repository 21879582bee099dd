/*
 * Collects a networked box's serials and versions over up to three connections in turn and renders
 * them as one line of quoted pairs. Each request's reply passes through a reader into the string
 * fields of one BoxInfo; a query without a usable reply leaves its fields as they were and does
 * not fail the call. The digit serial and the versions are read before the switch request, because
 * that request costs the main unit its connection. Exceptions end in ReadBoxInfo, which reports
 * them as a status and a text.
 */
#include "Src/update/BoxInfoReader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "Src/update/IdentityReplies.h"
#include "Src/update/UpdateExchange.h"
#include "Src/update/VersionReply.h"
#include "Src/Library/LogPrint.h"

namespace pelloran32 {

namespace {

constexpr int kQueryAttempts = 3;
constexpr int kVersionPasses = 2;
constexpr int kVersionAttempts = 3;
constexpr auto kRestartPause = std::chrono::milliseconds(4000);
constexpr const char* kDllVersion = "01.16";

const uint8_t kSystemVersionRequest[] = {0x2C, 0x0A};
const uint8_t kSerialRequest[] = {0x21, 0x03};
const uint8_t kVersionRequest[] = {0x21, 0x05};
const uint8_t kSwitchRequest[] = {0x24, 0x07};
const uint8_t kSerialTextRequest[] = {0x21, 0x33};

struct BoxInfo {
    std::string digit_sn;
    std::string alphanumeric_sn;
    std::string j2534_ver;
    std::string dl_ver;
    std::string app_ver;
    std::string sys_ver;
    std::string dll_ver = kDllVersion;

    // The pairs come without enclosing braces and end in a comma, so the text is a fragment to be
    // placed inside a larger object.
    std::string Text() const {
        return "\"digit_sn\":\"" + digit_sn + "\",\"alphanumeric_sn\":\"" + alphanumeric_sn +
               "\",\"j2534_ver\":\"" + j2534_ver + "\",\"dl_ver\":\"" + dl_ver + "\",\"app_ver\":\"" +
               app_ver + "\",\"sys_ver\":\"" + sys_ver + "\",\"dll_ver\":\"" + dll_ver + "\",";
    }
};

// 21 05: the version entries' texts; dl_ver and j2534_ver from a reply of
// at least five of them.
void ReadVersions(const std::shared_ptr<MySocket>& socket, BoxInfo& info) {
    // A reply that is no version list uses up one attempt, while a list that is too short ends the
    // whole pass. Six unrelated replies therefore cost six requests, but two short lists cost only
    // two, after which both versions stay empty.
    for (int pass = 0; pass < kVersionPasses; ++pass) {
        for (int attempt = 0; attempt < kVersionAttempts; ++attempt) {
            const std::vector<uint8_t> reply =
                send_recv(socket, kVersionRequest, sizeof kVersionRequest, true);
            VersionReply versions = ParseVersionReply(reply.data(), reply.size());
            if (versions.kind == VersionReplyKind::NotVersions)
                continue;
            if (versions.kind == VersionReplyKind::Versions) {
                info.dl_ver = std::move(versions.dlVersion);
                info.j2534_ver = std::move(versions.j2534Version);
                return;
            }
            break;  // a version list too short ends the pass
        }
    }
}

BoxInfo Read(bool readSystem, bool readAlphanumeric) {
    BoxInfo info;
    const std::string address = UpdateBoxAddress();
    if (readSystem) {
        auto system = get_connected_socket(address, kBoxSystemPort);
        // Two targets mean that only a reply with exactly two fields is accepted, the first going
        // to app_ver and the second to sys_ver.
        QueryBoxFields(kSystemVersionRequest, system, false, SystemVersionFields,
                       {&info.app_ver, &info.sys_ver});
    }

    auto unit = get_connected_socket(address, kBoxMainPort);
    QueryBoxFields(kSerialRequest, unit, true, SerialFields, {&info.digit_sn});
    ReadVersions(unit, info);

    if (readAlphanumeric) {
        // The main unit restarts after 24 07 and drops the connection.
        send_recv(unit, kSwitchRequest, sizeof kSwitchRequest, true);
        unit->Close();
        unit.reset();
        debug_log("2407 end\n");
        // Connecting without this pause would meet a unit that is still restarting.
        std::this_thread::sleep_for(kRestartPause);
        // The old connection died with the restart, so the alphanumeric serial needs a new one.
        unit = get_connected_socket(address, kBoxMainPort);
        QueryBoxFields(kSerialTextRequest, unit, true, SerialTextFields, {&info.alphanumeric_sn});
    }
    unit->Close();
    return info;
}

}  // namespace

void QueryBoxFields(const uint8_t request[2], const std::shared_ptr<MySocket>& socket, bool toMainUnit,
                    ReplyReader read, const std::vector<std::string*>& targets) {
    for (int attempt = 0; attempt < kQueryAttempts; ++attempt) {
        const std::vector<uint8_t> reply = send_recv_immediate(socket, request, 2, toMainUnit);
        // Two bytes or fewer hold no data after the command bytes, so such a reply counts as a
        // failed attempt and is not parsed.
        if (reply.size() > 2) {
            const std::vector<std::string> fields = read(reply.data(), reply.size());
            LogHexDump("CHECK", reply.begin(), reply.end());
            // The counts must match before anything is written, so the targets are filled together
            // or not at all.
            if (fields.size() == targets.size()) {
                for (std::size_t i = 0; i < targets.size(); ++i) {
                    // A null target skips its field, yet still counts towards the number of fields
                    // expected.
                    if (targets[i] != nullptr)
                        *targets[i] = fields[i];
                }
                return;
            }
        }
        // The next attempt goes out on the same socket; nothing is reopened here.
        debug_log("should reconnct...\n");
    }
}

void CopyOutText(const std::string& text, char* buffer, uint16_t* length) {
    if (buffer == nullptr || length == nullptr)
        return;
    // The count never exceeds the 16-bit capacity, so the cast below loses nothing: 25 bytes of
    // text with a capacity of 10 copy and store 10.
    const std::size_t count = std::min<std::size_t>(*length, text.size());
    std::memcpy(buffer, text.data(), count);
    *length = static_cast<uint16_t>(count);
}

int ReadBoxInfo(char* out, uint16_t* outLength, char* error, uint16_t* errorLength, uint8_t readSystem,
                uint8_t readAlphanumeric) {
    try {
        // Only the value 1 switches an option on; 2 or 255 counts as off.
        const std::string text = Read(readSystem == 1, readAlphanumeric == 1).Text();
        debug_log((text + "\n").c_str());
        CopyOutText(text, out, outLength);
        return 0;
    } catch (const std::exception& e) {
        debug_log(e.what());
        CopyOutText(e.what(), error, errorLength);
        return kUpdateTextFailure;
    } catch (...) {
        CopyOutText("unknown failure", error, errorLength);
        return kUpdateTextFailure;
    }
}

}  // namespace pelloran32
