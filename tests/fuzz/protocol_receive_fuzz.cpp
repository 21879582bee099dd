// libFuzzer target of the 04.04 library's consumers of decoded box frames:
//   - DiagPlatformFrameToPassthruMsg on a channel record of any module code
//     (received and echoed messages, indications), against a model of the
//     conversion built on the model of the payload decoders;
//   - DecodeStatus with each kind of status decoder;
//   - the receive paths of TransformProtocol (RecvData0x2B, RecvRespData0x2B,
//     RecvData0x2X, RecvRespData0x2X) over up to three channel records, with
//     repeat messages waiting and TP 2.0 connections listed: what lands in
//     each record's receive queue (and, read back, the message it converts
//     to), the claim state, the transmit-done flag, the TP 2.0 connections
//     left and the repeat messages still active must follow a model of the
//     dispatch rules. Requests drawn from the input wait for replies
//     meanwhile (on the box-level record or a channel's, with any
//     confirmation rule, numbered by the exchange or keeping a byte of
//     their own): a reply is stored exactly when the model routes it to a
//     record where a waiting request takes it, every stored reply answers a
//     waiting request of its record, and once every wait has ended no reply
//     is left stored. The waits end as the exchange ends them, each taking
//     its reply or giving up, with late replies and numbered frames between
//     the ends: no byte goes out that a waiting request is numbered with or
//     that a request which gave up holds while its reply may still come.
// Frame data lie in heap blocks of exactly their size.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "Src/J2534/BoxCommandCodec.h"
#include "Src/J2534/BoxExchange.h"
#include "Src/J2534/Conversions.h"
#include "Src/J2534/ModuleCodes.h"
#include "Src/J2534/ProtocolModule.h"
#include "Src/J2534/TransformProtocol.h"
#include "j2534/j2534_v0404.h"
#include "tests/fuzz/box_frame_model.h"
#include "tests/fuzz/box_payload_model.h"

namespace {

using fuzzmodel::Bytes;
using pelloran32::DiagPlatformFrame;
using pelloran32::ProtocolModule;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "protocol receive invariant broken: %s\n", what);
    std::abort();
}

constexpr size_t kDataSize = PASSTHRU_MSG_DATA_SIZE;
constexpr uint8_t kFill = 0xC3;

uint32_t Be32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
bool In(uint8_t code, int first, int last) {
    return code >= first && code <= last;
}
// Channels whose received flag word carries identifier, addressing, padding
// and CAN FD bits.
bool CanLike(uint8_t code) {
    return In(code, 3, 21) || In(code, 24, 27) || In(code, 251, 254);
}

// ---- The conversion ----

// What a message holds, Data whole (on the stack: no allocation per message).
struct Message {
    unsigned long ProtocolID, RxStatus, TxFlags, Timestamp, DataSize, ExtraDataIndex;
    std::array<uint8_t, kDataSize> data;
    bool operator==(const Message&) const = default;
};
Message Fresh(unsigned long protocolId) {
    Message m{protocolId, 0xA1A1, 0xB2B2, 0xC3C3, 0xD4D4, 0xE5E5, {}};
    m.data.fill(kFill);
    return m;
}
Message Of(const PASSTHRU_MSG& m) {
    Message out{m.ProtocolID, m.RxStatus, m.TxFlags, m.Timestamp, m.DataSize, m.ExtraDataIndex, {}};
    std::copy(m.Data, m.Data + kDataSize, out.data.begin());
    return out;
}
void Into(const Message& m, PASSTHRU_MSG& out) {
    out.ProtocolID = m.ProtocolID;
    out.RxStatus = m.RxStatus;
    out.TxFlags = m.TxFlags;
    out.Timestamp = m.Timestamp;
    out.DataSize = m.DataSize;
    out.ExtraDataIndex = m.ExtraDataIndex;
    std::copy(m.data.begin(), m.data.end(), out.Data);
}

struct Record {
    uint8_t code, phys, lastTx;
    unsigned long protocolId;
};

// The receive bits of the CAN-like channels (codes 3-21, 24-27, 251-254).
unsigned long CanBits(uint8_t code, uint32_t w) {
    if (!CanLike(code))
        return 0;
    unsigned long s = fuzzmodel::MovedBits(w, {{16, 8}, {31, 7}, {20, 4}});
    if (code == 253 || code == 254)
        s |= fuzzmodel::MovedBits(w, {{13, 20}, {14, 19}, {15, 21}});
    if (code == 251 || code == 252)
        s |= fuzzmodel::MovedBits(w, {{13, 25}, {14, 24}, {15, 26}});
    return s;
}

// A CAN frame sent on an ISO 15765-type channel makes the reply read as the
// channel's CAN twin.
void CanTwin(uint8_t code, uint8_t lastTx, Message& m) {
    if ((lastTx & 0x02) == 0)
        return;
    const std::map<uint8_t, unsigned long> twins = {{6, 5},         {4, 0x8004},  {254, 0x8011},
                                                    {252, 0x1000D}, {12, 0x8008}, {14, 0x800F}};
    const auto twin = twins.find(code);
    if (twin != twins.end())
        m.ProtocolID = twin->second;
}

bool ModelConvert(const Record& r, uint8_t cmd, const Bytes& data, Message& m) {
    const size_t a = data.size();
    m.TxFlags = m.DataSize = m.ExtraDataIndex = 0;
    if (a >= 11) {
        uint32_t stamp = Be32(data, 7);
        if (stamp > 42949672u)
            stamp %= 42949672u;
        m.Timestamp = static_cast<unsigned long>(stamp) * 100u;
    }
    if (cmd != 0x80)
        return !(a >= 1 && data[0] == 7);
    const uint8_t kind = a >= 12 ? (data[11] >> 1) & 7 : 0;
    if (a < 12 || data[0] != 0x08)
        return true;
    fuzzmodel::Input in{
        kind == 0 ? 3 : 4,       r.phys, true, static_cast<uint16_t>(kDataSize), false, data.data(),
        static_cast<uint16_t>(a)};
    if (r.code == 255 && kind == 0)
        return false;  // the box-level record reads no messages
    const fuzzmodel::Outputs o = fuzzmodel::PayloadModel(in);
    if (o.returned > a)
        return false;
    // A decoder that had the bytes it needs wrote its flag word and length.
    const uint32_t word = o.flagWord;
    if (kind == 0) {
        std::copy(o.out.begin(), o.out.end(), m.data.begin());
        m.DataSize = m.ExtraDataIndex = o.length;
        unsigned long rx = (word >> 24) & 1;
        rx |= CanBits(r.code, word);
        if (r.code == 24 || r.code == 27) {
            const bool b4 = word & 0x10, b5 = word & 0x20, b6 = word & 0x40;
            if (b6 && b4)
                rx |= 0x10000;
            if ((b6 && !b4) || (b5 && !b6))
                rx |= 0x20000;
        }
        if (CanLike(r.code))
            CanTwin(r.code, r.lastTx, m);
        if (r.code == 11 || r.code == 12) {
            if (word == 0x20)
                rx = 0x20000;
            if (word == 0x40)
                rx = 0x40000;
        }
        m.RxStatus = rx;
        if (word & (1u << 24)) {
            if (r.protocolId == J1939_PS && m.DataSize >= 5) {
                std::copy(m.data.begin() + 5, m.data.begin() + static_cast<std::ptrdiff_t>(m.DataSize),
                          m.data.begin());
                m.DataSize -= 5;
                m.ExtraDataIndex = m.DataSize;
            }
            m.TxFlags = 0;
        }
        return true;
    }
    // An indication.
    size_t length = o.length;
    const int indication = word & (1u << 27) ? 1 : word & (1u << 26) ? 2 : word & (1u << 25) ? 3 : 0;
    if (indication == 3) {
        if (r.code == 15 || r.code == 16 || r.code == 26)
            length = 0;
        else if ((r.code == 4 || r.code == 6 || r.code == 8 || r.code == 10 || r.code == 12 || r.code == 14 ||
                  r.code == 252 || r.code == 254) &&
                 length >= 8)
            length -= 4;
    }
    const bool indications =
        In(r.code, 2, 6) || In(r.code, 11, 21) || In(r.code, 25, 27) || In(r.code, 251, 254);
    if (!indications || indication == 0)
        return false;
    unsigned long rx = CanBits(r.code, word);
    rx |= indication == 1 ? 0x09 : indication == 2 ? 0x04 : 0x02;
    m.RxStatus = rx;
    CanTwin(r.code, r.lastTx, m);
    std::copy(o.out.begin(), o.out.begin() + static_cast<std::ptrdiff_t>(std::min(length, o.out.size())),
              m.data.begin());
    m.DataSize = length;
    m.ExtraDataIndex = 0;
    if (indication == 1)
        m.TxFlags = r.lastTx;
    return true;
}

const uint8_t kCodes[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  13,  14,  15,  16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 251, 252, 253, 254, 255};

void CheckConversion(FuzzedDataProvider& in) {
    Record r{};
    r.code = kCodes[in.ConsumeIntegralInRange<size_t>(0, sizeof kCodes - 1)];
    r.phys = pelloran32::PhysicalCodeForModule(r.code);
    r.lastTx = in.ConsumeIntegral<uint8_t>();
    r.protocolId = in.ConsumeBool() ? J1939_PS : in.ConsumeIntegral<uint16_t>();
    const uint8_t cmd = in.ConsumeBool() ? 0x80 : in.ConsumeIntegral<uint8_t>();
    const Bytes data = in.ConsumeRemainingBytes<uint8_t>();

    ProtocolModule record;
    record.SubCmd = record.ModuleCode = r.code;
    record.PhysicalCode = r.phys;
    record.ProtocolID = static_cast<uint32_t>(r.protocolId);
    record.LastTxFlagByte = r.lastTx;
    pelloran32::BindModuleCodec(record.Codec, r.code);

    const uint16_t length = static_cast<uint16_t>(std::min<size_t>(data.size(), 0xFFFF));
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length]);
    std::copy(data.begin(), data.begin() + length, exact.get());
    DiagPlatformFrame frame{};
    frame.Cmd = cmd;
    frame.SubCmd = 0x09;
    frame.Length = length;
    frame.Data = length != 0 ? exact.get() : nullptr;

    static PASSTHRU_MSG msg;  // 4 KB: kept off the stack
    Message expected = Fresh(r.protocolId);
    Into(expected, msg);
    const bool produced = pelloran32::DiagPlatformFrameToPassthruMsg(&record, &msg, &frame, nullptr);
    const bool modelled = ModelConvert(r, cmd, Bytes(data.begin(), data.begin() + length), expected);
    if (produced != modelled)
        Fail("conversion verdict");
    if (!(Of(msg) == expected))
        Fail("converted message differs from the frame");
}

// ---- Status replies ----

void CheckStatus(FuzzedDataProvider& in) {
    const int which = in.ConsumeIntegralInRange<int>(0, 2);
    const Bytes data = in.ConsumeRemainingBytes<uint8_t>();
    const uint16_t length = static_cast<uint16_t>(std::min<size_t>(data.size(), 0xFFFF));
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length]);
    std::copy(data.begin(), data.begin() + length, exact.get());
    DiagPlatformFrame reply{};
    reply.Length = length;
    reply.Data = exact.get();
    const pelloran32::StatusDecoder decoders[] = {&pelloran32::BoxCommandCodec::DecodeChannelStatus,
                                                  &pelloran32::BoxCommandCodec::DecodeBoxStatus, nullptr};
    uint32_t status = 0xDEAD;
    uint16_t consumed = 0xBEEF;
    const int32_t result = pelloran32::BoxExchange::DecodeStatus(decoders[which], reply, status, consumed);
    // The decoder's needs: status at 3-6 (7 bytes) or at 0-3 (4 bytes, 1 read
    // as 0); without a decoder nothing is read.
    int32_t expectedResult = 0xF003;
    uint32_t expectedStatus = 0;
    uint16_t expectedConsumed = 0;
    if (which != 2) {
        fuzzmodel::Input model{which == 0 ? 0 : 9, 0, false, 0, false, exact.get(), length};
        const fuzzmodel::Outputs o = fuzzmodel::PayloadModel(model);
        expectedConsumed = o.returned;
        expectedStatus = o.returned <= length ? o.status : 0;
        expectedResult = o.returned > length ? 0xF003 : 0;
    }
    if (result != expectedResult || status != expectedStatus || consumed != expectedConsumed)
        Fail("status reply decoded against its layout");
}

// ---- The receive paths ----

struct Device : pelloran32::ITransformProtocolCallback {
    void SendRequest(DiagPlatformFrame*) override {}
    int32_t ProtocolEvent() override { return 0; }
    int32_t GetDeviceID() override { return 1; }
    int32_t GetSerialLow() override { return 0; }
    int32_t GetSerialHigh() override { return 0; }
};

struct Frame {
    uint8_t cmd, sub;
    Bytes data;
    uint8_t seq = 0;
    bool operator==(const Frame&) const = default;
};

// A request waiting for its reply, on the box-level record (channel 0) or a
// channel's.
struct Wait {
    uint8_t channel;
    uint8_t cmd, sub, seq;
    pelloran32::ConfirmationRule rule;
    bool ended = false;
};

// Whether the reply answers the waiting request: its command + 0x40 and its
// sub-command with its sequence byte, or a 61 1F as the rule allows.
bool Answers(const Wait& w, const Frame& f) {
    using Rule = pelloran32::ConfirmationRule;
    const bool own = f.cmd == static_cast<uint8_t>(w.cmd + 0x40) && f.sub == w.sub;
    const bool confirmation = f.cmd == 0x61 && f.sub == 0x1F;
    const bool sameSeq = f.seq == w.seq;
    switch (w.rule) {
        case Rule::AnySequence:
            return confirmation || (own && sameSeq);
        case Rule::None:
            return own && sameSeq;
        case Rule::SameSequence:
            break;
    }
    return (own || confirmation) && sameSeq;
}

// A reply the model expects in a record's response queue: `certain` unless
// the record's message decoder may refuse it first (the box's answer to a
// written message).
struct Stored {
    Frame frame;
    bool certain;
};

struct Repeat {
    uint32_t id;
    pelloran32::RepeatCondition condition;
    bool active;
};

// What the dispatch rules leave in one channel record.
struct Channel {
    std::vector<Frame> received;  // in arrival order
    uint8_t claim = 0;
    bool txDone = false;
    std::vector<Repeat> repeats;
};

uint32_t IndicationWord(const Bytes& data) {
    // The indication decoder's flag word: data bytes 11-14, 0 when absent.
    return data.size() >= 15 ? Be32(data, 11) : 0;
}

// The sequence bytes that must not go out: those of the waiting requests, and
// those held by requests that gave up, until the replies that answer the held
// requests arrive on a reply path (its command + 0x40 and sub-command, or a
// 61 1F where its rule lets one answer it, with its byte) or a reply is found
// stored when its wait ends. A byte held again for a request of a kind that
// holds it already waits for one more reply; for another kind it is a hold
// of its own.
// Inputs run far within the hold time, after which a hold may end
// otherwise.
struct SequenceModel {
    struct Held {
        uint8_t cmd, sub;
        pelloran32::ConfirmationRule rule;
        int64_t sinceMs;
        uint32_t replies;  // still to come
    };
    std::multiset<uint8_t> inUse;
    std::map<uint8_t, std::vector<Held>> held;  // the holds of a byte, oldest first

    bool Barred(uint8_t byte, int64_t nowMs) const {
        if (inUse.count(byte) != 0)
            return true;
        const auto found = held.find(byte);
        return found != held.end() &&
               std::any_of(found->second.begin(), found->second.end(), [&](const Held& h) {
                   return nowMs - h.sinceMs < common::RequestSequence::kHoldMs;
               });
    }
    void Hold(uint8_t byte, const Held& request) {
        std::vector<Held>& holds = held[byte];
        for (Held& h : holds) {
            if (h.cmd == request.cmd && h.sub == request.sub) {
                ++h.replies;
                h.sinceMs = request.sinceMs;
                return;
            }
        }
        holds.push_back(request);
    }
    // A frame arrived on a reply path: it counts down the first hold of its
    // byte that it answers.
    void ReplyArrived(const Frame& f) {
        const auto found = held.find(f.seq);
        if (found == held.end())
            return;
        std::vector<Held>& holds = found->second;
        for (auto h = holds.begin(); h != holds.end(); ++h) {
            const bool own = f.cmd == static_cast<uint8_t>(h->cmd + 0x40) && f.sub == h->sub;
            const bool confirmation = f.cmd == 0x61 && f.sub == 0x1F;
            if (own || (confirmation && h->rule != pelloran32::ConfirmationRule::None)) {
                if (--h->replies == 0)
                    holds.erase(h);
                if (holds.empty())
                    held.erase(found);
                return;
            }
        }
    }
};

struct DispatchModel {
    std::map<uint8_t, Channel> channels;
    std::vector<uint16_t> tpKeys;
    std::vector<Wait> waits;                         // in registration order
    std::map<uint8_t, std::vector<Stored>> replies;  // by channel, 0 the box-level record
    SequenceModel sequence;

    bool Awaited(uint8_t channel, const Frame& f) const {
        return std::any_of(waits.begin(), waits.end(),
                           [&](const Wait& w) { return !w.ended && w.channel == channel && Answers(w, f); });
    }

    Channel* At(uint8_t channel) {
        const auto found = channels.find(channel);
        return found == channels.end() ? nullptr : &found->second;
    }
    static void MatchRepeats(Channel& c, const Bytes& data) {
        for (Repeat& r : c.repeats) {
            const auto& k = r.condition;
            if (!r.active || data.size() < k.MaskLength + 17u)
                continue;
            uint8_t work[12] = {};
            for (size_t i = 0; i < std::min<size_t>(k.MaskLength, 12); ++i)
                work[i] = data[17 + i] & k.Mask[i];
            const bool match = std::equal(work, work + std::min<size_t>(k.PatternLength, 12), k.Pattern);
            if ((match && k.Mode == 2) || (!match && k.Mode == 1))
                r.active = false;
        }
    }
    void Data0x2B(const Frame& f) {
        const Bytes& d = f.data;
        if (d.size() < 3 || d[0] != 0x08)
            return;
        Channel* c = At(d[1]);
        if (c == nullptr)
            return;
        if (d[2] == 0x11 && d.size() >= 21) {
            const uint8_t state = d[14];
            if ((state & 0x30) == 0x30 || ((state & 0x40) != 0 && (state & 0x10) == 0)) {
                const auto key = std::find(tpKeys.begin(), tpKeys.end(), uint16_t(d[19] << 8 | d[20]));
                if (key != tpKeys.end())
                    tpKeys.erase(key);
            }
        }
        if (d[2] == 14 && d.size() >= 22 && (d[12] & 1) && d[19] == 0xEE && d[20] == 0xFF && d[21] == 0xFE)
            c->claim = 2;
        const uint8_t kind = d.size() >= 12 ? (d[11] >> 1) & 7 : 0;
        if (f.cmd == 0x80 && d.size() >= 12 && kind != 0) {
            if (IndicationWord(d) == 0)
                return;
            c->received.push_back(f);
            if (kind & 4)
                c->txDone = true;
            return;
        }
        MatchRepeats(*c, d);
        c->received.push_back(f);
    }
    // A reply is stored only in the record it is routed to, and only when a
    // request of that record waits for it.
    void Response0x2B(const Frame& f) {
        sequence.ReplyArrived(f);
        const Bytes& d = f.data;
        int channel = -1;
        switch (f.sub) {
            case 0x01:
            case 0x02:
            case 0x03:
            case 0x04:
            case 0x0B:
                channel = 0;
                break;
            case 0x09:
                if (d.size() >= 3 && At(d[1]) != nullptr)
                    channel = d[1];
                break;
            default:
                // A module-style reply goes to the first module-style request
                // (command 2B) that it answers.
                if (f.cmd == 0x6B) {
                    for (const Wait& w : waits) {
                        if (!w.ended && w.cmd == 0x2B && Answers(w, f)) {
                            channel = w.channel;
                            break;
                        }
                    }
                }
                break;
        }
        if (channel < 0 || !Awaited(static_cast<uint8_t>(channel), f))
            return;
        const bool messageAnswer = d.size() >= 12 && d[0] == 0x08 && ((d[11] >> 1) & 7) == 0;
        replies[static_cast<uint8_t>(channel)].push_back({f, !messageAnswer});
    }
    void Response0x2X(const Frame& f) {
        sequence.ReplyArrived(f);
        if (Awaited(0, f))
            replies[0].push_back({f, true});
    }
    void Data0x2X(const Frame& f) {
        const Bytes& d = f.data;
        if (d.size() < 2)
            return;
        Channel* c = At(d[1]);
        if (c == nullptr)
            return;
        if (d[0] == 0x08) {
            const uint32_t code = IndicationWord(d);
            if (code == 0x31 || code == 0x32 || code == 0x33)
                c->received.push_back(f);
            return;
        }
        if (d[0] == 0x07)
            MatchRepeats(*c, d);
        c->received.push_back(f);
    }
    // The frame codec's routing by command byte.
    void Dispatch(const Frame& f) {
        uint8_t route = f.cmd == 0x65 ? 0x61 : f.cmd;
        if (route == 0x80 && !f.data.empty() && f.data[0] == 0x08)
            route = 0x40;
        switch (route) {
            case 0x2B:
            case 0x40:
                Data0x2B(f);
                break;
            case 0x6B:
            case 0x80:
                Response0x2B(f);
                break;
            case 0x21:
                Data0x2X(f);
                break;
            case 0x61:
                Response0x2X(f);
                break;
            default:
                break;
        }
    }
};

void Dispatch(pelloran32::TransformProtocol& protocol, DiagPlatformFrame* frame) {
    uint8_t route = frame->Cmd == 0x65 ? 0x61 : frame->Cmd;
    if (route == 0x80 && frame->Length >= 1 && frame->Data[0] == 0x08)
        route = 0x40;
    switch (route) {
        case 0x2B:
        case 0x40:
            protocol.RecvData0x2B(frame);
            break;
        case 0x6B:
        case 0x80:
            protocol.RecvRespData0x2B(frame);
            break;
        case 0x21:
            protocol.RecvData0x2X(frame);
            break;
        case 0x61:
            protocol.RecvRespData0x2X(frame);
            break;
        default:
            break;
    }
}

// A box frame arrives: at the receive paths, in data of exactly its size, and
// at the model.
void Deliver(pelloran32::TransformProtocol& protocol, DispatchModel& model, const Frame& f) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[f.data.size()]);
    std::copy(f.data.begin(), f.data.end(), exact.get());
    DiagPlatformFrame frame{};
    frame.Cmd = f.cmd;
    frame.SubCmd = f.sub;
    frame.Counter = f.seq;
    frame.Length = static_cast<uint16_t>(f.data.size());
    frame.Data = f.data.empty() ? nullptr : exact.get();
    Dispatch(protocol, &frame);
    model.Dispatch(f);
}

// The replies stored in a record's response queue, oldest first.
std::vector<Frame> StoredReplies(ProtocolModule& record) {
    std::vector<Frame> out;
    record.ResponseQueue.WalkIgnoringStop([&out](pelloran32::SyncQueue&, DiagPlatformFrame* e) {
        Bytes data = e->Length != 0 ? Bytes(e->Data, e->Data + e->Length) : Bytes{};
        out.push_back(Frame{e->Cmd, e->SubCmd, std::move(data), e->Counter});
        return false;
    });
    return out;
}

void CheckStoredReplies(const DispatchModel& model, uint8_t channel, ProtocolModule& record) {
    const std::vector<Frame> stored = StoredReplies(record);
    size_t next = 0;
    const auto expected = model.replies.find(channel);
    if (expected != model.replies.end()) {
        for (const Stored& reply : expected->second) {
            if (next < stored.size() && stored[next] == reply.frame)
                ++next;
            else if (reply.certain)
                Fail("a reply that a waiting request takes was not stored");
        }
    }
    if (next != stored.size())
        Fail("a reply was stored that the model does not store");
    for (const Frame& f : stored) {
        if (!model.Awaited(channel, f))
            Fail("a stored reply answers no waiting request of its record");
    }
}

const unsigned long kProtocols[] = {J1850VPW,  J1850PWM, ISO9141,  ISO14230,       CAN,      ISO15765,
                                    SW_CAN_PS, J1939_PS, TP2_0_PS, FD_ISO15765_PS, J1708_PS, GM_UART_PS};

void CheckReceivePaths(FuzzedDataProvider& in) {
    static Device device;
    static auto* protocol = new pelloran32::TransformProtocol(&device);  // its engine idles for the process
    DispatchModel model;
    // One record per channel slot for the process (a record is a large
    // object); an input puts the ones it uses into the channel map, where a
    // connect finds and re-initialises them.
    static pelloran32::ChannelRecordRef kept[4];
    std::map<uint8_t, pelloran32::ChannelRecordRef> records;
    for (uint8_t channel = 1; channel <= 3; ++channel) {
        if (!in.ConsumeBool())
            continue;
        const unsigned long protocolId =
            kProtocols[in.ConsumeIntegralInRange<size_t>(0, std::size(kProtocols) - 1)];
        if (kept[channel]) {
            std::lock_guard<std::mutex> lock(pelloran32::ChannelMapMutex());
            pelloran32::ChannelMap()[channel] = kept[channel];
        }
        pelloran32::ChannelRecordRef record;
        if (protocol->PrepareConnectModule(channel, static_cast<uint32_t>(protocolId), 0, 500000, &record) !=
            0)
            Fail("a channel record could not be made");
        kept[channel] = record;
        record->LastTxFlagByte = in.ConsumeIntegral<uint8_t>();
        records[channel] = record;
        Channel& c = model.channels[channel];
        // Repeat messages on the first channel only: each one wakes the
        // engine's timer threads, which costs more than the rest of an input.
        for (size_t n = channel == 1 ? in.ConsumeIntegralInRange<size_t>(0, 2) : 0; n > 0; --n) {
            Repeat r{};
            r.condition.Mode = in.ConsumeIntegralInRange<uint8_t>(1, 2);
            r.condition.MaskLength = in.ConsumeIntegralInRange<uint16_t>(0, 12);
            r.condition.PatternLength = r.condition.MaskLength;
            for (size_t i = 0; i < r.condition.MaskLength; ++i) {
                r.condition.Mask[i] = in.ConsumeIntegral<uint8_t>();
                r.condition.Pattern[i] = in.ConsumeIntegral<uint8_t>() & r.condition.Mask[i];
            }
            uint8_t message[20] = {0x08, channel, record->PhysicalCode};
            DiagPlatformFrame frame{};
            frame.Cmd = 0x40;
            frame.SubCmd = 0x09;
            frame.Data = message;
            frame.Length = sizeof message;
            // Due in a minute: nothing fires while the input runs.
            r.id = protocol->Queue().AddRepeatMessage(record, &frame, r.condition, 60000);
            r.active = true;
            if (r.id == 0)
                Fail("a repeat message was refused");
            c.repeats.push_back(r);
        }
    }
    {
        std::lock_guard<std::mutex> lock(pelloran32::TpConnectionMutex());
        auto& list = pelloran32::TpConnectionList();
        list.clear();
        for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n > 0; --n) {
            const uint16_t key = in.ConsumeIntegral<uint16_t>();
            list.push_back({0, 0, key});
            model.tpKeys.push_back(key);
        }
    }
    pelloran32::DiagPlatformQueue::ClearResponseQueue(&protocol->OtherModule);

    // Requests that wait for their replies while the frames arrive.
    std::map<uint8_t, ProtocolModule*> modules{{0, &protocol->OtherModule}};
    for (auto& [channel, record] : records)
        modules[channel] = record.get();
    SequenceModel& sequence = model.sequence;
    pelloran32::BoxExchange& exchange = protocol->Exchange();
    auto& queue = protocol->Queue();
    std::vector<std::unique_ptr<pelloran32::BoxExchange::RequestWait>> live;
    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n > 0; --n) {
        static const uint8_t kRequestCommands[] = {0x21, 0x25, 0x2B, 0x2C, 0x40};
        static const uint8_t kSubCommands[] = {0x01, 0x05, 0x09, 0x0B, 0x14, 0x15, 0x16, 0x1F};
        auto channel = modules.begin();
        std::advance(channel, in.ConsumeIntegralInRange<size_t>(0, modules.size() - 1));
        Wait w{};
        w.channel = channel->first;
        w.cmd = in.ConsumeBool() ? kRequestCommands[in.ConsumeIntegralInRange<size_t>(0, 4)]
                                 : in.ConsumeIntegral<uint8_t>();
        w.sub = in.ConsumeBool() ? kSubCommands[in.ConsumeIntegralInRange<size_t>(0, 7)]
                                 : in.ConsumeIntegral<uint8_t>();
        w.seq = in.ConsumeIntegral<uint8_t>();
        w.rule = static_cast<pelloran32::ConfirmationRule>(in.ConsumeIntegralInRange<int>(0, 2));
        DiagPlatformFrame request{};
        request.Cmd = w.cmd;
        request.SubCmd = w.sub;
        request.Counter = w.seq;
        request.Confirmation = w.rule;
        // Numbered by the exchange, or keeping its own byte (the boot-status
        // read keeps 0).
        const bool numbered = in.ConsumeBool();
        live.push_back(std::make_unique<pelloran32::BoxExchange::RequestWait>(exchange, channel->second,
                                                                              request, numbered));
        if (numbered) {
            w.seq = request.Counter;
            if (sequence.Barred(w.seq, queue.Now()))
                Fail("a request was numbered with the byte of a request that waits");
        }
        sequence.inUse.insert(w.seq);
        model.waits.push_back(w);
    }

    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 5); n > 0; --n) {
        static const uint8_t kCommands[] = {0x2B, 0x40, 0x80, 0x6B, 0x21, 0x61, 0x65};
        Frame f;
        f.cmd = in.ConsumeBool() ? kCommands[in.ConsumeIntegralInRange<size_t>(0, 6)]
                                 : in.ConsumeIntegral<uint8_t>();
        f.sub = in.ConsumeBool() ? 0x09 : in.ConsumeIntegral<uint8_t>();
        f.data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 48));
        if (f.data.size() >= 2 && in.ConsumeBool()) {
            f.data[0] = in.ConsumeBool() ? 0x08 : 0x07;
            f.data[1] = in.ConsumeIntegralInRange<uint8_t>(1, 3);
        }
        // Mostly the sequence byte of a waiting request.
        if (!model.waits.empty() && in.ConsumeBool())
            f.seq = model.waits[in.ConsumeIntegralInRange<size_t>(0, model.waits.size() - 1)].seq;
        else
            f.seq = in.ConsumeIntegral<uint8_t>();
        Deliver(*protocol, model, f);
    }

    for (auto& [channel, record] : records) {
        Channel& c = model.channels[channel];
        for (const Frame& f : c.received) {
            if (f.data[0] != 0x08)
                continue;  // a reader passes over what is not a message
            std::unique_ptr<pelloran32::FrameEntry> entry = queue.TakeReceiveMessage(record, 0);
            if (!entry)
                Fail("a received message was not queued");
            if (entry->Cmd != f.cmd || entry->SubCmd != f.sub ||
                Bytes(entry->Data, entry->Data + entry->Length) != f.data)
                Fail("a queued message differs from its frame");
            static PASSTHRU_MSG msg;
            const Record r{record->SubCmd, record->PhysicalCode, record->LastTxFlagByte, record->ProtocolID};
            Message expected = Fresh(record->ProtocolID);
            Into(expected, msg);
            const bool produced =
                pelloran32::DiagPlatformFrameToPassthruMsg(record, &msg, entry.get(), nullptr);
            if (produced != ModelConvert(r, f.cmd, f.data, expected) || !(Of(msg) == expected))
                Fail("a queued message converts otherwise than its frame");
        }
        if (queue.TakeReceiveMessage(record, 0))
            Fail("a message was queued that no rule queues");
        CheckStoredReplies(model, channel, *record.get());
        if (record->ClaimState.load() != c.claim)
            Fail("J1939 claim state");
        if ((record->TxDone.load() != 0) != c.txDone)
            Fail("transmit-done flag");
        for (const Repeat& r : c.repeats) {
            uint8_t active = 0xEE;
            if (!queue.QueryRepeatMessage(record, r.id, &active) || (active != 0) != r.active)
                Fail("a repeat message's condition differs from the messages received");
        }
    }
    CheckStoredReplies(model, 0, protocol->OtherModule);

    // The waits end in an order drawn from the input, as the exchange ends
    // them: each takes its reply or gives up. Each end frees the replies to
    // its request still stored, and says whether there were any. Between the
    // ends, late replies arrive and frames are numbered.
    std::vector<size_t> order(live.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    for (size_t i = 0; i + 1 < order.size(); ++i)
        std::swap(order[i], order[in.ConsumeIntegralInRange<size_t>(i, order.size() - 1)]);
    for (const size_t i : order) {
        Wait& w = model.waits[i];
        ProtocolModule& record = *modules.at(w.channel);
        std::vector<Frame> stored = StoredReplies(record);
        const auto answering = [&w](const Frame& f) { return Answers(w, f); };
        bool took = false;
        if (in.ConsumeBool()) {
            // The wait looks once more: it takes the oldest reply to it.
            uint8_t data[64];
            DiagPlatformFrame request{};
            request.Cmd = w.cmd;
            request.SubCmd = w.sub;
            request.Counter = w.seq;
            request.Confirmation = w.rule;
            request.Data = data;
            took = queue.WaitResponse(&record, &request, 0, sizeof data);
            const auto first = std::find_if(stored.begin(), stored.end(), answering);
            if (took != (first != stored.end()))
                Fail("a wait did not take the reply stored for it");
            if (took) {
                if (request.Cmd != first->cmd || request.SubCmd != first->sub ||
                    request.Counter != first->seq || Bytes(data, data + request.Length) != first->data)
                    Fail("a wait took another reply than the oldest one to it");
                stored.erase(first);
            }
            if (StoredReplies(record) != stored)
                Fail("a wait's reply was taken otherwise than alone");
        }
        const bool answered = std::any_of(stored.begin(), stored.end(), answering);
        if (live[i]->End(took ? pelloran32::BoxExchange::WaitEnd::kAnswered
                              : pelloran32::BoxExchange::WaitEnd::kGaveUp) != answered)
            Fail("a wait's end misreports whether its reply was stored");
        const std::vector<Frame> after = StoredReplies(record);
        if (std::any_of(after.begin(), after.end(), answering))
            Fail("a reply stayed stored after its request's wait ended");
        w.ended = true;
        sequence.inUse.erase(sequence.inUse.find(w.seq));
        // A request that gave up with its reply stored has no reply to come.
        if (!took && !answered)
            sequence.Hold(w.seq, {w.cmd, w.sub, w.rule, queue.Now(), 1});

        // Late replies, mostly to a request that gave up.
        for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 2); n > 0; --n) {
            static const uint8_t kReplyCommands[] = {0x80, 0x6B, 0x61, 0x65};
            Frame f;
            f.cmd = kReplyCommands[in.ConsumeIntegralInRange<size_t>(0, 3)];
            f.sub = in.ConsumeIntegral<uint8_t>();
            f.seq = in.ConsumeIntegral<uint8_t>();
            if (!sequence.held.empty() && in.ConsumeBool()) {
                auto held = sequence.held.begin();
                std::advance(held, in.ConsumeIntegralInRange<size_t>(0, sequence.held.size() - 1));
                f.seq = held->first;
                const SequenceModel::Held& h =
                    held->second[in.ConsumeIntegralInRange<size_t>(0, held->second.size() - 1)];
                if (in.ConsumeBool()) {
                    f.cmd = static_cast<uint8_t>(h.cmd + 0x40);
                    f.sub = h.sub;
                } else {
                    f.cmd = 0x61;
                    f.sub = 0x1F;
                }
            }
            f.data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 8));
            Deliver(*protocol, model, f);
        }
        // Frames numbered meanwhile (written messages), up to two rounds of
        // the counter.
        for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 512); n > 0; --n) {
            if (sequence.Barred(exchange.NextSequence(), queue.Now()))
                Fail("a byte went out that a waiting request or a request that gave up holds");
        }
    }
    // Late replies free the bytes still held, so that the next input starts
    // with none: then every byte goes out once in a round of the counter.
    for (const auto& [byte, holds] : sequence.held) {
        for (const SequenceModel::Held& held : holds) {
            // A 61 1F where the request's rule lets one answer it, else its
            // own reply; one for each reply still to come.
            DiagPlatformFrame late{};
            const bool confirmed = held.rule != pelloran32::ConfirmationRule::None;
            late.Cmd = confirmed ? 0x61 : static_cast<uint8_t>(held.cmd + 0x40);
            late.SubCmd = confirmed ? 0x1F : held.sub;
            late.Counter = byte;
            for (uint32_t n = 0; n < held.replies; ++n)
                protocol->RecvRespData0x2X(&late);
        }
    }
    std::set<uint8_t> round;
    for (int n = 0; n < 256; ++n)
        round.insert(exchange.NextSequence());
    if (round.size() != 256)
        Fail("a byte stayed in use or held after every wait ended and every late reply came");
    for (const auto& [channel, record] : modules) {
        if (queue.ResponseCount(record) != 0)
            Fail("replies stayed stored after every wait ended");
    }
    std::vector<uint16_t> keys;
    {
        std::lock_guard<std::mutex> lock(pelloran32::TpConnectionMutex());
        for (const auto& connection : pelloran32::TpConnectionList())
            keys.push_back(connection.Key);
    }
    if (keys != model.tpKeys)
        Fail("TP 2.0 connections left");

    // Everything this input made goes, so that no input looks like a leak.
    pelloran32::DiagPlatformQueue::ClearResponseQueue(&protocol->OtherModule);
    {
        std::lock_guard<std::mutex> lock(pelloran32::TpConnectionMutex());
        std::vector<pelloran32::TpConnection>().swap(pelloran32::TpConnectionList());
    }
    for (auto& [channel, record] : records) {
        using Queue = pelloran32::DiagPlatformQueue;
        for (auto clear : {&Queue::ClearLoopbackQueue, &Queue::ClearSendQueue, &Queue::ClearResponseQueue,
                           &Queue::ClearReceiveQueue, &Queue::ClearPeriodicQueue, &Queue::ClearRepeatQueue})
            clear(record);
    }
    std::lock_guard<std::mutex> lock(pelloran32::ChannelMapMutex());
    pelloran32::ChannelMap().clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            CheckConversion(in);
            break;
        case 1:
            CheckStatus(in);
            break;
        default:
            CheckReceivePaths(in);
            break;
    }
    return 0;
}
