// The box-level operations of the protocol layer (mode, resets, identity and
// serial reads, firmware version, mode command, DoIP switch and family
// report), end to end: a device object over loopback TCP to the box
// simulator, whose box model answers as a box does. Replies that a box
// should not send are given by per-test handlers built here from the
// command catalogue's layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Src/J2534/BoxIdentity.h"
#include "Src/J2534/DeviceIo.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Nio/CTcpSocket.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "tests/support/LogReader.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"

namespace {

using namespace pelloran32;
using boxsim::BoxModel;
using boxsim::BoxSimulator;
using boxsim::Frame;
using Bytes = std::vector<uint8_t>;

// On a little-endian host this value lies in memory as 7F 00 00 01, the byte order that the socket
// address takes.
constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network byte order
// Status for a reply of the right kind that ends before the fields read from it: 56 data bytes on
// 40 01, 8 on the DoIP query, 33 on the family report.
constexpr int32_t kShortReply = 0xF003;
constexpr int32_t kTimeout = 9;  // ERR_TIMEOUT
// One status for three failures of the mode command: no version reply, no answer to the command,
// no confirmation. The number of requests sent tells the first from the other two.
constexpr int32_t kModeCommandFailed = 0xF002;

// No zero is appended: in the replies built here the length in front of an entry bounds the text,
// and a test that wants a zero inside writes it out.
Bytes TextBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Entries as the command catalogue defines them: 16-bit big-endian length,
// then that many bytes.
Bytes Entries(const std::vector<Bytes>& entries) {
    // Entries of "P" and "V23" become 00 01 50 00 03 56 32 33. An empty list gives no bytes at
    // all. The casts keep 16 bits of the size, so an entry must stay below 65536 bytes.
    Bytes data;
    for (const Bytes& entry : entries) {
        data.push_back(static_cast<uint8_t>(entry.size() >> 8));
        data.push_back(static_cast<uint8_t>(entry.size() & 0xFF));
        data.insert(data.end(), entry.begin(), entry.end());
    }
    return data;
}

// A 40 01 reply: version text at data 11-16, serial at 45-56.
Bytes IdentityReply(const std::string& version, const std::string& serial, std::size_t length = 57) {
    // Built at no less than 57 bytes, so that a serial of 12 characters at 45 fits (45 + 12 = 57),
    // and cut to the wanted length last. Length 56 thus loses the last serial character, and
    // length 20 keeps the version but no serial. Longer serials would be written past the end of
    // the buffer.
    Bytes data(std::max<std::size_t>(length, 57), 0);
    std::copy(version.begin(), version.end(), data.begin() + 11);
    std::copy(serial.begin(), serial.end(), data.begin() + 45);
    data.resize(length);
    return data;
}

// A 21 03 reply: a first entry of 25 bytes, the serial, then filler up to
// `length` data bytes (at least 43).
Bytes SerialReply(const std::string& serial, std::size_t length) {
    // With a serial of 12 characters the first two entries take 27 + 14 = 41 bytes, and the
    // filler's own length takes 2 more. For length 70 the filler is 27 bytes, for 69 it is 26. A
    // length under 43 would wrap the unsigned subtraction.
    Bytes data = Entries({Bytes(25, 'p'), TextBytes(serial)});
    const std::size_t rest = length - data.size() - 2;
    data.push_back(static_cast<uint8_t>(rest >> 8));
    data.push_back(static_cast<uint8_t>(rest & 0xFF));
    data.resize(length, 'f');
    return data;
}

// Each test gets its own home, simulator, model and device, but the identity values, DoipMode,
// BoxAddress and GlobalStop are globals that outlive a test. A test that checks one of them has to
// give it a known value first.
class BoxIdentityTest : public testing::Test {
protected:
    // The order matters: the address and the log are set before anything runs, the simulator
    // listens and has its handlers before the device connects, and the transport has its context
    // before Open. A failed ASSERT here keeps the test body from running, so no test works on a
    // null or closed device.
    void SetUp() override {
        GlobalStop.store(false);
        BoxAddress.store(kLoopback);
        ASSERT_TRUE(OpenRotatingLog((home.LogFolder() / "rotate_log" / "test.txt").string()));
        ASSERT_TRUE(sim.Start());
        model.Install(sim);
        device = std::make_unique<DeviceIo>(kTransportTcp, "");
        device->Transport()->SetContext(new TcpDeviceDesc{});
        ASSERT_TRUE(device->Open());
    }

    // The reference belongs to the device and must not be kept beyond it.
    TransformProtocol& Protocol() { return *device->Protocol(); }

    // The box answers the command with this reply (command and sub-command
    // of the reply given, data as given).
    void AnswerWith(uint8_t cmd, uint8_t sub, uint8_t replyCmd, uint8_t replySub, Bytes data) {
        // The lambda captures by value because it runs later, when a request arrives and the
        // arguments of this call are gone. Reply command and sub-command are overwritten after the
        // reply is built from the request, which is how an answer of another kind can still belong
        // to that request.
        sim.SetHandler(cmd, sub, [=](const Frame& request) {
            Frame reply = boxsim::Reply(request, data);
            reply.cmd = replyCmd;
            reply.sub = replySub;
            return std::vector<Frame>{reply};
        });
    }
    // A regular answer carries the request's command plus 0x40 and the same sub-command: 21 05 is
    // answered by 61 05, and 40 01 by 80 01.
    void AnswerWith(uint8_t cmd, uint8_t sub, Bytes data) {
        AnswerWith(cmd, sub, static_cast<uint8_t>(cmd + 0x40), sub, std::move(data));
    }
    // The box's answer when it is not the one asked for: its switch
    // confirmation 61 1F, which answers any waiting request.
    void AnswerWithConfirmation(uint8_t cmd, uint8_t sub) { AnswerWith(cmd, sub, 0x61, 0x1F, {}); }

    // The name goes into the JSON without escaping, so it must hold no quotes or backslashes. Call
    // this after NextCase, which removes the file again.
    void Register(const std::string& name) {
        testsupport::WriteFileText(home.Home() / ".passthru" / "pelloran32.json",
                                   R"({"NAME":")" + name + R"(","VENDOR":"Pelloran"})");
    }

    // Identity state as a read left it earlier.
    static void SetEarlierIdentity() {
        // None of the replies in these tests leads to these values, so finding them afterwards
        // shows that an operation did not write. The flag starts false for the same purpose: true
        // means that it was set.
        BoxSerialText.Set("earlier");
        BoxModelText.Set("earlier model");
        SerialHighPart.store(11);
        SerialLowPart.store(22);
        BoxModelFlag.store(false);
    }

    // A fresh start for the next case of a table: the box's record and the
    // replies left over are forgotten, the model reinstalled.
    void NextCase(const BoxModel::Settings& settings) {
        // Settings go in before the handlers are installed, and installing again takes back the
        // commands that AnswerWith gave to a handler in the case before. Anything particular to a
        // case, such as its handler or registration, must therefore come after this call. Identity
        // values and DoipMode are not touched here.
        model.Set(settings);
        model.Install(sim);
        sim.SetFaults({});
        // Requests counts from here, so each case can expect an exact number of requests.
        sim.ClearReceived();
        // A reply still queued from the case before could otherwise be taken for the answer to the
        // next request.
        DiagPlatformQueue::ClearResponseQueue(&Protocol().OtherModule);
        std::filesystem::remove(home.Home() / ".passthru" / "pelloran32.json");
    }

    // Returns a copy of what has arrived on the main link since the last ClearReceived. Tests keep
    // it in a local when they look at several fields.
    std::vector<Frame> Requests() const { return sim.Received(BoxSimulator::Link::Main); }

    // Reads and unscrambles the whole log on every call and looks for the text within single
    // lines. NextCase does not empty the log, so a line written by an earlier case of the same
    // test is found as well.
    bool Logged(const std::string& text) const {
        const auto lines = testsupport::ReadScrambledLog(home.LogFolder() / "rotate_log" / "test.txt",
                                                         testsupport::kDefaultLogKey);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    // Members are destroyed in reverse order: device, model, simulator, home. The home comes first
    // here so that its folder outlives everything that may still write to the log in it.
    testsupport::TestHome home;
    BoxSimulator sim;
    BoxModel model;
    std::unique_ptr<DeviceIo> device;  // last: gone before the simulator stops
};

// The tests count on what this preset answers: serial 987654321012, version V23.12, family 0, and
// 21 1F as the mode command.
const BoxModel::Settings kBrackwellNew =
    BoxModel::Preset(BoxModel::Family::Brackwell, BoxModel::Firmware::Newer);
// The counterpart with serial 911200000417, version V22.05, family 1, and 21 16 as the mode
// command.
const BoxModel::Settings kOstragoOld = BoxModel::Preset(BoxModel::Family::Ostrago, BoxModel::Firmware::Older);

// The settings are taken by value, so the shared presets stay as they are.
BoxModel::Settings WithMode(BoxModel::Settings settings, uint8_t mode, bool withoutData = false) {
    settings.mode = mode;
    settings.modeWithoutData = withoutData;
    return settings;
}

// ---- mode and resets -----------------------------------------------------------

TEST_F(BoxIdentityTest, BootStatusReportsTheBoxModeAndAReplyWithoutDataIsModeOne) {
    // The case without data sets the box to mode 2 on purpose: the 1 that is read can then come
    // from the missing byte and not from the box's real mode.
    struct Case {
        const char* name;
        BoxModel::Settings box;
        bool confirmationOnly;
        int32_t status;
        uint8_t mode;
    } cases[] = {
        {"mode 0", WithMode(kBrackwellNew, 0), false, 0, 0},
        {"mode 1", WithMode(kBrackwellNew, 1), false, 0, 1},
        {"mode 2", WithMode(kOstragoOld, 2), false, 0, 2},
        {"61 14 without data", WithMode(kBrackwellNew, 2, true), false, 0, 1},
        // The read always goes with sequence byte 0, which a box may give its
        // own 61 1F: no 61 1F answers it, not even one with that byte.
        {"answered by 61 1F", WithMode(kBrackwellNew, 0), true, kTimeout, 0xAA},
    };
    for (const Case& c : cases) {
        NextCase(c.box);
        // Has to follow NextCase, which would put the model's own 21 14 handler back.
        if (c.confirmationOnly)
            AnswerWithConfirmation(0x21, 0x14);
        // 0xAA is no mode in the table. It must be gone after a reply and still be there after a
        // timeout.
        uint8_t mode = 0xAA;
        EXPECT_EQ(Protocol().ReadBootStatus(mode), c.status) << c.name;
        EXPECT_EQ(mode, c.mode) << c.name;
        const auto sent = Requests();
        // ASSERT and not EXPECT, since the lines below index the first request and would read past
        // an empty vector.
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].target, 0xF0) << c.name;
        EXPECT_EQ(sent[0].cmd, 0x21) << c.name;
        EXPECT_EQ(sent[0].sub, 0x14) << c.name;
        EXPECT_EQ(sent[0].seq, 0) << c.name;  // the boot-status read keeps counter 0
        EXPECT_TRUE(sent[0].data.empty()) << c.name;
    }
}

TEST_F(BoxIdentityTest, ResetsSendTheirRequestsAndAcceptEitherAnswer) {
    // Both resets send 25 05 and differ in their data: none for the plain reset, one byte 01 for
    // the self reset. The self reset has to take 61 1F as well as 65 05 for success.
    struct Case {
        const char* name;
        std::function<int32_t(TransformProtocol&)> run;
        bool selfResetAnswers1F;
        Bytes data;
        uint8_t modeAfter;
    } cases[] = {
        {"reset", [](TransformProtocol& p) { return p.ResetBoxM7(); }, false, {}, 1},
        {"self reset, 65 05", [](TransformProtocol& p) { return p.SelfResetM7(); }, false, {0x01}, 2},
        {"self reset, 61 1F", [](TransformProtocol& p) { return p.SelfResetM7(); }, true, {0x01}, 2},
    };
    for (const Case& c : cases) {
        // Starting in mode 2 makes the plain reset visible as a change to mode 1, while the self
        // reset has to leave mode 2 in place.
        BoxModel::Settings box = WithMode(kBrackwellNew, 2);
        box.selfResetAnswers1F = c.selfResetAnswers1F;
        NextCase(box);
        EXPECT_EQ(c.run(Protocol()), 0) << c.name;
        const auto sent = Requests();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].cmd, 0x25) << c.name;
        EXPECT_EQ(sent[0].sub, 0x05) << c.name;
        EXPECT_EQ(sent[0].data, c.data) << c.name;
        EXPECT_EQ(model.Mode(), c.modeAfter) << c.name;
    }
}

// ---- firmware version (21 05) ------------------------------------------------------

TEST_F(BoxIdentityTest, FirmwareVersionIsTheFifthEntryBoundedAndTerminated) {
    // The entries in front of the version, one letter each. A reply that ends after them has no
    // fifth entry, and the read then gives an empty version with status 0, the same as for a reply
    // without data.
    const Bytes four = Entries({TextBytes("P"), TextBytes("H"), TextBytes("B"), TextBytes("S")});
    struct Case {
        const char* name;
        BoxModel::Settings box;
        // An empty optional leaves the answer to the model. Bytes{} is different: it is a real
        // reply that carries no data.
        std::optional<Bytes> reply;  // 61 05 data in place of the model's
        int32_t status;
        std::string version;
    } cases[] = {
        {"older firmware", kOstragoOld, std::nullopt, 0, "V22.05"},
        {"newer firmware", kBrackwellNew, std::nullopt, 0, "V23.12"},
        {"four entries", kBrackwellNew, four, 0, ""},
        {"no data", kBrackwellNew, Bytes{}, 0, ""},
        {"long entry", kBrackwellNew,
         Entries({TextBytes("P"), TextBytes("H"), TextBytes("B"), TextBytes("S"),
                  TextBytes(std::string(40, '7'))}),
         0, std::string(23, '7')},
        {"zero inside", kBrackwellNew,
         Entries(
             {TextBytes("P"), TextBytes("H"), TextBytes("B"), TextBytes("S"), Bytes{'V', '2', '3', 0, 'x'}}),
         0, "V23"},
        {"last entry cut short", kBrackwellNew,
         [&] {
             // The fifth entry still announces 6 bytes after the cut but holds 3, so "V23.12"
             // comes out as "V23": the read has to stop at the end of the data and not trust the
             // announced length.
             Bytes data = Entries(
                 {TextBytes("P"), TextBytes("H"), TextBytes("B"), TextBytes("S"), TextBytes("V23.12")});
             data.resize(data.size() - 3);
             return data;
         }(),
         0, "V23"},
    };
    for (const Case& c : cases) {
        NextCase(c.box);
        if (c.reply)
            AnswerWith(0x21, 0x05, *c.reply);
        // A reply of the right kind always replaces this text, if need be with an empty one, so
        // "untouched" and "" stand for different outcomes.
        std::string version = "untouched";
        EXPECT_EQ(Protocol().BootStatusReadFirmwareInfo(version), c.status) << c.name;
        EXPECT_EQ(version, c.version) << c.name;
        ASSERT_EQ(Requests().size(), 1u) << c.name;
        EXPECT_TRUE(Requests()[0].data.empty()) << c.name;
    }

    // Here the 61 1F does reach the waiting read, unlike in the boot-status read, and is refused
    // with 7. Silence gives 7 too, so the status does not tell a wrong reply from none.
    NextCase(kBrackwellNew);
    AnswerWithConfirmation(0x21, 0x05);
    std::string version = "untouched";
    EXPECT_EQ(Protocol().BootStatusReadFirmwareInfo(version), 7);
    EXPECT_EQ(version, "untouched");
}

// ---- J2534 identity (40 01) -----------------------------------------------------------

TEST_F(BoxIdentityTest, J2534IdentityFillsSerialFamilyModelAndVersion) {
    // The serial text splits into its first five and last seven digits: 987654321012 gives 98765
    // and 4321012, and 911200000417 gives 91120 and 417, leading zeros dropped. The split needs
    // twelve digits. With a letter or with eleven characters the text is stored but both numbers
    // keep their earlier values.
    struct Case {
        const char* name;
        BoxModel::Settings box;
        std::string registered;  // "" = not registered
        std::optional<Bytes> reply;
        int32_t status;
        uint8_t family;
        std::string version;
        std::string serialText;
        int32_t high, low;
        std::string modelText;
        bool flag;
    };
    // Twelve characters with a letter in the last place: long enough for the split, but not all
    // digits.
    BoxModel::Settings letter = kBrackwellNew;
    letter.serial = "98765432101A";
    // A registered R8101A supplies the model text, sets the flag and leaves the version empty. The
    // flag follows the registration even if the reply is then refused as too short, while all else
    // keeps its earlier value. 57 bytes is the least that is accepted, so 56 sits just below the
    // limit.
    const Case cases[] = {
        {"newer family",
         kBrackwellNew,
         "",
         {},
         0,
         0,
         "V23.12",
         "987654321012",
         98765,
         4321012,
         "Brackwell",
         false},
        {"older family",
         kOstragoOld,
         "",
         {},
         0,
         1,
         "V22.05",
         "911200000417",
         91120,
         417,
         "Ostrago3.0",
         false},
        {"letter in serial", letter, "", {}, 0, 0, "V23.12", "98765432101A", 11, 22, "Brackwell", false},
        {"registered model",
         kBrackwellNew,
         "PELLORAR8101A",
         {},
         0,
         0,
         "",
         "987654321012",
         98765,
         4321012,
         "R8101A",
         true},
        {"R8105 is no model here",
         kBrackwellNew,
         "PELLORAR8105X",
         {},
         0,
         0,
         "V23.12",
         "987654321012",
         98765,
         4321012,
         "Brackwell",
         false},
        {"serial of eleven", kBrackwellNew, "", IdentityReply("V23.12", "98765432101"), 0, 0, "V23.12",
         "98765432101", 11, 22, "Brackwell", false},
        {"reply of 56 bytes", kBrackwellNew, "", IdentityReply("V23.12", "987654321012", 56), kShortReply, 0,
         "untouched", "earlier", 11, 22, "earlier model", false},
        {"short reply, registered", kBrackwellNew, "PELLORAR8101A",
         IdentityReply("V23.12", "987654321012", 20), kShortReply, 0, "untouched", "earlier", 11, 22,
         "earlier model", true},
    };
    for (const Case& c : cases) {
        NextCase(c.box);
        // The globals still hold the result of the case before, so they are set again for each
        // case. Otherwise a read that stored nothing could pass on old values.
        SetEarlierIdentity();
        if (!c.registered.empty())
            Register(c.registered);
        if (c.reply)
            AnswerWith(0x40, 0x01, *c.reply);
        uint8_t family = 0xAA;
        std::string version = "untouched";
        EXPECT_EQ(Protocol().ReadJ2534StatusSNInfo(family, version), c.status) << c.name;
        // The family is written on success only; after a refused reply the caller's variable must
        // be unchanged.
        EXPECT_EQ(family, c.status == 0 ? c.family : 0xAA) << c.name;
        EXPECT_EQ(version, c.version) << c.name;
        EXPECT_EQ(BoxSerialText.Get(), c.serialText) << c.name;
        EXPECT_EQ(SerialHighPart.load(), c.high) << c.name;
        EXPECT_EQ(SerialLowPart.load(), c.low) << c.name;
        EXPECT_EQ(BoxModelText.Get(), c.modelText) << c.name;
        EXPECT_EQ(BoxModelFlag.load(), c.flag) << c.name;
        const auto sent = Requests();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].cmd, 0x40) << c.name;
        EXPECT_EQ(sent[0].sub, 0x01) << c.name;
        EXPECT_TRUE(sent[0].data.empty()) << c.name;
    }
    // Looked up once after the loop, because the log gathers the lines of all cases.
    EXPECT_TRUE(
        Logged("------------------------------   BoxType: Ostrago3.0  --------------------------------"));
    EXPECT_TRUE(
        Logged("------------------------------   BoxType: Brackwell  --------------------------------"));
    EXPECT_TRUE(Logged("----- strVersion : V22.05"));
}

// The 61 1F sent here has no data either, yet the status is 7 and not the one for a short reply:
// the kind of the reply is judged before its length.
TEST_F(BoxIdentityTest, J2534IdentityRefusesAnotherReply) {
    SetEarlierIdentity();
    AnswerWithConfirmation(0x40, 0x01);
    uint8_t family = 0xAA;
    std::string version = "untouched";
    EXPECT_EQ(Protocol().ReadJ2534StatusSNInfo(family, version), 7);
    EXPECT_EQ(family, 0xAA);
    EXPECT_EQ(version, "untouched");
    EXPECT_EQ(BoxSerialText.Get(), "earlier");
    EXPECT_EQ(BoxModelText.Get(), "earlier model");
    // The literal is split after \x3F because a hex escape takes in every hex digit that follows
    // it; written in one piece, the 61 would become part of the escape.
    EXPECT_TRUE(
        Logged("------------------------------  msg is invalid Frame.Cmd \xEF\xBC\x3F"
               "61, Frame.SubCmd: 1f, Frame.Length : 0 "));
}

// ---- SN-info read (21 33) -------------------------------------------------------------

TEST_F(BoxIdentityTest, SnInfoTakesTheAnnouncedTextBoundedAndStoresIt) {
    // The first data byte announces the length of the text. What is taken is bounded by that
    // count, by the bytes really there and by 23 characters, and it ends at a zero. So 13 with
    // twelve digits and a zero gives twelve characters, 20 with five letters gives five, and 3
    // with five letters gives three.
    struct Case {
        const char* name;
        Bytes reply;  // 61 33 data
        std::string text;
    } cases[] = {
        {"counted zero", Bytes{13, '9', '8', '7', '6', '5', '4', '3', '2', '1', '0', '1', '2', 0},
         "987654321012"},
        {"no zero", Bytes{12, 'A', 'B', '1', '2', 'C', 'D', '3', '4', 'E', 'F', '5', '6'}, "AB12CD34EF56"},
        {"more than it holds", Bytes{20, 'S', 'H', 'O', 'R', 'T'}, "SHORT"},
        {"fewer than it holds", Bytes{3, 'A', 'B', 'C', 'D', 'E'}, "ABC"},
        {"no data", Bytes{}, ""},
        {"30 characters",
         [] {
             // Braces make this a vector of one byte with the value 30, the announced length.
             // Parentheses would make thirty zero bytes. The letters start over after z, but the
             // text is cut at w, the 23rd, before that shows.
             Bytes data{30};
             for (int i = 0; i < 30; ++i)
                 data.push_back(static_cast<uint8_t>('a' + i % 26));
             return data;
         }(),
         "abcdefghijklmnopqrstuvw"},
    };
    for (const Case& c : cases) {
        NextCase(kBrackwellNew);
        SetEarlierIdentity();
        AnswerWith(0x21, 0x33, c.reply);
        std::string text = "untouched";
        EXPECT_EQ(Protocol().ReadSNInfo(text), 0) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        // The stored serial follows the text that was read, even when that is empty: a reply
        // without data replaces the earlier serial.
        EXPECT_EQ(BoxSerialText.Get(), c.text) << c.name;
        EXPECT_EQ(SerialHighPart.load(), 11) << c.name;  // numbers come only from the identity reads
    }

    // The model's own answer, and an answer of another kind.
    NextCase(kOstragoOld);
    // NextCase has put the model's handler back in place of the one from the last table case, so
    // this answer is the box's own.
    std::string text;
    EXPECT_EQ(Protocol().ReadSNInfo(text), 0);
    EXPECT_EQ(text, "911200000417");
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Requests()[0].sub, 0x33);
    EXPECT_TRUE(Requests()[0].data.empty());

    // A 61 1F gives status 0, as a proper reply does, and leaves the caller's text and the stored
    // serial alone. Status 0 by itself thus does not mean that a serial was read.
    NextCase(kBrackwellNew);
    SetEarlierIdentity();
    AnswerWithConfirmation(0x21, 0x33);
    text = "untouched";
    EXPECT_EQ(Protocol().ReadSNInfo(text), 0);
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(BoxSerialText.Get(), "earlier");
}

// ---- identity read (21 03) -------------------------------------------------------------

TEST_F(BoxIdentityTest, IdentitySerialReadDerivesNumbersFamilyAndModel) {
    // Unlike the 40 01 read, this one converts as many leading digits of each part as it finds.
    // 12345678901A splits into 12345 and 678901A, giving 12345 and 678901; AB3456789012 splits
    // into AB345 and 6789012, giving 0 and 6789012.
    struct Case {
        const char* name;
        BoxModel::Settings box;
        std::string registered;
        std::optional<Bytes> reply;
        // Needed because a registration without a model code leaves the flag as it was. Starting
        // from true, that case shows that the flag is not cleared.
        bool flagBefore;
        int32_t status;
        uint8_t family;
        std::string serialText;
        int32_t high, low;
        std::string modelText;
        bool flag;
    };
    // 70 data bytes are the least accepted. With 69 the status is 7 and the serial, numbers and
    // model stay, but a registered model code still sets the flag. R8105 counts as a model in this
    // read, though not in the 40 01 read.
    const Case cases[] = {
        {"newer family",
         kBrackwellNew,
         "",
         {},
         false,
         0,
         0,
         "987654321012",
         98765,
         4321012,
         "Brackwell",
         false},
        {"older family", kOstragoOld, "", {}, false, 0, 1, "911200000417", 91120, 417, "Ostrago3.0", false},
        {"letter at the end", kBrackwellNew, "", SerialReply("12345678901A", 70), false, 0, 0, "12345678901A",
         12345, 678901, "Brackwell", false},
        {"letters in front", kBrackwellNew, "", SerialReply("AB3456789012", 70), false, 0, 0, "AB3456789012",
         0, 6789012, "Brackwell", false},
        {"older prefix", kBrackwellNew, "", SerialReply("911500000001", 70), false, 0, 1, "911500000001",
         91150, 1, "Ostrago3.0", false},
        {"69 bytes", kBrackwellNew, "", SerialReply("123456789012", 69), false, 7, 0, "earlier", 11, 22,
         "earlier model", false},
        {"69 bytes, registered", kBrackwellNew, "PELLORAR7101", SerialReply("123456789012", 69), false, 7, 0,
         "earlier", 11, 22, "earlier model", true},
        {"registered R8105",
         kBrackwellNew,
         "VENDOR-R8105X",
         {},
         false,
         0,
         0,
         "987654321012",
         98765,
         4321012,
         "R8105X",
         true},
        {"no model code keeps the flag",
         kBrackwellNew,
         "Pelloran",
         {},
         true,
         0,
         0,
         "987654321012",
         98765,
         4321012,
         "Brackwell",
         true},
    };
    for (const Case& c : cases) {
        NextCase(c.box);
        SetEarlierIdentity();
        // Must come after SetEarlierIdentity, which stores false.
        BoxModelFlag.store(c.flagBefore);
        if (!c.registered.empty())
            Register(c.registered);
        if (c.reply)
            AnswerWith(0x21, 0x03, *c.reply);
        uint8_t family = 0xAA;
        EXPECT_EQ(Protocol().ReadIdentitySNInfo(family), c.status) << c.name;
        EXPECT_EQ(family, c.status == 0 ? c.family : 0xAA) << c.name;
        EXPECT_EQ(BoxSerialText.Get(), c.serialText) << c.name;
        EXPECT_EQ(SerialHighPart.load(), c.high) << c.name;
        EXPECT_EQ(SerialLowPart.load(), c.low) << c.name;
        EXPECT_EQ(BoxModelText.Get(), c.modelText) << c.name;
        EXPECT_EQ(BoxModelFlag.load(), c.flag) << c.name;
        ASSERT_EQ(Requests().size(), 1u) << c.name;
        EXPECT_EQ(Requests()[0].sub, 0x03) << c.name;
    }
}

// ---- mode command --------------------------------------------------------------------

TEST_F(BoxIdentityTest, ModeCommandFollowsTheLastVersionNumberInTheReply) {
    // Varies the last two of five entries. "S" as the fourth contains no V, so the fifth alone
    // decides; a version in both places shows which one is used.
    const auto versionReply = [](const std::string& fourth, const std::string& fifth) {
        return Entries({TextBytes("P"), TextBytes("H"), TextBytes("B"), TextBytes(fourth), TextBytes(fifth)});
    };
    // The number after the last V is compared as a decimal, and from 23.1 on the command is 21 1F.
    // 23.10 reads as 23.1 and qualifies, while 23.09 is below it and gives 21 16. With no V, or
    // nothing after it, the older command is used.
    struct Case {
        const char* name;
        BoxModel::Settings box;
        std::optional<Bytes> reply;
        uint8_t modeCommand;
    } cases[] = {
        {"older firmware", kOstragoOld, std::nullopt, 0x16},
        {"newer firmware", kBrackwellNew, std::nullopt, 0x1F},
        {"the last V counts", kBrackwellNew, versionReply("V22.5", "V23.10"), 0x1F},
        {"23.09 is below 23.1", kBrackwellNew, versionReply("S", "V23.09"), 0x16},
        {"23.1 exactly", kBrackwellNew, versionReply("S", "V23.1"), 0x1F},
        {"no V", kBrackwellNew, versionReply("S", "23.50"), 0x16},
        {"nothing after V", kBrackwellNew, versionReply("S", "V"), 0x16},
    };
    for (const Case& c : cases) {
        // The box starts in mode 1, so the mode 2 found at the end shows that the command took
        // effect and was not merely answered.
        NextCase(WithMode(c.box, 1));
        if (c.reply)
            AnswerWith(0x21, 0x05, *c.reply);
        EXPECT_EQ(Protocol().OperationM7Command(0, 0, 0), 0) << c.name;
        const auto sent = Requests();
        ASSERT_EQ(sent.size(), 2u) << c.name;
        EXPECT_EQ(sent[0].cmd, 0x21) << c.name;
        EXPECT_EQ(sent[0].sub, 0x05) << c.name;
        EXPECT_EQ(sent[1].cmd, 0x21) << c.name;
        EXPECT_EQ(sent[1].sub, c.modeCommand) << c.name;
        EXPECT_EQ(sent[1].target, 0xF0) << c.name;
        EXPECT_TRUE(sent[1].data.empty()) << c.name;
        // The sum is an int, and the cast brings it back to one byte: after sequence FF the next
        // request has 00.
        EXPECT_EQ(sent[1].seq, static_cast<uint8_t>(sent[0].seq + 1)) << c.name;
        EXPECT_EQ(model.Mode(), 2) << c.name;
    }
    EXPECT_TRUE(Logged("parse version(250221):get [23.100000] from [23.10]"));
    EXPECT_TRUE(Logged("Status=00000000"));
}

// With the first argument set there is a single request to target F1. No version is read first, so
// the firmware has no say in which command goes out.
TEST_F(BoxIdentityTest, ModeCommandWithAFlagGoesToTheSystemSide) {
    EXPECT_EQ(Protocol().OperationM7Command(1, 0, 0), 0);
    const auto sent = Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, 0xF1);
    EXPECT_EQ(sent[0].cmd, 0x2C);
    EXPECT_EQ(sent[0].sub, 0x16);
    EXPECT_TRUE(sent[0].data.empty());
}

// ---- DoIP switch and family report ------------------------------------------------------

TEST_F(BoxIdentityTest, EthernetConnectSwitchesDoipByFlagsOrByTheBoxState) {
    // If exactly one of the two bits is set, it decides. With both or neither, the box is asked
    // first (data 02) and then sent the state it reported (01 00 or 01 01). Other bits, such as
    // the 0x100 in the first case, play no part.
    constexpr uint32_t kOn = 1u << 17;
    constexpr uint32_t kOff = 1u << 16;
    struct Case {
        const char* name;
        uint32_t flags;
        uint8_t boxDoip;
        std::vector<Bytes> requests;
        int32_t doipMode;
    } cases[] = {
        {"bit 17", kOn | 0x100, 0, {{0x01, 0x01}}, 1},
        {"bit 16", kOff, 1, {{0x01, 0x00}}, 0},
        {"both, box off", kOn | kOff, 0, {{0x02}, {0x01, 0x00}}, 0},
        {"both, box on", kOn | kOff, 1, {{0x02}, {0x01, 0x01}}, 1},
        {"neither, box off", 0, 0, {{0x02}, {0x01, 0x00}}, 0},
        {"neither, box on", 0, 1, {{0x02}, {0x01, 0x01}}, 1},
    };
    for (const Case& c : cases) {
        BoxModel::Settings box = kBrackwellNew;
        box.doipMode = c.boxDoip;
        NextCase(box);
        // The global starts at the opposite of the expected value, so a match can come only from
        // the call.
        DoipMode.store(c.doipMode == 1 ? 0 : 1);
        EXPECT_EQ(Protocol().EthernetConnect(c.flags), 0) << c.name;
        EXPECT_EQ(DoipMode.load(), c.doipMode) << c.name;
        const auto sent = Requests();
        // Equal sizes are what makes indexing the expected requests with i valid in the loop
        // below.
        ASSERT_EQ(sent.size(), c.requests.size()) << c.name;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].cmd, 0x40) << c.name;
            EXPECT_EQ(sent[i].sub, 0x0B) << c.name;
            EXPECT_EQ(sent[i].data, c.requests[i]) << c.name << " request " << i;
        }
        EXPECT_EQ(model.DoipMode(), c.doipMode) << c.name;
    }
    EXPECT_TRUE(Logged(
        "------------------------------   doip-mode\xEF\xBC\x3F succ --------------------------------"));
    EXPECT_TRUE(
        Logged("------------------------------   doip-mode\xEF\xBC\x3F  --------------------------------"));
}

TEST_F(BoxIdentityTest, EthernetConnectRefusesShortAndWrongReplies) {
    // A query reply without the state byte (8 data bytes).
    sim.SetHandler(0x40, 0x0B, [](const Frame& request) {
        return std::vector<Frame>{boxsim::Reply(request, Bytes(8, 0))};
    });
    // Starts at 0 to show that a query which fails still leaves DoipMode at 1. Because the box's
    // state is unknown, no switch request follows, which the count of one request confirms.
    DoipMode.store(0);
    EXPECT_EQ(Protocol().EthernetConnect(0), kShortReply);
    EXPECT_EQ(DoipMode.load(), 1);
    EXPECT_EQ(Requests().size(), 1u);

    // A switch answered by something other than 80 0B.
    NextCase(kBrackwellNew);
    AnswerWithConfirmation(0x40, 0x0B);
    // DoipMode is 1 from the part before. It goes to 0 although the box's answer is refused: the
    // mode that the flags ask for is stored whether or not the switch succeeds.
    EXPECT_EQ(Protocol().EthernetConnect(1u << 16), 7);
    EXPECT_EQ(DoipMode.load(), 0);
    EXPECT_TRUE(Logged(
        "------------------------------   doip-mode\xEF\xBC\x3F err --------------------------------"));

    // The query answered by something other than 80 0B: no switch follows.
    NextCase(kBrackwellNew);
    AnswerWithConfirmation(0x40, 0x0B);
    DoipMode.store(0);
    // A reply of the wrong kind ends the query as a short one does, with DoipMode at 1, but the
    // status is 7.
    EXPECT_EQ(Protocol().EthernetConnect(0), 7);
    EXPECT_EQ(DoipMode.load(), 1);
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(BoxIdentityTest, AStray61_1FNeitherStaysNorAnswersTheSwitch) {
    // A 61 1F that no request waits for is dropped where it arrives.
    ASSERT_TRUE(sim.WaitConnected(std::chrono::seconds(2)));
    // The sequence byte 0x33 shows up in the log in decimal, as 51. The connection has to be up
    // before a frame can be pushed without a request, hence the wait above.
    ASSERT_TRUE(sim.Send(boxsim::BoxFrame(0x33, 0x61, 0x1F)));
    // The frame is handled at some moment after Send returns, so the log is polled for up to two
    // seconds. The ASSERT after the loop reads it once more and decides.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!Logged("61 1f seq 51 answers no waiting request") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(Logged("61 1f seq 51 answers no waiting request"));
    // Had the stray frame been queued, it could later be taken for the reply to an unrelated
    // request.
    EXPECT_TRUE(Protocol().OtherModule.ResponseQueue.Empty());

    // One that arrives while the switch waits, with a sequence byte other than
    // the switch's, does not answer it in the box's place: the switch takes
    // the box's reply that follows.
    BoxModel::Settings box = model.Get();
    // Off at first, so that the box can be on at the end only through the switch.
    box.doipMode = 0;
    model.Set(box);
    // The stray frame goes out ahead of the real reply. Its sequence byte is the request's plus
    // 0x10, wrapped to one byte, and so is never equal to it. The handler asks the model for the
    // real answer, which also carries out the switch in the model.
    sim.SetHandler(0x40, 0x0B, [this](const Frame& request) {
        Frame stray = boxsim::BoxFrame(static_cast<uint8_t>(request.seq + 0x10), 0x61, 0x1F);
        return std::vector<Frame>{stray, model.Answer(request).at(0)};
    });
    EXPECT_EQ(Protocol().EthernetConnect(1u << 17), 0);
    EXPECT_EQ(model.DoipMode(), 1);
    EXPECT_TRUE(Logged(
        "------------------------------   doip-mode\xEF\xBC\x3F succ --------------------------------"));
    // The stray frame must be gone and not still waiting behind the reply that was taken.
    EXPECT_TRUE(Protocol().OtherModule.ResponseQueue.Empty());
}

// The request repeats the current DoipMode in its second byte, so reading the family does not
// switch the box over. The family goes to the log, while the stored serial, model and mode stay as
// they are.
TEST_F(BoxIdentityTest, BoxTypeReportsTheFamilyAndStoresNothing) {
    struct Case {
        const char* name;
        BoxModel::Settings box;
        int32_t doipMode;
        const char* line;
    } cases[] = {
        {"older family, DoIP off", kOstragoOld, 0, "BoxType: Ostrago3.0"},
        {"newer family, DoIP on", kBrackwellNew, 1, "BoxType: Brackwell"},
    };
    for (const Case& c : cases) {
        NextCase(c.box);
        SetEarlierIdentity();
        DoipMode.store(c.doipMode);
        EXPECT_EQ(Protocol().BoxType(), 0) << c.name;
        const auto sent = Requests();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].cmd, 0x40) << c.name;
        EXPECT_EQ(sent[0].sub, 0x0B) << c.name;
        // The extra parentheses keep the comma inside the braces from being read by the
        // preprocessor as one between macro arguments.
        EXPECT_EQ(sent[0].data, (Bytes{0x00, static_cast<uint8_t>(c.doipMode)})) << c.name;
        EXPECT_EQ(BoxSerialText.Get(), "earlier") << c.name;
        EXPECT_EQ(BoxModelText.Get(), "earlier model") << c.name;
        EXPECT_EQ(DoipMode.load(), c.doipMode) << c.name;
        EXPECT_TRUE(Logged(c.line)) << c.name;
    }

    NextCase(kBrackwellNew);
    // Parentheses, so this is 33 zero bytes and not a list of two values.
    AnswerWith(0x40, 0x0B, Bytes(33, 0));  // serial prefix cut off
    EXPECT_EQ(Protocol().BoxType(), kShortReply);
    NextCase(kBrackwellNew);
    AnswerWithConfirmation(0x40, 0x0B);
    EXPECT_EQ(Protocol().BoxType(), 7);
}

// ---- stored connect frame ---------------------------------------------------------------

// A channel-connect request as the frame codec stores it: 40 09 [01, channel,
// physical code, pins 06 0E, baud 500000, flag 10], without its XOR.
Bytes StoredConnectFrame(uint8_t channel) {
    // 19 bytes in all: command and sub-command at index 7 and 8, data from index 9, the channel at
    // index 10. The baud rate is big-endian, 00 07 A1 20 = 500000.
    return Bytes{0x55,    0xAA, 0xF0, 0xF8, 0x00, 0x0D, 0x2A, 0x40, 0x09, 0x01,
                 channel, 0x06, 0x06, 0x0E, 0x00, 0x07, 0xA1, 0x20, 0x10};
}

TEST_F(BoxIdentityTest, StoredConnectFrameIsResentAndItsChannelGetsTheReply) {
    // Channel 2 gets its record before the frame is sent, and the frame names the same channel, so
    // that the reply finds the record it belongs to.
    ChannelRecordRef module;
    ASSERT_EQ(Protocol().PrepareConnectModule(2, 0x8007, 0, 33300, &module), 0);
    const Bytes frame = StoredConnectFrame(2);
    EXPECT_EQ(Protocol().ResendStoredFrame(frame.data(), frame.size()), 0);
    const auto sent = Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, 0x40);
    EXPECT_EQ(sent[0].sub, 0x09);
    // The data must go out unchanged, including the channel byte; the bytes from index 9 to the
    // end are the ten data bytes of the stored frame.
    EXPECT_EQ(sent[0].data, Bytes(frame.begin() + 9, frame.end()));

    // Null gives 4 whatever the length. One byte less than the 19 of a whole connect frame gives
    // F00A. Both are decided before anything is sent.
    EXPECT_EQ(Protocol().ResendStoredFrame(nullptr, 19), 4);
    EXPECT_EQ(Protocol().ResendStoredFrame(frame.data(), 18), 0xF00A);
    EXPECT_EQ(Requests().size(), 1u);  // nothing sent for those
}

// ---- silence ----------------------------------------------------------------------------

// Without any reply every operation gives its status and changes nothing.
struct SilenceCase {
    const char* name;
    // Returns the status of the operation. Where the operation has output arguments, the function
    // also checks them, as they are out of reach for the shared test body.
    std::function<int32_t(TransformProtocol&)> run;
    int32_t status;
};

// GoogleTest finds this function by the type of its argument and prints the name. Without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const SilenceCase& c, std::ostream* out) {
    *out << c.name;
}

// Each parameter value runs with a fixture of its own, so these tests need no NextCase.
class BoxIdentitySilenceTest : public BoxIdentityTest, public testing::WithParamInterface<SilenceCase> {};

TEST_P(BoxIdentitySilenceTest, GivesItsStatusAndLeavesTheStateAlone) {
    SetEarlierIdentity();
    // A known start for the DoIP cases, which expect 1 after the call.
    DoipMode.store(0);
    BoxSimulator::Faults faults;
    // The simulator still receives and records requests but does not answer.
    faults.silence = true;
    sim.SetFaults(faults);
    EXPECT_EQ(GetParam().run(Protocol()), GetParam().status);
    EXPECT_EQ(BoxSerialText.Get(), "earlier");
    EXPECT_EQ(BoxModelText.Get(), "earlier model");
    EXPECT_EQ(SerialHighPart.load(), 11);
    EXPECT_EQ(SerialLowPart.load(), 22);
    EXPECT_FALSE(BoxModelFlag.load());
    // Makes sure that the operation did ask the box and did not fail before sending.
    EXPECT_FALSE(Requests().empty());
}

// Silence comes back as 9 from the boot-status read, the resets, the 21 33 read and the stored
// frame, as 7 from the other reads, the DoIP operations and the family report, and as F002 from
// the mode command.
const SilenceCase kSilenceCases[] = {
    {"ReadBootStatus",
     [](TransformProtocol& p) {
         uint8_t mode = 0xAA;
         const int32_t status = p.ReadBootStatus(mode);
         EXPECT_EQ(mode, 0xAA);
         return status;
     },
     9},
    {"ResetBoxM7", [](TransformProtocol& p) { return p.ResetBoxM7(); }, 9},
    {"SelfResetM7", [](TransformProtocol& p) { return p.SelfResetM7(); }, 9},
    {"BootStatusReadFirmwareInfo",
     [](TransformProtocol& p) {
         std::string version = "untouched";
         const int32_t status = p.BootStatusReadFirmwareInfo(version);
         EXPECT_EQ(version, "untouched");
         return status;
     },
     7},
    {"ReadJ2534StatusSNInfo",
     [](TransformProtocol& p) {
         uint8_t family = 0xAA;
         std::string version = "untouched";
         const int32_t status = p.ReadJ2534StatusSNInfo(family, version);
         EXPECT_EQ(family, 0xAA);
         EXPECT_EQ(version, "untouched");
         return status;
     },
     7},
    {"ReadSNInfo",
     [](TransformProtocol& p) {
         std::string text = "untouched";
         const int32_t status = p.ReadSNInfo(text);
         EXPECT_EQ(text, "untouched");
         return status;
     },
     9},
    {"ReadIdentitySNInfo",
     [](TransformProtocol& p) {
         uint8_t family = 0xAA;
         const int32_t status = p.ReadIdentitySNInfo(family);
         EXPECT_EQ(family, 0xAA);
         return status;
     },
     7},
    {"EthernetConnectSwitch",
     [](TransformProtocol& p) {
         // The mode asked for by bit 17 is stored although no answer comes, so DoipMode goes from
         // 0 to 1 on a failed call.
         const int32_t status = p.EthernetConnect(1u << 17);
         EXPECT_EQ(DoipMode.load(), 1);
         return status;
     },
     7},
    {"EthernetConnectQuery",
     [](TransformProtocol& p) {
         // An unanswered query also leaves DoipMode at 1, as a short or wrong query reply does.
         const int32_t status = p.EthernetConnect(0);
         EXPECT_EQ(DoipMode.load(), 1);
         return status;
     },
     7},
    {"BoxType", [](TransformProtocol& p) { return p.BoxType(); }, 7},
    {"ResendStoredFrame",
     [](TransformProtocol& p) {
         // No record is prepared for channel 3 here; the request is sent all the same and then
         // times out.
         const Bytes frame = StoredConnectFrame(3);
         return p.ResendStoredFrame(frame.data(), frame.size());
     },
     9},
    {"OperationM7Command", [](TransformProtocol& p) { return p.OperationM7Command(0, 0, 0); },
     kModeCommandFailed},
};

INSTANTIATE_TEST_SUITE_P(EveryOperation, BoxIdentitySilenceTest, testing::ValuesIn(kSilenceCases),
                         [](const testing::TestParamInfo<SilenceCase>& info) {
                             // These become part of the test names, so each must be unique and
                             // made of letters, digits or underscores, or GoogleTest rejects the
                             // suite.
                             return std::string(info.param.name);
                         });

// ---- mode command failures (5 s waits each) ------------------------------------------------

struct ModeCommandFailure {
    const char* name;
    // Changes the simulator or the model after SetUp has installed the model, so a handler set
    // here replaces the model's own.
    std::function<void(BoxSimulator&, BoxModel&)> arrange;
    // Shows how far the command got: 1 if it stopped at the version read, 2 if the mode command
    // itself went out. The test also picks the expected log line by it.
    std::size_t requests;
};

void PrintTo(const ModeCommandFailure& c, std::ostream* out) {
    *out << c.name;
}

class ModeCommandFailureTest : public BoxIdentityTest,
                               public testing::WithParamInterface<ModeCommandFailure> {};

TEST_P(ModeCommandFailureTest, GivesF002) {
    // Must come before the operation, which talks to the box as soon as it is called.
    GetParam().arrange(sim, model);
    EXPECT_EQ(Protocol().OperationM7Command(0, 0, 0), kModeCommandFailed);
    EXPECT_EQ(Requests().size(), GetParam().requests);
    EXPECT_TRUE(
        Logged(GetParam().requests == 1 ? "read version  failed(250221)" : "OperationM7Command failed"));
}

const ModeCommandFailure kModeCommandFailures[] = {
    {"VersionUnanswered",
     [](BoxSimulator& sim, BoxModel&) {
         // An empty list of frames means that the request is received and counted but gets no
         // answer.
         sim.SetHandler(0x21, 0x05, [](const Frame&) { return std::vector<Frame>{}; });
     },
     1},
    {"ModeCommandUnanswered",
     [](BoxSimulator& sim, BoxModel&) {
         // 21 1F is the command for versions from 23.1 on. A model with older firmware would be
         // sent 21 16 and never reach this handler.
         sim.SetHandler(0x21, 0x1F, [](const Frame&) { return std::vector<Frame>{}; });
     },
     2},
    // The box answers 61 16 once and never confirms.
    {"NoConfirmation",
     [](BoxSimulator& sim, BoxModel& model) {
         // The older firmware makes the operation choose 21 16. Its 61 16 answer alone is not
         // enough: without the confirmation that should follow, the command still ends in F002.
         BoxModel::Settings box = kOstragoOld;
         box.modeCommandConfirms = false;
         model.Set(box);
         // Installed again after the settings have changed, in the same order as in NextCase.
         model.Install(sim);
     },
     2},
};

INSTANTIATE_TEST_SUITE_P(Cases, ModeCommandFailureTest, testing::ValuesIn(kModeCommandFailures),
                         [](const testing::TestParamInfo<ModeCommandFailure>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
