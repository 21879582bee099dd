// The boot-loader client's commands over a scripted exchange hook: what each
// command sends and which replies end the update with which text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Src/update/Firmware_Updater.h"

namespace {

using namespace pelloran32;
using Bytes = std::vector<uint8_t>;

// A box that answers each request with what `answer` gives for it (empty:
// no reply) and keeps every request.
struct ScriptedBox {
    // The second argument counts sends of the same bytes and starts at 1, which lets a case answer
    // only from a given attempt on.
    std::function<Bytes(const Bytes& request, int sendOfThisRequest)> answer;
    std::vector<Bytes> requests;
    // Keyed by the whole request, so two different blocks are counted apart although both are 24
    // 03.
    std::map<Bytes, int> sends;

    // The hook keeps a pointer to this box, so the box must stay in place for as long as the hook
    // is used. It returns the number of reply bytes, 0 for silence.
    SendRecvBinaryHook Hook() {
        return [this](const uint8_t* request, int length, uint8_t* reply, int capacity) {
            Bytes bytes(request, request + length);
            requests.push_back(bytes);
            const Bytes answered = answer(bytes, ++sends[bytes]);
            const int count = std::min(static_cast<int>(answered.size()), capacity);
            // An empty vector may have a null data pointer, so the copy is skipped when there is
            // no reply.
            if (count > 0)
                std::memcpy(reply, answered.data(), static_cast<size_t>(count));
            return count;
        };
    }
};

// What a good boot loader answers.
Bytes GoodAnswer(const Bytes& request) {
    // A reply carries the request's command plus 0x40: 24 is answered with 64. The subcommand is
    // repeated unchanged.
    const uint8_t cmd = static_cast<uint8_t>(request[0] + 0x40);
    if (request[0] == 0x25 && request[1] == 0x02)
        return {0x65, 0x02, 0x02, 0x11, 0x22, 0x33, 0x44};
    if (request[0] == 0x25 && request[1] == 0x03)
        return {0x65, 0x03, 0x02, 0x00};
    return {cmd, request[1], 0x00};
}

// Takes the place of the digest hook. The result is 32 hex characters as text, not 16 raw bytes,
// because that is the form sent to the box.
Bytes Md5Of(const uint8_t* image, std::size_t length) {
    // The digest of "abc" (RFC 1321, A.5); other images are not digested here.
    if (length == 3 && std::memcmp(image, "abc", 3) == 0) {
        const std::string text = "900150983cd24fb0d6963f7d28e17f72";
        return Bytes(text.begin(), text.end());
    }
    return Bytes(32, 'f');
}

class FirmwareUpdaterTest : public testing::Test {
protected:
    // updater is declared last, so box and errors exist when their hooks are made. The answer can
    // be set afterwards, and swapped by each case, because the hook looks it up at each call.
    FirmwareUpdaterTest()
        : updater(
              box.Hook(), Md5Of, nullptr, nullptr,
              [this](const std::string& text) { errors.push_back(text); }, nullptr) {
        box.answer = [](const Bytes& request, int) { return GoodAnswer(request); };
    }

    static Firmware OfType(const char* type) {
        Firmware firmware;
        firmware.upgrade_type = type;
        return firmware;
    }

    ScriptedBox box;
    std::vector<std::string> errors;
    Firmware_Updater updater;
};

// Turns the outcome of a command into a string, so commands that succeed can stand in the same
// table as those that throw.
std::string FailureText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

TEST_F(FirmwareUpdaterTest, RepliesThatEndTheUpdate) {
    // Ten bytes make a single block, so the number of requests is the number of times this block
    // was sent.
    const Bytes image(10, 0x5A);
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes&, int)> answer;
        std::function<void(Firmware_Updater&)> command;
        std::string failure;
        size_t requests;
    };
    // Each command is called on its own, without the ones that come before it in an update.
    auto switchBoot = [](Firmware_Updater& u) { u.cmd_switch_boot(); };
    auto enterBoot = [](Firmware_Updater& u) { u.cmd_enter_boot(); };
    auto safety = [](Firmware_Updater& u) { u.cmd_safety_check(); };
    auto nameAndSize = [](Firmware_Updater& u) { u.cmd_write_bin_name_and_size(OfType("3"), 10); };
    auto blocks = [&image](Firmware_Updater& u) { u.cmd_write_bin(image, nullptr); };
    auto digest = [&image](Firmware_Updater& u) { u.cmd_check_md5(image); };
    auto only = [](Bytes reply) { return [reply](const Bytes&, int) { return reply; }; };
    // Only 21 14 and 24 03 are sent again. Silence repeats 21 14 up to five times, but a reply
    // with the wrong mode ends it at once. A block gets three attempts whether it is refused or
    // unanswered, and the two outcomes have different texts.
    const Case cases[] = {
        {"24 07 refused", only({0x64, 0x07, 0x05}), switchBoot, "24 07 failure:[64 07 05 ]", 1},
        {"24 07 silent", only({}), switchBoot, "24 07 failure:[]", 1},
        {"21 14 silent five times", only({}), enterBoot, "enter boot failure", 5},
        {"21 14 in mode 1", only({0x61, 0x14, 0x01}), enterBoot, "enter boot failure", 1},
        {"21 14 answered at the fifth send",
         [](const Bytes&, int n) {
             return n < 5 ? Bytes{} : Bytes{0x61, 0x14, 0x00};
         },
         enterBoot, "<no failure>", 5},
        {"25 02 one byte too many", only({0x65, 0x02, 0x02, 1, 2, 3, 4, 5}), safety, "connection lost", 1},
        {"25 03 of five bytes",
         [](const Bytes& r, int) {
             // The token request gets its good answer, since the command would otherwise end
             // before 25 03 is sent.
             return r[1] == 0x02 ? GoodAnswer(r) : Bytes{0x65, 0x03, 0x02, 0x00, 0x00};
         },
         safety, "connection missed", 2},
        {"24 02 silent", only({}), nameAndSize, "sending filename failure", 1},
        {"24 02 refused", only({0x64, 0x02, 0x01}), nameAndSize, "filename sending failure", 1},
        {"upgrade type 4: nothing sent", only({}),
         [](Firmware_Updater& u) { u.cmd_write_bin_name_and_size(OfType("4"), 10); },
         "Firmware_Updater::cmd_write_bin_name_and_size: error upgrade type", 0},
        {"block silent three times", only({}), blocks, "sending bin failure", 3},
        {"block refused three times", only({0x64, 0x03, 0x01}), blocks, "bin sending failure", 3},
        {"block acknowledged at the third send",
         [](const Bytes&, int n) {
             return n < 3 ? Bytes{0x64, 0x03, 0x01} : Bytes{0x64, 0x03, 0x00};
         },
         blocks, "<no failure>", 3},
        {"24 04 silent", only({}), digest, "comm failure", 1},
        {"24 04 refused", only({0x64, 0x04, 0x01}), digest, "checksum failure", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        box.answer = c.answer;
        box.requests.clear();
        // The counts must restart too. The two cases before "acknowledged at the third send" send
        // the same block six times, so its first send would count as the seventh and be
        // acknowledged after one request instead of three.
        box.sends.clear();
        EXPECT_EQ(FailureText([&] { c.command(updater); }), c.failure);
        EXPECT_EQ(box.requests.size(), c.requests);
    }
}

TEST_F(FirmwareUpdaterTest, SendsNameSizeBlocksAndDigest) {
    // 128000 is 0x1F400 and goes out as 00 01 F4 00, highest byte first. Type 3 selects J2534.BIN,
    // type 2 DOWNLOAD.BIN.
    updater.cmd_write_bin_name_and_size(OfType("3"), 128000);
    updater.cmd_write_bin_name_and_size(OfType("2"), 1);
    ASSERT_EQ(box.requests.size(), 2u);
    EXPECT_EQ(box.requests[0], (Bytes{0x24, 0x02, 0x00, 0x0A, 0x4A, 0x32, 0x35, 0x33, 0x34, 0x2E, 0x42, 0x49,
                                      0x4E, 0x00, 0x00, 0x01, 0xF4, 0x00}));
    const std::string download = "DOWNLOAD.BIN";
    // The length 0x0D is the twelve characters of the name plus the terminating zero, which is the
    // first of the five bytes added after it.
    Bytes expected{0x24, 0x02, 0x00, 0x0D};
    expected.insert(expected.end(), download.begin(), download.end());
    expected.insert(expected.end(), {0x00, 0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(box.requests[1], expected);

    // 8193 bytes: blocks at 0 and 4096 of 4096 bytes, then one byte at 8192.
    Bytes image(8193);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i);
    std::vector<std::pair<size_t, size_t>> progress;
    box.requests.clear();
    updater.cmd_write_bin(image, [&](size_t block, size_t total) { progress.emplace_back(block, total); });
    ASSERT_EQ(box.requests.size(), 3u);
    // After 24 03 come four bytes of offset and two of length, highest byte first: the last head
    // reads offset 0x2000 = 8192, length 1.
    const Bytes heads[] = {{0x24, 0x03, 0, 0, 0x00, 0x00, 0x10, 0x00},
                           {0x24, 0x03, 0, 0, 0x10, 0x00, 0x10, 0x00},
                           {0x24, 0x03, 0, 0, 0x20, 0x00, 0x00, 0x01}};
    // The eight head bytes are cut off and the rest compared with the matching slice. The end is
    // capped at 8193, as the third slice would otherwise run to 12288.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Bytes(box.requests[i].begin(), box.requests[i].begin() + 8), heads[i]);
        EXPECT_EQ(Bytes(box.requests[i].begin() + 8, box.requests[i].end()),
                  Bytes(image.begin() + static_cast<std::ptrdiff_t>(i * 4096),
                        image.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>((i + 1) * 4096, 8193))));
    }
    // The callback gets the size of the block just sent and the total, not a running sum, so
    // adding up is left to the caller.
    EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{{4096, 8193}, {4096, 8193}, {1, 8193}}));

    // All 32 digest characters go out, also for an image shorter than that.
    box.requests.clear();
    updater.cmd_check_md5({'a', 'b', 'c'});
    const std::string digest = "900150983cd24fb0d6963f7d28e17f72";
    Bytes digestRequest{0x24, 0x04};
    digestRequest.insert(digestRequest.end(), digest.begin(), digest.end());
    ASSERT_EQ(box.requests.size(), 1u);
    EXPECT_EQ(box.requests[0], digestRequest);
}

TEST_F(FirmwareUpdaterTest, RefusesSerialsThatAreNotTwelveLettersOrDigits) {
    // Twelve bytes each from "ABCDE-123456" on: the neighbours of the
    // digit and letter ranges, a high byte.
    for (const char* serial : {"ABC", "ABCDEF12345", "ABCDEF1234567", "ABCDEF12345\xC3\xA9", "ABCDE-123456",
                               "ABCDE/123456", "ABCDE:123456", "@BCDEF123456", "[BCDEF123456", "`BCDEF123456",
                               "{BCDEF123456", "ABCDEF1234\xC3\xA9"}) {
        SCOPED_TRACE(serial);
        errors.clear();
        // The check counts bytes: the serial with eleven plain characters and a two-byte one is 13
        // long, while the last has 12 and fails on its high bytes.
        EXPECT_EQ(FailureText([&] { updater.Start(serial); }), "sn is not right");
        // The text goes to the error hook exactly once, besides being thrown.
        EXPECT_EQ(errors, std::vector<std::string>{"sn is not right"});
    }
    EXPECT_TRUE(box.requests.empty());
    // Lower-case letters are accepted as well.
    EXPECT_NO_THROW(updater.CheckSerial("ABCdef123456"));
}

TEST(FirmwareUpdaterHooks, MissingHooksFailWithTheirTexts) {
    // An updater can be built without hooks; a missing one is reported only when a command needs
    // it.
    Firmware_Updater updater(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(FailureText([&] { updater.cmd_switch_boot(); }), "invalid func_send_recv_binary");
    uint8_t digest[32];
    // The buffer serves as input and output and is not filled, which does not matter because the
    // call fails before it uses either.
    EXPECT_EQ(FailureText([&] { updater.getMD5(digest, 1, digest); }), "invalid func_getMD5");
}

}  // namespace
