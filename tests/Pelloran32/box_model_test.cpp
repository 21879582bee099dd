// The simulator's box model answers every command of the box-information,
// reset and system-side groups (and the J2534 identity and DoIP commands)
// as the command catalogue describes, and keeps the state those answers
// change.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/boxsim/BoxModel.h"

namespace {

using boxsim::BoxModel;
using boxsim::Frame;
using Bytes = std::vector<uint8_t>;

// Command 0x2C is addressed to 0xF1 and the others to 0xF0. The default sequence byte 7 is what
// the sequence test further down expects as 0x07 in replies that echo the request.
Frame Request(uint8_t cmd, uint8_t sub, Bytes data = {}, uint8_t seq = 7) {
    Frame frame;
    frame.target = cmd == 0x2C ? 0xF1 : 0xF0;
    frame.seq = seq;
    frame.cmd = cmd;
    frame.sub = sub;
    frame.data = std::move(data);
    return frame;
}

// Gives the bare characters with no length byte and no terminator, so each expectation has to
// spell out its own counts and trailing zeros.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Lets an expectation mix literal bytes with text. A braced part such as {13} is one byte of value
// 13, not thirteen zeros.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// (command, sub-command, data) of each frame of an answer.
struct Expected {
    uint8_t cmd;
    uint8_t sub;
    Bytes data;
};

TEST(BoxModelTest, AnswersTheCatalogue) {
    BoxModel::Settings box = BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Newer);
    // The values set here come back in the answers below: mode 2 as the single data byte of 61 14,
    // and the two version strings each behind its length byte.
    box.mode = 2;
    box.systemVersion = "S1";
    box.systemBuild = "B22";
    box.identityText = "BX-7";
    // Taken from the preset rather than written out, so both handshake cases follow the preset if
    // its token changes. The wrong-token case relies on the token not being 1, 2, 3, 4.
    const std::array<uint8_t, 4> token = box.bootToken;
    const Bytes tokenBytes(token.begin(), token.end());

    struct Case {
        const char* name;
        Frame request;
        std::vector<Expected> answer;
    };
    // Some answers are derived. The SN info count is 13 because the twelve digits are followed by
    // a counted zero. The second handshake step returns the leading 0x02 and then 0 for a matching
    // token or 1 for another. The package chunk is acknowledged with bytes 2 and 3 of its own
    // data, 09 00. The mode commands give two frames, the last one being 61 1F.
    const Case cases[] = {
        {"mode", Request(0x21, 0x14), {{0x61, 0x14, {0x02}}}},
        {"partner J2534 mode", Request(0x21, 0x11), {{0x61, 0x11, {0x00}}}},
        {"SN info, counted zero",
         Request(0x21, 0x33),
         {{0x61, 0x33, Concat({{13}, Text("987654321012"), {0}})}}},
        {"boot handshake 1", Request(0x25, 0x02, {0x02}), {{0x65, 0x02, Concat({{0x02}, tokenBytes})}}},
        {"boot handshake 2", Request(0x25, 0x03, Concat({{0x02}, tokenBytes})), {{0x65, 0x03, {0x02, 0x00}}}},
        {"boot handshake 2, wrong token",
         Request(0x25, 0x03, {0x02, 1, 2, 3, 4}),
         {{0x65, 0x03, {0x02, 0x01}}}},
        {"self reset", Request(0x25, 0x05, {0x01}), {{0x65, 0x05, {}}}},
        {"package chunk",
         Request(0x2C, 0x05, {0x02, 0xF5, 0x09, 0x00, 0x03, 'a', 'b', 'c'}),
         {{0x6C, 0x05, {0x09, 0x00}}}},
        {"package end", Request(0x2C, 0x07), {{0x6C, 0x07, {}}}},
        {"system version", Request(0x2C, 0x0A), {{0x6C, 0x0A, {2, 'S', '1', 3, 'B', '2', '2'}}}},
        {"Wi-Fi",
         Request(0x2C, 0x12, Concat({{4}, Text("ssid"), {0x02, 3}, Text("key")})),
         {{0x6C, 0x12, {0x00}}}},
        {"find address", Request(0x2C, 0x29), {{0x6C, 0x29, {}}}},
        {"network scan", Request(0x2C, 0x2A), {{0x6C, 0x2A, Concat({{0, 0}, Text("BX-7")})}}},
        {"diagnosis mode", Request(0x2C, 0x2F), {{0x6C, 0x2F, {0x01, 0, 0, 0, 0, 0, 0}}}},
        {"mode command 16", Request(0x21, 0x16), {{0x61, 0x16, {}}, {0x61, 0x1F, {}}}},
        {"mode command 1F", Request(0x21, 0x1F), {{0x61, 0x1F, {}}, {0x61, 0x1F, {}}}},
        {"system-side mode command", Request(0x2C, 0x16), {{0x61, 0x1F, {}}, {0x61, 0x1F, {}}}},
    };
    for (const Case& c : cases) {
        // A fresh model for each case keeps a mode change or reset from leaking into the next one.
        // It also means the second handshake step is answered here without the first having been
        // sent.
        BoxModel model(box);
        const std::vector<Frame> answer = model.Answer(c.request);
        // Has to stop the test on a mismatch, because the loop below indexes the expected frames
        // by the answer's size.
        ASSERT_EQ(answer.size(), c.answer.size()) << c.name;
        for (std::size_t i = 0; i < answer.size(); ++i) {
            EXPECT_EQ(answer[i].cmd, c.answer[i].cmd) << c.name << " frame " << i;
            EXPECT_EQ(answer[i].sub, c.answer[i].sub) << c.name << " frame " << i;
            EXPECT_EQ(answer[i].data, c.answer[i].data) << c.name << " frame " << i;
            EXPECT_EQ(answer[i].seq, c.request.seq) << c.name << " frame " << i;
            // Replies go to 0xF8 whether the request was addressed to 0xF0 or 0xF1.
            EXPECT_EQ(answer[i].target, 0xF8) << c.name << " frame " << i;
        }
    }
}

TEST(BoxModelTest, IdentityRepliesCarryTheFieldsWhereTheLibrariesReadThem) {
    const BoxModel model(BoxModel::Preset(BoxModel::Family::Ostrago, BoxModel::Firmware::Older));

    // 61 03: entries, the second one the serial; more than 69 data bytes.
    const Frame serialReply = model.Answer(Request(0x21, 0x03)).at(0);
    ASSERT_GT(serialReply.data.size(), 69u);
    // Each entry is a two-byte length, high byte first, followed by that many bytes. The second
    // entry therefore starts at 2 plus the first one's length.
    const std::size_t first = serialReply.data[0] << 8 | serialReply.data[1];
    const std::size_t at = 2 + first;
    ASSERT_EQ(serialReply.data[at] << 8 | serialReply.data[at + 1], 12);
    EXPECT_EQ(Bytes(serialReply.data.begin() + at + 2, serialReply.data.begin() + at + 14),
              Text("911200000417"));

    // 61 05: five entries, the fifth the firmware version.
    const Frame versionReply = model.Answer(Request(0x21, 0x05)).at(0);
    std::vector<Bytes> entries;
    // Steps from one length field to the next. The six characters of "V22.05" move the offset by
    // 8, and an empty entry would still move it by 2 and be counted.
    for (std::size_t offset = 0; offset + 2 <= versionReply.data.size();) {
        const std::size_t length = versionReply.data[offset] << 8 | versionReply.data[offset + 1];
        entries.emplace_back(versionReply.data.begin() + offset + 2,
                             versionReply.data.begin() + offset + 2 + length);
        offset += 2 + length;
    }
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[4], Text("V22.05"));

    // 80 01: status 0, version from data 11, serial at 45-56.
    const Frame identity = model.Answer(Request(0x40, 0x01)).at(0);
    EXPECT_EQ(identity.cmd, 0x80);
    // With exactly 57 bytes the last index is 56, so the range from 45 to the end is the
    // twelve-character serial and nothing more.
    ASSERT_EQ(identity.data.size(), 57u);
    EXPECT_EQ(Bytes(identity.data.begin(), identity.data.begin() + 4), Bytes(4, 0));
    EXPECT_EQ(Bytes(identity.data.begin() + 11, identity.data.begin() + 17), Text("V22.05"));
    EXPECT_EQ(Bytes(identity.data.begin() + 45, identity.data.end()), Text("911200000417"));
}

TEST(BoxModelTest, StateFollowsModeResetAndDoipCommands) {
    BoxModel::Settings box = BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Older);
    // The starting mode differs from the mode after reset, so the drop from 2 to 1 shows that the
    // reset took effect.
    box.mode = 2;
    box.modeAfterReset = 1;
    box.doipMode = 1;
    BoxModel model(box);

    // Sent without data this is the plain reset; the self reset is the same command with data
    // 0x01.
    model.Answer(Request(0x25, 0x05));
    EXPECT_EQ(model.Mode(), 1);
    EXPECT_EQ(model.Answer(Request(0x21, 0x14)).at(0).data, Bytes{0x01});
    model.Answer(Request(0x21, 0x16));
    EXPECT_EQ(model.Mode(), 2);

    // Sends the DoIP command and returns byte 8 of the reply, which holds the state. Since at() is
    // used, a missing frame or a short reply throws and fails the test.
    const auto doipState = [&](Bytes request) {
        return model.Answer(Request(0x40, 0x0B, std::move(request))).at(0).data.at(8);
    };
    // Data 0x02 only reads the state, while 0x01 followed by a value sets it, and the reply to a
    // set already carries the new value. Reading again after the set to 0 shows that it was kept.
    EXPECT_EQ(doipState({0x02}), 1);
    EXPECT_EQ(doipState({0x01, 0x00}), 0);
    EXPECT_EQ(model.DoipMode(), 0);
    EXPECT_EQ(doipState({0x02}), 0);
    EXPECT_EQ(doipState({0x01, 0x01}), 1);
    const Frame family = model.Answer(Request(0x40, 0x0B, {0x00, 0x01})).at(0);
    EXPECT_EQ(Bytes(family.data.begin() + 29, family.data.begin() + 41), Text("987654321012"));

    // Variants a test can choose.
    box.modeWithoutData = true;
    box.selfResetAnswers1F = true;
    box.modeCommandConfirms = false;
    box.diagnosis = BoxModel::Diagnosis::Remote;
    // The same model goes on with the changed settings, so the checks below depend on this call.
    model.Set(box);
    EXPECT_TRUE(model.Answer(Request(0x21, 0x14)).at(0).data.empty());
    const Frame selfReset = model.Answer(Request(0x25, 0x05, {0x01})).at(0);
    EXPECT_EQ(selfReset.cmd, 0x61);
    EXPECT_EQ(selfReset.sub, 0x1F);
    // One frame instead of the two in the catalogue test, since modeCommandConfirms is now off.
    EXPECT_EQ(model.Answer(Request(0x21, 0x1F)).size(), 1u);
    EXPECT_EQ(model.Answer(Request(0x2C, 0x2F)).at(0).data, Concat({{0x01}, Text("remote")}));
    box.diagnosis = BoxModel::Diagnosis::LocalShort;
    model.Set(box);
    EXPECT_EQ(model.Answer(Request(0x2C, 0x2F)).at(0).data, Bytes{0x08});
}

// A box that numbers its 61 1F confirmations itself: those frames carry its
// byte, every other reply the request's.
TEST(BoxModelTest, ConfirmationsCanCarryASequenceByteOfTheBoxsOwn) {
    BoxModel::Settings box = BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Newer);
    // Turns the self reset's answer from 65 05 into 61 1F, which makes it a confirmation and so
    // subject to the box's own sequence byte.
    box.selfResetAnswers1F = true;
    // Must differ from the request's 7, or the two sources of the byte could not be told apart.
    box.confirmationSequence = 0x00;
    struct Case {
        const char* name;
        Frame request;
        // In frame order: mode command 16 answers 61 16 with the echoed 7 first, then 61 1F with
        // the box's 0.
        std::vector<uint8_t> sequences;  // of the answer's frames
    } cases[] = {
        {"mode command 1F", Request(0x21, 0x1F), {0x00, 0x00}},
        {"mode command 16", Request(0x21, 0x16), {0x07, 0x00}},
        {"system-side mode command", Request(0x2C, 0x16), {0x00, 0x00}},
        {"self reset", Request(0x25, 0x05, {0x01}), {0x00}},
        {"reset", Request(0x25, 0x05), {0x07}},
        {"mode", Request(0x21, 0x14), {0x07}},
    };
    for (const Case& c : cases) {
        BoxModel model(box);
        std::vector<uint8_t> sequences;
        for (const Frame& frame : model.Answer(c.request))
            sequences.push_back(frame.seq);
        EXPECT_EQ(sequences, c.sequences) << c.name;
    }
}

TEST(BoxModelTest, EveryCommandItNamesIsAnswered) {
    // One model takes the whole list in turn, so later commands meet whatever state earlier ones
    // left. Only the presence of an answer is checked here, not its content.
    const BoxModel model;
    std::set<std::pair<uint8_t, uint8_t>> seen;
    for (const auto& [cmd, sub] : BoxModel::Commands()) {
        Bytes data;
        // This command takes its operation from the first data byte, and 0x02 is the one that
        // reads without setting.
        if (cmd == 0x40 && sub == 0x0B)
            data = {0x02};
        EXPECT_FALSE(model.Answer(Request(cmd, sub, data)).empty())
            << std::hex << int(cmd) << " " << int(sub);
        seen.insert({cmd, sub});
    }
    // The set drops duplicates, so this counts distinct pairs. Adding a command to the list or
    // removing one means changing the number.
    EXPECT_EQ(seen.size(), 20u);
    // An unknown sub-command gets an empty answer rather than an error frame.
    EXPECT_TRUE(model.Answer(Request(0x21, 0x99)).empty());
}

}  // namespace
