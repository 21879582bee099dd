// libFuzzer target of the firmware update's reply parsing:
//   - the reply that send_recv takes from a received chunk (ReplyOfChunk),
//     against the plain rule and, where the chunk starts with a whole good
//     frame, against the box simulator's independent decoder;
//   - the boot loader's replies to the updater's commands (switch to boot,
//     enter boot, the token exchange, name and size, digest), each answered
//     from the input with any byte count, even one beyond the buffer: every
//     command must either pass exactly when its reply starts as required or
//     fail with a std::runtime_error, never read or write out of bounds.
// The chunk and every reply lie in heap blocks of their exact sizes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Src/update/Firmware_Updater.h"
#include "Src/update/UpdateReply.h"
#include "tools/boxsim/Frame.h"

namespace pelloran32 {
// The web side does not run here (run() is never called); the updater's
// code needs these to link.
Upgradation_Manager::Upgradation_Manager(std::string, uint8_t, DownloadProgress) {}
Upgradation_Manager::~Upgradation_Manager() = default;
bool Upgradation_Manager::next(Firmware&) {
    return false;
}
}  // namespace pelloran32

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "update reply invariant broken: %s\n", what);
    std::abort();
}

void CheckReplyOfChunk(const Bytes& chunk) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[chunk.size()]);
    std::copy(chunk.begin(), chunk.end(), exact.get());
    Bytes reply = {0xEE};
    const auto check = pelloran32::ReplyOfChunk(exact.get(), chunk.size(), reply);
    if (chunk.size() < 7) {
        if (check != pelloran32::UpdateReplyCheck::ShorterThanHeader) Fail("a chunk under 7 bytes passed");
    } else {
        const size_t size = size_t(chunk[4]) << 8 | chunk[5];
        if (7 + size > chunk.size()) {
            if (check != pelloran32::UpdateReplyCheck::ShorterThanFrame) Fail("a cut frame passed");
        } else {
            if (check != pelloran32::UpdateReplyCheck::Ok) Fail("a whole frame refused");
            const Bytes expected = size == 0 ? Bytes{} : Bytes(chunk.begin() + 7, chunk.begin() + 7 + size - 1);
            if (reply != expected) Fail("reply differs from the L - 1 bytes after the sequence byte");
        }
    }
    if (check != pelloran32::UpdateReplyCheck::Ok && reply != Bytes{0xEE}) Fail("reply written on a failure");

    // A chunk that starts with one whole good frame: the simulator's decoder
    // reads the same command, sub-command and data.
    boxsim::Decoder decoder;
    const auto frames = decoder.Feed(chunk.data(), chunk.size());
    if (!frames.empty() && decoder.Stats().garbageBytes == 0 && decoder.Stats().badXorFrames == 0) {
        Bytes fromSimulator = {frames[0].cmd, frames[0].sub};
        fromSimulator.insert(fromSimulator.end(), frames[0].data.begin(), frames[0].data.end());
        if (check != pelloran32::UpdateReplyCheck::Ok || reply != fromSimulator)
            Fail("reply differs from the simulator's reading of the frame");
    }
}

// Answers each request with the next reply of the input: its bytes, and a
// byte count that may differ from them (negative, zero, beyond the capacity).
struct ScriptedBootLoader {
    FuzzedDataProvider& input;
    int sends = 0;

    int Answer(const uint8_t* request, int length, uint8_t* reply, int capacity) {
        if (request == nullptr || length < 2 || reply == nullptr || capacity <= 0) Fail("bad request handed over");
        ++sends;
        const Bytes bytes = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 12));
        const size_t written = std::min(bytes.size(), static_cast<size_t>(capacity));
        if (written != 0) std::memcpy(reply, bytes.data(), written);
        return input.ConsumeBool() ? static_cast<int>(written) : input.ConsumeIntegralInRange<int>(-2, 4000);
    }
};

bool Starts(const Bytes& reply, std::initializer_list<uint8_t> head) {
    return reply.size() >= head.size() && std::equal(head.begin(), head.end(), reply.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    CheckReplyOfChunk(input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 300)));

    ScriptedBootLoader box{input};
    // The updater's commands see their replies through its exchange, which
    // keeps at most the byte count and never more than its buffer.
    Bytes lastReply;
    auto hook = [&](const uint8_t* request, int length, uint8_t* reply, int capacity) {
        const int count = box.Answer(request, length, reply, capacity);
        lastReply.assign(reply, reply + std::clamp(count, 0, capacity));
        return count;
    };
    pelloran32::Firmware_Updater updater(hook, nullptr, nullptr, nullptr, nullptr, nullptr);
    pelloran32::Firmware firmware;
    firmware.upgrade_type = "3";
    const int command = input.ConsumeIntegralInRange<int>(0, 4);
    bool passed = true;
    try {
        switch (command) {
            case 0: updater.cmd_switch_boot(); break;
            case 1: updater.cmd_enter_boot(); break;
            case 2: updater.cmd_safety_check(); break;
            case 3: updater.cmd_write_bin_name_and_size(firmware, input.ConsumeIntegral<uint32_t>()); break;
            default: updater.cmd_write_bin({}, nullptr); break;  // no block: no exchange
        }
    } catch (const std::runtime_error&) {
        passed = false;
    }
    // The verdict follows the last reply alone (the token exchange's first
    // reply must have passed for a second one to be asked).
    bool expected = true;
    switch (command) {
        case 0: expected = Starts(lastReply, {0x64, 0x07, 0x00}); break;
        case 1: expected = Starts(lastReply, {0x61, 0x14, 0x00}); break;
        case 2:
            expected = box.sends == 2 && lastReply.size() == 4 && Starts(lastReply, {0x65, 0x03, 0x02, 0x00});
            break;
        case 3: expected = Starts(lastReply, {0x64, 0x02, 0x00}); break;
        default: expected = box.sends == 0; break;
    }
    if (passed != expected) Fail("a boot loader command's verdict differs from its reply");
    return 0;
}
