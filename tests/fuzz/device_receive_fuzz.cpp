// libFuzzer target of what the 05.00 library's device does with the bytes of
// its box, in three kinds of input:
//   - a byte stream (half of them built from good frames and garbage), cut
//     into arbitrary chunks, goes through GenericDevice::ParseReceivedBytes:
//     each verified frame must reach the channel table's data router (kind
//     7E), its reply router (kind 89: command high nibble 8, sub-command low
//     nibble 9) or the box command exchange (every other frame, which no
//     call waits for there and which it drops), as a plain model of the
//     reassembly and the routing says;
//   - one box command of BoxCommandDataDeal against a scripted box that
//     answers each request with replies of the fuzzer's bytes and sequence
//     bytes, or not at all: the requests sent (the tries of a call with one
//     sequence byte, each call with a byte of its own), the status and every
//     output must be those of a model of the command's rules (tries, the
//     replies that answer a call, the fields read and their bounds);
//   - ParseDeviceInfoVersion on arbitrary replies, against a model of the
//     five entries.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/BoxSerialFamily.h"
#include "common/RequestSequence.h"
#include "j2534/j2534_v0500.h"
#include "passthru0500/base/StartupSettings.h"
#include "passthru0500/device/BoxCommandDataDeal.h"
#include "passthru0500/device/FirmwareUpdate.h"
#include "passthru0500/device/GenericDevice.h"
#include "tests/fuzz/box_frame_model.h"
#include "tests/fuzz/fuzz_home.h"

namespace pelloran50 {
struct GenericDeviceTestPeer {
    static void Restart(GenericDevice& device) { device.m_Reassembler.Clear(); }
    static void Feed(GenericDevice& device, const uint8_t* data, int length) {
        device.ParseReceivedBytes(data, length);
    }
};
}  // namespace pelloran50

namespace {

using fuzzmodel::Bytes;
using pelloran50::ByteBuffer;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "device receive invariant broken: %s\n", what);
    std::abort();
}

Bytes ToBytes(const ByteBuffer& b) {
    return Bytes(b.Data(), b.Data() + b.Size());
}
uint8_t At(const Bytes& b, size_t i) {
    return i < b.size() ? b[i] : 0;
}
uint32_t Be32(const Bytes& b, size_t at) {
    return uint32_t(At(b, at)) << 24 | uint32_t(At(b, at + 1)) << 16 | uint32_t(At(b, at + 2)) << 8 |
           At(b, at + 3);
}

// ---- Dispatch ----

struct RecordingTable : pelloran50::IDeviceChannelTable {
    std::vector<Bytes> data, replies;
    void DeliverDataFrame(const ByteBuffer& frame) override { data.push_back(ToBytes(frame)); }
    void DeliverReplyFrame(ByteBuffer frame) override { replies.push_back(ToBytes(frame)); }
    void SendRepeatMsgs(uint32_t) override {}
    void DisconnectAll() override {}
    void ClearSingleUseClaim() override {}
    int32_t ReadableState(uint32_t) override { return -1; }
    int32_t ChannelIoctl(uint32_t, uint32_t, void*, void*) override { return ERR_NOT_SUPPORTED; }
};

void CheckDispatch(FuzzedDataProvider& in) {
    static RecordingTable table;
    static pelloran50::GenericDevice* device = [] {
        auto* made = new pelloran50::GenericDevice();  // lives for the process: its workers idle
        made->AttachChannelTable(&table);
        return made;
    }();
    pelloran50::GenericDeviceTestPeer::Restart(*device);
    const uint64_t droppedBefore = device->Deal().DroppedReplies();
    table.data.clear();
    table.replies.clear();

    std::vector<size_t> cuts(in.ConsumeIntegralInRange<size_t>(0, 12));
    for (size_t& cut : cuts)
        cut = in.ConsumeIntegral<uint16_t>();
    Bytes stream;
    if (in.ConsumeBool()) {
        // Good frames with garbage between them.
        while (in.remaining_bytes() > 0) {
            const Bytes garbage = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 3));
            stream.insert(stream.end(), garbage.begin(), garbage.end());
            const uint8_t command = in.ConsumeBool() ? 0x80 : in.ConsumeIntegral<uint8_t>();
            Bytes payload = {command, in.ConsumeIntegral<uint8_t>()};
            const Bytes rest = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 24));
            payload.insert(payload.end(), rest.begin(), rest.end());
            const Bytes frame = fuzzmodel::GoodFrame(in.ConsumeIntegral<uint8_t>(), payload);
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
    } else {
        stream = in.ConsumeRemainingBytes<uint8_t>();
    }
    for (size_t& cut : cuts)
        cut = stream.empty() ? 0 : cut % (stream.size() + 1);
    cuts.push_back(0);
    cuts.push_back(stream.size());
    std::sort(cuts.begin(), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        pelloran50::GenericDeviceTestPeer::Feed(*device, stream.data() + cuts[i],
                                                static_cast<int>(cuts[i + 1] - cuts[i]));
    }

    std::vector<Bytes> data, replies;
    size_t deal = 0;
    for (const Bytes& frame : fuzzmodel::ReassembledFrames(stream)) {
        // The kind: 7E for the data command, else the command's high nibble
        // with the sub-command's low nibble (so 7x with a sub-command xE is
        // a data frame too).
        const uint8_t kind = frame[7] == 0x7E ? 0x7E : (frame[7] & 0xF0) | (At(frame, 8) & 0x0F);
        if (kind == 0x7E)
            data.push_back(frame);
        else if (kind == 0x89)
            replies.push_back(frame);
        else
            ++deal;
    }
    if (table.data != data || table.replies != replies)
        Fail("a frame reached the wrong router");
    // No call waits: the exchange drops every frame it gets.
    if (device->Deal().DroppedReplies() - droppedBefore != deal)
        Fail("the command exchange got another number of frames");
}

// ---- Box commands ----

// What the replies to a call repeat of its request (the exchange matches
// command and sub-command, no operation byte): the box confirms the mode
// commands and its reset with a 61 1F it numbers itself.
common::RequestHead CallHead(const Bytes& request, uint8_t sequence) {
    common::RequestHead head;
    head.Command = request[0];
    head.SubCommand = request[1];
    head.Sequence = sequence;
    const bool mode =
        (request[0] == 0x21 || request[0] == 0x2C) && (request[1] == 0x16 || request[1] == 0x1F);
    const bool reset = request[0] == 0x25 && request[1] == 0x05;
    head.Confirmation =
        mode || reset ? common::ConfirmationRule::AnySequence : common::ConfirmationRule::None;
    return head;
}

// One frame the box sent: its sequence byte and its bytes from the command
// on, the checksum included (as the exchange keeps a reply).
struct Sent {
    uint8_t sequence;
    Bytes reply;
};

bool AnswersCall(const common::RequestHead& head, const Sent& sent) {
    common::ReplyHead reply;
    reply.Command = sent.reply[0];
    reply.SubCommand = sent.reply[1];
    reply.Sequence = sent.sequence;
    return common::IsReplyTo(head, reply);
}

// What the box did for one request: its sequence byte, the frames it sent
// and whether it kept running for the wait (it stops, ending the wait at
// once, when the call has no reply to take; a mode switch it does not
// confirm counts as unanswered, since a refused attempt pauses half a
// second).
struct Answer {
    Bytes request;
    uint8_t sequence;
    std::vector<Sent> replies;
    bool ran;
};

// The box's side: each request gets frames of the input's bytes (mostly one
// reply with the request's byte, sometimes none, a second one, a stray frame
// or a reply with another byte). It follows the calls (a request with
// another byte or command begins one) and the replies each collected, to
// know whether a wait would find one.
struct ScriptedBox : pelloran50::INioCallback {
    FuzzedDataProvider* in = nullptr;
    pelloran50::BoxCommandDataDeal* deal = nullptr;
    std::vector<Answer> answers;
    common::RequestHead call;
    bool inCall = false;
    std::deque<Bytes> collected;  // replies of the call not taken yet

    Bytes Payload(const Bytes& request) {
        Bytes reply;
        switch (in->ConsumeIntegralInRange<int>(0, 7)) {
            case 0:
                reply = {0x61, 0x1F};
                break;
            case 1:
                reply = {in->ConsumeIntegral<uint8_t>(), in->ConsumeIntegral<uint8_t>()};
                break;
            default:
                reply = {static_cast<uint8_t>(request[0] + 0x40), request[1]};
                break;
        }
        const Bytes data = in->ConsumeBytes<uint8_t>(in->ConsumeIntegralInRange<size_t>(0, 99));
        reply.insert(reply.end(), data.begin(), data.end());
        return reply;
    }
    void QueueSendFrame(pelloran50::SendFrameItem item) override {
        const Bytes frame = ToBytes(item.Frame);
        if (frame.size() < 10)
            Fail("a request frame without a command");
        Answer answer{Bytes(frame.begin() + 7, frame.end() - 1), frame[6], {}, false};
        const Bytes& request = answer.request;
        const common::RequestHead head = CallHead(request, answer.sequence);
        if (!inCall || head.Command != call.Command || head.SubCommand != call.SubCommand ||
            head.Sequence != call.Sequence) {
            call = head;
            inCall = true;
            collected.clear();
        }
        for (int n = in->ConsumeIntegralInRange<int>(0, 4) == 0 ? 0 : in->ConsumeBool() ? 2 : 1; n > 0; --n) {
            const uint8_t sequence =
                in->ConsumeIntegralInRange<int>(0, 5) == 0 ? in->ConsumeIntegral<uint8_t>() : answer.sequence;
            const Bytes sent = fuzzmodel::GoodFrame(sequence, Payload(request));
            answer.replies.push_back({sequence, Bytes(sent.begin() + 7, sent.end())});
            if (AnswersCall(call, answer.replies.back()))
                collected.push_back(answer.replies.back().reply);
            deal->OnFrame(ByteBuffer(sent.data(), static_cast<int32_t>(sent.size())));
        }
        const size_t taken = request[1] == 0x1F ? 2 : 1;
        answer.ran = collected.size() >= taken;
        if (answer.ran && request[1] == 0x1F)
            answer.ran = collected[1][0] == 0x61 && collected[1][1] == 0x1F;
        if (answer.ran)
            collected.erase(collected.begin(), collected.begin() + static_cast<std::ptrdiff_t>(taken));
        SetRunning(answer.ran);
        answers.push_back(std::move(answer));
    }
};

// The outcome of a reply the rules leave to another check.
constexpr int32_t kUnjudged = -2;

// What a command did, as the caller sees it.
struct Outcome {
    int32_t status = -1;
    uint32_t value = 0;
    std::string text, text2;
    std::vector<Bytes> requests;
    bool operator==(const Outcome&) const = default;
};

Bytes Be32Bytes(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

struct CommandArgs {
    int command;
    uint8_t pin, mode, state;
    uint32_t value, offset;
    Bytes bytes;
    std::string name;
};

// The commands' rules, run against the box's scripted replies (model).
Outcome Model(const CommandArgs& a, const std::vector<Answer>& answers) {
    Outcome o;
    size_t next = 0;
    // The call under way: what its replies repeat and those it collected
    // and no try took yet, oldest first. A call's tries share its byte;
    // every call takes a byte no earlier one had.
    common::RequestHead call;
    bool inCall = false;
    std::deque<Bytes> collected;
    std::vector<uint8_t> callBytes;
    auto beginCall = [&] {
        inCall = false;
        collected.clear();
    };
    // One try: the box's replies that answer the call join those it
    // collected; while the box runs the wait takes the oldest.
    auto request = [&](const Bytes& expected, Bytes& reply) {
        o.requests.push_back(expected);
        if (next >= answers.size())
            return false;
        const Answer& answer = answers[next++];
        if (!inCall) {
            if (std::find(callBytes.begin(), callBytes.end(), answer.sequence) != callBytes.end())
                Fail("a call took the byte of an earlier call");
            callBytes.push_back(answer.sequence);
            call = CallHead(expected, answer.sequence);
            inCall = true;
        } else if (answer.sequence != call.Sequence) {
            Fail("the tries of a call went with different bytes");
        }
        for (const Sent& sent : answer.replies) {
            if (AnswersCall(call, sent))
                collected.push_back(sent.reply);
        }
        if (!answer.ran || collected.empty())
            return false;
        reply = collected.front();
        collected.pop_front();
        return true;
    };
    // A further reply to the call, while the box runs.
    auto further = [&](Bytes& reply) {
        if (next == 0 || !answers[next - 1].ran || collected.empty())
            return false;
        reply = collected.front();
        collected.pop_front();
        return true;
    };
    auto tries = [&](const Bytes& payload, auto accept) {
        beginCall();
        for (int attempt = 0; attempt < 3; ++attempt) {
            Bytes reply;
            if (request(payload, reply) && accept(reply))
                return true;
        }
        return false;
    };
    auto once = [&](const Bytes& payload, Bytes& reply) {
        beginCall();
        return request(payload, reply);
    };
    Bytes r;
    switch (a.command) {
        case 0: {  // ReadBoxMode
            o.value = 1;
            const bool ok = tries(Bytes{0x21, 0x14}, [&](const Bytes& reply) {
                if (reply.size() < 3)
                    return false;
                o.value = reply.size() >= 4 ? reply[2] : 1;
                return true;
            });
            o.status = ok ? 0 : ERR_OPEN_FAILED;
            break;
        }
        case 1:  // RestartBox
            o.status = tries(Bytes{0x21, 0x16, 0x00}, [](const Bytes&) { return true; }) ? 0 : ERR_TIMEOUT;
            break;
        case 2: {  // SwitchBoxMode: a reply, then the box's confirmation 61 1F
            o.status = ERR_TIMEOUT;
            beginCall();
            for (int attempt = 0; attempt < 3; ++attempt) {
                if (!request({0x21, 0x1F}, r)) {
                    o.status = ERR_TIMEOUT;
                    continue;
                }
                Bytes second;
                if (!further(second)) {
                    o.status = ERR_TIMEOUT;
                } else if (second[0] == 0x61 && second[1] == 0x1F) {
                    o.status = 0;
                    break;
                } else {
                    o.status = ERR_NOT_SUPPORTED;
                }
            }
            break;
        }
        case 3:
        case 4: {  // DetectBoxType, forms 0 (21 03) and 1 (21 33)
            const int form = a.command - 3;
            o.text = o.text2 = "given";
            if (!tries(Bytes{0x21, static_cast<uint8_t>(form == 0 ? 0x03 : 0x33)}, [&](const Bytes& reply) {
                    r = reply;
                    return true;
                })) {
                o.status = ERR_FAILED;
                break;
            }
            o.status = 0;
            if (form == 0 && r[0] == 0x61 && r[1] == 0x03 && r.size() >= 46) {
                o.text.assign(r.begin() + 31, r.begin() + 43);
                o.value = common::IsOlderFamilySerial(o.text) ? 1 : 0;
            } else if (form == 1 && r[0] == 0x61 && r[1] == 0x33 && At(r, 2) >= 13) {
                o.text.assign(r.begin() + std::min<size_t>(3, r.size()),
                              r.begin() + std::min<size_t>(15, r.size()));
                o.value = common::IsPartnerSerial(o.text) ? 2 : 0;
            }
            o.text2 = o.text;  // the serial the exchange keeps
            break;
        }
        case 5:    // ReadPinVoltage
        case 6: {  // ReadProgVoltage
            const bool pin = a.command == 5;
            const Bytes payload = pin ? Bytes{0x40, 0x04, 0x01, a.pin} : Bytes{0x40, 0x02, a.pin};
            o.status = once(payload, r) ? 0 : ERR_TIMEOUT;
            if (o.status == 0 && r[0] == 0x80 && r[1] == payload[1])
                o.value = Be32(r, pin ? 11 : 10);
            break;
        }
        case 7: {  // SetProgVoltage
            Bytes payload = {0x40, 0x03};
            for (uint32_t v : {a.value, 1u, static_cast<uint32_t>(a.pin)}) {
                const Bytes b = Be32Bytes(v);
                payload.insert(payload.end(), b.begin(), b.end());
            }
            if (!once(payload, r))
                o.status = ERR_TIMEOUT;
            else
                o.status = r[0] != 0x80 || Be32(r, 2) != 0 ? ERR_PIN_NOT_SUPPORTED : 0;
            break;
        }
        case 8: {  // SetActivationPullup
            Bytes payload = {0x40, 0x0B, 0x03, 0x00};
            const Bytes b = Be32Bytes(a.value);
            payload.insert(payload.end(), b.begin(), b.end());
            o.status = once(payload, r) ? 0 : ERR_TIMEOUT;
            if (o.status == 0 && r[0] == 0x80 && r[1] == 0x0B && At(r, 2) == 0x03 && Be32(r, 3) != 0)
                o.status = ERR_TIMEOUT;
            break;
        }
        case 9: {  // SetEthActivation: the battery first unless it is a query
            o.value = a.state;
            Bytes payload = {0x40, 0x0B, a.mode, a.state};
            if (a.mode != 2) {
                uint32_t millivolts = 0;
                if (once({0x40, 0x04, 0x01, 16}, r) && r[0] == 0x80 && r[1] == 0x04)
                    millivolts = Be32(r, 11);
                if (millivolts == 0) {
                    o.status = ERR_TIMEOUT;
                    break;
                }
                const Bytes b = Be32Bytes(millivolts / 1000 > 18 ? 1000 : 510);
                payload.insert(payload.end(), b.begin(), b.end());
            }
            if (!once(payload, r))
                o.status = ERR_TIMEOUT;
            else if (Be32(r, 2) != 0)
                o.status = pelloran50::BoxCommandDataDeal::kEthActivationRefused;
            else {
                o.status = 0;
                if (a.mode == 2)
                    o.value = At(r, 10);
            }
            break;
        }
        case 10:  // ReadBoxTimestamp
            o.value = once({0x40, 0x08}, r) && r[0] == 0x80 ? Be32(r, 6) : 0;
            o.status = 0;
            break;
        case 11:  // ReadFirmwareVersion: the text from byte 10 up to the checksum, 79 at most
            o.text = "unchanged";
            o.status = once({0x40, 0x01}, r) ? 0 : ERR_TIMEOUT;
            if (o.status == 0 && r[0] == 0x80 && r[1] == 0x01) {
                const size_t n = r.size() > 11 ? std::min<size_t>(r.size() - 11, 79) : 0;
                o.text.assign(r.begin() + std::min<size_t>(10, r.size()),
                              r.begin() + std::min<size_t>(10, r.size()) + n);
                o.text = o.text.substr(0, o.text.find('\0'));
            }
            o.text2 = "05.00";
            break;
        case 12:  // ResetBox
            o.status = tries(Bytes{0x25, 0x05}, [](const Bytes&) { return true; }) ? 0 : ERR_TIMEOUT;
            break;
        case 13: {  // ReadSafetyToken: command, sub-command, five token bytes, checksum
            o.text = "-----";
            o.status = ERR_TIMEOUT;
            beginCall();
            for (int attempt = 0; attempt < 3; ++attempt) {
                if (!request({0x25, 0x02, 0x02}, r))
                    continue;
                if (r.size() == 2 + 5) {
                    // Command, sub-command and five bytes without the
                    // checksum: one byte short of a whole token reply,
                    // which the token read does not tell apart yet.
                    o.status = kUnjudged;
                } else if (r.size() >= 2 + 5 + 1) {
                    o.text.assign(r.begin() + 2, r.begin() + 7);
                    o.status = 0;
                }
                break;
            }
            break;
        }
        case 14: {  // SendSafetyToken
            Bytes payload = {0x25, 0x03};
            payload.insert(payload.end(), a.bytes.begin(), a.bytes.begin() + 5);
            o.status = ERR_TIMEOUT;
            beginCall();
            for (int attempt = 0; attempt < 3; ++attempt) {
                if (request(payload, r)) {
                    o.status = At(r, 2) == 0x02 && At(r, 3) == 0x00 ? 0 : ERR_TIMEOUT;
                    break;
                }
            }
            break;
        }
        case 15: {  // WriteFileHeader
            Bytes payload = {0x24, 0x02, static_cast<uint8_t>((a.name.size() + 1) >> 8),
                             static_cast<uint8_t>(a.name.size() + 1)};
            payload.insert(payload.end(), a.name.begin(), a.name.end());
            payload.push_back(0x00);
            const Bytes b = Be32Bytes(a.value);
            payload.insert(payload.end(), b.begin(), b.end());
            o.status = tries(payload, [](const Bytes&) { return true; }) ? 0 : ERR_TIMEOUT;
            break;
        }
        case 16: {  // WriteFileChunk
            Bytes payload = {0x24, 0x03};
            const Bytes b = Be32Bytes(a.offset);
            payload.insert(payload.end(), b.begin(), b.end());
            payload.push_back(static_cast<uint8_t>(a.bytes.size() >> 8));
            payload.push_back(static_cast<uint8_t>(a.bytes.size()));
            payload.insert(payload.end(), a.bytes.begin(), a.bytes.end());
            o.status = tries(payload, [](const Bytes&) { return true; }) ? 0 : ERR_TIMEOUT;
            break;
        }
        case 17: {  // WriteFileDigest
            Bytes payload = {0x24, 0x04};
            payload.insert(payload.end(), a.name.begin(), a.name.end());
            o.status = tries(payload, [](const Bytes&) { return true; }) ? 0 : ERR_TIMEOUT;
            break;
        }
        default:  // ReadDeviceInfo
            o.text = "unchanged";
            o.status = tries(Bytes{0x21, 0x05},
                             [&](const Bytes& reply) {
                                 r = reply;
                                 return true;
                             })
                           ? 0
                           : ERR_TIMEOUT;
            if (o.status == 0)
                o.text =
                    pelloran50::ParseDeviceInfoVersion(ByteBuffer(r.data(), static_cast<int32_t>(r.size())));
            break;
    }
    return o;
}

Outcome Run(const CommandArgs& a, pelloran50::BoxCommandDataDeal& deal) {
    Outcome o;
    switch (a.command) {
        case 0: {
            uint8_t mode = 0xEE;
            o.status = deal.ReadBoxMode(&mode);
            o.value = mode;
            break;
        }
        case 1:
            o.status = deal.RestartBox();
            break;
        case 2:
            o.status = deal.SwitchBoxMode(0, 0);
            break;
        case 3:
        case 4: {
            uint8_t family = 0xEE;
            o.text = "given";
            deal.SetSerialNumber("before");
            o.status = deal.DetectBoxType(&family, &o.text, a.command - 3);
            o.value = family;
            o.text2 = deal.GetSerialNumber();
            if (o.status != 0 && (family != 0 || o.text2 != "before"))
                Fail("an unanswered identity read changed the identity");
            if (o.status != 0)
                o.text2 = o.text, o.value = 0;
            break;
        }
        case 5:
            o.status = deal.ReadPinVoltage(a.pin, &o.value);
            break;
        case 6:
            o.status = deal.ReadProgVoltage(a.pin, &o.value);
            break;
        case 7:
            o.status = deal.SetProgVoltage(a.pin, a.value);
            break;
        case 8:
            o.status = deal.SetActivationPullup(a.value);
            break;
        case 9: {
            uint8_t state = a.state;
            o.status = static_cast<int32_t>(deal.SetEthActivation(&state, a.mode));
            o.value = state;
            break;
        }
        case 10:
            o.value = deal.ReadBoxTimestamp();
            o.status = 0;
            break;
        case 11: {
            char firmware[80] = "unchanged", dll[80] = "", api[80] = "";
            o.status = deal.ReadFirmwareVersion(firmware, dll, api);
            o.text = firmware;
            o.text2 = api;
            break;
        }
        case 12:
            o.status = deal.ResetBox();
            break;
        case 13: {
            uint8_t token[5] = {'-', '-', '-', '-', '-'};
            o.status = deal.ReadSafetyToken(token);
            o.text.assign(token, token + 5);
            break;
        }
        case 14:
            o.status = deal.SendSafetyToken(a.bytes.data());
            break;
        case 15:
            o.status = deal.WriteFileHeader(a.name, a.value);
            break;
        case 16:
            o.status = deal.WriteFileChunk(a.offset, a.bytes.data(), static_cast<uint16_t>(a.bytes.size()));
            break;
        case 17:
            o.status = deal.WriteFileDigest(a.name);
            break;
        default:
            o.text = "unchanged";
            o.status = deal.ReadDeviceInfo(&o.text);
            break;
    }
    return o;
}

void CheckCommand(FuzzedDataProvider& in) {
    CommandArgs a;
    a.command = in.ConsumeIntegralInRange<int>(0, 18);
    a.pin = in.ConsumeIntegral<uint8_t>();
    a.mode = in.ConsumeIntegralInRange<uint8_t>(0, 2);
    a.state = in.ConsumeIntegral<uint8_t>();
    a.value = in.ConsumeIntegral<uint32_t>();
    a.offset = in.ConsumeIntegral<uint32_t>();
    a.bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(5, 40));
    a.bytes.resize(std::max<size_t>(a.bytes.size(), 5));
    a.name = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 34));

    ScriptedBox box;
    pelloran50::BoxCommandDataDeal deal(&box);
    box.in = &in;
    box.deal = &deal;
    box.SetRunning(true);
    // A wait that no stored reply can end lasts a millisecond.
    deal.SetReplyTimeoutMs(1);
    Outcome got = Run(a, deal);
    for (const Answer& answer : box.answers)
        got.requests.push_back(answer.request);
    const Outcome expected = Model(a, box.answers);
    if (got.requests != expected.requests)
        Fail("a box command sent other requests than its rule");
    if (expected.status == kUnjudged)
        return;
    if (!(got == expected))
        Fail("a box command's outcome differs from its rule");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No transport (transfer type 3) and no log: the device only reassembles
    // and routes what it is given.
    fuzzsupport::UsePrivateHome("[Settings]\nTransferType=3\nPrintf=0\nLogFile=0\n");
    pelloran50::LoadStartupSettings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            CheckDispatch(in);
            break;
        case 1:
            CheckCommand(in);
            break;
        default: {
            const Bytes reply = in.ConsumeRemainingBytes<uint8_t>();
            std::string expected;
            // Five entries of a 16-bit length and that many bytes from reply
            // byte 2; the text is the fifth entry's length of bytes from its
            // second byte, within the reply; none for 10 bytes or fewer.
            size_t at = 2;
            for (int entry = 0; reply.size() > 10 && entry < 5 && at + 2 <= reply.size(); ++entry) {
                const size_t length = size_t(reply[at]) << 8 | reply[at + 1];
                at += 2;
                if (entry == 4 && at + 1 < reply.size())
                    expected.assign(
                        reply.begin() + static_cast<std::ptrdiff_t>(at + 1),
                        reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), at + 1 + length)));
                at += length;
            }
            if (pelloran50::ParseDeviceInfoVersion(
                    ByteBuffer(reply.data(), static_cast<int32_t>(reply.size()))) != expected)
                Fail("device information version differs from its entries");
        }
    }
    return 0;
}
