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
        if (check != pelloran32::UpdateReplyCheck::ShorterThanHeader)
            Fail("a chunk under 7 bytes passed");
    } else {
        const size_t size = size_t(chunk[4]) << 8 | chunk[5];
        if (7 + size > chunk.size()) {
            if (check != pelloran32::UpdateReplyCheck::ShorterThanFrame)
                Fail("a cut frame passed");
        } else {
            if (check != pelloran32::UpdateReplyCheck::Ok)
                Fail("a whole frame refused");
            const Bytes expected =
                size == 0 ? Bytes{} : Bytes(chunk.begin() + 7, chunk.begin() + 7 + size - 1);
            if (reply != expected)
                Fail("reply differs from the L - 1 bytes after the sequence byte");
        }
    }
    if (check != pelloran32::UpdateReplyCheck::Ok && reply != Bytes{0xEE})
        Fail("reply written on a failure");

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
// Keeps every request. The blocks of an image are answered by the block
// rule instead: accepted, or the line drops (the hook throws), since a
// refused block is sent again only after a pause of a second.
struct HungUp {};

struct ScriptedBootLoader {
    FuzzedDataProvider& input;
    std::vector<Bytes> requests;

    int Answer(const uint8_t* request, int length, uint8_t* reply, int capacity) {
        if (request == nullptr || length < 2 || reply == nullptr || capacity <= 0)
            Fail("bad request handed over");
        requests.emplace_back(request, request + length);
        Bytes bytes;
        if (request[0] == 0x24 && request[1] == 0x03) {
            if (!input.ConsumeBool())
                throw HungUp{};
            bytes = {0x64, 0x03, 0x00};
            const Bytes tail = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 4));
            bytes.insert(bytes.end(), tail.begin(), tail.end());
        } else {
            bytes = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 12));
        }
        const size_t written = std::min(bytes.size(), static_cast<size_t>(capacity));
        if (written != 0)
            std::memcpy(reply, bytes.data(), written);
        return input.ConsumeBool() || request[1] == 0x03 ? static_cast<int>(written)
                                                         : input.ConsumeIntegralInRange<int>(-2, 4000);
    }
};

bool Starts(const Bytes& reply, std::initializer_list<uint8_t> head) {
    return reply.size() >= head.size() && std::equal(head.begin(), head.end(), reply.begin());
}

Bytes Be32(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The requests a command sends, given the replies it saw (the boot loader's
// command family: 24 07, 21 14 until a reply comes, 25 02 02 and 25 03 with
// the token's last four bytes, 24 02 with the name and the size, 24 03 per
// 4096-byte block, 24 04 with the 32 digest characters).
std::vector<Bytes> ExpectedRequests(int command, const std::vector<Bytes>& replies, uint32_t size,
                                    const Bytes& image, const Bytes& digest) {
    switch (command) {
        case 0:
            return {{0x24, 0x07}};
        case 1: {
            std::vector<Bytes> sends;
            for (size_t i = 0; i < 5 && (i == 0 || replies[i - 1].empty()); ++i)
                sends.push_back({0x21, 0x14});
            return sends;
        }
        case 2: {
            std::vector<Bytes> sends = {{0x25, 0x02, 0x02}};
            const Bytes& token = replies[0];
            if (token.size() == 7 && Starts(token, {0x65, 0x02, 0x02}))
                sends.push_back({0x25, 0x03, 0x02, token[3], token[4], token[5], token[6]});
            return sends;
        }
        case 3: {
            const std::string name = "J2534.BIN";
            return {Join({{0x24, 0x02, 0x00, static_cast<uint8_t>(name.size() + 1)},
                          Bytes(name.begin(), name.end()),
                          {0x00},
                          Be32(size)})};
        }
        case 4: {
            std::vector<Bytes> sends;
            for (size_t offset = 0; offset < image.size() && sends.size() <= replies.size(); offset += 4096) {
                const size_t length = std::min<size_t>(4096, image.size() - offset);
                sends.push_back(Join({{0x24, 0x03},
                                      Be32(static_cast<uint32_t>(offset)),
                                      {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)},
                                      Bytes(image.begin() + static_cast<std::ptrdiff_t>(offset),
                                            image.begin() + static_cast<std::ptrdiff_t>(offset + length))}));
            }
            return sends;
        }
        default: {
            Bytes request = {0x24, 0x04};
            request.insert(request.end(), digest.begin(),
                           digest.begin() + std::min<size_t>(digest.size(), 32));
            request.resize(2 + 32, 0x00);
            return {request};
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    CheckReplyOfChunk(input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 300)));

    ScriptedBootLoader box{input, {}};
    // The updater's commands see their replies through its exchange, which
    // keeps at most the byte count and never more than its buffer.
    std::vector<Bytes> replies;
    auto hook = [&](const uint8_t* request, int length, uint8_t* reply, int capacity) {
        const int count = box.Answer(request, length, reply, capacity);
        replies.emplace_back(reply, reply + std::clamp(count, 0, capacity));
        return count;
    };
    const int command = input.ConsumeIntegralInRange<int>(0, 5);
    const uint32_t announced = input.ConsumeIntegral<uint32_t>();
    const Bytes digest = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 40));
    Bytes image(input.ConsumeIntegralInRange<size_t>(0, 3 * 4096 + 8));
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7 + image.size());
    auto md5 = [&](const uint8_t* bytes, size_t length) {
        if (length != image.size() || (length != 0 && bytes != image.data()))
            Fail("digest of another image");
        return digest;
    };
    std::vector<std::pair<size_t, size_t>> progress;
    auto onProgress = [&](size_t done, size_t total) { progress.emplace_back(done, total); };

    pelloran32::Firmware_Updater updater(hook, md5, nullptr, nullptr, nullptr, nullptr);
    pelloran32::Firmware firmware;
    firmware.upgrade_type = "3";
    bool passed = true;
    bool hungUp = false;
    try {
        switch (command) {
            case 0:
                updater.cmd_switch_boot();
                break;
            case 1:
                updater.cmd_enter_boot();
                break;
            case 2:
                updater.cmd_safety_check();
                break;
            case 3:
                updater.cmd_write_bin_name_and_size(firmware, announced);
                break;
            case 4:
                updater.cmd_write_bin(image, onProgress);
                break;
            default:
                updater.cmd_check_md5(image);
                break;
        }
    } catch (const std::runtime_error&) {
        passed = false;
    } catch (const HungUp&) {
        passed = false;
        hungUp = true;
    }
    if (box.requests != ExpectedRequests(command, replies, announced, image, digest))
        Fail("a boot loader command sent other requests than its rule");

    // The verdict follows the last reply alone (the token exchange's first
    // reply must have passed for a second one to be asked).
    const Bytes last = replies.empty() ? Bytes{} : replies.back();
    bool expected = true;
    switch (command) {
        case 0:
            expected = Starts(last, {0x64, 0x07, 0x00});
            break;
        case 1:
            expected = Starts(last, {0x61, 0x14, 0x00});
            break;
        case 2:
            expected = replies.size() == 2 && last.size() == 4 && Starts(last, {0x65, 0x03, 0x02, 0x00});
            break;
        case 3:
            expected = Starts(last, {0x64, 0x02, 0x00});
            break;
        case 4: {
            // Every block answered, and each reported once, in order.
            expected = !hungUp;
            std::vector<std::pair<size_t, size_t>> blocks;
            for (size_t i = 0; i < replies.size(); ++i)
                blocks.emplace_back(std::min<size_t>(4096, image.size() - i * 4096), image.size());
            if (progress != blocks)
                Fail("block progress differs from the blocks answered");
            break;
        }
        default:
            expected = Starts(last, {0x64, 0x04, 0x00});
            break;
    }
    if (passed != expected || (hungUp && command != 4))
        Fail("a boot loader command's verdict differs from its reply");
    return 0;
}
